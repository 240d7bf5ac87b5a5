/*
 * Compares two scans finding by finding and checks the JSON and Markdown written from the result.
 * Lines joins scan lines into texts, and Diff reads the held text completely before it streams the
 * other and takes the figures. Describe turns those into one string, which pins the counts and the
 * order of changes together: new before fixed, then by target, then by rule. The table cases and
 * the large scan run with either side held, and both must give the same answer.
 */
#include "report/diff.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/scan_json.h"

namespace pagesentry::report {
namespace {

using testing::FailureLine;
using testing::ResultLine;

std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Keeps the changes in the order the comparison returned them, without sorting, so a case fails on
// a wrong order as well as on a wrong count. Results print as old/new and count lines, failures
// included.
std::string Describe(const ScanDiffFigures& d) {
  std::ostringstream out;
  for (const DiffChange& c : d.changes) {
    out << (c.change == DiffChange::Kind::kNew ? "new " : "fixed ") << c.target << " " << c.rule
        << " " << c.kind << "\n";
  }
  out << "= new " << d.new_findings << " fixed " << d.fixed << " unchanged " << d.unchanged
      << " not_rechecked " << d.not_rechecked << " results " << d.old_results << "/"
      << d.new_results << " skipped " << d.skipped_lines << "\n";
  return out.str();
}

// `held` decides which text goes in first, not which one is old. With kNew the new scan is read
// before the old one, and a finding that only the new scan has must still come out as new.
ScanDiffFigures Diff(const std::string& old_scan, const std::string& new_scan, ScanSide held) {
  ScanDiff diff(held);
  ReadScanText(held == ScanSide::kOld ? old_scan : new_scan, diff.Held());
  ReadScanText(held == ScanSide::kOld ? new_scan : old_scan, diff.Streamed());
  return diff.Figures();
}

// The case of repeated targets, traced: old "g" unites {1} and {1, 2} to {1, 2}, new "g" unites
// {1}, {1, 5} and {5} to {1, 5}, so 5 is new, 2 fixed and 1 unchanged. Target "h" failed once and
// was then checked without findings, which is enough to call its rule 3 fixed instead of not
// rechecked. The result counts stay counts of lines, 3 and 5.
TEST(ScanDiff, ComparesFindingByFindingWhicheverScanIsHeld) {
  struct Case {
    const char* name;
    std::string old_scan;
    std::string new_scan;
    std::string expected;
  } cases[] = {
      {"both empty", "", "", "= new 0 fixed 0 unchanged 0 not_rechecked 0 results 0/0 skipped 0\n"},
      {"new, fixed and unchanged findings of targets in both",
       Lines(
           {ResultLine({.target = "a", .rules = {28}}), ResultLine({.target = "b", .rules = {1}})}),
       Lines({ResultLine({.target = "b"}), ResultLine({.target = "a", .rules = {28, 107}})}),
       "new a 107 wkIframeUse\nfixed b 1 wkMailStorm\n"
       "= new 1 fixed 1 unchanged 1 not_rechecked 0 results 2/2 skipped 0\n"},
      {"a target only in the new scan: its findings are new", "",
       Lines({ResultLine({.target = "d", .rules = {4, 3}}), ResultLine({.target = "clean"})}),
       "new d 3 wkTelnetLink\nnew d 4 wkFtpLink\n"
       "= new 2 fixed 0 unchanged 0 not_rechecked 0 results 0/2 skipped 0\n"},
      {"a target only in the old scan, or failed in the new: not rechecked, not fixed",
       Lines(
           {ResultLine({.target = "c", .rules = {3}}), ResultLine({.target = "e", .rules = {5}})}),
       Lines({FailureLine("e", "EIdReadTimeout")}),
       "= new 0 fixed 0 unchanged 0 not_rechecked 2 results 2/1 skipped 0\n"},
      {"a target that failed in the old scan: findings in the new are new",
       Lines({FailureLine("f", "EIdSocketError")}),
       Lines({ResultLine({.target = "f", .rules = {107}})}),
       "new f 107 wkIframeUse\n= new 1 fixed 0 unchanged 0 not_rechecked 0 results 1/1 skipped "
       "0\n"},
      {"targets repeated in concatenated runs count once; checked once is checked",
       Lines({ResultLine({.target = "g", .rules = {1}}),
              ResultLine({.target = "g", .rules = {1, 2}}),
              ResultLine({.target = "h", .rules = {3}})}),
       Lines({ResultLine({.target = "g", .rules = {1}}),
              ResultLine({.target = "g", .rules = {1, 5}}),
              ResultLine({.target = "g", .rules = {5}}), FailureLine("h", "EIdReadTimeout"),
              ResultLine({.target = "h"})}),
       "new g 5 wkNewsStorm\nfixed g 2 wkDriveAccess\nfixed h 3 wkTelnetLink\n"
       "= new 1 fixed 2 unchanged 1 not_rechecked 0 results 3/5 skipped 0\n"},
      {"a warning without kind takes its rule's; lines not read are counted",
       Lines({"junk", "{\"type\":\"progress\"}"}),
       Lines({R"({"target":"k","ok":true,"warnings":[{"rule":108}]})"}),
       "new k 108 wkMetaRefresh\n= new 1 fixed 0 unchanged 0 not_rechecked 0 results 0/1 skipped "
       "2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Describe(Diff(c.old_scan, c.new_scan, ScanSide::kOld)), c.expected) << "old held";
    EXPECT_EQ(Describe(Diff(c.old_scan, c.new_scan, ScanSide::kNew)), c.expected) << "new held";
  }
}

// A line may name any number of distinct rules (each with a kind of its own name): far more
// than the 113 of a real page, so a target's rules are then found by index, not by walking
// them. Lines that cross that length midway, a rule named twice, and one target split
// over several lines are all counted as one set of findings per target.
TEST(ScanDiff, ATargetWithThousandsOfRulesComparesRuleByRule) {
  constexpr int kRules = 3000;
  // Writes one result line with rules `first` to `last`, both included. The kind follows from the
  // rule number alone, so a rule has the same kind in both scans and differs only by being there
  // or not.
  const auto line = [](std::string_view target, int first, int last) {
    std::string text = "{\"type\":\"result\",\"target\":\"" + std::string(target) +
                       "\",\"ok\":true,\"warnings\":[";
    for (int rule = first; rule <= last; ++rule) {
      text += (rule > first ? ",{\"rule\":" : "{\"rule\":") + std::to_string(rule) +
              ",\"kind\":\"k" + std::to_string(rule % 7) + "\"}";
    }
    return text + "]}\n";
  };
  // Old: rules 1-3000 of "wide", in two lines, the second repeating the first's last rule.
  // New: rules 1501-4500, backwards in one line and then again in three.
  const std::string old_scan = line("wide", 1, 2000) + line("wide", 2000, kRules);
  std::string new_scan = line("other", 1, 1);
  new_scan += "{\"type\":\"result\",\"target\":\"wide\",\"ok\":true,\"warnings\":[";
  // Falling order, so the ascending rules expected below cannot come from the order of arrival.
  // The comma is left out before 4500, the first rule written.
  for (int rule = 4500; rule >= 1501; --rule) {
    new_scan += (rule < 4500 ? ",{\"rule\":" : "{\"rule\":") + std::to_string(rule) +
                ",\"kind\":\"k" + std::to_string(rule % 7) + "\"}";
  }
  new_scan +=
      "]}\n" + line("wide", 1501, 1600) + line("wide", 1601, 4500) + line("wide", 1501, 1501);
  for (const ScanSide held : {ScanSide::kOld, ScanSide::kNew}) {
    SCOPED_TRACE(held == ScanSide::kOld ? "old held" : "new held");
    const ScanDiffFigures d = Diff(old_scan, new_scan, held);
    EXPECT_EQ(d.new_findings, 1501u);  // 3001-4500, and "other"'s
    EXPECT_EQ(d.fixed, 1500u);         // 1-1500
    EXPECT_EQ(d.unchanged, 1500u);     // 1501-3000
    // Stops on a wrong size, since the fixed indexes below could read past the end. Index 0 is
    // "other", 1 to 1500 are the new rules 3001 to 4500, and 1501 to 3000 the fixed rules 1 to
    // 1500.
    ASSERT_EQ(d.changes.size(), 3001u);
    EXPECT_EQ(d.changes[0].target, "other");
    EXPECT_EQ(d.changes[1].rule, 3001);
    // 7 * 428 is 2996, so 3001 % 7 is 5.
    EXPECT_EQ(d.changes[1].kind, "k5");
    EXPECT_EQ(d.changes[1500].rule, 4500);
    EXPECT_EQ(d.changes[1501].change, DiffChange::Kind::kFixed);
    EXPECT_EQ(d.changes[1501].rule, 1);
    EXPECT_EQ(d.changes.back().rule, 1500);
  }
}

// One result goes to both writers. JSON leaves the "|" of "c|d" as it is, while Markdown needs a
// backslash in the text and %7C in the destination to keep the table's cells whole. Of the two
// fixed changes "c|d" comes first, although its line was read second.
TEST(ScanDiff, JsonLinesAndMarkdown) {
  const ScanDiffFigures diff = Diff(
      Lines({ResultLine({.target = "http://h/a", .rules = {1}}),
             ResultLine({.target = "c|d", .rules = {3}})}),
      Lines({ResultLine({.target = "http://h/a", .rules = {107}}), ResultLine({.target = "c|d"})}),
      ScanSide::kOld);
  std::ostringstream json;
  WriteDiffJson(diff, json);
  EXPECT_EQ(
      json.str(),
      R"({"type":"change","change":"new","target":"http://h/a","rule":107,"kind":"wkIframeUse"})"
      "\n"
      R"({"type":"change","change":"fixed","target":"c|d","rule":3,"kind":"wkTelnetLink"})"
      "\n"
      R"({"type":"change","change":"fixed","target":"http://h/a","rule":1,"kind":"wkMailStorm"})"
      "\n"
      R"({"type":"summary","new":1,"fixed":2,"unchanged":0,"not_rechecked":0,)"
      R"("old_results":2,"new_results":2,"skipped_lines":0})"
      "\n");
  std::ostringstream markdown;
  WriteDiffMarkdown(diff, markdown);
  EXPECT_EQ(markdown.str(),
            "## Pagesentry scan comparison\n\n**1 new**, 2 fixed, 0 unchanged.\n\n"
            "| Change | Target | Rule | Kind |\n| --- | --- | ---: | --- |\n"
            "| new | [http\\://h/a](<http://h/a>) | 107 | wkIframeUse |\n"
            "| fixed | [c\\|d](<c%7Cd>) | 3 | wkTelnetLink |\n"
            "| fixed | [http\\://h/a](<http://h/a>) | 1 | wkMailStorm |\n");
}

}  // namespace
}  // namespace pagesentry::report
