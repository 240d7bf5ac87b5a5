// The system's host name look-up with a bound on the wait. getaddrinfo has no time-out of
// its own: a name server that never answers holds its caller for as long as the
// resolver's retries take, which with several servers runs to minutes. So a look-up that
// needs the name service runs on a thread of its own, and the caller waits for it no
// longer than its bound; a look-up left behind finishes on its own and its answer is
// thrown away. Names that are addresses are read at once, without a thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace pagesentry {

// A blocking look-up of a host's first IPv4 address (network byte order); nullopt when
// the name cannot be found. Called on a thread of its own: it must be safe to call from
// any thread, and everything it refers to must outlive the call.
using LookUp = std::function<std::optional<std::uint32_t>(const std::string& host)>;

// The system's look-up: getaddrinfo for IPv4 stream sockets.
std::optional<std::uint32_t> SystemLookUp(const std::string& host);

struct LookUpResult {
  enum Status { kFound, kNotFound, kTimedOut } status = kNotFound;
  std::uint32_t address = 0;  // network byte order, for kFound
};

// Looks `host` up by `look_up`, waiting at most `bound` (none when zero or negative). An
// address in any numeric form the system reads is answered at once. Never throws for the
// look-up's sake: a thread that cannot be started counts as a name not found.
LookUpResult LookUpWithin(const std::string& host, std::chrono::milliseconds bound,
                          const LookUp& look_up = SystemLookUp);

}  // namespace pagesentry
