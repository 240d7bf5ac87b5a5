// The comparison's table of targets: a flat hash table keyed by target name, built for
// a million entries. A node-based map costs an allocation per entry and two cache misses
// per lookup; here one lookup touches one slot, and names are copied into large blocks.
// Both live in memory taken straight from the kernel with huge pages asked for, because
// random lookups over tens of megabytes are otherwise dominated by TLB misses and page
// faults (costly in a virtual machine). Internal to report/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace pagesentry::report {

// Zeroed memory of at least `bytes`, aligned to and advised for 2 MiB pages. Move-only.
// Throws std::bad_alloc when the system refuses it.
class HugePages {
 public:
  HugePages() = default;
  explicit HugePages(std::size_t bytes);
  ~HugePages();
  HugePages(HugePages&& other) noexcept;
  HugePages& operator=(HugePages&& other) noexcept;

  void* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

inline constexpr std::size_t kNoRule = static_cast<std::size_t>(-1);

// One target of the table. Copyable; `name` points into the table's own storage.
struct TargetSeen {
  std::uint64_t hash = 0;
  const char* name = nullptr;   // null in an empty slot
  std::size_t rules = kNoRule;  // the first of its rules in the comparison's rule pool
  std::uint32_t name_size = 0;
  std::uint8_t seen = 0;     // the scans that have a result for it (a bit per scan)
  std::uint8_t checked = 0;  // the scans that checked it (a result with "ok": true)
  std::uint16_t chain = 0;   // links in its rule chain, counted up to a bound (diff.cpp)

  std::string_view Name() const { return {name, name_size}; }
};

// Not copyable.
class TargetTable {
 public:
  TargetTable();
  TargetTable(const TargetTable&) = delete;
  TargetTable& operator=(const TargetTable&) = delete;

  static std::uint64_t Hash(std::string_view name);
  // The target named `name` (whose Hash is `hash`), or null.
  TargetSeen* Find(std::string_view name, std::uint64_t hash);
  // Adds a target that Find did not find, with a copy of its name. Entries move when the
  // table grows: a pointer returned earlier is no longer valid after an Add.
  TargetSeen& Add(std::string_view name, std::uint64_t hash);
  // Calls `visit` with every target, in no particular order.
  template <typename Visit>
  void ForEach(Visit&& visit) const {
    const auto* slots = static_cast<const TargetSeen*>(slots_.data());
    for (std::size_t i = 0; i <= mask_; ++i) {
      if (slots[i].name != nullptr) visit(slots[i]);
    }
  }

 private:
  void Grow();
  std::string_view Keep(std::string_view name);

  HugePages slots_;
  std::size_t mask_ = 0;  // slots - 1; the number of slots is a power of two
  std::size_t count_ = 0;
  std::vector<HugePages> names_;  // blocks of name copies
  char* next_name_ = nullptr;
  std::size_t name_space_ = 0;
};

}  // namespace pagesentry::report
