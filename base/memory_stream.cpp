#include "base/memory_stream.h"

#include <algorithm>
#include <cstring>

#include "base/failures.h"

namespace pagesentry {

void MemoryStream::Seek(std::size_t position) noexcept {
  position_ = std::min(position, bytes_.size());
}

void MemoryStream::Reserve(std::size_t n) {
  if (!bytes_.TryReserve(n)) throw failures::StreamGrowFailed();
}

std::span<char> MemoryStream::PrepareWrite(std::size_t n) {
  const std::size_t end = position_ + n;
  if (end < position_) throw failures::StreamGrowFailed();
  if (end > bytes_.capacity()) {
    // Grow geometrically so that a body of unknown length arriving in blocks costs
    // amortised linear time.
    const std::size_t wanted = std::max(end, bytes_.capacity() + bytes_.capacity() / 2);
    if (!bytes_.TryReserve(wanted) && !bytes_.TryReserve(end)) {
      throw failures::StreamGrowFailed();
    }
  }
  return {bytes_.data() + position_, n};
}

void MemoryStream::CommitWrite(std::size_t k) noexcept {
  position_ += k;
  if (position_ > bytes_.size()) {
    // Capacity was reserved by PrepareWrite, so this cannot fail.
    bytes_.ResizeUninitialized(position_);
  }
}

void MemoryStream::Write(std::string_view bytes) {
  std::span<char> room = PrepareWrite(bytes.size());
  if (!bytes.empty()) std::memcpy(room.data(), bytes.data(), bytes.size());
  CommitWrite(bytes.size());
}

}  // namespace pagesentry
