// A small reader of rich text (RTF) documents, enough to show one as a rich edit view
// does: groups, control words and symbols, paragraphs and line breaks, hexadecimal escapes
// in the document's code page, Unicode escapes with their fallback, the destinations that
// hold no text skipped, and the basic character formatting as runs. It never runs
// anything a document names (objects, pictures and fields are skipped).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pagesentry {

// One stretch of text with one character format. Offsets and lengths count bytes of the
// code page 932 text.
struct TextRun {
  std::size_t offset = 0;
  std::size_t length = 0;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  int font_size_half_points = 0;           // 0: the view's own size
  std::optional<std::uint32_t> color;      // 0xRRGGBB; none: the view's own colour
};

struct RtfDocument {
  std::string text;            // code page 932, paragraphs separated by CR LF
  std::vector<TextRun> runs;   // cover `text` in order, without gaps
};

// True when `bytes` begins with "{\rtf", the only bodies offered to ReadRtf.
bool LooksLikeRtf(std::string_view bytes);

// Reads an RTF document. Returns nothing when the bytes are no well-formed document
// (unbalanced groups, a truncated document, text after the outer group).
std::optional<RtfDocument> ReadRtf(std::string_view bytes);

}  // namespace pagesentry
