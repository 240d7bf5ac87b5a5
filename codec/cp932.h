// Code page 932 (Shift-JIS as Windows extends it) to Unicode and back, losslessly.
// Every text of the system is a byte string in code page 932; only the edges (the window,
// the CLI's UTF-8 output) decode. Decoding never fails: a byte or sequence that is no
// code page 932 character, or one whose character would not encode back to the same
// bytes, decodes to a reserved code point of its own (kEscapeBase + the byte), and
// encoding turns that code point back into the byte. So Encode(Decode(b)) == b for every
// byte string b. The tables are compiled in (generated from iconv's "CP932"); all
// functions are thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pagesentry::cp932 {

// Reserved code points U+F0000..U+F00FF (supplementary private use) stand for single
// bytes that decode to no character; they are valid Unicode, so they survive UTF-8,
// UTF-16 and Qt strings unchanged.
inline constexpr char32_t kEscapeBase = 0xF0000;

// True for the first byte of a double-byte character (0x81-0x9F, 0xE0-0xFC).
constexpr bool IsLeadByte(unsigned char b) {
  return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}

// True for a byte that may follow a lead byte as the second byte of a double-byte
// character (0x40-0x7E, 0x80-0xFC). Every other byte (below 0x40, 0x7F, 0xFD-0xFF) ends a
// character wherever it stands, so it is a safe place to cut or to look for a delimiter.
constexpr bool IsTrailByte(unsigned char b) {
  return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC);
}

// True for the reserved code point that stands for a single byte forming no character.
constexpr bool IsEscape(char32_t c) { return c >= kEscapeBase && c <= kEscapeBase + 0xFF; }

// How many bytes the character that Decode gave as `c` took, its first byte being `first`:
// 2 for a double-byte character, 1 for a single-byte one and for an escape.
constexpr std::size_t DecodedLength(char32_t c, unsigned char first) {
  return !IsEscape(c) && IsLeadByte(first) ? 2 : 1;
}

// Decode code page 932 bytes. Never throws (but std::bad_alloc).
std::u32string Decode(std::string_view bytes);
std::u16string DecodeToUtf16(std::string_view bytes);
std::string DecodeToUtf8(std::string_view bytes);

// True when every byte of `bytes` belongs to a character: Decode would give no escape.
bool IsValidText(std::string_view bytes) noexcept;

// Encode Unicode text to code page 932. A reserved escape code point gives its byte; a
// character that code page 932 cannot hold gives "?" (as the platform's conversion of
// its ANSI code page does). Invalid UTF-8 or UTF-16 (a stray surrogate) gives "?" per
// bad unit.
std::string Encode(std::u32string_view text);
std::string EncodeFromUtf16(std::u16string_view text);
std::string EncodeFromUtf8(std::string_view utf8);

// Encode a text that is known to be representable (a built-in table entry written as a
// UTF-8 literal). Throws std::logic_error when a character has no code page 932 form.
std::string FromUtf8Literal(std::string_view utf8);

}  // namespace pagesentry::cp932
