// The `pagesentry-check` command line: parses the arguments, checks every target in order
// through one CheckRunner, prints each outcome in the chosen form, and reports every
// failure in one place, which also picks the exit status.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace pagesentry {

// Exit statuses.
inline constexpr int kExitNoWarnings = 0;    // every target checked, no rule fired
inline constexpr int kExitWarnings = 1;      // every target checked, some rule fired
inline constexpr int kExitFailure = 2;       // a target failed, or the command line is wrong

// Runs the command with `args` (without the program name). Writes results to `out`
// (UTF-8 text, JSON lines, or the results view's code page 932 bytes with --raw) and
// failures and usage to `err`; returns the exit status.
int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace pagesentry
