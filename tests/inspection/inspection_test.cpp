// The inspection: its tables (warning texts, patterns, rules) against the catalogue, the
// byte-string helpers, InspectSource with its results list and observer, then the search
// (FindPatterns) and the plain-text scan compared with the plain references of
// tests/support on crafted, near-miss and random texts and on every cut of a body.
#include "inspection/inspection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/failures.h"
#include "base/messages.h"
#include "codec/cp932.h"
#include "tests/support/cp932_literals.h"
#include "tests/support/inspection_reference.h"
#include "tests/support/results_lists.h"

namespace pagesentry {
namespace {

using testing::Cp932;
using testing::FailingList;
using testing::RecordingList;

class RuleRecorder : public InspectionObserver {
 public:
  void RuleFired(const TInspectionRule& rule, const PatternOccurrences& found) override {
    rules.push_back(rule.number);
    last_found = found;
  }
  std::vector<int> rules;
  PatternOccurrences last_found{};
};

int PatternIndex(std::string_view pattern) {
  const auto& all = Patterns();
  return static_cast<int>(std::find(all.begin(), all.end(), pattern) - all.begin());
}

std::string AllPatterns() {
  std::string text;
  for (std::string_view p : Patterns()) text.append(p).append(" ");
  return text;
}

std::vector<TScanEngine> Engines() {
  std::vector<TScanEngine> engines;
  for (TScanEngine e : {TScanEngine::seAuto, TScanEngine::sePortable, TScanEngine::sePopcount,
                        TScanEngine::seAvx2, TScanEngine::seAvx512}) {
    if (ScanEngineSupported(e)) engines.push_back(e);
  }
  return engines;
}

// Compares every engine with the reference on `text`; `what` names the input on failure.
// The text is copied to a buffer of its exact size, so that a read past its end shows
// under the address sanitizer.
void ExpectEnginesAgree(std::string_view input, const std::string& what) {
  const std::vector<char> exact(input.begin(), input.end());
  const std::string_view text(exact.data(), exact.size());
  const PatternOccurrences expected = reference::Occurrences(text);
  for (TScanEngine engine : Engines()) {
    const PatternOccurrences got = FindPatterns(text, engine);
    for (int p = 0; p < kPatternCount; ++p) {
      ASSERT_EQ(got.first[p], expected.first[p])
          << what << ", engine " << static_cast<int>(engine) << ", pattern \"" << Patterns()[p]
          << "\", length " << text.size();
    }
  }
}

TEST(WarningTexts, MatchTheCatalogueInLengthTagAndShape) {
  const std::string caution = Cp932("[注意]");
  const std::string warning = Cp932("[警告]");
  struct Row {
    TWarningKind kind;
    std::string_view name;
    std::size_t bytes;
    bool caution;
  };
  const Row rows[] = {
      {wkMailStorm, "wkMailStorm", 78, false},
      {wkDriveAccess, "wkDriveAccess", 141, true},
      {wkTelnetLink, "wkTelnetLink", 84, false},
      {wkFtpLink, "wkFtpLink", 81, false},
      {wkNewsStorm, "wkNewsStorm", 92, false},
      {wkEndlessWindows, "wkEndlessWindows", 100, false},
      {wkMovingWindow, "wkMovingWindow", 64, true},
      {wkFlashingBackground, "wkFlashingBackground", 76, false},
      {wkEndlessAlert, "wkEndlessAlert", 94, false},
      {wkEndlessWrite, "wkEndlessWrite", 172, false},
      {wkDisplayHole, "wkDisplayHole", 144, false},
      {wkActiveXUse, "wkActiveXUse", 142, true},
      {wkExternalJavaScript, "wkExternalJavaScript", 104, true},
      {wkExternalVBScript, "wkExternalVBScript", 103, true},
      {wkVBScriptUse, "wkVBScriptUse", 97, true},
      {wkIframeUse, "wkIframeUse", 92, true},
      {wkMetaRefresh, "wkMetaRefresh", 120, true},
      {wkSecurityHole, "wkSecurityHole", 106, false},
      {wkConConCrash, "wkConConCrash", 97, false},
  };
  ASSERT_EQ(std::size(rows), std::size_t{kWarningKindCount});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string& text = WarningTexts()[row.kind];
    EXPECT_EQ(WarningKindName(row.kind), row.name);
    EXPECT_EQ(text.size(), row.bytes);
    EXPECT_EQ(text.substr(0, 6), row.caution ? caution : warning);
    const std::size_t crlf = text.find("\r\n");
    ASSERT_NE(crlf, std::string::npos);
    EXPECT_LT(crlf + 2, text.size());
    EXPECT_EQ(text.find_first_of("\r\n", crlf + 2), std::string::npos);
  }
}

TEST(Patterns, MatchTheTableAndAreWrittenFolded) {
  const std::size_t lengths[kPatternCount] = {15, 16, 11, 15, 16, 9, 6,  7,  6,  7,  3, 3,
                                              3,  5,  3,  3,  11, 4, 18, 12, 11, 14, 5, 14,
                                              37, 13, 3,  4,  17, 6, 24, 18, 18, 5,  7, 8};
  for (int p = 0; p < kPatternCount; ++p) {
    const std::string_view pattern = Patterns()[p];
    EXPECT_EQ(pattern.size(), lengths[p]) << pattern;
    EXPECT_EQ(FoldAsciiCapitals(pattern), pattern);
    EXPECT_EQ(pattern.find_first_of("\r\n"), std::string_view::npos);
    EXPECT_EQ(PatternIndex(pattern), p) << "duplicate " << pattern;
  }
  EXPECT_EQ(Patterns()[24], "onclick=\"document.body.style.display=");
  EXPECT_EQ(Patterns()[30], "meta http-equiv=\"refresh");
}

TEST(InspectionRules, FollowTheTable) {
  const auto& rules = InspectionRules();
  auto names = [](const TInspectionRule& rule) {
    std::vector<std::string_view> out;
    for (std::int8_t p : rule.patterns) {
      if (p >= 0) out.push_back(Patterns()[p]);
    }
    return out;
  };
  using Names = std::vector<std::string_view>;
  struct Row {
    int number;
    TRuleForm form;
    Names patterns;
    TWarningKind kind;
  };
  const Row rows[] = {
      {1, TRuleForm::rfAnyOf, {"imgsrc=\"mailto:", "img src=\"mailto:"}, wkMailStorm},
      {2,
       TRuleForm::rfAnyOf,
       {"img src=\"a:", "imgsrc=\"file://", "img src=\"file://"},
       wkDriveAccess},
      {5, TRuleForm::rfSingle, {"news://"}, wkNewsStorm},
      {6, TRuleForm::rfAllOf, {"script", "i++", "window.open"}, wkEndlessWindows},
      {13, TRuleForm::rfAllOf, {"script", "i++", "document.write"}, wkEndlessWrite},
      {14, TRuleForm::rfAllOf, {"script", "++i", "window.open"}, wkEndlessWindows},
      {53, TRuleForm::rfAllOf, {"script", "--i", "document.write"}, wkEndlessWrite},
      {54, TRuleForm::rfAllOf, {"onload=", "i++", "window.open"}, wkEndlessWindows},
      {86, TRuleForm::rfAllOf, {"onload=", "i--", "window.open"}, wkEndlessWindows},
      {99, TRuleForm::rfAllOf, {"onload=", "--i", "function flash"}, wkFlashingBackground},
      {101, TRuleForm::rfAllOf, {"onload=", "--i", "document.write"}, wkEndlessWrite},
      {102, TRuleForm::rfSingle, {"onclick=\"document.body.style.display="}, wkDisplayHole},
      {110, TRuleForm::rfSingle, {"<object classid=#>"}, wkSecurityHole},
      {113, TRuleForm::rfSingle, {"/con/con"}, wkConConCrash},
  };
  for (const Row& row : rows) {
    const TInspectionRule& rule = rules[row.number - 1];
    SCOPED_TRACE(row.number);
    EXPECT_EQ(rule.number, row.number);
    EXPECT_EQ(rule.form, row.form);
    EXPECT_EQ(names(rule), row.patterns);
    EXPECT_EQ(rule.kind, row.kind);
  }

  // The grid formula, the per-kind counts and the order of first use over all rules.
  std::array<int, kWarningKindCount> per_kind{};
  int next_new_kind = 0;
  for (int i = 0; i < kRuleCount; ++i) {
    const TInspectionRule& rule = rules[i];
    EXPECT_EQ(rule.number, i + 1);
    if (per_kind[rule.kind]++ == 0) {
      EXPECT_EQ(rule.kind, next_new_kind++);
    }
    if (rule.number >= 6 && rule.number <= 101) {
      const int k = rule.number - 6;
      EXPECT_EQ(names(rule), (Names{k / 48 == 0 ? "script" : "onload=", Patterns()[10 + k / 8 % 6],
                                    Patterns()[16 + k % 8]}));
    } else if (rule.number >= 102) {
      EXPECT_EQ(rule.patterns[0], rule.number - 78);
    }
  }
  EXPECT_EQ(per_kind, (std::array<int, kWarningKindCount>{1, 1, 1, 1, 1, 24, 36, 12, 12, 12, 1, 1,
                                                          1, 1, 1, 1, 1, 4, 1}));
}

TEST(FoldAsciiCapitals, RaisesOnlyTheCapitals) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string folded = FoldAsciiCapitals(all);
  ASSERT_EQ(folded.size(), 256u);
  for (int b = 0; b < 256; ++b) {
    const int expected = (b >= 0x41 && b <= 0x5A) ? b + 0x20 : b;
    EXPECT_EQ(static_cast<unsigned char>(folded[b]), expected) << "byte " << b;
  }
  EXPECT_EQ(FoldAsciiCapitals(""), "");
  // A trailing byte of a double-byte character folds like any byte (ア is 83 41).
  EXPECT_EQ(FoldAsciiCapitals("\x83\x41\x82\x60"), "\x83\x61\x82\x60");
  EXPECT_EQ(FoldAsciiCapitals(std::string_view("A\0B", 3)), std::string_view("a\0b", 3));
}

