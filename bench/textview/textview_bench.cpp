// Loading speed of the source view: plain text (the CLI loads bodies of up to hundreds of
// megabytes, so it has to run at memory speed) and rich text (documents of a few MB).
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "base/byte_buffer.h"
#include "textview/rtf_reader.h"
#include "textview/text_view.h"

namespace pagesentry {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Typical page text: lines of 0 to 120 bytes, ASCII markup with some code page 932
// text, each ended by LF.
std::string TypicalText(std::size_t size, std::string_view line_end) {
  std::mt19937 random(100);
  const std::string words[] = {"<div class=\"item\">",
                               "<a href=\"/news/2024/10\">",
                               "\x8c\x9f\x8d\xb8\x8c\x8b\x89\xca",
                               "</a>",
                               "</div>",
                               "var x = document.write(y);",
                               "    ",
                               "\x83\x79\x81\x5b\x83\x57"};
  std::string text;
  text.reserve(size + 256);
  while (text.size() < size) {
    const std::size_t line = random() % 121;
    const std::size_t start = text.size();
    while (text.size() - start < line) text += words[random() % std::size(words)];
    text += line_end;
  }
  text.resize(size);
  return text;
}

// A document as a word processor writes it: tables up front, paragraphs with format
// changes, code page 932 escapes and Unicode escapes.
std::string TypicalRtf(std::size_t size) {
  std::string rtf =
      "{\\rtf1\\ansi\\ansicpg932\\deff0{\\fonttbl{\\f0\\fnil\\fcharset128 "
      "\\'82\\'6c\\'82\\'72 \\'96\\'be\\'92\\'a9;}{\\f1\\fswiss Arial;}}"
      "{\\colortbl ;\\red255\\green0\\blue0;\\red0\\green0\\blue255;}"
      "{\\*\\generator Writer 1.0;}\\viewkind4\\uc1\\pard\\lang1041\\f0\\fs20 ";
  std::mt19937 random(7);
  const std::string pieces[] = {
      "The quick brown fox jumps over the lazy dog. ",
      "{\\b bold words} ",
      "\\'93\\'fa\\'96\\'7b\\'8c\\'ea\\'82\\'cc\\'95\\'b6\\'8f\\'cd ",
      "\\cf1 red\\cf0  ",
      "\\u26085?\\u26412? ",
      "{\\field{\\*\\fldinst HYPERLINK \"http://example.com/\"}{\\fldrslt link}} ",
      "\\par\r\n",
      "\\i italic\\i0 {\\ul under}\\tab ",
  };
  while (rtf.size() < size) rtf += pieces[random() % std::size(pieces)];
  rtf += "\\par\r\n}\r\n";
  return rtf;
}

// Loading into a view that already held a page of the same size: the steady state of
// checking page after page.
void BM_PlainLoadLf(benchmark::State& state) {
  const std::string body = TypicalText(static_cast<std::size_t>(state.range(0)) * kMiB, "\n");
  TextViewModel view;
  for (auto _ : state) {
    view.Load(body);
    benchmark::DoNotOptimize(view.Text().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_PlainLoadLf)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainLoadCrLf(benchmark::State& state) {
  const std::string body = TypicalText(static_cast<std::size_t>(state.range(0)) * kMiB, "\r\n");
  TextViewModel view;
  for (auto _ : state) {
    view.Load(body);
    benchmark::DoNotOptimize(view.Text().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_PlainLoadCrLf)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// A first load into fresh memory: the cost of touching new pages included.
void BM_PlainLoadLfFreshBuffer(benchmark::State& state) {
  const std::string body = TypicalText(static_cast<std::size_t>(state.range(0)) * kMiB, "\n");
  for (auto _ : state) {
    ByteBuffer out;
    AppendNormalizedLineBreaks(body, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_PlainLoadLfFreshBuffer)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: copying the same bytes into a buffer already touched.
void BM_CopyOnly(benchmark::State& state) {
  const std::string body = TypicalText(static_cast<std::size_t>(state.range(0)) * kMiB, "\n");
  ByteBuffer out;
  for (auto _ : state) {
    out.Clear();
    out.Append(body);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_CopyOnly)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadRtf(benchmark::State& state) {
  const std::string rtf = TypicalRtf(static_cast<std::size_t>(state.range(0)) * kMiB);
  for (auto _ : state) {
    std::optional<RtfDocument> doc = ReadRtf(rtf);
    if (!doc) state.SkipWithError("the document did not read");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rtf.size()));
}
BENCHMARK(BM_ReadRtf)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pagesentry

BENCHMARK_MAIN();
