// The HTML page as a browser shows it: headless Chromium loads a report from disk, renders
// it to screenshots at a desktop's and a phone's width, and hands back its DOM, in which
// the totals must read as written and the scan's hostile text must have stayed text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "report/report.h"
#include "tests/support/scan_json.h"

extern char** environ;

namespace pagesentry::report {
namespace {

namespace fs = std::filesystem;
using testing::FailureLine;
using testing::ResultLine;

std::string ReadAll(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), {});
}

class ReportInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pagesentry-report-browser-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs headless Chromium on `page` with `args`, with a profile of its own; returns what
  // it printed on standard output. Fails the test when it does not end with status 0.
  std::string Chromium(const fs::path& page, std::vector<std::string> args) {
    const fs::path profile = dir_ / ("profile-" + std::to_string(runs_++));
    std::vector<std::string> argv = {"chromium",
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--no-first-run",
                                     "--hide-scrollbars",
                                     "--force-device-scale-factor=1",
                                     "--user-data-dir=" + profile.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("file://" + page.string());
    std::vector<char*> raw;
    for (std::string& arg : argv) raw.push_back(arg.data());
    raw.push_back(nullptr);

    const fs::path out = dir_ / "chromium.out";
    const fs::path log = dir_ / "chromium.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "chromium", &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      ADD_FAILURE() << "chromium cannot be started (" << std::strerror(spawned)
                    << "): run scripts/install-deps.sh";
      return {};
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadAll(log);
    return ReadAll(out);
  }

  fs::path dir_;
  int runs_ = 0;
};

// Width and height from a PNG's header chunk, or {0, 0} when the bytes are no PNG.
std::array<std::uint32_t, 2> PngSize(const std::string& png) {
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1A\n") != 0 ||
      png.compare(12, 4, "IHDR") != 0) {
    return {0, 0};
  }
  const auto word = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
      value = value << 8 | static_cast<unsigned char>(png[at + i]);
    return value;
  };
  return {word(16), word(20)};
}

TEST_F(ReportInBrowser, RendersAndShowsTheTotals) {
  std::string scan;
  for (int i = 0; i < 40; ++i) {
    scan += ResultLine(
                {.target = "http://site" + std::to_string(i % 4) + ".example/p" + std::to_string(i),
                 .rules = i % 3 == 0 ? std::vector<int>{28, 104, 107} : std::vector<int>{},
                 .bytes = 1000}) +
            "\n";
  }
  scan += ResultLine({.target = "http://h/\"><script>document.title='pwned'</script>",
                      .rules = {1, 2, 3, 4, 5}}) +
          "\n";
  scan +=
      ResultLine({.target = "http://h/r", .rules = {3}, .warc = "crawl.warc.gz", .offset = 77}) +
      "\n";
  scan += FailureLine("http://down.example/", "EIdSocketError") + "\nnot json\n";
  ReportBuilder builder;
  builder.AddSource("scan.jsonl");
  ReadScanText(scan, builder);
  const fs::path page = dir_ / "report.html";
  {
    std::ofstream file(page, std::ios::binary);
    WriteHtml(builder.Figures(), {}, file);
  }

  const struct {
    const char* id;
    const char* shown;
  } totals[] = {{"targets", "43"},       {"checked", "42"},  {"failed", "1"},
                {"with-findings", "16"}, {"warnings", "48"}, {"bytes", "39.3 KiB"}};
  // A desktop's width and a phone's: each run renders a screenshot and prints the DOM.
  for (const std::array<std::uint32_t, 2> size :
       {std::array<std::uint32_t, 2>{1280, 1800}, std::array<std::uint32_t, 2>{390, 1600}}) {
    SCOPED_TRACE(size[0]);
    const fs::path shot = dir_ / ("report-" + std::to_string(size[0]) + ".png");
    const std::string dom =
        Chromium(page, {"--window-size=" + std::to_string(size[0]) + "," + std::to_string(size[1]),
                        "--screenshot=" + shot.string(), "--dump-dom"});
    EXPECT_EQ(PngSize(ReadAll(shot)), size);
    for (const auto& total : totals) {
      SCOPED_TRACE(total.id);
      // The text of the element with that id.
      const std::size_t at = dom.find(std::string("id=\"total-") + total.id + "\"");
      ASSERT_NE(at, std::string::npos) << dom;
      const std::size_t from = dom.find('>', at) + 1;
      EXPECT_EQ(dom.substr(from, dom.find('<', from) - from), total.shown);
    }
    // The page ran nothing, its links go where the targets are, and the kinds show their
    // Japanese headings.
    EXPECT_EQ(dom.find("<script"), std::string::npos);
    EXPECT_NE(dom.find("<title>Pagesentry report</title>"), std::string::npos);
    EXPECT_NE(dom.find("<a href=\"http://site0.example/p0\">http://site0.example/p0</a>"),
              std::string::npos);
    EXPECT_NE(dom.find("無限アラートが表示される疑い。"), std::string::npos);
  }
}

}  // namespace
}  // namespace pagesentry::report
