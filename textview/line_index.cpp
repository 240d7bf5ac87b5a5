// Map: the line-break search (sixteen bytes at a time), where a long line is cut into
// blocks without splitting a double-byte character, then LineIndex: Build for a whole
// text, Update for an edit (only the blocks the edit touched are laid out again, the
// groups after it shifted), and the look-ups from a block or an offset through the groups.
#include "textview/line_index.h"

#include <algorithm>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>
#define PAGESENTRY_X86 1
#endif

#include "codec/cp932.h"

namespace pagesentry {
namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The first CR or LF in [p, end), or end. Sixteen bytes at a time: a page of short lines
// has a break every few dozen bytes, a minified one none for megabytes.
const char* FindLineBreak(const char* p, const char* end) {
#ifdef PAGESENTRY_X86
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf))));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  while (p < end && *p != '\r' && *p != '\n') ++p;
  return p;
}

// True for a byte that is never the second byte of a double-byte character, so that a
// character always begins at it, whatever precedes it.
bool NeverContinues(char byte) { return !cp932::IsTrailByte(static_cast<unsigned char>(byte)); }

// Where to end a block that starts at `start` (a character boundary) within a line whose
// text runs on beyond start + kBlockBytes: the last character boundary found at most
// kBlockBytes on, preferably at a byte that no character continues, else preferably one
// within kBlockCutSearchBytes of the bound where a UTF-8 character may start too (not a
// continuation byte 0x80-0xBF), so that a view showing the text as UTF-8 splits no
// character there either.
std::size_t CutPoint(std::string_view text, std::size_t start) {
  const std::size_t bound = start + kBlockBytes;
  for (std::size_t j = bound; j > bound - kBlockCutSearchBytes; --j) {
    if (NeverContinues(text[j])) return j;
  }
  // Decode the block to find its characters. One byte past the bound is decoded too, so
  // that a double-byte character that straddles the bound is seen whole.
  const std::string_view piece = text.substr(start, kBlockBytes + 1);
  const auto* bytes = reinterpret_cast<const unsigned char*>(piece.data());
  std::size_t at = 0;
  std::size_t both = 0;  // the last boundary in the search range that UTF-8 shares
  for (const char32_t c : cp932::Decode(piece)) {
    const std::size_t length = cp932::DecodedLength(c, bytes[at]);
    if (at + length > kBlockBytes) break;
    at += length;
    if (at > kBlockBytes - kBlockCutSearchBytes && (bytes[at] < 0x80 || bytes[at] >= 0xC0)) {
      both = at;
    }
  }
  return start + (both != 0 ? both : at);
}

// Where the block after the one that starts at `start` starts, or kNone when that block
// is the text's last. Reads no byte beyond start + kBlockBytes + 1, so a block that starts
// further than that before an edit is followed by the same block before and after it.
std::size_t NextStart(std::string_view text, std::size_t start) {
  const char* const base = text.data();
  const std::size_t n = text.size();
  const std::size_t limit = std::min(n, start + kBlockBytes + 1);
  const auto line_end = static_cast<std::size_t>(FindLineBreak(base + start, base + limit) - base);
  if (line_end - start > kBlockBytes) return CutPoint(text, start);
  if (line_end == n) return kNone;
  return line_end +
         (text[line_end] == '\r' && line_end + 1 < n && text[line_end + 1] == '\n' ? 2 : 1);
}

// True when the block starting at `start` begins a line.
bool BeginsLine(std::string_view text, std::size_t start) {
  return start == 0 || text[start - 1] == '\n' || text[start - 1] == '\r';
}

// Where the line break that ends just before the line start `start` (> 0) begins.
std::size_t BreakBefore(std::string_view text, std::size_t start) {
  return start >= 2 && text[start - 1] == '\n' && text[start - 2] == '\r' ? start - 2 : start - 1;
}

}  // namespace

LineIndex::LineIndex() : groups_{{0, 0}} {}

void LineIndex::AddBlock(std::vector<Group>& groups, std::size_t& in_group, std::size_t block,
                         std::size_t start) {
  if (groups.empty() || in_group == kIndexGroupBlocks ||
      start - groups.back().start >= kIndexGroupBytes) {
    groups.push_back({block, start});
    in_group = 0;
  }
  ++in_group;
}

void LineIndex::Build(std::string_view text) {
  std::vector<Group> groups;
  std::size_t in_group = 0;
  std::size_t block = 0;
  for (std::size_t start = 0; start != kNone; start = NextStart(text, start)) {
    AddBlock(groups, in_group, block++, start);
  }
  groups_ = std::move(groups);
  count_ = block;
  text_ = text;
}

