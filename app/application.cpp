#include "app/application.h"

#include <cxxabi.h>

#include <QClipboard>
#include <QFileInfo>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QWidget>
#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

#include "app/report_text.h"
#include "base/failures.h"
#include "base/messages.h"
#include "codec/cp932.h"

namespace pagesentry {
namespace {

QString Decoded(std::string_view text) {
  return QString::fromStdU16String(cp932::DecodeToUtf16(text));
}

// The name of a failure's kind: ours carry it; for another exception, its type's name.
std::string KindOf(const std::exception& failure) {
  if (const auto* ours = dynamic_cast<const Exception*>(&failure)) return ours->Kind();
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(typeid(failure).name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(typeid(failure).name());
}

// A failure's text: ours may hold NUL bytes, which what() would cut off.
std::string_view TextOf(const std::exception& failure) {
  if (const auto* ours = dynamic_cast<const Exception*>(&failure)) return ours->Message();
  return failure.what();
}

// The code address the caller returns to: a place in the start-up for the last-resort
// report, right where it called the step that failed.
[[gnu::noinline]] const void* ReturnAddress() { return __builtin_return_address(0); }

// The main window, the boxes' owner: a box opens centred over it, and window managers keep
// it above. Null before the window is shown.
QWidget* MainWindow() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->isVisible() && qobject_cast<TForm1*>(widget) != nullptr) return widget;
  }
  return nullptr;
}

// A box's frame: a dialog's, with its title and close box, never minimise or maximise.
void SetDialogFrame(QMessageBox& box) {
  box.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                     Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
}

// A failure report: the stop icon, the text, one OK, modal. The text can be selected with
// the mouse (whatever the style's default), and Ctrl+C copies a selection made in it or,
// with none, the whole message, its line breaks made LF as text on the clipboard has them.
class ReportBox final : public QMessageBox {
 public:
  ReportBox(const QString& caption, const QString& text, QWidget* owner)
      : QMessageBox(QMessageBox::Critical, caption, text, QMessageBox::Ok, owner) {
    SetDialogFrame(*this);
    setWindowModality(Qt::ApplicationModal);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
  }

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (event != QKeySequence::Copy) {
      QMessageBox::keyPressEvent(event);
      return;
    }
    const auto* label = findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    if (label && label->hasSelectedText()) {
      QGuiApplication::clipboard()->setText(label->selectedText());
    } else {
      QString message = text();
      message.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(u'\r', u'\n');
      QGuiApplication::clipboard()->setText(message);
    }
    event->accept();
  }
};

}  // namespace

void QtMessageBoxes::ShowError(const QString& caption, const QString& text) {
  ReportBox box(caption, text, MainWindow());
  box.exec();
}

void QtMessageBoxes::ShowAbout(const QString& caption, const QString& text) {
  QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, MainWindow());
  SetDialogFrame(box);
  box.setDefaultButton(QMessageBox::Ok);
  box.setEscapeButton(QMessageBox::Ok);
  box.setWindowModality(Qt::ApplicationModal);
  box.exec();
}

void QtMessageBoxes::ShowLastResort(const QString& caption, const QString& text) {
  // X11 titles get " — <display name>" appended unless they end with it; this box ends
  // the program and carries a caption of its own.
  QGuiApplication::setApplicationDisplayName(caption);
  ReportBox box(caption, text, nullptr);
  box.exec();
}

TApplication::TApplication(int& argc, char** argv, MessageBoxes& boxes)
    : QApplication(argc, argv), boxes_(boxes) {
  setWindowIcon(QIcon(QStringLiteral(":/icons/pagesentry.xpm")));
}

void TApplication::SetTitle(std::string_view title) { setApplicationDisplayName(Decoded(title)); }

QString TApplication::Title() const { return applicationDisplayName(); }

bool TApplication::notify(QObject* receiver, QEvent* event) {
  // The last catch of the program: whatever escapes the handling of an event ends here,
  // after the handler's own RAII has released what it held. (The main window hands the
  // failures of its commands to the same report before they reach Qt's frames.)
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& failure) {
    ShowException(failure);
  }
  return true;
}

void TApplication::ShowException(std::string_view text) {
  if (QWidget* grabber = QWidget::mouseGrabber()) grabber->releaseMouse();
  boxes_.ShowError(Title(), Decoded(WithFullStop(text)));
}

void TApplication::ShowException(const std::exception& failure) { ShowException(TextOf(failure)); }

void TApplication::ShowMessage(std::string_view text) { boxes_.ShowAbout(Title(), Decoded(text)); }

void TApplication::ShowStartupFailure(std::string_view kind, std::string_view text,
                                      const void* place) {
  const std::string module =
      cp932::EncodeFromUtf8(QFileInfo(applicationFilePath()).fileName().toStdString());
  boxes_.ShowLastResort(Decoded(messages::StartupFailureCaption()),
                        Decoded(messages::StartupFailure(kind, module, FormatPlace(place), text)));
}

std::unique_ptr<TForm1> CreateMainForm(TApplication& application) {
  return std::make_unique<TForm1>(
      [&application](std::string_view text) { application.ShowMessage(text); },
      [&application](const std::exception& failure) { application.ShowException(failure); });
}

int RunApplication(TApplication& application, const FormFactory& create_form) {
  std::unique_ptr<TForm1> form;
  const void* place = nullptr;
  // A failure before the message loop runs has no window to return to: the last-resort
  // report shows it and the program ends.
  try {
    place = ReturnAddress();
    application.SetTitle(messages::kApplicationTitle);
    place = ReturnAddress();
    form = create_form(application);
  } catch (const std::exception& failure) {
    application.ShowStartupFailure(KindOf(failure), TextOf(failure), place);
    return kExitStartupFailed;
  }
  form->show();
  return application.exec();
}

}  // namespace pagesentry
