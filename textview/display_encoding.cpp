#include "textview/display_encoding.h"

#include <algorithm>

#include "codec/cp932.h"

namespace pagesentry {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The UTF-8 character at the start of `bytes` (not empty): its code point and length, or
// length 0 when the bytes there form none (a stray continuation byte, a sequence cut
// short, an overlong form, a surrogate, a code point beyond U+10FFFF). RFC 3629, 4.
struct Utf8Char {
  char32_t code_point;
  std::size_t length;
};
Utf8Char Utf8At(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char b = p[0];
  if (b < 0x80) return {b, 1};
  std::size_t length = 0;
  char32_t c = 0;
  // The second byte's range narrows where the lead byte alone would allow an overlong
  // form, a surrogate or a code point past U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
    c = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    c = b & 0x0F;
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    c = b & 0x07;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    return {0, 0};
  }
  if (bytes.size() < length || p[1] < low || p[1] > high) return {0, 0};
  for (std::size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return {0, 0};
    c = (c << 6) | (p[i] & 0x3F);
  }
  return {c, length};
}

// True when all of `bytes` is valid UTF-8 and at least one character takes several bytes.
bool IsMultiByteUtf8(std::string_view bytes) noexcept {
  bool multi_byte = false;
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Char c = Utf8At(bytes.substr(i));
    if (c.length == 0) return false;
    multi_byte = true;
    i += c.length;
  }
  return multi_byte;
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when `text` at `at` starts with `word` (lower case), letter case ignored.
bool StartsWithFolded(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (AsciiLower(text[at + i]) != word[i]) return false;
  }
  return true;
}

// True when `head` holds "charset", optional spaces, "=", optional spaces, an optional
// quote and "utf-8".
bool LabelsUtf8(std::string_view head) {
  constexpr std::string_view kCharset = "charset";
  for (std::size_t at = 0; at + kCharset.size() <= head.size(); ++at) {
    if (!StartsWithFolded(head, at, kCharset)) continue;
    std::size_t i = at + kCharset.size();
    const auto skip_spaces = [&] {
      while (i < head.size() && (head[i] == ' ' || head[i] == '\t')) ++i;
    };
    skip_spaces();
    if (i >= head.size() || head[i] != '=') continue;
    ++i;
    skip_spaces();
    if (i < head.size() && (head[i] == '"' || head[i] == '\'')) ++i;
    if (StartsWithFolded(head, i, "utf-8")) return true;
  }
  return false;
}

void AppendUtf16(char32_t c, std::u16string& out) {
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  }
}

// The UTF-8 form of `c`; an escape stands for the byte it holds.
void AppendUtf8(char32_t c, std::string& out) {
  if (cp932::IsEscape(c)) {
    out.push_back(static_cast<char>(c - cp932::kEscapeBase));
  } else {
    cp932::AppendUtf8(c, out);
  }
}

// Calls emit(code point, length) for every UTF-8 character of `bytes`; a byte that forms
// none comes as its escape, one byte long.
template <typename Emit>
void Utf8Each(std::string_view bytes, Emit&& emit) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Char c = Utf8At(bytes.substr(i));
    if (c.length == 0) {
      emit(cp932::kEscapeBase + static_cast<unsigned char>(bytes[i]), std::size_t{1});
      ++i;
    } else {
      emit(c.code_point, c.length);
      i += c.length;
    }
  }
}

}  // namespace

DisplayEncoding ChooseDisplayEncoding(std::string_view body) noexcept {
  if (body.starts_with(kByteOrderMark)) return DisplayEncoding::kUtf8;
  if (LabelsUtf8(body.substr(0, kCharsetSearchBytes))) return DisplayEncoding::kUtf8;
  if (IsMultiByteUtf8(body) && !cp932::IsValidText(body)) return DisplayEncoding::kUtf8;
  return DisplayEncoding::kCp932;
}

DecodedText DecodeWithOffsets(std::string_view bytes, DisplayEncoding encoding) {
  DecodedText out;
  std::uint32_t at = 0;
  if (encoding == DisplayEncoding::kCp932) {
    out.chars = cp932::Decode(bytes);
    out.offsets.reserve(out.chars.size() + 1);
    for (const char32_t c : out.chars) {
      out.offsets.push_back(at);
      at += static_cast<std::uint32_t>(
          cp932::DecodedLength(c, static_cast<unsigned char>(bytes[at])));
    }
  } else {
    out.chars.reserve(bytes.size());
    out.offsets.reserve(bytes.size() + 1);
    Utf8Each(bytes, [&](char32_t c, std::size_t length) {
      out.chars.push_back(c);
      out.offsets.push_back(at);
      at += static_cast<std::uint32_t>(length);
    });
  }
  out.offsets.push_back(at);
  return out;
}

std::u16string DecodeToUtf16(std::string_view bytes, DisplayEncoding encoding) {
  if (encoding == DisplayEncoding::kCp932) return cp932::DecodeToUtf16(bytes);
  std::u16string out;
  out.reserve(bytes.size());
  Utf8Each(bytes, [&](char32_t c, std::size_t) { AppendUtf16(c, out); });
  return out;
}

std::string EncodeFromUtf16(std::u16string_view text, DisplayEncoding encoding) {
  if (encoding == DisplayEncoding::kCp932) return cp932::EncodeFromUtf16(text);
  std::string out;
  out.reserve(text.size() * 3);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      AppendUtf8(0x10000 + ((char32_t{u} - 0xD800) << 10) + (char32_t{text[i + 1]} - 0xDC00), out);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      out.push_back('?');
    } else {
      AppendUtf8(u, out);
    }
  }
  return out;
}

}  // namespace pagesentry
