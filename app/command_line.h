// What `pagesentry` does with its command line and its environment before any window
// system is touched. The program takes no arguments but -h/--help and -V/--version, and
// Qt is never handed the command line, so Qt's own options (-style, -platform,
// -qwindowgeometry, ...) cannot change the window from there. A display that is missing
// or cannot be opened ends the program with a line on standard error and status 1, never
// with Qt's abort. Free of Qt.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pagesentry {

inline constexpr int kExitUsage = 2;  // the command line is wrong, as pagesentry-check has it

// How a run that ends before the window opens ends: what goes to standard output and to
// standard error, and the exit status.
struct EarlyExit {
  std::string out;
  std::string err;
  int status = 0;
};

// `args` without the program name. Returns nothing when the window should open; the help
// or the version (status 0), or a refusal of the first argument that is not one of them
// (status kExitUsage) otherwise.
std::optional<EarlyExit> ReadCommandLine(const std::vector<std::string_view>& args);

// Looks up an environment variable: its value, or nothing when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The line to print (without the program name) when `env` names no display to open the
// window on: neither DISPLAY nor WAYLAND_DISPLAY holds a name, and QT_QPA_PLATFORM does
// not choose a platform. Nothing when there is a display to try.
std::optional<std::string> MissingDisplay(const EnvironmentLookup& env);

// The line to print when the window system named by `env` could not be started: "cannot
// open display NAME" for the X11 display (or the Wayland one, when QT_QPA_PLATFORM asks
// for Wayland), naming the platform when QT_QPA_PLATFORM chose another one.
std::string DisplayFailure(const EnvironmentLookup& env);

}  // namespace pagesentry
