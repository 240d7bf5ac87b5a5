#include "base/byte_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace pagesentry {
namespace {

// From this size on an array gets a mapping of its own: the size of one transparent huge
// page on x86-64, below which huge pages cannot help.
constexpr std::size_t kMappedFrom = std::size_t{2} << 20;
constexpr std::size_t kPageSize = 4096;

std::size_t RoundUpToPage(std::size_t n) { return (n + kPageSize - 1) & ~(kPageSize - 1); }

void* MapFresh(std::size_t bytes) noexcept {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  madvise(p, bytes, MADV_HUGEPAGE);  // a hint: failure only costs speed
  return p;
}

}  // namespace

ByteBuffer::ByteBuffer(std::string_view bytes) { Append(bytes); }

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

ByteBuffer::~ByteBuffer() { Release(); }

void ByteBuffer::Release() noexcept {
  if (mapped_) {
    munmap(data_, capacity_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
  mapped_ = false;
}

bool ByteBuffer::Grow(std::size_t wanted) noexcept {
  if (wanted < kMappedFrom) {
    void* p = std::realloc(data_, wanted);
    if (p == nullptr) return false;
    data_ = static_cast<char*>(p);
    capacity_ = wanted;
    return true;
  }
  wanted = RoundUpToPage(wanted);
  if (mapped_) {
    // mremap moves the pages instead of copying them and keeps the huge-page advice.
    void* p = mremap(data_, capacity_, wanted, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<char*>(p);
    capacity_ = wanted;
    return true;
  }
  void* p = MapFresh(wanted);
  if (p == nullptr) return false;
  if (size_ > 0) std::memcpy(p, data_, size_);
  std::free(data_);
  data_ = static_cast<char*>(p);
  capacity_ = wanted;
  mapped_ = true;
  return true;
}

bool ByteBuffer::TryReserve(std::size_t n) noexcept {
  if (n <= capacity_) return true;
  return Grow(n);
}

void ByteBuffer::Reserve(std::size_t n) {
  if (!TryReserve(n)) throw std::bad_alloc();
}

void ByteBuffer::ResizeUninitialized(std::size_t n) {
  if (n > capacity_) {
    // Geometric growth keeps a series of appends linear; an exact first reservation is
    // left to Reserve.
    std::size_t wanted = std::max(n, capacity_ + capacity_ / 2);
    if (!Grow(wanted) && !Grow(n)) throw std::bad_alloc();
  }
  size_ = n;
}

void ByteBuffer::Append(std::string_view bytes) {
  if (bytes.empty()) return;
  std::size_t old_size = size_;
  // The bytes may come from this very buffer, which growing can move.
  const bool inside = bytes.data() >= data_ && bytes.data() < data_ + size_;
  const std::size_t offset = inside ? static_cast<std::size_t>(bytes.data() - data_) : 0;
  ResizeUninitialized(size_ + bytes.size());
  std::memmove(data_ + old_size, inside ? data_ + offset : bytes.data(), bytes.size());
}

void ByteBuffer::Append(char byte) {
  ResizeUninitialized(size_ + 1);
  data_[size_ - 1] = byte;
}

}  // namespace pagesentry
