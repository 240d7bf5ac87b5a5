// The main window driven through its real widgets on Qt's offscreen platform: checks
// against a scripted loopback server, the error report of failed fetches, clear, about,
// the append rule, the keyboard and the layout.

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QFontInfo>
#include <QInputMethodEvent>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "base/messages.h"
#include "codec/cp932.h"
#include "inspection/inspection.h"
#include "tests/retrieval/scripted_server.h"
#include "tests/window/recording_boxes.h"
#include "window/Unit1.h"

namespace pagesentry::tests {
namespace {

using testing::Close;
using testing::ClosedPort;
using testing::Pause;
using testing::ReadRequest;
using testing::Script;
using testing::ScriptedServer;
using testing::Send;

// Copies by length, so NUL bytes are kept and the result does not change when the view's text does
// later.
QByteArray Bytes(std::string_view bytes) {
  return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}
std::string Cp932(const QString& text) { return cp932::EncodeFromUtf8(text.toStdString()); }

// Each warning as the results view holds it after an append to a view ending in a break.
QByteArray Warnings(std::initializer_list<TWarningKind> kinds) {
  // The order of `kinds` is the order of the lines, so callers list them as the window is expected
  // to report them.
  QByteArray text;
  for (TWarningKind kind : kinds) text += Bytes(WarningTexts()[kind]) + "\r\n";
  return text;
}

// A page with LF and lone CR line ends that fires the telnet and the iframe rules.
const QByteArray kPage = "<IFRAME src=a></IFRAME>\n<a href=\"TELNET://h\">x</a>\r";
// Both the LF and the lone CR of kPage appear as CRLF in the source view.
const QByteArray kPageText = "<IFRAME src=a></IFRAME>\r\n<a href=\"TELNET://h\">x</a>\r\n";
// Telnet comes first although the iframe stands earlier in kPage: the warnings do not follow the
// position in the page.
const QByteArray kPageWarnings = Warnings({wkTelnetLink, wkIframeUse});
// A page that fires the ftp rule alone.
const QByteArray kOtherPage = "<a href=\"ftp://h/\">f</a>";

// Answers a single request and then closes, so a test needs one such script for each fetch that
// reaches the server.
Script Serve(const QByteArray& response) {
  return {ReadRequest(), Send(response.toStdString()), Close()};
}
// Content-Length counts bytes, not characters, and an empty body gives "Content-Length: 0". The
// close header agrees with Serve, which ends the connection after the response.
QByteArray Ok(const QByteArray& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// The named control that holds the focus (a view's inner widget counts as the view).
QString FocusedControl(const TForm1& form) {
  // Climbs from the focused widget until the parent is the form, which turns a view's inner widget
  // into the view's own name. With no focus, or a focus outside the form, the loop runs out and
  // "(none)" is returned.
  for (QWidget* w = QApplication::focusWidget(); w != nullptr; w = w->parentWidget()) {
    if (w->parentWidget() == &form) return w->objectName();
  }
  return QStringLiteral("(none)");
}

// Types `url` into the URL box: ASCII by key, other characters as an input method commits
// them.
void TypeUrl(TForm1& form, const QString& url) {
  form.Edit1->clear();
  // Steps by UTF-16 unit, so a character must fit in one QChar, as "検" and "ｶ" do.
  for (const QChar c : url) {
    if (c.unicode() < 0x80) {
      QTest::keyClick(form.Edit1, c.toLatin1());
    } else {
      QInputMethodEvent commit;
      commit.setCommitString(QString(c));
      QCoreApplication::sendEvent(form.Edit1, &commit);
    }
  }
}

// Counts the events of one type that any object receives while it exists.
class EventCounter final : public QObject {
 public:
  // A filter on the application object sees events for the objects of the whole program. `count`
  // is held by reference and must outlive the counter.
  EventCounter(QEvent::Type type, int& count) : type_(type), count_(count) {
    QCoreApplication::instance()->installEventFilter(this);
  }
  ~EventCounter() override { QCoreApplication::instance()->removeEventFilter(this); }

 protected:
  // Returning false lets the event go on to its receiver, so counting does not change what the
  // window does.
  bool eventFilter(QObject* /*watched*/, QEvent* event) override {
    if (event->type() == type_) ++count_;
    return false;
  }

 private:
  QEvent::Type type_;
  int& count_;
};

}  // namespace

// Drives a real TForm1 against a scripted server on the loopback address. Most tests build their
// own server and form, type a URL, click a control and compare the views at once, which works
// because a click returns only when its check is over. The recorder of boxes is shared between
// tests: init() empties it and cleanup() fails a test that left a box in it.
class FormTest : public QObject {
  Q_OBJECT

