/*
 * Host names become addresses through getaddrinfo or a look-up passed in by the caller.
 * LookUpWithin tries the host as a numeric address first, then calls the look-up directly or hands
 * it to a detached thread and waits on a condition variable. Caller and thread share one Pending,
 * whose mutex guards the result. Whichever way addresses arrive, the same filter applies the
 * family and kMaxAddresses, so a passed-in look-up need not do either.
 */
#include "retrieval/name_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace pagesentry {
namespace {

// Bound we chose on the addresses kept of one look-up: names of real sites have a handful;
// a name server that answers with hundreds would otherwise have every one of them tried.
constexpr std::size_t kMaxAddresses = 32;

// Every resolver error comes back as an empty list, so callers cannot tell an unknown name from a
// failing name server.
std::vector<IpAddress> GetAddrInfo(const std::string& host, int family, int flags) {
  addrinfo hints{};
  hints.ai_family = family;
  // Without a socket type, getaddrinfo would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return {};
  std::vector<IpAddress> addresses;
  // The bound counts distinct addresses kept, so repeated entries do not use it up.
  for (const addrinfo* entry = found; entry != nullptr && addresses.size() < kMaxAddresses;
       entry = entry->ai_next) {
    // Starts zeroed for each entry: the comparison below covers all 16 bytes, including the 12
    // that IPv4 leaves unset.
    IpAddress address;
    address.family = entry->ai_family;
    if (entry->ai_family == AF_INET) {
      const auto& in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
      std::memcpy(address.bytes.data(), &in, sizeof in);
    } else if (entry->ai_family == AF_INET6) {
      const auto& in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
      std::memcpy(address.bytes.data(), &in6, sizeof in6);
    } else {
      continue;
    }
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
      addresses.push_back(address);
    }
  }
  freeaddrinfo(found);
  return addresses;
}

bool OfFamily(const IpAddress& address, int family) {
  return family == AF_UNSPEC || address.family == family;
}

// What the caller and the look-up's thread share; whichever finishes last frees it.
struct Pending {
  std::mutex mutex;
  std::condition_variable done_signal;
  bool done = false;
  std::vector<IpAddress> addresses;
};

}  // namespace

std::string IpAddress::Text() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(family, bytes.data(), text, sizeof text) == nullptr) return {};
  return text;
}

int LookUpFamily(AddressUse use) noexcept {
  switch (use) {
    case AddressUse::kAny:
      return AF_UNSPEC;
    case AddressUse::kIPv6:
      return AF_INET6;
    case AddressUse::kFirstIPv4:
    case AddressUse::kIPv4:
      break;
  }
  return AF_INET;
}

std::vector<IpAddress> SystemLookUp(const std::string& host, int family) {
  return GetAddrInfo(host, family, 0);
}

std::optional<IpAddress> NumericAddress(const std::string& host) {
  std::vector<IpAddress> found = GetAddrInfo(host, AF_UNSPEC, AI_NUMERICHOST);
  if (found.empty()) return std::nullopt;
  return found.front();
}

LookUpResult LookUpWithin(const std::string& host, int family, std::chrono::milliseconds bound,
                          const LookUp& look_up) {
  // Filters before cutting: of 35 IPv6 addresses followed by 5 IPv4 ones, an AF_INET request keeps
  // the 5, where cutting to 32 first would leave none.
  const auto answer = [family](std::vector<IpAddress> addresses) {
    std::erase_if(addresses, [family](const IpAddress& a) { return !OfFamily(a, family); });
    if (addresses.size() > kMaxAddresses) addresses.resize(kMaxAddresses);
    if (addresses.empty()) return LookUpResult{};
    return LookUpResult{LookUpResult::kFound, std::move(addresses)};
  };
  if (const auto numeric = NumericAddress(host)) return answer({*numeric});
  if (bound.count() <= 0) return answer(look_up(host, family));

  std::shared_ptr<Pending> pending;
  try {
    pending = std::make_shared<Pending>();
    // Captures copies, since the thread may still run after a timed-out caller has returned.
    std::thread([pending, host, family, look_up] {
      std::vector<IpAddress> addresses;
      try {
        addresses = look_up(host, family);
      } catch (const std::exception&) {
        // A look-up that fails in any way finds nothing.
      }
      // Locked only once the look-up is over, so a slow one cannot hold the caller past its bound.
      const std::lock_guard lock(pending->mutex);
      pending->addresses = std::move(addresses);
      pending->done = true;
      pending->done_signal.notify_all();
    }).detach();
  } catch (const std::exception&) {
    return {};  // no thread (or no memory for one): nothing can be looked up
  }
  std::unique_lock lock(pending->mutex);
  // The predicate catches an answer that came before the wait began, and ignores spurious
  // wake-ups.
  if (!pending->done_signal.wait_for(lock, bound, [&] { return pending->done; })) {
    return {LookUpResult::kTimedOut, {}};
  }
  return answer(std::move(pending->addresses));
}

}  // namespace pagesentry
