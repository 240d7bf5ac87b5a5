// pagesentry-check in the test's process and as the built program: the output forms (raw,
// JSON, text, the names and counts of -l and -c), failures of files and fetches with their
// kinds and texts, URL targets over one connection, usage errors and short options,
// standard input (also without a target), colours and NO_COLOR, unwritable output, the
// body bound, the out-of-memory report, rich-text bodies, and the summary page that
// --report writes.
#include "cli/cli.h"
#include "cli/options.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/failures.h"
#include "base/messages.h"
#include "base/version.h"
#include "batch/body_pipeline.h"
#include "batch/file_body.h"
#include "codec/cp932.h"
#include "inspection/inspection.h"
#include "report/report.h"
#include "tests/retrieval/scripted_server.h"
#include "tests/support/cli_run.h"

namespace pagesentry {
namespace {

namespace fs = std::filesystem;
using testing::CliRun;
using testing::JsonLines;
using testing::RunWith;

const std::string kAllPatterns = std::string(PAGESENTRY_TEST_DATA) + "/all-patterns.html";

std::string Warning(TWarningKind kind) { return WarningTexts()[kind]; }

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("pagesentry-cli-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string File(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  fs::path dir_;
};

TEST_F(CliTest, RawGivesExactlyWhatTheResultsViewHolds) {
  const std::string iframe = File("iframe.html", "<IFrame src=x>");
  const std::string links = File("links.html", "news:// ftp:// telnet://");
  const std::string quiet = File("quiet.html", "<p>nothing here</p>");
  const CliRun run = RunWith({"--raw", "-f", iframe, "--file", quiet, "-f", links, "-f", iframe});
  EXPECT_EQ(run.status, kExitWarnings);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, Warning(wkIframeUse) + "\r\n" + Warning(wkTelnetLink) + "\r\n" +
                         Warning(wkFtpLink) + "\r\n" + Warning(wkNewsStorm) + "\r\n" +
                         Warning(wkIframeUse) + "\r\n");
}

TEST_F(CliTest, JsonReportsRulesPatternsOffsetsAndLines) {
  // LF line ends become CR LF in the source text, so "bytes" counts two extra.
  const std::string page = File("page.html", "<form>\n<script>\nalert(1)</script>");
  const CliRun run = RunWith({"--json", "-f", page});
  ASSERT_EQ(run.status, kExitWarnings);
  const auto lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 1u);
  const nlohmann::json& result = lines[0];
  EXPECT_EQ(result["target"], page);
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["bytes"], 35);
  ASSERT_EQ(result["warnings"].size(), 1u);
  const nlohmann::json& warning = result["warnings"][0];
  EXPECT_EQ(warning["rule"], 28);
  EXPECT_EQ(warning["kind"], "wkEndlessAlert");
  EXPECT_EQ(warning["text"], cp932::DecodeToUtf8(Warning(wkEndlessAlert)));
  const nlohmann::json expected_patterns = nlohmann::json::parse(R"([
      {"pattern": "script", "offset": 9, "line": 2},
      {"pattern": "for", "offset": 1, "line": 1},
      {"pattern": "alert", "offset": 18, "line": 3}])");
  EXPECT_EQ(warning["patterns"], expected_patterns);
}

TEST_F(CliTest, APageWithEveryPatternGivesAllRulesInOrder) {
  const CliRun run = RunWith({"--json", "-f", kAllPatterns});
  ASSERT_EQ(run.status, kExitWarnings) << run.err;
  const auto lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 1u);
  const nlohmann::json& warnings = lines[0]["warnings"];
  ASSERT_EQ(warnings.size(), 113u);
  for (int i = 0; i < 113; ++i) {
    EXPECT_EQ(warnings[i]["rule"], i + 1);
    EXPECT_EQ(warnings[i]["kind"], WarningKindName(InspectionRules()[i].kind));
  }
}

