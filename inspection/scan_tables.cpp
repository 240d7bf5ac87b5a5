// The tables of the search: which filter bucket each pattern belongs to, the filter's byte
// and nibble tables for a set of sought patterns, and the prefix index through which a
// candidate is verified, with the verification itself.
//
// A filter bucket accepts a window when every filter offset holds a byte that one of its
// patterns has there (any byte, past the end of a shorter pattern), so two patterns in one
// bucket also admit their crossings: "while" and "alert" together let "wher" through. The
// buckets of all 36 patterns are therefore a fixed table, chosen by counting the windows
// each grouping admits on real pages and scripts: short patterns among themselves (past
// their end they accept anything, which would blunt a long pattern's later offsets), the
// long ones grouped where they share bytes, letters put beside punctuation rather than
// beside other letters. (Measured on pages and scripts, and on the pattern-free benchmark
// text, the full table lets through one position in 2,500 to 3,500 that verification then
// refuses.) Once eight or fewer distinct windows are sought, each gets a bucket of its
// own and the filter is exact on its offsets.
#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "base/ascii.h"
#include "inspection/scan_internal.h"

namespace pagesentry::scan {

namespace {

// The buckets and the patterns they hold.
struct Placement {
  int bucket;
  std::string_view pattern;
};
constexpr Placement kPlacements[] = {
    // Long patterns, all seven offsets inside them: "img src=\"/", "window.location",
    // "document.getElementById", "language=" stop at offset 6, 8 or 9.
    {0, "img src=\"mailto:"},
    {0, "img src=\"a:"},
    {0, "img src=\"file://"},
    {0, "window.open"},
    {0, "window.move"},
    {0, "document.write"},
    {0, "activexobject"},
    {0, "language=vbscript"},
    {1, "function circulate"},
    {1, "function new"},
    {1, "function flash"},
    {1, "onclick=\"document.body.style.display="},
    {1, "<embed src-file://"},
    // Middling ones: "news/", "onload ", "telephone" stop at offset 3, 4 or 6.
    {2, "imgsrc=\"mailto:"},
    {2, "imgsrc=\"file://"},
    {2, "telnet://"},
    {2, "news://"},
    {2, "onload="},
    {2, "meta http-equiv=\"refresh"},
    {2, "<object classid=#>"},
    {2, "%00%ff%"},
    // Short ones, each beside others whose crossings make no common word ("while" with
    // "open" would pass "when"; "open" with a three-byte pattern, every "ope").
    {3, "script"},
    {3, "alert"},
    {4, "ftp://"},
    {4, "while"},
    {5, "open"},
    {5, "%%%%%"},
    {5, "/con/con"},
    {6, "i++"},
    {6, "i--"},
    {6, "for"},
    {6, "iframe"},
    {7, "++i"},
    {7, "--i"},
    {7, ".js"},
    {7, ".vbs"},
};

constexpr std::array<std::uint8_t, kPatternCount> BucketOfPattern() {
  std::array<std::uint8_t, kPatternCount> bucket_of{};
  std::array<int, kPatternCount> placed{};
  for (const Placement& placement : kPlacements) {
    if (placement.bucket < 0 || placement.bucket >= kBucketCount) {
      throw std::logic_error("no such bucket");
    }
    for (int p = 0; p < kPatternCount; ++p) {
      if (kPatterns[p] == placement.pattern) {
        bucket_of[p] = static_cast<std::uint8_t>(placement.bucket);
        ++placed[p];
      }
    }
  }
  for (int count : placed) {
    if (count != 1) throw std::logic_error("every pattern must be in exactly one bucket");
  }
  return bucket_of;
}
constexpr std::array<std::uint8_t, kPatternCount> kBucketOfPattern = BucketOfPattern();

// The tables accept a capital where its small letter is, and the vector filters refuse
// bytes 0x80-0xFF at the first offsets: both hold only for ASCII patterns written folded.
constexpr bool AsciiWithoutCapitals() {
  for (std::string_view pattern : kPatterns) {
    for (char c : pattern) {
      const auto b = static_cast<unsigned char>(c);
      if (b >= 0x80 || (b >= 'A' && b <= 'Z')) return false;
    }
  }
  return true;
}
static_assert(AsciiWithoutCapitals());

// Whether patterns p and q show the filter the same bytes (and so are one window).
constexpr bool SameWindow(int p, int q) {
  for (std::size_t offset : kFilterOffsets) {
    const bool in_p = offset < kPatterns[p].size();
    const bool in_q = offset < kPatterns[q].size();
    if (in_p != in_q || (in_p && kPatterns[p][offset] != kPatterns[q][offset])) return false;
  }
  return true;
}

// For each pattern, the first pattern with the same window (itself when it is the first).
constexpr std::array<std::int8_t, kPatternCount> FirstWithWindow() {
  std::array<std::int8_t, kPatternCount> first{};
  for (int p = 0; p < kPatternCount; ++p) {
    first[p] = static_cast<std::int8_t>(p);
    for (int q = 0; q < p; ++q) {
      if (SameWindow(p, q)) {
        first[p] = first[q];
        break;
      }
    }
  }
  return first;
}
constexpr std::array<std::int8_t, kPatternCount> kFirstWithWindow = FirstWithWindow();

constexpr std::uint8_t FoldedCapital(std::uint8_t c) { return static_cast<std::uint8_t>(c - 0x20); }

// Builds the tables in one pass over the sought patterns after the rows have been set to
// the buckets that take any byte; a few hundred byte stores, cheap enough to redo each
// time patterns are dropped.
constexpr void FillTables(std::uint64_t sought, bool allow_narrow, FilterTables& t) {
  // Distinct windows among the sought patterns, each named by its first pattern, in
  // order; eight or fewer get a bucket each.
  std::uint64_t windows = 0;
  for (std::uint64_t rest = sought; rest != 0; rest &= rest - 1) {
    windows |= std::uint64_t{1} << kFirstWithWindow[std::countr_zero(rest)];
  }
  std::array<std::uint8_t, kPatternCount> rank{};
  int window_count = 0;
  for (std::uint64_t rest = windows; rest != 0; rest &= rest - 1) {
    rank[std::countr_zero(rest)] = static_cast<std::uint8_t>(window_count++);
  }
  const bool own_buckets = window_count <= kBucketCount;
  t.narrow = allow_narrow && own_buckets;
  auto bit_of = [&](int p) {
    return static_cast<std::uint8_t>(
        1u << (own_buckets ? rank[kFirstWithWindow[p]] : kBucketOfPattern[p]));
  };

  // Past its end a pattern's bucket takes any byte; narrow tables take any at the later
  // offsets.
  std::array<std::uint8_t, kFilterPositions> any{};
  for (int j = t.narrow ? kNarrowPositions : kFilterPositions; j < kFilterPositions; ++j) {
    any[j] = 0xFF;
  }
  for (std::uint64_t rest = sought; rest != 0; rest &= rest - 1) {
    const int p = std::countr_zero(rest);
    for (int j = 0; j < kFilterPositions; ++j) {
      if (kFilterOffsets[j] >= kPatterns[p].size()) any[j] |= bit_of(p);
    }
  }
  for (int j = 0; j < kFilterPositions; ++j) {
    t.byte[j].fill(any[j]);
    t.low[j].fill(any[j]);
    t.high[j].fill(any[j]);
  }
  for (std::uint64_t rest = sought; rest != 0; rest &= rest - 1) {
    const int p = std::countr_zero(rest);
    const std::uint8_t bit = bit_of(p);
    for (int j = 0; j < kFilterPositions; ++j) {
      const std::size_t offset = kFilterOffsets[j];
      if (offset >= kPatterns[p].size()) continue;
      const auto c = static_cast<std::uint8_t>(kPatterns[p][offset]);
      t.byte[j][c] |= bit;
      t.low[j][c & 15] |= bit;
      t.high[j][c >> 4] |= bit;
      if (c >= 'a' && c <= 'z') {
        t.byte[j][FoldedCapital(c)] |= bit;
        t.high[j][FoldedCapital(c) >> 4] |= bit;
      }
    }
  }
}

constexpr FilterTables MakeTables(std::uint64_t sought) {
  FilterTables t;
  FillTables(sought, false, t);
  return t;
}

constexpr FilterTables kAllPatternTables = MakeTables(kAllPatterns);

// Candidates are verified through their folded first sixteen bytes.
constexpr std::size_t kHeadBytes = 16;
struct Folded16 {
  std::uint64_t low;   // bytes 0-7
  std::uint64_t high;  // bytes 8-15
};
// The patterns longer than kHeadBytes, whose head match does not settle them.
constexpr std::uint64_t LongerThanHead() {
  std::uint64_t set = 0;
  for (int p = 0; p < kPatternCount; ++p) {
    if (kPatterns[p].size() > kHeadBytes) set |= std::uint64_t{1} << p;
  }
  return set;
}

// The prefix index: a perfect hash of a candidate's first four folded bytes (the four-byte
// prefix of a longer pattern, or a three-byte pattern with a zero fourth byte) picks a
// slot that lists the patterns beginning so, each with its first sixteen bytes and a mask;
// comparing them is free of branches, so near misses ("document ", "functions") cost no
// mispredicted jumps. A text key that lands on a slot not its own is harmless: the
// comparison of the heads is exact.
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

