// FindPatterns: the first occurrence of each of the 36 patterns in the folded source, in
// one left-to-right pass over the unfolded bytes, without a folded copy.
//
// A filter looks at the next four bytes of every position at once for all patterns still
// sought. Their four-byte prefixes (the three-byte patterns: three bytes and any fourth)
// are spread over eight buckets; for each of the four byte positions a table maps a byte
// to the set of buckets holding a prefix with that byte there (capitals map like small
// letters, so the filter folds for free). A position whose four sets share a bucket is a
// candidate; a perfect hash of its folded first bytes then names the patterns that begin
// so, and only those are compared in full. A pattern found is dropped and the tables are
// rebuilt for those still sought, so the filter grows sharper as the search goes on; the
// pass ends as soon as none is left.
//
// The filter runs 64 positions per step with AVX-512 VBMI (a 128-entry byte table per
// permute), 32 with AVX2 (the classic nibble-pair tables), or one at a
// time portably. The AVX-512 engine filters a stretch of 512 bytes first and verifies
// its candidates afterwards. Candidates are visited in ascending order in every engine, so
// the first verified hit of a pattern is its first occurrence.
#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "inspection/inspection.h"

#if defined(__x86_64__) || defined(__i386__)
#define PAGESENTRY_X86 1
#include <immintrin.h>
#endif

namespace pagesentry {

namespace {

// The bytes of each position that the filter looks at. Six patterns are three bytes long
// (the shortest); their buckets accept any fourth byte.
constexpr int kFilterWidth = 4;
constexpr std::size_t kShortestPattern = 3;
// Eight bucket bits fit one byte, the lane width of the vector lookups.
constexpr int kBucketCount = 8;
// After a pattern is found the tables are rebuilt only once this many bytes have been
// scanned with the current ones: a page that holds many patterns close together would
// otherwise pay for one rebuild per pattern while dropping each one saves little.
constexpr std::size_t kRebuildDistance = 4096;

constexpr std::uint64_t kAllPatterns = (std::uint64_t{1} << kPatternCount) - 1;

std::uint64_t LoadWord(const unsigned char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;  // little-endian: byte 0 of the text in bits 0-7
}

// The eight bytes of `word` with 0x41-0x5A raised by 0x20, all lanes at once.
std::uint64_t FoldWord(std::uint64_t word) {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  const std::uint64_t low7 = word & kLow7;
  const std::uint64_t at_least_a = low7 + kOnes * (0x80 - 0x41);  // bit 7: >= 'A'
  const std::uint64_t beyond_z = low7 + kOnes * (0x80 - 0x5B);    // bit 7: > 'Z'
  const std::uint64_t capital = at_least_a & ~beyond_z & ~word & kHigh;
  return word | (capital >> 2);
}

unsigned char FoldByte(unsigned char b) {
  return (b >= 0x41 && b <= 0x5A) ? static_cast<unsigned char>(b + 0x20) : b;
}

// Candidates are verified through their folded first sixteen bytes, which hold all of
// most patterns. A perfect hash of the first four (the four-byte prefix of a longer
// pattern, or a three-byte pattern with a zero fourth byte) picks a slot that lists the
// patterns beginning so, each with its first sixteen bytes and a mask; comparing them is
// free of branches, so the many near misses ("document ", "functions") cost no
// mispredicted jumps. A text key that lands on a slot not its own is harmless: the
// comparison of the heads is exact.
constexpr std::size_t kHeadBytes = 16;

struct Folded16 {
  std::uint64_t low;   // bytes 0-7
  std::uint64_t high;  // bytes 8-15
};

struct PrefixIndex {
  // 256 slots let a multiplier without collisions among the ~30 keys be found in a few
  // tries, and keep the table small enough for L1.
  static constexpr int kSlotBits = 8;
  // "img " and "func" begin three patterns each; no prefix begins more.
  static constexpr int kPerSlot = 3;
  struct Head {
    std::uint64_t low = 1;  // an empty entry: no masked word equals 1 under mask 0
    std::uint64_t high = 0;
    std::uint64_t low_mask = 0;
    std::uint64_t high_mask = 0;
    std::uint64_t pattern = 0;  // the pattern's bit
  };
  using Slot = std::array<Head, kPerSlot>;
  std::array<std::uint8_t, 1u << kSlotBits> slot_of_key{};  // 0: no slot
  std::array<Slot, kPatternCount + 1> slots{};              // slots[0] stays empty
  std::uint32_t multiplier = 0;
  std::uint64_t longer_than_head = 0;  // the patterns a head match does not settle