TEST(FindPattern, GivesTheFirstOneBasedPosition) {
  struct Row {
    const char* name;
    std::string_view pattern;
    std::string_view text;
    std::int32_t expected;
  };
  using namespace std::string_view_literals;
  const Row rows[] = {
      {"empty pattern", "", "abc", 0},
      {"empty text", "a", "", 0},
      {"pattern longer than text", "abcd", "abc", 0},
      {"whole text", "abc", "abc", 1},
      {"at the start", "ab", "abab", 1},
      {"ends on the last byte", "bc", "aabc", 3},
      {"absent", "abd", "abcabc", 0},
      {"no folding", "abc", "ABC", 0},
      {"first of several, after a partial match", "aab", "aaab aab", 2},
      {"starts on a trailing byte", "alert",
       "\x83"
       "alert",
       2},
      {"zero bytes are ordinary", "\0b"sv, "a\0\0b"sv, 3},
      {"one byte", "c", "abc", 3},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(FindPattern(row.pattern, row.text), row.expected) << row.name;
  }
}

struct InspectRow {
  const char* name;
  std::string text;
  std::vector<int> rules;  // the rules expected to fire, in order
};

TEST(InspectSource, AppendsTheTextsOfTheRulesThatHold) {
  const std::string all_rules = AllPatterns();
  std::vector<int> every_rule(kRuleCount);
  for (int i = 0; i < kRuleCount; ++i) every_rule[i] = i + 1;
  const std::string ten_iframes = [] {
    std::string s;
    for (int i = 0; i < 10; ++i) s += "<iframe src=\"x.html\"></iframe>\r\n";
    return s;
  }();
  const InspectRow rows[] = {
      {"empty", "", {}},
      {"no pattern", "<html><body><p>Hello, world 42</p></body></html>", {}},
      {"capitals", "<IFRAME SRC=x>", {107}},
      {"mixed case", "<IFrame src=x>", {107}},
      {"meta refresh, small", "<meta http-equiv=\"refresh\" content=\"0\">", {108}},
      {"meta refresh, capitals", "<META HTTP-EQUIV=\"REFRESH\" CONTENT=\"0\">", {108}},
      {"meta refresh, mixed", "<Meta Http-Equiv=\"Refresh\" content=\"0\">", {108}},
      {"full-width letters do not fold", Cp932("ｉｆｒａｍｅ　ＩＦＲＡＭＥ"), {}},
      {"trailing byte of a double-byte character", "script for \x83\x41lert", {28}},
      {"both mail patterns", "<imgsrc=\"mailto:a\"><img src=\"mailto:b\">", {1}},
      {"all drive patterns", "<img src=\"a:x\"><imgsrc=\"file://x\"><img src=\"file://y\">", {2}},
      {"many occurrences count once", ten_iframes, {107}},
      {"the whole text is one pattern", ".js", {104}},
      {"pattern on the last byte", "x.vbs", {105}},
      {"window.open holds open",
       "<script>for (var i = 0; i < 9; i++) { window.open(\"a.html\"); }</script>",
       {6, 7, 22, 23}},
      {"inside longer words", "<form></form><noscript></noscript>alert(1)", {28}},
      {".js inside .json", "<a href=\"data.json\">", {104}},
      {"onload with a space", "<body onload =\"f()\">", {}},
      {"single quotes", "<img src='mailto:a'><img src='file://x'>", {}},
      {"two spaces", "<img  src=\"mailto:a\"><img  src=\"a:x\">", {}},
      {"onload grid without script", "<body onload=\"i--; window.open()\">", {86, 87}},
      {"script grid without onload", "<script>i--; window.open()</script>", {38, 39}},
      {"rule order, not text order", "news://a ftp://b telnet://c", {3, 4, 5}},
      {"all patterns", all_rules, every_rule},
      {"zero bytes", std::string("\0/CON/CON\0", 10), {113}},
  };
  for (const InspectRow& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingList list;
    list.items.push_back("earlier item");
    RuleRecorder recorder;
    InspectSource(row.text, list, &recorder);
    EXPECT_EQ(recorder.rules, row.rules);
    std::vector<std::string> expected = {"earlier item"};
    for (int rule : row.rules) {
      expected.push_back(WarningTexts()[InspectionRules()[rule - 1].kind]);
    }
    EXPECT_EQ(list.items, expected);
  }
}

