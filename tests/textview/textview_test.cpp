// The text-view model in three parts, each under its heading: plain text (line breaks made
// CR LF, checked against the byte-by-byte reference too), rich text (the RTF reader's text,
// refusals, bounds and format runs) and the view (loading, appending, editing, clearing and
// running out of memory).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/failures.h"
#include "base/memory_stream.h"
#include "base/messages.h"
#include "tests/support/allocation_meter.h"
#include "tests/support/line_breaks.h"
#include "textview/rtf_reader.h"
#include "textview/text_view.h"

namespace pagesentry {
namespace {

using namespace std::string_literals;

std::string Repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string Normalized(std::string_view body, std::string_view already = {},
                       TLineBreakLoop loop = TLineBreakLoop::lbAuto) {
  ByteBuffer out(already);
  AppendNormalizedLineBreaks(body, out, loop);
  return std::string(out.view());
}

// Every line-break loop this CPU can run.
std::vector<TLineBreakLoop> Loops() {
  std::vector<TLineBreakLoop> loops;
  for (TLineBreakLoop loop : {TLineBreakLoop::lbAuto, TLineBreakLoop::lbScalar,
                              TLineBreakLoop::lbSse2, TLineBreakLoop::lbAvx2}) {
    if (LineBreakLoopSupported(loop)) loops.push_back(loop);
  }
  return loops;
}

// --- Plain text -------------------------------------------------------------------------

TEST(PlainLoad, MakesEveryLineBreakCrLfAndKeepsAllOtherBytes) {
  struct Case {
    const char* name;
    std::string body;
    std::string text;
  } cases[] = {
      {"empty body", "", ""},
      {"no line break", "<html>", "<html>"},
      {"LF only", "a\nb\n", "a\r\nb\r\n"},
      {"CR only", "a\rb\r", "a\r\nb\r\n"},
      {"CR LF kept", "a\r\nb", "a\r\nb"},
      {"mixed, LF CR is two breaks", "a\r\n\n\r\rb", "a\r\n\r\n\r\n\r\nb"},
      {"CR at the end", "abc\r", "abc\r\n"},
      {"only line breaks", "\n\n\r", "\r\n\r\n\r\n"},
      {"NUL bytes stay, text after them too", "a\0b\nc\0"s, "a\0b\r\nc\0"s},
      {"bytes that form no code page 932 character", "\x81\n\xff\xa0\x80\xfd",
       "\x81\r\n\xff\xa0\x80\xfd"},
      {"a trail byte that looks like a backslash", "\x95\\\n", "\x95\\\r\n"},
      {"RTF that does not read stays as sent", "{\\rtf1 abc\n", "{\\rtf1 abc\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextViewModel view;
    view.Load(c.body);
    EXPECT_EQ(view.Text(), c.text);
    EXPECT_FALSE(view.IsRich());
    EXPECT_TRUE(view.Runs().empty());
  }
}

// The vector loops work on 16- and 32-byte blocks; a CR as the last byte of a block with
// its LF in the next, and breaks in the scalar tail, are where they go wrong.
TEST(PlainLoad, AgreesWithAByteByByteReadingOnRandomBodies) {
  std::mt19937 random(20);
  const char alphabet[] = {'\r', '\n', 'a', '\0', '\x81'};
  for (int i = 0; i < 3000; ++i) {
    std::string body(random() % 200, '\0');
    const auto spread = 2 + random() % 30;  // from dense to sparse line breaks
    for (char& b : body) {
      const auto r = random() % spread;
      b = r < 2 ? alphabet[r] : alphabet[2 + random() % 3];
    }
    const std::string expected = reference::NormalizedLineBreaks(body);
    for (TLineBreakLoop loop : Loops()) {
      ASSERT_EQ(Normalized(body, {}, loop), expected) << i << " loop " << int(loop);
      ASSERT_EQ(Normalized(body, "kept\r", loop), "kept\r" + expected) << i;
    }
  }
}

TEST(PlainLoad, HandlesBlocksOfLoneBreaksAndLongLines) {
  const std::string line(5000, 'x');
  for (TLineBreakLoop loop : Loops()) {
    SCOPED_TRACE(int(loop));
    EXPECT_EQ(Normalized(Repeat("\n", 100), {}, loop), Repeat("\r\n", 100));
    EXPECT_EQ(Normalized(Repeat("\r", 100), {}, loop), Repeat("\r\n", 100));
    EXPECT_EQ(Normalized(Repeat("\r\n", 100), {}, loop), Repeat("\r\n", 100));
    EXPECT_EQ(Normalized(line + "\n" + line, {}, loop), line + "\r\n" + line);
  }
}

// --- Rich text --------------------------------------------------------------------------

// Every run non-empty, in order, without gaps, covering the whole text.
void ExpectRunsCover(const std::vector<TextRun>& runs, std::size_t text_size) {
  std::size_t at = 0;
  for (const TextRun& run : runs) {
    EXPECT_EQ(run.offset, at);
    EXPECT_GT(run.length, 0u);
    at += run.length;
  }
  EXPECT_EQ(at, text_size);
}

TEST(RtfReader, GivesTheDocumentsText) {
  struct Case {
    const char* name;
    std::string rtf;
    std::string text;
  } cases[] = {
      {"formatted document",
       "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0\\fswiss Arial;}}"
       "{\\colortbl;\\red255\\green0\\blue0;}\\f0\\fs20 Hello {\\b bold} "
       "{\\cf1 world}\\par\r\nSecond line\\line third\\par\r\n}",
       "Hello bold world\r\nSecond line\r\nthird\r\n"},
      {"line breaks in the file are no text", "{\\rtf1 a\r\nb\nc\rd}", "abcd"},
      {"backslash before a line break is a paragraph", "{\\rtf1 a\\\nb\\\r\nc}", "a\r\nb\r\nc"},
      {"the space after a word is its delimiter", "{\\rtf1 a\\par  b}", "a\r\n b"},
      {"escaped markup characters", "{\\rtf1 a\\{b\\}c\\\\d}", "a{b}c\\d"},
      {"symbols", "{\\rtf1 a\\tab b\\~c\\_d\\-e\\:f}", "a\tb c-def"},
      {"named characters", "{\\rtf1 \\lquote x\\rdblquote\\cell y}", "\x81\x65x\x81\x68\ty"},
      {"unknown words and their parameters are ignored", "{\\rtf1\\foo123 a\\bar-5 b}", "ab"},
      {"a hyphen without digits is text", "{\\rtf1\\foo-x}", "-x"},
      {"white space and NUL after the document", "{\\rtf1 x}\r\n \0\t"s, "x"},
      {"empty document", "{\\rtf1}", ""},
      // Code pages.
      {"\\'hh without a code page is code page 932", "{\\rtf1 \\'82\\'a0}", "\x82\xa0"},
      {"\\'hh in code page 932", "{\\rtf1\\ansi\\ansicpg932 \\'8c\\'9f\\'8D\\'B8}",
       "\x8c\x9f\x8d\xb8"},
      {"raw double-byte characters whose trail byte is markup", "{\\rtf1 \x95\x5c\x83\x7b\x83\x7d}",
       "\x95\x5c\x83\x7b\x83\x7d"},
      {"\\'hh in code page 1252", "{\\rtf1\\ansi\\ansicpg1252 a\\'d7b\\'93q\\'94}",
       "a\x81\x7e"
       "b\x81\x67q\x81\x68"},
      {"1252 characters that code page 932 cannot hold", "{\\rtf1\\ansicpg1252 caf\\'e9 \\'81}",
       "caf? ?"},
      {"raw bytes in code page 1251", "{\\rtf1\\ansicpg1251 \xc0}", "\x84\x40"},
      {"a double-byte code page written as two escapes", "{\\rtf1\\ansicpg936 \\'d6\\'d0}",
       "\x92\x86"},
      {"a code page that no converter knows is read as 932", "{\\rtf1\\ansicpg99999 \\'82\\'a0}",
       "\x82\xa0"},
      // Unicode escapes.
      {"\\u with the default fallback of one", "{\\rtf1 \\u26085?\\u26412?}", "\x93\xfa\x96\x7b"},
      {"negative \\u", "{\\rtf1 \\u-255?}", "\x81\x49"},
      {"\\uc2 skips two escaped bytes", "{\\rtf1\\uc2 \\u26085\\'93\\'fa!}", "\x93\xfa!"},
      {"\\uc0 skips nothing", "{\\rtf1\\uc0 \\u26085 x}", "\x93\xfax"},
      {"\\uc is scoped by its group", "{\\rtf1 {\\uc2 \\u26085??}\\u26412??}", "\x93\xfa\x96\x7b?"},
      {"a group end ends the fallback", "{\\rtf1\\uc3 {\\u26085 a}b}",
       "\x93\xfa"
       "b"},
      {"a surrogate pair is one character", "{\\rtf1 \\u-10179?\\u-8704?x}", "?x"},
      {"a lone high surrogate", "{\\rtf1 \\u-10179?x\\u65?}", "?xA"},
      {"a lone low surrogate", "{\\rtf1 \\u-8704?x}", "?x"},
      {"\\u naming a byte escape of the codec", "{\\rtf1 \\u-9344?\\u-9216?}", "?"},
      // Destinations that hold no shown text.
      {"skipped destinations",
       "{\\rtf1{\\fonttbl{\\f0\\fswiss Arial;}{\\f1 \x82\x6c\x82\x72 Gothic;}}"
       "{\\stylesheet{\\s0 Normal;}}{\\info{\\title T}{\\author A}}{\\*\\generator Gen;}"
       "{\\pict\\wmetafile8 0123abcd}{\\object\\objemb{\\*\\objdata 01}{\\result R}}"
       "{\\field{\\*\\fldinst HYPERLINK \"x\"}{\\fldrslt shown}}{\\header H}"
       "{\\*\\unknowndestination U}{\\footnote F}text}",
       "showntext"},
      {"\\bin data is skipped, braces and backslashes included",
       "{\\rtf1 a{\\pict\\bin5 {\\}\\x}\\bin2 }{b}", "ab"},
      {"a \\bin after \\u is its fallback", "{\\rtf1 \\u26085\\bin2 ??x}", "\x93\xfax"},
      {"text in a skipped destination's inner groups", "{\\rtf1{\\info{\\title {T}}}x}", "x"},
      {"list text for readers without lists is shown", "{\\rtf1{\\listtext 1.\\tab}item}",
       "1.\titem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<RtfDocument> doc = ReadRtf(c.rtf);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->text.view(), c.text);
    ExpectRunsCover(doc->runs, doc->text.size());
  }
}

TEST(RtfReader, RefusesMalformedDocuments) {
  struct Case {
    const char* name;
    std::string rtf;
  } cases[] = {
      {"no RTF header", "<html>{\\rtf1 x}"},
      {"byte order mark before the header", "\xef\xbb\xbf{\\rtf1 x}"},
      {"header cut short", "{\\rt"},
      {"truncated document", "{\\rtf1 abc"},
      {"unclosed inner group", "{\\rtf1 {abc}"},
      {"a group closed twice", "{\\rtf1 abc}}"},
      {"text after the outer group", "{\\rtf1 abc} more"},
      {"a second document after the first", "{\\rtf1 a}{\\rtf1 b}"},
      {"a backslash at the end", "{\\rtf1 \\"},
      {"truncated hexadecimal escape", "{\\rtf1 \\'4"},
      {"hexadecimal escape without hex digits", "{\\rtf1 \\'zz}"},
      {"truncated \\bin", "{\\rtf1 \\bin10 abc}"},
      {"negative \\bin", "{\\rtf1 \\bin-1 abc}"},
      {"a control word of 33 letters", "{\\rtf1 \\" + std::string(33, 'a') + " x}"},
      {"a parameter of 11 digits", "{\\rtf1 \\fs00000000001 x}"},
      {"a parameter beyond 32 bits", "{\\rtf1 \\fs2147483648 x}"},
      {"a parameter below 32 bits", "{\\rtf1 \\fs-2147483649 x}"},
      {"a brace hidden in a double-byte pair leaves the group open", "{\\rtf1 \x83}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ReadRtf(c.rtf).has_value());
  }
  // The bounds themselves are fine.
  EXPECT_TRUE(ReadRtf("{\\rtf1 \\" + std::string(32, 'a') + " \\fs-2147483648 x}"));
  EXPECT_TRUE(ReadRtf("{\\rtf1 \\fs2147483647 x}"));
}

TEST(RtfReader, BoundsTheNestingDepth) {
  auto nested = [](std::size_t depth) {
    // The outer group counts as the first level.
    return "{\\rtf1 " + Repeat("{", depth - 1) + "x" + Repeat("}", depth - 1) + "}";
  };
  const auto limit = static_cast<std::size_t>(kRtfMaxGroupDepth);
  std::optional<RtfDocument> deepest = ReadRtf(nested(limit));
  ASSERT_TRUE(deepest.has_value());
  EXPECT_EQ(deepest->text.view(), "x");
  EXPECT_FALSE(ReadRtf(nested(limit + 1)));
  // Far deeper than any stack would take by recursion.
  EXPECT_FALSE(ReadRtf(nested(1'000'000)));
  // Many groups one after the other are no nesting.
  EXPECT_TRUE(ReadRtf("{\\rtf1 " + Repeat("{\\b x}", 200'000) + "}"));
}

TEST(RtfReader, BoundsEveryListItBuilds) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // What a document may make the reader hold beside its text, whatever its size: the
  // bounded lists, and buffers of a fixed size.
  constexpr std::size_t kAllowance = 2 * kRtfMaxRuns * sizeof(TextRun) + kMiB;
  struct Case {
    const char* name;
    std::string rtf;
    std::size_t text_bytes;
  } cases[] = {
      {"a colour table of nothing but entries",
       "{\\rtf1{\\colortbl" + std::string(4 * kMiB, ';') + "}}", 0},
      {"a format switched after every character",
       "{\\rtf1 " + Repeat("\\b1a\\b0a", 2 * kRtfMaxRuns) + "}", 4 * kRtfMaxRuns},
      {"text of another code page without markup",
       "{\\rtf1\\ansicpg1251 " + std::string(4 * kMiB, '\xc0') + "}", 8 * kMiB},
      {"groups one after another", "{\\rtf1 " + Repeat("{\\b x}", 1 << 20) + "}", 1 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::AllocationMeter meter;
    std::optional<RtfDocument> doc = ReadRtf(c.rtf);
    EXPECT_LE(meter.Peak(), kAllowance);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->text.size(), c.text_bytes);
    EXPECT_LE(doc->runs.size(), kRtfMaxRuns);
    ExpectRunsCover(doc->runs, doc->text.size());
  }
}

TEST(RtfReader, IgnoresEntriesBeyondItsBounds) {
  // The last colour the table may hold, and the first it ignores.
  const std::string table = "{\\colortbl" + Repeat(";", kRtfMaxColors - 1) + "\\red1;\\red2;}";
  std::optional<RtfDocument> doc =
      ReadRtf("{\\rtf1" + table + "\\cf" + std::to_string(kRtfMaxColors - 1) + " a\\cf" +
              std::to_string(kRtfMaxColors) + " b}");
  ASSERT_TRUE(doc.has_value());
  ASSERT_EQ(doc->runs.size(), 2u);
  EXPECT_EQ(doc->runs[0].color, 0x010000u);
  EXPECT_EQ(doc->runs[1].color, std::nullopt);

  // Past the last run, text takes the last run's format.
  doc = ReadRtf("{\\rtf1 " + Repeat("{\\b a}{\\i b}", kRtfMaxRuns) + "}");
  ASSERT_TRUE(doc.has_value());
  ASSERT_EQ(doc->runs.size(), kRtfMaxRuns);
  EXPECT_EQ(doc->runs.back().length, kRtfMaxRuns + 1);
  ExpectRunsCover(doc->runs, doc->text.size());
}

TEST(RtfReader, DecodesLongTextOfAnotherCodePageInPiecesWithoutCuttingACharacter) {
  // One ASCII byte first, so that the pieces' ends fall inside double-byte characters.
  const std::size_t pairs = 100'000;
  std::optional<RtfDocument> doc =
      ReadRtf("{\\rtf1\\ansicpg936 x" + Repeat("\xd6\xd0", pairs) + "\\par}");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->text.view(), "x" + Repeat("\x92\x86", pairs) + "\r\n");
  // A character cut short by markup still gives "?".
  doc = ReadRtf("{\\rtf1\\ansicpg936 \\'d6\\par}");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->text.view(), "?\r\n");
}

TEST(RtfReader, GivesTheCharacterFormatAsRuns) {
  const std::string rtf =
      "{\\rtf1{\\colortbl;\\red255\\green0\\blue0;\\red0\\green0\\blue255;}"
      "a{\\b b{\\i c}}\\ul d\\ul0\\fs32\\cf2 e\\plain f\\cf1 g\\cf9 h"
      "\\uldb i\\ulnone\\b0 j{\\b}{\\i\\i0}k}";
  std::optional<RtfDocument> doc = ReadRtf(rtf);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->text.view(), "abcdefghijk");
  auto run = [](std::size_t offset, std::size_t length) {
    TextRun r;
    r.offset = offset;
    r.length = length;
    return r;
  };
  TextRun b = run(1, 1), bi = run(2, 1), u = run(3, 1), big_blue = run(4, 1), red = run(6, 1),
          udb = run(8, 1);
  b.bold = bi.bold = bi.italic = u.underline = udb.underline = true;
  big_blue.font_size_half_points = 32;
  big_blue.color = 0x0000FF;
  red.color = 0xFF0000;
  // An empty group and a format switched on and off split nothing.
  const std::vector<TextRun> expected = {run(0, 1), b,   bi,        u,   big_blue,
                                         run(5, 1), red, run(7, 1), udb, run(9, 2)};
  EXPECT_EQ(doc->runs, expected);
}

TEST(RtfReader, ReadsAColourTableEntryWithoutItsSemicolon) {
  std::optional<RtfDocument> doc = ReadRtf("{\\rtf1{\\colortbl;\\red1\\green2\\blue3}\\cf1 x}");
  ASSERT_TRUE(doc.has_value());
  ASSERT_EQ(doc->runs.size(), 1u);
  EXPECT_EQ(doc->runs[0].color, 0x010203u);
}

// --- The view ---------------------------------------------------------------------------

TEST(TextView, LoadsAnRtfBodyAsItsTextAndFormat) {
  TextViewModel view;
  view.Load("{\\rtf1{\\fonttbl{\\f0 Arial;}}\\f0 <script>{\\b alert}(1)\\par}");
  EXPECT_TRUE(view.IsRich());
  EXPECT_EQ(view.Text(), "<script>alert(1)\r\n");
  ASSERT_EQ(view.Runs().size(), 3u);
  EXPECT_TRUE(view.Runs()[1].bold);

  // The next load replaces text and format.
  view.Load("plain\n");
  EXPECT_FALSE(view.IsRich());
  EXPECT_TRUE(view.Runs().empty());
  EXPECT_EQ(view.Text(), "plain\r\n");

  view.Load("");
  EXPECT_EQ(view.Text(), "");
}

TEST(TextView, LoadsFromTheStreamsPositionToItsEnd) {
  MemoryStream stream;
  stream.Write("skip\nline1\nline2");
  stream.Seek(5);
  TextViewModel view;
  view.LoadFromStream(stream);
  EXPECT_EQ(view.Text(), "line1\r\nline2");
  EXPECT_EQ(stream.Position(), stream.Size());
}

TEST(TextView, LoadsAndAppendsItsOwnText) {
  TextViewModel view;
  view.SetText("a\nb");
  view.Load(view.Text());
  EXPECT_EQ(view.Text(), "a\r\nb");
  view.Load(view.Text().substr(3));
  EXPECT_EQ(view.Text(), "b");
  view.SetText(std::string(3 << 20, 'x'));  // large enough to move when it grows
  view.Append(view.Text());
  EXPECT_EQ(view.Text(), std::string(3 << 20, 'x') + "\r\n" + std::string(3 << 20, 'x'));
}

TEST(TextView, AppendsEachItemOnALineOfItsOwn) {
  const std::string warning = "[W]\r\nexplained";
  struct Case {
    const char* name;
    std::string before;
    std::vector<std::string> items;
    std::string after;
  } cases[] = {
      {"empty view", "", {warning}, warning + "\r\n"},
      {"two items, nothing between them", "", {"A", "B"}, "A\r\nB\r\n"},
      {"view ending with a line break", "typed\r\n", {"A"}, "typed\r\nA\r\n"},
      {"text typed without a line break", "typed", {"A"}, "typed\r\nA"},
      {"and the next item after that", "typed", {"A", "B"}, "typed\r\nA\r\nB"},
      {"view ending with an empty line", "x\r\n\r\n", {"A"}, "x\r\n\r\nA\r\n"},
      {"an empty item still takes a line", "", {"", "A"}, "\r\nA\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextViewModel view;
    view.SetText(c.before);
    const ItemInsertion plan = PlanItemInsertion(c.before);
    EXPECT_NE(plan.line_break_before, plan.line_break_after);
    ResultsList& results = view;
    for (const std::string& item : c.items) results.Append(item);
    EXPECT_EQ(view.Text(), c.after);
  }
}

TEST(TextView, AppendedTextTakesTheFormatAtTheEndOfARichView) {
  TextViewModel view;
  view.Load("{\\rtf1 a{\\b b}}");
  view.Append("W");
  EXPECT_EQ(view.Text(), "ab\r\nW");
  ASSERT_EQ(view.Runs().size(), 2u);
  EXPECT_EQ(view.Runs()[1].length, 4u);
  EXPECT_TRUE(view.Runs()[1].bold);

  view.Load("{\\rtf1}");  // rich, but without text
  view.Append("W");
  EXPECT_EQ(view.Text(), "W\r\n");
  ExpectRunsCover(view.Runs(), view.Text().size());
}

// The format of each byte as one letter: 'b' bold, 'i' italic, '-' neither.
std::string FormatLetters(const TextViewModel& view) {
  std::string letters;
  for (const TextRun& run : view.Runs()) {
    letters.append(run.length, run.bold ? 'b' : run.italic ? 'i' : '-');
  }
  return letters;
}

TEST(TextView, ReplaceEditsTheTextAndKeepsItsFormatCovering) {
  struct Case {
    const char* name;
    std::string body;
    std::size_t offset;
    std::size_t length;
    std::string bytes;
    std::string text;
    std::string formats;  // FormatLetters after the edit; empty for a plain view
  } cases[] = {
      {"plain: insert", "a\r\nb", 1, 0, "XY", "aXY\r\nb", ""},
      {"plain: delete a line break", "a\r\nb", 1, 2, "", "ab", ""},
      {"plain: replace everything", "abc", 0, 3, "Z", "Z", ""},
      {"inside a run", "{\\rtf1 {\\b abc}{\\i def}}", 1, 0, "XY", "aXYbcdef", "bbbbbiii"},
      {"between runs: the format before", "{\\rtf1 {\\b abc}{\\i def}}", 3, 0, "X", "abcXdef",
       "bbbbiii"},
      {"at the start: the first byte's format", "{\\rtf1 {\\b abc}{\\i def}}", 0, 0, "X", "Xabcdef",
       "bbbbiii"},
      {"at the end", "{\\rtf1 {\\b abc}{\\i def}}", 6, 0, "X", "abcdefX", "bbbiiii"},
      {"delete across runs", "{\\rtf1 {\\b abc}{\\i def}}", 2, 2, "", "abef", "bbii"},
      {"delete a whole run", "{\\rtf1 {\\b abc}{\\i def}}", 0, 3, "", "def", "iii"},
      {"replace across runs", "{\\rtf1 {\\b abc}{\\i def}}", 2, 2, "XYZ", "abXYZef", "bbbbbii"},
      {"replace everything", "{\\rtf1 {\\b abc}{\\i def}}", 0, 6, "Z", "Z", "b"},
      {"delete everything", "{\\rtf1 {\\b abc}{\\i def}}", 0, 6, "", "", ""},
      {"deleting the run between two alike joins them", "{\\rtf1 {\\b a}b{\\b c}}", 1, 1, "", "ac",
       "bb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextViewModel view;
    view.Load(c.body);
    const bool rich = view.IsRich();
    view.Replace(c.offset, c.length, c.bytes);
    EXPECT_EQ(view.Text(), c.text);
    EXPECT_EQ(view.IsRich(), rich);
    EXPECT_EQ(FormatLetters(view), c.formats);
    if (rich) ExpectRunsCover(view.Runs(), view.Text().size());
  }
}

TEST(TextView, ReplaceTakesBytesFromItsOwnText) {
  // Large enough that growing moves the text, and with it the bytes to insert.
  const std::string page = Repeat("<p>x</p>\r\n", 100000);
  TextViewModel view;
  view.SetText(page);
  view.Replace(4, 0, view.Text());
  EXPECT_EQ(view.Text(), page.substr(0, 4) + page + page.substr(4));
  view.Replace(0, 0, view.Text().substr(view.Text().size() - 3));
  EXPECT_EQ(view.Text().substr(0, 7), ">\r\n<p>x");
}

TEST(TextView, ClearEmptiesTheView) {
  TextViewModel view;
  view.Load("{\\rtf1 x}");
  view.Clear();
  EXPECT_EQ(view.Text(), "");
  EXPECT_FALSE(view.IsRich());
  view.Append("A");
  EXPECT_EQ(view.Text(), "A\r\n");
}

// Runs `body` in a child process whose address space may grow by `headroom` bytes only,
// and returns its exit code.
int WithAddressSpaceLimit(std::size_t headroom, const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    const auto used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    const rlimit limit{used + headroom, used + headroom};
    if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(100);
    // Nothing may leave the child but its exit code: a failure reported here would be
    // followed by the child running the remaining tests.
    try {
      _exit(body());
    } catch (...) {
      _exit(101);
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

TEST(TextView, FailsToLoadOrAppendWhenMemoryRunsOut) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // Built before the limit: the body, and the messages the failures carry.
  const std::string body(64 * kMiB, 'x');
  const std::string read_failed = messages::StreamReadFailed();
  const std::string insert_failed = messages::LineInsertFailed();

  // Twice the body cannot be had, the exact size can: the load still succeeds.
  EXPECT_EQ(WithAddressSpaceLimit(100 * kMiB,
                                  [&] {
                                    TextViewModel view;
                                    view.Load(body);
                                    return view.Text() == body ? 0 : 1;
                                  }),
            0);
  // Not even the exact size: the view is left empty.
  EXPECT_EQ(WithAddressSpaceLimit(40 * kMiB,
                                  [&] {
                                    TextViewModel view;
                                    view.SetText("old");
                                    try {
                                      view.Load(body);
                                    } catch (const EOutOfResources& e) {
                                      return e.Message() == read_failed && view.Text().empty() ? 0
                                                                                               : 2;
                                    }
                                    return 1;
                                  }),
            0);
  // An item that cannot be appended leaves the text as it was.
  EXPECT_EQ(
      WithAddressSpaceLimit(40 * kMiB,
                            [&] {
                              TextViewModel view;
                              view.SetText("old");
                              try {
                                view.Append(body);
                              } catch (const EOutOfResources& e) {
                                return e.Message() == insert_failed && view.Text() == "old" ? 0 : 2;
                              }
                              return 1;
                            }),
      0);
}

}  // namespace
}  // namespace pagesentry
