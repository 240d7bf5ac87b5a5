// pagesentry-report as a command: exit statuses, standard output and failures for each
// option, the HTML file it writes, and a scan written by pagesentry-check read back.
#include "report/report_command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "report/report.h"
#include "tests/support/scan_json.h"

namespace pagesentry::report {
namespace {

namespace fs = std::filesystem;
using testing::ResultLine;

class ReportCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("pagesentry-report-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    Write("old.jsonl", ResultLine({.target = "http://h/a", .rules = {28}}) + "\n" +
                           ResultLine({.target = "http://h/b"}) + "\n");
    Write("clean.jsonl", ResultLine({.target = "http://h/b"}) + "\n");
    Write("new.jsonl", ResultLine({.target = "http://h/a", .rules = {28}}) + "\n" +
                           ResultLine({.target = "http://h/b", .rules = {107}}) + "\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream is closed at the end of the statement, so the file is complete before a
  // command reads it. Binary mode keeps the bytes as given. A subfolder in `name` must exist
  // already.
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  // `args` with every "@name" made a path in the test's folder.
  std::vector<std::string> Args(std::vector<std::string> args) {
    for (std::string& arg : args) {
      // Only a leading "@" counts, so options and "-" pass through. `args` is a copy, and a case
      // keeps its names as written.
      if (arg.starts_with('@')) arg = (dir_ / arg.substr(1)).string();
    }
    return args;
  }
  fs::path dir_;
};

// Usage errors end with the hint in `try_help`; files that cannot be opened or created are
// reported without it. The status of a comparison depends on new findings: old against new gives
// kReportNewFindings, new against old has only a fixed one and so gives kReportDone. In the
// Markdown report of two scans the figures add up: 2 + 2 targets of 100 bytes each make 400 B, and
// 1 + 2 warnings make 3.
TEST_F(ReportCommand, StatusOutputAndFailures) {
  const std::string try_help = "\nTry 'pagesentry-report --help'.\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_holds;  // a part of standard output ("" when it must be empty)
    std::string err;        // standard error, exactly ("@dir" stands for the test's folder)
  } cases[] = {
      {{"@old.jsonl"}, kReportDone, "<!DOCTYPE html>", ""},
      {{"--markdown", "@old.jsonl", "@new.jsonl"},
       kReportDone,
       "| 4 | 4 | 0 | 3 | 3 | 400 B |",
       ""},
      {{"--html", "-", "--top=0", "@old.jsonl"},
       kReportDone,
       "1 page has warnings; --top 0 lists none.",
       ""},
      {{"--markdown", "--top", "0", "@old.jsonl"}, kReportDone, "1 page has warnings;", ""},
      {{"--markdown", "--top", "0", "@clean.jsonl"}, kReportDone, "No page has warnings.", ""},
      {{"--diff", "@old.jsonl", "@new.jsonl"},
       kReportNewFindings,
       R"({"type":"change","change":"new","target":"http://h/b","rule":107,"kind":"wkIframeUse"})",
       ""},
      {{"--diff", "--markdown", "@new.jsonl", "@old.jsonl"}, kReportDone, "**0 new**, 1 fixed", ""},
      {{"--diff", "@old.jsonl", "@old.jsonl"},
       kReportDone,
       R"("new":0,"fixed":0,"unchanged":1)",
       ""},
      {{"--version"}, kReportDone, "pagesentry-report 1.", ""},
      {{"--help"}, kReportDone, "Usage: pagesentry-report", ""},
      {{"@missing.jsonl"},
       kReportFailure,
       "",
       "pagesentry-report: Cannot open file \"@dir/missing.jsonl\". No such file or directory\n"},
      {{"--diff", "@old.jsonl", "@missing.jsonl"},
       kReportFailure,
       "",
       "pagesentry-report: Cannot open file \"@dir/missing.jsonl\". No such file or directory\n"},
      {{"--html", "@no/such/folder.html", "@old.jsonl"},
       kReportFailure,
       "",
       "pagesentry-report: Cannot create file \"@dir/no/such/folder.html\". No such file or "
       "directory\n"},
      {{"--frobnicate"},
       kReportFailure,
       "",
       "pagesentry-report: unknown option --frobnicate" + try_help},
      {{"--html"}, kReportFailure, "", "pagesentry-report: --html needs a value" + try_help},
      {{"--html", "x", "--markdown"},
       kReportFailure,
       "",
       "pagesentry-report: --html and --markdown exclude each other" + try_help},
      {{"--top", "1001"},
       kReportFailure,
       "",
       "pagesentry-report: --top needs a number from 0 to 1000" + try_help},
      {{"--diff", "@old.jsonl"},
       kReportFailure,
       "",
       "pagesentry-report: --diff needs two scans, OLD and NEW" + try_help},
      {{"--diff", "-", "-"},
       kReportFailure,
       "",
       "pagesentry-report: --diff can read only one scan from standard input" + try_help},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> args = Args(c.args);
    SCOPED_TRACE(::testing::PrintToString(args));
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(RunReport(args, out, err), c.status);
    std::string expected_err = c.err;
    // No expected message names the folder more than once, so one replacement is enough; 4 is the
    // length of "@dir".
    if (const auto at = expected_err.find("@dir"); at != std::string::npos) {
      expected_err.replace(at, 4, dir_.string());
    }
    EXPECT_EQ(err.str(), expected_err);
    // An empty string is found in any text, so without this branch a failing command could print
    // part of a page and still pass.
    if (c.out_holds.empty()) {
      EXPECT_EQ(out.str(), "");
    } else {
      EXPECT_NE(out.str().find(c.out_holds), std::string::npos) << out.str();
    }
  }
}

// Standard output that does not take what is written is a failure of its own, whatever
// the comparison found; a disk that is full is named as such.
TEST_F(ReportCommand, OutputThatCannotBeWrittenIsAFailure) {
  // Without a buffer, single characters go to overflow and blocks to xsputn. Both refuse, so the
  // stream fails at the first write and there is no system error to name.
  struct Refusing : std::streambuf {
    int_type overflow(int_type) override { return traits_type::eof(); }
    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
  };
  const std::vector<std::vector<std::string>> runs = {
      {"@old.jsonl"},
      {"--markdown", "@old.jsonl"},
      {"--diff", "@old.jsonl", "@new.jsonl"},
      {"--diff", "--markdown", "@old.jsonl", "@new.jsonl"},
      {"--help"},
      {"--version"},
  };
  for (const std::vector<std::string>& run : runs) {
    SCOPED_TRACE(run.back());
    // /dev/full opens normally and refuses writes for lack of space. A file stream buffers, so
    // short output such as that of --version may meet the refusal only on a flush: the command has
    // to flush and look at the stream before it picks its status. Each run opens its own, as a
    // failed stream stays failed.
    std::ofstream full("/dev/full", std::ios::binary);
    ASSERT_TRUE(full.is_open());
    std::ostringstream err;
    EXPECT_EQ(RunReport(Args(run), full, err), kReportFailure);
    EXPECT_EQ(err.str(), "pagesentry-report: cannot write the output: No space left on device\n");

    Refusing refusing;
    std::ostream out(&refusing);
    // Drops the message of the first half, which would otherwise spoil the exact comparison below.
    err.str("");
    EXPECT_EQ(RunReport(Args(run), out, err), kReportFailure);
    EXPECT_EQ(err.str(), "pagesentry-report: cannot write the output: write error\n");
  }
}

TEST_F(ReportCommand, HtmlFileHoldsThePageAndNothingGoesToStandardOutput) {
  std::ostringstream out;
  std::ostringstream err;
  ASSERT_EQ(RunReport(Args({"--html", "@report.html", "@new.jsonl"}), out, err), kReportDone)
      << err.str();
  EXPECT_EQ(out.str(), "");
  std::ifstream file(dir_ / "report.html");
  const std::string page((std::istreambuf_iterator<char>(file)), {});
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  // Both pages in new.jsonl have a warning, hence 2.
  EXPECT_NE(page.find("id=\"total-with-findings\" data-value=\"2\""), std::string::npos);
  // The file is read while the process still runs, so its end is there only if the command flushed
  // or closed it before returning.
  EXPECT_TRUE(page.ends_with("</html>\n"));
}

TEST_F(ReportCommand, ReadsWhatTheCheckCommandWrites) {
  // A folder walk with a page of every pattern, a clean page and a binary file skipped,
  // and a file that cannot be opened: as pagesentry-check writes them, with its totals.
  fs::create_directories(dir_ / "site");
  fs::copy_file(std::string(PAGESENTRY_TEST_DATA) + "/all-patterns.html", dir_ / "site/all.html");
  Write("site/clean.html", "<p>nothing</p>");
  // The length is given because the text starts with a NUL byte, at which a plain literal would
  // end as an empty string.
  Write("site/binary.bin", std::string("\0\1\2", 3));
  std::ostringstream scan;
  std::ostringstream err;
  // One missing file makes the whole run end with kExitFailure, yet the results of the other files
  // are written and read back below.
  EXPECT_EQ(pagesentry::RunCli({"--json", "--stats", "--threads", "1", (dir_ / "site").string(),
                                "-f", (dir_ / "missing.html").string()},
                               scan, err),
            kExitFailure)
      << err.str();

  ReportBuilder builder;
  ReadScanText(scan.str(), builder);
  const ReportFigures figures = builder.Figures();
  const Totals& t = figures.totals;
  // Four targets but three results: the skipped file has no result line and is counted through the
  // run's summary, which is why the command line has --stats.
  EXPECT_EQ(t.targets, 4u);
  EXPECT_EQ(t.checked, 2u);
  EXPECT_EQ(t.failed, 1u);
  EXPECT_EQ(t.skipped, 1u);
  EXPECT_EQ(t.with_findings, 1u);
  EXPECT_EQ(t.warnings, 113u);
  EXPECT_EQ(t.results, 3u);
  EXPECT_EQ(t.runs, 1u);
  EXPECT_EQ(t.unknown_lines + t.malformed_lines, 0u);
  EXPECT_EQ(figures.kinds.size(), 19u);
  ASSERT_EQ(figures.failures.size(), 1u);
  EXPECT_EQ(figures.failures[0].kind, "EFOpenError");
  ASSERT_EQ(figures.top_pages.size(), 1u);
  EXPECT_EQ(figures.top_pages[0].target, (dir_ / "site/all.html").string());
}

}  // namespace
}  // namespace pagesentry::report