TEST_F(CliTest, TextNamesEachTargetAndItsWarnings) {
  const std::string iframe = File("iframe.html", "x\r\ny <iframe>");
  const std::string quiet = File("quiet.html", "");
  CliRun run = RunWith({"-f", iframe, "-f", quiet});
  EXPECT_EQ(run.status, kExitWarnings);
  EXPECT_EQ(run.out, iframe +
                         "\n  [注意]iframeが使用されています。"
                         "\n  iframeにより他の危険なファイルが開かれる可能性があります。\n" +
                         quiet + "\n  no warnings\n");
  run = RunWith({"--explain", "-f", iframe});
  EXPECT_NE(run.out.find("  rule 107: \"iframe\" (line 2)\n  [注意]"), std::string::npos)
      << run.out;
}

TEST_F(CliTest, AFailedTargetIsReportedAndTheNextOneRuns) {
  const std::string quiet = File("quiet.html", "quiet");
  const std::string missing = (dir_ / "missing.html").string();
  const CliRun run = RunWith({"--json", "-f", missing, "gopher://x", "-f", quiet});
  EXPECT_EQ(run.status, kExitFailure);
  EXPECT_EQ(run.err, "pagesentry-check: " + missing + ": Cannot open file \"" + missing +
                         "\". No such file or directory\n"
                         "pagesentry-check: gopher://x: unsupported scheme: gopher\n");
  const auto lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["ok"], false);
  EXPECT_EQ(lines[0]["error"]["kind"], "EFOpenError");
  EXPECT_EQ(lines[1]["error"]["kind"], "EIdUnknownProtocol");
  EXPECT_EQ(lines[2]["ok"], true);
}

TEST_F(CliTest, FailuresOfTheFetchKeepTheirKindAndMessage) {
  struct Case {
    std::string url;
    std::string kind;
    std::string message;
  } cases[] = {
      // The command speaks https (the window refuses it).
      {"HTTPS://example.invalid/", "EIdSocketError", "Socket Error # 11001\r\nHost not found."},
      {"gopher://example.invalid/", "EIdUnknownProtocol", ""},
      {"http://127.0.0.1:8o/", "EConvertError", "'8o' は整数ではありません"},
  };
  for (const Case& c : cases) {
    const CliRun run = RunWith({"--json", c.url});
    EXPECT_EQ(run.status, kExitFailure);
    const auto lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), 1u) << c.url;
    EXPECT_EQ(lines[0]["error"]["kind"], c.kind);
    EXPECT_EQ(lines[0]["error"]["message"], c.message);
  }
}

TEST_F(CliTest, UrlTargetsShareOneConnectionAndTheCookies) {
  using testing::ReadRequest;
  using testing::Send;
  testing::ScriptedServer server({{
      ReadRequest(),
      Send("HTTP/1.1 200 OK\r\nSet-Cookie: visit=1; path=/\r\nContent-Length: 8\r\n\r\n"
           "<iframe>"),
      ReadRequest(),
      Send("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone"),
      ReadRequest(),
      Send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nftp://"),
  }});
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  const CliRun run = RunWith({"--raw", base + "/a.html", base + "/gone.html", base + "/c.html"});
  EXPECT_EQ(run.status, kExitFailure);
  EXPECT_EQ(run.out, Warning(wkIframeUse) + "\r\n" + Warning(wkFtpLink) + "\r\n");
  EXPECT_EQ(run.err, "pagesentry-check: " + base + "/gone.html: HTTP/1.1 404 Not Found\n");
  EXPECT_EQ(server.Connections(), 1);
  const std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].find("Cookie:"), std::string::npos);
  EXPECT_NE(requests[2].find("\r\nCookie: visit=1\r\n"), std::string::npos) << requests[2];
}