LineIndex::Change LineIndex::Update(std::string_view text, std::size_t offset, std::size_t removed,
                                    std::size_t inserted) {
  // Scanning starts at a group whose first block starts far enough before the edit that
  // it and the blocks after it up to the edit come out as before (see NextStart).
  const std::size_t safe = offset > kBlockBytes + 2 ? offset - kBlockBytes - 2 : 0;
  const std::size_t g0 = GroupOfOffset(safe);
  std::vector<Group> fresh;  // the groups from g0 on up to those that only move
  std::size_t in_group = 0;
  std::size_t block = groups_[g0].first_block;
  std::size_t start = groups_[g0].start;

  // Blocks before the one holding the byte before the edit stay: a line start depends only
  // on the bytes before it. A piece of a long line depends on bytes up to kBlockBytes past
  // the previous piece's start, so the change begins one piece further back.
  std::size_t first = block;
  std::size_t first_start = start;
  // Past the first line break that begins at or after the edit's end, the old blocks only
  // moved: there the scan of what changed ends.
  const std::size_t stop = offset + inserted;
  std::size_t resume = kNone;
  for (; start != kNone; start = NextStart(text, start)) {
    if (start > stop && BeginsLine(text, start) && BreakBefore(text, start) >= stop) {
      resume = start;
      break;
    }
    if (offset > 0 && start <= offset - 1) {
      first = block;
      first_start = start;
    }
    AddBlock(fresh, in_group, block++, start);
  }
  if (first > 0 && !BeginsLine(text, first_start)) --first;

  // The old blocks from `resume` up to the next group of the old index join the fresh
  // groups as they are; that group and those after it only move.
  const std::size_t resume_block = block;
  auto next = groups_.end();
  if (resume != kNone) {
    const std::size_t old_resume = resume - inserted + removed;
    next = std::lower_bound(groups_.begin(), groups_.end(), old_resume,
                            [](const Group& g, std::size_t at) { return g.start < at; });
    const std::size_t next_start = next == groups_.end() ? kNone : next->start - removed + inserted;
    for (start = resume; start != next_start; start = NextStart(text, start)) {
      if (start == kNone) {
        // Not where the old index has a block: the edit was not described truly. Indexing
        // anew keeps the index right all the same.
        const std::size_t old_count = count_;
        Build(text);
        return {.first = 0, .removed = old_count, .inserted = count_};
      }
      AddBlock(fresh, in_group, block++, start);
    }
  }
  const std::size_t moved = block - resume_block;
  const std::size_t next_block = next == groups_.end() ? count_ : next->first_block;
  const std::size_t old_resume_block = next_block - moved;
  const auto kept = static_cast<std::size_t>(next - groups_.begin());  // first group kept
  // The one step that may fail comes first, so that a failure leaves the index as it was;
  // the groups are trivially copyable, so nothing below throws within the reservation.
  if (fresh.size() > kept - g0) groups_.reserve(groups_.size() - (kept - g0) + fresh.size());
  for (std::size_t g = kept; g < groups_.size(); ++g) {
    groups_[g].first_block = groups_[g].first_block - next_block + block;
    groups_[g].start = groups_[g].start - removed + inserted;
  }
  const auto at = groups_.begin() + static_cast<std::ptrdiff_t>(g0);
  groups_.erase(at, groups_.begin() + static_cast<std::ptrdiff_t>(kept));
  groups_.insert(groups_.begin() + static_cast<std::ptrdiff_t>(g0), fresh.begin(), fresh.end());
  const Change change{
      .first = first, .removed = old_resume_block - first, .inserted = resume_block - first};
  count_ = block + (count_ - next_block);
  text_ = text;
  return change;
}

std::size_t LineIndex::GroupOfBlock(std::size_t block) const noexcept {
  const auto it = std::upper_bound(groups_.begin(), groups_.end(), block,
                                   [](std::size_t b, const Group& g) { return b < g.first_block; });
  return static_cast<std::size_t>(it - groups_.begin()) - 1;
}

std::size_t LineIndex::GroupOfOffset(std::size_t offset) const noexcept {
  const auto it = std::upper_bound(groups_.begin(), groups_.end(), offset,
                                   [](std::size_t at, const Group& g) { return at < g.start; });
  return static_cast<std::size_t>(it - groups_.begin()) - 1;
}

std::size_t LineIndex::Start(std::size_t block) const noexcept {
  const Group& group = groups_[GroupOfBlock(block)];
  std::size_t start = group.start;
  for (std::size_t b = group.first_block; b < block; ++b) start = NextStart(text_, start);
  return start;
}

std::size_t LineIndex::End(std::size_t block) const noexcept {
  const std::size_t start = Start(block);
  std::size_t end = NextStart(text_, start);
  if (end == kNone) return text_.size();
  if (text_[end - 1] == '\n') {
    --end;
    if (end > start && text_[end - 1] == '\r') --end;
  } else if (text_[end - 1] == '\r') {
    --end;
  }
  return end;
}

bool LineIndex::StartsLine(std::size_t block) const noexcept {
  return BeginsLine(text_, Start(block));
}

std::size_t LineIndex::BlockAt(std::size_t offset) const noexcept {
  const Group& group = groups_[GroupOfOffset(offset)];
  std::size_t block = group.first_block;
  for (std::size_t start = group.start;; ++block) {
    start = NextStart(text_, start);
    if (start == kNone || start > offset) return block;
  }
}

}  // namespace pagesentry
