// One blocking-style IPv4 TCP connection for the HTTP client. The descriptor is
// non-blocking underneath so that every wait goes through poll and is bounded: the name
// look-up and the connect by the connect bound, reads and writes by the read bound, and
// all of them by a deadline when one is set, which also ends reads that never wait.
// Every system error becomes an EIdSocketError with its Windows Sockets number, mapped in
// one table in socket.cpp.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "retrieval/byte_source.h"
#include "retrieval/name_lookup.h"

namespace pagesentry {

// A point of the steady clock by which something must be done; none: no such point.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// The bounds of one connection's waits.
struct SocketBounds {
  std::chrono::milliseconds connect{0};  // the look-up and the connect; zero: none
  std::chrono::milliseconds io{0};       // each read and each write; zero: none
  Deadline deadline;                     // all of them, and every read
  LookUp look_up = SystemLookUp;         // the host name look-up
};

class Socket final : public ByteSource {
 public:
  // Resolves `host` (an address in any numeric form is used as it is; any other name goes
  // to `bounds.look_up`, the system's look-up, whose first IPv4 address is used) and
  // connects to `port`. Throws EIdSocketError: 11001 when the name cannot be found or its
  // look-up outlasts the connect bound, 10060 when the connect bound runs out, 10049 for a
  // port outside 1-65535, else the number of the system's error; EIdReadTimeout when the
  // deadline passes first.
  Socket(const std::string& host, int port, SocketBounds bounds);
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() override;  // closes the connection

  // Sets the deadline of every later read and write (none: only their own bounds).
  void SetDeadline(Deadline deadline) noexcept { deadline_ = deadline; }
  // Sends all of `bytes`, in one send call whenever the system takes them at once. Throws
  // EIdSocketError (10060 when the peer takes nothing within the bound), EIdReadTimeout
  // once the deadline has passed.
  void SendAll(std::string_view bytes);
  // As ByteSource::Read; throws EIdReadTimeout when no byte arrives within the bound, and
  // once the deadline has passed, whether or not bytes are waiting.
  std::size_t Read(std::span<char> into) override;
  // True when the connection is open and idle: the peer has neither closed it nor sent
  // anything unasked. Never throws.
  bool IsIdle() const noexcept;

  // For a layer that speaks over this connection (TLS): the descriptor, non-blocking.
  int Fd() const noexcept { return fd_; }
  // Waits until the descriptor is ready for `events` (poll's POLLIN, POLLOUT), bounded
  // as Read and SendAll wait: false when the read bound ran out first; throws
  // EIdReadTimeout once the deadline has passed, also before any wait.
  bool WaitReady(short events) const;
  // Throws EIdReadTimeout once the deadline has passed.
  void CheckDeadline() const;
  // The address and port connected to, as "ADDRESS:PORT".
  const std::string& Remote() const noexcept { return remote_; }

 private:
  std::string remote_;
  int fd_ = -1;
  std::chrono::milliseconds io_timeout_;
  Deadline deadline_;
};

// The Windows Sockets error number that stands for the system error `errno_value`.
int WsaErrorFromErrno(int errno_value) noexcept;

}  // namespace pagesentry