// The evidence of each exchange, the redirects -L followed and the body's digest, in the
// JSON lines; without -L a redirect stays a failure with its status line.
TEST_F(CliTest, JsonLinesCarryTheEvidenceRedirectsAndDigests) {
  using testing::ReadRequest;
  using testing::Send;
  const std::string moved =
      "HTTP/1.1 302 Found\r\nLocation: next/page?x\r\nSet-Cookie: s=1; path=/\r\n"
      "Content-Length: 0\r\n\r\n";
  testing::ScriptedServer server({
      {ReadRequest(), Send(moved), ReadRequest(),
       Send("HTTP/1.1 200 OK\r\nServer: scripted\r\nContent-Type: text/html\r\nX-Other: 1\r\n"
            "Last-Modified: Tue, 15 Dec 2026 10:00:00 GMT\r\nContent-Length: 8\r\n\r\n<iframe>"),
       ReadRequest(), Send("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone")},
      {ReadRequest(), Send(moved)},
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  const std::string remote = "127.0.0.1:" + std::to_string(server.Port());
  const std::string file = File("page.html", "page");
  const CliRun followed =
      RunWith({"--json", "--hash", "-L", base + "/a/start", base + "/gone", file});
  const auto lines = JsonLines(followed.out);
  ASSERT_EQ(lines.size(), 3u) << followed.out;

  EXPECT_EQ(lines[0]["target"], base + "/a/start");
  EXPECT_EQ(lines[0]["final_url"], base + "/a/next/page?x");
  EXPECT_EQ(
      lines[0]["redirects"],
      nlohmann::json::parse(R"([{"status_line":"HTTP/1.1 302 Found","location":"next/page?x"}])"));
  const nlohmann::json& http = lines[0]["http"];
  EXPECT_EQ(http["status"], 200);
  EXPECT_EQ(http["status_line"], "HTTP/1.1 200 OK");
  EXPECT_EQ(http["headers"], nlohmann::json::parse(R"({"Content-Type":"text/html",
      "Content-Length":"8","Server":"scripted","Last-Modified":"Tue, 15 Dec 2026 10:00:00 GMT"})"));
  EXPECT_EQ(http["remote"], remote);
  EXPECT_TRUE(http["elapsed_ms"].is_number_unsigned());
  EXPECT_EQ(lines[0]["sha256"], "13922122294fcc6c16726e177bbfe4225d225015793a2d5ee99812f9c52f4b4b");

  EXPECT_EQ(lines[1]["ok"], false);
  EXPECT_EQ(lines[1]["http"]["status"], 404);
  EXPECT_FALSE(lines[1].contains("redirects"));
  EXPECT_FALSE(lines[1].contains("sha256"));

  EXPECT_FALSE(lines[2].contains("http"));
  EXPECT_EQ(lines[2]["sha256"], "3660315a9af3df255d8f19ab077e4797822b41488a0e2a04bc6af71213c23274");

  const CliRun unfollowed = RunWith({"--json", "--insecure", base + "/a/start"});
  const auto line = JsonLines(unfollowed.out).at(0);
  EXPECT_EQ(line["error"]["kind"], "EIdHTTPProtocolException");
  EXPECT_EQ(line["error"]["message"], "HTTP/1.1 302 Found");
  EXPECT_EQ(line["http"]["status"], 302);
  EXPECT_FALSE(line.contains("final_url"));
  EXPECT_FALSE(line.contains("sha256"));
  EXPECT_EQ(unfollowed.err.find("pagesentry-check: warning: " + base +
                                "/a/start: TLS certificates are not verified (--insecure)\n"),
            0u)
      << unfollowed.err;
  const std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_TRUE(requests[1].starts_with("GET /a/next/page?x HTTP/1.1\r\n")) << requests[1];
  EXPECT_NE(requests[1].find("\r\nCookie: s=1\r\n"), std::string::npos) << requests[1];
}

TEST_F(CliTest, UsageErrorsNameTheProblemOnOneLine) {
  const struct {
    std::vector<std::string> args;
    std::string problem;
  } cases[] = {
      {{}, "no target given"},
      {{"--json", "--raw", "x"}, "--json and --raw exclude each other"},
      {{"--raw", "--explain", "x"}, "--raw prints nothing but the warnings"},
      {{"--bogus", "x"}, "unknown option --bogus"},
      {{"-f"}, "--file needs a value"},
      {{"--json=yes", "x"}, "--json takes no value"},
      {{"--skip", "114", "x"}, "--skip: '114' is neither a rule number (1-113) nor a kind"},
      {{"--skip=wkNoSuchKind", "x"},
       "--skip: 'wkNoSuchKind' is neither a rule number (1-113) nor a kind"},
      {{"--color", "sometimes", "x"}, "--color needs auto, always or never, not 'sometimes'"},
      {{"--timeout", "-1", "x"}, "--timeout needs a number of seconds, not '-1'"},
      {{"--threads", "0", "x"}, "--threads needs a count from 1 to 1024, not '0'"},
      {{"--jobs=1025", "x"}, "--jobs needs a count from 1 to 1024, not '1025'"},
      {{"--per-host", "two", "x"}, "--per-host needs a count from 1 to 1024, not 'two'"},
      {{"--list", "-", "-"}, "standard input cannot be both a list and a page"},
      {{"--max-redirs", "-1", "x"}, "--max-redirs needs a count from 0 to 1000, not '-1'"},
      {{"-L", "--cacert"}, "--cacert needs a value"},
      {{"-4", "--ipv6", "x"}, "--ipv4 and --ipv6 exclude each other"},
      {{"-46", "x"}, "--ipv4 and --ipv6 exclude each other"},
      // An unknown option is named as unknown, whatever value it was given.
      {{"--format=json", "x"}, "unknown option --format"},
      {{"-qx", "y"}, "unknown option -x"},
      {{"-j"}, "--threads needs a value"},
      {{"-qj0", "x"}, "--threads needs a count from 1 to 1024, not '0'"},
      {{"-j", "-q", "x"}, "--threads needs a count from 1 to 1024, not '-q'"},
      {{"-lc", "x"}, "-l (--files-with-matches) and -c (--count) exclude each other"},
      {{"-l", "--json", "x"}, "-l (--files-with-matches) and --json exclude each other"},
      {{"--count", "--raw", "x"}, "-c (--count) and --raw exclude each other"},
      {{"--explain", "-qc", "x"}, "-c (--count) and --explain exclude each other"},
      {{"--cdxj", "-l", "x"}, "-l (--files-with-matches) and --cdxj exclude each other"},
  };
  for (const auto& c : cases) {
    const CliRun run = RunWith(c.args);
    EXPECT_EQ(run.status, kExitFailure) << c.problem;
    EXPECT_EQ(run.err, "pagesentry-check: " + c.problem + "\nTry 'pagesentry-check --help'.\n");
    EXPECT_EQ(run.out, "");
  }
  const CliRun help = RunWith({"--help"});
  EXPECT_EQ(help.status, kExitNoWarnings);
  EXPECT_NE(help.out.find("Examples:"), std::string::npos);
  for (const char* version : {"--version", "-V"}) {
    const CliRun run = RunWith({version});
    EXPECT_EQ(run.out, "pagesentry-check " PAGESENTRY_VERSION "\n");
  }
}

// Short options are read as getopt reads them, each reported in its long spelling (what
// --print-targets passes on); words that are values or targets are never taken apart.
TEST_F(CliTest, ShortOptionsBundleAsGetoptReadsThem) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> check_arguments;
    std::vector<std::string> targets;
  } cases[] = {
      {{"-qL", "x"}, {"--quiet", "--location"}, {"x"}},
      {{"-qj4", "x"}, {"--quiet", "--threads=4"}, {"x"}},
      {{"-j4", "x"}, {"--threads=4"}, {"x"}},
      {{"-j", "4", "x"}, {"--threads=4"}, {"x"}},
      {{"-qo", "out", "x"}, {"--quiet", "--output=out"}, {"x"}},
      {{"-oqL", "x"}, {"--output=qL"}, {"x"}},
      {{"-l0", "x"}, {"--files-with-matches"}, {"x"}},
      {{"-Lf", "-qL"}, {"--location"}, {"-qL"}},
      {{"-o", "-qL", "x"}, {"--output=-qL"}, {"x"}},
      {{"--list", "-qL", "-j", "2"}, {"--threads=2"}, {"-qL"}},
      {{"-c", "--", "-qL"}, {"--count"}, {"-qL"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const CliOptions options = ParseCommandLine(c.args);
    EXPECT_EQ(options.check_arguments, c.check_arguments);
    std::vector<std::string> targets;
    for (const TargetArgument& target : options.targets) targets.push_back(target.name);
    EXPECT_EQ(targets, c.targets);
  }
  EXPECT_EQ(ParseCommandLine({"-qj4", "x"}).threads, 4u);
  EXPECT_TRUE(ParseCommandLine({"-l0", "x"}).target_options.null_separated);
}

// Without a target, a page piped in is read as grep reads it; at a terminal that is a
// mistake, said at once rather than waited on.
TEST_F(CliTest, NoTargetReadsAPipedPage) {
  const CliOptions piped = ParseCommandLine({"--json"}, false);
  ASSERT_EQ(piped.targets.size(), 1u);
  EXPECT_EQ(piped.targets[0].name, "-");
  EXPECT_THROW(ParseCommandLine({"--json"}, true), UsageError);
  const std::string out_path = (dir_ / "out").string();
  const std::string command =
      "printf '<iframe>' | " + std::string(PAGESENTRY_CHECK_BINARY) + " -c > " + out_path;
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kExitWarnings);
  std::ifstream in(out_path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "-:1\n");
}

// -l and -c print names (and counts) as grep does, ended by NUL with -0; failures still
// go to standard error and the exit status is that of the run.
TEST_F(CliTest, NamesAndCountsOfTargets) {
  const std::string one = File("one.html", "<iframe>");
  const std::string two = File("two.html", "<iframe>ftp://");
  const std::string none = File("none.html", "quiet");
  const std::string odd = File("new\nline.html", "<iframe>");
  const std::string missing = (dir_ / "missing.html").string();
  const struct {
    std::vector<std::string> args;
    std::string out;
    int status;
  } cases[] = {
      {{"-l", one, none, two}, one + "\n" + two + "\n", kExitWarnings},
      {{"-c", one, none, two}, one + ":1\n" + none + ":0\n" + two + ":2\n", kExitWarnings},
      {{"-c", "--only-findings", one, none}, one + ":1\n", kExitWarnings},
      {{"-c", "--skip", "wkIframeUse", one}, one + ":0\n", kExitNoWarnings},
      {{"-l", none}, "", kExitNoWarnings},
      {{"-lq", one}, "", kExitWarnings},
      {{"-l", "--exit-zero", one}, one + "\n", kExitNoWarnings},
      {{"-l", one, missing}, one + "\n", kExitFailure},
      {{"-l0", one, two}, one + '\0' + two + '\0', kExitWarnings},
      {{"-0c", one}, one + '\0' + "1\n", kExitWarnings},
      // A name is escaped on a line, but given byte for byte where NULs end the names.
      {{"-l", odd}, (dir_ / "new\\x0aline.html").string() + "\n", kExitWarnings},
      {{"-l0", odd}, odd + '\0', kExitWarnings},
      {{"-l", "--color=always", one}, "\x1b[35m" + one + "\x1b[0m\n", kExitWarnings},
  };
  for (const auto& c : cases) {
    const CliRun run = RunWith(c.args);
    EXPECT_EQ(run.out, c.out) << c.args.front();
    EXPECT_EQ(run.status, c.status) << c.args.front();
  }
  const CliRun failed = RunWith({"-c", missing});
  EXPECT_EQ(failed.out, "");
  EXPECT_TRUE(failed.err.starts_with("pagesentry-check: " + missing + ": Cannot open file"))
      << failed.err;
  // A name that -l gives is one a later run takes as it is.
  const CliRun listed = RunWith({"-l0", one, none, two});
  const std::string list = File("list", listed.out);
  EXPECT_EQ(RunWith({"-c", "-0", "--list", list}).out, one + '\0' + "1\n" + two + '\0' + "2\n");
}

// NO_COLOR turns off the colours of --color=auto on a terminal; --color=always keeps them.
TEST_F(CliTest, NoColorLeavesAutoUncoloured) {
  const std::string one = File("one.html", "<iframe>");
  const struct {
    std::vector<std::string> args;
    bool no_color;
    bool coloured;
  } cases[] = {
      {{one}, false, true},
      {{one}, true, false},
      {{"--color=always", one}, true, true},
      {{"--color=never", one}, false, false},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    std::ostringstream err;
    CliStreams streams{out, err, true, false};
    streams.no_color = c.no_color;
    RunCli(c.args, streams);
    EXPECT_EQ(out.str().find("\x1b[35m") != std::string::npos, c.coloured)
        << c.args.front() << " NO_COLOR " << c.no_color;
  }
}

TEST_F(CliTest, StandardInputStandsInForABody) {
  const std::string out_path = (dir_ / "out").string();
  const std::string command = "printf 'a\\rb\\n<iframe>' | " +
                              std::string(PAGESENTRY_CHECK_BINARY) + " --json - > " + out_path;
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kExitWarnings);
  std::ifstream in(out_path);
  const auto lines = JsonLines(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["target"], "-");
  EXPECT_EQ(lines[0]["bytes"], 14);
  EXPECT_EQ(lines[0]["warnings"][0]["patterns"][0]["line"], 3);
}

