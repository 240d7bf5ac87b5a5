// The rows of a view's blocks: prefix sums and the block at a row against a plain list of
// counts, through settings, splices and resets; and the memory a view of very many
// blocks takes.
#include "textview/row_counts.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <vector>

#include "tests/support/allocation_meter.h"

namespace pagesentry {
namespace {

// Each block's rows, one for a block not laid out.
void ExpectAgrees(const RowCounts& counts, const std::vector<int>& rows) {
  ASSERT_EQ(counts.size(), rows.size());
  std::int64_t sum = 0;
  for (std::size_t b = 0; b < rows.size(); ++b) {
    ASSERT_EQ(counts.Prefix(b), sum) << b;
    for (int r = 0; r < rows[b]; ++r) ASSERT_EQ(counts.Find(sum + r), b) << sum + r;
    sum += rows[b];
  }
  ASSERT_EQ(counts.Prefix(rows.size()), sum);
  EXPECT_EQ(counts.Find(sum), rows.size() - 1);  // beyond the last row: the last block
  EXPECT_EQ(counts.Find(sum + 1000), rows.size() - 1);
}

TEST(RowCounts, AgreeWithAPlainListThroughEveryChange) {
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<int> rows(1 + random() % 500, 1);
    RowCounts counts;
    counts.Reset(rows.size());
    for (int step = 0; step < 30; ++step) {
      const std::size_t at = random() % rows.size();
      switch (random() % 4) {
        case 0:
        case 1: {
          // A layout: blocks of one row, of many rows, and not laid out any more.
          const int laid = static_cast<int>(random() % 5) - 1;
          counts.Set(at, laid);
          rows[at] = laid > 0 ? laid : 1;
          break;
        }
        case 2: {
          const std::size_t removed = random() % (rows.size() - at + 1);
          std::size_t inserted = random() % 150;
          if (rows.size() - removed + inserted == 0) inserted = 1;
          counts.Splice(at, removed, inserted);
          const auto first = rows.begin() + static_cast<std::ptrdiff_t>(at);
          rows.erase(first, first + static_cast<std::ptrdiff_t>(removed));
          rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(at), inserted, 1);
          break;
        }
        default:
          if (random() % 8 == 0) {
            rows.assign(1 + random() % 500, 1);
            counts.Reset(rows.size());
          }
          break;
      }
      ExpectAgrees(counts, rows);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST(RowCounts, TakeAFractionOfAByteABlock) {
  // Eight bytes for every group of blocks, twice that while a splice builds the new tree.
  constexpr std::size_t kBlocks = std::size_t{16} << 20;
  testing::AllocationMeter meter;
  RowCounts counts;
  counts.Reset(kBlocks);
  std::int64_t laid = 0;
  for (std::size_t b = 0; b < kBlocks; b += kBlocks / 100, ++laid) counts.Set(b, 3);
  counts.Splice(kBlocks / 2 + 1, 10, 20);
  EXPECT_LE(meter.Peak(), kBlocks / 3);
  EXPECT_EQ(counts.Prefix(kBlocks + 10), static_cast<std::int64_t>(kBlocks + 10) + 2 * laid);
}

}  // namespace
}  // namespace pagesentry
