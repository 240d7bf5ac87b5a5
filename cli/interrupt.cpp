#include "cli/interrupt.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace pagesentry {
namespace {

// Read by the handler: only a lock-free atomic may be (C++ [support.signal]).
std::atomic<bool> progress_shown{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void EraseProgressAndDie(int signal) {
  const int saved_errno = errno;
  if (progress_shown.load(std::memory_order_relaxed)) {
    [[maybe_unused]] const ssize_t written =
        write(STDERR_FILENO, kEraseLine.data(), kEraseLine.size());
  }
  // SA_RESETHAND restored the default action on entry, and the signal is blocked while its
  // handler runs: raised again it stays pending and ends the process as the handler returns.
  raise(signal);
  errno = saved_errno;
}

}  // namespace

void InstallProgressEraser() {
  for (const int signal : {SIGINT, SIGTERM}) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = EraseProgressAndDie;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(signal, &action, nullptr);
  }
}

void SetProgressShown(bool shown) { progress_shown.store(shown, std::memory_order_relaxed); }

}  // namespace pagesentry
