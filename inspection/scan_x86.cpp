// The vector filters and line-break counters for x86-64: AVX2 (32 positions per step) and
// AVX-512 with VBMI (64 positions per step). Each function is compiled for its instruction
// set alone; scan_paths.cpp calls it only on a CPU that has that set.
//
// AVX2 looks a byte's buckets up through two nibble tables (low and high half of the
// byte); AVX-512 VBMI looks them up in one 128-entry byte table per offset with a
// two-register permute. The permute reads seven index bits, so a byte 0x80-0xFF reads
// the entry of its low seven bits: at the first offsets such bytes are zeroed (every
// pattern is ASCII there), at the later ones they are let alias, which can only add a
// candidate that verification then refuses.
#if defined(__x86_64__)

#include <immintrin.h>

#include <algorithm>
#include <bit>

#include "inspection/scan_internal.h"

namespace pagesentry::scan {

namespace {

#define PAGESENTRY_AVX2 __attribute__((target("avx2,popcnt,bmi,bmi2")))
#define PAGESENTRY_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi,popcnt,bmi,bmi2")))

struct NibbleTables {
  __m256i low;
  __m256i high;
};

PAGESENTRY_AVX2 NibbleTables LoadNibbles(const FilterTables& t, int j) {
  const __m128i low = _mm_load_si128(reinterpret_cast<const __m128i*>(t.low[j].data()));
  const __m128i high = _mm_load_si128(reinterpret_cast<const __m128i*>(t.high[j].data()));
  return {_mm256_broadcastsi128_si256(low), _mm256_broadcastsi128_si256(high)};
}

PAGESENTRY_AVX2 __m256i LookupAvx2(const unsigned char* p, const NibbleTables& t) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  // Both indexes are nibbles; for a byte 0x80-0xFF the high table's entries 8-15 decide,
  // which hold the buckets that take any byte at this offset.
  const __m256i low = _mm256_and_si256(v, nibble);
  const __m256i high = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
  return _mm256_and_si256(_mm256_shuffle_epi8(t.low, low), _mm256_shuffle_epi8(t.high, high));
}

struct ByteTable {
  __m512i low;   // entries 0x00-0x3F
  __m512i high;  // entries 0x40-0x7F
};
using ByteTables = std::array<ByteTable, kFilterPositions>;

PAGESENTRY_AVX512 void LoadTables(const FilterTables& tables, ByteTables& t) {
  for (int j = 0; j < kFilterPositions; ++j) {
    t[j] = {_mm512_loadu_si512(tables.byte[j].data()),
            _mm512_loadu_si512(tables.byte[j].data() + 64)};
  }
}

// The buckets that accept the byte at offset kFilterOffsets[j] of each of the 64 positions
// from `p`. At the first offsets bytes 0x80-0xFF are zeroed by a mask. (One mask for all
// three, applied to the final test, needs fewer instructions but ran at a third of the
// speed on text streaming from memory.)
template <int j>
PAGESENTRY_AVX512 __m512i Lookup(const unsigned char* p, const ByteTables& t) {
  const __m512i v = _mm512_loadu_si512(p + kFilterOffsets[j]);
  if constexpr (j < kExactPositions) {
    return _mm512_maskz_permutex2var_epi8(~_mm512_movepi8_mask(v), t[j].low, v, t[j].high);
  } else {
    return _mm512_permutex2var_epi8(t[j].low, v, t[j].high);
  }
}

static_assert(kFilterPositions == 7 && kNarrowPositions == 4 && kExactPositions == 3,
              "the vector filters combine these lookups");

// The positions among the 64 from `p` whose window some bucket accepts: the first four
// offsets only, or all seven.
template <bool kNarrow>
PAGESENTRY_AVX512 std::uint64_t CandidatesAvx512(const unsigned char* p, const ByteTables& t) {
  const __m512i first =
      _mm512_ternarylogic_epi64(Lookup<0>(p, t), Lookup<1>(p, t), Lookup<2>(p, t), 0x80);
  __m512i buckets;  // a & b & c: 0x80
  if constexpr (kNarrow) {
    buckets = _mm512_and_si512(first, Lookup<3>(p, t));
  } else {
    const __m512i rest =
        _mm512_ternarylogic_epi64(Lookup<3>(p, t), Lookup<4>(p, t), Lookup<5>(p, t), 0x80);
    buckets = _mm512_ternarylogic_epi64(first, rest, Lookup<6>(p, t), 0x80);
  }
  return _mm512_test_epi8_mask(buckets, buckets);
}

// The filter runs over a stretch of this many steps and lists the candidates' offsets;
// they are verified afterwards in one counted loop. Walking the candidate bits of each
// step as they come costs a mispredicted jump or two per step on text where many steps
// hold a near miss; the list keeps both loops free of them. A short stretch is still in
// L1 when its candidates are verified.
constexpr std::size_t kStretchSteps = 8;
// Offsets written per step without looking at the count; a step with more takes a loop.
// Near misses rarely come more than two to a step.
constexpr std::size_t kUnrolledCandidates = 2;

// Runs the AVX2 filter from `pos` until `end`, the end of what a step may read, the end
// of the search, or a rebuild of the tables; gives the position reached.
template <bool kNarrow>
PAGESENTRY_AVX2 std::size_t RunAvx2(Scan& scan, std::size_t pos, std::size_t end, bool& rebuilt) {
  constexpr std::size_t kStep = 32;
  constexpr int kPositions = kNarrow ? kNarrowPositions : kFilterPositions;
  const unsigned char* text = scan.text();
  const std::size_t size = scan.size();
  std::array<NibbleTables, kPositions> t;
  for (int j = 0; j < kPositions; ++j) t[j] = LoadNibbles(scan.tables(), j);
  rebuilt = false;
  // Each step reads bytes pos .. pos + kStep + kFilterReach - 2.
  while (pos + kStep <= end && pos + kStep + kFilterReach - 1 <= size) {
    const unsigned char* p = text + pos;
    __m256i buckets = LookupAvx2(p, t[0]);
    for (int j = 1; j < kPositions; ++j) {
      buckets = _mm256_and_si256(buckets, LookupAvx2(p + kFilterOffsets[j], t[j]));
    }
    auto candidates = static_cast<std::uint32_t>(
        ~_mm256_movemask_epi8(_mm256_cmpeq_epi8(buckets, _mm256_setzero_si256())));
    pos += kStep;
    if (candidates != 0) {
      do {
        scan.Verify(pos - kStep + static_cast<std::size_t>(std::countr_zero(candidates)));
        candidates &= candidates - 1;
      } while (candidates != 0);
      if (scan.Done()) return pos;
      if (scan.MaybeRebuild(pos)) {
        rebuilt = true;
        return pos;
      }
    }
  }
  return pos;
}

// Spans shorter than this go to the portable filter at once: loading the vector tables
// would cost more than the vector steps save.
constexpr std::size_t kShortSpan = 128;

}  // namespace