  static std::uint32_t KeyOf(std::string_view pattern) {
    std::uint32_t key = 0;
    std::memcpy(&key, pattern.data(), std::min<std::size_t>(pattern.size(), 4));
    return key;
  }
  std::size_t HashOf(std::uint32_t key) const {
    return (key * multiplier) >> (32 - kSlotBits);
  }
  static std::uint64_t MaskOf(std::size_t n) {
    return n >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * n)) - 1;
  }

  PrefixIndex() {
    for (int p = 0; p < kPatternCount; ++p) {
      if (Patterns()[p].size() > kHeadBytes) longer_than_head |= std::uint64_t{1} << p;
    }
    std::array<std::uint32_t, 1u << kSlotBits> owner{};
    for (std::uint32_t m = 0x9E3779B1u;; m += 2) {  // odd multipliers, golden ratio first
      multiplier = m;
      owner.fill(0);
      slot_of_key.fill(0);
      slots.fill(Slot{});
      int used = 0;
      bool clash = false;
      for (int p = 0; p < kPatternCount && !clash; ++p) {
        const std::string_view pattern = Patterns()[p];
        const std::uint32_t key = KeyOf(pattern);
        const std::size_t h = HashOf(key);
        clash = owner[h] != 0 && owner[h] != key;
        if (clash) break;
        if (owner[h] == 0) {
          owner[h] = key;
          slot_of_key[h] = static_cast<std::uint8_t>(++used);
        }
        Slot& slot = slots[slot_of_key[h]];
        auto free = std::find_if(slot.begin(), slot.end(),
                                 [](const Head& e) { return e.low_mask == 0; });
        if (free == slot.end()) throw std::logic_error("too many patterns share a prefix");
        const std::size_t n = std::min(pattern.size(), kHeadBytes);
        free->low = 0;
        std::memcpy(&free->low, pattern.data(), std::min<std::size_t>(n, 8));
        if (n > 8) std::memcpy(&free->high, pattern.data() + 8, n - 8);
        free->low_mask = MaskOf(n);
        free->high_mask = n > 8 ? MaskOf(n - 8) : 0;
        free->pattern = std::uint64_t{1} << p;
      }
      if (!clash) return;
    }
  }

  // The patterns whose first sixteen bytes (or all, if shorter) `folded` begins with;
  // `folded` holds the text's next bytes, folded, zero beyond the text's end.
  std::uint64_t Lookup(const Folded16& folded) const {
    const auto key4 = static_cast<std::uint32_t>(folded.low);
    const Slot& long_slot = slots[slot_of_key[HashOf(key4)]];
    const Slot& short_slot = slots[slot_of_key[HashOf(key4 & 0xFFFFFF)]];
    std::uint64_t hits = 0;
    for (int i = 0; i < kPerSlot; ++i) {
      hits |= ((folded.low & long_slot[i].low_mask) == long_slot[i].low &&
               (folded.high & long_slot[i].high_mask) == long_slot[i].high)
                  ? long_slot[i].pattern
                  : 0;
      hits |= ((folded.low & short_slot[i].low_mask) == short_slot[i].low &&
               (folded.high & short_slot[i].high_mask) == short_slot[i].high)
                  ? short_slot[i].pattern
                  : 0;
    }
    return hits;
  }
};

const PrefixIndex& Index() {
  static const PrefixIndex index;
  return index;
}

// The state of one search: what is still sought, the filter tables for it, the results.
class Scan {
 public:
  explicit Scan(std::string_view text)
      : text_(reinterpret_cast<const unsigned char*>(text.data())),
        size_(text.size()),
        index_(Index()) {
    result_.first.fill(-1);
    Build();
  }

  const unsigned char* text() const { return text_; }
  std::size_t size() const { return size_; }
  bool Done() const { return sought_ == 0; }
  const PatternOccurrences& result() const { return result_; }

  // Byte tables: table(j)[b] is the set of buckets with a prefix whose byte j is b,
  // folded. Bytes 0x80-0xFF map to no bucket (every pattern is ASCII) but, at j = 3, to
  // the buckets of three-byte patterns, as every byte does there.
  const std::uint8_t* table(int j) const { return tables_[j].data(); }
  std::uint8_t short_buckets() const { return short_buckets_; }
  // Nibble tables for the AVX2 filter: a byte's buckets are low(b & 15) & high(b >> 4).
  // Capitals are let in through the high nibbles 4 and 5, which folds for free at the
  // price of a few more false candidates (a bucket's letter pairs cross).
  const std::uint8_t* low_nibbles(int j) const { return low_[j].data(); }
  const std::uint8_t* high_nibbles(int j) const { return high_[j].data(); }

