// Inside the pattern search; not part of the module's interface (inspection.h is). Shared
// by the files that make up the search:
//   scan_tables.cpp   the patterns' filter buckets, the filter tables, the prefix index,
//                     the verification of candidates
//   pattern_scan.cpp  the state of one search, the portable filter, FindPatterns
//   scan_x86.cpp      the AVX2 and AVX-512 filters and line-break counters
//   line_breaks.cpp   the portable line-break counters
//   scan_paths.cpp    which of these the running CPU can execute
//   plain_text_scan.cpp  the search over a body given in blocks
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "inspection/inspection.h"

namespace pagesentry::scan {

// The 36 patterns, as Patterns() gives them. Compile-time data, so that the filter tables
// for all of them are built by the compiler.
inline constexpr std::array<std::string_view, kPatternCount> kPatterns = {
    "imgsrc=\"mailto:",                        // 0: rule 1
    "img src=\"mailto:",                       // 1: rule 1
    "img src=\"a:",                            // 2: rule 2
    "imgsrc=\"file://",                        // 3: rule 2
    "img src=\"file://",                       // 4: rule 2
    "telnet://",                               // 5
    "ftp://",                                  // 6
    "news://",                                 // 7
    "script",                                  // 8: trigger 0
    "onload=",                                 // 9: trigger 1
    "i++",                                     // 10: loop markers 0-5
    "++i",                                     // 11
    "for",                                     // 12
    "while",                                   // 13
    "i--",                                     // 14
    "--i",                                     // 15
    "window.open",                             // 16: actions 0-7
    "open",                                    // 17
    "function circulate",                      // 18
    "function new",                            // 19
    "window.move",                             // 20
    "function flash",                          // 21
    "alert",                                   // 22
    "document.write",                          // 23
    "onclick=\"document.body.style.display=",  // 24: rules 102-113
    "activexobject",                           // 25
    ".js",                                     // 26
    ".vbs",                                    // 27
    "language=vbscript",                       // 28
    "iframe",                                  // 29
    "meta http-equiv=\"refresh",               // 30
    "<embed src-file://",                      // 31
    "<object classid=#>",                      // 32
    "%%%%%",                                   // 33
    "%00%ff%",                                 // 34
    "/con/con",                                // 35
};

constexpr std::size_t ShortestPattern() {
  std::size_t n = kPatterns[0].size();
  for (std::string_view p : kPatterns) n = p.size() < n ? p.size() : n;
  return n;
}
constexpr std::size_t LongestPattern() {
  std::size_t n = 0;
  for (std::string_view p : kPatterns) n = p.size() > n ? p.size() : n;
  return n;
}
inline constexpr std::size_t kShortestPattern = ShortestPattern();
inline constexpr std::size_t kLongestPattern = LongestPattern();
static_assert(kShortestPattern == 3 && kLongestPattern == 37);

constexpr std::uint64_t kAllPatterns = (std::uint64_t{1} << kPatternCount) - 1;
static_assert(kPatternCount <= 64, "a set of patterns is one 64-bit word");

// The filter looks at these offsets of every position at once: the first four bytes, and
// the bytes where common words part from the longer patterns that begin like them:
// "window"/"onload"/"news/" at 6 ("window.", "onload=", "news://"), "document"/"function"/
// "language" at 8 ("document.", "function ", "language="), "img src=\"/" at 9.
inline constexpr std::array<std::size_t, 7> kFilterOffsets = {0, 1, 2, 3, 6, 8, 9};
inline constexpr int kFilterPositions = static_cast<int>(kFilterOffsets.size());
// Bytes of text a filter window covers from its position.
inline constexpr std::size_t kFilterReach = kFilterOffsets.back() + 1;
// The first offsets lie within every pattern, so no bucket accepts any byte there; the
// vector filters zero bytes 0x80-0xFF at these offsets and let them alias at the others.
inline constexpr int kExactPositions = 3;
static_assert(kFilterOffsets[kExactPositions - 1] < kShortestPattern);

// Eight buckets: one bit each in a byte, the lane width of the vector lookups.
inline constexpr int kBucketCount = 8;

// The filter's tables for one set of sought patterns. Byte table: byte[j][b] is the set of
// buckets that accept byte b at filter offset kFilterOffsets[j]; capitals are accepted as
// their small letters (the filter folds for free); bytes 0x80-0xFF are accepted only by
// buckets that accept any byte there. Nibble tables for the AVX2 filter: a byte's buckets
// are low[j][b & 15] & high[j][b >> 4], which admits a few more bytes (a bucket's nibble
// pairs cross). Left uninitialised by default: a search builds its own only when needed.
struct FilterTables {
  alignas(64) std::array<std::array<std::uint8_t, 256>, kFilterPositions> byte;
  alignas(16) std::array<std::array<std::uint8_t, 16>, kFilterPositions> low;
  alignas(16) std::array<std::array<std::uint8_t, 16>, kFilterPositions> high;
  // True when the first kNarrowPositions offsets decide alone: the tables of the others
  // accept every byte in every bucket, and a vector filter skips them.
  bool narrow;
};

// A filter on the first four offsets is exact on four-byte prefixes once each sought
// window has a bucket of its own, and costs little over half the full one. It is tried
// when few patterns are left; where their prefixes begin common words ("window",
// "function") the near misses it lets through send the search back to the full filter.
inline constexpr int kNarrowPositions = 4;

// The tables for all patterns, made by the compiler.
const FilterTables& AllPatternTables();
// Fills `tables` for the patterns in `sought` (bits of pattern indexes); narrow ones when
// `allow_narrow` and eight or fewer distinct windows are sought.
void BuildTables(std::uint64_t sought, bool allow_narrow, FilterTables& tables);

// The state of one search: what is still sought, the tables for it, the results, and
// the buffer now being searched. Offsets recorded are the buffer's base plus the
// position in it. Not copyable: the tables pointer may refer to its own storage.
class Scan {
 public:
  Scan();
  Scan(const Scan&) = delete;
  Scan& operator=(const Scan&) = delete;

