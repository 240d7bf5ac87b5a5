/*
 * Replaces the global operator new and delete with forms built on malloc, posix_memalign and free,
 * and keeps a process-wide tally of the bytes held and its highest value. Blocks pass through
 * Counted on the way out and Uncounted on the way back. A meter notes the tally at its
 * construction, resets the high mark to it, and later reports how far the mark has risen.
 */
#include "tests/support/allocation_meter.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace pagesentry::testing {
namespace {

// Constant-initialized, so allocations made by static constructors before main are counted too.
std::atomic<std::size_t> held{0};
std::atomic<std::size_t> peak{0};

void* Counted(void* p) noexcept {
  if (p != nullptr) {
    // The block's usable size, not the requested one: Uncounted can read the same figure back from
    // the pointer, so no size has to be stored.
    const std::size_t size = malloc_usable_size(p);
    const std::size_t now = held.fetch_add(size) + size;
    std::size_t seen = peak.load();
    // A failed exchange reloads `seen`, so the loop ends once this thread's total is stored or
    // another has stored one at least as high. With peak 110 and held going from 100 to 124, peak
    // becomes 124.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
  }
  return p;
}

void Uncounted(void* p) noexcept {
  if (p == nullptr) return;
  // Must come before the free, after which the block may no longer be asked its size.
  held.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

// malloc(0) may return null, which OrThrow would take for exhaustion; one byte avoids that.
void* Allocate(std::size_t size) noexcept { return Counted(std::malloc(size == 0 ? 1 : size)); }

void* AllocateAligned(std::size_t size, std::align_val_t align) noexcept {
  const auto alignment = static_cast<std::size_t>(align);
  void* p = nullptr;
  // posix_memalign accepts only powers of two that are multiples of sizeof(void*), so an alignment
  // of 2 is raised to 8 on a 64-bit target. Its blocks go back through free, which lets Uncounted
  // serve both kinds.
  if (posix_memalign(&p, alignment < sizeof(void*) ? sizeof(void*) : alignment,
                     size == 0 ? 1 : size) != 0) {
    return nullptr;
  }
  return Counted(p);
}

template <typename F>
void* OrThrow(F allocate) {
  void* p = allocate();
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

AllocationMeter::AllocationMeter() noexcept : base_(held.load()) { peak.store(base_); }

std::size_t AllocationMeter::Peak() const noexcept {
  const std::size_t top = peak.load();
  // The test keeps the unsigned subtraction from wrapping. Base 1000 and peak 1600 give 600.
  return top > base_ ? top - base_ : 0;
}

}  // namespace pagesentry::testing

// Every form of the global operator new and delete, so that none of them reaches another
// allocator's (a sanitizer's runtime defines them all).
using pagesentry::testing::Allocate;
using pagesentry::testing::AllocateAligned;
using pagesentry::testing::OrThrow;
using pagesentry::testing::Uncounted;

void* operator new(std::size_t n) {
  return OrThrow([n] { return Allocate(n); });
}
void* operator new[](std::size_t n) {
  return OrThrow([n] { return Allocate(n); });
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  return OrThrow([n, a] { return AllocateAligned(n, a); });
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return OrThrow([n, a] { return AllocateAligned(n, a); });
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateAligned(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateAligned(n, a);
}
void operator delete(void* p) noexcept { Uncounted(p); }
void operator delete[](void* p) noexcept { Uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { Uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { Uncounted(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Uncounted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Uncounted(p); }
void operator delete(void* p, std::align_val_t) noexcept { Uncounted(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Uncounted(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Uncounted(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Uncounted(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Uncounted(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Uncounted(p); }
