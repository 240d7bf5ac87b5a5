#include "retrieval/name_lookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace pagesentry {
namespace {

std::optional<std::uint32_t> GetAddrInfo(const std::string& host, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  const std::uint32_t address =
      reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  return address;
}

// What the caller and the look-up's thread share; whichever finishes last frees it.
struct Pending {
  std::mutex mutex;
  std::condition_variable done_signal;
  bool done = false;
  std::optional<std::uint32_t> address;
};

}  // namespace

std::optional<std::uint32_t> SystemLookUp(const std::string& host) { return GetAddrInfo(host, 0); }

LookUpResult LookUpWithin(const std::string& host, std::chrono::milliseconds bound,
                          const LookUp& look_up) {
  const auto answer = [](const std::optional<std::uint32_t>& address) {
    return address ? LookUpResult{LookUpResult::kFound, *address} : LookUpResult{};
  };
  if (const auto numeric = GetAddrInfo(host, AI_NUMERICHOST)) return answer(numeric);
  if (bound.count() <= 0) return answer(look_up(host));

  std::shared_ptr<Pending> pending;
  try {
    pending = std::make_shared<Pending>();
    std::thread([pending, host, look_up] {
      std::optional<std::uint32_t> address;
      try {
        address = look_up(host);
      } catch (const std::exception&) {
        // A look-up that fails in any way finds nothing.
      }
      const std::lock_guard lock(pending->mutex);
      pending->address = address;
      pending->done = true;
      pending->done_signal.notify_all();
    }).detach();
  } catch (const std::exception&) {
    return {};  // no thread (or no memory for one): nothing can be looked up
  }
  std::unique_lock lock(pending->mutex);
  if (!pending->done_signal.wait_for(lock, bound, [&] { return pending->done; })) {
    return {LookUpResult::kTimedOut, 0};
  }
  return answer(pending->address);
}

}  // namespace pagesentry
