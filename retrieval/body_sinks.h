// Where ResponseReader puts a body's bytes: the caller's stream, the caller's consumer in
// reused blocks, or nowhere (a body read only to keep the connection). Each sink charges
// body bytes and chunk framing to one BodyBudget, so the three agree on what counts
// against the bound. Internal to the response reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/memory_stream.h"

namespace pagesentry::response_internal {

// Where body bytes go. A sink enforces its own bound.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // A declared length is about to arrive in full.
  virtual void Expect(std::uint64_t length) = 0;
  // A chunk of `length` bytes is about to arrive.
  virtual void Announce(std::uint64_t length) = 0;
  // Bytes that were read ahead with the head or the framing.
  virtual void Accept(std::string_view bytes) = 0;
  // Bytes of chunk framing were read (size lines with their extensions, line ends, the
  // trailer). They count against the bound as body bytes do: otherwise a server could
  // send gigabytes of framing around a body of a few bytes.
  virtual void Frame(std::uint64_t bytes) = 0;
  // Room for up to `n` (> 0) bytes to read into; at least one byte.
  virtual std::span<char> Prepare(std::size_t n) = 0;
  virtual void Commit(std::size_t k) = 0;
};

// The bytes one body may take, body bytes and chunk framing alike; `over` is called (and
// must throw) when they would pass `max_bytes`. Copyable.
class BodyBudget {
 public:
  using Over = void (*)();
  BodyBudget(std::uint64_t max_bytes, Over over) : max_(max_bytes), over_(over) {}

  // Calls `over` unless `length` more bytes fit.
  void Require(std::uint64_t length) const {
    if (length > max_ - used_) over_();
  }
  // Charges `n` bytes that Require already let in.
  void Take(std::uint64_t n) noexcept { used_ += n; }
  // Charges `n` bytes that have arrived; calls `over` once the bound is passed.
  void Charge(std::uint64_t n) {
    used_ += n;
    if (used_ > max_) over_();
  }
  // The most bytes worth reading next: one byte beyond the bound is enough to see the
  // body cross it.
  std::uint64_t Allowed() const noexcept { return max_ - used_ + 1; }

 private:
  std::uint64_t max_;
  Over over_;
  std::uint64_t used_ = 0;  // body bytes received and framing bytes read
};

// Thrown by DiscardSink: the body is longer than worth reading.
struct DiscardLimitReached {};

// Writes the body to `out` at its position; over the bound, EStreamError(StreamGrowFailed).
class StreamSink final : public BodySink {
 public:
  StreamSink(MemoryStream& out, std::uint64_t max_bytes);
  void Expect(std::uint64_t length) override;
  void Announce(std::uint64_t length) override;
  void Accept(std::string_view bytes) override;
  void Frame(std::uint64_t bytes) override;
  std::span<char> Prepare(std::size_t n) override;
  void Commit(std::size_t k) override;

 private:
  MemoryStream& out_;
  BodyBudget budget_;
};

// Gathers the body in one reused buffer of `block_bytes` (> 0) and hands each full buffer
// to `consumer`; Flush hands on the rest. The bound is that of StreamSink.
class BlockSink final : public BodySink {
 public:
  BlockSink(BodyConsumer& consumer, std::uint64_t max_bytes, std::size_t block_bytes);
  void Expect(std::uint64_t length) override;
  void Announce(std::uint64_t length) override;
  void Accept(std::string_view bytes) override;
  void Frame(std::uint64_t bytes) override;
  std::span<char> Prepare(std::size_t n) override;
  void Commit(std::size_t k) override;
  void Flush();

 private:
  void Commit(std::size_t k, bool count);

  BodyConsumer& consumer_;
  BodyBudget budget_;
  const std::size_t block_bytes_;
  std::unique_ptr<char[]> block_;
  std::size_t held_ = 0;  // bytes in block_ not yet handed on
};

// Keeps nothing, reading into a scratch of `read_block` (> 0) bytes; over the bound,
// DiscardLimitReached.
class DiscardSink final : public BodySink {
 public:
  DiscardSink(std::uint64_t max_bytes, std::size_t read_block);
  void Expect(std::uint64_t length) override;
  void Announce(std::uint64_t length) override;
  void Accept(std::string_view bytes) override;
  void Frame(std::uint64_t bytes) override;
  std::span<char> Prepare(std::size_t n) override;
  void Commit(std::size_t k) override;

 private:
  BodyBudget budget_;
  const std::size_t read_block_;
  std::unique_ptr<char[]> scratch_;
};

}  // namespace pagesentry::response_internal
