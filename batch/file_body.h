// Reading a file target: its bytes stand in for a response body. The body bound of a
// fetch holds here too, so that /dev/zero or a huge sparse file fails like an endless
// response instead of eating the machine's memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/byte_buffer.h"
#include "retrieval/response_reader.h"

namespace pagesentry {

// Bytes of the start of a file in which a NUL marks it as binary (the rule of grep-like
// tools: text formats hold no NUL, nearly every binary format does early on).
inline constexpr std::size_t kBinarySniffBytes = 8192;
// The sniffed start is read before the body bound is looked at.
static_assert(kBinarySniffBytes <= kMaxBodyBytes);

// The bytes of the file at `path`, or of standard input for "-": a regular file in one
// read of its known size, a pipe in large blocks. With `skip_binary`, returns nothing
// when the first kBinarySniffBytes hold a NUL (the rest is then never read). Throws
// EFOpenError when the file cannot be opened or read (a folder included), EStreamError
// (the growing buffer's text) when it holds more than `max_bytes`.
std::optional<ByteBuffer> ReadFileBody(const std::string& path, bool skip_binary = false,
                                       std::uint64_t max_bytes = kMaxBodyBytes);

}  // namespace pagesentry