 public:
  FormTest(TApplication& application, RecordingBoxes& boxes)
      : application_(application), boxes_(boxes) {}

 private:
  // A new main window, shown and active, as start-up leaves it.
  std::unique_ptr<TForm1> ShownForm() {
    application_.SetTitle(messages::kApplicationTitle);
    auto form = CreateMainForm(application_);
    form->show();
    // Activation may arrive later than this call, so tests that depend on the focus also wait with
    // qWaitForWindowActive.
    form->activateWindow();
    return form;
  }

  TApplication& application_;
  RecordingBoxes& boxes_;

 private slots:
  void init() { boxes_.Take(); }
  // A test that expects a box must take it itself; one still recorded here is an unexpected report
  // and fails the test.
  void cleanup() { QCOMPARE(boxes_.Take().size(), 0u); }

  // `bodies` holds one page per click on the check button, while `source` and `results` are the
  // views after the last click.
  void check_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArrayList>("bodies");
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<QByteArray>("results");
    QTest::newRow("one check") << "/" << QByteArrayList{kPage} << kPageText << kPageWarnings;
    // The source view holds only the latest page, while the results view keeps the warnings of
    // both checks.
    QTest::newRow("two checks accumulate")
        << "/" << QByteArrayList{kPage, kPage} << kPageText << kPageWarnings + kPageWarnings;
    QTest::newRow("a check firing no rule replaces the source only")
        << "/" << QByteArrayList{kPage, "<p>plain</p>"} << QByteArray("<p>plain</p>")
        << kPageWarnings;
    QTest::newRow("an empty body empties the source view")
        << "/" << QByteArrayList{kPage, ""} << QByteArray() << kPageWarnings;
    QTest::newRow("the typed URL goes out in code page 932")
        << QString::fromUtf8("/検査.html?q=ｶﾅ") << QByteArrayList{kPage} << kPageText
        << kPageWarnings;
  }
  void check() {
    QFETCH(QString, path);
    QFETCH(QByteArrayList, bodies);
    std::vector<Script> scripts;
    // Each check opens a new connection, so the server gets one script per body, in click order.
    for (const QByteArray& body : bodies) scripts.push_back(Serve(Ok(body)));
    ScriptedServer server(scripts);
    auto form = ShownForm();
    TypeUrl(*form, QStringLiteral("http://127.0.0.1:%1").arg(server.Port()) + path);

    for (qsizetype i = 0; i < bodies.size(); ++i) QTest::mouseClick(form->Button1, Qt::LeftButton);

    QTEST(Bytes(form->RichEdit2->Text()), "source");
    QTEST(Bytes(form->RichEdit1->Text()), "results");
    const std::vector<std::string> requests = server.Requests();
    QCOMPARE(requests.size(), static_cast<std::size_t>(bodies.size()));
    // Compares only the request line, up to the first CRLF; for the path "/" that is "GET /
    // HTTP/1.1". The size check above has already ruled out an empty list.
    QCOMPARE(Bytes(requests.front()).left(requests.front().find("\r\n")),
             "GET " + Bytes(Cp932(path)) + " HTTP/1.1");
  }

