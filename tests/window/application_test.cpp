// The application object: the error report that every failure escaping an event reaches,
// its full-stop rule, the last-resort report of a failed start-up and a normal start-up
// and shutdown.
#include <QClipboard>
#include <QDialog>
#include <QEvent>
#include <QLabel>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <functional>
#include <new>
#include <string>

#include "base/failures.h"
#include "base/messages.h"
#include "codec/cp932.h"
#include "tests/window/recording_boxes.h"

// The macro specialises a Qt template, so it has to stand outside the namespaces.
// startup_failure_data keeps throwing functions in a data column of this type, and startup_failure
// reads them back with QFETCH.
Q_DECLARE_METATYPE(std::function<void()>)

namespace pagesentry::tests {
namespace {

// Goes from code page 932 bytes through UTF-16 to the QString that a ShownBox is compared with, so
// the data rows can give the expected text as raw bytes.
QString Decoded(const QByteArray& bytes) {
  return QString::fromStdU16String(cp932::DecodeToUtf16(bytes.toStdString()));
}
QByteArray Cp932(const char* utf8) {
  return QByteArray::fromStdString(cp932::FromUtf8Literal(utf8));
}

// An object whose handling of a user event runs `action`.
class Handler final : public QObject {
 public:
  std::function<void()> action;
  // When `action` throws, the return is not reached and the exception passes out of event() into
  // the code that delivered the event.
  bool event(QEvent* event) override {
    if (event->type() != QEvent::User) return QObject::event(event);
    action();
    return true;
  }
};

// sendEvent delivers before it returns, so the handler and the event can live on the stack. By the
// time Deliver returns, the application has caught the failure and the box is on record.
void Deliver(const std::function<void()>& action) {
  Handler handler;
  handler.action = action;
  QEvent event(QEvent::User);
  QCoreApplication::sendEvent(&handler, &event);
}

}  // namespace

class ApplicationTest : public QObject {
  Q_OBJECT

 public:
  // Both objects are borrowed and must outlive the test object.
  ApplicationTest(TApplication& application, RecordingBoxes& boxes)
      : application_(application), boxes_(boxes) {}

 private:
  TApplication& application_;
  RecordingBoxes& boxes_;

 private slots:
  void initTestCase() { application_.SetTitle(messages::kApplicationTitle); }
  // Runs before each data row as well as each test. Take() empties the record, so a box left by an
  // earlier row cannot be counted in the next one.
  void init() { boxes_.Take(); }

  void error_report_data() {
    QTest::addColumn<QByteArray>("text");   // of the failure, code page 932
    QTest::addColumn<QByteArray>("shown");  // in the box, code page 932
    QTest::newRow("full stop") << QByteArray("Connection refused.")
                               << QByteArray("Connection refused.");
    // These last characters suppress the added full stop: "text)" is shown as "text)". The rows
    // are named by hex value, such as 0x0D for "\r", because some of the characters would not be
    // visible in a name.
    for (const char* ending : {")", "!", ",", "-", "\"", "'", " ", "\r", "\n"}) {
      QTest::addRow("ends in 0x%02X", static_cast<unsigned char>(*ending))
          << QByteArray("text") + ending << QByteArray("text") + ending;
    }
    // Letters, digits and these two marks do get a full stop: "text7" is shown as "text7.".
    for (const char* ending : {"a", "Z", "7", ":", "/"}) {
      QTest::addRow("ends in %s", ending)
          << QByteArray("text") + ending << QByteArray("text") + ending + ".";
    }
    QTest::newRow("Japanese character") << Cp932("ストリームからの読み込みに失敗しました")
                                        << Cp932("ストリームからの読み込みに失敗しました.");
    // Half-width katakana take a single byte each in code page 932, so this covers a one-byte
    // ending outside ASCII.
    QTest::newRow("half-width katakana") << Cp932("ｶﾅ") << Cp932("ｶﾅ.");
    // The lead byte decides: a second byte that looks like ASCII is still part of it.
    QTest::newRow("double-byte with a low second byte")
        << QByteArray("text\x81\x40") << QByteArray("text\x81\x40.");
    // A "!" on its own would suppress the full stop, as in the loop above. After the lead byte
    // 0x81 it counts as a second byte, so the full stop is added.
    QTest::newRow("lead byte, then \"!\"") << QByteArray("text\x81!") << QByteArray("text\x81!.");
    QTest::newRow("second byte of a double-byte looks like a lead byte")
        << QByteArray("\x81\x81") << QByteArray("\x81\x81.");
    QTest::newRow("lone lead byte at the end") << QByteArray("text\x82") << QByteArray("text\x82.");
    // Empty text stays empty instead of becoming a lone ".", but error_report still expects one
    // box for it.
    QTest::newRow("empty text") << QByteArray() << QByteArray();
  }
  void error_report() {
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, shown);
    Deliver([&] { throw EOutOfResources(text.toStdString()); });
    const std::vector<ShownBox> boxes = boxes_.Take();
    // A failed QCOMPARE returns from the test, so boxes[0] is not read when nothing was recorded.
    QCOMPARE(boxes.size(), 1u);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    QCOMPARE(boxes[0], (ShownBox{ShownBox::kError, "Pagesentry", Decoded(shown)}));
  }

