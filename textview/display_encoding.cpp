/*
 * Decides whether a body is shown as UTF-8 or code page 932, and converts between its bytes and
 * UTF-32 or UTF-16. Code page 932 work goes to the cp932 codec. Both UTF-8 decoders run through
 * Utf8Each, so they agree on where characters and escapes fall. No state is kept between calls:
 * the bytes come back only if the caller encodes with the encoding it decoded with.
 */
#include "textview/display_encoding.h"

#include <algorithm>

#include "base/ascii.h"
#include "codec/cp932.h"
#include "codec/utf8.h"

namespace pagesentry {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// True when all of `bytes` is valid UTF-8 and at least one character takes several bytes.
bool IsMultiByteUtf8(std::string_view bytes) noexcept {
  bool multi_byte = false;
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const utf8::Char c = utf8::DecodeAt(bytes.substr(i));
    // One malformed byte rules out the whole body. Leaving here also matters for the loop, which a
    // length of 0 would never advance.
    if (c.length == 0) return false;
    multi_byte = true;
    i += c.length;
  }
  return multi_byte;
}

// True when `head` holds "charset", optional spaces, "=", optional spaces, an optional
// quote and "utf-8".
bool LabelsUtf8(std::string_view head) {
  constexpr std::string_view kCharset = "charset";
  // The sum avoids head.size() - kCharset.size(), which would wrap round for a head shorter than
  // the word.
  for (std::size_t at = 0; at + kCharset.size() <= head.size(); ++at) {
    if (!ascii::StartsWithIgnoreCase(head.substr(at), kCharset)) continue;
    std::size_t i = at + kCharset.size();
    const auto skip_spaces = [&] {
      while (i < head.size() && (head[i] == ' ' || head[i] == '\t')) ++i;
    };
    skip_spaces();
    if (i >= head.size() || head[i] != '=') continue;
    ++i;
    skip_spaces();
    if (i < head.size() && (head[i] == '"' || head[i] == '\'')) ++i;
    // At most, i equals head.size(), where substr gives an empty view instead of throwing.
    if (ascii::StartsWithIgnoreCase(head.substr(i), "utf-8")) return true;
  }
  return false;
}

void AppendUtf16(char32_t c, std::u16string& out) {
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    // U+1F600 leaves 0xF600: the upper bits, 0x3D, give 0xD83D and the low ten, 0x200, give
    // 0xDE00.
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
    utf8::Append(c, out);
  }
}

// Calls emit(code point, length) for every UTF-8 character of `bytes`; a byte that forms
// none comes as its escape, one byte long.
template <typename Emit>
void Utf8Each(std::string_view bytes, Emit&& emit) {
  for (std::size_t i = 0; i < bytes.size();) {
    const utf8::Char c = utf8::DecodeAt(bytes.substr(i));
    if (c.length == 0) {
      emit(cp932::kEscapeBase + static_cast<unsigned char>(bytes[i]), std::size_t{1});
      // Only one byte is skipped, so a character right after the bad byte is still found: E3 41
      // gives an escape, then "A".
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
  // Bytes valid in both encodings stay code page 932; pure ASCII does too, having no multi-byte
  // character.
  if (IsMultiByteUtf8(body) && !cp932::IsValidText(body)) return DisplayEncoding::kUtf8;
  return DisplayEncoding::kCp932;
}

DecodedText DecodeWithOffsets(std::string_view bytes, DisplayEncoding encoding) {
  DecodedText out;
  std::uint32_t at = 0;
  if (encoding == DisplayEncoding::kCp932) {
    out.chars = cp932::Decode(bytes);
    out.offsets.reserve(out.chars.size() + 1);
    // Decode returns no positions, so each length is worked out again from the character and its
    // first byte: 41 82 A0 42 gives offsets 0, 1, 3 and the closing 4.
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
  // Three bytes per unit is enough: a surrogate pair makes four bytes from two units.
  out.reserve(text.size() * 3);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      AppendUtf8(0x10000 + ((char32_t{u} - 0xD800) << 10) + (char32_t{text[i + 1]} - 0xDC00), out);
      // Skips the low surrogate, which would otherwise come out again as "?".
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
