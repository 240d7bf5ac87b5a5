#include "retrieval/byte_source.h"

#include <algorithm>
#include <cstring>

namespace pagesentry {

std::size_t MemorySource::Read(std::span<char> into) {
  const std::size_t n = std::min({into.size(), piece_, bytes_.size()});
  if (n > 0) std::memcpy(into.data(), bytes_.data(), n);
  bytes_.remove_prefix(n);
  return n;
}

}  // namespace pagesentry