  void error_report_of_other_exceptions() {
    Deliver([] { throw std::bad_alloc(); });
    const std::vector<ShownBox> boxes = boxes_.Take();
    QCOMPARE(boxes.size(), 1u);
    QCOMPARE(boxes[0], (ShownBox{ShownBox::kError, "Pagesentry", "std::bad_alloc."}));
  }

  void error_report_cancels_mouse_grab() {
    QWidget widget;
    widget.show();
    // Only a visible widget can grab the mouse, so the window has to be on screen first.
    QVERIFY(QTest::qWaitForWindowExposed(&widget));
    widget.grabMouse();
    QCOMPARE(QWidget::mouseGrabber(), &widget);
    Deliver([] { throw EIdReadTimeout(std::string(messages::kReadTimeout)); });
    // A grab left in place would keep sending mouse input to the widget while the error box waits
    // for a click.
    QCOMPARE(QWidget::mouseGrabber(), nullptr);
    QCOMPARE(boxes_.Take().size(), 1u);
  }

  void startup_failure_data() {
    QTest::addColumn<std::function<void()>>("fail");
    QTest::addColumn<QString>("shown");  // "@" stands for the place
    const QString pattern =
        QString::fromUtf8("%1 がモジュール application_test の @ で発生しました。\r\n%2\r\n");
    QTest::newRow("text without a full stop")
        << std::function<void()>([] { throw EOutOfResources(messages::StreamReadFailed()); })
        << pattern.arg("EOutOfResources",
                       QString::fromUtf8("ストリームからの読み込みに失敗しました."));
    QTest::newRow("text ending in a full stop")
        << std::function<void()>([] { throw EIdSocketError(10061, messages::SocketError(10061)); })
        << pattern.arg("EIdSocketError", "Socket Error # 10061\r\nConnection refused.");
    // With empty text, %2 becomes nothing and no full stop is added, so the message ends in two
    // line breaks.
    QTest::newRow("empty text") << std::function<void()>([] { throw EIdUnknownProtocol(""); })
                                << pattern.arg("EIdUnknownProtocol", "");
    QTest::newRow("other exception") << std::function<void()>([] { throw std::bad_alloc(); })
                                     << pattern.arg("std::bad_alloc", "std::bad_alloc.");
  }
  void startup_failure() {
    QFETCH(std::function<void()>, fail);
    // `fail` throws before a window exists. The return after it only gives the lambda its result
    // type.
    const int exit_code = RunApplication(application_, [&](TApplication&) {
      fail();
      return std::unique_ptr<TForm1>();
    });
    QCOMPARE(exit_code, 1);
    const std::vector<ShownBox> boxes = boxes_.Take();
    QCOMPARE(boxes.size(), 1u);
    QCOMPARE(boxes[0].kind, ShownBox::kLastResort);
    QCOMPARE(boxes[0].caption, QString::fromUtf8("アプリケーション エラー"));
    QString text = boxes[0].text;
    // The place is 16 hex digits that can differ between runs. The look-around groups match the
    // text on both sides without consuming it, so only the digits become "@".
    text.replace(QRegularExpression(QStringLiteral("(?<= の )[0-9A-F]{16}(?= で)")), "@");
    QTEST(text, "shown");
  }