PAGESENTRY_AVX2 void FilterAvx2(Scan& scan, std::size_t begin, std::size_t end) {
  std::size_t pos = begin;
  if (end - begin < kShortSpan) return FilterPortable(scan, begin, end);
  for (bool rebuilt = true; rebuilt && !scan.Done();) {
    pos = scan.tables().narrow ? RunAvx2<true>(scan, pos, end, rebuilt)
                               : RunAvx2<false>(scan, pos, end, rebuilt);
  }
  if (!scan.Done()) FilterPortable(scan, pos, end);
}

namespace {

// Runs the AVX-512 filter from `pos` as RunAvx2 does.
template <bool kNarrow>
PAGESENTRY_AVX512 std::size_t RunAvx512(Scan& scan, std::size_t pos, std::size_t end,
                                        bool& rebuilt) {
  constexpr std::size_t kStep = 64;
  const unsigned char* text = scan.text();
  const std::size_t size = scan.size();
  ByteTables t;
  LoadTables(scan.tables(), t);
  rebuilt = false;
  std::array<std::uint64_t, kStretchSteps> masks;
  std::array<std::uint32_t, kStretchSteps> busy;
  std::array<std::uint32_t, kStretchSteps * kStep + kUnrolledCandidates> offsets;
  // Each step reads bytes pos .. pos + kStep + kFilterReach - 2.
  while (pos + kStep <= end && pos + kStep + kFilterReach - 1 <= size) {
    const std::size_t steps =
        std::min({kStretchSteps, (end - pos) / kStep, (size - (kFilterReach - 1) - pos) / kStep});
    // The candidate bits of every step, and the steps that hold any.
    std::size_t busy_count = 0;
    for (std::size_t step = 0; step < steps; ++step) {
      const std::uint64_t candidates = CandidatesAvx512<kNarrow>(text + pos + step * kStep, t);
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
      if (scan.Done()) return pos;
    }
    pos += steps * kStep;
    if (scan.MaybeRebuild(pos)) {
      rebuilt = true;
      return pos;
    }
  }
  return pos;
}

}  // namespace

