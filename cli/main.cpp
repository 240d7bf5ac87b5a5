// pagesentry-check: the checks of the Pagesentry window for scripts, CI and large scans.
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/interrupt.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  // SIGPIPE keeps its default: a reader that goes away (a pipe into head) ends the run at
  // once and quietly, as with every filter. Sockets send with MSG_NOSIGNAL, so a server
  // that hangs up is a failure of its target, never a signal.
  const std::vector<std::string> args(argv + 1, argv + argc);
  const char* no_color = std::getenv("NO_COLOR");
  const pagesentry::CliStreams streams{std::cout,
                                       std::cerr,
                                       isatty(STDOUT_FILENO) == 1,
                                       isatty(STDERR_FILENO) == 1,
                                       true,
                                       isatty(STDIN_FILENO) == 1,
                                       no_color != nullptr && *no_color != '\0'};
  // Only a terminal's standard error shows the progress line that a signal must erase.
  if (streams.err_is_terminal) pagesentry::InstallProgressEraser();
  try {
    return pagesentry::RunCli(args, streams);
  } catch (const std::exception& e) {
    // Every failure of a target is reported by RunCli; this is the last resort for what is
    // no such failure (memory exhausted outside any check, say).
    std::cerr << "pagesentry-check: " << e.what() << '\n';
    return pagesentry::kExitFailure;
  }
}