  // The first `n` bytes of `text` as a little-endian word (byte 0 in bits 0-7).
  static constexpr std::uint64_t Word(std::string_view text, std::size_t n) {
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < n && i < text.size(); ++i) {
      word |= std::uint64_t{static_cast<std::uint8_t>(text[i])} << (8 * i);
    }
    return word;
  }
  static constexpr std::uint32_t KeyOf(std::string_view pattern) {
    return static_cast<std::uint32_t>(Word(pattern, 4));
  }
  constexpr std::size_t HashOf(std::uint32_t key) const {
    return (key * multiplier) >> (32 - kSlotBits);
  }
  static constexpr std::uint64_t MaskOf(std::size_t n) {
    return n >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * n)) - 1;
  }

  // Tries odd multipliers, the golden ratio's first, until the keys do not collide.
  constexpr PrefixIndex() {
    std::array<std::uint32_t, 1u << kSlotBits> owner{};
    for (std::uint32_t m = 0x9E3779B1u;; m += 2) {
      multiplier = m;
      owner.fill(0);
      slot_of_key.fill(0);
      slots.fill(Slot{});
      int used = 0;
      bool clash = false;
      for (int p = 0; p < kPatternCount && !clash; ++p) {
        const std::string_view pattern = kPatterns[p];
        const std::uint32_t key = KeyOf(pattern);
        const std::size_t h = HashOf(key);
        clash = owner[h] != 0 && owner[h] != key;
        if (clash) break;
        if (owner[h] == 0) {
          owner[h] = key;
          slot_of_key[h] = static_cast<std::uint8_t>(++used);
        }
        Slot& slot = slots[slot_of_key[h]];
        auto free =
            std::find_if(slot.begin(), slot.end(), [](const Head& e) { return e.low_mask == 0; });
        if (free == slot.end()) throw std::logic_error("too many patterns share a prefix");
        const std::size_t n = std::min(pattern.size(), kHeadBytes);
        free->low = Word(pattern, std::min<std::size_t>(n, 8));
        free->high = n > 8 ? Word(pattern.substr(8), n - 8) : 0;
        free->low_mask = MaskOf(n);
        free->high_mask = n > 8 ? MaskOf(n - 8) : 0;
        free->pattern = std::uint64_t{1} << p;
      }
      if (!clash) return;
    }
  }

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

