/*
 * Splits the row total in two: a Fenwick tree sums whole groups of blocks, and an ordered map
 * holds the surplus of the taller blocks. Set changes both together, while Prefix and Find use the
 * tree to reach a group and the map to walk inside it. Reset and Splice rebuild the tree from
 * scratch, and replace the members only once every allocation has succeeded.
 */
#include "textview/row_counts.h"

#include <algorithm>
#include <utility>

namespace pagesentry {
namespace {

// ~i + 1 is i negated, so the AND keeps the lowest set bit: 12 (binary 1100) gives 4.
constexpr std::size_t LowestBit(std::size_t i) { return i & (~i + 1); }

}  // namespace

std::vector<std::int64_t> RowCounts::Tree(std::size_t blocks,
                                          const std::map<std::size_t, std::int64_t>& extra) {
  const std::size_t groups = (blocks + kRowGroupBlocks - 1) / kRowGroupBlocks;
  std::vector<std::int64_t> tree(groups + 1, 0);
  for (std::size_t g = 0; g < groups; ++g) {
    // The last group may be short: 130 blocks give 64, 64 and 2.
    tree[g + 1] =
        static_cast<std::int64_t>(std::min(kRowGroupBlocks, blocks - g * kRowGroupBlocks));
  }
  for (const auto& [block, rows] : extra) tree[block / kRowGroupBlocks + 1] += rows;
  // Children have lower indices than their parent, so tree[i] is complete when it is passed up,
  // and one linear pass suffices.
  for (std::size_t i = 1; i <= groups; ++i) {
    const std::size_t parent = i + LowestBit(i);
    if (parent <= groups) tree[parent] += tree[i];
  }
  return tree;
}

void RowCounts::Reset(std::size_t blocks) {
  std::vector<std::int64_t> tree = Tree(blocks, {});
  blocks_ = blocks;
  extra_.clear();
  tree_ = std::move(tree);
}

void RowCounts::Set(std::size_t block, int rows) {
  const std::int64_t extra = rows > 1 ? rows - 1 : 0;
  const auto held = extra_.find(block);
  const std::int64_t old = held == extra_.end() ? 0 : held->second;
  if (extra == old) return;
  if (extra == 0) {
    // `held` is valid here: extra differs from old, so old was not 0 and came from an entry.
    extra_.erase(held);
  } else if (held == extra_.end()) {
    // Allocates, so it comes before the tree changes: a throw leaves both as they were.
    extra_.emplace(block, extra);
  } else {
    held->second = extra;
  }
  for (std::size_t i = block / kRowGroupBlocks + 1; i < tree_.size(); i += LowestBit(i)) {
    tree_[i] += extra - old;
  }
}

std::int64_t RowCounts::Prefix(std::size_t block) const noexcept {
  const std::size_t group = block / kRowGroupBlocks;
  std::int64_t sum = 0;
  // For group 6 this adds tree_[6] (groups 4 and 5), then tree_[4] (groups 0 to 3).
  for (std::size_t i = group; i > 0; i -= LowestBit(i)) sum += tree_[i];
  // Then the blocks of `block`'s own group before it.
  sum += static_cast<std::int64_t>(block - group * kRowGroupBlocks);
  for (auto it = extra_.lower_bound(group * kRowGroupBlocks);
       it != extra_.end() && it->first < block; ++it) {
    sum += it->second;
  }
  return sum;
}

std::size_t RowCounts::Find(std::int64_t row) const noexcept {
  // The group: the largest g whose groups before it hold at most `row` rows.
  const std::size_t groups = tree_.size() - 1;
  std::size_t step = 1;
  while (step * 2 <= groups) step *= 2;
  std::size_t group = 0;
  for (; step > 0; step /= 2) {
    // With 192 one-row blocks and row 70, tree_[2] = 128 is too large, tree_[1] = 64 fits, and row
    // 6 of group 1 remains.
    if (group + step <= groups && tree_[group + step] <= row) {
      group += step;
      row -= tree_[group];
    }
  }
  if (group >= groups) return blocks_ - 1;
  // Then the block inside it.
  std::size_t block = group * kRowGroupBlocks;
  const std::size_t end = std::min(blocks_, block + kRowGroupBlocks);
  auto it = extra_.lower_bound(block);
  // Stops before the group's last block, which needs no test: the descent left a row that lies
  // within this group.
  for (; block + 1 < end; ++block) {
    std::int64_t rows = 1;
    if (it != extra_.end() && it->first == block) rows += (it++)->second;
    if (row < rows) return block;
    row -= rows;
  }
  return block;
}

void RowCounts::Splice(std::size_t first, std::size_t removed, std::size_t inserted) {
  const std::size_t blocks = blocks_ - removed + inserted;
  std::map<std::size_t, std::int64_t> extra;
  for (const auto& [block, rows] : extra_) {
    if (block < first) {
      // Keys arrive in ascending order and the shift keeps that order, so the hint at the end is
      // always right.
      extra.emplace_hint(extra.end(), block, rows);
    } else if (block >= first + removed) {
      // Splice(10, 2, 5) moves block 12 to 15 and drops the entries of 10 and 11.
      extra.emplace_hint(extra.end(), block - removed + inserted, rows);
    }
  }
  // Shifted blocks can land in other groups, so the sums are built anew.
  std::vector<std::int64_t> tree = Tree(blocks, extra);
  blocks_ = blocks;
  extra_ = std::move(extra);
  tree_ = std::move(tree);
}

}  // namespace pagesentry
