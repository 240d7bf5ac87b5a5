// How a text view shows its bytes as characters. The bytes a view holds and gives back are
// never touched; only the characters drawn, copied and typed follow the encoding chosen
// here. A body is shown as code page 932 unless it says it is UTF-8 or can only be UTF-8,
// so a page in UTF-8 reads as written on a desktop whose pages mostly are. Every byte that
// forms no character in the chosen encoding decodes to the codec's escape for that byte
// (cp932::kEscapeBase + byte), and encoding turns an escape back into its byte, so text
// decoded here and encoded back gives the same bytes in either encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pagesentry {

enum class DisplayEncoding { kCp932, kUtf8 };

// How many bytes from a body's start are searched for a charset label.
inline constexpr std::size_t kCharsetSearchBytes = 1024;

// The encoding to show a plain-text body in: UTF-8 when it starts with the UTF-8 byte-order
// mark, when its first kCharsetSearchBytes bytes hold `charset=utf-8` (letter case ignored;
// spaces around "=" and a quote before the name allowed, as in <meta charset="utf-8">), or
// when it is valid UTF-8 holding at least one multi-byte sequence and is not valid code
// page 932 text; code page 932 otherwise. Reads the body at most twice; never throws.
DisplayEncoding ChooseDisplayEncoding(std::string_view body) noexcept;

// The characters of `bytes` in `encoding`, and where each starts: chars[i] starts at byte
// offsets[i] of `bytes`; offsets has one entry more, bytes.size(). A byte that forms no
// character is one escape (see above). Throws std::bad_alloc.
struct DecodedText {
  std::u32string chars;
  std::vector<std::uint32_t> offsets;
};
DecodedText DecodeWithOffsets(std::string_view bytes, DisplayEncoding encoding);

// `bytes` decoded in `encoding` as UTF-16 (a character beyond U+FFFF as a surrogate pair).
// Throws std::bad_alloc.
std::u16string DecodeToUtf16(std::string_view bytes, DisplayEncoding encoding);

// UTF-16 text encoded in `encoding`: an escape gives its byte; a stray surrogate, and in
// code page 932 a character it cannot hold, gives "?". Throws std::bad_alloc.
std::string EncodeFromUtf16(std::u16string_view text, DisplayEncoding encoding);

}  // namespace pagesentry
