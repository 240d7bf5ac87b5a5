// Where the response reader gets its bytes: the connection's socket in use, or bytes held
// in memory in tests and fuzzers, so that one response-reading code path serves both and
// can be driven without a network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace pagesentry {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at least one and at most `into.size()` (> 0) bytes into `into` and returns their
  // count, or returns 0 once the peer has closed. Throws the failure of the source
  // (EIdSocketError, EIdReadTimeout).
  virtual std::size_t Read(std::span<char> into) = 0;
  // Whether a Read now would wait for bytes not there yet (a pipe or a terminal that
  // nobody writes to at the moment). A reader that could go on with what it holds asks
  // before reading ahead, so that bytes arriving slowly are used as they arrive.
  virtual bool WouldWait() const { return false; }
};

// Bytes held in memory, handed out in pieces of at most `piece` bytes so that a test can
// put every boundary of the input at every place. Not copyable (it is read through).
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes, std::size_t piece = SIZE_MAX)
      : bytes_(bytes), piece_(piece == 0 ? 1 : piece) {}
  MemorySource(const MemorySource&) = delete;
  MemorySource& operator=(const MemorySource&) = delete;

  std::size_t Read(std::span<char> into) override;

 private:
  std::string_view bytes_;
  std::size_t piece_;
};

}  // namespace pagesentry
