// Bodies searched as they are read or arrive: a FileBody taken by TakeBody (files) and
// StreamedBody (every source) against the path that copies the body into the text view
// and searches the text read back, on crafted and random bodies cut into blocks of every
// small size; their outcomes (skipped, kept whole for the rich-text view) and failures;
// a record's page given where it lies against the page the record's page maker writes;
// and whole checks of a file and of the same body fetched against the check through the
// view.
#include "batch/file_body.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/failures.h"
#include "batch/body_pipeline.h"
#include "batch/body_source.h"
#include "check/check_page.h"
#include "cli/cli.h"
#include "inspection/inspection.h"
#include "tests/retrieval/scripted_server.h"
#include "tests/support/warc_writer.h"
#include "textview/text_view.h"
#include "warc/record_page.h"

namespace pagesentry {
namespace {

namespace fs = std::filesystem;

// What the copying path finds: the body loaded as plain text, the text read back, searched,
// and each pattern's line counted there.
SourceScanResult CopyPath(std::string_view body) {
  TextViewModel view;
  view.OfferRichText(false);
  view.Load(body);
  const std::string_view text = view.Text();
  SourceScanResult result{};
  result.found = FindPatterns(text, TScanEngine::sePortable);
  for (int p = 0; p < kPatternCount; ++p) {
    const std::int64_t at = result.found.first[p];
    result.line[p] = at < 0 ? 0 : 1 + std::count(text.begin(), text.begin() + at, '\n');
  }
  result.source_size = static_cast<std::int64_t>(text.size());
  return result;
}

// What became of a body taken by the check.
enum class Outcome { kScanned, kSkipped, kWhole };
Outcome OutcomeOf(const TakenBody& body) {
  if (body.skipped) return Outcome::kSkipped;
  return body.whole ? Outcome::kWhole : Outcome::kScanned;
}

// The file at `path` taken as the check takes it.
TakenBody ScanFile(const std::string& path, bool skip_binary, bool offer_rich_text,
                   ByteBuffer& block, std::size_t block_bytes = kFileBlockBytes,
                   std::uint64_t max_bytes = kMaxBodyBytes) {
  FileBody source(path, skip_binary, block, block_bytes, max_bytes);
  return TakeBody(source, offer_rich_text, false);
}

class FileBodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("pagesentry-file-body-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string File(const std::string& bytes, const std::string& name = "page.html") {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  // Scans `body` from a file in blocks of every size in [1, max_block] and of
  // kFileBlockBytes, and compares each result with the copying path's.
  void ExpectSameAsCopy(const std::string& body, std::size_t max_block) {
    const std::string path = File(body);
    const SourceScanResult expected = CopyPath(body);
    ByteBuffer block;
    std::vector<std::size_t> sizes;
    for (std::size_t size = 1; size <= max_block; ++size) sizes.push_back(size);
    sizes.push_back(kFileBlockBytes);
    for (std::size_t size : sizes) {
      const TakenBody scan = ScanFile(path, false, false, block, size);
      ASSERT_EQ(OutcomeOf(scan), Outcome::kScanned);
      EXPECT_EQ(scan.bytes, body.size());
      EXPECT_EQ(scan.scan.found.first, expected.found.first) << "block " << size;
      EXPECT_EQ(scan.scan.line, expected.line) << "block " << size;
      EXPECT_EQ(scan.scan.source_size, expected.source_size) << "block " << size;
    }
  }

  fs::path dir_;
};

// Feeds `body` to a StreamedBody in blocks of every size in [1, max_block] and compares
// each result with the copying path's.
void ExpectStreamedSameAsCopy(const std::string& body, std::size_t max_block) {
  const SourceScanResult expected = CopyPath(body);
  for (std::size_t size = 1; size <= max_block; ++size) {
    StreamedBody streamed(true);
    for (std::size_t at = 0; at < body.size(); at += size) {
      streamed.Consume(std::string_view(body).substr(at, size));
    }
    ASSERT_FALSE(streamed.KeptWhole());
    EXPECT_EQ(streamed.Bytes(), body.size());
    const SourceScanResult got = streamed.Finish();
    EXPECT_EQ(got.found.first, expected.found.first) << "block " << size;
    EXPECT_EQ(got.line, expected.line) << "block " << size;
    EXPECT_EQ(got.source_size, expected.source_size) << "block " << size;
  }
}

TEST_F(FileBodyTest, CraftedBodiesGiveWhatTheCopyGives) {
  const std::string long_line(300, 'x');
  const std::string bodies[] = {
      "",
      "\r",
      "\n",
      "\r\n",
      "\n\r",
      "\r\r\n\n",
      "<SCRIPT>",
      "<script>\r",
      "a\rb\nc\r\nd<iframe>",
      std::string("\0<script\0>\0<iframe>", 19),
      "\x81\r\n\x82<IFRAME>\xff\xfe telnet:// ftp://",
      "{\\rtf1 <iframe>}",  // plain for files here: the scan is told the view takes no RTF
      "{\\rt<iframe>",
      long_line + "\r" + long_line + "\n<script>" + long_line + "\r\nwindow.open(",
      "window.open(window.open(\r\n\r\n\n\rdocument.write(\rnews:",
      // Every pattern's first occurrence after a different mix of line ends.
      "\n<a href=\"mailto:\r\nimg src=\"mailto:\r\rtelnet://\n\nftp://\r\n\rnews:\n"
      "window.open(\r\nwindow.moveto\rdocument.bgcolor\nalert(\r\ndocument.write(\n",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(::testing::PrintToString(body));
    ExpectSameAsCopy(body, 80);
    if (!body.starts_with("{\\rtf")) ExpectStreamedSameAsCopy(body, 80);
  }
}

TEST_F(FileBodyTest, RandomBodiesGiveWhatTheCopyGives) {
  // Bodies built of pattern pieces, capitals, line breaks of every kind and odd bytes, so
  // that patterns and CR LF pairs straddle the block boundaries.
  const std::vector<std::string> pieces = {
      "<script",
      "<SCRIPT",
      "iframe",
      "<iframe",
      "ftp://",
      "telnet:",
      "news:",
      "window.open(",
      "alert(",
      "mailto:",
      "\r",
      "\n",
      "\r\n",
      "\n\r",
      "x",
      "  ",
      std::string(1, '\0'),
      "\x81\x40",
      "document.",
      "write(",
      "src=",
      "\"",
      ">",
  };
  std::mt19937 random(20261216);
  std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
  std::uniform_int_distribution<int> count(0, 60);
  for (int round = 0; round < 60; ++round) {
    std::string body;
    for (int n = count(random); n > 0; --n) body += pieces[piece(random)];
    SCOPED_TRACE(::testing::PrintToString(body));
    ExpectSameAsCopy(body, 48);
    ExpectStreamedSameAsCopy(body, 48);
  }
}

TEST_F(FileBodyTest, OutcomesFollowTheBinaryAndRichTextRules) {
  const std::string rtf = "{\\rtf1 " + std::string(kFileBlockBytes, 'a') + "}";
  std::string nul_late(kBinarySniffBytes + 10, 'a');
  nul_late[kBinarySniffBytes] = '\0';
  std::string nul_early(kBinarySniffBytes + 10, 'a');
  nul_early[kBinarySniffBytes - 1] = '\0';
  const struct {
    const char* name;
    std::string body;
    bool skip_binary;
    bool offer_rich;
    std::size_t block;
    Outcome outcome;
  } cases[] = {
      {"a NUL in the sniffed bytes", nul_early, true, true, 16, Outcome::kSkipped},
      {"a NUL just past them", nul_late, true, true, 16, Outcome::kScanned},
      {"binary files kept", nul_early, false, true, 16, Outcome::kScanned},
      {"an empty file", "", true, true, 16, Outcome::kScanned},
      {"RTF offered", rtf, false, true, 16, Outcome::kWhole},
      {"RTF offered, large blocks", rtf, false, true, kFileBlockBytes, Outcome::kWhole},
      {"RTF not offered", rtf, false, false, 16, Outcome::kScanned},
      {"RTF cut short", "{\\rt", false, true, 16, Outcome::kScanned},
  };
  ByteBuffer block;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TakenBody scan = ScanFile(File(c.body), c.skip_binary, c.offer_rich, block, c.block);
    EXPECT_EQ(OutcomeOf(scan), c.outcome);
    if (c.outcome == Outcome::kSkipped) continue;
    EXPECT_EQ(scan.bytes, c.body.size());
    if (c.outcome == Outcome::kWhole) {
      EXPECT_EQ(scan.page.View(), c.body);
    } else {
      EXPECT_EQ(scan.scan.source_size, CopyPath(c.body).source_size);
    }
  }
}

TEST_F(FileBodyTest, AStreamedRtfDocumentIsKeptWholeWhenOffered) {
  const std::string rtf = "{\\rtf1 {\\b <iframe>}}";
  for (std::size_t size : {std::size_t{1}, std::size_t{4}, std::size_t{5}, rtf.size()}) {
    StreamedBody offered(true);
    StreamedBody plain(false);
    for (std::size_t at = 0; at < rtf.size(); at += size) {
      offered.Consume(std::string_view(rtf).substr(at, size));
      plain.Consume(std::string_view(rtf).substr(at, size));
    }
    ASSERT_TRUE(offered.KeptWhole());
    EXPECT_EQ(offered.TakeWhole().View(), rtf);
    ASSERT_FALSE(plain.KeptWhole());
    EXPECT_EQ(plain.Finish().found.first, CopyPath(rtf).found.first);
  }
}

TEST_F(FileBodyTest, FailsAsReadingTheWholeBodyFails) {
  ByteBuffer block;
  const std::string path = File(std::string(100, 'a'));
  EXPECT_NO_THROW(ScanFile(path, false, true, block, 16, 100));
  EXPECT_THROW(ScanFile(path, false, true, block, 16, 99), EStreamError);
  // Of unknown size: the bound is found while reading.
  EXPECT_THROW(ScanFile("/dev/zero", false, true, block, kFileBlockBytes, 3 << 20), EStreamError);
  EXPECT_THROW(ScanFile((dir_ / "absent").string(), false, true, block), EFOpenError);
  EXPECT_THROW(ScanFile(dir_.string(), false, true, block), EFOpenError);
  EXPECT_THROW(ScanFile(path, false, true, block, 0), std::invalid_argument);
}

TEST_F(FileBodyTest, FileAndFetchReportWhatTheCheckThroughTheViewReports) {
  // A body that fires rules whose patterns stand on both sides of a large block boundary.
  std::string body = "<html>\n<IFRAME src=x>\r\r\n<script>window.open(\rftp://";
  body += std::string("\0\x81\n", 3) + std::string(kFileBlockBytes, 'y') + "\r\nalert(";
  body += "\n{\\rtf1}\r<a href=\"mailto:x\">telnet://\n";
  // What the window's check gives: the body loaded into the view, the text inspected.
  TextViewModel view;
  TextViewModel expected_results;
  FiredRuleCollector collector;
  CheckPage([&](MemoryStream& buffer) { buffer.Write(body); }, view, expected_results, &collector);
  const std::vector<FiredRule> expected = collector.Take(view.Text());
  ASSERT_FALSE(expected.empty());
  nlohmann::json expected_json = nlohmann::json::array();
  for (const FiredRule& rule : expected) {
    for (const PatternHit& hit : rule.hits) {
      expected_json.push_back({rule.rule->number, hit.pattern, hit.offset, hit.line});
    }
  }

  using testing::ReadRequest;
  using testing::Send;
  // One connection for each of the two runs below.
  const testing::Script serve = {
      ReadRequest(),
      Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body),
  };
  testing::ScriptedServer server({serve, serve});
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/";
  const std::string path = File(body);
  std::ostringstream out;
  std::ostringstream err;
  RunCli({"--json", "-f", path, url}, out, err);
  std::ostringstream raw;
  RunCli({"--raw", "-f", path, url}, raw, err);
  EXPECT_EQ(raw.str(), std::string(expected_results.Text()) + std::string(expected_results.Text()));
  std::istringstream lines(out.str());
  for (std::string line; std::getline(lines, line);) {
    const auto result = nlohmann::json::parse(line);
    SCOPED_TRACE(result["target"].get<std::string>());
    EXPECT_EQ(result["bytes"], view.Text().size());
    nlohmann::json got = nlohmann::json::array();
    for (const auto& warning : result["warnings"]) {
      for (const auto& hit : warning["patterns"]) {
        int pattern = 0;
        while (Patterns()[pattern] != hit["pattern"].get<std::string>()) ++pattern;
        got.push_back({warning["rule"], pattern, hit["offset"], hit["line"]});
      }
    }
    EXPECT_EQ(got, expected_json);
  }
}

