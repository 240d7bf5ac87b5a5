#include "report/target_table.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <utility>

namespace pagesentry::report {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Below this, memory comes in ordinary pages: a huge page is zeroed whole when first
// touched, which a table of a few thousand targets would pay for nothing.
constexpr std::size_t kHugeFrom = 2 * kHugePage;
// Slots of a new table; bytes of the first block of names and of the largest, blocks
// doubling in between: a scan of a few thousand targets stays in the first table and
// block, a million take about nine doublings of each.
constexpr std::size_t kFirstSlots = 4096;
constexpr std::size_t kFirstNameBlock = std::size_t{64} << 10;
constexpr std::size_t kLargestNameBlock = std::size_t{8} << 20;
static_assert((kFirstSlots & (kFirstSlots - 1)) == 0, "slots must be a power of two");
// Four entries to a cache line.
static_assert(sizeof(TargetSeen) == 32, "a slot is 32 bytes");

}  // namespace

HugePages::HugePages(std::size_t bytes) {
  if (bytes < kHugeFrom) {
    // Small: ordinary pages, so that a small table touches only what it uses.
    size_ = std::max<std::size_t>(bytes, 1);
    data_ = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data_ == MAP_FAILED) {
      data_ = nullptr;
      throw std::bad_alloc();
    }
    return;
  }
  const std::size_t size = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  // Map one huge page more than needed and cut off both ends, so that the start is
  // aligned: only aligned 2 MiB stretches can be huge pages.
  void* mapped =
      ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > start) ::munmap(mapped, aligned - start);
  const std::size_t tail = kHugePage - (aligned - start);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
  data_ = reinterpret_cast<void*>(aligned);
  size_ = size;
  // Only advice: where the system gives no huge pages, ordinary ones serve.
  ::madvise(data_, size_, MADV_HUGEPAGE);
}

HugePages::~HugePages() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

HugePages::HugePages(HugePages&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

HugePages& HugePages::operator=(HugePages&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

TargetTable::TargetTable() : slots_(kFirstSlots * sizeof(TargetSeen)), mask_(kFirstSlots - 1) {}

std::uint64_t TargetTable::Hash(std::string_view name) {
  return std::hash<std::string_view>{}(name);
}

TargetSeen* TargetTable::Find(std::string_view name, std::uint64_t hash) {
  auto* slots = static_cast<TargetSeen*>(slots_.data());
  for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
    TargetSeen& slot = slots[i];
    if (slot.name == nullptr) return nullptr;
    if (slot.hash == hash && slot.Name() == name) return &slot;
  }
}

TargetSeen& TargetTable::Add(std::string_view name, std::uint64_t hash) {
  // At most 70% of the slots in use keeps the probe sequences short.
  if (10 * (count_ + 1) > 7 * (mask_ + 1)) Grow();
  if (name.size() > UINT32_MAX) throw std::length_error("target name over 4 GiB");
  auto* slots = static_cast<TargetSeen*>(slots_.data());
  std::size_t i = hash & mask_;
  while (slots[i].name != nullptr) i = (i + 1) & mask_;
  const std::string_view kept = Keep(name);
  slots[i] = {
      .hash = hash, .name = kept.data(), .name_size = static_cast<std::uint32_t>(kept.size())};
  ++count_;
  return slots[i];
}

void TargetTable::Grow() {
  const std::size_t slot_count = 2 * (mask_ + 1);
  HugePages grown(slot_count * sizeof(TargetSeen));
  auto* to = static_cast<TargetSeen*>(grown.data());
  const std::size_t mask = slot_count - 1;
  ForEach([&](const TargetSeen& target) {
    std::size_t i = target.hash & mask;
    while (to[i].name != nullptr) i = (i + 1) & mask;
    to[i] = target;
  });
  slots_ = std::move(grown);
  mask_ = mask;
}

std::string_view TargetTable::Keep(std::string_view name) {
  if (next_name_ == nullptr || name.size() > name_space_) {
    const std::size_t block =
        names_.empty() ? kFirstNameBlock : std::min(2 * names_.back().size(), kLargestNameBlock);
    names_.emplace_back(std::max(block, name.size()));
    next_name_ = static_cast<char*>(names_.back().data());
    name_space_ = names_.back().size();
  }
  char* kept = next_name_;
  std::memcpy(kept, name.data(), name.size());
  next_name_ += name.size();
  name_space_ -= name.size();
  return {kept, name.size()};
}

}  // namespace pagesentry::report