TEST(InspectSource, InspectingTwiceAppendsEverythingTwice) {
  RecordingList list;
  const std::string text = "<SCRIPT src=\"a.js\"></SCRIPT><iframe>";
  InspectSource(text, list);
  InspectSource(text, list);
  const std::string& js = WarningTexts()[wkExternalJavaScript];
  const std::string& iframe = WarningTexts()[wkIframeUse];
  EXPECT_EQ(list.items, (std::vector<std::string>{js, iframe, js, iframe}));
}

TEST(InspectSource, AFailingAppendEndsTheRunAndTravelsOn) {
  const std::string text = AllPatterns();
  for (int fail_at : {1, 2, 57, kRuleCount}) {
    SCOPED_TRACE(fail_at);
    FailingList list(fail_at);
    RuleRecorder recorder;
    try {
      InspectSource(text, list, &recorder);
      ADD_FAILURE() << "no failure";
    } catch (const EOutOfResources& failure) {
      EXPECT_EQ(failure.Message(), messages::LineInsertFailed());
    }
    ASSERT_EQ(list.items.size(), static_cast<std::size_t>(fail_at - 1));
    for (int i = 0; i < fail_at - 1; ++i) {
      EXPECT_EQ(list.items[i], WarningTexts()[InspectionRules()[i].kind]);
    }
    // The observer hears only of items that were appended.
    EXPECT_EQ(recorder.rules.size(), static_cast<std::size_t>(fail_at - 1));
  }
}

