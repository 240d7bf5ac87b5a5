// A growable byte array for page-sized data: response bodies, source texts, file
// contents. Large arrays live in their own mappings, advised to use transparent huge
// pages and grown with mremap, because on the machines we run on the first touch of
// fresh 4 KiB pages costs about 3.5 ms per MB, which would dominate a 100 MB check.
// Small arrays use the ordinary heap. Move-only: copying a page is never implicit.
#pragma once

#include <cstddef>
#include <string_view>

namespace pagesentry {

class ByteBuffer {
 public:
  ByteBuffer() noexcept = default;
  explicit ByteBuffer(std::string_view bytes);  // throws std::bad_alloc
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer();

  char* data() noexcept { return data_; }
  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view view() const noexcept { return {data_, size_}; }
  operator std::string_view() const noexcept { return view(); }

  // Makes the capacity at least `n` bytes. Returns false, with the buffer unchanged, when
  // the memory cannot be had; never throws.
  bool TryReserve(std::size_t n) noexcept;
  // As TryReserve, but throws std::bad_alloc.
  void Reserve(std::size_t n);
  // Appends bytes, growing geometrically. Throws std::bad_alloc.
  void Append(std::string_view bytes);
  void Append(char byte);
  // Sets the size; bytes beyond the old size are left uninitialised (the caller fills
  // them). Throws std::bad_alloc.
  void ResizeUninitialized(std::size_t n);
  // Empties the buffer but keeps its memory.
  void Clear() noexcept { size_ = 0; }
  // Empties the buffer and gives its memory back.
  void Release() noexcept;

 private:
  bool Grow(std::size_t at_least) noexcept;

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool mapped_ = false;  // data_ comes from mmap rather than malloc
};

}  // namespace pagesentry