// Output that cannot be written is a failure; a reader that goes away ends the run at
// once instead of letting it fetch every remaining page for nobody.
TEST_F(CliTest, OutputThatCannotBeWrittenEndsTheRun) {
  const std::string page = File("page.html", "<iframe>");
  const std::string err_path = (dir_ / "err").string();
  int status = std::system(
      (std::string(PAGESENTRY_CHECK_BINARY) + " --json " + page + " >/dev/full 2>" + err_path)
          .c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kExitFailure);
  std::ifstream err(err_path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(err), {}),
            "pagesentry-check: cannot write the output: No space left on device\n");

  using testing::Pause;
  using testing::ReadRequest;
  using testing::Send;
  testing::Script slow;
  for (int i = 0; i < 5; ++i) {
    slow.push_back(ReadRequest());
    slow.push_back(Pause(std::chrono::milliseconds(400)));
    slow.push_back(Send("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n<iframe>"));
  }
  testing::ScriptedServer server({slow});
  std::string command = std::string(PAGESENTRY_CHECK_BINARY);
  for (int i = 0; i < 5; ++i) {
    command += " http://127.0.0.1:" + std::to_string(server.Port()) + "/" + std::to_string(i);
  }
  status = std::system((command + " | head -c1 >/dev/null").c_str());
  ASSERT_TRUE(WIFEXITED(status));
  // The first line ends head; the next write ends the run (a loaded machine may let one
  // more fetch start before head is gone), long before the fifth page.
  EXPECT_LT(server.Requests().size(), 5u);
}

