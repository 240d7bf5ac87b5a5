// One blocking-style TCP connection (IPv4 or IPv6) for the HTTP client. The descriptor is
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
  std::chrono::milliseconds connect{0};           // the look-up and the connect; zero: none
  std::chrono::milliseconds io{0};                // each read and each write; zero: none
  Deadline deadline;                              // all of them, and every read
  LookUp look_up = SystemLookUp;                  // the host name look-up
  AddressUse addresses = AddressUse::kFirstIPv4;  // which of the host's addresses to use
};

class Socket final : public ByteSource {
 public:
  // Resolves `host` (an address in any numeric form, IPv6 without brackets, is used as it
  // is; any other name goes to `bounds.look_up`) and connects to `port`. With
  // AddressUse::kFirstIPv4 the name's first IPv4 address is the only one; otherwise the
  // addresses of the allowed families are tried in the look-up's order until one
  // connects, each but the last given half of what is left of the connect bound, and the
  // last one's failure stands. Throws EIdSocketError: 11001 when the name cannot be found
  // (or has no address of an allowed family) or its look-up outlasts the connect bound,
  // 10060 when the connect bound runs out, 10049 for a port outside 1-65535, 10047
  // (failures::AddressFamilyExcluded) for a numeric host of a family that --ipv4 or
  // --ipv6 excludes, else the number of the system's error; EIdReadTimeout when the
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
  // The address and port connected to, as "ADDRESS:PORT" ("[ADDRESS]:PORT" for IPv6).
  const std::string& Remote() const noexcept { return remote_; }
  // The address connected to, in the system's text form (no brackets).
  const std::string& Address() const noexcept { return address_; }

 private:
  std::string remote_;
  std::string address_;
  int fd_ = -1;
  std::chrono::milliseconds io_timeout_;
  Deadline deadline_;
};

// The Windows Sockets error number that stands for the system error `errno_value`.
int WsaErrorFromErrno(int errno_value) noexcept;

}  // namespace pagesentry
