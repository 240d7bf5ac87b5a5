// The command line over IPv6 against real servers on ::1: URLs naming an address in
// brackets, names that resolve to IPv6 only or to both families (through the system's own
// look-up, in a mount namespace holding a hosts file of the test's), -4 and -6 on each,
// and https to an address checked against the certificate's IP address, without SNI.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/messages.h"
#include "tests/retrieval/nginx_server.h"
#include "tests/retrieval/python_http_server.h"
#include "tests/retrieval/scripted_server.h"
#include "tests/retrieval/test_ca.h"
#include "tests/support/cli_run.h"

namespace pagesentry {
namespace {

using testing::CliRun;
using testing::JsonLines;
using testing::RunWith;

// A result line in short: "ok REMOTE" for a page, "KIND: MESSAGE" for a failure.
std::string Summary(const nlohmann::json& line) {
  if (line["ok"]) return "ok " + line["http"]["remote"].get<std::string>();
  return line["error"]["kind"].get<std::string>() + ": " +
         line["error"]["message"].get<std::string>();
}

// `text` with "{4}" and "{6}" made the ports of the servers on 127.0.0.1 and ::1.
std::string WithPorts(std::string text, std::uint16_t v4, std::uint16_t v6) {
  for (const auto& [mark, port] : {std::pair{"{4}", v4}, std::pair{"{6}", v6}}) {
    for (std::size_t at; (at = text.find(mark)) != std::string::npos;) {
      text.replace(at, 3, std::to_string(port));
    }
  }
  return text;
}

struct Row {
  std::vector<std::string> options;
  std::string url;       // "{4}", "{6}": the ports of the servers
  std::string expected;  // as Summary gives it
};

const std::string kRefused = "EIdSocketError: Socket Error # 10061\r\nConnection refused.";

class Ipv6Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 on the loopback interface";
    v4_ = std::make_unique<tests::PythonHttpServer>();
    v6_ = std::make_unique<tests::PythonHttpServer>("::1");
    // Nothing listens on ::1 at the IPv4 server's port, so a client that tries ::1 first
    // there must go on to 127.0.0.1.
    ASSERT_NE(v4_->Port(), v6_->Port());
    v4_->WritePage("page.html", "<p>quiet</p>");
    v6_->WritePage("page.html", "<p>quiet</p>");
  }
  std::string Url(const std::string& text) const {
    return WithPorts(text, v4_->Port(), v6_->Port());
  }

  std::unique_ptr<tests::PythonHttpServer> v4_;
  std::unique_ptr<tests::PythonHttpServer> v6_;
};

// Addresses written in the URL, with and without -4 / -6; URLs that spell one address two
// ways go through the lanes like any others.
TEST_F(Ipv6Test, LiteralsInBracketsUnderEachFamilyOption) {
  const Row rows[] = {
      {{}, "http://[::1]:{6}/page.html", "ok [::1]:{6}"},
      {{}, "http://[0:0::1]:{6}/page.html", "ok [::1]:{6}"},
      {{"-6"}, "http://[::1]:{6}/page.html", "ok [::1]:{6}"},
      {{"--ipv6"}, "http://[::1]:{6}/page.html", "ok [::1]:{6}"},
      {{"-4"},
       "http://[::1]:{6}/page.html",
       "EIdSocketError: ::1 is an IPv6 address, and --ipv4 allows IPv4 only"},
      {{"-4"}, "http://127.0.0.1:{4}/page.html", "ok 127.0.0.1:{4}"},
      {{"-6"},
       "http://127.0.0.1:{4}/page.html",
       "EIdSocketError: 127.0.0.1 is an IPv4 address, and --ipv6 allows IPv6 only"},
      {{},
       "http://[::1:{6}/page.html",
       "EIdException: " + std::string(messages::kInvalidBracketedHost)},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), row.options.begin(), row.options.end());
    args.push_back(Url(row.url));
    const CliRun run = RunWith(args);
    const auto lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), 1u) << row.url << run.err;
    EXPECT_EQ(Summary(lines[0]), Url(row.expected)) << row.url;
  }
  // Many URLs of one address, spelt two ways, over any number of lanes.
  for (const char* jobs : {"1", "8"}) {
    std::vector<std::string> args = {"--json", "--jobs", jobs};
    for (int i = 0; i < 20; ++i) {
      args.push_back(
          Url(i % 2 == 0 ? "http://[::1]:{6}/page.html?" : "http://[0::1]:{6}/page.html?") +
          std::to_string(i));
    }
    const CliRun run = RunWith(args);
    EXPECT_EQ(run.status, kExitNoWarnings) << run.err;
    for (const auto& line : JsonLines(run.out)) EXPECT_EQ(Summary(line), Url("ok [::1]:{6}"));
  }
}

