// Map: the one mapping from errno values to Windows Sockets numbers (the failure texts are
// keyed by those), deadlines and bounded waits with poll, name look-up with its reserved
// names and the families allowed, one connect with its bound, then Socket: the connect
// that tries the host's addresses in turn, SendAll, Read (EIdReadTimeout when the peer
// stalls) and the idle test that decides whether a kept connection can be reused.
#include "retrieval/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "base/failures.h"
#include "base/messages.h"
#include "retrieval/ascii.h"
#include "retrieval/name_lookup.h"

namespace pagesentry {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Windows Sockets numbers without a text of their own in the message table.
constexpr int kWsaSystemCallFailure = 10107;  // WSASYSCALLFAILURE: an errno with no match
constexpr int kWsaAddressNotAvailable = 10049;

// The one mapping from this system's errno values onto Windows Sockets numbers. Most
// Windows numbers are 10000 plus the BSD errno of the same name; Linux numbers its errnos
// differently, so each is listed by name.
constexpr std::array<std::pair<int, int>, 42> kErrnoToWsa{{
    {EINTR, 10004},        {EBADF, 10009},           {EACCES, 10013},
    {EPERM, 10013},        {EFAULT, 10014},          {EINVAL, 10022},
    {EMFILE, 10024},       {ENFILE, 10024},          {EWOULDBLOCK, 10035},
    {EINPROGRESS, 10036},  {EALREADY, 10037},        {ENOTSOCK, 10038},
    {EDESTADDRREQ, 10039}, {EMSGSIZE, 10040},        {EPROTOTYPE, 10041},
    {ENOPROTOOPT, 10042},  {EPROTONOSUPPORT, 10043}, {ESOCKTNOSUPPORT, 10044},
    {EOPNOTSUPP, 10045},   {EPFNOSUPPORT, 10046},    {EAFNOSUPPORT, 10047},
    {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049},   {ENETDOWN, 10050},
    {ENETUNREACH, 10051},  {ENETRESET, 10052},       {ECONNABORTED, 10053},
    {ECONNRESET, 10054},   {EPIPE, 10054},           {ENOBUFS, 10055},
    {ENOMEM, 10055},       {EISCONN, 10056},         {ENOTCONN, 10057},
    {ESHUTDOWN, 10058},    {ETOOMANYREFS, 10059},    {ETIMEDOUT, 10060},
    {ECONNREFUSED, 10061}, {ELOOP, 10062},           {ENAMETOOLONG, 10063},
    {EHOSTDOWN, 10064},    {EHOSTUNREACH, 10065},    {ENOTEMPTY, 10066},
}};

[[noreturn]] void ThrowSocketError(int wsa_error) { throw failures::SocketError(wsa_error); }

[[noreturn]] void ThrowErrno(int errno_value) { ThrowSocketError(WsaErrorFromErrno(errno_value)); }

[[noreturn]] void ThrowReadTimeout() { throw failures::ReadTimeout(); }
[[noreturn]] void ThrowDeadlinePassed() { throw failures::CheckDeadlinePassed(); }

void CheckDeadline(const Deadline& deadline) {
  if (deadline && steady_clock::now() >= *deadline) ThrowDeadlinePassed();
}

// How long a wait bounded by `bound` (none when zero or negative) may last before
// `deadline`, and whether the deadline is what ends it. Throws EIdReadTimeout when the
// deadline has passed already.
struct Wait {
  milliseconds bound;
  bool deadline_first = false;
};
Wait Within(milliseconds bound, const Deadline& deadline) {
  CheckDeadline(deadline);
  if (!deadline) return {bound};
  // At least a millisecond: a wait of zero would be one without a bound.
  const auto left =
      std::max(milliseconds{1}, std::chrono::ceil<milliseconds>(*deadline - steady_clock::now()));
  if (bound.count() <= 0 || left < bound) return {left, true};
  return {bound};
}

// RFC 6761 section 6.4: names under "invalid." never resolve, and name look-up libraries
// should answer so at once instead of asking a name server.
bool IsReservedInvalid(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  constexpr std::string_view kSuffix = ".invalid";
  return ascii::EqualsIgnoreCase(host, "invalid") ||
         (host.size() > kSuffix.size() &&
          ascii::EqualsIgnoreCase(host.substr(host.size() - kSuffix.size()), kSuffix));
}

// The addresses to connect to, in order. A numeric host of a family that --ipv4 or
// --ipv6 excludes fails with its own text; the window's client (kFirstIPv4) never reads
// one, and looks such a host up as it always did.
std::vector<IpAddress> Resolve(const std::string& host, const SocketBounds& bounds) {
  // A NUL would cut the name short for the look-up, which would then resolve another host
  // than the one the Host header names.
  if (host.empty() || host.find('\0') != std::string::npos || IsReservedInvalid(host)) {
    ThrowSocketError(messages::kWsaHostNotFound);
  }
  const int family = LookUpFamily(bounds.addresses);
  if (bounds.addresses == AddressUse::kIPv4 || bounds.addresses == AddressUse::kIPv6) {
    if (const auto numeric = NumericAddress(host); numeric && numeric->family != family) {
      throw failures::AddressFamilyExcluded(numeric->Text(), numeric->family == AF_INET6);
    }
  }
  const Wait wait = Within(bounds.connect, bounds.deadline);
  LookUpResult found = LookUpWithin(host, family, wait.bound, bounds.look_up);
  if (found.status == LookUpResult::kTimedOut && wait.deadline_first) ThrowDeadlinePassed();
  // Every failed look-up reads as "not found", as the platform's look-up reports it; so
  // does one that outlasts its bound, as a name server that never answers.
  if (found.status != LookUpResult::kFound) ThrowSocketError(messages::kWsaHostNotFound);
  if (bounds.addresses == AddressUse::kFirstIPv4) found.addresses.resize(1);
  return std::move(found.addresses);
}

// Waits until `fd` is ready for `events`; false when the bound (if positive) ran out.
bool WaitFor(int fd, short events, milliseconds bound) {
  const bool bounded = bound.count() > 0;
  const auto deadline = steady_clock::now() + bound;
  for (;;) {
    int wait_ms = -1;
    if (bounded) {
      const auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now()).count();
      wait_ms = left > 0 ? static_cast<int>(left) : 0;
    }
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, wait_ms);
    if (ready > 0) return true;  // also for POLLERR/POLLHUP: the next call reports them
    if (ready == 0) return false;
    if (errno != EINTR) ThrowErrno(errno);
  }
}