  // The buffer to search next: `size` bytes, all of which may be read; its first byte
  // stands at offset `base` of the whole text.
  void SetBuffer(const unsigned char* text, std::size_t size, std::int64_t base) {
    text_ = text;
    size_ = size;
    base_ = base;
  }
  const unsigned char* text() const { return text_; }
  std::size_t size() const { return size_; }
  bool Done() const { return sought_ == 0; }
  const FilterTables& tables() const { return *tables_; }
  const PatternOccurrences& result() const { return result_; }
  // The patterns found since the last call, which clears the set.
  std::uint64_t TakeNewlyFound() {
    const std::uint64_t found = newly_found_;
    newly_found_ = 0;
    return found;
  }

  // Compares the sought patterns that begin as the buffer at `pos` does, within the
  // buffer; records hits. Kept out of line: inlined, it crowded the portable filter's
  // loop, while a call per candidate costs the vector filters nothing measurable.
  [[gnu::noinline]] void Verify(std::size_t pos);

  // Called between filter steps, at buffer position `pos`: rebuilds the tables once
  // patterns were dropped long enough ago, or when narrow tables let too many near
  // misses through. True when it did (vector tables must reload).
  bool MaybeRebuild(std::size_t pos) {
    if (!changed_ && misses_ <= kNarrowMissAllowance) return false;
    return RebuildIfDue(pos);
  }

  // Narrow tables stay while their candidates verified in vain number at most this many
  // plus one per kNarrowBytesPerMiss bytes scanned: a vain candidate costs about what
  // the narrow filter saves on a kilobyte.
  static constexpr std::int64_t kNarrowMissAllowance = 8;
  static constexpr std::int64_t kNarrowBytesPerMiss = 2048;

 private:
  bool RestMatches(int p, std::size_t pos) const;
  bool RebuildIfDue(std::size_t pos);
  void Rebuild(std::int64_t at);

  const unsigned char* text_ = nullptr;
  std::size_t size_ = 0;
  std::int64_t base_ = 0;
  const FilterTables* tables_;
  PatternOccurrences result_{};
  std::uint64_t sought_ = kAllPatterns;
  std::uint64_t newly_found_ = 0;
  bool changed_ = false;
  std::int64_t built_at_ = 0;
  // Candidates verified in vain since narrow tables were built (counted only then).
  std::int64_t misses_ = 0;
  bool narrow_ = false;  // tables_->narrow
  bool narrow_allowed_ = true;
  FilterTables own_;
};

// A filter engine: looks at the positions [begin, end) of the scan's buffer (whose
// `size` bytes it may read), in ascending order, and verifies its candidates; stops early
// once nothing is sought. Candidates are verified in ascending order, so the first hit of
// a pattern is its first occurrence.
using FilterFn = void (*)(Scan& scan, std::size_t begin, std::size_t end);
void FilterPortable(Scan& scan, std::size_t begin, std::size_t end);
#if defined(__x86_64__)
void FilterAvx2(Scan& scan, std::size_t begin, std::size_t end);
void FilterAvx512(Scan& scan, std::size_t begin, std::size_t end);
#endif

// Line breaks of a body: CR LF, a lone CR and a lone LF each end one line. Counting needs
// only the CR and LF bytes and the CR LF pairs among them; a pair may straddle two calls.
struct LineBreakCount {
  std::uint64_t cr_or_lf = 0;  // bytes that are CR or LF
  std::uint64_t pairs = 0;     // CR LF pairs
  bool after_cr = false;       // the last byte counted was CR

  // Line breaks counted: each pair is one, every other CR or LF another.
  std::uint64_t Breaks() const { return cr_or_lf - pairs; }
  // Line breaks that are not CR LF already: each grows by one byte when made CR LF. A CR
  // counted last is lone here until an LF follows it.
  std::uint64_t Lone() const { return cr_or_lf - 2 * pairs; }
};
// Adds the `n` bytes at `p` to `count`.
using CountFn = void (*)(const unsigned char* p, std::size_t n, LineBreakCount& count);
void CountLineBreaksPortable(const unsigned char* p, std::size_t n, LineBreakCount& count);
#if defined(__x86_64__)
void CountLineBreaksPopcnt(const unsigned char* p, std::size_t n, LineBreakCount& count);
void CountLineBreaksAvx2(const unsigned char* p, std::size_t n, LineBreakCount& count);
void CountLineBreaksAvx512(const unsigned char* p, std::size_t n, LineBreakCount& count);
#endif

// The code one engine runs. seAuto resolves to the best the CPU supports; throws
// std::invalid_argument for an engine the CPU cannot run.
struct EnginePath {
  FilterFn filter;
  CountFn count;
};
EnginePath PathFor(TScanEngine engine);

}  // namespace pagesentry::scan
