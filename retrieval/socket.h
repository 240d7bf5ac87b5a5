// One blocking-style IPv4 TCP connection for the HTTP client. The descriptor is
// non-blocking underneath so that every wait goes through poll and is bounded: connects by
// the connect bound, reads and writes by the read bound. Every system error becomes an
// EIdSocketError with its Windows Sockets number, mapped in one table in socket.cpp.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "retrieval/byte_source.h"

namespace pagesentry {

class Socket final : public ByteSource {
 public:
  // Resolves `host` (a dotted IPv4 address is used as it is; any other name goes to the
  // system's look-up and its first IPv4 address is used) and connects to `port`. A zero
  // or negative bound means waiting without one. Throws EIdSocketError: 11001 when the
  // name cannot be found, 10060 when the connect bound runs out, 10049 for a port outside
  // 1-65535, else the number of the system's error.
  Socket(const std::string& host, int port, std::chrono::milliseconds connect_timeout,
         std::chrono::milliseconds io_timeout);
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() override;  // closes the connection

  // Sends all of `bytes`, in one send call whenever the system takes them at once. Throws
  // EIdSocketError (10060 when the peer takes nothing within the bound).
  void SendAll(std::string_view bytes);
  // As ByteSource::Read; throws EIdReadTimeout when no byte arrives within the bound.
  std::size_t Read(std::span<char> into) override;
  // True when the connection is open and idle: the peer has neither closed it nor sent
  // anything unasked. Never throws.
  bool IsIdle() const noexcept;

 private:
  int fd_ = -1;
  std::chrono::milliseconds io_timeout_;
};

// The Windows Sockets error number that stands for the system error `errno_value`.
int WsaErrorFromErrno(int errno_value) noexcept;

}  // namespace pagesentry
