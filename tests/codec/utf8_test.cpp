#include "codec/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace pagesentry::utf8 {
namespace {

TEST(Utf8, DecodesOneCharacterOrNone) {
  struct Case {
    const char* name;
    std::string_view bytes;
    char32_t code_point;
    std::size_t length;  // 0: no character starts here
  };
  const Case kCases[] = {
      {"empty", "", 0, 0},
      {"ASCII", "A", U'A', 1},
      {"NUL", std::string_view("\0", 1), 0, 1},
      {"DEL", "\x7F", 0x7F, 1},
      {"only the first character", "\xE6\x97\xA5x", 0x65E5, 3},
      {"stray continuation byte", "\x80", 0, 0},
      {"last continuation byte", "\xBF\x41", 0, 0},
      {"overlong NUL", std::string_view("\xC0\x80", 2), 0, 0},
      {"overlong two-byte form", "\xC1\xBF", 0, 0},
      {"first two-byte character", "\xC2\x80", 0x80, 2},
      {"last two-byte character", "\xDF\xBF", 0x7FF, 2},
      {"overlong three-byte form", "\xE0\x9F\xBF", 0, 0},
      {"first three-byte character", "\xE0\xA0\x80", 0x800, 3},
      {"last before the surrogates", "\xED\x9F\xBF", 0xD7FF, 3},
      {"first surrogate", "\xED\xA0\x80", 0, 0},
      {"last surrogate", "\xED\xBF\xBF", 0, 0},
      {"first after the surrogates", "\xEE\x80\x80", 0xE000, 3},
      {"last three-byte character", "\xEF\xBF\xBF", 0xFFFF, 3},
      {"overlong four-byte form", "\xF0\x8F\xBF\xBF", 0, 0},
      {"first four-byte character", "\xF0\x90\x80\x80", 0x10000, 4},
      {"last code point", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"lead byte past U+10FFFF", "\xF5\x80\x80\x80", 0, 0},
      {"five-byte lead", "\xF8\x88\x80\x80\x80", 0, 0},
      {"0xFF", "\xFF", 0, 0},
      {"two-byte cut short", "\xC2", 0, 0},
      {"three-byte cut short", "\xE6\x97", 0, 0},
      {"four-byte cut short", "\xF0\x9F\x98", 0, 0},
      {"second byte no continuation", "\xE6\x41\xA5", 0, 0},
      {"last byte no continuation", "\xF0\x9F\x98\x41", 0, 0},
      {"new lead inside a sequence", "\xE6\xE6\x97\xA5", 0, 0},
  };
  for (const Case& c : kCases) {
    const Char got = DecodeAt(c.bytes);
    EXPECT_EQ(got.length, c.length) << c.name;
    if (c.length != 0) {
      EXPECT_EQ(std::uint32_t{got.code_point}, std::uint32_t{c.code_point}) << c.name;
    }
  }
}

// Every code point a character may hold comes back from its own encoding, whole.
TEST(Utf8, EveryCodePointSurvivesTheRoundTrip) {
  for (char32_t c = 0; c <= kMaxCodePoint; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string bytes;
    Append(c, bytes);
    const Char got = DecodeAt(bytes + "\x80");
    ASSERT_EQ(got.length, bytes.size()) << std::hex << std::uint32_t{c};
    ASSERT_EQ(std::uint32_t{got.code_point}, std::uint32_t{c}) << std::hex << std::uint32_t{c};
  }
}

// Over every sequence of up to three bytes (and four-byte leads with every second byte):
// what is accepted is exactly the shortest encoding of a code point that is no surrogate,
// so no overlong form, surrogate or code point past the last gets through.
TEST(Utf8, AcceptsOnlyShortestFormsOfValidCodePoints) {
  // Seventeen million inputs: one buffer for the round trip, and each check one comparison
  // that builds its message only when it fails.
  std::string again;
  const auto check = [&again](std::string_view bytes) {
    const Char got = DecodeAt(bytes);
    if (got.length == 0) return;
    const std::uint32_t c = got.code_point;
    ASSERT_TRUE(c <= kMaxCodePoint && !(c >= 0xD800 && c <= 0xDFFF)) << std::hex << c;
    again.clear();
    Append(got.code_point, again);
    ASSERT_TRUE(again == bytes.substr(0, got.length)) << std::hex << c;
  };
  std::string bytes(3, '\0');
  for (int a = 0; a < 256; ++a) {
    bytes[0] = static_cast<char>(a);
    for (int b = 0; b < 256; ++b) {
      bytes[1] = static_cast<char>(b);
      for (int c = 0; c < 256; ++c) {
        bytes[2] = static_cast<char>(c);
        check(bytes);
      }
    }
  }
  for (int a = 0xF0; a < 0x100; ++a) {
    for (int b = 0; b < 256; ++b) {
      for (const std::string_view tail : {"\x80\x80", "\xBF\xBF"}) {
        check(std::string{static_cast<char>(a), static_cast<char>(b)} + std::string(tail));
      }
    }
  }
}

}  // namespace
}  // namespace pagesentry::utf8
