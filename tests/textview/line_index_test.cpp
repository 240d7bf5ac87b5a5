// The line index: blocks end at every kind of line break, offsets find their block, long
// lines are cut at character boundaries, an update agrees with a fresh build after every
// kind of edit, and the index stays small for the densest text.
#include "textview/line_index.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codec/cp932.h"
#include "tests/support/allocation_meter.h"
#include "tests/support/cp932_literals.h"
#include "textview/display_encoding.h"

namespace pagesentry {
namespace {

using namespace std::string_literals;

std::vector<std::string> Blocks(const LineIndex& index, std::string_view text) {
  std::vector<std::string> blocks;
  for (std::size_t b = 0; b < index.size(); ++b) {
    blocks.emplace_back(text.substr(index.Start(b), index.End(b) - index.Start(b)));
  }
  return blocks;
}

std::vector<std::size_t> Starts(const LineIndex& index) {
  std::vector<std::size_t> starts;
  for (std::size_t b = 0; b < index.size(); ++b) starts.push_back(index.Start(b));
  return starts;
}

TEST(LineIndex, EveryKindOfLineBreakEndsABlock) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> blocks;
  } cases[] = {
      {"empty text", "", {""}},
      {"one line", "abc", {"abc"}},
      {"CR LF", "a\r\nb", {"a", "b"}},
      {"lone CR and lone LF", "a\rb\nc", {"a", "b", "c"}},
      {"a break at the end leaves an empty last line", "a\r\n", {"a", ""}},
      {"LF CR is two breaks", "a\n\rb", {"a", "", "b"}},
      {"CR CR LF is two breaks", "\r\r\n", {"", "", ""}},
      {"NUL and bytes that form no character are text", "\0\x81\n\xff"s, {"\0\x81"s, "\xff"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineIndex index;
    index.Build(c.text);
    EXPECT_EQ(Blocks(index, c.text), c.blocks);
    for (std::size_t b = 0; b < index.size(); ++b) EXPECT_TRUE(index.StartsLine(b)) << b;
  }
}

TEST(LineIndex, FindsTheBlockOfAnOffset) {
  const std::string text = "ab\r\ncd\n" + std::string(kBlockBytes + 10, 'x');
  LineIndex index;
  index.Build(text);
  ASSERT_EQ(index.size(), 4u);
  const struct {
    std::size_t offset;
    std::size_t block;
  } cases[] = {{0, 0},
               {2, 0},
               {3, 0},
               {4, 1},
               {6, 1},
               {7, 2},
               // Where a long line is cut, the offset shows at the start of the later piece.
               {index.Start(3), 3},
               {text.size(), 3}};
  for (const auto& c : cases) EXPECT_EQ(index.BlockAt(c.offset), c.block) << c.offset;
}

// The cut relies on this: after a lead byte, no byte of these ranges is taken as the
// second byte of a character, so a character begins at each of them.
TEST(LineIndex, BytesThatNeverContinueACharacter) {
  for (int lead = 0x81; lead <= 0xFC; ++lead) {
    if (!cp932::IsLeadByte(static_cast<unsigned char>(lead))) continue;
    for (int next = 0; next < 256; ++next) {
      if (!(next < 0x40 || next == 0x7F || next >= 0xFD)) continue;
      const std::string pair = {static_cast<char>(lead), static_cast<char>(next)};
      ASSERT_EQ(cp932::Decode(pair).size(), 2u) << lead << " " << next;
    }
  }
}

TEST(LineIndex, CutsLongLinesAtCharacterBoundaries) {
  std::mt19937 random(5);
  std::string random_high;  // bytes a double-byte character may continue with, no cut byte
  while (random_high.size() < 3 * kBlockBytes) {
    const auto b = static_cast<char>(0x40 + random() % (0xFD - 0x40));
    if (b != '\x7f') random_high += b;
  }
  struct Case {
    const char* name;
    std::string line;
  } cases[] = {
      {"markup, cut at a byte no character continues", "<td class=x>" + std::string(9000, 'w')},
      {"letters only", std::string(10000, 'x')},
      {"double-byte characters at odd offsets", "x" +
                                                    [] {
                                                      std::string s;
                                                      while (s.size() < 10000) s += testing::kNichi;
                                                      return s;
                                                    }()},
      {"bytes that form pairs and bytes that do not", random_high},
      {"UTF-8 Japanese",
       [] {
         std::string s;
         while (s.size() < 10000) s += "\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88";  // テスト
         return s;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = "before\r\n" + c.line + "\r\nafter";
    LineIndex index;
    index.Build(text);
    const std::vector<std::string> blocks = Blocks(index, text);
    ASSERT_GE(blocks.size(), 5u);
    EXPECT_EQ(blocks.front(), "before");
    EXPECT_EQ(blocks.back(), "after");
    std::u32string pieces;
    std::string joined;
    for (std::size_t b = 1; b + 1 < blocks.size(); ++b) {
      EXPECT_EQ(index.StartsLine(b), b == 1) << b;
      EXPECT_LE(blocks[b].size(), kBlockBytes) << b;
      if (b + 2 < blocks.size()) {
        EXPECT_GT(blocks[b].size(), kBlockBytes - kBlockCutSearchBytes);
      }
      pieces += cp932::Decode(blocks[b]);
      joined += blocks[b];
    }
    EXPECT_EQ(joined, c.line);
    // Decoding piece by piece gives the line's characters: no cut splits one.
    EXPECT_EQ(pieces, cp932::Decode(c.line));
    if (c.line.starts_with("\xe3")) {
      std::u16string utf8_pieces;
      for (std::size_t b = 1; b + 1 < blocks.size(); ++b) {
        utf8_pieces += DecodeToUtf16(blocks[b], DisplayEncoding::kUtf8);
      }
      EXPECT_EQ(utf8_pieces, DecodeToUtf16(c.line, DisplayEncoding::kUtf8));
    }
  }
}

// Random edits of a text with short lines, long lines and every kind of break: the index
// kept up to date equals one built anew, and the change it reports is the truth. Small
// texts put edits near every kind of cut; large ones span many groups of the index.
TEST(LineIndex, UpdateAgreesWithBuild) {
  std::mt19937 random(11);
  // Line breaks are rarer than text, so that lines run long and edits land near cuts.
  const std::string pieces[] = {
      "ab",   "\x93\xfa", "<p>", "x", std::string(1500, 'y'), std::string(701, '\x93'),
      "\r\n", "\r",       "\n"};
  const auto random_text = [&](std::size_t parts) {
    std::string s;
    for (std::size_t i = 0; i < parts; ++i) {
      s += pieces[random() % 4 == 0 ? random() % std::size(pieces) : random() % 6];
    }
    return s;
  };
  // Many short lines: groups that end by their count of blocks.
  const auto short_lines = [&](std::size_t lines) {
    std::string s;
    for (std::size_t i = 0; i < lines; ++i) s += pieces[random() % 4] + pieces[6 + random() % 3];
    return s;
  };
  for (int round = 0; round < 1020; ++round) {
    std::string text = round < 1000 ? random_text(random() % 40)
                       : round % 2  ? random_text(200 + random() % 100)
                                    : short_lines(1000 + random() % 1000);
    LineIndex index;
    index.Build(text);
    for (int edit = 0; edit < 10; ++edit) {
      const std::size_t offset = text.size() == 0 ? 0 : random() % (text.size() + 1);
      const std::size_t removed =
          random() % (std::min<std::size_t>(text.size() - offset, 3000) + 1);
      const std::string inserted = random_text(random() % 4);
      const std::vector<std::size_t> before = Starts(index);
      text.replace(offset, removed, inserted);
      const LineIndex::Change change = index.Update(text, offset, removed, inserted.size());

      LineIndex fresh;
      fresh.Build(text);
      ASSERT_EQ(Starts(index), Starts(fresh)) << round << " " << edit;
      const std::vector<std::size_t> after = Starts(index);
      ASSERT_EQ(after.size(), before.size() - change.removed + change.inserted);
      for (std::size_t b = 0; b < change.first; ++b) ASSERT_EQ(after[b], before[b]);
      for (std::size_t b = change.first + change.inserted; b < after.size(); ++b) {
        ASSERT_EQ(after[b],
                  before[b - change.inserted + change.removed] - removed + inserted.size());
      }
    }
  }
}

// The index of a text of empty lines, the densest there is, takes a small part of the
// text, also while it is built and while an edit brings it up to date.
TEST(LineIndex, StaysSmallForTheDensestText) {
  for (const char* line : {"\r\n", "\n", "x\r\n"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(line)));
    std::string text;
    for (std::size_t i = 0; i < (std::size_t{1} << 20); ++i) text += line;
    std::string edited = text;
    edited.insert(text.size() / 2, "\n\n");
    testing::AllocationMeter meter;
    LineIndex index;
    index.Build(text);
    index.Update(edited, text.size() / 2, 0, 2);
    EXPECT_LE(meter.Peak(), text.size() / 2);
    EXPECT_EQ(index.size(), (std::size_t{1} << 20) + 3);
  }
}

}  // namespace
}  // namespace pagesentry
