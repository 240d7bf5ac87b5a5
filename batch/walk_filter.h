// Which entries a folder walk takes, by globs (-g): the rules of gitignore files, as
// grep-like tools apply them to their walks. A glob is matched against the entry's path
// from the walked folder ("sub/page.html"): one without a slash matches the entry's name
// at any depth, one with a slash (other than a last one) is anchored to the walked folder;
// "*" and "?" match within a name, "[...]" a byte of a set, "**" any number of folders,
// "\" makes the next byte plain. "!GLOB" excludes what it matches, and the last glob that
// matches an entry decides. A file that no glob matches is taken only when no glob
// includes; a folder is left out only when an excluding glob matches it last (an including
// glob never keeps a walk from entering a folder, as files below may match it).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pagesentry {

// Whether `glob` (without the "!" of an exclusion) matches `path`, a '/'-separated path
// from the walked folder without a leading or trailing slash. A glob ending in "/"
// matches folders only (`folder`).
bool GlobMatches(std::string_view glob, std::string_view path, bool folder);

// The globs of a run, in order. Copyable.
class WalkFilter {
 public:
  WalkFilter() = default;
  // Each glob as typed, "!" first for an exclusion. Throws std::invalid_argument for an
  // empty glob (or a bare "!"), naming it.
  explicit WalkFilter(std::vector<std::string> globs);

  bool Empty() const noexcept { return globs_.empty(); }
  // The globs as they were given, in order.
  std::vector<std::string> Globs() const;
  // Whether a walk takes the file at `path` (as for GlobMatches).
  bool TakesFile(std::string_view path) const;
  // Whether a walk enters the folder at `path`.
  bool EntersFolder(std::string_view path) const;

 private:
  struct Glob {
    std::string pattern;
    bool exclude;
  };
  // The last glob matching `path`, or null.
  const Glob* LastMatch(std::string_view path, bool folder) const;

  std::vector<Glob> globs_;
  bool any_include_ = false;
};

}  // namespace pagesentry