// WaitFor, never past `deadline`: false when `bound` ran out, EIdReadTimeout when the
// deadline did.
bool WaitWithin(int fd, short events, milliseconds bound, const Deadline& deadline) {
  const Wait wait = Within(bound, deadline);
  if (WaitFor(fd, events, wait.bound)) return true;
  if (wait.deadline_first) ThrowDeadlinePassed();
  return false;
}

// A file descriptor closed on scope exit unless released.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int Release() { return std::exchange(fd, -1); }
};

// One connect to `address`, waiting at most `bound` (none when zero or negative) and never
// past `deadline`. Returns the connected descriptor; throws as Socket's constructor does.
int ConnectTo(const IpAddress& address, int port, milliseconds bound, const Deadline& deadline) {
  sockaddr_storage peer{};
  socklen_t length = 0;
  if (address.family == AF_INET6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(peer);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&in6.sin6_addr, address.bytes.data(), sizeof in6.sin6_addr);
    length = sizeof in6;
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(peer);
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&in.sin_addr, address.bytes.data(), sizeof in.sin_addr);
    length = sizeof in;
  }
  FdGuard guard{::socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP)};
  if (guard.fd < 0) ThrowErrno(errno);
  // The request head goes out in one write and nothing follows it, so waiting for more to
  // coalesce (Nagle) would only delay it.
  const int on = 1;
  setsockopt(guard.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (::connect(guard.fd, reinterpret_cast<const sockaddr*>(&peer), length) != 0) {
    if (errno != EINPROGRESS) ThrowErrno(errno);
    if (!WaitWithin(guard.fd, POLLOUT, bound, deadline)) {
      ThrowSocketError(messages::kWsaTimedOut);
    }
    int error = 0;
    socklen_t error_length = sizeof error;
    if (getsockopt(guard.fd, SOL_SOCKET, SO_ERROR, &error, &error_length) != 0) ThrowErrno(errno);
    if (error != 0) ThrowErrno(error);
  }
  return guard.Release();
}

}  // namespace

