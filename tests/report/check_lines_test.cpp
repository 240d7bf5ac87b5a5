// The report against what the built pagesentry-check writes: files, URLs from a loopback
// server, web-archive records, failures and the run's summary are checked by the real
// program, and its lines are read back by the summary and the comparison. The same lines,
// written by the tests' own writer (scan_json.h), must read the same, so that the tests
// built on that writer cannot drift from the real format either.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "report/diff.h"
#include "report/render_text.h"
#include "report/report.h"
#include "report/report_command.h"
#include "tests/report/scan_recorder.h"
#include "tests/retrieval/scripted_server.h"
#include "tests/support/cli_run.h"
#include "tests/support/scan_json.h"
#include "tests/support/warc_writer.h"

namespace pagesentry::report {
namespace {

using testing::WarcRecordContent;

class CheckLines : public testing::InScratchFolder {
 protected:
  CheckLines() : InScratchFolder("pagesentry-check-lines-") {}

  // Runs the built pagesentry-check with `args` (no argument holds a quote) in the test's
  // folder; its standard output goes to the file `out`, whose text is returned.
  static std::string Check(const std::vector<std::string>& args, const std::string& out) {
    std::string command = PAGESENTRY_CHECK_BINARY;
    for (const std::string& arg : args) command += " '" + arg + "'";
    command += " >'" + out + "' 2>/dev/null";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 2) << command;
    std::ifstream in(out, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static std::vector<std::string> Events(const std::string& scan) {
    Recorder recorder;
    ReadScanText(scan, recorder);
    return recorder.events;
  }

  // The report's totals of `scan`.
  static Totals TotalsOf(const std::string& scan) {
    ReportBuilder builder;
    ReadScanText(scan, builder);
    return builder.Figures().totals;
  }
};

// A response record of `uri` whose page is `page`.
std::string Response(std::string uri, std::string_view page, std::string id) {
  return testing::WarcRecord(
      {.target_uri = std::move(uri),
       .block = testing::HttpResponse("HTTP/1.1 200 OK", {{"Content-Type", "text/html"}}, page),
       .record_id = std::move(id)});
}

std::string Info() {
  return testing::WarcRecord({.type = "warcinfo", .target_uri = "", .block = "software: x\r\n"});
}

TEST_F(CheckLines, EveryKindOfLineIsReadAsTheCheckMeantIt) {
  Write("page.html", "<iframe src=x></iframe>");
  Write("clean.html", "hi");
  // A record with a target URI, and one without (named by its archive's path).
  const std::vector<std::string> records = {
      Info(), Response("http://site.test/a", "<iframe>", "<urn:uuid:a>"),
      testing::WarcRecord({.type = "resource",
                           .target_uri = "",
                           .block = "<iframe>",
                           .record_id = "<urn:uuid:r>"})};
  Write("crawl.warc.gz", testing::WarcFile(records, testing::Packing::kGzipPerRecord));
  const std::vector<std::uint64_t> at =
      testing::WarcOffsets(records, testing::Packing::kGzipPerRecord);
  const std::string page = "<iframe>";
  testing::ScriptedServer server(
      {{testing::ReadRequest(),
        testing::Send("HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\n" + page),
        testing::Close()}});
  testing::ClosedPort closed;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/page";
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed.Port()) + "/";

  const std::string scan = Check({"--json", "--stats", "--threads", "1", "page.html", "clean.html",
                                  "missing.html", "--warc", "crawl.warc.gz", url, refused},
                                 "scan.jsonl");