constexpr PrefixIndex kPrefixIndex;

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
  return static_cast<unsigned char>(ascii::Lower(static_cast<char>(b)));
}

constexpr std::uint64_t kLongerThanHead = LongerThanHead();

}  // namespace

const FilterTables& AllPatternTables() { return kAllPatternTables; }

void BuildTables(std::uint64_t sought, bool allow_narrow, FilterTables& tables) {
  FillTables(sought, allow_narrow, tables);
}

void Scan::Verify(std::size_t pos) {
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
  std::uint64_t patterns = kPrefixIndex.Lookup(folded) & sought_;
  if (patterns == 0) {
    misses_ += narrow_ ? 1 : 0;
    return;
  }
  do {
    const int p = std::countr_zero(patterns);
    patterns &= patterns - 1;
    if ((kLongerThanHead >> p & 1) == 0 || RestMatches(p, pos)) {
      result_.first[p] = base_ + static_cast<std::int64_t>(pos);
      sought_ &= ~(std::uint64_t{1} << p);
      newly_found_ |= std::uint64_t{1} << p;
      changed_ = true;
    }
  } while (patterns != 0);
}

bool Scan::RestMatches(int p, std::size_t pos) const {
  const std::string_view pattern = kPatterns[p];
  if (pattern.size() > size_ - pos) return false;
  for (std::size_t i = kHeadBytes; i < pattern.size(); ++i) {
    if (FoldByte(text_[pos + i]) != static_cast<unsigned char>(pattern[i])) return false;
  }
  return true;
}

}  // namespace pagesentry::scan
