// Shows the real main window on the running display, types a URL, clicks the check
// button and saves a picture of the window: the README's screenshot (scripts/screenshot.sh
// runs it under Xvfb). A failure is printed, not shown, and makes the exit status 1.
//   form_screenshot URL PNG_FILE
#include <QApplication>
#include <QTest>
#include <cstdio>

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
  if (argc != 3) {
    std::fputs("usage: form_screenshot URL PNG_FILE\n", stderr);
    return 2;
  }
  PrintedBoxes boxes;
  pagesentry::TApplication application(argc, argv, boxes);
  application.SetTitle(pagesentry::messages::kApplicationTitle);
  const auto form = pagesentry::CreateMainForm(application);
  form->show();
  if (!QTest::qWaitForWindowExposed(form.get())) return 1;
  QTest::keyClicks(form->Edit1, QString::fromLocal8Bit(argv[1]));
  QTest::mouseClick(form->Button1, Qt::LeftButton);
  form->Edit1->setFocus();  // where the user's hand goes next; also shows the caret
  QCoreApplication::processEvents();
  if (boxes.failed || !form->grab().save(QString::fromLocal8Bit(argv[2]), "PNG")) return 1;
  return 0;
}
