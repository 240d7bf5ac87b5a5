#include "textview/display_encoding.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "codec/cp932.h"

namespace pagesentry {
namespace {

struct ChoiceCase {
  const char* name;
  std::string body;
  DisplayEncoding shown;
};

const ChoiceCase kChoiceCases[] = {
    {"empty", "", DisplayEncoding::kCp932},
    {"ASCII only", "<p>hello</p>\r\n", DisplayEncoding::kCp932},
    {"code page 932 Japanese", "\x93\xfa\x96\x7b\x8c\xea", DisplayEncoding::kCp932},
    {"UTF-8 Japanese", "<p>\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e</p>", DisplayEncoding::kUtf8},
    // "é" in UTF-8 is two halfwidth katakana in code page 932: valid both ways, no label.
    {"UTF-8 that is also code page 932", "caf\xc3\xa9", DisplayEncoding::kCp932},
    {"byte-order mark",
     "\xef\xbb\xbf"
     "caf\xc3\xa9",
     DisplayEncoding::kUtf8},
    {"byte-order mark over code page 932", "\xef\xbb\xbf\x93\xfa", DisplayEncoding::kUtf8},
    {"meta charset", "<meta charset=\"UTF-8\">caf\xc3\xa9", DisplayEncoding::kUtf8},
    {"content type", "<meta content=\"text/html; Charset = utf-8\">\x93\xfa",
     DisplayEncoding::kUtf8},
    {"other charset", "<meta charset=\"shift_jis\">caf\xc3\xa9", DisplayEncoding::kCp932},
    {"charset past the first 1,024 bytes", std::string(1024, ' ') + "charset=utf-8 caf\xc3\xa9",
     DisplayEncoding::kCp932},
    {"charset ending at byte 1,024", std::string(1011, ' ') + "charset=utf-8",
     DisplayEncoding::kUtf8},
    {"invalid UTF-8 is never chosen unlabelled", "\xe6\x97\xa5\xff", DisplayEncoding::kCp932},
    {"overlong UTF-8", "\xe0\x80\xaf\xe6\x97\xa5", DisplayEncoding::kCp932},
    {"UTF-8 encoded surrogate", "\xed\xa0\x80\xe6\x97\xa5", DisplayEncoding::kCp932},
    {"UTF-8 cut short at the end", "\xe6\x97\xa5\xe6\x97", DisplayEncoding::kCp932},
    {"four-byte UTF-8", "\xf0\x9f\x98\x80", DisplayEncoding::kUtf8},
};

TEST(DisplayEncoding, ChoosesUtf8OnlyWhenTheBodySaysSoOrCanOnlyBeUtf8) {
  for (const ChoiceCase& c : kChoiceCases) {
    EXPECT_EQ(ChooseDisplayEncoding(c.body), c.shown) << c.name;
  }
}

TEST(DisplayEncoding, DecodesUtf8WithOffsetsAndEscapesForBadBytes) {
  const std::string bytes = "a\xe6\x97\xa5\xff\xf0\x9f\x98\x80\xe6\x97";
  const DecodedText text = DecodeWithOffsets(bytes, DisplayEncoding::kUtf8);
  const std::u32string chars = {U'a',
                                U'日',
                                cp932::kEscapeBase + 0xff,
                                U'😀',
                                cp932::kEscapeBase + 0xe6,
                                cp932::kEscapeBase + 0x97};
  EXPECT_EQ(text.chars, chars);
  EXPECT_EQ(text.offsets, (std::vector<std::uint32_t>{0, 1, 4, 5, 9, 10, 11}));
  EXPECT_EQ(DecodeToUtf16(bytes, DisplayEncoding::kUtf8), u"a日\U000F00FF😀\U000F00E6\U000F0097");

  const DecodedText cp932 = DecodeWithOffsets("a\x93\xfa\x81", DisplayEncoding::kCp932);
  EXPECT_EQ(cp932.chars, (std::u32string{U'a', U'日', cp932::kEscapeBase + 0x81}));
  EXPECT_EQ(cp932.offsets, (std::vector<std::uint32_t>{0, 1, 3, 4}));
}

TEST(DisplayEncoding, EveryByteStringSurvivesDecodingAndEncodingInBothEncodings) {
  std::mt19937 random(8);
  for (const DisplayEncoding encoding : {DisplayEncoding::kCp932, DisplayEncoding::kUtf8}) {
    for (int i = 0; i < 2000; ++i) {
      std::string bytes(random() % 48, '\0');
      // Mostly bytes that start or continue UTF-8 sequences, so that valid ones occur.
      for (char& b : bytes) b = static_cast<char>(random() % 3 ? 0x80 + random() % 0x78 : random());
      const DecodedText text = DecodeWithOffsets(bytes, encoding);
      ASSERT_EQ(text.offsets.size(), text.chars.size() + 1);
      ASSERT_EQ(text.offsets.back(), bytes.size());
      ASSERT_EQ(EncodeFromUtf16(DecodeToUtf16(bytes, encoding), encoding), bytes);
    }
  }
  EXPECT_EQ(EncodeFromUtf16(u"x\xd800"
                            u"日",
                            DisplayEncoding::kUtf8),
            "x?\xe6\x97\xa5");
}

}  // namespace
}  // namespace pagesentry
