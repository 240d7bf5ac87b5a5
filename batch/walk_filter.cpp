/*
 * Decides by an ordered list of globs which files a folder walk takes and which folders it enters.
 * The constructor splits each typed glob into a pattern and an exclusion flag; both queries then
 * look for the last glob that matches and fall back on a default when none does. Matching works on
 * a bare name or, for a glob with an inner or leading slash, name by name along the path.
 */
#include "batch/walk_filter.h"

#include <fnmatch.h>

#include <stdexcept>

namespace pagesentry {
namespace {

std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> names;
  for (;;) {
    const std::size_t slash = path.find('/');
    names.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return names;
    path.remove_prefix(slash + 1);
  }
}

// One name against one name of a glob: "*", "?", "[...]" and "\" as the shell reads them
// (POSIX fnmatch); a leading dot is matched like any byte, as gitignore matches it.
bool NameMatches(std::string_view glob, std::string_view name) {
  // fnmatch needs NUL-terminated strings, which views into a longer path are not, hence the
  // copies.
  return fnmatch(std::string(glob).c_str(), std::string(name).c_str(), 0) == 0;
}

// The names of a glob against those of a path; a name "**" takes any number of them.
bool NamesMatch(const std::vector<std::string_view>& glob, std::size_t g,
                const std::vector<std::string_view>& path, std::size_t p) {
  for (; g < glob.size(); ++g, ++p) {
    if (glob[g] == "**") {
      for (std::size_t skip = p; skip <= path.size(); ++skip) {
        if (NamesMatch(glob, g + 1, path, skip)) return true;
      }
      return false;
    }
    if (p == path.size() || !NameMatches(glob[g], path[p])) return false;
  }
  return p == path.size();
}

}  // namespace

bool GlobMatches(std::string_view glob, std::string_view path, bool folder) {
  if (glob.ends_with('/')) {
    if (!folder) return false;
    glob.remove_suffix(1);
  }
  // Tested after the last slash is gone but before the first is: "sub/" stays unanchored, while
  // "/sub" is anchored.
  const bool anchored = glob.find('/') != std::string_view::npos;
  if (glob.starts_with('/')) glob.remove_prefix(1);
  if (!anchored) {
    const std::size_t slash = path.rfind('/');
    return NameMatches(glob, slash == std::string_view::npos ? path : path.substr(slash + 1));
  }
  return NamesMatch(Split(glob), 0, Split(path), 0);
}

WalkFilter::WalkFilter(std::vector<std::string> globs) {
  for (std::string& glob : globs) {
    const bool exclude = glob.starts_with('!');
    std::string pattern = exclude ? glob.substr(1) : glob;
    // A lone "/" would lose its slash in GlobMatches and leave nothing to match.
    if (pattern.empty() || pattern == "/")
      throw std::invalid_argument("an empty glob: '" + glob + "'");
    any_include_ = any_include_ || !exclude;
    globs_.push_back({std::move(pattern), exclude});
  }
}

std::vector<std::string> WalkFilter::Globs() const {
  std::vector<std::string> globs;
  for (const Glob& glob : globs_) globs.push_back((glob.exclude ? "!" : "") + glob.pattern);
  return globs;
}

const WalkFilter::Glob* WalkFilter::LastMatch(std::string_view path, bool folder) const {
  for (auto glob = globs_.rbegin(); glob != globs_.rend(); ++glob) {
    if (GlobMatches(glob->pattern, path, folder)) return &*glob;
  }
  return nullptr;
}

bool WalkFilter::TakesFile(std::string_view path) const {
  if (globs_.empty()) return true;
  const Glob* last = LastMatch(path, false);
  // Given "*.html" and "!old.html", "page.html" is taken, "old.html" is not, and "notes.md",
  // matching neither, is refused because an including glob exists.
  return last != nullptr ? !last->exclude : !any_include_;
}

bool WalkFilter::EntersFolder(std::string_view path) const {
  if (globs_.empty()) return true;
  const Glob* last = LastMatch(path, true);
  return last == nullptr || !last->exclude;
}

}  // namespace pagesentry