// Names through the system's look-up: "only6.test" has ::1 alone, "both.test" ::1 and
// 127.0.0.1. The hosts file is the test's own, bound over /etc/hosts in a mount namespace
// of the run alone, which needs root (CI and the development machines run as root).
TEST_F(Ipv6Test, NamesResolveToTheFamiliesAllowed) {
  if (std::system("unshare --mount true 2>/dev/null") != 0) {
    GTEST_SKIP() << "cannot make a mount namespace (unshare --mount needs root)";
  }
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("pagesentry-ipv6-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "hosts") << "127.0.0.1 localhost\n::1 only6.test both.test\n"
                                  "127.0.0.1 both.test\n";
  const Row rows[] = {
      {{}, "http://only6.test:{6}/page.html", "ok [::1]:{6}"},
      {{"-6"}, "http://only6.test:{6}/page.html", "ok [::1]:{6}"},
      // Asked for IPv4 addresses, glibc's reader of the hosts file gives 127.0.0.1 for a
      // line of ::1: -4 connects there, never to ::1, where the server is.
      {{"-4"}, "http://only6.test:{6}/page.html", kRefused},
      // Whichever address the look-up puts first, the one that answers is reached.
      {{}, "http://both.test:{4}/page.html", "ok 127.0.0.1:{4}"},
      {{}, "http://both.test:{6}/page.html", "ok [::1]:{6}"},
      {{"-4"}, "http://both.test:{4}/page.html", "ok 127.0.0.1:{4}"},
      {{"-4"}, "http://both.test:{6}/page.html", kRefused},
      {{"-6"}, "http://both.test:{4}/page.html", kRefused},
  };
  for (const Row& row : rows) {
    std::string command = "unshare --mount sh -c 'mount --bind \"$0\" /etc/hosts && exec \"$@\"' " +
                          (dir / "hosts").string() + " " PAGESENTRY_CHECK_BINARY " --json";
    for (const std::string& option : row.options) command += " " + option;
    command += " " + Url(row.url) + " > " + (dir / "out").string();
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status)) << command;
    std::ifstream in(dir / "out");
    const auto lines = JsonLines(std::string(std::istreambuf_iterator<char>(in), {}));
    ASSERT_EQ(lines.size(), 1u) << command;
    EXPECT_EQ(Summary(lines[0]), Url(row.expected)) << command;
  }
  std::filesystem::remove_all(dir);
}

// https to [::1]: the certificate must hold the address (IP:::1), and no SNI goes out for
// an address, as for 127.0.0.1.
TEST(Ipv6TlsTest, HttpsToALiteralChecksTheAddressAndSendsNoSni) {
  if (!testing::HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 on the loopback interface";
  std::unique_ptr<tests::TestCa> ca;
  std::unique_ptr<tests::NginxServer> nginx;
  try {
    ca = std::make_unique<tests::TestCa>("Pagesentry Test CA");
    nginx = std::make_unique<tests::NginxServer>(
        std::vector<tests::TlsSite>{ca->Issue("v6", "IP:::1"),
                                    ca->Issue("v4", "IP:127.0.0.1,DNS:localhost")},
        true);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  nginx->WritePage("plain.html", "<p>quiet</p>");
  const std::string v6 = std::to_string(nginx->TlsPort(0));
  const std::string v4 = std::to_string(nginx->TlsPort(1));
  const CliRun run = RunWith(
      {"--json", "--cacert", ca->Certificate(), "https://[::1]:" + v6 + "/plain.html?address",
       "https://[::1]:" + v4 + "/plain.html?other", "https://127.0.0.1:" + v6 + "/plain.html?v4"});
  const auto lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 3u) << run.err;
  EXPECT_EQ(Summary(lines[0]), "ok [::1]:" + v6);
  EXPECT_EQ(Summary(lines[1]), "ETLSError: TLS error: IP address mismatch");
  EXPECT_EQ(Summary(lines[2]), "ETLSError: TLS error: IP address mismatch");
  EXPECT_EQ(nginx->WaitForLogEntry("/plain.html?address").server_name, "-");
}

}  // namespace
}  // namespace pagesentry
