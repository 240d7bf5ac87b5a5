// Reading a file target: its bytes stand in for a response body. The body bound of a
// fetch holds here too, so that /dev/zero or a huge sparse file fails like an endless
// response instead of eating the machine's memory. The file is read block by block into
// one reused buffer and each block given on (batch/body_source.h), so that a body loaded
// as plain text is searched where it lies and never held whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "base/byte_buffer.h"
#include "base/limits.h"
#include "batch/body_source.h"

namespace pagesentry {

// Bytes of the start of a file in which a NUL marks it as binary (the rule of grep-like
// tools: text formats hold no NUL, nearly every binary format does early on).
inline constexpr std::size_t kBinarySniffBytes = 8192;
// The sniffed start is read before the body bound is looked at.
static_assert(kBinarySniffBytes <= kMaxBodyBytes);

// Bytes read from a file per block: the block in which every body is searched
// (base/limits.h).
inline constexpr std::size_t kFileBlockBytes = kBodyBlockBytes;

// The file at `path` (standard input for "-") as a body source: each block of
// `block_bytes` (the first at least kBinarySniffBytes when `skip_binary`) is read into
// `block`, the caller's buffer reused from file to file, and given on. With `skip_binary`,
// Pump declines when the first kBinarySniffBytes hold a NUL (the rest is then never read).
// `unpacked`: the body is unpacked on its way (-z, batch/decompressed_body.h), so a start
// that is a compressed file's is not judged here: the unpacked start is, after decoding.
// Pump throws EFOpenError when the file cannot be opened or read (a folder included),
// EStreamError (the growing buffer's text) when it holds more than `max_bytes`, and
// std::invalid_argument when `block_bytes` is 0. `block` must outlive it.
class FileBody final : public BodySource {
 public:
  FileBody(std::string path, bool skip_binary, ByteBuffer& block,
           std::size_t block_bytes = kFileBlockBytes, std::uint64_t max_bytes = kMaxBodyBytes,
           bool unpacked = false)
      : path_(std::move(path)),
        skip_binary_(skip_binary),
        unpacked_(unpacked),
        block_(block),
        block_bytes_(block_bytes),
        max_bytes_(max_bytes) {}
  bool Pump(BodyConsumer& consumer) override;

 private:
  std::string path_;
  bool skip_binary_;
  bool unpacked_;
  ByteBuffer& block_;
  std::size_t block_bytes_;
  std::uint64_t max_bytes_;
};

}  // namespace pagesentry