int WsaErrorFromErrno(int errno_value) noexcept {
  for (const auto& [from, to] : kErrnoToWsa) {
    if (from == errno_value) return to;
  }
  return kWsaSystemCallFailure;
}

Socket::Socket(const std::string& host, int port, SocketBounds bounds)
    : io_timeout_(bounds.io), deadline_(bounds.deadline) {
  if (port < 1 || port > 65535) ThrowSocketError(kWsaAddressNotAvailable);
  const std::vector<IpAddress> addresses = Resolve(host, bounds);

  // The addresses are tried one after another, as the look-up ordered them: an address
  // the machine cannot reach (IPv6 without a route, a host that refuses) passes the turn
  // to the next. Each but the last may take half of what is left of the connect bound, so
  // that one address that never answers leaves time for the others, and all of them
  // together stay within the bound. A deadline that passes ends the tries at once.
  const bool bounded = bounds.connect.count() > 0;
  const auto connect_end = steady_clock::now() + bounds.connect;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const bool last = i + 1 == addresses.size();
    milliseconds bound = bounds.connect;
    if (bounded) {
      const auto left = std::chrono::ceil<milliseconds>(connect_end - steady_clock::now());
      bound = std::max(milliseconds{1}, last ? left : left / 2);
    }
    try {
      fd_ = ConnectTo(addresses[i], port, bound, deadline_);
    } catch (const EIdSocketError&) {
      if (last) throw;
      continue;
    }
    address_ = addresses[i].Text();
    const bool v6 = addresses[i].family == AF_INET6;
    remote_ = (v6 ? "[" + address_ + "]" : address_) + ":" + std::to_string(port);
    return;
  }
}

void Socket::CheckDeadline() const { pagesentry::CheckDeadline(deadline_); }

bool Socket::WaitReady(short events) const {
  return WaitWithin(fd_, events, io_timeout_, deadline_);
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

void Socket::SendAll(std::string_view bytes) {
  while (!bytes.empty()) {
    pagesentry::CheckDeadline(deadline_);
    // MSG_NOSIGNAL: a peer that has gone away must give EPIPE, not kill the process.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitWithin(fd_, POLLOUT, io_timeout_, deadline_)) {
        ThrowSocketError(messages::kWsaTimedOut);
      }
    } else if (errno != EINTR) {
      ThrowErrno(errno);
    }
  }
}

std::size_t Socket::Read(std::span<char> into) {
  for (;;) {
    // A server that always has bytes ready never makes a read wait: the deadline is
    // checked before every read, not only while waiting.
    pagesentry::CheckDeadline(deadline_);
    // Try first and wait only when nothing is there: a busy transfer then costs one
    // system call per block.
    const ssize_t got = ::recv(fd_, into.data(), into.size(), 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitWithin(fd_, POLLIN, io_timeout_, deadline_)) ThrowReadTimeout();
    } else if (errno != EINTR) {
      ThrowErrno(errno);
    }
  }
}

bool Socket::IsIdle() const noexcept {
  // A readable idle connection is unusable: either the peer closed it, or it sent bytes
  // nobody asked for, which would be taken for the next response.
  pollfd entry{fd_, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 0;
}

}  // namespace pagesentry