PAGESENTRY_AVX512 void FilterAvx512(Scan& scan, std::size_t begin, std::size_t end) {
  std::size_t pos = begin;
  if (end - begin < kShortSpan) return FilterPortable(scan, begin, end);
  for (bool rebuilt = true; rebuilt && !scan.Done();) {
    pos = scan.tables().narrow ? RunAvx512<true>(scan, pos, end, rebuilt)
                               : RunAvx512<false>(scan, pos, end, rebuilt);
  }
  if (!scan.Done()) FilterPortable(scan, pos, end);
}

// Line breaks, 32 bytes per step; the rest eight at a time.
PAGESENTRY_AVX2 void CountLineBreaksAvx2(const unsigned char* p, std::size_t n,
                                         LineBreakCount& count) {
  constexpr std::size_t kStep = 32;
  const __m256i cr_bytes = _mm256_set1_epi8('\r');
  const __m256i lf_bytes = _mm256_set1_epi8('\n');
  std::uint64_t cr_or_lf = 0;
  std::uint64_t pairs = 0;
  std::uint32_t carry = count.after_cr ? 1 : 0;
  std::size_t i = 0;
  for (; i + kStep <= n; i += kStep) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const auto cr =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, cr_bytes)));
    const auto lf =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, lf_bytes)));
    cr_or_lf += static_cast<std::uint64_t>(std::popcount(cr | lf));
    pairs += static_cast<std::uint64_t>(std::popcount(lf & ((cr << 1) | carry)));
    carry = cr >> 31;
  }
  count.cr_or_lf += cr_or_lf;
  count.pairs += pairs;
  count.after_cr = carry != 0;
  CountLineBreaksPopcnt(p + i, n - i, count);
}

// Line breaks, 64 bytes per step; the last step reads only the bytes that are left
// (a masked load, which touches no byte outside its mask).
PAGESENTRY_AVX512 void CountLineBreaksAvx512(const unsigned char* p, std::size_t n,
                                             LineBreakCount& count) {
  constexpr std::size_t kStep = 64;
  const __m512i cr_bytes = _mm512_set1_epi8('\r');
  const __m512i lf_bytes = _mm512_set1_epi8('\n');
  std::uint64_t cr_or_lf = 0;
  std::uint64_t pairs = 0;
  std::uint64_t carry = count.after_cr ? 1 : 0;
  for (std::size_t i = 0; i < n; i += kStep) {
    const std::size_t left = n - i;
    const __mmask64 mask = left >= kStep ? ~__mmask64{0} : (__mmask64{1} << left) - 1;
    const __m512i v = _mm512_maskz_loadu_epi8(mask, p + i);
    const std::uint64_t cr = _mm512_mask_cmpeq_epi8_mask(mask, v, cr_bytes);
    const std::uint64_t lf = _mm512_mask_cmpeq_epi8_mask(mask, v, lf_bytes);
    cr_or_lf += static_cast<std::uint64_t>(std::popcount(cr | lf));
    pairs += static_cast<std::uint64_t>(std::popcount(lf & ((cr << 1) | carry)));
    // The CR flag of the last byte counted.
    carry = left >= kStep ? cr >> 63 : cr >> (left - 1) & 1;
  }
  count.cr_or_lf += cr_or_lf;
  count.pairs += pairs;
  count.after_cr = carry != 0;
}

}  // namespace pagesentry::scan

#endif  // __x86_64__
