// Dying of Ctrl-C or a kill with the terminal tidy: on SIGINT and SIGTERM the progress line
// that `pagesentry-check` keeps on a terminal's standard error is erased, so the shell's
// prompt starts on a clean line, and the process then dies of the signal as it would have
// without a handler (its exit status tells which). The handler only reads a lock-free
// flag, writes one fixed sequence and raises the signal again: async-signal-safe calls only.
// A run with a journal asks instead to be told, so that it can stop in order first.
#pragma once

#include <string_view>

namespace pagesentry {

// Moves to the start of the line and clears it: draws over the progress line, and erases it.
inline constexpr std::string_view kEraseLine = "\r\x1b[K";

// Installs the handler for SIGINT and SIGTERM; a signal that is ignored stays ignored (a
// background job of a non-interactive shell ignores SIGINT and must keep doing so). For
// main, once, before any thread starts.
void InstallProgressEraser();

// For a run with a journal (--resume): SIGINT and SIGTERM then only ask the run to stop
// (erasing the progress line if shown) and wake WaitForStop, whose caller brings the
// output and journal up to date and dies of the signal with DieOfStopSignal; the thread
// that delivers results may meanwhile be held in a check that waits on a slow source. The
// handler is reset on entry, so a second signal ends the process at once. Ignored signals
// stay ignored. For RunCli, once.
void InstallStopRequest();

// Blocks until a signal asks the run to stop (returns its number) or EndStopWait is called
// (returns 0).
int WaitForStop();
void EndStopWait();

// The signal that asked the run to stop, or 0.
int StopSignal();

// Ends the process by the signal StopSignal() names, as the default action would have.
[[noreturn]] void DieOfStopSignal();

// Tells the handler whether the progress line is on the screen: true before it is drawn,
// false once it is erased (an erase too many clears an empty line; one too few leaves it).
void SetProgressShown(bool shown);

}  // namespace pagesentry
