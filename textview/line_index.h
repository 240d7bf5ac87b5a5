// Where a text view's display blocks start. A block is a line of the text (CR LF, a lone CR
// and a lone LF each end one) or, for a line longer than kBlockBytes, a piece of it cut at
// a character boundary, so that whatever lays out one block at a time never lays out more
// than a bounded amount of text: a minified page is one line of many megabytes.
// The index is sparse: it keeps where every group of up to kIndexGroupBlocks blocks
// starts, and finds a block inside its group by scanning at most kIndexGroupBytes of text
// and one block. A text of empty lines has a block every two bytes, and an offset for
// each would take four times the text itself; a group costs 16 bytes.
// Built in one pass over the text, kept up to date edit by edit. Copyable.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace pagesentry {

// Longest block, in bytes. A block is laid out and decoded as a whole on every paint,
// click or key that touches it; 4 KiB takes well under a millisecond to lay out and still
// fills a screen-wide view many rows deep, so pieces of a long line stay rare on screen.
inline constexpr std::size_t kBlockBytes = 4096;

// How far back from the kBlockBytes bound a long line is cut at a byte that no character
// continues (an ASCII digit, space or punctuation: bytes below 0x40, 0x7F and 0xFD-0xFF
// are never the second byte of a double-byte character). Markup has such a byte every few
// bytes; text without one within this distance is cut by decoding the block instead, at
// a character boundary that UTF-8 shares where one lies within this distance.
inline constexpr std::size_t kBlockCutSearchBytes = 256;
static_assert(kBlockCutSearchBytes < kBlockBytes, "a cut never leaves an empty block");

// A group of the index ends after this many blocks, or before a block that starts this
// many bytes or more after the group's first one: finding a block then scans at most
// that much text and one block, about a microsecond, while the groups of a text of empty
// lines (CR LF) take a sixteenth of a byte per byte of text.
inline constexpr std::size_t kIndexGroupBlocks = 128;
inline constexpr std::size_t kIndexGroupBytes = 4096;

class LineIndex {
 public:
  // An index of the empty text: one empty block.
  LineIndex();

  // Indexes `text` anew. The index refers to `text` until the next Build or Update, which
  // must then still be valid. Throws std::bad_alloc with the index unchanged.
  void Build(std::string_view text);

  // Which blocks an Update replaced: blocks [first, first + removed) of the old index
  // became blocks [first, first + inserted) of the new one; blocks after them only moved.
  struct Change {
    std::size_t first = 0;
    std::size_t removed = 0;
    std::size_t inserted = 0;
  };
  // Brings the index up to date after the `removed` bytes at `offset` of the indexed text
  // became `inserted` bytes; `text` is the text after the edit. The result equals that of
  // Build(text). Throws std::bad_alloc with the index unchanged.
  Change Update(std::string_view text, std::size_t offset, std::size_t removed,
                std::size_t inserted);

  // The number of blocks: at least 1 (the text's last line, possibly empty, is a block).
  std::size_t size() const noexcept { return count_; }
  // The byte offset where block `block` (< size()) starts.
  std::size_t Start(std::size_t block) const noexcept;
  // Where block `block`'s text ends: before the line break that ends it, or where the next
  // block of the same line starts, or at the end of the text.
  std::size_t End(std::size_t block) const noexcept;
  // True when the block begins a line (the first block, or one after a line break); false
  // for the second and later pieces of a long line.
  bool StartsLine(std::size_t block) const noexcept;
  // The block that shows byte offset `offset` (<= the text's size): the last block starting
  // at or before it. A caret between two pieces of a line shows at the start of the later.
  std::size_t BlockAt(std::size_t offset) const noexcept;

 private:
  struct Group {
    std::size_t first_block;  // the number of its first block
    std::size_t start;        // where that block starts
  };
  // Appends block number `block`, starting at `start`, to `groups`: to the last group,
  // or as the first of a new one when the last is full. `in_group` counts the blocks of
  // the last group.
  static void AddBlock(std::vector<Group>& groups, std::size_t& in_group, std::size_t block,
                       std::size_t start);
  // The group holding block `block`, and the one holding offset `offset`.
  std::size_t GroupOfBlock(std::size_t block) const noexcept;
  std::size_t GroupOfOffset(std::size_t offset) const noexcept;

  std::string_view text_;
  std::vector<Group> groups_;  // in order; the first starts block 0 at offset 0
  std::size_t count_ = 1;
};

}  // namespace pagesentry