  // The real error box on screen: its look and text as given, the text selectable, and
  // Ctrl+C copying a selection in it or, with none, the message with LF line ends.
  void error_box_text_can_be_selected_and_copied() {
    QtMessageBoxes boxes;
    const QString text = QString::fromUtf8("接続エラー # 10061\r\nConnection refused.");
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString shown;
    int buttons = 0;
    bool selectable = false;
    QString whole;
    QString part;
    // ShowError blocks while the box is open, so the timer is queued first and fires inside the
    // box's own event loop. The callback only collects values; a QCOMPARE failing in there would
    // leave the lambda before accept() closes the box.
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) return;
      icon = box->icon();
      shown = box->text();
      buttons = int(box->buttons().size());
      // This is the object name Qt itself gives the text label inside a QMessageBox.
      auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
      selectable = label && (label->textInteractionFlags() & Qt::TextSelectableByMouse);
      // Cleared so that text copied earlier cannot pass for the result of this copy.
      QGuiApplication::clipboard()->clear();
      // Keys go to the OK button, where the focus sits, and on to the box.
      QTest::keySequence(box->button(QMessageBox::Ok), QKeySequence::Copy);
      whole = QGuiApplication::clipboard()->text();
      if (label) {
        // The first five characters are "接続エラー". The label takes the focus so that it handles the
        // copy itself.
        label->setSelection(0, 5);
        label->setFocus();
        QTest::keySequence(label, QKeySequence::Copy);
        part = QGuiApplication::clipboard()->text();
      }
      box->accept();
    });
    boxes.ShowError(QStringLiteral("Pagesentry"), text);
    QCOMPARE(icon, QMessageBox::Critical);
    QCOMPARE(shown, text);
    QCOMPARE(buttons, 1);
    QVERIFY(selectable);
    QCOMPARE(whole, QString::fromUtf8("接続エラー # 10061\nConnection refused."));
    QCOMPARE(part, QString::fromUtf8("接続エラー"));
  }

  // The error report and the about box open centred over the main window, owned by it, in
  // a dialog's frame, wherever the window stands on the screen.
  void boxes_open_over_the_main_window_data() {
    QTest::addColumn<bool>("error");
    QTest::newRow("error report") << true;
    QTest::newRow("about box") << false;
  }
  void boxes_open_over_the_main_window() {
    QFETCH(bool, error);
    auto form = CreateMainForm(application_);
    form->move(10, 20);  // off the screen's centre
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    QtMessageBoxes boxes;
    const QWidget* owner = nullptr;
    Qt::WindowFlags flags;
    QPoint centre;
    QTimer::singleShot(0, [&] {
      QWidget* box = QApplication::activeModalWidget();
      if (box == nullptr) return;
      owner = box->parentWidget();
      flags = box->windowFlags();
      centre = box->frameGeometry().center();
      qobject_cast<QDialog*>(box)->accept();
    });
    if (error) {
      boxes.ShowError(QStringLiteral("Pagesentry"), QStringLiteral("text."));
    } else {
      boxes.ShowAbout(QStringLiteral("Pagesentry"), QStringLiteral("text"));
    }
    QCOMPARE(owner, form.get());
    // The window type shares the flags value with the button hints, so it is masked out before the
    // comparison.
    QCOMPARE(flags & Qt::WindowType_Mask, Qt::Dialog);
    QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
    // Allows for rounding when centring: an offset of (1, -1) has length 2 and passes, (2, 1) has
    // length 3 and fails.
    const QPoint offset = centre - form->frameGeometry().center();
    QVERIFY2(offset.manhattanLength() <= 2,
             qPrintable(QStringLiteral("%1,%2").arg(offset.x()).arg(offset.y())));
  }

  void startup_runs_until_the_window_closes() {
    QString title;
    QString focus;
    const int exit_code = RunApplication(application_, [&](TApplication& application) {
      auto form = CreateMainForm(application);
      title = application.Title();
      // Once the loop runs: note where the focus went, then close the window.
      TForm1* shown = form.get();
      // `shown` stays valid when the unique_ptr is returned, since only ownership moves. Passing
      // it as the context object drops the callback if the form is destroyed first.
      QTimer::singleShot(0, shown, [&focus, shown] {
        if (QTest::qWaitForWindowActive(shown) && QApplication::focusWidget() != nullptr) {
          focus = QApplication::focusWidget()->objectName();
        }
        // Closing the window ends the event loop; without it RunApplication would not return.
        shown->close();
      });
      return form;
    });
    QCOMPARE(exit_code, 0);
    QCOMPARE(title, QStringLiteral("Pagesentry"));
    QCOMPARE(focus, QStringLiteral("Edit1"));
    QCOMPARE(boxes_.Take().size(), 0u);
  }
};

}  // namespace pagesentry::tests

int main(int argc, char** argv) {
  return pagesentry::tests::RunWithApplication<pagesentry::tests::ApplicationTest>(argc, argv);
}

#include "application_test.moc"
