// The RTF reader and the text view's loading from any bytes. A document read must have
// runs that cover its text in order, without gaps or empty runs, with formats a view can
// show, and text no more than linear in the input. Reading it, and loading it into a view,
// may hold at most three times the input on the heap beyond what the reader's bounded
// lists take (measured through the sanitizer's allocator hooks), so a list that grows
// with the input shows as soon as an input is large enough; rtf_reader.options lets
// inputs grow to 128 KiB. Loading the same bytes into a view gives that document as rich
// text, or else the bytes as plain text with every line break made CR LF; appending an
// item afterwards keeps the runs covering the text.
#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "tests/support/line_breaks.h"
#include "textview/rtf_reader.h"
#include "textview/text_view.h"

namespace pagesentry {
namespace {

// Largest \fs a view takes, in half points.
constexpr int kLargestFontSize = 3276;

// Each input byte gives at most two bytes of text: a character named by a control word or
// decoded from another code page is never more than one double-byte character, and the
// markup that names it is never shorter than the character's bytes.
constexpr std::size_t kTextBytesPerInputByte = 2;

// Heap bytes a read may hold per input byte: the text reserved at two bytes a byte, the
// view's own copy of a plain body at two, and room to spare.
constexpr std::size_t kHeapBytesPerInputByte = 3;
// What the reader's other bounds let it hold whatever the input's size, with a vector's
// regrowth: the colour table and the group stack; and a quarter of a mebibyte for the
// buffers that decode other code pages in pieces and the converters the C library loads
// for them.
// The runs, which may take more than the input for a small input, are allowed what they
// hold (at most kRtfMaxRuns of them, which the checks below see).
constexpr std::size_t kHeapAllowance = 2 * kRtfMaxColors * sizeof(std::optional<std::uint32_t>) +
                                       2 * kRtfMaxGroupDepth * 64 + (std::size_t{1} << 18);

// The most heap bytes held at once while `metering` is set.
bool metering = false;
std::size_t peak_heap = 0;

void MallocHook(const volatile void* /*pointer*/, std::size_t /*size*/) {
  if (metering) peak_heap = std::max(peak_heap, __sanitizer_get_current_allocated_bytes());
}
void FreeHook(const volatile void* /*pointer*/) {}

// Runs `step`, which returns the runs it built, and checks the heap it took beyond what
// was held before it.
template <typename Step>
void WithinHeapBound(std::size_t input_size, Step step) {
  const std::size_t base = __sanitizer_get_current_allocated_bytes();
  peak_heap = base;
  metering = true;
  const std::vector<TextRun>& runs = step();
  metering = false;
  FUZZ_CHECK(runs.size() <= kRtfMaxRuns);
  FUZZ_CHECK(peak_heap - base <= kHeapBytesPerInputByte * input_size + kHeapAllowance +
                                     2 * runs.capacity() * sizeof(TextRun));
}

void CheckRuns(std::string_view text, const std::vector<TextRun>& runs) {
  std::size_t covered = 0;
  for (const TextRun& run : runs) {
    FUZZ_CHECK(run.offset == covered);
    FUZZ_CHECK(run.length > 0);
    FUZZ_CHECK(run.font_size_half_points >= 0 && run.font_size_half_points <= kLargestFontSize);
    FUZZ_CHECK(!run.color || *run.color <= 0xFFFFFF);
    covered += run.length;
  }
  FUZZ_CHECK(covered == text.size());
}

}  // namespace
}  // namespace pagesentry

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // The runtime takes a malloc hook only together with a free hook.
  FUZZ_CHECK(
      __sanitizer_install_malloc_and_free_hooks(pagesentry::MallocHook, pagesentry::FreeHook) != 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pagesentry;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::optional<RtfDocument> doc;
  const std::vector<TextRun> none;
  WithinHeapBound(size, [&]() -> const std::vector<TextRun>& {
    doc = ReadRtf(input);
    return doc ? doc->runs : none;
  });
  if (doc) {
    FUZZ_CHECK(LooksLikeRtf(input));
    FUZZ_CHECK(doc->text.size() <= kTextBytesPerInputByte * input.size());
    CheckRuns(doc->text, doc->runs);
  }

  TextViewModel view;
  WithinHeapBound(size, [&]() -> const std::vector<TextRun>& {
    view.Load(input);
    return view.Runs();
  });
  FUZZ_CHECK(view.IsRich() == doc.has_value());
  if (doc) {
    FUZZ_CHECK(view.Text() == doc->text);
    FUZZ_CHECK(view.Runs() == doc->runs);
  } else {
    FUZZ_CHECK(view.Text() == reference::NormalizedLineBreaks(input));
    FUZZ_CHECK(view.Runs().empty());
  }

  const std::string before(view.Text());
  view.Append("item");
  const bool break_before = !before.empty() && before.back() != '\r' && before.back() != '\n';
  FUZZ_CHECK(view.Text() == before + (break_before ? "\r\nitem" : "item\r\n"));
  if (view.IsRich()) CheckRuns(view.Text(), view.Runs());
  return 0;
}