TEST(InspectSource, ObserverLearnsWhereTheFiringPatternsFirstOccur) {
  //                  0         1         2         3
  //                  0123456789012345678901234567890123456
  const std::string text = "i++ <SCRIPT> Window.Open i++ script";
  RecordingList list;
  RuleRecorder recorder;
  InspectSource(text, list, &recorder);
  EXPECT_EQ(recorder.rules, (std::vector<int>{6, 7}));
  const PatternOccurrences& found = recorder.last_found;
  EXPECT_EQ(found.first[PatternIndex("script")], 5);
  EXPECT_EQ(found.first[PatternIndex("i++")], 0);
  EXPECT_EQ(found.first[PatternIndex("window.open")], 13);
  EXPECT_EQ(found.first[PatternIndex("open")], 20);
  EXPECT_FALSE(found.Present(PatternIndex("for")));
}

// Crafted placements: every pattern, randomly capitalised, at offsets around the vector
// step and the table rebuild distance, at the very start and the very end, next to
// double-byte characters, zero bytes and partial patterns.
TEST(FindPatterns, AgreesWithTheReferenceOnCraftedPlacements) {
  std::mt19937 rng(12345);
  const std::string fillers[] = {std::string("x"),   std::string("\0", 1), std::string("\x83"),
                                 std::string("-"),   std::string("%"),     std::string("I"),
                                 std::string("win"), std::string(" ")};
  const std::size_t offsets[] = {0, 1, 2, 31, 32, 33, 61, 62, 63, 64, 65, 127, 4095, 4097};
  for (int p = 0; p < kPatternCount; ++p) {
    std::string pattern(Patterns()[p]);
    for (std::size_t offset : offsets) {
      for (std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{70}}) {
        const std::string& filler = fillers[rng() % std::size(fillers)];
        std::string text;
        while (text.size() < offset) text += filler;
        text.resize(offset);
        std::string placed = pattern;
        for (char& c : placed) {
          if (c >= 'a' && c <= 'z' && rng() % 2 == 0) c = static_cast<char>(c - 0x20);
        }
        text += placed;
        while (text.size() < offset + placed.size() + after) text += filler;
        text.resize(offset + placed.size() + after);
        ExpectEnginesAgree(text, "pattern \"" + pattern + "\" at " + std::to_string(offset));
        // The same text cut one byte short of the pattern's end holds it no more.
        ExpectEnginesAgree(std::string_view(text).substr(0, offset + placed.size() - 1),
                           "cut pattern");
      }
    }
  }
}

