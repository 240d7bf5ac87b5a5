// The `pagesentry-check` command: parses the arguments, runs the batch of targets, writes
// each report in target order, and is the one place that reports failures and picks the
// exit status.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace pagesentry {

// Exit statuses.
inline constexpr int kExitNoWarnings = 0;  // every target checked, no rule fired
inline constexpr int kExitWarnings = 1;    // every target checked, some rule fired
inline constexpr int kExitFailure = 2;     // a target failed, or the command line is wrong

// Where the command writes, whether each stream is a terminal (colours with
// --color=auto, the progress line, escaping, standard input as the page when no target
// is given), and whether the environment forbids colours.
struct CliStreams {
  std::ostream& out;
  std::ostream& err;
  bool out_is_terminal = false;
  bool err_is_terminal = false;
  // The command owns the process's signals (main): with --resume, SIGINT and SIGTERM then
  // end the run with its output and journal brought up to date (cli/interrupt.h).
  bool own_signals = false;
  // Standard input is a terminal: without a target the command says so rather than
  // wait there for a page.
  bool in_is_terminal = true;
  // NO_COLOR is set to a non-empty value (https://no-color.org): --color=auto gives none.
  bool no_color = false;
};

// Runs the command with `args` (without the program name). Writes results to `out`
// (UTF-8 text, JSON lines, or the results view's code page 932 bytes with --raw) and
// failures, usage and progress to `err`; returns the exit status.
int RunCli(const std::vector<std::string>& args, const CliStreams& streams);
inline int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return RunCli(args, CliStreams{out, err});
}

}  // namespace pagesentry