// A body is at most as large from a file or standard input as from a server: the same
// bound and the same failure, and the run goes on with the next target.
TEST_F(CliTest, FilesAndStandardInputKeepTheBodyBound) {
  const std::string sparse = (dir_ / "sparse").string();
  ASSERT_EQ(truncate(File("sparse", "").c_str(), (off_t{1} << 30) + 1), 0);
  const std::string quiet = File("quiet.html", "quiet");
  const CliRun run = RunWith({"--json", sparse, quiet});
  EXPECT_EQ(run.status, kExitFailure);
  const auto lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["error"]["kind"], "EStreamError");
  EXPECT_EQ(lines[0]["error"]["message"], "メモリストリームの拡大中にメモリが足りなくなりました");
  EXPECT_EQ(lines[1]["ok"], true);
  // An endless device is cut at the bound as it is read (a smaller bound keeps this quick).
  try {
    ByteBuffer block;
    FileBody zero("/dev/zero", false, block, kFileBlockBytes, 3 << 20);
    TakeBody(zero, true, false);
    ADD_FAILURE() << "read /dev/zero to its end";
  } catch (const EStreamError& e) {
    EXPECT_EQ(e.Message(), messages::StreamGrowFailed());
  }
}

// AddressSanitizer reserves its shadow memory at start, far beyond any `ulimit -v` that
// would make the page run out; GCC and clang announce it in different macros.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PAGESENTRY_UNDER_ASAN 1
#endif
#endif
#if !defined(__SANITIZE_ADDRESS__) && !defined(PAGESENTRY_UNDER_ASAN)
// Memory that runs out on the first target still gives that target's own text, and the
// next target runs (the texts need no memory of their own to be made).
TEST_F(CliTest, RunningOutOfMemoryFirstIsReportedInItsOwnWords) {
  const std::string quiet = File("quiet.html", "<iframe>");
  const std::string err_path = (dir_ / "err").string();
  const std::string command = "ulimit -v 400000; " + std::string(PAGESENTRY_CHECK_BINARY) +
                              " -q -f /dev/zero " + quiet + " 2>" + err_path;
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kExitFailure);
  std::ifstream err(err_path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(err), {}),
            "pagesentry-check: /dev/zero: メモリストリームの拡大中にメモリが足りなくなりました\n");
}
#endif

