// UTF-8 as RFC 3629 defines it, one character at a time: the one decoder every reader of
// UTF-8 in the system uses (the code page 932 encoder, the view's display decoding, the
// report's escaping), so that all of them agree on what is valid. A byte that starts no
// valid character is left to the caller (an escape, U+FFFD, "?"), which then goes on at
// the next byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pagesentry::utf8 {

inline constexpr char32_t kMaxCodePoint = 0x10FFFF;

// One character at the start of a byte string; `length` 0 when there is none.
struct Char {
  char32_t code_point = 0;
  std::size_t length = 0;  // bytes taken: 1 to 4, or 0
};

// The UTF-8 character at the start of `bytes`: its code point and length, or length 0
// when the bytes there form none: `bytes` empty, a continuation byte, a lead byte no valid
// character has (0xC0, 0xC1, 0xF5-0xFF), a sequence cut short or broken by a byte that is
// no continuation, an overlong form, a surrogate (U+D800-U+DFFF), a code point past
// U+10FFFF. RFC 3629, section 4.
constexpr Char DecodeAt(std::string_view bytes) noexcept {
  if (bytes.empty()) return {};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t c = 0;
  // The second byte's range narrows where the lead byte alone would allow an overlong
  // form, a surrogate or a code point past U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    c = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    c = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {};
  }
  if (bytes.size() < length || byte(1) < low || byte(1) > high) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {};
    c = (c << 6) | (byte(i) & 0x3F);
  }
  return {c, length};
}

// Appends the UTF-8 form of code point `c` (at most kMaxCodePoint; a surrogate is written
// as its three bytes, as the caller gave it) to `out`.
void Append(char32_t c, std::string& out);

}  // namespace pagesentry::utf8
