// pagesentry-check over many targets: what a target word means (and the hint for a host
// written without its scheme), folder walks, lists, the order of results from the pool,
// exit statuses, and what reaches the terminal streams, failure texts included.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "batch/targets.h"
#include "cli/cli.h"
#include "codec/cp932.h"
#include "inspection/inspection.h"
#include "tests/retrieval/scripted_server.h"
#include "tests/support/allocation_meter.h"
#include "tests/support/cli_run.h"

namespace pagesentry {
namespace {

namespace fs = std::filesystem;
using testing::CliRun;
using testing::Outline;
using testing::RunWith;

class BatchTest : public testing::InScratchFolder {
 protected:
  BatchTest() : InScratchFolder("pagesentry-batch-") {}
};

TEST_F(BatchTest, TargetFormsAndWalks) {
  Write("site/a.html", "<iframe>");
  Write("site/b/c.html", "ftp://");
  Write("site/.hidden", "telnet://");
  Write("site/bin.dat", std::string("x\0<iframe>", 10));
  Write("site/Z.html", "");
  fs::create_directory_symlink("b", "site/link");
  fs::create_symlink("a.html", "site/filelink");
  Write("odd/p:/x.html", "<iframe>");
  Write("loop/sub/f.html", "");
  fs::create_directory_symlink("..", "loop/sub/up");
  Write("dangling/ok.html", "");
  fs::create_symlink("nowhere", "dangling/broken");

  const struct {
    std::vector<std::string> args;
    std::vector<std::string> outline;
  } cases[] = {
      // Depth first, byte order (upper case before lower), hidden files included, links
      // and binary files passed over.
      {{"site"}, {"site/.hidden:1", "site/Z.html", "site/a.html:1", "site/b/c.html:1"}},
      {{"site/"}, {"site/.hidden:1", "site/Z.html", "site/a.html:1", "site/b/c.html:1"}},
      {{"--follow", "site"},
       {"site/.hidden:1", "site/Z.html", "site/a.html:1", "site/b/c.html:1", "site/filelink:1",
        "site/link/c.html:1"}},
      {{"--binary", "site/b", "site/bin.dat"}, {"site/b/c.html:1", "site/bin.dat:1"}},
      // A file or link named on the command line is always checked, binary or not.
      {{"site/bin.dat", "site/link"}, {"site/bin.dat:1", "site/link/c.html:1"}},
      // "://" makes a URL; -f makes a file whatever the name.
      {{"odd/p://x.html"}, {"odd/p://x.html!EIdUnknownProtocol"}},
      {{"-f", "odd/p://x.html", "--file=odd/p:/x.html"}, {"odd/p://x.html:1", "odd/p:/x.html:1"}},
      {{"missing.html", "site/a.html"}, {"missing.html!EFOpenError", "site/a.html:1"}},
      // A followed link back into the walk is reported once, never entered.
      {{"--follow", "loop"}, {"loop/sub/f.html", "loop/sub/up!EFOpenError"}},
      {{"dangling"}, {"dangling/ok.html"}},
      {{"--follow", "dangling"}, {"dangling/broken!EFOpenError", "dangling/ok.html"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CliRun run = RunWith(args);
    EXPECT_EQ(Outline(run.out), c.outline) << ::testing::PrintToString(c.args) << run.err;
  }
}

// A folder the walk cannot open (here: its path outgrows PATH_MAX, which stops root too)
// is a failed target, and the walk goes on with the next entry.
TEST_F(BatchTest, AFolderThatCannotBeOpenedIsAFailedTargetAndTheWalkGoesOn) {
  Write("tree/z.html", "");
  const std::string level(200, 'd');
  int fd = open("tree", O_RDONLY | O_DIRECTORY);
  std::string path = "tree";
  for (int depth = 0; depth < 24; ++depth) {
    ASSERT_EQ(mkdirat(fd, level.c_str(), 0755), 0);
    const int inner = openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = inner;
    path += "/" + level;
  }
  close(fd);
  const CliRun run = RunWith({"--json", "tree"});
  const std::vector<std::string> outline = Outline(run.out);
  ASSERT_EQ(outline.size(), 2u) << run.out;
  EXPECT_TRUE(outline[0].ends_with("!EFOpenError")) << outline[0];
  EXPECT_NE(run.err.find("File name too long"), std::string::npos) << run.err;
  EXPECT_EQ(outline[1], "tree/z.html");
  ASSERT_EQ(std::system("rm -rf tree"), 0);  // rm walks by descriptor, deeper than PATH_MAX
}

TEST_F(BatchTest, ListsTakeLineBreaksOrNulBytes) {
  Write("a.html", "<iframe>");
  Write("b c.html", "");
  Write("dir/d.html", "ftp://");
  const std::vector<std::string> expected = {"a.html:1", "b c.html", "dir/d.html:1"};
  const struct {
    const char* name;
    std::string list;
    std::vector<std::string> extra;
  } cases[] = {
      {"LF", "a.html\n\nb c.html\ndir\n", {}},
      {"CR LF, no final break", "a.html\r\nb c.html\r\n\r\ndir", {}},
      {"NUL", std::string("a.html\0b c.html\0\0dir\0", 21), {"-0"}},
  };
  for (const auto& c : cases) {
    Write("list", c.list);
    std::vector<std::string> args = {"--json", "--list", "list"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(Outline(RunWith(args).out), expected) << c.name;
  }
  EXPECT_EQ(Outline(RunWith({"--json", "--list", "no-such-list"}).out),
            std::vector<std::string>{"no-such-list!EFOpenError"});
}

// A list that cannot be read is a failure, never an empty list; an entry that cannot name
// a target as written (longer than any path or URL, holding a NUL, or naming standard input
// when that is the list) is a failed target named by its first bytes, and the list goes on.
// Each name cut to its first bytes and its length, so that a failure shows no megabytes.
std::vector<std::string> Shortened(std::vector<std::string> names) {
  for (std::string& name : names) {
    if (name.size() > 300)
      name = name.substr(0, 300) + "<" + std::to_string(name.size()) + " bytes>";
  }
  return names;
}

TEST_F(BatchTest, RefusedListsAndEntriesAreFailedTargets) {
  using namespace std::string_literals;
  Write("a.html", "<iframe>");
  Write("b", "");
  Write("dir/d.html", "");
  const std::string long_path(kMaxListPathBytes + 1, 'p');
  const std::string long_url = "http://127.0.0.1:1/" + std::string(kMaxListUrlBytes, 'u');
  const std::string cut_path = long_path.substr(0, kShownListEntryBytes) + "...";
  const std::string cut_url = long_url.substr(0, kShownListEntryBytes) + "...";
  // A UTF-8 letter across the cut is not split.
  const std::string letters = std::string(kShownListEntryBytes - 1, 'e') + "\xc3\xa9" + long_path;
  const struct {
    const char* name;
    std::string list;
    std::vector<std::string> args;
    std::vector<std::string> outline;
    std::string err;  // a piece of standard error
  } cases[] = {
      {"a folder",
       "",
       {"--list", "dir"},
       {"dir!EFOpenError"},
       "dir: Cannot read file \"dir\". Is a directory"},
      {"NUL in a line",
       "a.html\nb\0.html\r\nb\n"s,
       {"--list", "list"},
       {"a.html:1", "b\0.html!EFOpenError"s, "b"},
       "b\\x00.html: List entry holds a NUL byte"},
      {"over-long path, over-long URL, a longest path",
       long_path + "\n" + long_url + "\r\n" + letters + "\n" + long_path.substr(1) + "\na.html",
       {"--list", "list"},
       {cut_path + "!EFOpenError", cut_url + "!EFOpenError",
        std::string(kShownListEntryBytes - 1, 'e') + "...!EFOpenError",
        long_path.substr(1) + "!EFOpenError", "a.html:1"},
       cut_url + ": List entry longer than " + std::to_string(kMaxListUrlBytes) + " bytes"},
  };
  for (const auto& c : cases) {
    Write("list", c.list);
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CliRun run = RunWith(args);
    EXPECT_EQ(Shortened(Outline(run.out)), Shortened(c.outline)) << c.name;
    EXPECT_EQ(run.status, kExitFailure) << c.name;
    EXPECT_NE(run.err.find("pagesentry-check: " + c.err + "\n"), std::string::npos)
        << c.name << ": " << run.err.substr(0, 2000);
  }

  // "-" in a list read from standard input; in a list from a file it stays a page.
  const std::string err_path = (dir_ / "err").string();
  const std::string out_path = (dir_ / "out").string();
  const std::string command = "printf 'a.html\\n-\\nb\\n' | " +
                              std::string(PAGESENTRY_CHECK_BINARY) + " --json --list - >" +
                              out_path + " 2>" + err_path;
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kExitFailure);
  std::ifstream out(out_path);
  EXPECT_EQ(Outline(std::string(std::istreambuf_iterator<char>(out), {})),
            (std::vector<std::string>{"a.html:1", "-!EFOpenError", "b"}));
  std::ifstream err(err_path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(err), {}),
            "pagesentry-check: -: Standard input is read as the list; it cannot also be a page\n");
}

// A list line of any length is passed over holding no more than the longest entry: here a
// line of 256 MiB (a hole in a sparse file) between two entries.
TEST_F(BatchTest, AnOverLongListLineIsReadInBoundedMemory) {
  const std::uint64_t line_bytes = std::uint64_t{256} << 20;
  {
    std::ofstream list("list", std::ios::binary);
    list << "a.html\n" << std::string(300, 'p');
    list.seekp(static_cast<std::streamoff>(line_bytes));
    list << "\nb\n";
  }
  TargetSource source({{TargetArgument::Kind::kList, "list"}}, {});
  testing::AllocationMeter meter;
  std::vector<std::string> names;
  while (std::optional<CheckTarget> target = source.Next()) {
    names.push_back(target->name + (target->failure ? "!" : ""));
  }
  EXPECT_LT(meter.Peak(), 4 * kMaxListEntryBytes);
  EXPECT_EQ(Shortened(names), (std::vector<std::string>{
                                  "a.html", std::string(kShownListEntryBytes, 'p') + "...!", "b"}));
}

// Results come out in target order whatever the pool does, and a run split into pieces
// (as xargs -n or parallel -N split one) gives the same lines as one run.
TEST_F(BatchTest, SplitRunsGiveTheLinesOfOneRun) {
  std::vector<std::string> files;
  const std::string bodies[] = {"", "<iframe>", "<script>for(;;)alert(1)", "ftp:// news://",
                                std::string(70000, 'x')};
  for (int i = 0; i < 240; ++i) {
    const std::string name = "t/" + std::to_string(i % 7) + "/" + std::to_string(i) + ".html";
    Write(name, bodies[i % 5] + (i % 11 == 0 ? "\r\n<iframe>" : ""));
  }
  const CliRun whole = RunWith({"--json", "--threads", "4", "t"});
  ASSERT_EQ(whole.status, kExitWarnings);
  EXPECT_EQ(RunWith({"--json", "--threads", "1", "t"}).out, whole.out);
  std::istringstream lines(whole.out);
  std::string pieces;
  std::vector<std::string> piece = {"--json"};
  for (std::string line; std::getline(lines, line);) {
    piece.push_back(nlohmann::json::parse(line)["target"]);
    if (piece.size() == 38) {
      pieces += RunWith(piece).out;
      piece.resize(1);
    }
  }
  if (piece.size() > 1) pieces += RunWith(piece).out;
  EXPECT_EQ(pieces, whole.out);
}

TEST_F(BatchTest, ExitStatusesAndWhatEachOptionPrints) {
  Write("iframe.html", "<IFRAME>");
  Write("quiet.html", "nothing");
  const std::string iframe = cp932::DecodeToUtf8(WarningTexts()[wkIframeUse]);
  const std::string heading = iframe.substr(0, iframe.find("\r\n"));
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"quiet.html"}, kExitNoWarnings, "quiet.html\n  no warnings\n"},
      {{"--only-findings", "quiet.html"}, kExitNoWarnings, ""},
      {{"--only-findings", "quiet.html", "iframe.html", "missing"},
       kExitFailure,
       "iframe.html\n  " + heading + "\n  " + iframe.substr(iframe.find("\r\n") + 2) + "\n"},
      {{"-q", "iframe.html"}, kExitWarnings, ""},
      {{"--exit-zero", "-q", "iframe.html"}, kExitNoWarnings, ""},
      {{"--exit-zero", "-q", "iframe.html", "missing"}, kExitFailure, ""},
      {{"--skip", "107", "iframe.html"}, kExitNoWarnings, "iframe.html\n  no warnings\n"},
      {{"--skip=wkIframeUse", "--raw", "iframe.html"}, kExitNoWarnings, ""},
      {{"--color=always", "--only-findings", "iframe.html"},
       kExitWarnings,
       "\x1b[35miframe.html\x1b[0m\n  \x1b[1;33m" + heading + "\x1b[0m\n  " +
           iframe.substr(iframe.find("\r\n") + 2) + "\n"},
  };
  for (const auto& c : cases) {
    const CliRun run = RunWith(c.args);
    EXPECT_EQ(run.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(run.out, c.out) << ::testing::PrintToString(c.args);
  }
  const CliRun stats = RunWith({"--stats", "-q", "iframe.html", "quiet.html", "missing"});
  EXPECT_NE(stats.err.find("pagesentry-check: 3 targets, 2 checked, 1 failed, 1 with findings, "
                           "0 skipped, 0.0 MB in "),
            std::string::npos)
      << stats.err;
}

// Outside text reaches the terminal streams as one line per failure, its control bytes
// escaped; JSON keeps the exact text.
TEST_F(BatchTest, FailuresPrintAsOneEscapedLine) {
  using testing::ReadRequest;
  using testing::Send;
  using namespace std::string_literals;
  const std::string status_line = "HTTP/1.1 404 \x1b]0;owned\x07\x1b[2J\0gone"s;
  testing::ScriptedServer server(
      {{ReadRequest(), Send(status_line + "\r\nContent-Length: 0\r\n\r\n")}});
  testing::ClosedPort closed;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/\x1b[31m";
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed.Port()) + "/";
  const CliRun run = RunWith({"--json", url, refused, "gopher://x/"});
  EXPECT_EQ(run.err, "pagesentry-check: http://127.0.0.1:" + std::to_string(server.Port()) +
                         "/\\x1b[31m: HTTP/1.1 404 \\x1b]0;owned\\x07\\x1b[2J\\x00gone\n"
                         "pagesentry-check: " +
                         refused +
                         ": Socket Error # 10061 Connection refused.\n"
                         "pagesentry-check: gopher://x/: unsupported scheme: gopher\n");
  std::istringstream lines(run.out);
  std::string first;
  std::getline(lines, first);
  EXPECT_EQ(nlohmann::json::parse(first)["error"]["message"], status_line);
}

TEST_F(BatchTest, TimeoutBoundsEachRead) {
  testing::ScriptedServer server(
      {{testing::ReadRequest(), testing::Pause(std::chrono::milliseconds(5000)),
        testing::Send("HTTP/1.1 200 OK\r\n\r\n")}});
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/";
  EXPECT_EQ(Outline(RunWith({"--json", "--timeout=0.2", url}).out),
            std::vector<std::string>{url + "!EIdReadTimeout"});
}

// Failures whose own text says little on a command line get the command line's words on
// standard error; their JSON lines keep the kind and text as raised, which the report
// and the window read.
TEST_F(BatchTest, FailuresSayWhatToDoOnStandardError) {
  using testing::Pause;
  using testing::ReadRequest;
  using testing::Send;
  const std::string moved =
      "HTTP/1.1 301 Moved Permanently\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n";
  const auto stalled = [] {
    return testing::Script{ReadRequest(), Pause(std::chrono::milliseconds(3000)),
                           Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")};
  };
  testing::ScriptedServer server(
      {{ReadRequest(), Send(moved)},
       {ReadRequest(), Send("HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n")},
       {ReadRequest(), Send(moved)},
       stalled(),
       stalled()});
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/";
  const struct {
    std::vector<std::string> args;
    std::string kind;
    std::string message;  // of the JSON line
    std::string text;     // on standard error
  } cases[] = {
      {{"ftp://127.0.0.1/x"}, "EIdUnknownProtocol", "", "unsupported scheme: ftp"},
      {{"GoPher://x"}, "EIdUnknownProtocol", "", "unsupported scheme: gopher"},
      {{"://x"}, "EIdUnknownProtocol", "", "EIdUnknownProtocol"},
      // A redirect -L would follow says so; one without a Location is only its status.
      {{url + "a"},
       "EIdHTTPProtocolException",
       "HTTP/1.1 301 Moved Permanently",
       "HTTP/1.1 301 Moved Permanently (use -L to follow)"},
      {{url + "a"}, "EIdHTTPProtocolException", "HTTP/1.1 302 Found", "HTTP/1.1 302 Found"},
      {{"-L", "--max-redirs=0", url + "a"},
       "ERedirectError",
       "Too many redirects: more than 0 followed",
       "Too many redirects: more than 0 followed"},
      // The bound on one read and the bound on the whole check read apart.
      {{"--timeout=0.2", url}, "EIdReadTimeout", "Read Timeout", "Read Timeout"},
      {{"--max-time=0.25", url},
       "EIdReadTimeout",
       "Read Timeout",
       "the whole check took longer than 0.25 s"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CliRun run = RunWith(args);
    const auto line = nlohmann::json::parse(run.out);
    EXPECT_EQ(line["error"]["kind"], c.kind) << c.text;
    EXPECT_EQ(line["error"]["message"], c.message) << c.text;
    EXPECT_EQ(run.err, "pagesentry-check: " + c.args.back() + ": " + c.text + "\n");
  }
}

// A word that names no file but looks like a host gets a hint on how to write its URL.
TEST_F(BatchTest, AMissingFileThatLooksLikeAHostSaysHowToWriteTheUrl) {
  const struct {
    std::string_view word;
    bool host;
  } words[] = {
      {"example.com", true},
      {"www.example.html", true},
      {"localhost", true},
      {"LOCALHOST:8080", true},
      {"127.0.0.1/x", true},
      {"site.test:80/a", true},
      {"backup.old/index.html", true},
      {"page.html", false},
      {"notes.md", false},
      {"archive.tar.gz", false},
      {"site/page.html", false},
      {"300.1.1.1", false},
      {"1.2.3.4.5", false},
      {"localhost:", false},
      {"localhost:http", false},
      {"-", false},
      {"", false},
      {"./example.com", false},
      {"-bad-.com", false},
      {"a..com", false},
  };
  for (const auto& [word, host] : words) EXPECT_EQ(LooksLikeHost(word), host) << word;

  Write("present.com", "<iframe>");
  const CliRun run =
      RunWith({"--json", "example.com", "localhost:8080", "present.com", "page.html"});
  EXPECT_EQ(Outline(run.out),
            (std::vector<std::string>{"example.com!EFOpenError", "localhost:8080!EFOpenError",
                                      "present.com:1", "page.html!EFOpenError"}));
  EXPECT_EQ(run.err,
            "pagesentry-check: example.com: Cannot open file \"example.com\". No such file; for "
            "a URL write http://example.com\n"
            "pagesentry-check: localhost:8080: Cannot open file \"localhost:8080\". No such file; "
            "for a URL write http://localhost:8080\n"
            "pagesentry-check: page.html: Cannot open file \"page.html\". No such file or "
            "directory\n");
}

}  // namespace
}  // namespace pagesentry
