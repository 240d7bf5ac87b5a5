// The application object and the start-up. Every failure of a command reaches the user
// through one place, the error report: the main window hands it the failures of the
// commands its controls invoke, and the application's event delivery (`notify`) catches
// whatever else escapes the handling of an event. Message boxes go through the
// `MessageBoxes` seam, so tests can record them instead of showing them.
#pragma once

#include <QApplication>
#include <QString>
#include <functional>
#include <memory>
#include <string_view>

#include "window/Unit1.h"

namespace pagesentry {

// The boxes the application shows; each call returns once the user has closed the box.
class MessageBoxes {
 public:
  virtual ~MessageBoxes() = default;
  // The error report: the stop icon, one OK, modal to the whole program; its text can be
  // selected and copied, and Ctrl+C with nothing selected copies the message.
  virtual void ShowError(const QString& caption, const QString& text) = 0;
  // The about box: no icon, one OK that Enter, Esc and the close box all press, modal.
  // Both boxes open centred over the main window, in a dialog's frame.
  virtual void ShowAbout(const QString& caption, const QString& text) = 0;
  // The last-resort report of a failed start-up: the stop icon, one OK.
  virtual void ShowLastResort(const QString& caption, const QString& text) = 0;
};

// The boxes on screen, as QMessageBox dialogs.
class QtMessageBoxes final : public MessageBoxes {
 public:
  void ShowError(const QString& caption, const QString& text) override;
  void ShowAbout(const QString& caption, const QString& text) override;
  void ShowLastResort(const QString& caption, const QString& text) override;
};

// One per process. Carries the title and the application icon. Not copyable.
class TApplication final : public QApplication {
 public:
  // Creates the application with the application icon. `boxes` must outlive it.
  TApplication(int& argc, char** argv, MessageBoxes& boxes);

  // The title: the caption of every box the application shows. `title` is code page 932.
  void SetTitle(std::string_view title);
  QString Title() const;

  // Delivers `event` to `receiver`. A failure (a pagesentry::Exception or any other
  // std::exception, std::bad_alloc included) that escapes the handling goes to the error
  // report; the event then counts as handled and delivery goes on.
  bool notify(QObject* receiver, QEvent* event) override;

  // The error report for a failure whose text is `text` (code page 932): cancels a mouse
  // grab, applies the full-stop rule, shows the error box captioned with the title.
  void ShowException(std::string_view text);
  // The error report for `failure`: its text is a pagesentry::Exception's message, or
  // what() of any other exception.
  void ShowException(const std::exception& failure);
  // The about box with `text` (code page 932), captioned with the title.
  void ShowMessage(std::string_view text);
  // The last-resort report of a start-up that failed with a failure of kind `kind` and
  // text `text` (code page 932) at code address `place`.
  void ShowStartupFailure(std::string_view kind, std::string_view text, const void* place);

 private:
  MessageBoxes& boxes_;
};

// Creates the main window, with everything on it, for `application`. It may throw.
using FormFactory = std::function<std::unique_ptr<TForm1>(TApplication&)>;
// The main window of the program: TForm1 whose about command opens the application's box.
std::unique_ptr<TForm1> CreateMainForm(TApplication& application);

inline constexpr int kExitNormal = 0;
inline constexpr int kExitStartupFailed = 1;

// Start-up on an application object that has just been created: sets the title, creates
// the main window by `create_form`, shows it and runs the message loop until the window
// is closed. Returns kExitNormal then, or kExitStartupFailed after a failure before the
// loop ran, which the last-resort report has shown.
int RunApplication(TApplication& application, const FormFactory& create_form);

}  // namespace pagesentry
