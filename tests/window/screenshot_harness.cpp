// Shows the real main window on the running display, types a URL, clicks the check
// button and saves a picture of the window: the README's screenshot (scripts/screenshot.sh
// runs it under Xvfb). A failure is printed, not shown, and makes the exit status 1. With
// --busy, the picture is taken half a second into the check instead, while a slow server
// keeps the window waiting.
//   form_screenshot URL PNG_FILE [--busy]
#include <QApplication>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <cstring>

#include "app/application.h"
#include "base/messages.h"

namespace {

class PrintedBoxes final : public pagesentry::MessageBoxes {
 public:
  bool failed = false;
  void ShowError(const QString& caption, const QString& text) override { Print(caption, text); }
  void ShowAbout(const QString& caption, const QString& text) override { Print(caption, text); }
  void ShowLastResort(const QString& caption, const QString& text) override {
    Print(caption, text);
  }

 private:
  void Print(const QString& caption, const QString& text) {
    std::fprintf(stderr, "%s: %s\n", qUtf8Printable(caption), qUtf8Printable(text));
    failed = true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const bool busy = argc == 4 && std::strcmp(argv[3], "--busy") == 0;
  if (argc != 3 && !busy) {
    std::fputs("usage: form_screenshot URL PNG_FILE [--busy]\n", stderr);
    return 2;
  }
  PrintedBoxes boxes;
  pagesentry::TApplication application(argc, argv, boxes);
  application.SetTitle(pagesentry::messages::kApplicationTitle);
  const auto form = pagesentry::CreateMainForm(application);
  form->show();
  if (!QTest::qWaitForWindowExposed(form.get())) return 1;
  QTest::keyClicks(form->Edit1, QString::fromLocal8Bit(argv[1]));
  bool saved = false;
  if (busy) {
    QTimer::singleShot(500, form.get(),
                       [&] { saved = form->grab().save(QString::fromLocal8Bit(argv[2]), "PNG"); });
  }
  QTest::mouseClick(form->Button1, Qt::LeftButton);
  if (busy) return boxes.failed || !saved ? 1 : 0;
  form->Edit1->setFocus();  // where the user's hand goes next; also shows the caret
  QCoreApplication::processEvents();
  if (boxes.failed || !form->grab().save(QString::fromLocal8Bit(argv[2]), "PNG")) return 1;
  return 0;
}
