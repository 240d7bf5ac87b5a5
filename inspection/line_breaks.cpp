// Counting line breaks without vector instructions: eight bytes per step in a 64-bit word.
// The same loop is compiled twice, once for any CPU (std::popcount then runs in software)
// and once for x86-64 CPUs with the POPCNT instruction; scan_paths.cpp picks one.
#include <bit>
#include <cstring>

#include "inspection/scan_internal.h"

namespace pagesentry::scan {

namespace {

constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;

// Bit 7 of each byte of the result is set exactly where that byte of `word` is zero; no
// carry crosses a byte, so the flags are exact.
constexpr std::uint64_t ZeroBytes(std::uint64_t word) {
  return ~(((word & kLow7) + kLow7) | word | kLow7);
}

[[gnu::always_inline]] inline void CountWords(const unsigned char* p, std::size_t n,
                                              LineBreakCount& count) {
  std::uint64_t cr_or_lf = 0;
  std::uint64_t pairs = 0;
  std::uint64_t carry = count.after_cr ? 0x80 : 0;  // the CR flag of the byte before
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    const std::uint64_t cr = ZeroBytes(word ^ (kOnes * '\r'));
    const std::uint64_t lf = ZeroBytes(word ^ (kOnes * '\n'));
    cr_or_lf += static_cast<std::uint64_t>(std::popcount(cr | lf));
    pairs += static_cast<std::uint64_t>(std::popcount(lf & ((cr << 8) | carry)));
    carry = cr >> 56;
  }
  bool after_cr = carry != 0;
  for (; i < n; ++i) {
    const bool cr = p[i] == '\r';
    const bool lf = p[i] == '\n';
    cr_or_lf += (cr || lf) ? 1 : 0;
    pairs += (lf && after_cr) ? 1 : 0;
    after_cr = cr;
  }
  count.cr_or_lf += cr_or_lf;
  count.pairs += pairs;
  count.after_cr = after_cr;
}

}  // namespace

void CountLineBreaksPortable(const unsigned char* p, std::size_t n, LineBreakCount& count) {
  CountWords(p, n, count);
}

#if defined(__x86_64__)
__attribute__((target("popcnt"))) void CountLineBreaksPopcnt(const unsigned char* p, std::size_t n,
                                                             LineBreakCount& count) {
  CountWords(p, n, count);
}
#endif

}  // namespace pagesentry::scan
