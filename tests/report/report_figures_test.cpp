// The report's figures from small scans (totals, groups, top pages, kept names and their
// bounds), how targets become links and text stays text, and the Markdown and HTML writers
// over hostile targets and every figure.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "report/render_text.h"
#include "report/report.h"
#include "tests/support/scan_json.h"

namespace pagesentry::report {
namespace {

using testing::FailureLine;
using testing::ResultLine;
using testing::SummaryLine;

std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The figures, one fact per line, in display order.
std::string Describe(const ReportFigures& f) {
  std::ostringstream out;
  const Totals& t = f.totals;
  // The skipped count prints only when it is not zero, so a case without the word also claims that
  // nothing was skipped.
  out << "targets " << t.targets << " checked " << t.checked << " failed " << t.failed
      << " findings " << t.with_findings
      << (t.skipped ? " skipped " + std::to_string(t.skipped) : "") << " bytes " << t.bytes
      << " warnings " << t.warnings << "\nresults " << t.results << " runs " << t.runs
      << " unknown " << t.unknown_lines << " malformed " << t.malformed_lines << "\n";
  // A nameless kind prints as "-". The heading prints only where it differs from the catalogue's
  // heading for that name, which singles out headings taken from the scan itself.
  for (const KindFigure& k : f.kinds) {
    out << "kind " << (k.name.empty() ? "-" : k.name) << " " << k.warnings << " on " << k.pages;
    if (k.heading != KindHeading(k.name)) out << " " << k.heading;
    out << "\n";
  }
  for (const FailureFigure& x : f.failures) {
    out << "failure " << (x.kind.empty() ? "-" : x.kind) << " " << x.count << "\n";
  }
  // group_count covers all groups found, f.groups the rows kept. The line appears only when rows
  // were left out, as in "groups 2 of 4".
  if (f.group_count != f.groups.size())
    out << "groups " << f.groups.size() << " of " << f.group_count << "\n";
  for (const GroupFigure& g : f.groups) {
    out << GroupTypeName(g.type) << " " << g.name << " " << g.targets << "/" << g.failed << "/"
        << g.with_findings << "/" << g.warnings << "\n";
  }
  for (const TopPage& p : f.top_pages) {
    out << "top " << p.warnings << " " << p.target;
    // The flag decides, not the offset: 0 is a real offset, and a record at the start of an
    // archive must print as "a.warc.gz@0".
    if (p.from_archive) out << " in " << p.archive << "@" << p.archive_offset;
    for (std::size_t i = 0; i < p.kinds.size(); ++i) out << (i ? "," : " ") << p.kinds[i];
    out << "\n";
  }
  return out.str();
}

// How summary and result lines combine, traced on the concatenated runs: the first run has one
// result line but a summary of 12 targets, 9 checked and 5000 bytes, and the summary wins. The two
// lines after it have no summary and count by themselves as a second run, giving 14 targets, 11
// checked and 5200 bytes. Groups and top pages come from result lines alone, so folder r1 shows 1
// target. Where the summary counts 1 target after 2 lines, the lines win and two runs are counted.
TEST(ReportFigures, SmallScans) {
  struct Case {
    const char* name;
    std::string scan;
    std::string figures;
    // Defaults let a case name the limits only when it tests them. The last case sets both to 2:
    // two of four groups and pages remain, while the totals still cover all 4 targets and 9
    // warnings.
    std::size_t top = kDefaultTopPages;
    std::size_t group_rows = kDefaultGroupRows;
  } cases[] = {
      {"an empty scan", "",
       "targets 0 checked 0 failed 0 findings 0 bytes 0 warnings 0\n"
       "results 0 runs 0 unknown 0 malformed 0\n"},

      {"failures by kind; a failure without a kind; hosts by findings",
       Lines({FailureLine("http://a.example/1", "EIdSocketError"),
              FailureLine("http://b.example/", "EIdReadTimeout"),
              FailureLine("http://a.example/2", "EIdSocketError"),
              R"({"type":"result","target":"c.html","ok":false})",
              ResultLine({.target = "http://a.example/3", .rules = {107}})}),
       "targets 5 checked 1 failed 4 findings 1 bytes 100 warnings 1\n"
       "results 5 runs 0 unknown 0 malformed 0\n"
       "kind wkIframeUse 1 on 1\n"
       "failure EIdSocketError 2\nfailure - 1\nfailure EIdReadTimeout 1\n"
       "host a.example 3/2/1/1\nfolder . 1/1/0/0\nhost b.example 1/1/0/0\n"
       "top 1 http://a.example/3 wkIframeUse\n"},

      {"unknown and malformed lines are counted, the rest read",
       Lines({"{\"type\":\"progress\"}", "not json", ResultLine({.target = "x"}), "{\"a\":"}),
       "targets 1 checked 1 failed 0 findings 0 bytes 100 warnings 0\n"
       "results 1 runs 0 unknown 1 malformed 2\n"
       "folder . 1/0/0/0\n"},

      {"web-archive records: grouped by archive, listed with their offset",
       Lines({ResultLine({.target = "http://h/1", .rules = {3}, .warc = "a.warc.gz", .offset = 0}),
              ResultLine({.target = "http://h/2", .warc = "a.warc.gz", .offset = 900}),
              ResultLine(
                  {.target = "http://h/1", .rules = {3, 4}, .warc = "b.warc.gz", .offset = 1234})}),
       "targets 3 checked 3 failed 0 findings 2 bytes 300 warnings 3\n"
       "results 3 runs 0 unknown 0 malformed 0\n"
       "kind wkTelnetLink 2 on 2\nkind wkFtpLink 1 on 1\n"
       "archive b.warc.gz 1/0/1/2\narchive a.warc.gz 2/0/1/1\n"
       "top 2 http://h/1 in b.warc.gz@1234 wkTelnetLink,wkFtpLink\n"
       "top 1 http://h/1 in a.warc.gz@0 wkTelnetLink\n"},

      {"concatenated runs: a findings-only run counts its summary line's targets, skipped "
       "files included",
       Lines({ResultLine({.target = "r1/a", .rules = {107}}), SummaryLine(12, 9, 1, 1, 2, 5000),
              ResultLine({.target = "r2/a", .rules = {108}}), ResultLine({.target = "r2/b"})}),
       "targets 14 checked 11 failed 1 findings 2 skipped 2 bytes 5200 warnings 2\n"
       "results 3 runs 2 unknown 0 malformed 0\n"
       "kind wkIframeUse 1 on 1\nkind wkMetaRefresh 1 on 1\n"
       "folder r2 2/0/1/1\nfolder r1 1/0/1/1\n"
       "top 1 r1/a wkIframeUse\ntop 1 r2/a wkMetaRefresh\n"},

      {"a summary line counting fewer targets than the lines before it: an earlier run "
       "without a summary came first, and the lines count",
       Lines({ResultLine({.target = "a"}), ResultLine({.target = "b"}),
              SummaryLine(1, 1, 0, 0, 0, 1)}),
       "targets 2 checked 2 failed 0 findings 0 bytes 200 warnings 0\n"
       "results 2 runs 2 unknown 0 malformed 0\n"
       "folder . 2/0/0/0\n"},

      {"groups: user information dropped, letters folded, ports kept; folders",
       Lines({ResultLine({.target = "http://User:pw@Example.COM:8080/a?x"}),
              ResultLine({.target = "HTTP://example.com:8080"}),
              ResultLine({.target = "https://example.com/c#f", .typed = false}),
              ResultLine({.target = "dir/sub/p.html"}), ResultLine({.target = "p.html"}),
              ResultLine({.target = "/abs.html"}), ResultLine({.target = "-"})}),
       "targets 7 checked 7 failed 0 findings 0 bytes 700 warnings 0\n"
       "results 7 runs 0 unknown 0 malformed 0\n"
       "host example.com:8080 2/0/0/0\nfolder - 1/0/0/0\nfolder . 1/0/0/0\n"
       "folder / 1/0/0/0\nfolder dir/sub 1/0/0/0\nhost example.com 1/0/0/0\n"},

      {"kinds: most warnings first, catalogue order on ties, pages counted once; a warning "
       "without kind takes its rule's; an unknown kind keeps its name and heading",
       Lines(
           {ResultLine({.target = "x", .rules = {12, 28, 107}}),
            ResultLine({.target = "y", .rules = {107}}),
            R"({"target":"z","ok":true,"warnings":[{"rule":28},)"
            R"({"rule":200,"kind":"wkFuture","text":"[注意]未来の種類。\r\n説明"},{"rule":0}]})"}),
       "targets 3 checked 3 failed 0 findings 3 bytes 200 warnings 7\n"
       "results 3 runs 0 unknown 0 malformed 0\n"
       "kind wkEndlessAlert 3 on 2\nkind wkIframeUse 2 on 2\nkind - 1 on 1\n"
       "kind wkFuture 1 on 1 [注意]未来の種類。\n"
       "folder . 3/0/3/7\n"
       "top 3 x wkEndlessAlert,wkIframeUse\ntop 3 z wkEndlessAlert,wkFuture\n"
       "top 1 y wkIframeUse\n"},

      {"top pages: most warnings first, earlier first among equals, as many as asked; "
       "groups: the first rows of all",
       Lines({ResultLine({.target = "a/1", .rules = {1}}),
              ResultLine({.target = "b/2", .rules = {1, 2, 3}}),
              ResultLine({.target = "c/3", .rules = {1, 2, 3}}),
              ResultLine({.target = "d/4", .rules = {1, 2}})}),
       "targets 4 checked 4 failed 0 findings 4 bytes 400 warnings 9\n"
       "results 4 runs 0 unknown 0 malformed 0\n"
       "kind wkMailStorm 4 on 4\nkind wkDriveAccess 3 on 3\nkind wkTelnetLink 2 on 2\n"
       "groups 2 of 4\nfolder b 1/0/1/3\nfolder c 1/0/1/3\n"
       "top 3 b/2 wkMailStorm,wkDriveAccess,wkTelnetLink\n"
       "top 3 c/3 wkMailStorm,wkDriveAccess,wkTelnetLink\n",
       2, 2},
  };
  // The order of groups in these cases: b.warc.gz with 2 warnings on 1 target comes before
  // a.warc.gz with 1 warning on 2; at equal warnings r2 with 2 targets comes before r1 with 1;
  // after that names decide, hosts and folders mixed. Failures go by count, then by name, which
  // puts the nameless one first among equals.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportBuilder builder(c.top, c.group_rows);
    // The case on kinds, traced: rules 12 and 28 share wkEndlessAlert, so "x" adds 2 warnings but
    // 1 page and "z" 1 more of each, printed as "3 on 2". Rule 0 has no kind to take and makes the
    // "-" row; it counts among the 3 warnings of "z" but is absent from its list of kinds. Bytes
    // stay at 200 because the line for "z" gives none. The heading of wkFuture is its text up to
    // the line break.
    ReadScanText(c.scan, builder);
    EXPECT_EQ(Describe(builder.Figures()), c.figures);
  }
}

TEST(ReportFigures, KeptNamesAreBounded) {
  // A hostile scan cannot make every kept name as long as its line.
  const std::string kind(kMaxKindNameBytes + 100, 'k');
  const std::string target(kMaxKeptBytes + 100, 't');
  ReportBuilder builder;
  ReadScanText(Lines({R"({"target":")" + target + R"(","ok":true,"warnings":[{"rule":1,"kind":")" +
                          kind + R"("}]})",
                      FailureLine("x", kind)}),
               builder);
  const ReportFigures figures = builder.Figures();
  ASSERT_EQ(figures.kinds.size(), 1u);
  EXPECT_EQ(figures.kinds[0].name, kind.substr(0, kMaxKindNameBytes));
  ASSERT_EQ(figures.failures.size(), 1u);
  EXPECT_EQ(figures.failures[0].kind, kind.substr(0, kMaxKindNameBytes));
  ASSERT_EQ(figures.top_pages.size(), 1u);
  EXPECT_EQ(figures.top_pages[0].target, target.substr(0, kMaxKeptBytes));
  // Tells a cut target from a whole one: the prefix alone looks like a name, and a link made from
  // it would lead elsewhere.
  EXPECT_TRUE(figures.top_pages[0].cut);
  EXPECT_EQ(figures.top_pages[0].kinds,
            std::vector<std::string>{kind.substr(0, kMaxKindNameBytes)});
  EXPECT_EQ(figures.groups[0].name, ".");
}

