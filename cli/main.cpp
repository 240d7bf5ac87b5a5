// pagesentry-check: the checks of the Pagesentry window for scripts and CI.
#include <csignal>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  // A reader that goes away (a pipe into head) ends the output, not the process by signal.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return pagesentry::RunCli(args, std::cout, std::cerr);
  } catch (const std::exception& e) {
    // Every failure of a target is reported by RunCli; this is the last resort for what is
    // no such failure (memory exhausted outside a buffer, say).
    std::cerr << "pagesentry-check: " << e.what() << '\n';
    return pagesentry::kExitFailure;
  }
}
