// pagesentry-check over web archives: which paths are archives, the lines records give
// (target, where the record stands, text and JSON), records in file order from the pool,
// counts in the summary, and the exit status a damaged record leaves.
#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/messages.h"
#include "batch/batch.h"
#include "batch/targets.h"
#include "cli/cli.h"
#include "tests/support/cli_run.h"
#include "tests/support/warc_writer.h"

namespace pagesentry {
namespace {

namespace fs = std::filesystem;
using testing::CliRun;
using testing::Outline;
using testing::Packing;
using testing::RunWith;
using testing::WarcFile;
using testing::WarcOffsets;
using testing::WarcRecord;

std::string Page(const std::string& body) {
  return testing::HttpResponse("HTTP/1.1 200 OK", {{"Content-Type", "text/html"}}, body);
}

class WarcCliTest : public testing::InScratchFolder {
 protected:
  WarcCliTest() : InScratchFolder("pagesentry-warc-cli-") {}
};

const std::vector<std::string> kCrawl = {
    WarcRecord({.type = "warcinfo", .target_uri = "", .block = "software: test"}),
    WarcRecord(
        {.type = "request", .target_uri = "http://a.test/", .block = "GET / HTTP/1.1\r\n\r\n"}),
    WarcRecord({.target_uri = "http://a.test/", .block = Page("<iframe src=x>")}),
    WarcRecord({.target_uri = "http://b.test/",
                .block = testing::HttpResponse("HTTP/1.1 302 Found", {{"Location", "/"}}, "")}),
    WarcRecord({.type = "resource", .target_uri = "file:///c.html", .block = "clean"}),
    WarcRecord({.type = "metadata", .target_uri = "http://a.test/", .block = "outlinks"}),
};

TEST_F(WarcCliTest, ArchivesByNameOrByOptionGiveOneLinePerPageRecord) {
  const std::vector<std::uint64_t> members = WarcOffsets(kCrawl, Packing::kGzipPerRecord);
  const std::vector<std::uint64_t> plain = WarcOffsets(kCrawl, Packing::kPlain);
  Write("crawl/a.WARC.GZ", WarcFile(kCrawl, Packing::kGzipPerRecord));
  Write("crawl/b.warc", WarcFile(kCrawl, Packing::kPlain));
  Write("crawl/page.html", "<iframe>");
  Write("dump.bin", WarcFile(kCrawl, Packing::kGzipPerRecord));
  const auto rows = [](const std::string& file, const std::vector<std::uint64_t>& at) {
    return std::vector<std::string>{
        "http://a.test/@" + file + ":" + std::to_string(at[2]) + ":1",
        "http://b.test/@" + file + ":" + std::to_string(at[3]) + "!EIdHTTPProtocolException",
        "file:///c.html@" + file + ":" + std::to_string(at[4])};
  };
  std::vector<std::string> walk = rows("crawl/a.WARC.GZ", members);
  const std::vector<std::string> b = rows("crawl/b.warc", plain);
  walk.insert(walk.end(), b.begin(), b.end());
  walk.push_back("crawl/page.html:1");

  const struct {
    std::vector<std::string> args;
    std::vector<std::string> outline;
  } cases[] = {
      {{"crawl"}, walk},
      {{"--warc", "dump.bin"}, rows("dump.bin", members)},
      // -f takes a file as a page, whatever its name; without --warc a name is a page.
      {{"-f", "crawl/b.warc"}, {"crawl/b.warc:1"}},
      {{"dump.bin", "--warc", "crawl/page.html"},
       {"dump.bin", "crawl/page.html@crawl/page.html:0!EWarcError"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--json", "--binary"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CliRun run = RunWith(args);
    EXPECT_EQ(Outline(run.out), c.outline) << ::testing::PrintToString(c.args) << run.err;
    // The redirect, or the damaged record, fails; a page with a warning gives 1.
    EXPECT_EQ(run.status, c.args[0] == "-f" ? 1 : 2);
  }
}

TEST_F(WarcCliTest, LinesSayWhereTheRecordStands) {
  const std::vector<std::string> records = {
      WarcRecord({.target_uri = "http://a.test/", .block = Page("<iframe src=x>")}),
      WarcRecord({.type = "resource",
                  .target_uri = "http://t.test/",
                  .block = "<script>",
                  .fields = {{"WARC-Truncated", "length"}}}),
      "WARC/1.1\r\nbroken\r\n\r\n",
  };
  const std::vector<std::uint64_t> at = WarcOffsets(records, Packing::kPlain);
  Write("c.warc", WarcFile(records, Packing::kPlain));

  const CliRun json = RunWith({"--json", "--stats", "c.warc"});
  std::vector<nlohmann::json> lines;
  std::istringstream in(json.out);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(lines.size(), 4u) << json.out;
  EXPECT_EQ(lines[0]["warc"], nlohmann::json::parse(R"({"file":"c.warc","offset":0,"length":)" +
                                                    std::to_string(records[0].size() - 4) + R"(,
      "record_id":"<urn:uuid:00000000-0000-4000-8000-000000000000>",
      "date":"2024-05-01T12:00:00Z","type":"response"})"));
  EXPECT_EQ(lines[1]["warc"]["truncated"], "length");
  EXPECT_EQ(lines[2]["target"], "c.warc");
  EXPECT_EQ(lines[2]["warc"]["offset"], at[2]);
  EXPECT_FALSE(lines[2]["warc"].contains("length"));  // a damaged record's is not known
  EXPECT_EQ(lines[2]["error"]["message"], "Damaged WARC record at offset " + std::to_string(at[2]) +
                                              ": the header block is malformed");
  EXPECT_EQ(lines[3]["warc_records"], nlohmann::json::parse(R"({"resource":1,"response":1})"));
  EXPECT_EQ(json.status, 2);

  const CliRun text = RunWith({"--stats", "c.warc"});
  const std::string second = "http://t.test/  (c.warc@" + std::to_string(at[1]) + ")\n";
  EXPECT_TRUE(text.out.starts_with("http://a.test/  (c.warc@0)\n  [注意]iframe")) << text.out;
  EXPECT_NE(text.out.find(second + "  note: the archive holds this record truncated (length); "
                                   "checked as far as it goes\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.err.find("pagesentry-check: c.warc@" + std::to_string(at[2]) +
                          ": Damaged WARC record at offset"),
            std::string::npos)
      << text.err;
  EXPECT_NE(text.err.find("; WARC records: 1 resource, 1 response\n"), std::string::npos)
      << text.err;
}

// A head that declares codings the stored bytes lack: the stored page is checked and the
// line names them; a coding the bytes start as and break inside still fails the record.
TEST_F(WarcCliTest, CodingsTheStoredBytesLackAreNamed) {
  const auto response = [](const std::string& uri, const std::string& headers,
                           const std::string& body) {
    return WarcRecord(
        {.target_uri = uri, .block = "HTTP/1.1 200 OK\r\n" + headers + "\r\n" + body});
  };
  Write("c.warc",
        WarcFile({response("http://a.test/", "Content-Encoding: gzip\r\n", "<iframe src=x>"),
                  response("http://b.test/",
                           "Content-Encoding: br\r\nTransfer-Encoding: chunked\r\n", "<p>b</p>"),
                  response("http://c.test/", "Content-Encoding: gzip\r\n",
                           testing::Gzip("<p>c</p>").substr(0, 12) + "\x07\x07\x07")},
                 Packing::kPlain));

  const CliRun json = RunWith({"--json", "c.warc"});
  std::vector<nlohmann::json> lines;
  std::istringstream in(json.out);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(lines.size(), 3u) << json.out;
  EXPECT_EQ(lines[0]["coding_ignored"], "gzip");
  EXPECT_EQ(lines[0]["warnings"].size(), 1u);
  EXPECT_EQ(lines[1]["coding_ignored"], "br, chunked");
  EXPECT_EQ(lines[1]["bytes"], 8u);
  EXPECT_FALSE(lines[2].contains("coding_ignored"));
  EXPECT_EQ(lines[2]["error"]["kind"], "EZDecompressionError");

  const CliRun text = RunWith({"c.warc"});
  EXPECT_NE(text.out.find("http://a.test/  (c.warc@0)\n  note: the archived head declares gzip, "
                          "which the stored bytes do not carry; checked as stored\n  [注意]iframe"),
            std::string::npos)
      << text.out;
}

// Records are checked side by side while the lines keep file order, across archives.
TEST_F(WarcCliTest, ManyRecordsComeOutInFileOrder) {
  std::vector<std::string> records;
  std::vector<std::string> expected;
  for (int i = 0; i < 400; ++i) {
    const std::string uri = "http://p.test/" + std::to_string(i);
    // Pages of very different sizes, so that checks finish out of order.
    records.push_back(WarcRecord(
        {.target_uri = uri,
         .block = Page(std::string(static_cast<std::size_t>((i * 7919) % 50000), 'x'))}));
  }
  Write("one.warc.gz", WarcFile(records, Packing::kGzipPerRecord));
  Write("two.warc.gz", WarcFile(records, Packing::kGzipStream));
  const std::vector<std::uint64_t> members = WarcOffsets(records, Packing::kGzipPerRecord);
  const std::vector<std::uint64_t> unpacked = WarcOffsets(records, Packing::kPlain);
  for (int i = 0; i < 400; ++i) {
    expected.push_back("http://p.test/" + std::to_string(i) +
                       "@one.warc.gz:" + std::to_string(members[i]));
  }
  for (int i = 0; i < 400; ++i) {
    expected.push_back("http://p.test/" + std::to_string(i) +
                       "@two.warc.gz:" + std::to_string(unpacked[i]));
  }
  const CliRun run = RunWith({"--json", "--threads", "4", "one.warc.gz", "two.warc.gz"});
  EXPECT_EQ(Outline(run.out), expected);
  EXPECT_EQ(run.status, 0) << run.err;
}

// A record's page goes the way a file holding the same bytes goes: the same line but for
// where it came from, whatever coding the record carries (the digest is of the page with
// its coding undone), for a page searched as plain text and for an RTF document kept whole.
TEST_F(WarcCliTest, ARecordGivesTheLineOfAFileHoldingItsPage) {
  const std::string html = "<html>\r\n<script>window.open(x)</script>\n<iframe src=y>\rftp://z";
  const std::string rtf = "{\\rtf1 {\\b <iframe>} text\\par ftp://x}";
  const auto response = [](const std::string& body, const std::string& coding) {
    if (coding == "chunked") {
      return testing::HttpResponse("HTTP/1.1 200 OK", {{"Transfer-Encoding", "chunked"}},
                                   testing::Chunked(body, 7));
    }
    if (coding == "gzip") {
      return testing::HttpResponse("HTTP/1.1 200 OK", {{"Content-Encoding", "gzip"}},
                                   testing::Gzip(body));
    }
    return Page(body);
  };
  for (const std::string& body : {html, rtf}) {
    Write("page", body);
    for (const std::string coding : {"", "chunked", "gzip"}) {
      Write("a.warc",
            WarcFile({WarcRecord({.target_uri = "http://a.test/", .block = response(body, coding)}),
                      WarcRecord({.type = "resource", .block = body})},
                     Packing::kPlain));
      for (const bool plain : {false, true}) {
        SCOPED_TRACE(body + " " + coding + (plain ? " --as-plain" : ""));
        std::vector<std::string> args = {"--json", "--hash", "page", "a.warc"};
        if (plain) args.push_back("--as-plain");
        const std::vector<nlohmann::json> lines = testing::JsonLines(RunWith(args).out);
        ASSERT_EQ(lines.size(), 3u);  // the file and the two records
        nlohmann::json expected = lines[0];
        expected.erase("target");
        EXPECT_EQ(expected["loaded_as"], !plain && body == rtf ? "rtf" : "plain");
        for (std::size_t i : {1u, 2u}) {
          nlohmann::json got = lines[i];
          got.erase("target");
          got.erase("warc");
          EXPECT_EQ(got, expected);
        }
      }
    }
  }
}

// Standard input is an archive after --warc (the command itself, reading a pipe).
TEST_F(WarcCliTest, StandardInputAfterWarc) {
  Write("c.warc.gz", WarcFile(kCrawl, Packing::kGzipPerRecord));
  const std::string command =
      std::string(PAGESENTRY_CHECK_BINARY) + " --json --warc - < c.warc.gz 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
  const int status = pclose(pipe);
  const std::vector<std::uint64_t> at = WarcOffsets(kCrawl, Packing::kGzipPerRecord);
  EXPECT_EQ(Outline(out),
            (std::vector<std::string>{
                "http://a.test/@-:" + std::to_string(at[2]) + ":1",
                "http://b.test/@-:" + std::to_string(at[3]) + "!EIdHTTPProtocolException",
                "file:///c.html@-:" + std::to_string(at[4])}));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

// A record whose length lies gives one failure line; every record after it gets its line,
// at its own offset, and the summary counts them all. A file that holds no record ends
// with a failure line once the search for one passes the bound.
TEST_F(WarcCliTest, LyingLengthsLoseNoRecord) {
  const auto record = [](const std::string& uri, const std::string& block,
                         std::optional<std::uint64_t> length = std::nullopt) {
    return WarcRecord(
        {.type = "resource", .target_uri = uri, .block = block, .declared_length = length});
  };
  for (const std::uint64_t lie : {std::uint64_t{99999}, std::uint64_t{3} << 30}) {
    const std::vector<std::string> records = {
        record("http://a.test/", "<iframe>"), record("http://lie.test/", "x", lie),
        record("http://b.test/", "ok"), record("http://c.test/", "<iframe>")};
    for (const Packing packing : {Packing::kPlain, Packing::kGzipPerRecord}) {
      const std::string name = packing == Packing::kPlain ? "c.warc" : "c.warc.gz";
      Write(name, WarcFile(records, packing));
      const std::vector<std::uint64_t> at = WarcOffsets(records, packing);
      const CliRun run = RunWith({"--json", "--stats", name});
      const std::string kind = lie > kMaxRecordBytes ? "EStreamError" : "EWarcError";
      EXPECT_EQ(Outline(run.out),
                (std::vector<std::string>{
                    "http://a.test/@" + name + ":0:1",
                    "http://lie.test/@" + name + ":" + std::to_string(at[1]) + "!" + kind,
                    "http://b.test/@" + name + ":" + std::to_string(at[2]),
                    "http://c.test/@" + name + ":" + std::to_string(at[3]) + ":1"}))
          << name << " " << lie;
      const std::vector<nlohmann::json> lines = testing::JsonLines(run.out);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back()["targets"], 4) << run.out;
      EXPECT_EQ(lines.back()["failed"], 1) << run.out;
      EXPECT_EQ(run.status, 2);
    }
  }

  const CliRun zeros = RunWith({"--json", "--warc", "/dev/zero"});
  const std::vector<nlohmann::json> lines = testing::JsonLines(zeros.out);
  ASSERT_EQ(lines.size(), 2u) << zeros.out;
  EXPECT_EQ(lines[0]["error"]["message"],
            "Damaged WARC record at offset 0: no WARC record starts here");
  EXPECT_NE(lines[1]["error"]["message"].get<std::string>().find(messages::kWarcNoRecordAfter),
            std::string::npos);
  EXPECT_GT(lines[1]["warc"]["offset"], kMaxRecordBytes);
  EXPECT_EQ(zeros.status, 2);
}

// Members unpacked on every core give the lines of one thread, damage and all: a member
// broken inside, bytes between members, a gzip magic inside a member, pages of every
// form (coded, chunked, no page), among many good ones.
TEST_F(WarcCliTest, EveryCoreGivesTheLinesOfOneThread) {
  std::string file;
  std::size_t damaged = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string uri = "http://site.test/" + std::to_string(i);
    std::string body = "<p>page " + std::to_string(i) + "</p>" + (i % 7 == 0 ? "<iframe>" : "");
    std::string block;
    switch (i % 5) {
      case 0:
        block = Page(body);
        break;
      case 1:
        block = testing::HttpResponse("HTTP/1.1 200 OK", {{"Content-Encoding", "gzip"}},
                                      testing::Gzip(body));
        break;
      case 2:
        block = testing::HttpResponse("HTTP/1.1 200 OK", {{"Transfer-Encoding", "chunked"}},
                                      testing::Chunked(body, 5));
        break;
      case 3:
        block = testing::HttpResponse("HTTP/1.1 404 Not Found", {}, body);
        break;
      case 4:
        block = "HTTP/1.0 200 OK\r\n\r\n" + body + "\x1f\x8b\x08\x00";
        break;
    }
    std::string member = i % 11 == 0
                             ? testing::GzipStored(WarcRecord({.target_uri = uri, .block = block}))
                             : testing::Gzip(WarcRecord({.target_uri = uri, .block = block}));
    if (i % 37 == 5) {
      for (std::size_t k = member.size() / 2; k < member.size() / 2 + 4; ++k) member[k] ^= 0x5a;
      ++damaged;
    }
    if (i % 53 == 7) member += "garbage";
    file += member;
  }
  Write("all.warc.gz", file);
  const CliRun one = RunWith({"--json", "--threads", "1", "all.warc.gz"});
  const CliRun two = RunWith({"--json", "--threads", "2", "all.warc.gz"});
  EXPECT_EQ(Outline(two.out), Outline(one.out));
  std::size_t failed = 0;
  for (const std::string& line : Outline(one.out)) failed += line.find('!') != std::string::npos;
  EXPECT_GE(failed, damaged + 60) << one.out;  // the 404s and the damage
  EXPECT_EQ(two.status, one.status);
}

// The pool holds records in flight by the bytes of their blocks too: large, highly
// compressible records (a small file, gigabytes unpacked) come through one or two at a
// time, a record over the budget alone, and every record still gets its line in order.
TEST_F(WarcCliTest, RecordsInFlightAreBoundedByBytes) {
  constexpr std::uint64_t kBudget = std::uint64_t{1} << 20;
  constexpr std::size_t kLargest = std::size_t{3} << 20;
  std::vector<std::string> records;
  std::vector<std::string> expected;
  for (int i = 0; i < 24; ++i) {
    const std::size_t size = i == 9 ? kLargest : i % 2 == 0 ? std::size_t{600} << 10 : 100;
    const std::string uri = "http://p.test/" + std::to_string(i);
    records.push_back(
        WarcRecord({.type = "resource", .target_uri = uri, .block = std::string(size, 'x')}));
    expected.push_back(uri);
  }
  Write("big.warc.gz", WarcFile(records, Packing::kGzipPerRecord));
  for (const unsigned threads : {1u, 4u}) {
    TargetSource source({{.name = "big.warc.gz"}}, {});
    BatchOptions options;
    options.threads = threads;
    options.record_budget = kBudget;
    std::vector<std::string> delivered;
    std::uint64_t peak = 0;
    struct NameSink final : ReportSink {
      std::vector<std::string>& delivered;
      std::uint64_t& peak;
      NameSink(std::vector<std::string>& d, std::uint64_t& p) : delivered(d), peak(p) {}
      Delivery Prepare(const TargetReport& report) override {
        return [this, name = report.target.name](const BatchProgress& progress) {
          delivered.push_back(name);
          peak = progress.peak_record_bytes;
          return true;
        };
      }
    } sink(delivered, peak);
    RunBatch(source, options, sink);
    EXPECT_EQ(delivered, expected) << threads;
    // Held at once: the blocks in flight (within the budget, or the largest alone) and the
    // one read that waits for room. Eight records per thread would be 4.8 MiB and more.
    EXPECT_GE(peak, kLargest) << threads;
    EXPECT_LT(peak, kBudget + kLargest) << threads;
  }
}

}  // namespace
}  // namespace pagesentry
