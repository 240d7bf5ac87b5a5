// How many bytes a piece of code holds through operator new at most, for tests of the
// memory a data structure takes: linking this file into a test executable replaces the
// global operator new and delete with ones that count. Memory taken by malloc or mmap
// directly (the byte buffers of base/) is not counted, so what a meter sees is the lists
// and strings built beside a text, not the text itself.
#pragma once

#include <cstddef>

namespace pagesentry::testing {

// Measures from its construction on. One meter at a time; safe with other threads
// allocating meanwhile (their bytes count too). Not copyable.
class AllocationMeter {
 public:
  AllocationMeter() noexcept;
  AllocationMeter(const AllocationMeter&) = delete;
  AllocationMeter& operator=(const AllocationMeter&) = delete;

  // The most bytes held at once since the construction, beyond those held at it.
  std::size_t Peak() const noexcept;

 private:
  std::size_t base_;
};

}  // namespace pagesentry::testing
