// The code page 932 codec from any bytes. Decoding never loses a byte: encoding what was
// decoded gives the input back, whether the text went through UTF-32, UTF-16 or UTF-8,
// and the three decodings are the same text. The same bytes taken as UTF-8 encode to code
// page 932 without failing, one or two bytes per character, and so do they taken as
// UTF-16 units.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "codec/cp932.h"
#include "fuzz/fuzz_check.h"

namespace pagesentry::cp932 {
namespace {

std::u16string ToUtf16(std::u32string_view text) {
  std::u16string out;
  for (const char32_t c : text) {
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
  }
  return out;
}

std::string ToUtf8(std::u32string_view text) {
  std::string out;
  for (const char32_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace
}  // namespace pagesentry::cp932

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pagesentry::cp932;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::u32string text = Decode(bytes);
  FUZZ_CHECK(text.size() <= bytes.size());
  for (const char32_t c : text) {
    FUZZ_CHECK(c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF));
  }
  FUZZ_CHECK(Encode(text) == bytes);

  const std::u16string utf16 = DecodeToUtf16(bytes);
  FUZZ_CHECK(utf16 == ToUtf16(text));
  FUZZ_CHECK(EncodeFromUtf16(utf16) == bytes);

  const std::string utf8 = DecodeToUtf8(bytes);
  FUZZ_CHECK(utf8 == ToUtf8(text));
  FUZZ_CHECK(EncodeFromUtf8(utf8) == bytes);

  // As UTF-8 text: every character or bad byte gives one or two bytes.
  const std::string encoded = EncodeFromUtf8(bytes);
  FUZZ_CHECK(encoded.size() <= 2 * bytes.size());
  // As UTF-16 units, stray surrogates included: one or two bytes per unit.
  std::u16string units(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
  }
  FUZZ_CHECK(EncodeFromUtf16(units).size() <= 2 * units.size());
  try {
    FUZZ_CHECK(FromUtf8Literal(bytes) == encoded);
  } catch (const std::logic_error&) {
    // A text with a character code page 932 cannot hold is refused, as promised.
  }
  return 0;
}
