// FindPatterns: the first occurrence of each of the 36 patterns in the folded source, in
// one left-to-right pass over the unfolded bytes, without a folded copy.
//
// A filter looks at seven bytes of every position at once (offsets 0-3, 6, 8 and 9) for
// all patterns still sought. The patterns are spread over eight buckets; for each offset a
// table maps a byte to the set of buckets with a pattern holding that byte there (capitals
// map like small letters, so the filter folds for free; past a pattern's end its bucket
// takes any byte). A position whose seven sets share a bucket is a candidate; a perfect
// hash of its folded first bytes then names the patterns that begin so, and only those
// are compared in full. The offsets beyond the first four are where common words part
// from the patterns they begin like ("window" from "window.open", "function" from
// "function new", "img src=\"/" from "img src=\"mailto:"), so such near misses rarely
// reach verification.
//
// The tables for all patterns are built by the compiler (scan_tables.cpp). A pattern
// found is dropped and, once the scan has gone on a while, the tables are rebuilt for
// those still sought, so the filter grows sharper as the search goes on; the pass ends as
// soon as none is left. With eight or fewer patterns left the rebuilt tables may be
// narrow (the first four offsets only, which the vector filters then look at alone)
// until near misses show that the full filter pays.
//
// This file holds the state of a search, the portable filter (one position at a time)
// and FindPatterns; scan_x86.cpp has the vector filters, which look at 32 (AVX2) or 64
// (AVX-512 VBMI) positions per step. Every filter visits candidates in ascending order,
// so the first verified hit of a pattern is its first occurrence.
#include <algorithm>

#include "inspection/scan_internal.h"

namespace pagesentry {

namespace scan {

namespace {

// After a pattern is found the tables are rebuilt only once this many bytes have been
// scanned with the current ones: a page that holds many patterns close together would
// otherwise pay for one rebuild per pattern while dropping each one saves little.
constexpr std::int64_t kRebuildDistance = 4096;

}  // namespace

Scan::Scan() : tables_(&AllPatternTables()) { result_.first.fill(-1); }

bool Scan::RebuildIfDue(std::size_t pos) {
  const std::int64_t at = base_ + static_cast<std::int64_t>(pos);
  if (Done()) return false;
  if (narrow_ && misses_ > (at - built_at_) / kNarrowBytesPerMiss + kNarrowMissAllowance) {
    narrow_allowed_ = false;
    Rebuild(at);
    return true;
  }
  if (!changed_ || at - built_at_ < kRebuildDistance) return false;
  Rebuild(at);
  return true;
}

void Scan::Rebuild(std::int64_t at) {
  changed_ = false;
  built_at_ = at;
  misses_ = 0;
  BuildTables(sought_, narrow_allowed_, own_);
  tables_ = &own_;
  narrow_ = own_.narrow;
}

void FilterPortable(Scan& scan, std::size_t begin, std::size_t end) {
  const unsigned char* text = scan.text();
  const std::size_t size = scan.size();
  std::size_t pos = begin;
  // Positions whose whole window lies in the buffer go through the tables.
  const std::size_t full = std::min(end, size >= kFilterReach ? size - kFilterReach + 1 : 0);
  while (pos < full && !scan.Done()) {
    const auto& t = scan.tables().byte;
    // Runs of positions without candidates go by in a tight loop; tables are only
    // reconsidered after a stretch.
    const std::size_t stop = std::min<std::size_t>(full, pos + kRebuildDistance);
    for (; pos < stop; ++pos) {
      // The first four offsets turn away most positions; the others only the rest.
      const unsigned char* p = text + pos;
      std::uint8_t buckets = t[0][p[kFilterOffsets[0]]];
      for (int j = 1; j < kNarrowPositions; ++j) buckets &= t[j][p[kFilterOffsets[j]]];
      if (buckets == 0) continue;
      for (int j = kNarrowPositions; j < kFilterPositions; ++j) {
        buckets &= t[j][p[kFilterOffsets[j]]];
      }
      if (buckets != 0) {
        scan.Verify(pos);
        if (scan.Done()) return;
      }
    }
    scan.MaybeRebuild(pos);
  }
  // The last few positions see only part of a window: the offsets that still lie in the
  // buffer decide, the exact comparison settles the rest.
  for (pos = std::max(pos, full); pos < end && !scan.Done(); ++pos) {
    if (size - pos < kShortestPattern) break;
    const auto& t = scan.tables().byte;
    std::uint8_t buckets = 0xFF;
    for (int j = 0; j < kFilterPositions && kFilterOffsets[j] < size - pos; ++j) {
      buckets &= t[j][text[pos + kFilterOffsets[j]]];
    }
    if (buckets != 0) scan.Verify(pos);
  }
}

}  // namespace scan

PatternOccurrences FindPatterns(std::string_view source, TScanEngine engine) {
  const scan::EnginePath path = scan::PathFor(engine);
  scan::Scan scan;
  scan.SetBuffer(reinterpret_cast<const unsigned char*>(source.data()), source.size(), 0);
  path.filter(scan, 0, source.size());
  return scan.result();
}

PatternOccurrences FindPatterns(std::string_view source) {
  return FindPatterns(source, TScanEngine::seAuto);
}

}  // namespace pagesentry
