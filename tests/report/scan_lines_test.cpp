// Reading scans: what each kind of line is taken for and what is skipped (unknown, malformed,
// over-long), then reading files in chunks and failing with the file's name.
#include "report/scan_lines.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/failures.h"
#include "tests/report/scan_recorder.h"
#include "tests/support/scan_json.h"

namespace pagesentry::report {
namespace {

using testing::ResultFields;
using testing::ResultLine;

// Feeds scan text and scan files to the reader and compares the event lines a Recorder collects
// with the expected list, in order. Read serves the in-memory cases with a new Recorder for each
// call, while the ScanFile fixture gives each file test a path of its own and clears it away
// afterwards. The expected strings follow the Recorder's format, so a change there has to be
// matched here.
std::vector<std::string> Read(std::string_view text) {
  Recorder recorder;
  ReadScanText(text, recorder);
  return recorder.events;
}

using Events = std::vector<std::string>;

// Whole event lists are compared, so an extra event fails a case just as a missing one does. Blank
// lines give no event at all, while a skipped line gives one with its reason: {"a":1} is unknown
// because nothing marks it as a result, but a result that lacks ok is malformed. A line cut off
// mid-way costs only itself, since the next line is read afresh.
TEST(ScanLines, TellsEachLineItsKindAndSkipsWhatItDoesNotKnow) {
  struct Case {
    const char* name;
    std::string text;
    Events events;
  } cases[] = {
      {"empty", "", {}},
      {"blank lines and whitespace only", "\n\r\n  \t\n", {}},
      {"a result with warnings",
       ResultLine({.target = "a.html", .rules = {28, 107}, .bytes = 35}) + "\n",
       {"result a.html ok bytes=35 28:wkEndlessAlert 107:wkIframeUse"}},
      {"a line without type that holds target and ok is a result (first CLI)",
       ResultLine({.target = "b.html", .typed = false}),
       {"result b.html ok bytes=100"}},
      {"a failure, with and without an error object",
       testing::FailureLine("http://h/x", "EIdSocketError") +
           "\n{\"target\":\"http://h/y\",\"ok\":false}\n",
       {"result http://h/x failed EIdSocketError", "result http://h/y failed -"}},
      {"a web-archive record",
       ResultLine({.target = "http://h/", .rules = {1}, .warc = "crawl.warc.gz", .offset = 812}),
       {"result http://h/ ok bytes=100 in crawl.warc.gz@812 1:wkMailStorm"}},
      {"a record's warc object: its record ID read, keys not known here passed over",
       R"({"type":"result","target":"http://h/","warc":{"file":"a.warc","offset":9,)"
       R"("offset_unpacked":true,"record_id":"<urn:x>","length":70,"z":{"y":[]}},)"
       R"("ok":true,"decoded":"gzip","warnings":[]})",
       {"result http://h/ ok in a.warc@9 <urn:x>"}},
      {"a warning without kind",
       R"({"target":"c","ok":true,"warnings":[{"rule":28}]})",
       {"result c ok 28:-"}},
      {"a summary line", testing::SummaryLine(4, 2, 1, 1, 1, 99), {"summary 4 2 1 1 1 99"}},
      {"CR LF line ends, no break after the last line, a byte order mark",
       "\xEF\xBB\xBF" + ResultLine({.target = "d"}) + "\r\n" + ResultLine({.target = "e"}),
       {"result d ok bytes=100", "result e ok bytes=100"}},
      {"unknown keys are ignored",
       R"({"target":"f","ok":true,"evidence":{"x":[1]},"new":1})",
       {"result f ok"}},
      {"JSON of an unknown type, or no object",
       "{\"type\":\"progress\",\"done\":3}\n[1,2]\n\"text\"\n{\"type\":7}\n{\"a\":1}\n",
       {"skip unknown", "skip unknown", "skip unknown", "skip unknown", "skip unknown"}},
      {"no JSON, or cut off mid-line, then a good line",
       "pagesentry-check: x: refused\n{\"type\":\"result\",\"target\":\"g\",\"o\n" +
           ResultLine({.target = "h"}),
       {"skip malformed", "skip malformed", "result h ok bytes=100"}},
      {"known fields of the wrong type",
       "{\"type\":\"result\",\"target\":1,\"ok\":true}\n"
       "{\"type\":\"result\",\"target\":\"i\"}\n"
       "{\"type\":\"result\",\"target\":\"i\",\"ok\":\"yes\"}\n"
       "{\"target\":\"i\",\"ok\":true,\"bytes\":-1}\n"
       "{\"target\":\"i\",\"ok\":true,\"warnings\":{}}\n"
       "{\"target\":\"i\",\"ok\":true,\"warnings\":[{\"kind\":\"wkIframeUse\"}]}\n"
       "{\"target\":\"i\",\"ok\":true,\"warc\":3}\n"
       "{\"target\":\"i\",\"ok\":true,\"warc\":\"a.warc\",\"offset\":3}\n"
       "{\"target\":\"i\",\"ok\":true,\"warc\":{\"offset\":3}}\n"
       "{\"target\":\"i\",\"ok\":true,\"warc\":{\"file\":\"a\",\"offset\":-3}}\n"
       "{\"target\":\"i\",\"ok\":true,\"warc\":{\"file\":\"a\",\"record_id\":1}}\n"
       "{\"type\":\"summary\",\"targets\":\"3\"}\n",
       Events(12, "skip malformed")},
      {"trailing content after the object",
       ResultLine({.target = "j"}) + " {}\n" + ResultLine({.target = "k"}) + " \t",
       {"skip malformed", "result k ok bytes=100"}},
  };
  for (const Case& c : cases) {
    // Adds the case's name to a failure, which would otherwise show only the two event lists.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Read(c.text), c.events);
  }
}

TEST(ScanLines, AnOverLongLineIsSkippedAndTheNextOneRead) {
  // The target alone fills the limit and the JSON around it adds 23 bytes. The line is otherwise a
  // well-formed result, so only its length can make it malformed.
  std::string huge = "{\"target\":\"" + std::string(kMaxLineBytes, 'x') + "\",\"ok\":true}";
  // The long line comes once with a line break and once as the unterminated end of the text. Each
  // must give exactly one skip, not one per piece read.
  EXPECT_EQ(Read(huge + "\n" + ResultLine({.target = "after"}) + "\n" + huge),
            (Events{"skip malformed", "result after ok bytes=100", "skip malformed"}));
}

class ScanFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep runs in parallel from sharing a file. Only the path is made
    // here; a test that needs the file writes it.
    path_ = std::filesystem::temp_directory_path() /
            ("pagesentry-scan-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  // Removing a path that does not exist is no error, so a test that never wrote its file passes
  // through here too.
  void TearDown() override { std::filesystem::remove(path_); }
  std::filesystem::path path_;
};

TEST_F(ScanFile, LinesAcrossChunksAndALineLongerThanAChunkReadWhole) {
  // Several MiB: lines straddle every read, and one 3 MiB target makes the buffer grow.
  std::string text;
  // Counts the short lines only; the 3 MiB line is left out, hence the "+ 1" in the check of the
  // event count.
  std::size_t lines = 0;
  while (text.size() < (std::size_t{5} << 20)) {
    text += ResultLine({.target = "page-" + std::to_string(lines++), .rules = {28}}) + "\n";
    // The count has already been raised, so page-0 to page-999 are written and the long line
    // becomes event 1000.
    if (lines == 1000) {
      text += ResultLine({.target = std::string(std::size_t{3} << 20, 'y')}) + "\n";
    }
  }
  // The temporary stream closes at the end of this statement, so all bytes are written before the
  // reader opens the file.
  std::ofstream(path_, std::ios::binary) << text;
  Recorder recorder;
  ReadScanFile(path_.string(), recorder);
  // Stops the test on a wrong count, because the checks below index into the events.
  ASSERT_EQ(recorder.events.size(), lines + 1);
  // The 20 characters besides the target are "result " (7), " ok" (3) and " bytes=100" (10).
  EXPECT_EQ(recorder.events[1000].size(), (std::size_t{3} << 20) + 20);
  EXPECT_EQ(recorder.events.back(),
            "result page-" + std::to_string(lines - 1) + " ok bytes=100 28:wkEndlessAlert");
}

TEST_F(ScanFile, AFileThatCannotBeOpenedOrReadFailsWithItsName) {
  Recorder recorder;
  // Caught by hand instead of with EXPECT_THROW, because the message has to be searched for the
  // path.
  try {
    ReadScanFile(path_.string(), recorder);
    ADD_FAILURE() << "no failure";
  } catch (const EFOpenError& failure) {
    EXPECT_NE(failure.Message().find(path_.string()), std::string::npos) << failure.Message();
  }
  // A folder opens, but reading it fails.
  EXPECT_THROW(ReadScanFile(path_.parent_path().string(), recorder), EFOpenError);
}

}  // namespace
}  // namespace pagesentry::report
