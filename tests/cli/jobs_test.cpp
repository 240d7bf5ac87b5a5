// URLs of many hosts in one run: the bounds on connections, the order of the lines, and
// what each host sees (its URLs in order on one connection, with the cookies it set).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "tests/retrieval/many_host_server.h"
#include "tests/retrieval/scripted_server.h"

namespace pagesentry {
namespace {

struct CliRun {
  int status;
  std::string out;
  std::string err;
};

CliRun RunWith(std::vector<std::string> args) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = RunCli(args, out, err);
  return {status, out.str(), err.str()};
}

std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The requests each host received, in order of arrival.
std::map<std::string, std::vector<testing::HostRequest>> ByHost(
    const std::vector<testing::HostRequest>& requests) {
  std::map<std::string, std::vector<testing::HostRequest>> by_host;
  for (const testing::HostRequest& request : requests) by_host[request.host].push_back(request);
  return by_host;
}

TEST(JobsTest, ConnectionsStayWithinJobsAndPerHost) {
  constexpr int kHosts = 4;
  constexpr int kUrlsPerHost = 6;
  const struct {
    unsigned jobs;
    unsigned per_host;
    int least_overall;  // the peaks a run of these bounds reaches for sure
    int least_per_host;
  } cases[] = {
      {1, 1, 1, 1}, {2, 1, 2, 1}, {8, 1, 2, 1}, {3, 3, 2, 1}, {8, 2, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("--jobs " + std::to_string(c.jobs) + " --per-host " + std::to_string(c.per_host));
    testing::ManyHostServer server(kHosts);
    std::vector<std::string> args = {"--json", "--jobs", std::to_string(c.jobs), "--per-host",
                                     std::to_string(c.per_host)};
    for (int i = 0; i < kUrlsPerHost; ++i) {
      for (int host = 1; host <= kHosts; ++host) {
        args.push_back(server.Url(host, "/d40/" + std::to_string(i)));
      }
    }
    const CliRun run = RunWith(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(server.Requests().size(), std::size_t{kHosts * kUrlsPerHost});
    EXPECT_LE(server.PeakPerHost(), static_cast<int>(c.per_host));
    EXPECT_LE(server.PeakOverall(), static_cast<int>(c.jobs));
    EXPECT_GE(server.PeakOverall(), c.least_overall);
    EXPECT_GE(server.PeakPerHost(), c.least_per_host);
  }
}

// `out` with the time each exchange took left out: the one field of a line that differs
// from run to run.
std::string WithoutElapsed(const std::string& out) {
  static const std::regex elapsed(R"("elapsed_ms":[0-9]+)");
  return std::regex_replace(out, elapsed, R"("elapsed_ms":0)");
}

// Any --jobs gives the lines of --jobs 1, whatever answers first: slow and quick hosts,
// statuses, a closed connection, a refused connect, a URL that cannot be read, pages with
// and without findings, and files in between.
TEST(JobsTest, EveryJobsCountGivesTheSameLines) {
  testing::ManyHostServer server(6);
  testing::ClosedPort closed;
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed.Port()) + "/";
  std::vector<std::string> targets;
  for (int i = 0; i < 60; ++i) {
    const int host = 1 + i % 6;
    std::string path = "/" + std::to_string(i);
    if (host == 1) path = "/d60" + path;  // a slow host at the head holds the others' lines
    if (i % 7 == 3) path += "/w";
    if (i % 11 == 5) path += "/s404";
    if (i % 13 == 8) path += "/x";
    if (i % 5 == 2) path = "/d" + std::to_string(i % 3 * 15) + path;
    targets.push_back(server.Url(host, path));
    if (i % 17 == 4) targets.push_back(refused);
    if (i % 19 == 6) targets.push_back("gopher://x/");
    if (i % 23 == 9) targets.push_back(PAGESENTRY_TEST_DATA "/all-patterns.html");
  }
  for (const std::vector<std::string>& format :
       {std::vector<std::string>{"--json"}, std::vector<std::string>{"--explain"}}) {
    const CliRun one = RunWith(With(With(format, {"--jobs", "1"}), targets));
    EXPECT_EQ(one.status, 2);
    EXPECT_GT(std::count(one.out.begin(), one.out.end(), '\n'), 60);
    for (const char* jobs : {"2", "8", "32"}) {
      SCOPED_TRACE(format[0] + std::string(" --jobs ") + jobs);
      const CliRun many = RunWith(With(With(format, {"--jobs", jobs}), targets));
      EXPECT_EQ(many.status, one.status);
      EXPECT_EQ(WithoutElapsed(many.out), WithoutElapsed(one.out));
      EXPECT_EQ(many.err, one.err);
    }
  }
}

// Each host gets its URLs in target order over one connection, carrying the cookies it
// set on the way and none that another host set, while other hosts run alongside.
TEST(JobsTest, EachHostSeesItsUrlsInOrderOnOneConnectionWithItsCookies) {
  constexpr int kHosts = 5;
  testing::ManyHostServer server(kHosts);
  std::vector<std::string> args = {"--json", "--jobs", "8"};
  for (int i = 0; i < 8; ++i) {
    for (int host = 1; host <= kHosts; ++host) {
      std::string path = "/d" + std::to_string((host * 7 + i * 3) % 20) + "/" + std::to_string(i);
      if (i == 2) path += "/ch" + std::to_string(host) + "=" + std::to_string(i);
      args.push_back(server.Url(host, path));
    }
  }
  EXPECT_EQ(RunWith(args).status, 0);
  const auto by_host = ByHost(server.Requests());
  ASSERT_EQ(by_host.size(), std::size_t{kHosts});
  EXPECT_GE(server.PeakOverall(), 2);
  for (const auto& [host, requests] : by_host) {
    SCOPED_TRACE(host);
    ASSERT_EQ(requests.size(), 8u);
    const std::string number = host.substr(host.rfind('.') + 1);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].connection, requests[0].connection);
      EXPECT_TRUE(requests[i].path.ends_with("/" + std::to_string(i)) ||
                  requests[i].path.find("/" + std::to_string(i) + "/c") != std::string::npos)
          << requests[i].path;
      EXPECT_EQ(requests[i].cookie, i <= 2 ? "" : "h" + number + "=2");
    }
  }
}