// A body that is an RTF document shows only its text, as in the window; the line says so,
// and --as-plain inspects the markup too.
TEST_F(CliTest, RichTextBodiesSayHowTheyWereLoaded) {
  const std::string rtf = File("page.rtf", R"({\rtf1{\*\x <iframe src=x>}hello})");
  auto lines = JsonLines(RunWith({"--json", rtf}).out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["loaded_as"], "rtf");
  EXPECT_EQ(lines[0]["bytes"], 5);
  EXPECT_EQ(lines[0]["rtf_left_out"], 33 - 5);
  EXPECT_TRUE(lines[0]["warnings"].empty());
  lines = JsonLines(RunWith({"--json", "--as-plain", rtf}).out);
  EXPECT_EQ(lines[0]["loaded_as"], "plain");
  EXPECT_EQ(lines[0]["warnings"][0]["kind"], "wkIframeUse");
  EXPECT_NE(RunWith({rtf}).out.find("  note: taken as rich text; the source text leaves out 28 "
                                    "bytes of the body (--as-plain inspects them)\n"),
            std::string::npos);
}

// --report writes the run's summary page beside the lines; a page that cannot be written
// is a failure of the run.
TEST_F(CliTest, ReportWritesTheRunsSummaryPage) {
  const std::string iframe = File("iframe.html", "<iframe>");
  const std::string quiet = File("quiet.html", "quiet");
  const std::string page = (dir_ / "report.html").string();
  const CliRun run = RunWith({"-q", "--report", page, iframe, quiet});
  EXPECT_EQ(run.status, kExitWarnings) << run.err;
  std::ifstream in(page);
  const std::string html(std::istreambuf_iterator<char>(in), {});
  EXPECT_TRUE(html.starts_with("<!DOCTYPE html>"));
  EXPECT_NE(html.find("wkIframeUse"), std::string::npos);
  EXPECT_NE(html.find("iframe.html"), std::string::npos);
  const std::string nowhere = (dir_ / "no-such-folder" / "report.html").string();
  const CliRun failed = RunWith({"-q", "--report", nowhere, quiet});
  EXPECT_EQ(failed.status, kExitFailure);
  EXPECT_TRUE(failed.err.starts_with("pagesentry-check: " + nowhere + ": ")) << failed.err;
}

