// The filters of a folder walk: globs matched as gitignore lines are, then whole runs with
// globs, a size bound and a depth bound, against files named on the command line and in
// lists (which no filter touches), and what --print-targets expands with them.
#include "batch/walk_filter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tests/support/cli_run.h"

namespace pagesentry {
namespace {

using testing::JsonLines;
using testing::Outline;
using testing::RunWith;

TEST(GlobTest, MatchesAsGitignoreLinesDo) {
  const struct {
    const char* glob;
    const char* path;
    bool folder;
    bool matches;
  } cases[] = {
      // Without a slash: the name, at any depth; "*" and "?" within the name.
      {"*.html", "a.html", false, true},
      {"*.html", "sub/deep/a.html", false, true},
      {"*.html", "a.html.gz", false, false},
      {"?.html", "ab.html", false, false},
      {"*", ".hidden", false, true},
      {"[ab].txt", "b.txt", false, true},
      {"[!ab].txt", "b.txt", false, false},
      {"\\*.txt", "*.txt", false, true},
      {"\\*.txt", "a.txt", false, false},
      {"vendor", "lib/vendor", true, true},
      // With a slash: anchored to the walked folder; "*" stays within one name.
      {"sub/*.html", "sub/a.html", false, true},
      {"sub/*.html", "sub/deep/a.html", false, false},
      {"sub/*.html", "top/sub/a.html", false, false},
      {"/a.html", "a.html", false, true},
      {"/a.html", "sub/a.html", false, false},
      // "**": any number of folders, none included.
      {"**/a.html", "a.html", false, true},
      {"**/a.html", "x/y/a.html", false, true},
      {"sub/**", "sub/x/y.html", false, true},
      {"sub/**/*.html", "sub/a.html", false, true},
      {"sub/**/*.html", "sub/x/y/a.html", false, true},
      {"sub/**/*.html", "other/a.html", false, false},
      // A last slash: folders only.
      {"sub/", "sub", true, true},
      {"sub/", "sub", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GlobMatches(c.glob, c.path, c.folder), c.matches)
        << c.glob << " against " << c.path << (c.folder ? " (folder)" : "");
  }
}

class WalkFilterTest : public testing::InScratchFolder {
 protected:
  WalkFilterTest() : InScratchFolder("pagesentry-walk-filter-") {}
};

TEST_F(WalkFilterTest, GlobsSizeAndDepthChooseTheWalkedFiles) {
  Write("site/a.html", "<iframe>");
  Write("site/b.txt", "ftp://");
  Write("site/big.html", std::string(2048, 'x'));
  Write("site/sub/c.html", "");
  Write("site/sub/deep/d.html", "");
  Write("site/vendor/e.html", "");
  Write("list.txt", "site/b.txt\nsite/sub\n");
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> outline;
    int skipped;
  } cases[] = {
      {{"site"},
       {"site/a.html:1", "site/b.txt:1", "site/big.html", "site/sub/c.html", "site/sub/deep/d.html",
        "site/vendor/e.html"},
       0},
      {{"-g", "*.html", "site"},
       {"site/a.html:1", "site/big.html", "site/sub/c.html", "site/sub/deep/d.html",
        "site/vendor/e.html"},
       0},
      // An excluded folder is not entered; a file only excluded is left out.
      {{"-g", "!vendor", "--glob=!big.html", "site"},
       {"site/a.html:1", "site/b.txt:1", "site/sub/c.html", "site/sub/deep/d.html"},
       0},
      // Anchored globs, "**", and the last match deciding.
      {{"-g", "sub/*.html", "site"}, {"site/sub/c.html"}, 0},
      {{"-g", "sub/**/*.html", "site"}, {"site/sub/c.html", "site/sub/deep/d.html"}, 0},
      {{"-g", "*.html", "-g", "!a.html", "site"},
       {"site/big.html", "site/sub/c.html", "site/sub/deep/d.html", "site/vendor/e.html"},
       0},
      {{"-g", "!a.html", "-g", "*.html", "-g", "!**/deep/**", "site"},
       {"site/a.html:1", "site/big.html", "site/sub/c.html", "site/vendor/e.html"},
       0},
      // Depth: nothing of a named folder, its own files, one level more.
      {{"--max-depth", "0", "site"}, {}, 0},
      {{"--max-depth", "1", "site"}, {"site/a.html:1", "site/b.txt:1", "site/big.html"}, 0},
      {{"--max-depth=2", "site"},
       {"site/a.html:1", "site/b.txt:1", "site/big.html", "site/sub/c.html", "site/vendor/e.html"},
       0},
      // Size: larger files are passed over and counted; one of the bound's size is taken.
      {{"--max-filesize", "1K", "--max-depth", "1", "site"}, {"site/a.html:1", "site/b.txt:1"}, 1},
      {{"--max-filesize", "2048", "--max-depth", "1", "site"},
       {"site/a.html:1", "site/b.txt:1", "site/big.html"},
       0},
      // Files named, or named in a list, are checked whatever the filters say; a folder in
      // a list is walked with them.
      {{"-g", "*.html", "--max-filesize", "1", "--max-depth", "0", "site/b.txt", "site/big.html"},
       {"site/b.txt:1", "site/big.html"},
       0},
      {{"-g", "!*.txt", "-g", "!deep/", "--list", "list.txt"},
       {"site/b.txt:1", "site/sub/c.html"},
       0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--json", "--stats"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = RunWith(args);
    EXPECT_EQ(Outline(run.out), c.outline) << run.out << run.err;
    EXPECT_EQ(JsonLines(run.out).back()["skipped"], c.skipped) << run.out;
  }
}

// The filters expand the targets where the run expands them: --print-targets applies
// them and reports no option for them (a check is given its files by name).
TEST_F(WalkFilterTest, PrintTargetsAppliesTheFilters) {
  Write("site/a.html", "");
  Write("site/big.html", std::string(100, 'x'));
  Write("site/b.txt", "");
  Write("site/sub/c.html", "");
  const auto run = RunWith({"--print-targets", "-z", "-g", "*.html", "--max-filesize", "50",
                            "--max-depth", "1", "site"});
  EXPECT_EQ(run.status, 0) << run.err;
  using namespace std::string_literals;
  EXPECT_EQ(
      run.out,
      "option\t--print-targets\0option\t--decompress\0file\tsite/a.html\0skipped\tsite/big.html\0"s);
}

TEST_F(WalkFilterTest, WrongValuesAreUsageErrors) {
  const struct {
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {{"--max-filesize", "10X", "."}, "--max-filesize needs a size"},
      {{"--max-filesize", "M", "."}, "--max-filesize needs a size"},
      {{"--max-filesize", "99999999999G", "."}, "--max-filesize needs a size"},
      {{"--max-depth", "-1", "."}, "--max-depth needs a count"},
      {{"-g", "", "."}, "--glob: an empty glob"},
      {{"--glob=!", "."}, "--glob: an empty glob"},
      {{"-g"}, "--glob needs a value"},
  };
  for (const auto& c : cases) {
    const auto run = RunWith(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace pagesentry
