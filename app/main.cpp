// pagesentry: the desktop window. Start-up reads the command line and the environment,
// creates the application object, then runs the title, the main window and the message
// loop; the exit code is 0 after the window was closed, 1 after a failed start-up and 2
// for a wrong command line.
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/application.h"
#include "app/command_line.h"

namespace {

std::optional<std::string> Environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// While the application object is created, Qt's messages are held back: when the window
// system cannot be started, Qt ends the program with a fatal message and an abort, and
// this handler says instead which display could not be opened and exits with status 1.
// Held messages go on to Qt's own handler once the application exists.
QtMessageHandler qt_handler = nullptr;

struct HeldMessage {
  QtMsgType type;
  QString text;
};
std::vector<HeldMessage> held_messages;

void HoldMessage(QtMsgType type, const QMessageLogContext& /*context*/, const QString& text) {
  if (type != QtFatalMsg) {
    held_messages.push_back({type, text});
    return;
  }
  const std::string line = "pagesentry: " + pagesentry::DisplayFailure(Environment) + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(pagesentry::kExitStartupFailed);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (const std::optional<pagesentry::EarlyExit> early = pagesentry::ReadCommandLine(args)) {
    std::fputs(early->out.c_str(), stdout);
    std::fputs(early->err.c_str(), stderr);
    return early->status;
  }
  if (const std::optional<std::string> missing = pagesentry::MissingDisplay(Environment)) {
    std::fprintf(stderr, "pagesentry: %s\n", missing->c_str());
    return pagesentry::kExitStartupFailed;
  }
  // Qt sees the program's name only: its own options are not taken from the command line.
  int qt_argc = 1;
  char* qt_argv[] = {argv[0], nullptr};
  pagesentry::QtMessageBoxes boxes;
  qt_handler = qInstallMessageHandler(HoldMessage);
  pagesentry::TApplication application(qt_argc, qt_argv, boxes);
  qInstallMessageHandler(qt_handler);
  const QMessageLogContext context;
  for (const HeldMessage& message : held_messages) {
    if (qt_handler) qt_handler(message.type, context, message.text);
  }
  held_messages.clear();
  return pagesentry::RunApplication(application, pagesentry::CreateMainForm);
}
