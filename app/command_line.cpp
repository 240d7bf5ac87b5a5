/*
 * Decides, from the arguments and a lookup of environment variables, whether a run ends before a
 * window opens, and words the lines it then prints. main asks ReadCommandLine first and
 * MissingDisplay second; DisplayFailure serves its message handler when Qt gives up. Nothing here
 * prints or exits. Refusals already start with "pagesentry: ", while the display lines leave that
 * to the caller.
 */
#include "app/command_line.h"

#include "base/version.h"

namespace pagesentry {
namespace {

const std::string_view kHelp =
    R"(Usage: pagesentry [OPTIONS]

Opens the Pagesentry window, which checks one web page at a time for constructs known
to harm or pester a visitor. pagesentry-check runs the same checks from the command
line, on files, folders and URLs.

Options:
  -V, --version   print the version
  -h, --help      print this help

Environment:
  DISPLAY, WAYLAND_DISPLAY   the desktop session to open the window on
  QT_QPA_PLATFORM            Qt's platform (for instance offscreen, to run without one)

Exit status: 0 the window was closed, 1 it could not be opened, 2 the command line is
wrong.
)";

// Unset and set-but-empty both come back empty; MissingDisplay asks `env` again where the
// difference matters.
std::string NonEmpty(const EnvironmentLookup& env, const char* name) {
  std::optional<std::string> value = env(name);
  return value ? std::move(*value) : std::string();
}

}  // namespace

std::optional<EarlyExit> ReadCommandLine(const std::vector<std::string_view>& args) {
  if (args.empty()) return std::nullopt;
  // The first argument settles the run: "--help x" prints the help, "x --help" refuses x.
  const std::string_view arg = args.front();
  if (arg == "-h" || arg == "--help") return EarlyExit{std::string(kHelp), {}, 0};
  if (arg == "-V" || arg == "--version") {
    return EarlyExit{"pagesentry " + std::string(kVersion) + "\n", {}, 0};
  }
  // A lone "-" counts as an argument, not an option; the size test also keeps front() off an empty
  // string.
  const bool option = arg.size() > 1 && arg.front() == '-';
  const std::string refusal = option ? "unknown option " + std::string(arg)
                                     : "takes no arguments, not '" + std::string(arg) + "'";
  return EarlyExit{{}, "pagesentry: " + refusal + "\nTry 'pagesentry --help'.\n", kExitUsage};
}

std::optional<std::string> MissingDisplay(const EnvironmentLookup& env) {
  if (!NonEmpty(env, "QT_QPA_PLATFORM").empty() || !NonEmpty(env, "DISPLAY").empty() ||
      !NonEmpty(env, "WAYLAND_DISPLAY").empty()) {
    return std::nullopt;
  }
  // An empty DISPLAY would make the X11 library fall back to a default of its own.
  if (env("DISPLAY")) return "cannot open display: DISPLAY is empty";
  return "no display: neither DISPLAY nor WAYLAND_DISPLAY is set";
}

std::string DisplayFailure(const EnvironmentLookup& env) {
  // QT_QPA_PLATFORM may list platforms to try ("wayland;xcb") and give one options after
  // a colon; the first one names the display the message is about.
  std::string platform = NonEmpty(env, "QT_QPA_PLATFORM");
  // Without a separator find_first_of returns npos and the whole name stays; "wayland;xcb" gives
  // "wayland".
  platform = platform.substr(0, platform.find_first_of(";:"));
  if (platform.empty()) platform = NonEmpty(env, "DISPLAY").empty() ? "wayland" : "xcb";
  if (platform == "xcb") {
    const std::string name = NonEmpty(env, "DISPLAY");
    return name.empty() ? "cannot open display: DISPLAY is empty" : "cannot open display " + name;
  }
  if (platform == "wayland") {
    const std::string name = NonEmpty(env, "WAYLAND_DISPLAY");
    // wayland-0 is the name Wayland's client library tries when WAYLAND_DISPLAY is unset.
    return "cannot open display " + (name.empty() ? std::string("wayland-0") : name);
  }
  return "cannot start the platform '" + platform + "'";
}

}  // namespace pagesentry