TEST(ReportFigures, ResultsFedAsRecordsCountAsParsedOnes) {
  // The way pagesentry-check feeds its own results: records built in memory.
  ReportBuilder fed;
  // The kinds are spelled as the catalogue names rules 28 and 107, because the parsed side takes
  // them from ResultLine and both sides must agree.
  const WarningRecord warnings[] = {{28, "wkEndlessAlert", {}}, {107, "wkIframeUse", {}}};
  fed.AddResult({.target = "http://h/a", .ok = true, .bytes = 35, .warnings = warnings});
  fed.AddResult({.target = "http://h/b", .ok = false, .error_kind = "EIdSocketError"});
  ReportBuilder parsed;
  ReadScanText(Lines({ResultLine({.target = "http://h/a", .rules = {28, 107}, .bytes = 35}),
                      FailureLine("http://h/b", "EIdSocketError")}),
               parsed);
  // Covers what Describe prints: 2 targets, 1 checked, 1 failed, 35 bytes and 2 warnings on both
  // sides. A field it leaves out, such as `cut`, is not compared here.
  EXPECT_EQ(Describe(fed.Figures()), Describe(parsed.Figures()));
}

// http and https match in capitals too and keep their spelling. A URL keeps "?" as the start of
// its query, while in a path "?" and "#" are encoded, because there they belong to the file's name
// and a browser would end the path at them. Bytes outside ASCII are encoded one by one, so a
// three-byte letter gives three escapes.
TEST(ReportText, TargetLinks) {
  struct Case {
    std::string target;
    std::optional<std::string> link;
  } cases[] = {
      {"http://example.com/a b?q=\"x\"", "http://example.com/a%20b?q=%22x%22"},
      {"HTTPS://example.com/\xE3\x81\x82", "HTTPS://example.com/%E3%81%82"},
      {"javascript://alert(1)", std::nullopt},
      {"ftp://example.com/", std::nullopt},
      {"/usr/share/doc/a b.html", "file:///usr/share/doc/a%20b.html"},
      {"javascript:alert(1)", "javascript%3Aalert%281%29"},
      {"docs/x#y?.html", "docs/x%23y%3F.html"},
      {"-", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(TargetLink(c.target), c.link);
  }
}

// Control characters and broken UTF-8 become U+FFFD, one for each byte: "\r\n" gives two, and the
// three bytes of a surrogate give three. A "&" is escaped even where it seems to start an entity,
// so "&lt;" in a scan is shown as those four characters and not as "<".
TEST(ReportText, EscapingKeepsTheScansTextFromBecomingMarkup) {
  struct Case {
    std::string text;
    std::string html;
    std::string markdown;
  } cases[] = {
      {"<script>&\"'", "&lt;script&gt;&amp;&quot;&#39;", "\\<script\\>\\&\"'"},
      {"a|b*c_d`e[f](g)", "a|b*c_d`e[f](g)", "a\\|b\\*c\\_d\\`e\\[f\\]\\(g\\)"},
      // An image, an autolink, an address, GitHub's math and issue links, an entity.
      {"![t](http://t.example/i.png)", "![t](http://t.example/i.png)",
       "\\!\\[t\\]\\(http\\://t.example/i.png\\)"},
      {"<javascript:alert(1)> a@b.example $x$ #1 &lt;",
       "&lt;javascript:alert(1)&gt; a@b.example $x$ #1 &amp;lt;",
       "\\<javascript\\:alert\\(1\\)\\> a\\@b.example \\$x\\$ \\#1 \\&lt;"},
      {"back\\slash ~x~", "back\\slash ~x~", "back\\\\slash \\~x\\~"},
      {"line\r\nbreak\x7F",
       "line\xEF\xBF\xBD\xEF\xBF\xBD"
       "break\xEF\xBF\xBD",
       "line\xEF\xBF\xBD\xEF\xBF\xBD"
       "break\xEF\xBF\xBD"},
      // Invalid UTF-8: a lone trail byte, a cut sequence, an overlong form, a surrogate.
      {"\x80|\xE3\x81|\xC0\xAF|\xED\xA0\x80",
       "\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD|"
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       "\xEF\xBF\xBD\\|\xEF\xBF\xBD\xEF\xBF\xBD\\|\xEF\xBF\xBD\xEF\xBF\xBD\\|"
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"日本語 \xF0\x9F\x98\x80", "日本語 \xF0\x9F\x98\x80", "日本語 \xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(HtmlEscaped(c.text), c.html);
    EXPECT_EQ(MarkdownEscaped(c.text), c.markdown);
  }
}

TEST(ReportWriters, HostileTargetsStayTextInBothForms) {
  ReportBuilder builder;
  ReadScanText(
      Lines({ResultLine({.target = "http://h/\"><script>alert(1)</script>", .rules = {1}}),
             ResultLine({.target = "javascript:alert(1)", .rules = {1}}),
             ResultLine({.target = "x|y](evil)", .rules = {1}}),
             ResultLine({.target = "http://h/x|![t](http://t.example/i.png)", .rules = {1}}),
             ResultLine({.target = "http://h/r",
                         .rules = {1},
                         .warc = "a|b![i](http://t.example/i.png)\n.warc",
                         .offset = 7}),
             FailureLine("http://h/", "<img src=x onerror=alert(1)>")}),
      builder);
  std::ostringstream html;
  WriteHtml(builder.Figures(), {}, html);
  // The search can be for bare tag openings because the page has no script or image of its own; a
  // match could only come from the scan.
  EXPECT_EQ(html.str().find("<script"), std::string::npos);
  EXPECT_EQ(html.str().find("<img"), std::string::npos);
  EXPECT_EQ(html.str().find("href=\"javascript:"), std::string::npos);
  // The same target is still linked, but as a relative path: with its ":" encoded, the browser
  // sees no scheme.
  EXPECT_NE(html.str().find("href=\"javascript%3Aalert%281%29\""), std::string::npos);
  EXPECT_NE(html.str().find("default-src 'none'"), std::string::npos);

  std::ostringstream markdown;
  // Figures() is asked a second time of the same builder and has to return everything again.
  WriteMarkdown(builder.Figures(), markdown);
  const std::string md = markdown.str();
  // Every '<' is escaped, or opens a link destination.
  for (std::size_t at = md.find('<'); at != std::string::npos; at = md.find('<', at + 1)) {
    EXPECT_TRUE(md.compare(at - 1, 1, "\\") == 0 || md.compare(at - 2, 2, "](") == 0)
        << md.substr(at - 2, 20);
  }
  // Left as it is, the "]" in this target would end the link text and "(evil)" would become the
  // destination. The text gets backslashes, the destination percent codes.
  EXPECT_NE(md.find("[x\\|y\\]\\(evil\\)](<x%7Cy%5D%28evil%29>)"), std::string::npos) << md;
  // Every row of a table has as many cell borders as its heading: no text split a cell.
  // And outside link destinations (<...>, which hold no '>'), no '!' opens an image.
  std::istringstream lines(md);
  // Borders in the heading of the table being read, 0 between tables.
  std::size_t borders = 0;
  for (std::string line; std::getline(lines, line);) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      // Jumps from the opening of a destination to its ">", since characters in between follow
      // other rules than text does. If no ">" follows, `i` becomes npos, and the next check ends
      // the test before the line is indexed with it.
      if (line.compare(i, 3, "](<") == 0) i = line.find('>', i);
      ASSERT_NE(i, std::string::npos) << line;
      // A row's first border stands at index 0 and has no character before it to look at. A table
      // of six columns gives seven borders.
      if (line[i] == '|' && (i == 0 || line[i - 1] != '\\')) ++count;
      if (line[i] == '!') {
        EXPECT_EQ(line[i - 1], '\\') << line;
      }
    }
    // A line without borders ends the table, and the next line with some is a new heading that
    // sets the count. Tables of different widths can thus follow each other in one report.
    if (count == 0) {
      borders = 0;
    } else if (borders == 0) {
      borders = count;
    } else {
      EXPECT_EQ(count, borders) << line;
    }
  }
}