  // Compares the sought patterns that begin as the text at `pos` does; records hits.
  // Kept out of line: inlined, it crowded the portable engine's per-byte loop and cost it
  // a quarter of its speed, while a call per candidate costs the vector engines nothing
  // measurable.
  [[gnu::noinline]] void Verify(std::size_t pos) {
    const std::size_t left = size_ - pos;
    Folded16 folded{0, 0};
    if (left >= kHeadBytes) {
      folded.low = FoldWord(LoadWord(text_ + pos));
      folded.high = FoldWord(LoadWord(text_ + pos + 8));
    } else {
      // Near the end: the missing bytes stay zero, which no pattern holds.
      for (std::size_t i = 0; i < left; ++i) {
        const std::uint64_t b = FoldByte(text_[pos + i]);
        if (i < 8) {
          folded.low |= b << (8 * i);
        } else {
          folded.high |= b << (8 * (i - 8));
        }
      }
    }
    std::uint64_t patterns = index_.Lookup(folded) & sought_;
    if (patterns == 0) return;
    do {
      const int p = std::countr_zero(patterns);
      patterns &= patterns - 1;
      if ((index_.longer_than_head >> p & 1) == 0 || RestMatches(p, pos)) {
        result_.first[p] = static_cast<std::int64_t>(pos);
        sought_ &= ~(std::uint64_t{1} << p);
        changed_ = true;
      }
    } while (patterns != 0);
  }

  // Called between filter steps, at scan position `pos`: rebuilds the tables when
  // patterns were dropped long enough ago. True when it did (vector tables must reload).
  bool MaybeRebuild(std::size_t pos) {
    if (!changed_ || pos - built_at_ < kRebuildDistance) return false;
    built_at_ = pos;
    Build();
    return true;
  }

 private:
  // Whether pattern `p`, whose first sixteen bytes stand at `pos`, stands there whole.
  bool RestMatches(int p, std::size_t pos) const {
    const std::string_view pattern = Patterns()[p];
    if (pattern.size() > size_ - pos) return false;
    for (std::size_t i = kHeadBytes; i < pattern.size(); ++i) {
      if (FoldByte(text_[pos + i]) != static_cast<unsigned char>(pattern[i])) return false;
    }
    return true;
  }

  // Spreads the distinct prefixes of the sought patterns over the buckets so that the
  // buckets accept few byte strings besides their own prefixes, then fills the tables.
  void Build();

  const unsigned char* text_;
  std::size_t size_;
  const PrefixIndex& index_;
  PatternOccurrences result_{};
  std::uint64_t sought_ = kAllPatterns;
  bool changed_ = false;
  std::size_t built_at_ = 0;
  std::uint8_t short_buckets_ = 0;
  alignas(64) std::array<std::array<std::uint8_t, 256>, kFilterWidth> tables_{};
  alignas(16) std::array<std::array<std::uint8_t, 16>, kFilterWidth> low_{};
  alignas(16) std::array<std::array<std::uint8_t, 16>, kFilterWidth> high_{};
};

// The byte sets of one bucket, one per filter position, as bit sets over 0x00-0x7F; a
// bucket with a three-byte prefix accepts every byte at the last position.
struct BucketBytes {
  std::array<std::array<std::uint64_t, 2>, kFilterWidth> sets{};
  bool any_last = false;

  // How many byte quadruples the bucket accepts: the product of its set sizes.
  int Accepted() const {
    int product = 1;
    for (int j = 0; j < kFilterWidth; ++j) {
      product *= AnyAt(j) ? 256 : std::popcount(sets[j][0]) + std::popcount(sets[j][1]);
    }
    return product;
  }
  bool AnyAt(int j) const { return j == kFilterWidth - 1 && any_last; }
  BucketBytes With(std::string_view prefix) const {
    BucketBytes more = *this;
    for (std::size_t j = 0; j < prefix.size(); ++j) {
      const auto b = static_cast<unsigned char>(prefix[j]);
      more.sets[j][b >> 6] |= std::uint64_t{1} << (b & 63);
    }
    more.any_last = any_last || prefix.size() < kFilterWidth;
    return more;
  }
};

