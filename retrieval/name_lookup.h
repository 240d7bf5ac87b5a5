// The system's host name look-up with a bound on the wait. getaddrinfo has no time-out of
// its own: a name server that never answers holds its caller for as long as the
// resolver's retries take, which with several servers runs to minutes. So a look-up that
// needs the name service runs on a thread of its own, and the caller waits for it no
// longer than its bound; a look-up left behind finishes on its own and its answer is
// thrown away. Names that are addresses are read at once, without a thread.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pagesentry {

// An IPv4 or IPv6 address, without a port. Copyable.
struct IpAddress {
  int family = 0;                         // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};  // network byte order; IPv4 fills the first 4

  bool operator==(const IpAddress&) const = default;
  // The system's text form: "192.0.2.1", "2001:db8::1" (no brackets).
  std::string Text() const;
};

// Which of a host's addresses a connection uses.
enum class AddressUse {
  kFirstIPv4,  // the first IPv4 address only: the window's client, as it always connected
  kAny,        // IPv4 and IPv6 addresses, tried in the look-up's order until one connects
  kIPv4,       // IPv4 addresses only, tried in order (the command line's --ipv4)
  kIPv6,       // IPv6 addresses only, tried in order (--ipv6)
};

// The family a look-up asks for under `use`: AF_INET, AF_INET6, or AF_UNSPEC for both.
int LookUpFamily(AddressUse use) noexcept;

// A blocking look-up of a host's addresses of `family` (AF_INET, AF_INET6 or AF_UNSPEC),
// in the order the system prefers them (RFC 6724), each once; empty when the name cannot
// be found. Called on a thread of its own: it must be safe to call from any thread, and
// everything it refers to must outlive the call.
using LookUp = std::function<std::vector<IpAddress>(const std::string& host, int family)>;

// The system's look-up: getaddrinfo for stream sockets.
std::vector<IpAddress> SystemLookUp(const std::string& host, int family);

// `host` as an address when the system reads it as one without asking a name server: IPv4
// in any of its numeric forms ("127.1", "0x7f.0.0.1"), IPv6 without brackets; else nullopt.
std::optional<IpAddress> NumericAddress(const std::string& host);

struct LookUpResult {
  enum Status { kFound, kNotFound, kTimedOut } status = kNotFound;
  std::vector<IpAddress> addresses;  // for kFound: at least one, in the look-up's order
};

// Looks `host` up by `look_up` for addresses of `family`, waiting at most `bound` (none
// when zero or negative). An address in any numeric form the system reads is answered at
// once (not found when it is of another family). Never throws for the look-up's sake: a
// thread that cannot be started counts as a name not found.
LookUpResult LookUpWithin(const std::string& host, int family, std::chrono::milliseconds bound,
                          const LookUp& look_up = SystemLookUp);

}  // namespace pagesentry
