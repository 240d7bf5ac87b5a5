// What the fuzz targets share: a check that stops the run with a message naming the
// broken property. The fuzzer takes the abort for a crash and keeps the input that
// caused it. Failures a parser raises on purpose (pagesentry::Exception) are ordinary
// outcomes and are caught by the targets themselves, never reported.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace pagesentry::fuzz {

[[noreturn]] inline void CheckFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  std::abort();
}

}  // namespace pagesentry::fuzz

#define FUZZ_CHECK(condition)                                                          \
  do {                                                                                 \
    if (!(condition)) ::pagesentry::fuzz::CheckFailed(#condition, __FILE__, __LINE__); \
  } while (0)
