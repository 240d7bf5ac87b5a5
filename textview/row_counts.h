// How many rows each block of a text view takes at the view's width, for a vertical
// scroll bar that counts rows. A block not laid out yet counts as one row, and only blocks
// that take another count are held, each group of kRowGroupBlocks blocks keeping one sum
// in a Fenwick tree: so a view of a hundred million one-byte lines needs about an eighth
// of a byte per line, and laying a block out or finding the block at a scroll position
// both cost O(log blocks) plus a walk through one group. Copyable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace pagesentry {

// Blocks per group of the tree: a walk inside a group is cheap at this size, and the tree
// takes eight bytes per group.
inline constexpr std::size_t kRowGroupBlocks = 64;

class RowCounts {
 public:
  // One block, not laid out.
  RowCounts() { Reset(1); }

  // `blocks` (>= 1) blocks, none laid out. Throws std::bad_alloc, leaving the counts as
  // they were.
  void Reset(std::size_t blocks);
  std::size_t size() const noexcept { return blocks_; }

  // Block `block` (< size()) takes `rows` rows; 0 or less: not laid out, one row.
  // Throws std::bad_alloc, leaving the counts as they were.
  void Set(std::size_t block, int rows);
  // The rows of blocks [0, block), block <= size().
  std::int64_t Prefix(std::size_t block) const noexcept;
  // The block holding row `row` (>= 0): Prefix(b) <= row < Prefix(b + 1); the last block
  // for a row beyond them all.
  std::size_t Find(std::int64_t row) const noexcept;

  // Blocks [first, first + removed) became `inserted` blocks not laid out; the blocks
  // after them keep their counts. Expects first + removed <= size() and a result of at
  // least one block. Throws std::bad_alloc, leaving the counts as they were.
  void Splice(std::size_t first, std::size_t removed, std::size_t inserted);

 private:
  // Rebuilds the tree from `extra_` for `blocks_` blocks.
  static std::vector<std::int64_t> Tree(std::size_t blocks,
                                        const std::map<std::size_t, std::int64_t>& extra);

  std::size_t blocks_ = 0;
  // Rows beyond one of each block that takes another count, by block.
  std::map<std::size_t, std::int64_t> extra_;
  // Fenwick tree over the groups: tree_[i] sums the rows of a range of groups ending with
  // group i - 1.
  std::vector<std::int64_t> tree_;
};

}  // namespace pagesentry