// A record's page given on where it lies in its block is the page the record's page maker
// writes: the same bytes, or the same failure, for every form a record's page takes.
TEST(RecordBodyTest, GivesThePageTheRecordPageMakerWrites) {
  struct Gathered final : BodyConsumer {
    std::string bytes;
    void Consume(std::string_view block) override { bytes.append(block); }
  };
  const auto outcome = [](const std::exception_ptr& failure, const std::string& bytes) {
    if (!failure) return bytes;
    try {
      std::rethrow_exception(failure);
    } catch (const Exception& e) {
      return std::string("!") + e.Kind() + ": " + e.Message();
    }
  };
  const std::string big(600000, 'x');  // more than one block
  const auto response = [](const std::string& head, const std::string& body) {
    return head + "\r\n\r\n" + body;
  };
  const struct {
    const char* name;
    std::string type;
    std::string content_type;
    std::string block;
  } cases[] = {
      {"a resource", "resource", "text/html", "<p>" + big},
      {"an empty resource", "resource", "text/html", ""},
      {"a length", "response", "application/http; msgtype=response",
       response("HTTP/1.1 200 OK\r\nContent-Length: 5", "<p>hi and more")},
      {"a length longer than the block", "response", "application/http",
       response("HTTP/1.1 200 OK\r\nContent-Length: 900000", big)},
      {"a length over the bound", "response", "application/http",
       response("HTTP/1.1 200 OK\r\nContent-Length: 99999999999", "x")},
      {"to the end of the block", "response", "", response("HTTP/1.1 200 OK", big)},
      {"lines ended by LF", "response", "", "HTTP/1.1 200 OK\nX: y\n\n<p>lf"},
      {"an interim response first", "response", "",
       response("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK", "<p>after")},
      {"no page", "response", "", response("HTTP/1.1 302 Found\r\nLocation: /", "")},
      {"a head cut short", "response", "", "HTTP/1.1 200 OK\r\nContent-Le"},
      {"no head at all", "response", "", ""},
      {"gzip coded", "response", "",
       response("HTTP/1.1 200 OK\r\nContent-Encoding: gzip", testing::Gzip("<p>coded"))},
      {"chunked", "response", "",
       response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", testing::Chunked(big, 70000))},
      {"another media type", "response", "text/dns", "example.test. IN A 127.0.0.1"},
      {"a 204", "response", "", response("HTTP/1.1 204 No Content", "")},
  };
  for (const auto& c : cases) {
    ArchiveRecord record;
    record.type = c.type;
    record.content_type = c.content_type;
    record.block = ByteBuffer(c.block);
    MemoryStream page;
    std::exception_ptr made;
    try {
      FillRecordPage(record, page);
    } catch (const Exception&) {
      made = std::current_exception();
    }
    Gathered gathered;
    std::exception_ptr given;
    try {
      RecordBody(record).Pump(gathered);
    } catch (const Exception&) {
      given = std::current_exception();
    }
    EXPECT_EQ(outcome(given, gathered.bytes), outcome(made, std::string(page.View()))) << c.name;
  }
}

}  // namespace
}  // namespace pagesentry
