/*
 * Finds the first occurrence of each pattern with Hyperscan. The constructor compiles the patterns
 * into one database and allocates scratch for it; each search then passes a fresh result through
 * the scan to a callback that fills it in. A Hyperscan failure prints a message and aborts.
 */
#include "bench/inspection/hyperscan_peer.h"

#include <hs/hs.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace pagesentry::bench {

namespace {

struct Search {
  PatternOccurrences found;
  int left;
};

// A literal's match ends at `to`; with HS_FLAG_SINGLEMATCH each pattern reports once, at
// its first end, which for a fixed-length literal is also its first start.
int OnMatch(unsigned int id, unsigned long long /*from*/, unsigned long long to,
            unsigned int /*flags*/, void* context) {
  auto& search = *static_cast<Search*>(context);
  // An 8-byte pattern whose match ends at offset 20 starts at 12.
  search.found.first[id] = static_cast<std::int64_t>(to - Patterns()[id].size());
  // Single-match reporting lets each pattern lower the count only once, so zero means that all
  // were seen.
  return --search.left == 0 ? 1 : 0;  // non-zero stops the scan
}

}  // namespace

HyperscanPeer::HyperscanPeer() {
  std::vector<const char*> expressions;
  std::vector<std::size_t> lengths;
  std::vector<unsigned> flags;
  std::vector<unsigned> ids;
  for (int p = 0; p < kPatternCount; ++p) {
    expressions.push_back(Patterns()[p].data());
    lengths.push_back(Patterns()[p].size());
    flags.push_back(HS_FLAG_CASELESS | HS_FLAG_SINGLEMATCH);
    // The id is the pattern's index, which OnMatch uses to pick its slot and length.
    ids.push_back(static_cast<unsigned>(p));
  }
  hs_compile_error_t* error = nullptr;
  if (hs_compile_lit_multi(expressions.data(), flags.data(), ids.data(), lengths.data(),
                           kPatternCount, HS_MODE_BLOCK, nullptr, &database_,
                           &error) != HS_SUCCESS) {
    std::fprintf(stderr, "hyperscan: %s\n", error != nullptr ? error->message : "?");
    std::abort();
  }
  if (hs_alloc_scratch(database_, &scratch_) != HS_SUCCESS) {
    std::fprintf(stderr, "hyperscan: no scratch\n");
    std::abort();
  }
}

HyperscanPeer::~HyperscanPeer() {
  hs_free_scratch(scratch_);
  hs_free_database(database_);
}

PatternOccurrences HyperscanPeer::FirstOccurrences(std::string_view text) {
  Search search{};
  // Patterns that never match keep -1.
  search.found.first.fill(-1);
  search.left = kPatternCount;
  // The scratch is written during a scan, so one peer must not run two scans at once.
  const hs_error_t status = hs_scan(database_, text.data(), static_cast<unsigned>(text.size()), 0,
                                    scratch_, OnMatch, &search);
  // Termination is the normal outcome when OnMatch stops the scan early.
  if (status != HS_SUCCESS && status != HS_SCAN_TERMINATED) {
    std::fprintf(stderr, "hyperscan: scan failed (%d)\n", status);
    std::abort();
  }
  return search.found;
}

}  // namespace pagesentry::bench
