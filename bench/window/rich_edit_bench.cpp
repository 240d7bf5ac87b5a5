// The source view with a page of many megabytes: loading it and painting what is in sight,
// and one scroll step with its paint at the top, the middle and the end, against Qt's
// plain text edit given the same text. Runs on Qt's offscreen platform.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <string>

#include "base/byte_buffer.h"
#include "base/memory_stream.h"
#include "codec/cp932.h"
#include "window/rich_edit.h"

namespace pagesentry {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
// The source view's size in the window.
constexpr int kViewWidth = 545;
constexpr int kViewHeight = 137;

// A page of markup lines of about 80 bytes with some code page 932 text, LF line ends.
std::string HtmlLines(std::size_t size) {
  const std::string lines[] = {
      "<tr><td class=\"item\"><a href=\"/news/2024/10/17/item.html\">\x83\x6a\x83\x85\x81\x5b"
      "\x83\x58</a></td></tr>\n",
      "  <div class=\"body\">The quick brown fox jumps over the lazy dog again.</div>\n",
      "<script>document.write(\"<p>\" + new Date().toString() + \"</p>\");</script>\n",
      "<p>\x93\xfa\x96\x7b\x8c\xea\x82\xcc\x95\xb6\x8f\xcd\x82\xc5\x82\xb7\x81\x42 text</p>\n",
  };
  std::string page;
  page.reserve(size + 128);
  for (std::size_t i = 0; page.size() < size; ++i) page += lines[i % std::size(lines)];
  return page;
}

// The same markup as one line, as a minifier leaves a page.
std::string SingleLine(std::size_t size) {
  std::string page = HtmlLines(size);
  for (char& c : page) {
    if (c == '\n') c = ' ';
  }
  return page;
}

std::string Page(int kind) {
  switch (kind) {
    case 0:
      return HtmlLines(1 * kMiB);
    case 1:
      return HtmlLines(20 * kMiB);
    default:
      return SingleLine(20 * kMiB);
  }
}

const char* PageName(int kind) {
  return kind == 0 ? "1 MB of lines" : kind == 1 ? "20 MB of lines" : "20 MB, one line";
}

template <typename View>
void Show(View& view) {
  view.resize(kViewWidth, kViewHeight);
  view.show();
  QCoreApplication::processEvents();
}

// Paints the view as the screen would get it.
void Paint(QWidget& view, QImage& image) {
  view.render(&image);
  benchmark::DoNotOptimize(image.constBits());
}

void BM_LoadAndFirstPaint(benchmark::State& state) {
  MemoryStream stream{ByteBuffer(Page(static_cast<int>(state.range(0))))};
  state.SetLabel(PageName(static_cast<int>(state.range(0))));
  TRichEdit view;
  Show(view);
  QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    stream.Rewind();
    view.LoadFromStream(stream);
    Paint(view, image);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.Size()));
}
BENCHMARK(BM_LoadAndFirstPaint)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

// One step of the scroll bar and the paint it causes, at a fraction of the page.
void ScrollStep(benchmark::State& state, QAbstractScrollArea& view) {
  QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
  QScrollBar& bar = *view.verticalScrollBar();
  const int where = static_cast<int>(state.range(1));
  bar.setValue(static_cast<int>(std::int64_t{bar.maximum()} * where / 2));
  Paint(view, image);
  if (where == 2) bar.setValue(bar.maximum());  // the end may have moved on the way
  Paint(view, image);
  int step = where == 2 ? -1 : 1;
  for (auto _ : state) {
    bar.setValue(bar.value() + step);
    step = -step;
    Paint(view, image);
  }
  state.SetLabel(std::string(PageName(static_cast<int>(state.range(0)))) + (where == 0 ? ", top"
                                                                            : where == 1
                                                                                ? ", middle"
                                                                                : ", end"));
}

void BM_ScrollStep(benchmark::State& state) {
  MemoryStream stream{ByteBuffer(Page(static_cast<int>(state.range(0))))};
  TRichEdit view;
  Show(view);
  view.LoadFromStream(stream);
  ScrollStep(state, view);
}
BENCHMARK(BM_ScrollStep)
    ->ArgsProduct({{1, 2}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// For reference: Qt's plain text edit, given the page already decoded (the decoding is
// not counted), with the same size, font and wrapping.
QString Decoded(int kind) {
  const std::u16string text = cp932::DecodeToUtf16(Page(kind));
  return QString(reinterpret_cast<const QChar*>(text.data()), static_cast<qsizetype>(text.size()));
}

void BM_QPlainTextEditLoadAndFirstPaint(benchmark::State& state) {
  const QString text = Decoded(static_cast<int>(state.range(0)));
  state.SetLabel(PageName(static_cast<int>(state.range(0))));
  QPlainTextEdit view;
  view.setLineWrapMode(QPlainTextEdit::WidgetWidth);
  Show(view);
  QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    view.setPlainText(text);
    Paint(view, image);
  }
}
BENCHMARK(BM_QPlainTextEditLoadAndFirstPaint)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void BM_QPlainTextEditScrollStep(benchmark::State& state) {
  QPlainTextEdit view;
  view.setLineWrapMode(QPlainTextEdit::WidgetWidth);
  Show(view);
  view.setPlainText(Decoded(static_cast<int>(state.range(0))));
  ScrollStep(state, view);
}
BENCHMARK(BM_QPlainTextEditScrollStep)
    ->ArgsProduct({{1, 2}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace pagesentry

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
