// The peer the in-memory search is measured against: Hyperscan (Debian's libhyperscan-dev)
// answering the same question, the first occurrence of each of the 36 patterns as
// caseless literals, each reported once, the scan stopped once all have been seen.
// Built only by `make bench` (PAGESENTRY_BENCH_PEERS). Not copyable.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "inspection/inspection.h"

struct hs_database;
struct hs_scratch;

namespace pagesentry::bench {

class HyperscanPeer {
 public:
  // Compiles the patterns and allocates scratch space; aborts if Hyperscan refuses.
  HyperscanPeer();
  ~HyperscanPeer();
  HyperscanPeer(const HyperscanPeer&) = delete;
  HyperscanPeer& operator=(const HyperscanPeer&) = delete;

  // Where each pattern first starts in `text` (folding ASCII letters), or -1.
  PatternOccurrences FirstOccurrences(std::string_view text);

 private:
  hs_database* database_ = nullptr;
  hs_scratch* scratch_ = nullptr;
};

}  // namespace pagesentry::bench
