// The response buffer: an in-memory byte stream with a position, created empty for one
// check, filled by the fetch, rewound and loaded into the source view, then released.
// Growing it is the one place where a huge or endless body meets the memory limit, so
// every way of growing it reports that as EStreamError with the fixed text. Move-only.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/byte_buffer.h"

namespace pagesentry {

// Where a body goes when it is taken block by block as it arrives instead of into a
// MemoryStream: the command line searches it on the way and never holds it whole.
class BodyConsumer {
 public:
  virtual ~BodyConsumer() = default;
  // The next bytes of the body, in order; `block` is valid only during the call and may be
  // cut anywhere. Failures thrown here end the read and travel on.
  virtual void Consume(std::string_view block) = 0;
};

class MemoryStream {
 public:
  MemoryStream() = default;
  // A stream over bytes already held (a file's content), positioned at its start.
  explicit MemoryStream(ByteBuffer bytes) noexcept : bytes_(std::move(bytes)) {}

  std::size_t Size() const noexcept { return bytes_.size(); }
  std::size_t Position() const noexcept { return position_; }
  // Sets the position; a position beyond the end is clamped to the end.
  void Seek(std::size_t position) noexcept;
  void Rewind() noexcept { position_ = 0; }

  // Makes room for `n` bytes in all without changing size or position. Throws
  // EStreamError when the memory cannot be had.
  void Reserve(std::size_t n);
  // Writes bytes at the position, overwriting or extending, and moves the position behind
  // them. Throws EStreamError when the stream cannot grow. `bytes` must not lie in the
  // stream itself (growing may move it).
  void Write(std::string_view bytes);
  // Zero-copy writing: PrepareWrite gives room for up to `n` bytes at the position (throws
  // EStreamError); CommitWrite(k) then accepts the first k <= n of them, as if written.
  std::span<char> PrepareWrite(std::size_t n);
  void CommitWrite(std::size_t k) noexcept;

  // The bytes from the position to the end; valid until the stream changes.
  std::string_view Remaining() const noexcept { return bytes_.view().substr(position_); }
  // All bytes of the stream.
  std::string_view View() const noexcept { return bytes_.view(); }

 private:
  ByteBuffer bytes_;
  std::size_t position_ = 0;
};

}  // namespace pagesentry
