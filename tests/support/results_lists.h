// Results lists for tests of whatever appends warnings: one that records every item, and
// one that refuses the Nth append as the results view does when it cannot take an item.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/failures.h"
#include "inspection/inspection.h"

namespace pagesentry::testing {

class RecordingList : public ResultsList {
 public:
  void Append(std::string_view item) override { items.emplace_back(item); }
  std::vector<std::string> items;
};

// Throws the view's failure on the `fail_at`-th append (1-based); keeps the items before.
class FailingList : public ResultsList {
 public:
  explicit FailingList(int fail_at) : fail_at_(fail_at) {}
  void Append(std::string_view item) override {
    if (++calls_ == fail_at_) throw failures::ViewInsertFailed();
    items.emplace_back(item);
  }
  std::vector<std::string> items;

 private:
  int fail_at_;
  int calls_ = 0;
};

}  // namespace pagesentry::testing
