// Ending a server process a test started in its own process group: asked first, then
// forced, and always reaped, so that no test leaves a server or a zombie behind.
#pragma once

#include <sys/types.h>

namespace pagesentry::tests {

// Sends SIGTERM to `pid`'s process group (or to `pid` alone should the group never have
// formed), waits up to five seconds for it to end, then sends SIGKILL and waits. Sets
// `pid` to -1. Does nothing when `pid` is not positive.
void StopChild(pid_t& pid) noexcept;

}  // namespace pagesentry::tests
