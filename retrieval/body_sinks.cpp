#include "retrieval/body_sinks.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/failures.h"

namespace pagesentry::response_internal {

namespace {

[[noreturn]] void ThrowTooLarge() { throw failures::StreamGrowFailed(); }

[[noreturn]] void ThrowDiscardLimit() { throw DiscardLimitReached{}; }

}  // namespace

StreamSink::StreamSink(MemoryStream& out, std::uint64_t max_bytes)
    : out_(out), budget_(max_bytes, ThrowTooLarge) {}

void StreamSink::Expect(std::uint64_t length) {
  Announce(length);
  out_.Reserve(out_.Position() + static_cast<std::size_t>(length));
}

void StreamSink::Announce(std::uint64_t length) { budget_.Require(length); }

void StreamSink::Accept(std::string_view bytes) {
  Announce(bytes.size());
  out_.Write(bytes);
  budget_.Take(bytes.size());
}

void StreamSink::Frame(std::uint64_t bytes) {
  Announce(bytes);
  budget_.Take(bytes);
}

std::span<char> StreamSink::Prepare(std::size_t n) {
  return out_.PrepareWrite(static_cast<std::size_t>(std::min<std::uint64_t>(n, budget_.Allowed())));
}

void StreamSink::Commit(std::size_t k) {
  out_.CommitWrite(k);
  budget_.Charge(k);
}

BlockSink::BlockSink(BodyConsumer& consumer, std::uint64_t max_bytes, std::size_t block_bytes)
    : consumer_(consumer),
      budget_(max_bytes, ThrowTooLarge),
      block_bytes_(block_bytes),
      block_(std::make_unique<char[]>(block_bytes)) {}

void BlockSink::Expect(std::uint64_t length) { Announce(length); }

void BlockSink::Announce(std::uint64_t length) { budget_.Require(length); }

void BlockSink::Accept(std::string_view bytes) {
  Announce(bytes.size());
  budget_.Take(bytes.size());
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), block_bytes_ - held_);
    std::memcpy(block_.get() + held_, bytes.data(), n);
    bytes.remove_prefix(n);
    Commit(n, false);
  }
}

void BlockSink::Frame(std::uint64_t bytes) {
  Announce(bytes);
  budget_.Take(bytes);
}

std::span<char> BlockSink::Prepare(std::size_t n) {
  const std::size_t room = block_bytes_ - held_;
  return {block_.get() + held_,
          static_cast<std::size_t>(std::min<std::uint64_t>({n, budget_.Allowed(), room}))};
}

void BlockSink::Commit(std::size_t k) { Commit(k, true); }

void BlockSink::Flush() {
  if (held_ > 0) consumer_.Consume({block_.get(), std::exchange(held_, 0)});
}

void BlockSink::Commit(std::size_t k, bool count) {
  held_ += k;
  if (count) budget_.Charge(k);
  if (held_ == block_bytes_) Flush();
}

DiscardSink::DiscardSink(std::uint64_t max_bytes, std::size_t read_block)
    : budget_(max_bytes, ThrowDiscardLimit), read_block_(read_block) {}

void DiscardSink::Expect(std::uint64_t length) { Announce(length); }

void DiscardSink::Announce(std::uint64_t length) { budget_.Require(length); }

void DiscardSink::Accept(std::string_view bytes) { Commit(bytes.size()); }

void DiscardSink::Frame(std::uint64_t bytes) {
  Announce(bytes);
  budget_.Take(bytes);
}

std::span<char> DiscardSink::Prepare(std::size_t n) {
  if (!scratch_) scratch_ = std::make_unique<char[]>(read_block_);
  return {scratch_.get(), std::min(n, read_block_)};
}

void DiscardSink::Commit(std::size_t k) { budget_.Charge(k); }

}  // namespace pagesentry::response_internal