void Scan::Build() {
  changed_ = false;
  std::array<std::string_view, kPatternCount> prefixes;
  int prefix_count = 0;
  for (int p = 0; p < kPatternCount; ++p) {
    if ((sought_ >> p & 1) == 0) continue;
    const std::string_view prefix = Patterns()[p].substr(0, kFilterWidth);
    if (std::find(prefixes.begin(), prefixes.begin() + prefix_count, prefix) ==
        prefixes.begin() + prefix_count) {
      prefixes[prefix_count++] = prefix;
    }
  }
  // Greedy: each prefix goes where it adds the fewest accepted quadruples. With eight or
  // fewer prefixes each gets a bucket of its own and the filter is exact on four bytes;
  // the three-byte patterns, which accept any fourth byte, end up among themselves.
  std::array<BucketBytes, kBucketCount> buckets{};
  std::array<int, kBucketCount> accepted{};
  for (int k = 0; k < prefix_count; ++k) {
    int best = 0;
    int best_cost = -1;
    for (int b = 0; b < kBucketCount; ++b) {
      const int cost = buckets[b].With(prefixes[k]).Accepted() - accepted[b];
      if (best_cost < 0 || cost < best_cost) {
        best = b;
        best_cost = cost;
      }
    }
    buckets[best] = buckets[best].With(prefixes[k]);
    accepted[best] = buckets[best].Accepted();
  }
  short_buckets_ = 0;
  for (int j = 0; j < kFilterWidth; ++j) {
    tables_[j].fill(0);
    low_[j].fill(0);
    high_[j].fill(0);
  }
  for (int b = 0; b < kBucketCount; ++b) {
    if (accepted[b] == 0) continue;
    const auto bit = static_cast<std::uint8_t>(1u << b);
    if (buckets[b].any_last) short_buckets_ |= bit;
    for (int j = 0; j < kFilterWidth; ++j) {
      if (buckets[b].AnyAt(j)) {
        for (auto& entry : tables_[j]) entry |= bit;
        for (auto& entry : low_[j]) entry |= bit;
        for (auto& entry : high_[j]) entry |= bit;
        continue;
      }
      for (int half = 0; half < 2; ++half) {
        for (std::uint64_t set = buckets[b].sets[j][half]; set != 0; set &= set - 1) {
          const int c = 64 * half + std::countr_zero(set);
          tables_[j][c] |= bit;
          if (c >= 'a' && c <= 'z') tables_[j][c - 0x20] |= bit;
          low_[j][c & 15] |= bit;
          high_[j][c >> 4] |= bit;
          if (c >= 'a' && c <= 'z') high_[j][(c - 0x20) >> 4] |= bit;
        }
      }
    }
  }
}

// One position at a time; also the tail of the vector engines, from `pos` on.
void ScanPortable(Scan& scan, std::size_t pos) {
  const unsigned char* text = scan.text();
  const std::size_t size = scan.size();
  if (size < kFilterWidth) {
    if (size >= kShortestPattern && pos == 0) scan.Verify(0);
    return;
  }
  const std::size_t end = size - kFilterWidth + 1;  // positions with four bytes to see
  while (pos < end && !scan.Done()) {
    const std::uint8_t* t0 = scan.table(0);
    const std::uint8_t* t1 = scan.table(1);
    const std::uint8_t* t2 = scan.table(2);
    const std::uint8_t* t3 = scan.table(3);
    // Runs of positions without candidates go by in a tight loop; tables are only
    // reconsidered after a candidate.
    const std::size_t stop = std::min(end, pos + kRebuildDistance);
    for (; pos < stop; ++pos) {
      if ((t0[text[pos]] & t1[text[pos + 1]] & t2[text[pos + 2]] & t3[text[pos + 3]]) != 0) {
        scan.Verify(pos);
        if (scan.Done()) return;
      }
    }
    scan.MaybeRebuild(pos);
  }
  // The last position holds only a three-byte pattern; the exact check settles it.
  if (pos == end && !scan.Done()) scan.Verify(end);
}

#if PAGESENTRY_X86

struct NibbleTables {
  __m256i low;
  __m256i high;
};

__attribute__((target("avx2"))) NibbleTables LoadNibbles(const Scan& scan, int j) {
  const __m128i low = _mm_load_si128(reinterpret_cast<const __m128i*>(scan.low_nibbles(j)));
  const __m128i high = _mm_load_si128(reinterpret_cast<const __m128i*>(scan.high_nibbles(j)));
  return {_mm256_broadcastsi128_si256(low), _mm256_broadcastsi128_si256(high)};
}