  // Each line as the report reads it, beside the same line from the tests' own writer.
  const std::string a = std::to_string(at[1]);
  const std::string r = std::to_string(at[2]);
  const struct {
    std::string event;
    std::string written;
  } lines[] = {
      {"result page.html ok bytes=23 107:wkIframeUse",
       testing::ResultLine({.target = "page.html", .rules = {107}, .bytes = 23})},
      {"result clean.html ok bytes=2", testing::ResultLine({.target = "clean.html", .bytes = 2})},
      {"result missing.html failed EFOpenError",
       testing::FailureLine("missing.html", "EFOpenError")},
      {"result http://site.test/a ok bytes=8 in crawl.warc.gz@" + a +
           " <urn:uuid:a> 107:wkIframeUse",
       testing::ResultLine({.target = "http://site.test/a",
                            .rules = {107},
                            .bytes = 8,
                            .warc = "crawl.warc.gz",
                            .offset = at[1],
                            .record_id = "<urn:uuid:a>"})},
      {"result crawl.warc.gz ok bytes=8 in crawl.warc.gz@" + r + " <urn:uuid:r> 107:wkIframeUse",
       testing::ResultLine({.target = "crawl.warc.gz",
                            .rules = {107},
                            .bytes = 8,
                            .warc = "crawl.warc.gz",
                            .offset = at[2],
                            .record_id = "<urn:uuid:r>"})},
      {"result " + url + " ok bytes=8 107:wkIframeUse",
       testing::ResultLine({.target = url, .rules = {107}, .bytes = 8})},
      {"result " + refused + " failed EIdSocketError",
       testing::FailureLine(refused, "EIdSocketError")},
      {"summary 7 5 2 4 0 49", testing::SummaryLine(7, 5, 2, 4, 0, 49)},
  };
  const std::vector<std::string> events = Events(scan);
  ASSERT_EQ(events.size(), std::size(lines)) << scan;
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i], lines[i].event);
    EXPECT_EQ(Events(lines[i].written + "\n"), std::vector<std::string>{lines[i].event});
  }

  ReportBuilder builder;
  ReadScanText(scan, builder);
  const ReportFigures figures = builder.Figures();
  const Totals& t = figures.totals;
  EXPECT_EQ(t.targets, 7u);
  EXPECT_EQ(t.checked, 5u);
  EXPECT_EQ(t.failed, 2u);
  EXPECT_EQ(t.with_findings, 4u);
  EXPECT_EQ(t.warnings, 4u);
  EXPECT_EQ(t.unknown_lines + t.malformed_lines, 0u);
  bool archive_group = false;
  for (const GroupFigure& group : figures.groups) {
    if (group.type != GroupType::kArchive) continue;
    archive_group = true;
    EXPECT_EQ(group.name, "crawl.warc.gz");
    EXPECT_EQ(group.targets, 2u);
    EXPECT_EQ(group.warnings, 2u);
  }
  EXPECT_TRUE(archive_group);
  std::ostringstream markdown;
  WriteMarkdown(figures, markdown);
  EXPECT_NE(markdown.str().find("[http\\://site.test/a](<http://site.test/a>) in crawl.warc.gz "
                                "at offset " +
                                Grouped(at[1]) + " | 1 | wkIframeUse |"),
            std::string::npos)
      << markdown.str();
}

// A record checked as stored under a coding its head declares is a result like any other,
// in a real crawl's excerpt and in one written here.
TEST_F(CheckLines, RecordsCheckedAsStoredReadAsResults) {
  Write("crawl.warc",
        testing::WarcRecord({.target_uri = "http://site.test/z",
                             .block = testing::HttpResponse(
                                 "HTTP/1.1 200 OK", {{"Content-Encoding", "gzip"}}, "<iframe>"),
                             .record_id = "<urn:uuid:z>"}));
  const std::string real =
      std::string(PAGESENTRY_TEST_DATA) + "/warc/commoncrawl-2014-excerpt.warc";
  const std::string scan = Check({"--json", "--warc", "crawl.warc", real}, "scan.jsonl");
  EXPECT_NE(scan.find(R"("coding_ignored":"gzip")"), std::string::npos) << scan;
  const std::vector<std::string> events = Events(scan);
  ASSERT_EQ(events.size(), 4u) << scan;
  EXPECT_EQ(events[0],
            "result http://site.test/z ok bytes=8 in crawl.warc@0 <urn:uuid:z> "
            "107:wkIframeUse");
  for (const std::string& event : events) {
    EXPECT_TRUE(event.starts_with("result http://")) << event;
    EXPECT_NE(event.find(" ok "), std::string::npos) << event;
  }
  const Totals t = TotalsOf(scan);
  EXPECT_EQ(t.checked, 4u);
  EXPECT_EQ(t.failed + t.unknown_lines + t.malformed_lines, 0u);
}

// Compressed files, checked packed (noted "compressed"), unpacked with -z ("decoded") and
// failing when cut, read as the results and failures they are.
TEST_F(CheckLines, CompressedFilesReadAsResults) {
  ASSERT_EQ(std::system("printf '<iframe>' | gzip -c > page.gz && "
                        "printf '<iframe>' | zstd -q -c | head -c 12 > cut.zst"),
            0);
  const std::string scan = Check({"--json", "page.gz"}, "packed.jsonl") +
                           Check({"--json", "-z", "page.gz", "cut.zst"}, "unpacked.jsonl");
  EXPECT_NE(scan.find(R"("compressed":"gzip")"), std::string::npos) << scan;
  EXPECT_NE(scan.find(R"("decoded":"gzip")"), std::string::npos) << scan;
  const std::vector<std::string> events = Events(scan);
  ASSERT_EQ(events.size(), 3u) << scan;
  EXPECT_TRUE(events[0].starts_with("result page.gz ok bytes=")) << events[0];
  EXPECT_EQ(events[1], "result page.gz ok bytes=8 107:wkIframeUse");
  EXPECT_EQ(events[2], "result cut.zst failed EZDecompressionError");
  const Totals t = TotalsOf(scan);
  EXPECT_EQ(t.checked, 2u);
  EXPECT_EQ(t.failed, 1u);
  EXPECT_EQ(t.unknown_lines + t.malformed_lines, 0u);
}