// Once most patterns are found the tables are rebuilt for the few left, on their first
// four bytes only; near misses of those (the pattern with its last byte changed) then
// pile up and send the search back to all seven offsets. Each pattern in turn is left to
// be found after such a stretch, and once with no near misses at all.
TEST(FindPatterns, AgreesWhenFewPatternsAreLeftAmongTheirNearMisses) {
  for (int left = 0; left < kPatternCount; ++left) {
    const std::string_view pattern = Patterns()[left];
    std::string early;
    for (int p = 0; p < kPatternCount; ++p) {
      if (p != left) early.append(Patterns()[p]).append(" ");
    }
    std::string near_miss(pattern);
    near_miss.back() = near_miss.back() == 'x' ? 'y' : 'x';
    for (const bool misses : {true, false}) {
      std::string text = early;
      while (text.size() < 30000) text += misses ? near_miss + " q " : std::string("q q ");
      text.append("-").append(pattern).append("-");
      ExpectEnginesAgree(
          text, "left \"" + std::string(pattern) + (misses ? "\" after near misses" : "\""));
      if (HasFatalFailure()) return;
    }
  }
}

// Random text built from patterns (whole, cut, recapitalised), their pieces, double-byte
// characters, zero bytes, line breaks of every kind and long runs of filler, so that
// patterns turn up before and after table rebuilds and across every alignment.
std::string RandomText(std::mt19937& rng, std::size_t target) {
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::string_view bytes_pool[] = {"a", "I", "i",  "+", "-", "%",    "0",    "/",   ".",
                                         " ", "<", "\"", "=", ":", "\x83", "\x41", "\xff"};
  const std::string_view breaks[] = {"\r\n", "\r", "\n", "\n\r", "\r\r\n"};
  std::string text;
  while (text.size() < target) {
    switch (pick(7)) {
      case 0: {  // a pattern, maybe cut at either end, maybe recapitalised
        std::string piece(Patterns()[pick(kPatternCount)]);
        if (pick(3) == 0) piece = piece.substr(pick(piece.size()));
        if (pick(3) == 0) piece.resize(pick(piece.size() + 1));
        for (char& c : piece) {
          if (c >= 'a' && c <= 'z' && pick(3) == 0) c = static_cast<char>(c - 0x20);
        }
        text += piece;
        break;
      }
      case 1:
        text += bytes_pool[pick(std::size(bytes_pool))];
        break;
      case 2:
        text.push_back(pick(2) == 0 ? '\0' : static_cast<char>(rng()));
        break;
      case 3:
        text += breaks[pick(std::size(breaks))];
        break;
      case 4:  // a run without patterns, long enough for a table rebuild
        text.append(pick(8) == 0 ? 5000 : pick(100), pick(2) == 0 ? 'q' : 'Q');
        break;
      default:
        text += Cp932("テスト");
        break;
    }
  }
  return text;
}