__attribute__((target("avx2"))) __m256i LookupAvx2(const unsigned char* p,
                                                    const NibbleTables& t) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i low = _mm256_and_si256(v, nibble);
  const __m256i high = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
  return _mm256_and_si256(_mm256_shuffle_epi8(t.low, low), _mm256_shuffle_epi8(t.high, high));
}

__attribute__((target("avx2"))) void ScanAvx2(Scan& scan) {
  constexpr std::size_t kStep = 32;
  const unsigned char* text = scan.text();
  const std::size_t size = scan.size();
  std::size_t pos = 0;
  NibbleTables t0 = LoadNibbles(scan, 0), t1 = LoadNibbles(scan, 1),
               t2 = LoadNibbles(scan, 2), t3 = LoadNibbles(scan, 3);
  // Each step reads bytes pos .. pos + kStep + 2.
  while (pos + kStep + kFilterWidth - 1 <= size) {
    const __m256i buckets = _mm256_and_si256(
        _mm256_and_si256(LookupAvx2(text + pos, t0), LookupAvx2(text + pos + 1, t1)),
        _mm256_and_si256(LookupAvx2(text + pos + 2, t2), LookupAvx2(text + pos + 3, t3)));
    auto candidates = static_cast<std::uint32_t>(
        ~_mm256_movemask_epi8(_mm256_cmpeq_epi8(buckets, _mm256_setzero_si256())));
    if (candidates != 0) {
      do {
        scan.Verify(pos + std::countr_zero(candidates));
        candidates &= candidates - 1;
      } while (candidates != 0);
      if (scan.Done()) return;
      if (scan.MaybeRebuild(pos + kStep)) {
        t0 = LoadNibbles(scan, 0);
        t1 = LoadNibbles(scan, 1);
        t2 = LoadNibbles(scan, 2);
        t3 = LoadNibbles(scan, 3);
      }
    }
    pos += kStep;
  }
  ScanPortable(scan, pos);
}

struct ByteTable {
  __m512i low;   // entries 0x00-0x3F
  __m512i high;  // entries 0x40-0x7F
};

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) ByteTable LoadTable(const Scan& scan,
                                                                            int j) {
  return {_mm512_loadu_si512(scan.table(j)), _mm512_loadu_si512(scan.table(j) + 64)};
}

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) __m512i LookupAvx512(
    const unsigned char* p, const ByteTable& t) {
  const __m512i v = _mm512_loadu_si512(p);
  // The permute reads seven index bits; bytes 0x80-0xFF are zeroed by the mask instead.
  const __mmask64 ascii = ~_mm512_movepi8_mask(v);
  return _mm512_maskz_permutex2var_epi8(ascii, t.low, v, t.high);
}

// The last filter position: bytes 0x80-0xFF are taken by the three-byte patterns' buckets.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) __m512i LookupLastAvx512(
    const unsigned char* p, const ByteTable& t, __m512i short_buckets) {
  const __m512i v = _mm512_loadu_si512(p);
  return _mm512_mask_mov_epi8(_mm512_permutex2var_epi8(t.low, v, t.high),
                              _mm512_movepi8_mask(v), short_buckets);
}

// The filter runs over a stretch of this many steps and lists the candidates' offsets;
// they are verified afterwards in one counted loop. Walking the candidate bits of each
// step as they come costs a mispredicted jump or two per step on text where every other
// step holds a near miss; the list keeps both loops free of them. A short stretch is
// still in L1 when its candidates are verified (measured: 8 steps beat 4, 16 and 64).
constexpr std::size_t kStretchSteps = 8;
// Offsets written per step without looking at the count; a step with more takes a loop.
// Near misses rarely come more than two to a step.
constexpr std::size_t kUnrolledCandidates = 2;