// The summary page of --report counts each result as its JSON line says: the figures
// equal those read back from the --json --stats lines of the same run, for a file with
// warnings (some left out by --skip), a clean one, a failure, a name that is no UTF-8 and
// the records of a web archive (one checked, one only counted).
TEST_F(CliTest, ReportCountsWhatTheLinesSay) {
  const auto record = [](std::string_view type, std::string_view block) {
    return "WARC/1.1\r\nWARC-Type: " + std::string(type) +
           "\r\nWARC-Record-ID: <urn:uuid:\xff>\r\nWARC-Target-URI: http://a.test/\r\n"
           "Content-Length: " +
           std::to_string(block.size()) + "\r\n\r\n" + std::string(block) + "\r\n\r\n";
  };
  const std::vector<std::string> targets = {
      File("all.html", "<iframe><script>window.open(location.href)</script>"),
      File("quiet.html", "quiet"),
      (dir_ / "missing.html").string(),
      File("bad\xff.html", "<iframe>"),
      File("crawl.warc", record("response", "HTTP/1.1 200 OK\r\n\r\n<iframe>") +
                             record("request", "GET / HTTP/1.1\r\n\r\n")),
  };
  const std::string page = (dir_ / "report.html").string();
  std::vector<std::string> args = {"--json", "--stats", "--skip", "wkIframeUse", "--report", page};
  args.insert(args.end(), targets.begin(), targets.end());
  const CliRun run = RunWith(args);
  std::ifstream in(page);
  const std::string written(std::istreambuf_iterator<char>(in), {});

  report::ReportBuilder builder;
  report::ReadScanText(run.out, builder);
  std::ostringstream read_back;
  report::WriteHtml(builder.Figures(), {}, read_back);
  EXPECT_EQ(written, read_back.str());
  const report::Totals totals = builder.Figures().totals;
  EXPECT_EQ(totals.results, 5u) << run.out;
  EXPECT_EQ(totals.failed, 1u);
}

}  // namespace
}  // namespace pagesentry