  // A page in UTF-8 reads as written in the source view, is checked as the bytes it is,
  // and survives a copy into the results view byte for byte.
  void utf8_page() {
    // The six escaped bytes are the two characters "日本" in UTF-8.
    const QByteArray page = "<meta charset=\"utf-8\"><IFRAME>\xe6\x97\xa5\xe6\x9c\xac</IFRAME>\n";
    const QByteArray text = "<meta charset=\"utf-8\"><IFRAME>\xe6\x97\xa5\xe6\x9c\xac</IFRAME>\r\n";
    ScriptedServer server({Serve(Ok(page))});
    auto form = ShownForm();
    TypeUrl(*form, QStringLiteral("http://127.0.0.1:%1/").arg(server.Port()));
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    QCOMPARE(Bytes(form->RichEdit2->Text()), text);
    // Text() gives the bytes of the page and PlainText() the characters on screen. Checking both
    // shows that decoding for display leaves the bytes alone.
    QCOMPARE(form->RichEdit2->PlainText(), QString::fromUtf8(text));
    const QByteArray warnings = Warnings({wkIframeUse});
    QCOMPARE(Bytes(form->RichEdit1->Text()), warnings);

    form->RichEdit2->setFocus();
    // Two chords sent one after the other: select everything, then copy.
    QTest::keySequence(form->RichEdit2, QKeySequence(QStringLiteral("Ctrl+A, Ctrl+C")));
    // The clipboard text has LF line ends like `page`, although the view's Text() has CRLF.
    QCOMPARE(QGuiApplication::clipboard()->text(), QString::fromUtf8(page));
    form->RichEdit1->setFocus();
    // Ctrl+End puts the caret behind the warnings so that the paste follows them. The pasted LF
    // becomes CRLF again, hence `text` and not `page` in the comparison.
    QTest::keySequence(form->RichEdit1, QKeySequence(QStringLiteral("Ctrl+End, Ctrl+V")));
    QCOMPARE(Bytes(form->RichEdit1->Text()), warnings + text);
  }