// With one connection the URLs go one after another in target order, whatever the hosts:
// the run of a single lane.
TEST(JobsTest, OneJobFetchesInTargetOrder) {
  testing::ManyHostServer server(3);
  std::vector<std::string> args = {"--json", "--jobs", "1"};
  std::vector<std::string> expected;
  for (int i = 0; i < 12; ++i) {
    const std::string path = "/" + std::to_string(i);
    args.push_back(server.Url(1 + (i * i) % 3, path));
    expected.push_back(path);
  }
  EXPECT_EQ(RunWith(args).status, 0);
  std::vector<std::string> paths;
  for (const testing::HostRequest& request : server.Requests()) paths.push_back(request.path);
  EXPECT_EQ(paths, expected);
  EXPECT_EQ(server.PeakOverall(), 1);
}

// Output that cannot be written ends the run: URLs not started are dropped, and the run
// returns once each lane has ended the URL it was fetching.
TEST(JobsTest, OutputThatCannotBeWrittenStopsEveryLane) {
  struct Full : std::streambuf {
    int_type overflow(int_type) override { return traits_type::eof(); }
    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
  } full;
  std::ostream out(&full);
  std::ostringstream err;
  testing::ManyHostServer server(4);
  std::vector<std::string> args = {"--jobs", "4"};
  for (int i = 0; i < 8; ++i) {
    for (int host = 1; host <= 4; ++host) {
      args.push_back(server.Url(host, "/d100/" + std::to_string(i)));
    }
  }
  EXPECT_EQ(RunCli(args, out, err), kExitFailure);
  EXPECT_EQ(err.str(), "pagesentry-check: cannot write the output: write error\n");
  // The first line fails; each lane is then a URL or two further on (a loaded machine
  // lets a round more start), far from the last of the eight rounds.
  EXPECT_LE(server.Requests().size(), 16u);
}

}  // namespace
}  // namespace pagesentry
