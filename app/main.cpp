// pagesentry: the desktop window. Start-up creates the application object, then runs the
// title, the main window and the message loop; the exit code is 0 after the window was
// closed and 1 after a failed start-up.
#include <cstdio>
#include <cstdlib>

#include "app/application.h"

int main(int argc, char** argv) {
  // Without a display Qt would abort with a core dump; say what is missing instead.
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr &&
      std::getenv("QT_QPA_PLATFORM") == nullptr) {
    std::fputs("pagesentry: no display: neither DISPLAY nor WAYLAND_DISPLAY is set.\n", stderr);
    return pagesentry::kExitStartupFailed;
  }
  pagesentry::QtMessageBoxes boxes;
  pagesentry::TApplication application(argc, argv, boxes);
  return pagesentry::RunApplication(application, pagesentry::CreateMainForm);
}