  // A character beyond U+FFFF in a UTF-8 page shows as itself, not as U+FFFD: with a
  // colour emoji font installed, the window's fonts fall back to it and it shows in colour.
  void emoji_shows_in_colour() {
    if (!QFontDatabase::families().contains(QStringLiteral("Noto Color Emoji"))) {
      QSKIP("no colour emoji font (Debian: fonts-noto-color-emoji)");
    }
    ScriptedServer server({Serve(Ok("<meta charset=\"utf-8\">\xf0\x9f\x98\x80\n"))});
    auto form = ShownForm();
    TypeUrl(*form, QStringLiteral("http://127.0.0.1:%1/").arg(server.Port()));
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    form->Edit1->setFocus();  // no caret in the picture
    const QImage image = form->RichEdit2->viewport()->grab().toImage();
    int coloured = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor pixel = image.pixelColor(x, y);
        // The gap between the strongest and weakest channel measures colour: a grey pixel (200,
        // 200, 200) gives 0, an orange-yellow one (255, 200, 50) gives 205 and is counted. Black
        // text on white therefore adds nothing.
        const int spread = std::max({pixel.red(), pixel.green(), pixel.blue()}) -
                           std::min({pixel.red(), pixel.green(), pixel.blue()});
        if (spread > 80) ++coloured;
      }
    }
    QVERIFY2(coloured > 10, qPrintable(QString::number(coloured)));
  }

  // The ports are known only at run time, so the URLs carry {port} and {closed}, which
  // failed_fetch replaces. An empty `response` marks a fetch that fails without reaching the
  // server.
  void failed_fetch_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QByteArray>("response");  // of the failing fetch, if it reaches the server
    QTest::addColumn<QString>("shown_text");
    // The status line itself is the failure text and gains a full stop in the report.
    QTest::newRow("status line") << "http://127.0.0.1:{port}/gone.html"
                                 << QByteArray(
                                        "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n"
                                        "Connection: close\r\n\r\n")
                                 << "HTTP/1.1 404 Not Found.";
    QTest::newRow("socket error, ends in a full stop")
        << "http://127.0.0.1:{closed}/" << QByteArray()
        << "Socket Error # 10061\r\nConnection refused.";
    QTest::newRow("no URL, ends in a Japanese character")
        << "www.example.com" << QByteArray()
        << QString::fromUtf8("URL が正しくありません。http:// で始まる URL を入力してください.");
    // A failure with empty text still opens one box, with nothing in it.
    QTest::newRow("unknown scheme, empty text") << "gopher://127.0.0.1/" << QByteArray() << "";
    // The window reads no IPv6 literal: the ":" inside the brackets starts the port.
    QTest::newRow("IPv6 host in brackets, read as the window always has")
        << "http://[::1]:8080/" << QByteArray()
        << QString::fromUtf8("':1]:8080' は整数ではありません.");
  }
  void failed_fetch() {
    QFETCH(QString, url);
    QFETCH(QByteArray, response);
    std::vector<Script> scripts{Serve(Ok(kPage))};
    // Scripts are used up in order. A row that never reaches the server must not add one, or the
    // last check would be answered with the wrong response.
    if (!response.isEmpty()) scripts.push_back(Serve(response));
    scripts.push_back(Serve(Ok(kOtherPage)));
    ScriptedServer server(scripts);
    ClosedPort closed;
    const QString good = QStringLiteral("http://127.0.0.1:%1/").arg(server.Port());
    auto form = ShownForm();
    TypeUrl(*form, good);
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    QCOMPARE(Bytes(form->RichEdit1->Text()), kPageWarnings);

    // replace() edits the string in place, so it works on a copy of `url`.
    TypeUrl(*form, QString(url)
                       .replace("{port}", QString::number(server.Port()))
                       .replace("{closed}", QString::number(closed.Port())));
    QTest::mouseClick(form->Button1, Qt::LeftButton);

    // Taking the box here also keeps cleanup() from counting it as unexpected.
    const std::vector<ShownBox> shown = boxes_.Take();
    QCOMPARE(shown.size(), 1u);
    QFETCH(QString, shown_text);
    QCOMPARE(shown[0], (ShownBox{ShownBox::kError, "Pagesentry", shown_text}));
    // Both views still hold the result of the first check, so a failed fetch neither clears nor
    // appends.
    QCOMPARE(Bytes(form->RichEdit2->Text()), kPageText);
    QCOMPARE(Bytes(form->RichEdit1->Text()), kPageWarnings);

    // The window is usable at once: the next check runs and its warnings follow.
    TypeUrl(*form, good);
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    QCOMPARE(Bytes(form->RichEdit2->Text()), kOtherPage);
    // The ftp warning is added behind those of the first check, not in place of them.
    QCOMPARE(Bytes(form->RichEdit1->Text()), kPageWarnings + Warnings({wkFtpLink}));
  }

  // While a slow server holds the fetch back, the window repaints but is busy: the input
  // given meanwhile (three more clicks on the check button, the clear button, keys in the
  // views and the URL box, the close box) is dropped, not replayed once the fetch is over.
  void input_during_a_fetch_is_dropped() {
    using namespace std::chrono_literals;
    // The server reads the request and then holds its answer back, which leaves time for the timer
    // callback below to act while the fetch is waiting.
    ScriptedServer server({{ReadRequest(), Pause(1500ms), Send(Ok(kPage).toStdString()), Close()}});
    auto form = ShownForm();
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    TypeUrl(*form, QStringLiteral("http://127.0.0.1:%1/").arg(server.Port()));
    const QString url = form->Edit1->text();
    int paints = 0;
    EventCounter counter(QEvent::Paint, paints);
    QList<bool> enabled_while_busy;
    Qt::CursorShape cursor_while_busy = Qt::ArrowCursor;
    int paints_while_busy = 0;
    QTimer during;
    during.setInterval(10);
    // The click that starts the fetch does not return until the fetch ends, so this callback can
    // run only if the window processes events while it waits.
    connect(&during, &QTimer::timeout, [&] {
      if (server.Requests().empty()) return;  // the fetch has not reached the server yet
      // Stopped before the input is sent, so the block runs once even if more events are processed
      // meanwhile.
      during.stop();
      // Copied before the clicks and keys below, so repaints that they cause are not counted.
      paints_while_busy = paints;
      const QList<const QWidget*> controls{form->Edit1, form->Button1, form->Button2};
      for (const QWidget* control : controls) enabled_while_busy << control->isEnabled();
      // The override cursor applies to the whole application and is null when none is set; in that
      // case the arrow remains and the comparison below fails.
      if (const QCursor* cursor = QApplication::overrideCursor()) {
        cursor_while_busy = cursor->shape();
      }
      for (int i = 0; i < 3; ++i) QTest::mouseClick(form->Button1, Qt::LeftButton);
      QTest::keyClicks(form->RichEdit2, "typed");
      QTest::mouseClick(form->RichEdit1->viewport(), Qt::LeftButton);
      QTest::keyClicks(form->RichEdit1, "typed");
      QTest::keyClicks(form->Edit1, "typed");
      QTest::mouseClick(form->Button2, Qt::LeftButton);
      // Has to be ignored like the rest of the input; the visibility check after the fetch covers
      // it.
      form->close();
    });
    during.start();

    QTest::mouseClick(form->Button1, Qt::LeftButton);
    // The callback stops its timer only after the server has seen the request, so an inactive
    // timer proves that the input above was really given during the fetch.
    QVERIFY(!during.isActive());
    QTest::qWait(100);  // anything left queued would run now

    QCOMPARE(enabled_while_busy, (QList<bool>{false, false, false}));
    QCOMPARE(cursor_while_busy, Qt::WaitCursor);
    QVERIFY(paints_while_busy > 0);
    // A click that was replayed would have opened a second connection.
    QCOMPARE(server.Connections(), 1);
    QCOMPARE(Bytes(form->RichEdit2->Text()), kPageText);
    QCOMPARE(Bytes(form->RichEdit1->Text()), kPageWarnings);
    QCOMPARE(form->Edit1->text(), url);
    QVERIFY(form->isVisible());
    // The window takes input again, with the focus where the click put it.
    QVERIFY(form->Edit1->isEnabled() && form->Button1->isEnabled() && form->Button2->isEnabled());
    // A wait cursor that was not taken back would stay over the whole application.
    QCOMPARE(QApplication::overrideCursor(), nullptr);
    QCOMPARE(FocusedControl(*form), QStringLiteral("Button1"));
  }

  void failures_by_mouse_and_keyboard_reach_the_report() {
    // However the check button was pressed, the failure ends the command and reaches the
    // error report once, and nothing on its way is left behind: the sanitizer build's leak
    // check at the end of this program finds nothing, with no suppressions.
    ClosedPort closed;
    auto form = ShownForm();
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    TypeUrl(*form, QStringLiteral("http://127.0.0.1:%1/").arg(closed.Port()));
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    // The focus is set explicitly so that the two key presses below act on the button.
    form->Button1->setFocus(Qt::TabFocusReason);
    QTest::keyClick(form->Button1, Qt::Key_Space);
    QTest::keyClick(form->Button1, Qt::Key_Return);
    const ShownBox refused{ShownBox::kError, "Pagesentry",
                           "Socket Error # 10061\r\nConnection refused."};
    // Three presses give three equal boxes: a failure reported twice, or lost on one of the paths,
    // would change the count.
    QCOMPARE(boxes_.Take(), (std::vector<ShownBox>{refused, refused, refused}));
    QCOMPARE(form->RichEdit2->Text(), std::string_view());
  }

  void clear() {
    ScriptedServer server({Serve(Ok(kPage)), Serve(Ok(kPage))});
    auto form = ShownForm();
    QTest::mouseClick(form->Button2, Qt::LeftButton);  // on an empty window: nothing
    TypeUrl(*form, QStringLiteral("http://127.0.0.1:%1/").arg(server.Port()));
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    QCOMPARE(Bytes(form->RichEdit1->Text()), kPageWarnings);

    QTest::mouseClick(form->Button2, Qt::LeftButton);
    QCOMPARE(form->Edit1->text(), QString());
    QCOMPARE(Bytes(form->RichEdit1->Text()), QByteArray());
    QCOMPARE(Bytes(form->RichEdit2->Text()), QByteArray());

    // The results show a single set of warnings after this second check, so nothing from before
    // the clear comes back.
    TypeUrl(*form, QStringLiteral("http://127.0.0.1:%1/").arg(server.Port()));
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    QCOMPARE(Bytes(form->RichEdit1->Text()), kPageWarnings);
  }

  void about_changes_nothing() {
    ScriptedServer server({Serve(Ok(kPage))});
    auto form = ShownForm();
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    TypeUrl(*form, QStringLiteral("http://127.0.0.1:%1/").arg(server.Port()));
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    const QString url = form->Edit1->text();
    // Noted before the click because opening the about box must not move the focus to the image or
    // elsewhere.
    const QString focus = FocusedControl(*form);

    // The point lies well inside the image, which is 32 by 32 pixels.
    QTest::mouseClick(form->Image1, Qt::LeftButton, {}, QPoint(5, 5));

    const std::vector<ShownBox> shown = boxes_.Take();
    QCOMPARE(shown.size(), 1u);
    QCOMPARE(shown[0], (ShownBox{ShownBox::kAbout, "Pagesentry",
                                 "Pagesentry Version 1.1.0   by the Pagesentry project"}));
    QCOMPARE(form->Edit1->text(), url);
    QCOMPARE(Bytes(form->RichEdit2->Text()), kPageText);
    QCOMPARE(Bytes(form->RichEdit1->Text()), kPageWarnings);
    QCOMPARE(FocusedControl(*form), focus);
  }

  // If the view is empty or ends in a line break, each warning is followed by CRLF. If it ends in
  // other text, the CRLF goes before each warning instead, so "note" is not run together with the
  // first one and the last one ends without a break.
  void append_rule_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("enter");
    QTest::addColumn<QByteArray>("results");
    const QByteArray telnet = Bytes(WarningTexts()[wkTelnetLink]);
    const QByteArray iframe = Bytes(WarningTexts()[wkIframeUse]);
    QTest::newRow("empty view") << "" << false << telnet + "\r\n" + iframe + "\r\n";
    QTest::newRow("view ending with a line break")
        << "note" << true << "note\r\n" + telnet + "\r\n" + iframe + "\r\n";
    QTest::newRow("typed text without one")
        << "note" << false << "note\r\n" + telnet + "\r\n" + iframe;
  }
  void append_rule() {
    QFETCH(QString, typed);
    QFETCH(bool, enter);
    ScriptedServer server({Serve(Ok(kPage))});
    auto form = ShownForm();
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    TypeUrl(*form, QStringLiteral("http://127.0.0.1:%1/").arg(server.Port()));
    form->RichEdit1->setFocus(Qt::MouseFocusReason);
    // Keys go to the widget that really holds the focus, which may be one inside the view. Without
    // the wait for activation above there might be none.
    QTest::keyClicks(QApplication::focusWidget(), typed);
    if (enter) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    // A warning inserted at the caret instead of at the end would land before "note" and fail the
    // comparison.
    form->RichEdit1->SetCursorPosition(0);  // where the caret stands does not matter

    QTest::mouseClick(form->Button1, Qt::LeftButton);

    QTEST(Bytes(form->RichEdit1->Text()), "results");
  }

  // `runs` tells whether the key starts a check. Return and keypad Enter are separate key codes in
  // Qt, so both are tried on both controls.
  void enter_and_space_data() {
    QTest::addColumn<QString>("control");
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("runs");
    QTest::newRow("Return in the URL box") << "Edit1" << int(Qt::Key_Return) << false;
    QTest::newRow("keypad Enter in the URL box") << "Edit1" << int(Qt::Key_Enter) << false;
    QTest::newRow("Return on the check button") << "Button1" << int(Qt::Key_Return) << true;
    QTest::newRow("keypad Enter on the check button") << "Button1" << int(Qt::Key_Enter) << true;
    QTest::newRow("Space on the check button") << "Button1" << int(Qt::Key_Space) << true;
  }
  void enter_and_space() {
    QFETCH(QString, control);
    QFETCH(int, key);
    ScriptedServer server({Serve(Ok(kPage))});
    auto form = ShownForm();
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    TypeUrl(*form, QStringLiteral("http://127.0.0.1:%1/").arg(server.Port()));
    form->findChild<QWidget*>(control)->setFocus(Qt::TabFocusReason);
    QCOMPARE(FocusedControl(*form), control);

    // A real keypad key arrives with the keypad modifier set, so the simulated one carries it too.
    const Qt::KeyboardModifiers modifiers =
        key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier;
    QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), modifiers);

    QFETCH(bool, runs);
    QCOMPARE(Bytes(form->RichEdit2->Text()), runs ? kPageText : QByteArray());
    // Counting connections also catches a fetch that started but left the source view empty.
    QCOMPARE(server.Connections(), runs ? 1 : 0);
  }

  void tab_order() {
    auto form = ShownForm();
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    QCOMPARE(FocusedControl(*form), QStringLiteral("Edit1"));
    QTest::keyClicks(form->Edit1, "http://example.com/");
    // Only "http" is selected, so the full selection found after the round trip must come from
    // tabbing back into the box.
    form->Edit1->setSelection(0, 4);

    // The list ends with the control the focus started from, so five presses make one full round.
    // It also shows that Tab leaves the two views instead of typing a tab into them.
    const QStringList forward{"Button1", "RichEdit2", "RichEdit1", "Button2", "Edit1"};
    QStringList visited;
    for (qsizetype i = 0; i < forward.size(); ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      visited << FocusedControl(*form);
    }
    QCOMPARE(visited, forward);
    QCOMPARE(form->Edit1->selectedText(), QStringLiteral("http://example.com/"));

    // Cut back to a partial selection so that the backward round has to select the whole text
    // again by itself.
    form->Edit1->setSelection(0, 4);
    visited.clear();
    for (qsizetype i = 0; i < forward.size(); ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
      visited << FocusedControl(*form);
    }
    // The same round in reverse, starting from Edit1: first Button2, and after five presses Edit1
    // again.
    QCOMPARE(visited, (QStringList{"Button2", "RichEdit1", "RichEdit2", "Button1", "Edit1"}));
    QCOMPARE(form->Edit1->selectedText(), QStringLiteral("http://example.com/"));
  }

  // The rectangles are in design units, which layout() passes through Scaled(). For label rows
  // only the left and top are compared, as the width and height come from the caption.
  void layout_data() {
    QTest::addColumn<QString>("control");
    QTest::addColumn<QRect>("designed");
    QTest::addColumn<bool>("label");  // sized to its caption, bold
    QTest::newRow("Label3") << "Label3" << QRect(8, 14, 30, 13) << true;
    QTest::newRow("Edit1") << "Edit1" << QRect(40, 8, 377, 20) << false;
    QTest::newRow("Button1") << "Button1" << QRect(424, 8, 43, 33) << false;
    QTest::newRow("Button2") << "Button2" << QRect(472, 8, 41, 33) << false;
    QTest::newRow("Image1") << "Image1" << QRect(520, 8, 32, 32) << false;
    QTest::newRow("Label2") << "Label2" << QRect(8, 48, 70, 13) << true;
    QTest::newRow("RichEdit1") << "RichEdit1" << QRect(8, 64, 545, 97) << false;
    QTest::newRow("Label1") << "Label1" << QRect(8, 168, 163, 13) << true;
    QTest::newRow("RichEdit2") << "RichEdit2" << QRect(8, 184, 545, 137) << false;
  }
  void layout() {
    QFETCH(QString, control);
    QFETCH(QRect, designed);
    QFETCH(bool, label);
    // The form is built directly with two callbacks that do nothing, and it is never shown, so
    // only its constructed state is examined.
    TForm1 form([](std::string_view) {}, [](const std::exception&) {});
    const QWidget* widget = form.findChild<QWidget*>(control);
    QVERIFY(widget != nullptr);
    QCOMPARE(widget->pos(), QPoint(form.Scaled(designed.left()), form.Scaled(designed.top())));
    if (label) {
      // sizeHint() is the room the caption needs in the font in use, so the check does not depend
      // on one installed font.
      QCOMPARE(widget->size(), widget->sizeHint());
      QVERIFY(widget->font().bold());
      QCOMPARE(widget->focusPolicy(), Qt::NoFocus);
    } else {
      QCOMPARE(widget->size(),
               QSize(form.Scaled(designed.width()), form.Scaled(designed.height())));
    }
    // The font size is fixed in pixels and does not pass through Scaled() as positions and sizes
    // do.
    QCOMPARE(widget->font().pixelSize(), 12);
  }

  void look() {
    TForm1 form([](std::string_view) {}, [](const std::exception&) {});
    QCOMPARE(form.windowTitle(), QStringLiteral("Pagesentry"));
    QCOMPARE(form.size(), QSize(form.Scaled(560), form.Scaled(350)));
    // Equal minimum and maximum sizes mean that the user cannot resize the window.
    QCOMPARE(form.minimumSize(), form.maximumSize());
    QCOMPARE(form.pos(), QPoint(113, 107));
    const Qt::WindowFlags flags = form.windowFlags();
    QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(flags.testFlag(Qt::WindowSystemMenuHint));
    QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
    QCOMPARE(form.palette().color(QPalette::Window), form.palette().color(QPalette::Button));
    // This is the family that was asked for. QFontInfo below gives the one actually found, which
    // can differ on a machine without that font.
    QCOMPARE(form.font().families().value(0), QString::fromUtf8("ＭＳ Ｐゴシック"));
    // The scale is pinned to 1.0 only when this face is the one found; with another font other
    // scales are accepted.
    if (QFontInfo(form.font()).family() == QStringLiteral("IPAPGothic")) {
      QCOMPARE(form.LayoutScale(), 1.0);  // the same metrics as the designed face
    }
    QCOMPARE(form.Button1->text(), QString::fromUtf8("検査"));
    QCOMPARE(form.Button2->text(), QString::fromUtf8("クリア"));
    for (const QPushButton* button : {form.Button1, form.Button2}) {
      // A default button would react to Return pressed elsewhere in a dialog; enter_and_space
      // expects Return in the URL box to do nothing.
      QVERIFY(!button->isDefault() && !button->autoDefault());
    }
    // QLineEdit limits its text to 32767 characters unless told otherwise, so the limit has to be
    // raised for longer URLs.
    QCOMPARE(form.Edit1->maxLength(), INT_MAX);
    QCOMPARE(form.Image1->pixmap().size(), QSize(32, 32));
    QCOMPARE(form.Image1->focusPolicy(), Qt::NoFocus);
    QCOMPARE(form.Image1->toolTip(), QString());
    QCOMPARE(form.Image1->cursor().shape(), Qt::ArrowCursor);
  }
};

}  // namespace pagesentry::tests

int main(int argc, char** argv) {
  return pagesentry::tests::RunWithApplication<pagesentry::tests::FormTest>(argc, argv);
}

#include "form_test.moc"
