// The `pagesentry-report` command line: a summary of scans (HTML or Markdown) or the
// comparison of two. It parses the arguments, runs the report core, and reports every
// failure in one place, which also picks the exit status.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace pagesentry::report {

// Exit statuses.
inline constexpr int kReportDone = 0;         // written; with --diff: nothing new
inline constexpr int kReportNewFindings = 1;  // --diff: some finding is new
inline constexpr int kReportFailure = 2;      // a file failed, or the command line is wrong

// Runs the command with `args` (without the program name). Writes the report to `out`
// (or to the --html file) and failures and usage to `err`; returns the exit status.
int RunReport(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace pagesentry::report