TEST(FindPatterns, AgreesWithTheReferenceOnRandomTexts) {
  std::mt19937 rng(777);
  for (int round = 0; round < 1500; ++round) {
    const std::size_t target = round % 10 == 0 ? 2000 + rng() % 20000 : rng() % 400;
    ExpectEnginesAgree(RandomText(rng, target), "round " + std::to_string(round));
    if (HasFatalFailure()) return;
  }
}

// Feeds `body` to a PlainTextScan of every engine, cut at `cuts` (ascending offsets into
// the body), each block copied to a buffer of its exact size so that a read past its end
// shows under the address sanitizer; compares with the search of the CR LF copy.
void ExpectBlockScanAgrees(std::string_view body, const std::vector<std::size_t>& cuts,
                           const std::string& what) {
  const std::string source = reference::NormalizedLineBreaks(body);
  const PatternOccurrences expected = reference::Occurrences(source);
  for (TScanEngine engine : Engines()) {
    PlainTextScan scan(engine);
    std::size_t from = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
      const std::size_t to = i < cuts.size() ? cuts[i] : body.size();
      const std::vector<char> block(body.begin() + from, body.begin() + to);
      scan.Feed(std::string_view(block.data(), block.size()));
      from = to;
    }
    const SourceScanResult got = scan.Finish();
    const std::string where = what + ", engine " + std::to_string(static_cast<int>(engine));
    ASSERT_EQ(got.source_size, static_cast<std::int64_t>(source.size())) << where;
    for (int p = 0; p < kPatternCount; ++p) {
      ASSERT_EQ(got.found.first[p], expected.first[p]) << where << ", \"" << Patterns()[p] << "\"";
      const std::int64_t line =
          expected.Present(p) ? reference::LineAt(source, expected.first[p]) : 0;
      ASSERT_EQ(got.line[p], line) << where << ", \"" << Patterns()[p] << "\"";
    }
  }
}

