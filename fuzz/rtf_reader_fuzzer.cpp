// The RTF reader and the text view's loading from any bytes. A document read must have
// runs that cover its text in order, without gaps or empty runs, with formats a view can
// show, and text no more than linear in the input. Loading the same bytes into a view
// gives that document as rich text, or else the bytes as plain text with every line
// break made CR LF; appending an item afterwards keeps the runs covering the text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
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

std::string WithCrLf(std::string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r' || body[i] == '\n') {
      if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
      out += "\r\n";
    } else {
      out += body[i];
    }
  }
  return out;
}

}  // namespace
}  // namespace pagesentry

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pagesentry;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::optional<RtfDocument> doc = ReadRtf(input);
  if (doc) {
    FUZZ_CHECK(LooksLikeRtf(input));
    FUZZ_CHECK(doc->text.size() <= kTextBytesPerInputByte * input.size());
    CheckRuns(doc->text, doc->runs);
  }

  TextViewModel view;
  view.Load(input);
  FUZZ_CHECK(view.IsRich() == doc.has_value());
  if (doc) {
    FUZZ_CHECK(view.Text() == doc->text);
    FUZZ_CHECK(view.Runs() == doc->runs);
  } else {
    FUZZ_CHECK(view.Text() == WithCrLf(input));
    FUZZ_CHECK(view.Runs().empty());
  }

  const std::string before(view.Text());
  view.Append("item");
  const bool break_before = !before.empty() && before.back() != '\r' && before.back() != '\n';
  FUZZ_CHECK(view.Text() == before + (break_before ? "\r\nitem" : "item\r\n"));
  if (view.IsRich()) CheckRuns(view.Text(), view.Runs());
  return 0;
}
