// Letter case of ASCII text: A-Z folded to a-z and no other byte, byte by byte, whatever
// the locale. The one fold of every module that compares protocol elements (schemes,
// header names, tokens, host names, charset labels) or folds a page for its patterns.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pagesentry::ascii {

// `c` with A-Z turned to a-z; every other byte as it is.
constexpr char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// `text` with A-Z turned to a-z.
inline std::string Lowered(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = Lower(c);
  return lowered;
}

constexpr bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// True when `text` begins with `prefix`, A-Z folded.
constexpr bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// Negative, zero or positive as `a` sorts before, with or after `b`, A-Z folded, bytes
// compared as unsigned.
constexpr int CompareIgnoreCase(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(Lower(a[i]));
    const auto y = static_cast<unsigned char>(Lower(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace pagesentry::ascii
