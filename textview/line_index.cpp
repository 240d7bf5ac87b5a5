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
bool NeverContinues(char byte) {
  const auto b = static_cast<unsigned char>(byte);
  return b < 0x40 || b == 0x7F || b >= 0xFD;
}

// Where to end a block that starts at `start` (a character boundary) within a line whose
// text runs on beyond start + kBlockBytes: the last character boundary found at most
// kBlockBytes on, preferably at a byte that no character continues.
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
  for (const char32_t c : cp932::Decode(piece)) {
    const bool escape = c >= cp932::kEscapeBase && c <= cp932::kEscapeBase + 0xFF;
    const std::size_t length = !escape && cp932::IsLeadByte(bytes[at]) ? 2 : 1;
    if (at + length > kBlockBytes) break;
    at += length;
  }
  return start + at;
}

// Appends to `out` the starts of the blocks from `from` (a block start) on. Stops after
// the first line break that begins at or after `stop` and returns the position behind it
// (not appended); returns kNone when the text's end came first.
std::size_t Scan(std::string_view text, std::size_t from, std::size_t stop,
                 std::vector<std::size_t>& out) {
  const char* const base = text.data();
  const std::size_t n = text.size();
  std::size_t block = from;
  out.push_back(block);
  for (;;) {
    const std::size_t line_end =
        static_cast<std::size_t>(FindLineBreak(base + block, base + n) - base);
    while (line_end - block > kBlockBytes) {
      block = CutPoint(text, block);
      out.push_back(block);
    }
    if (line_end == n) return kNone;
    const std::size_t next =
        line_end +
        (text[line_end] == '\r' && line_end + 1 < n && text[line_end + 1] == '\n' ? 2 : 1);
    if (line_end >= stop) return next;
    block = next;
    out.push_back(block);
  }
}

}  // namespace

LineIndex::LineIndex() : starts_(1, 0) {}

void LineIndex::Build(std::string_view text) {
  std::vector<std::size_t> starts;
  // A page of ordinary lines has one every few dozen bytes; guessing spares most regrowth.
  starts.reserve(text.size() / 64 + 1);
  Scan(text, 0, kNone, starts);
  starts_ = std::move(starts);
  text_ = text;
}

LineIndex::Change LineIndex::Update(std::string_view text, std::size_t offset, std::size_t removed,
                                    std::size_t inserted) {
  // Blocks before the one holding the byte before the edit stay: each start depends only
  // on bytes before it and the byte at it. A piece of a long line depends on bytes up to
  // kBlockBytes past the previous piece's start, so the scan goes one piece further back.
  std::size_t first = offset == 0 ? 0 : BlockAt(offset - 1);
  if (first > 0 && !(text[starts_[first] - 1] == '\n' || text[starts_[first] - 1] == '\r')) {
    --first;
  }
  std::vector<std::size_t> fresh;
  const std::size_t resume = Scan(text, starts_[first], offset + inserted, fresh);
  // Past the first line break behind the edit, the old blocks only moved.
  std::size_t keep = starts_.size();
  if (resume != kNone) {
    const std::size_t old_resume = resume - inserted + removed;
    keep = static_cast<std::size_t>(
        std::lower_bound(starts_.begin() + static_cast<std::ptrdiff_t>(first) + 1, starts_.end(),
                         old_resume) -
        starts_.begin());
    if (keep == starts_.size() || starts_[keep] != old_resume) {
      // Not where the old index has a line start: the edit was not described truly.
      // Indexing anew keeps the index right all the same.
      const std::size_t old_size = starts_.size();
      Build(text);
      return {.first = 0, .removed = old_size, .inserted = starts_.size()};
    }
  }
  const Change change{.first = first, .removed = keep - first, .inserted = fresh.size()};
  if (change.inserted > change.removed) {
    starts_.reserve(starts_.size() + change.inserted - change.removed);
  }
  // Within the reservation nothing below throws.
  for (std::size_t i = keep; i < starts_.size(); ++i) starts_[i] = starts_[i] - removed + inserted;
  const auto at = starts_.begin() + static_cast<std::ptrdiff_t>(first);
  starts_.erase(at, at + static_cast<std::ptrdiff_t>(change.removed));
  starts_.insert(starts_.begin() + static_cast<std::ptrdiff_t>(first), fresh.begin(), fresh.end());
  text_ = text;
  return change;
}

std::size_t LineIndex::End(std::size_t block) const noexcept {
  if (block + 1 == starts_.size()) return text_.size();
  const std::size_t start = starts_[block];
  std::size_t end = starts_[block + 1];
  if (text_[end - 1] == '\n') {
    --end;
    if (end > start && text_[end - 1] == '\r') --end;
  } else if (text_[end - 1] == '\r') {
    --end;
  }
  return end;
}

bool LineIndex::StartsLine(std::size_t block) const noexcept {
  const std::size_t start = starts_[block];
  return start == 0 || text_[start - 1] == '\n' || text_[start - 1] == '\r';
}

std::size_t LineIndex::BlockAt(std::size_t offset) const noexcept {
  const auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
  return static_cast<std::size_t>(it - starts_.begin()) - 1;
}

}  // namespace pagesentry