// Revisit records: one that took an earlier record's verdict reads as that page, one whose
// payload the run lacked as a failure of its own kind, and the summary says how many.
TEST_F(CheckLines, RevisitLinesReadAsTheVerdictTheyCarry) {
  const auto revisit = [](std::string uri, std::string id, std::string refers_to) {
    return testing::WarcRecord({.type = "revisit",
                                .target_uri = std::move(uri),
                                .block = "HTTP/1.1 200 OK\r\n\r\n",
                                .fields = {{"WARC-Refers-To", std::move(refers_to)}},
                                .record_id = std::move(id)});
  };
  const std::vector<std::string> records = {
      Response("http://site.test/a", "<iframe>", "<urn:uuid:a>"),
      revisit("http://site.test/a?2", "<urn:uuid:v>", "<urn:uuid:a>"),
      revisit("http://site.test/z", "<urn:uuid:w>", "<urn:uuid:z>")};
  Write("crawl.warc", testing::WarcFile(records, testing::Packing::kPlain));
  const std::vector<std::uint64_t> at = testing::WarcOffsets(records, testing::Packing::kPlain);
  const std::string scan = Check({"--json", "--stats", "crawl.warc"}, "scan.jsonl");
  const auto in = [&](std::size_t i) { return " in crawl.warc@" + std::to_string(at[i]); };
  EXPECT_EQ(Events(scan),
            (std::vector<std::string>{
                "result http://site.test/a ok bytes=8" + in(0) + " <urn:uuid:a> 107:wkIframeUse",
                "result http://site.test/a?2 ok bytes=8" + in(1) + " <urn:uuid:v> 107:wkIframeUse",
                "result http://site.test/z failed EWarcRevisit" + in(2) + " <urn:uuid:w>",
                "summary 3 2 1 2 0 16 revisits_unresolved=1"}))
      << scan;
  const Totals t = TotalsOf(scan);
  EXPECT_EQ(t.failed, 1u);
  EXPECT_EQ(t.with_findings, 2u);
  EXPECT_EQ(t.unknown_lines + t.malformed_lines, 0u);
}

TEST_F(CheckLines, TwoCrawlsCompareRecordByRecord) {
  // The same site crawled twice: the second crawl is another file, packed otherwise, with
  // a record more at its start (every offset moves) and new record IDs. A page gained a
  // frame; a record without a URI keeps its ID, as a rewrite of the archive keeps it.
  const std::string resource = testing::WarcRecord(
      {.type = "resource", .target_uri = "", .block = "<iframe>", .record_id = "<urn:uuid:r>"});
  Write("jan/crawl.warc.gz",
        testing::WarcFile({Info(), Response("http://site.test/a", "<p>a</p>", "<urn:uuid:1>"),
                           Response("http://site.test/b", "<iframe>", "<urn:uuid:2>"), resource},
                          testing::Packing::kGzipPerRecord));
  Write("feb/crawl.warc",
        testing::WarcFile({Info(), Response("http://site.test/new", "<p>new</p>", "<urn:uuid:3>"),
                           Response("http://site.test/a", "<p>a</p><iframe src=x>", "<urn:uuid:4>"),
                           Response("http://site.test/b", "<iframe>", "<urn:uuid:5>"), resource},
                          testing::Packing::kPlain));
  Check({"--json", "--warc", "jan/crawl.warc.gz"}, "old.jsonl");
  Check({"--json", "--warc", "feb/crawl.warc"}, "new.jsonl");

  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(RunReport({"--diff", "old.jsonl", "new.jsonl"}, out, err), kReportNewFindings)
      << err.str();
  EXPECT_EQ(out.str(),
            R"({"type":"change","change":"new","target":"http://site.test/a","rule":107,)"
            R"("kind":"wkIframeUse"})"
            "\n"
            R"({"type":"summary","new":1,"fixed":0,"unchanged":2,"not_rechecked":0,)"
            R"("old_results":3,"new_results":4,"skipped_lines":0})"
            "\n");
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace pagesentry::report
