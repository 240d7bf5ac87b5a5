// pagesentry-check: the checks of the Pagesentry window for scripts and CI.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  // A reader that goes away (a pipe into head) ends the output, not the process by signal.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  return pagesentry::RunCli(args, std::cout, std::cerr);
}
