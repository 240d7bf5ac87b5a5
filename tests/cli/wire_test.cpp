// The command line against real peers on the wire: a plain HTTP/1.0 server, a low limit on
// open files, https lanes, and pages sent with a content coding nobody asked for.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "batch/body_digest.h"
#include "tests/retrieval/many_host_server.h"
#include "tests/retrieval/nginx_server.h"
#include "tests/retrieval/python_http_server.h"
#include "tests/retrieval/scripted_server.h"
#include "tests/retrieval/test_ca.h"
#include "tests/support/cli_run.h"
#include "tests/support/warc_writer.h"

namespace pagesentry {
namespace {

using testing::CliRun;
using testing::JsonLines;
using testing::Outline;
using testing::RunWith;

std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// `out` with every digit after `marker` left out: the fields that differ between runs.
std::string WithoutDigitsAfter(std::string out, std::string_view marker) {
  for (std::size_t at = out.find(marker); at != std::string::npos; at = out.find(marker, at)) {
    at += marker.size();
    std::size_t end = at;
    while (end < out.size() && out[end] >= '0' && out[end] <= '9') ++end;
    out.erase(at, end - at);
  }
  return out;
}

// A server of HTTP/1.0 that closes after every response and says nothing of it: its close
// may not have arrived when the next request would go out, so no connection is kept.
TEST(WireTest, APlainHttp10ServerFailsNoCheck) {
  tests::PythonHttpServer server;
  server.WritePage("page.html", "<p>quiet</p>");
  std::vector<std::string> urls;
  for (int i = 0; i < 200; ++i) urls.push_back(server.Url("/page.html?" + std::to_string(i)));
  for (const std::vector<std::string>& jobs :
       {std::vector<std::string>{}, std::vector<std::string>{"--jobs", "1"}}) {
    SCOPED_TRACE(jobs.empty() ? "default --jobs" : "--jobs 1");
    const CliRun run = RunWith(With(With({"--json"}, jobs), urls));
    EXPECT_EQ(run.status, kExitNoWarnings) << run.err;
    EXPECT_EQ(run.err, "");
    const std::vector<std::string> outline = Outline(run.out);
    EXPECT_EQ(outline.size(), urls.size());
    EXPECT_EQ(
        std::count_if(outline.begin(), outline.end(),
                      [](const std::string& line) { return line.find('!') != std::string::npos; }),
        0);
  }
}

class WireFileTest : public testing::InScratchFolder {
 protected:
  WireFileTest() : InScratchFolder("pagesentry-wire-") {}
};

// Under a low limit on open files, --jobs 1024 is cut down to what the limit leaves beside
// the tool's own descriptors (the soft limit first raised to the hard one), so no URL fails
// for want of one.
TEST_F(WireFileTest, ConnectionsFitTheLimitOnOpenFiles) {
  constexpr int kHosts = 4;
  constexpr int kUrls = 400;
  testing::ManyHostServer server(kHosts);
  std::string list;
  for (int i = 0; i < kUrls; ++i)
    list += server.Url(1 + i % kHosts, "/d5/" + std::to_string(i)) + "\n";
  Write("urls.txt", list);
  const struct {
    int soft;
    int hard;
  } limits[] = {{64, 64}, {40, 128}};
  for (const auto& limit : limits) {
    SCOPED_TRACE("soft " + std::to_string(limit.soft) + ", hard " + std::to_string(limit.hard));
    const std::string command = "ulimit -Sn " + std::to_string(limit.soft) + " && ulimit -Hn " +
                                std::to_string(limit.hard) + " && " + PAGESENTRY_CHECK_BINARY +
                                " -q --stats --jobs 1024 --per-host 1024 --list urls.txt 2>err";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    std::ifstream in("err");
    const std::string err(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(WEXITSTATUS(status), kExitNoWarnings) << err;
    EXPECT_NE(err.find(std::to_string(kUrls) + " targets, " + std::to_string(kUrls) +
                       " checked, 0 failed"),
              std::string::npos)
        << err.substr(0, 2000);
  }
}

// https URLs group by host and port as http ones do: with --per-host 1 one connection
// carries all of one host's URLs, and any --jobs gives the same lines.
TEST(WireTest, HttpsUrlsOfOneHostShareOneConnection) {
  std::unique_ptr<tests::TestCa> ca;
  std::unique_ptr<tests::NginxServer> nginx;
  try {
    ca = std::make_unique<tests::TestCa>("Pagesentry Test CA");
    nginx = std::make_unique<tests::NginxServer>(
        std::vector<tests::TlsSite>{ca->Issue("address", "IP:127.0.0.1")});
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  nginx->WritePage("plain.html", "<iframe>");
  const std::string https = "https://127.0.0.1:" + std::to_string(nginx->TlsPort(0));
  std::string first_out;
  for (const char* jobs : {"1", "8"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    std::vector<std::string> args = {"--json", "--cacert", ca->Certificate(), "--per-host", "1",
                                     "--jobs", jobs};
    for (int i = 0; i < 10; ++i) {
      args.push_back(https + "/plain.html?" + jobs + "-" + std::to_string(i));
    }
    for (int i = 0; i < 10; ++i) {
      args.push_back(
          nginx->Url("/plain.html?plain-" + std::string(jobs) + "-" + std::to_string(i)));
    }
    const CliRun run = RunWith(args);
    EXPECT_EQ(run.status, kExitWarnings) << run.err;
    const auto first = nginx->WaitForLogEntry("/plain.html?" + std::string(jobs) + "-0");
    for (int i = 1; i < 10; ++i) {
      const auto entry =
          nginx->WaitForLogEntry("/plain.html?" + std::string(jobs) + "-" + std::to_string(i));
      EXPECT_EQ(entry.connection, first.connection) << i;
      EXPECT_EQ(entry.connection_requests, first.connection_requests + i) << i;
    }
    // The lines differ only in the time taken and the query each run gives its URLs.
    const std::string out = WithoutDigitsAfter(
        WithoutDigitsAfter(WithoutDigitsAfter(run.out, "\"elapsed_ms\":"), "?plain-"), "?");
    if (first_out.empty()) {
      first_out = out;
    } else {
      EXPECT_EQ(out, first_out);
    }
  }
}

// A page sent with a content coding although none was asked for is decoded for the check;
// the digest stays over the bytes as received, the line says what was undone, and a
// damaged coding is a failure.
TEST(WireTest, CodedPagesAreDecodedForTheCheck) {
  const std::string page = "<p>quiet</p><iframe src=x>";
  struct Row {
    std::string coding;
    std::string body;
    std::string outline_suffix;  // ":1" a warning, "!Kind" a failure
    bool decoded;
  };
  const Row rows[] = {
      {"gzip", testing::Gzip(page), ":1", true},
      {"x-gzip", testing::Gzip(page), ":1", true},
      {"deflate", testing::ZlibDeflate(page), ":1", true},
      {"deflate", testing::RawDeflate(page), ":1", true},
      {"br", testing::Brotli(page), ":1", true},
      {"identity", page, ":1", false},
      {"gzip", "<iframe> is no gzip member", "!EZDecompressionError", false},
  };
  testing::Script script;
  std::vector<std::string> args = {"--json", "--hash"};
  for (const Row& row : rows) {
    script.push_back(testing::ReadRequest());
    script.push_back(testing::Send("HTTP/1.1 200 OK\r\nContent-Encoding: " + row.coding +
                                   "\r\nContent-Length: " + std::to_string(row.body.size()) +
                                   "\r\n\r\n" + row.body));
  }
  testing::ScriptedServer server({script});
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    args.push_back("http://127.0.0.1:" + std::to_string(server.Port()) + "/" + std::to_string(i));
  }
  const CliRun run = RunWith(args);
  EXPECT_EQ(run.status, kExitFailure);
  const auto lines = JsonLines(run.out);
  const auto outline = Outline(run.out);
  ASSERT_EQ(lines.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.coding + " " + std::to_string(i));
    EXPECT_TRUE(outline[i].ends_with(row.outline_suffix)) << outline[i];
    if (row.decoded) {
      EXPECT_EQ(lines[i]["decoded"], row.coding);
      EXPECT_EQ(lines[i]["bytes"], page.size());
    } else {
      EXPECT_FALSE(lines[i].contains("decoded"));
    }
    if (lines[i]["ok"]) {
      EXPECT_EQ(lines[i]["sha256"], Sha256Hex(row.body));
    }
  }
  // Text says so in a note.
  testing::ScriptedServer text_server(
      {{testing::ReadRequest(),
        testing::Send("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n"
                      "Content-Length: " +
                      std::to_string(rows[0].body.size()) + "\r\n\r\n" + rows[0].body)}});
  const CliRun text = RunWith({"http://127.0.0.1:" + std::to_string(text_server.Port()) + "/"});
  EXPECT_NE(text.out.find("  note: sent with Content-Encoding gzip; decoded for the inspection"),
            std::string::npos)
      << text.out;
}

// A --cacert file that cannot be read says why in the system's words.
TEST(WireTest, AMissingCaFileIsNamedWithTheReason) {
  const CliRun run = RunWith({"--cacert", "/nonexistent/ca.pem", "https://127.0.0.1:1/"});
  EXPECT_EQ(run.status, kExitFailure);
  EXPECT_EQ(run.err,
            "pagesentry-check: https://127.0.0.1:1/: TLS error: cannot read CA file "
            "/nonexistent/ca.pem: No such file or directory\n");
}

}  // namespace
}  // namespace pagesentry
