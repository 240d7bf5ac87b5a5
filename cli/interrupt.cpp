#include "cli/interrupt.h"

#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace pagesentry {
namespace {

// Read by the handler: only a lock-free atomic may be (C++ [support.signal]).
std::atomic<bool> progress_shown{false};
std::atomic<bool> stop_only{false};  // only ask the run to stop (a run with a journal)
std::atomic<int> stop_signal{0};
sem_t stop_wake;  // posted by the handler (sem_post is async-signal-safe) and EndStopWait
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void EraseProgressAndDie(int signal) {
  const int saved_errno = errno;
  if (progress_shown.load(std::memory_order_relaxed)) {
    [[maybe_unused]] const ssize_t written =
        write(STDERR_FILENO, kEraseLine.data(), kEraseLine.size());
  }
  if (stop_only.load(std::memory_order_relaxed)) {
    stop_signal.store(signal);
    sem_post(&stop_wake);
    errno = saved_errno;
    return;
  }
  // SA_RESETHAND restored the default action on entry, and the signal is blocked while its
  // handler runs: raised again it stays pending and ends the process as the handler returns.
  raise(signal);
  errno = saved_errno;
}

void InstallHandler(int flags) {
  for (const int signal : {SIGINT, SIGTERM}) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = EraseProgressAndDie;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | flags;
    sigaction(signal, &action, nullptr);
  }
}

}  // namespace

void InstallProgressEraser() { InstallHandler(0); }

void InstallStopRequest() {
  sem_init(&stop_wake, 0, 0);
  stop_only.store(true);
  // Reads and writes under way go on: the run notices the request between deliveries.
  InstallHandler(SA_RESTART);
}

int WaitForStop() {
  while (sem_wait(&stop_wake) != 0) {
  }
  return StopSignal();
}

void EndStopWait() { sem_post(&stop_wake); }

int StopSignal() { return stop_signal.load(); }

void DieOfStopSignal() {
  const int signal = StopSignal();
  std::signal(signal, SIG_DFL);
  raise(signal);
  // Unblocked and at its default, the signal ended the process before raise returned.
  _exit(128 + signal);
}

void SetProgressShown(bool shown) { progress_shown.store(shown, std::memory_order_relaxed); }

}  // namespace pagesentry