// `link` set to true is leave to link, not an order: "-" and targets with another scheme before
// "://" still come out as text. Text and destination are escaped by different rules, so one
// character can appear in two ways, as the line break does: U+FFFD in the text, %0A in the
// destination.
TEST(ReportText, MarkdownTargetsLinkOnlyWhereTheyMayAndStayInTheirCell) {
  struct Case {
    std::string target;
    bool link;
    std::string cell;
  } cases[] = {
      {"http://h/a", true, "[http\\://h/a](<http://h/a>)"},
      // A | in a destination would end the cell, and the rest would be an image.
      {"http://h/x|![t](http://t.example/i.png)", true,
       "[http\\://h/x\\|\\!\\[t\\]\\(http\\://t.example/i.png\\)]"
       "(<http://h/x%7C![t](http://t.example/i.png)>)"},
      // & would start an entity reference in the destination; < > a line break end it.
      {"https://h/?a=1&b=<2>\n", true,
       "[https\\://h/?a=1\\&b=\\<2\\>\xEF\xBF\xBD](<https://h/?a=1\\&b=%3C2%3E%0A>)"},
      {"http://h/a\\b c", true, "[http\\://h/a\\\\b c](<http://h/a%5Cb%20c>)"},
      // Other schemes are no links; without "://" they are paths, whose ':' is encoded.
      {"javascript:alert(1)", true, "[javascript\\:alert\\(1\\)](<javascript%3Aalert%281%29>)"},
      {"JavaScript://%0Aalert(1)", true, "JavaScript\\://%0Aalert\\(1\\)"},
      {"data://text/html,<b>", true, "data\\://text/html,\\<b\\>"},
      {"mailto:a@b.example", true, "[mailto\\:a\\@b.example](<mailto%3Aa%40b.example>)"},
      {"-", true, "-"},
      {"http://h/cut", false, "http\\://h/cut"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(MarkdownTarget(c.target, c.link), c.cell);
  }
}

// The whole output is compared, so a change of wording, column or blank line has to be made here
// too. "junk" brings in the sentence on skipped lines, and the failed target the table of
// failures. The failure adds no bytes, which leaves the total at 2048, shown as 2.0 KiB.
TEST(ReportWriters, MarkdownHoldsEveryFigure) {
  ReportBuilder builder;
  // ReadScanText is given text without a name, so the name after "Scans:" has to come from this
  // call.
  builder.AddSource("scan.jsonl");
  ReadScanText(
      Lines({ResultLine({.target = "http://h.example/a", .rules = {28, 107}, .bytes = 2048}),
             FailureLine("http://h.example/b", "EIdSocketError"), "junk"}),
      builder);
  std::ostringstream out;
  WriteMarkdown(builder.Figures(), out);
  EXPECT_EQ(
      out.str(),
      "## Pagesentry report\n\n"
      "Scans: scan.jsonl\n\n"
      "| Targets | Checked | Failed | With findings | Warnings | Source text |\n"
      "| ---: | ---: | ---: | ---: | ---: | ---: |\n"
      "| 2 | 1 | 1 | 1 | 2 | 2.0 KiB |\n\n"
      "1 line skipped: 0 of a type not known here, 1 not readable as a result.\n\n"
      "### Warnings by kind\n\n"
      "| Kind | Heading | Warnings | Pages |\n| --- | --- | ---: | ---: |\n"
      "| wkEndlessAlert | \\[警告\\]無限アラートが表示される疑い。 | 1 | 1 |\n"
      "| wkIframeUse | \\[注意\\]iframeが使用されています。 | 1 | 1 |\n\n"
      "### Failures by kind\n\n"
      "| Kind | Failures |\n| --- | ---: |\n| EIdSocketError | 1 |\n\n"
      "### Hosts, folders and archives\n\n"
      "| Where | Type | Targets | Failed | With findings | Warnings |\n"
      "| --- | --- | ---: | ---: | ---: | ---: |\n"
      "| h.example | host | 2 | 1 | 1 | 2 |\n\n"
      "### Pages with the most warnings\n\n"
      "| # | Target | Warnings | Kinds |\n| ---: | --- | ---: | --- |\n"
      "| 1 | [http\\://h.example/a](<http://h.example/a>) | 2 | wkEndlessAlert, wkIframeUse |\n");
}

// ByteSize gives whole bytes below 1024 and one decimal in the larger units: 1536 / 1024 is 1.5.
TEST(ReportText, FiguresAsPeopleReadThem) {
  EXPECT_EQ(Grouped(0), "0");
  EXPECT_EQ(Grouped(999), "999");
  EXPECT_EQ(Grouped(1000), "1,000");
  EXPECT_EQ(Grouped(1234567), "1,234,567");
  EXPECT_EQ(ByteSize(1023), "1023 B");
  EXPECT_EQ(ByteSize(1536), "1.5 KiB");
  // 5 << 30 is 5368709120, more than a 32-bit int holds, so the shift is done in 64 bits.
  EXPECT_EQ(ByteSize(std::uint64_t{5} << 30), "5.0 GiB");
}

}  // namespace
}  // namespace pagesentry::report
