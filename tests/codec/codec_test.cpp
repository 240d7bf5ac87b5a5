/*
 * Checks the code page 932 codec with fixed texts, exhaustive one- and two-byte inputs and seeded
 * random strings. The rule behind most of it is that decoding loses nothing: a byte without a
 * character becomes kEscapeBase plus its value, and encoding turns that escape back into the byte.
 * Round trips cannot notice a mapping that is wrong in both directions alike, so the tables are
 * also compared with those built from iconv.
 */
#include "codec/cp932.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "tests/codec/cp932_iconv_reference.h"

namespace pagesentry::cp932 {
namespace {

// Each row is checked in both directions. A lead byte before a line break must not swallow it: 83
// 0A gives an escape and then the line feed itself.
TEST(Cp932, DecodesAndEncodesKnownTexts) {
  struct Case {
    const char* name;
    std::string bytes;
    std::u32string text;
  } cases[] = {
      {"ascii", "URL:", U"URL:"},
      {"backslash stays a backslash", "a\\b", U"a\\b"},
      {"katakana", "\x83\x41", U"ア"},
      {"kanji", "\x8c\x9f\x8d\xb8", U"検査"},
      {"half-width katakana", "\xb1", U"ｱ"},
      {"full-width percent", "\x81\x93", U"％"},
      {"lead byte at the end", "a\x83", std::u32string(U"a") + char32_t{kEscapeBase + 0x83}},
      {"lead byte before a line break", "\x83\n", std::u32string{kEscapeBase + 0x83, U'\n'}},
      {"nul", std::string("\0x", 2), std::u32string{U'\0', U'x'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decode(c.bytes), c.text);
    EXPECT_EQ(Encode(c.text), c.bytes);
  }
}

TEST(Cp932, EveryCodeSurvivesTheRoundTrip) {
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    ASSERT_EQ(Encode(Decode(one)), one) << b;
    // All 65536 pairs are tried, so broken pairs and two single-byte characters are covered too,
    // and the escapes must survive the UTF-8 and UTF-16 forms as well.
    for (int t = 0; t < 256; ++t) {
      const std::string two{static_cast<char>(b), static_cast<char>(t)};
      ASSERT_EQ(Encode(Decode(two)), two) << b << " " << t;
      ASSERT_EQ(EncodeFromUtf8(DecodeToUtf8(two)), two) << b << " " << t;
      ASSERT_EQ(EncodeFromUtf16(DecodeToUtf16(two)), two) << b << " " << t;
    }
  }
}

// The compiled tables are generated from iconv; this catches a stale or damaged file.
TEST(Cp932, CompiledTablesAgreeWithIconv) {
  const reference::IconvTables iconv = reference::BuildFromIconv();
  // What a byte decodes to on its own: iconv's character, or the byte's escape where iconv has
  // none.
  const auto single = [&](unsigned char b) {
    return iconv.single[b] != reference::kNone ? iconv.single[b] : kEscapeBase + b;
  };
  for (int b = 0; b < 256; ++b) {
    if (IsLeadByte(static_cast<unsigned char>(b))) continue;
    ASSERT_EQ(Decode(std::string(1, static_cast<char>(b))),
              std::u32string(1, single(static_cast<unsigned char>(b))))
        << b;
  }
  for (int lead = 0; lead < 256; ++lead) {
    if (!IsLeadByte(static_cast<unsigned char>(lead))) continue;
    for (int trail = 0; trail < 256; ++trail) {
      const char32_t c = iconv.dual[(lead << 8) | trail];
      std::u32string expected;
      // An alias keeps both bytes as escapes, so that encoding gives back this pair and not the
      // other code for the same character.
      if (c == reference::kAlias) {
        expected = {kEscapeBase + lead, kEscapeBase + trail};
      } else if (c == reference::kNone) {
        // With no character for the pair, only the lead byte is escaped and the trail byte is read
        // afresh, as a character or an escape of its own.
        expected = {kEscapeBase + lead};
        expected += Decode(std::string(1, static_cast<char>(trail)));
      } else {
        expected = {c};
      }
      ASSERT_EQ(Decode(std::string{static_cast<char>(lead), static_cast<char>(trail)}), expected)
          << lead << " " << trail;
    }
  }
}

TEST(Cp932, RandomBytesSurviveTheRoundTrip) {
  // The fixed seed makes a failure repeatable; lengths run from 0 to 63, so empty strings occur
  // too.
  std::mt19937 random(932);
  for (int i = 0; i < 2000; ++i) {
    std::string bytes(random() % 64, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    ASSERT_EQ(EncodeFromUtf8(DecodeToUtf8(bytes)), bytes);
  }
}

// The byte tests other modules cut and scan by agree with the tables: a byte is a trail
// byte exactly when some lead byte pairs with it into one character, and the lengths
// DecodedLength gives add up to the bytes decoded.
TEST(Cp932, ByteTestsAgreeWithTheTables) {
  for (int b = 0; b < 256; ++b) {
    bool pairs = false;
    for (int lead = 0; lead < 256; ++lead) {
      const char pair[] = {static_cast<char>(lead), static_cast<char>(b)};
      const std::u32string c = Decode(std::string_view(pair, 2));
      // A real pair yields exactly one character that is no escape; two single characters or a
      // broken pair yield two.
      pairs = pairs || (c.size() == 1 && !IsEscape(c[0]));
      if (c.size() == 1 && !IsEscape(c[0])) {
        ASSERT_TRUE(IsLeadByte(static_cast<unsigned char>(lead))) << lead;
      }
    }
    EXPECT_EQ(IsTrailByte(static_cast<unsigned char>(b)), pairs) << b;
  }
  std::mt19937 random(932);
  for (int i = 0; i < 500; ++i) {
    std::string bytes(random() % 64, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    // `at` is the offset in `bytes` where the current character began. Comparing each slice with
    // the character's own encoding catches lengths that are wrong singly but right in total.
    std::size_t at = 0;
    for (const char32_t c : Decode(bytes)) {
      const std::size_t length = DecodedLength(c, static_cast<unsigned char>(bytes[at]));
      ASSERT_EQ(Encode(std::u32string_view(&c, 1)), bytes.substr(at, length));
      at += length;
    }
    ASSERT_EQ(at, bytes.size());
    std::u32string decoded = Decode(bytes);
    ASSERT_EQ(IsValidText(bytes), std::none_of(decoded.begin(), decoded.end(), IsEscape));
  }
  EXPECT_TRUE(IsValidText("a\x93\xfa\xb1"));
  EXPECT_FALSE(IsValidText("a\x93"));
  EXPECT_FALSE(IsValidText("\x87\x90"));  // a duplicate code decodes to escapes
}

TEST(Cp932, DuplicateCodesDecodeToEscapesSoTheyComeBack) {
  // 0x8790 and 0x81E0 both stand for U+2252; only the one that encodes back owns it.
  const std::u32string text = Decode("\x87\x90\x81\xe0");
  // Two escapes for 87 90 and one character for 81 E0 make three.
  EXPECT_EQ(text.size(), 3u);
  EXPECT_EQ(text.back(), U'≒');
}

TEST(Cp932, UnencodableCharactersBecomeQuestionMarks) {
  // One question mark per character, not per byte: the nine UTF-8 bytes here give three.
  EXPECT_EQ(EncodeFromUtf8("é€😀"), "???");
  // The literal is split because `b` would otherwise be read as another hex digit of the escape.
  EXPECT_EQ(EncodeFromUtf8("a\xff"
                           "b"),
            "a?b");                              // invalid UTF-8
  EXPECT_EQ(EncodeFromUtf16(u"\xd800x"), "?x");  // stray surrogate
}

// Where EncodeFromUtf8 substitutes a question mark, FromUtf8Literal throws.
TEST(Cp932, LiteralsMustBeRepresentable) {
  EXPECT_EQ(FromUtf8Literal("[警告]"), "[\x8c\x78\x8d\x90]");
  EXPECT_THROW(FromUtf8Literal("é"), std::logic_error);
}

}  // namespace
}  // namespace pagesentry::cp932
