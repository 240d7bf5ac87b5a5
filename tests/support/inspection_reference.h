// Plain second implementations of what the inspection's search computes, for tests and
// benchmark set-ups to compare against: fold a copy, then one FindPattern per pattern;
// the CR LF copy of a body (line_breaks.h); count lines with std::count.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "inspection/inspection.h"
#include "tests/support/line_breaks.h"

namespace pagesentry::reference {

inline PatternOccurrences Occurrences(std::string_view source) {
  const std::string folded = FoldAsciiCapitals(source);
  PatternOccurrences found{};
  for (int p = 0; p < kPatternCount; ++p) {
    found.first[p] = std::int64_t{FindPattern(Patterns()[p], folded)} - 1;
  }
  return found;
}

// The 1-based line of byte `offset` of a source text whose lines end in CR LF.
inline std::int64_t LineAt(std::string_view source, std::int64_t offset) {
  return 1 + std::count(source.begin(), source.begin() + offset, '\n');
}

}  // namespace pagesentry::reference
