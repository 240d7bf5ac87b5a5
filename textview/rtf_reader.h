// A small reader of rich text (RTF) documents, enough to show one as a rich edit view
// does: groups, control words and symbols, paragraphs and line breaks, hexadecimal escapes
// in the document's code page, Unicode escapes with their fallback, the destinations that
// hold no text skipped, and the basic character formatting as runs. It never runs
// anything a document names (objects, pictures and fields are skipped). The document comes
// from a web server, so the reader is one loop over the bytes with an explicit, bounded
// group stack: no recursion, no step that is more than linear in the input, and every
// list it builds bounded by a constant below, so that what it holds beyond the text stays
// small however the document is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_buffer.h"

namespace pagesentry {

// Deepest group nesting a document may have. Real documents nest a few dozen groups
// (a field in a table cell in a shape); the bound keeps a hostile document from growing
// the group stack without end, and a deeper one is refused as malformed.
inline constexpr int kRtfMaxGroupDepth = 1024;

// Most entries of a colour table. Writers list the colours a document uses, a few dozen
// at most; a table of 100 MB of ";" would otherwise cost eight bytes an entry. Further
// entries are ignored, and \cf naming one gives the view's own colour.
inline constexpr std::size_t kRtfMaxColors = 4096;

// Most character formats (runs) of one document. A hostile document can switch the format
// after every character, at four bytes of markup a run of 32 bytes; past this many,
// further text takes the format of the last run. Real documents stay far below it.
inline constexpr std::size_t kRtfMaxRuns = std::size_t{1} << 16;

// One stretch of text with one character format. Offsets and lengths count bytes of the
// code page 932 text. Copyable.
struct TextRun {
  std::size_t offset = 0;
  std::size_t length = 0;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  int font_size_half_points = 0;       // 0: the view's own size
  std::optional<std::uint32_t> color;  // 0xRRGGBB; none: the view's own colour

  friend bool operator==(const TextRun&, const TextRun&) = default;
};

// A document as read. Move-only (its text may be as large as the body).
struct RtfDocument {
  ByteBuffer text;            // code page 932; each \par, \line and \row gives CR LF
  std::vector<TextRun> runs;  // cover `text` in order, without gaps or empty runs
};

// True when `bytes` begins with "{\rtf", the only bodies offered to ReadRtf.
bool LooksLikeRtf(std::string_view bytes);

// Reads an RTF document. Returns nothing when the bytes are no well-formed document:
// not beginning with "{\rtf", unbalanced groups, a truncated document or escape, a
// control word over 32 letters or a parameter over 10 digits or out of the signed 32-bit
// range, nesting deeper than kRtfMaxGroupDepth, or anything but white space and NUL bytes
// after the outer group. The text never takes more than two bytes per byte of `bytes`;
// room for that much is reserved first, which costs address space, not memory, for a
// large document. Throws std::bad_alloc.
std::optional<RtfDocument> ReadRtf(std::string_view bytes);

}  // namespace pagesentry
