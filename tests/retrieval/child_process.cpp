#include "tests/retrieval/child_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace pagesentry::tests {
namespace {

using namespace std::chrono_literals;

// Long enough for a server to finish its own shutdown on a loaded machine.
constexpr auto kStopTimeout = 5s;

void Signal(pid_t pid, int signal) {
  if (::kill(-pid, signal) != 0) ::kill(pid, signal);
}

}  // namespace

void StopChild(pid_t& pid) noexcept {
  if (pid <= 0) return;
  Signal(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(5ms);
  }
  Signal(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

}  // namespace pagesentry::tests