// Short bodies with line breaks of every kind beside and between patterns, cut once at
// every offset and then into single bytes: a pattern or a CR LF cut by a block boundary
// must count as it does whole.
TEST(PlainTextScan, AgreesWithTheCrLfCopyWhereverTheBodyIsCut) {
  const std::string_view bodies[] = {
      "",
      "\r\n",
      "\r",
      "\n\r",
      "<SCRIPT>\rfor (i = 0; i < 9; i++)\n  window.open('x');\r\n</script>\n",
      "a\r\r\nb\n\nc\r\rIFRAME\r",
      "\n\n\n<META HTTP-EQUIV=\"Refresh\">\r\n%00%ff%\r/con/con",
      "onclick=\"document.body.style.display=\"\n\ronclick=\"document.body\r\n",
      "x\r\n\r\n\r\nimg src=\"mailto:a\r\nimg src=\"file://b\n.js",
  };
  for (std::string_view body : bodies) {
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
      ExpectBlockScanAgrees(body, {cut}, "cut at " + std::to_string(cut));
      if (HasFatalFailure()) return;
    }
    std::vector<std::size_t> every(body.size());
    for (std::size_t i = 0; i < body.size(); ++i) every[i] = i;
    ExpectBlockScanAgrees(body, every, "single bytes");
    if (HasFatalFailure()) return;
  }
}

// Every pattern placed at every offset around a block boundary, the boundary itself at
// distances around the carry a block leaves (the longest pattern less one byte), and a
// lone CR, a lone LF or a CR LF cut in two just before the pattern.
TEST(PlainTextScan, FindsPatternsAcrossEveryBlockBoundary) {
  const std::string_view before[] = {"", "\r", "\n", "\r\n"};
  for (int p = 0; p < kPatternCount; ++p) {
    const std::string_view pattern = Patterns()[p];
    for (std::string_view lead : before) {
      for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{35}, std::size_t{36},
                             std::size_t{37}, std::size_t{70}}) {
        std::string body(at, 'w');
        body.append(lead).append(pattern).append("\r\nz");
        const std::size_t start = at + lead.size();
        for (std::size_t cut = start > 3 ? start - 3 : 0;
             cut <= std::min(body.size(), start + pattern.size() + 2); ++cut) {
          ExpectBlockScanAgrees(body, {cut},
                                std::string(pattern) + " at " + std::to_string(start) +
                                    ", cut at " + std::to_string(cut));
          if (HasFatalFailure()) return;
        }
      }
    }
  }
}

// Random bodies in random blocks (empty ones, single bytes, the carry's size and either
// side of it, large ones), and long bodies fed whole, which are searched in pieces.
TEST(PlainTextScan, AgreesWithTheCrLfCopyOnRandomBodiesAndBlocks) {
  std::mt19937 rng(4242);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::size_t sizes[] = {0, 1, 2, 35, 36, 37, 64, 73, 500, 4096};
  for (int round = 0; round < 400; ++round) {
    const std::size_t target = round % 10 == 0 ? 2000 + pick(20000) : pick(600);
    const std::string body = RandomText(rng, target);
    std::vector<std::size_t> cuts;
    for (std::size_t at = sizes[pick(std::size(sizes))]; at < body.size();
         at += sizes[pick(std::size(sizes))]) {
      cuts.push_back(at);
    }
    ExpectBlockScanAgrees(body, cuts, "round " + std::to_string(round));
    if (HasFatalFailure()) return;
  }
  for (int round = 0; round < 4; ++round) {
    std::string body = RandomText(rng, 300000 + pick(300000));
    ExpectBlockScanAgrees(body, {}, "long body " + std::to_string(round));
    ExpectBlockScanAgrees(body, {pick(body.size())}, "long body in two");
    if (HasFatalFailure()) return;
  }
}

TEST(PlainTextScan, RefusesUseAfterFinish) {
  PlainTextScan scan;
  scan.Feed("i++");
  const SourceScanResult result = scan.Finish();
  EXPECT_EQ(result.found.first[PatternIndex("i++")], 0);
  EXPECT_EQ(result.line[PatternIndex("i++")], 1);
  EXPECT_EQ(result.source_size, 3);
  EXPECT_THROW(scan.Feed("x"), std::logic_error);
  EXPECT_THROW(scan.Finish(), std::logic_error);
}

}  // namespace
}  // namespace pagesentry