__attribute__((target("avx512f,avx512bw,avx512vbmi,popcnt,bmi,bmi2"))) void ScanAvx512(
    Scan& scan) {
  constexpr std::size_t kStep = 64;
  const unsigned char* text = scan.text();
  const std::size_t size = scan.size();
  std::size_t pos = 0;
  ByteTable t0 = LoadTable(scan, 0), t1 = LoadTable(scan, 1), t2 = LoadTable(scan, 2),
            t3 = LoadTable(scan, 3);
  __m512i short_buckets = _mm512_set1_epi8(static_cast<char>(scan.short_buckets()));
  std::array<std::uint64_t, kStretchSteps> masks;
  std::array<std::uint32_t, kStretchSteps> busy;
  std::array<std::uint32_t, kStretchSteps * kStep + kUnrolledCandidates> offsets;
  // Each step reads bytes pos .. pos + kStep + 2.
  while (pos + kStep + kFilterWidth - 1 <= size) {
    const std::size_t steps =
        std::min(kStretchSteps, (size - (kFilterWidth - 1) - pos) / kStep);
    // The candidate bits of every step, and the steps that hold any.
    std::size_t busy_count = 0;
    for (std::size_t step = 0; step < steps; ++step) {
      const unsigned char* p = text + pos + step * kStep;
      const __m512i buckets = _mm512_and_si512(
          _mm512_and_si512(LookupAvx512(p, t0), LookupAvx512(p + 1, t1)),
          _mm512_and_si512(LookupAvx512(p + 2, t2),
                           LookupLastAvx512(p + 3, t3, short_buckets)));
      const std::uint64_t candidates = _mm512_test_epi8_mask(buckets, buckets);
      masks[step] = candidates;
      busy[busy_count] = static_cast<std::uint32_t>(step);
      busy_count += candidates != 0 ? 1 : 0;
    }
    std::size_t count = 0;
    for (std::size_t b = 0; b < busy_count; ++b) {
      std::uint64_t candidates = masks[busy[b]];
      const auto n = static_cast<std::size_t>(std::popcount(candidates));
      const auto base = static_cast<std::uint32_t>(busy[b] * kStep);
      if (n <= kUnrolledCandidates) {
        // Slots past the n-th get junk that a later step overwrites or that lies
        // beyond the count.
        for (std::size_t i = 0; i < kUnrolledCandidates; ++i) {
          offsets[count + i] = base + static_cast<std::uint32_t>(std::countr_zero(candidates));
          candidates &= candidates - 1;
        }
      } else {
        for (std::size_t i = 0; i < n; ++i) {
          offsets[count + i] = base + static_cast<std::uint32_t>(std::countr_zero(candidates));
          candidates &= candidates - 1;
        }
      }
      count += n;
    }
    for (std::size_t i = 0; i < count; ++i) {
      scan.Verify(pos + offsets[i]);
      if (scan.Done()) return;
    }
    pos += steps * kStep;
    if (scan.MaybeRebuild(pos)) {
      t0 = LoadTable(scan, 0);
      t1 = LoadTable(scan, 1);
      t2 = LoadTable(scan, 2);
      t3 = LoadTable(scan, 3);
      short_buckets = _mm512_set1_epi8(static_cast<char>(scan.short_buckets()));
    }
  }
  ScanPortable(scan, pos);
}

#endif  // PAGESENTRY_X86

TScanEngine Fastest() {
  static const TScanEngine fastest = ScanEngineSupported(TScanEngine::seAvx512)
                                         ? TScanEngine::seAvx512
                                     : ScanEngineSupported(TScanEngine::seAvx2)
                                         ? TScanEngine::seAvx2
                                         : TScanEngine::sePortable;
  return fastest;
}

}  // namespace

bool ScanEngineSupported(TScanEngine engine) {
  switch (engine) {
    case TScanEngine::seAuto:
    case TScanEngine::sePortable:
      return true;
#if PAGESENTRY_X86
    case TScanEngine::seAvx2:
      return __builtin_cpu_supports("avx2");
    case TScanEngine::seAvx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("popcnt") &&
             __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
#else
    case TScanEngine::seAvx2:
    case TScanEngine::seAvx512:
      return false;
#endif
  }
  return false;
}

PatternOccurrences FindPatterns(std::string_view source, TScanEngine engine) {
  if (engine == TScanEngine::seAuto) engine = Fastest();
  if (!ScanEngineSupported(engine)) {
    throw std::invalid_argument("scan engine not supported by this CPU");
  }
  Scan scan(source);
  switch (engine) {
#if PAGESENTRY_X86
    case TScanEngine::seAvx512:
      ScanAvx512(scan);
      break;
    case TScanEngine::seAvx2:
      ScanAvx2(scan);
      break;
#endif
    default:
      ScanPortable(scan, 0);
      break;
  }
  return scan.result();
}

PatternOccurrences FindPatterns(std::string_view source) {
  return FindPatterns(source, TScanEngine::seAuto);
}

}  // namespace pagesentry
