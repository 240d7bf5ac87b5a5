// PlainTextScan: the search over a body fed in blocks, with offsets and lines as in the
// body's plain-text load, whose CR LF copy is never written.
//
// A position is searched once the bytes that any pattern starting there could cover have
// arrived (the longest pattern is 37 bytes), so each block leaves its last 36 positions
// undecided. Their bytes are kept as the carry and searched at the next block in a small
// stitched buffer: the carry followed by the first 36 bytes of the new block. The rest
// of the block is searched where it lies, a piece at a time. Finish searches the carry up
// to the body's end.
//
// Line breaks are counted behind the search, over exactly the positions it has decided,
// so that every pattern the search has just found lies in the stretch still to count:
// counting stops at each new hit, whose source offset is its body offset plus the lone
// breaks (lone CR, lone LF) before it and whose line is one more than the breaks before
// it. A CR LF cut by a block boundary is one break: the counter remembers a CR at the end.
#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "inspection/scan_internal.h"

namespace pagesentry {

namespace {

// A pattern's offset moves by the lone line breaks before it and its bytes stay as they
// are in the body only because no pattern holds a line break.
constexpr bool NoLineBreaks() {
  for (std::string_view pattern : scan::kPatterns) {
    if (pattern.find_first_of("\r\n") != std::string_view::npos) return false;
  }
  return true;
}
static_assert(NoLineBreaks());

// Positions at the end of the data so far that stay undecided: a pattern starting at any
// of them could reach past it.
constexpr std::size_t kCarry = scan::kLongestPattern - 1;
static_assert(scan::kFilterReach <= scan::kLongestPattern,
              "the carry must also cover the filter's window");
// A large block is searched and counted in pieces of this size, which stay in the level-2
// cache (at least 256 KiB on current x86-64 and ARM cores) between the two passes.
constexpr std::size_t kPieceBytes = 128 * 1024;

}  // namespace

struct PlainTextScan::State {
  explicit State(TScanEngine engine) : path(scan::PathFor(engine)) {
    result.found.first.fill(-1);
    result.line.fill(0);
  }

  // Searches positions [scanned - base, to) of `buf` (`n` readable bytes, the first at
  // body offset `base`), then counts the line breaks up to body offset base + to,
  // placing the patterns found on the way.
  void SearchAndCount(const unsigned char* buf, std::size_t n, std::int64_t base, std::size_t to) {
    const auto from = static_cast<std::size_t>(scanned - base);
    if (!search.Done()) {
      search.SetBuffer(buf, n, base);
      path.filter(search, from, to);
    }
    std::uint64_t found = search.TakeNewlyFound();
    // Newly found patterns by ascending offset; several may share one.
    std::array<int, kPatternCount> order{};
    int count = 0;
    for (; found != 0; found &= found - 1) order[count++] = std::countr_zero(found);
    const auto& first = search.result().first;
    std::sort(order.begin(), order.begin() + count,
              [&](int a, int b) { return first[a] < first[b]; });
    std::size_t at = from;
    for (int i = 0; i < count; ++i) {
      const int p = order[i];
      const auto hit = static_cast<std::size_t>(first[p] - base);
      path.count(buf + at, hit - at, lines);
      at = hit;
      result.found.first[p] = first[p] + static_cast<std::int64_t>(lines.Lone());
      result.line[p] = 1 + static_cast<std::int64_t>(lines.Breaks());
    }
    path.count(buf + at, to - at, lines);
    scanned = base + static_cast<std::int64_t>(to);
  }

  scan::EnginePath path;
  scan::Scan search;
  scan::LineBreakCount lines;  // over the body's first `scanned` bytes
  std::int64_t received = 0;   // bytes of the body fed so far
  std::int64_t scanned = 0;    // positions decided so far
  // The body's bytes from `scanned` to `received`; never more than kCarry.
  std::array<unsigned char, kCarry> carry{};
  std::size_t carry_size = 0;
  SourceScanResult result{};
  bool finished = false;
};

PlainTextScan::PlainTextScan(TScanEngine engine) : state_(std::make_unique<State>(engine)) {}
PlainTextScan::~PlainTextScan() = default;
PlainTextScan::PlainTextScan(PlainTextScan&&) noexcept = default;
PlainTextScan& PlainTextScan::operator=(PlainTextScan&&) noexcept = default;

void PlainTextScan::Feed(std::string_view block) {
  State& s = *state_;
  if (s.finished) throw std::logic_error("PlainTextScan: Feed after Finish");
  const auto* bytes = reinterpret_cast<const unsigned char*>(block.data());
  const std::size_t n = block.size();
  const std::int64_t block_start = s.received;
  s.received += static_cast<std::int64_t>(n);
  if (n == 0) return;

  if (s.carry_size > 0 || n < kCarry) {
    // The carry's positions, with as much of the block behind them as they can need.
    std::array<unsigned char, 2 * kCarry> stitch;
    const std::size_t take = std::min(n, kCarry);
    std::memcpy(stitch.data(), s.carry.data(), s.carry_size);
    std::memcpy(stitch.data() + s.carry_size, bytes, take);
    const std::size_t size = s.carry_size + take;
    const std::size_t decided = size > kCarry ? size - kCarry : 0;
    if (decided > 0) s.SearchAndCount(stitch.data(), size, s.scanned, decided);
    if (take == n) {
      // The whole block went into the stitch; what is undecided there is the new carry.
      s.carry_size = size - decided;
      std::memcpy(s.carry.data(), stitch.data() + decided, s.carry_size);
      return;
    }
    // Here the block is longer than the carry: every carried position is decided.
  }
  // The block's own positions, up to the last kCarry; those become the carry. A piece at
  // a time, so that the count reads bytes the search has just brought into the cache.
  for (std::size_t to = 0; to < n - kCarry;) {
    to = std::min(to + kPieceBytes, n - kCarry);
    s.SearchAndCount(bytes, n, block_start, to);
  }
  s.carry_size = kCarry;
  std::memcpy(s.carry.data(), bytes + n - kCarry, kCarry);
}

SourceScanResult PlainTextScan::Finish() {
  State& s = *state_;
  if (s.finished) throw std::logic_error("PlainTextScan: Finish called twice");
  s.finished = true;
  s.SearchAndCount(s.carry.data(), s.carry_size, s.scanned, s.carry_size);
  s.carry_size = 0;
  s.result.source_size = s.received + static_cast<std::int64_t>(s.lines.Lone());
  return s.result;
}

}  // namespace pagesentry
