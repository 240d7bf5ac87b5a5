// pagesentry-report: summaries of pagesentry-check's JSON lines, and what changed between
// two scans.
#include <csignal>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "report/report_command.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  // A reader that goes away (a pipe into head) ends the output, not the process by signal.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return pagesentry::report::RunReport(args, std::cout, std::cerr);
  } catch (const std::exception& e) {
    // Failures of files are reported by RunReport; this is the last resort for what is no
    // such failure (memory exhausted, say).
    std::cerr << "pagesentry-report: " << e.what() << '\n';
    return pagesentry::report::kReportFailure;
  }
}
