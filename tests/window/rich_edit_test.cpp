// The text view widget on Qt's offscreen platform: loading, reading back, appending,
// editing by keyboard, clipboard and input method, focus, scroll bars, a page of many
// megabytes scrolled to its end and clicked there, and the memory a page of empty lines
// takes beside its text.
#include "window/rich_edit.h"

#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>
#include <string>

#include "base/byte_buffer.h"
#include "base/memory_stream.h"
#include "codec/cp932.h"
#include "tests/support/allocation_meter.h"

namespace pagesentry {
namespace {

// Drives a TRichEdit with loaded bytes, key presses, mouse and input method events, then checks
// the bytes it holds, its caret and selection, its scroll bars and its pixels. Text is compared as
// bytes and positions are byte offsets, so a CR LF counts as two and a double-byte character as
// two. Each test builds its own Window, fills the view through Load() and calls Settle() where the
// result depends on layout or painting. The clipboard is the one thing the tests share, as it
// belongs to the application.
std::string_view View(const QByteArray& bytes) {
  return {bytes.constData(), static_cast<std::size_t>(bytes.size())};
}
// Copies with an explicit length, so NUL bytes survive and the result stays as it was when the
// view's text changes later.
QByteArray Bytes(std::string_view bytes) {
  return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// A literal passed as `body` becomes a QByteArray that ends at its first NUL; a body holding NUL
// bytes must be built with its size.
void Load(TRichEdit& view, const QByteArray& body) {
  MemoryStream stream{ByteBuffer(View(body))};
  view.LoadFromStream(stream);
}

// Types `text` key by key; characters beyond ASCII come as key events carrying them, as
// from a keyboard layout that has them.
void Type(TRichEdit& view, const QString& text) {
  // Steps by UTF-16 unit, so a character beyond U+FFFF would arrive as two events with half of it
  // each. The rows type only characters below that.
  for (const QChar c : text) {
    if (c.unicode() < 0x80) {
      QTest::keyClick(&view, char(c.unicode()));
    } else {
      // The key code says nothing here; the view has to take the character from the event's text.
      QTest::sendKeyEvent(QTest::Click, &view, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
  }
}

// Lets the view paint and the scroll area show or hide its bars.
void Settle(TRichEdit& view) {
  // One pass may not be enough: a scroll bar that appears narrows the viewport, and the narrower
  // rows need another paint.
  for (int i = 0; i < 3; ++i) {
    view.viewport()->repaint();
    QCoreApplication::processEvents();
  }
}

// True when some pixel of the view's picture is close to `color`.
bool Shows(TRichEdit& view, QColor color) {
  // grab() renders the widget by itself, so the picture is current even if the window has not been
  // repainted yet.
  const QImage image = view.viewport()->grab().toImage();
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor pixel = image.pixelColor(x, y);
      // The margin lets blended edge pixels count. For pure red it accepts red from 216 up with
      // green and blue up to 39, which neither black text nor a white background meets.
      if (std::abs(pixel.red() - color.red()) < 40 &&
          std::abs(pixel.green() - color.green()) < 40 &&
          std::abs(pixel.blue() - color.blue()) < 40) {
        return true;
      }
    }
  }
  return false;
}

// The part of the view's picture that differs from its background (the top-left pixel).
QImage Ink(TRichEdit& view) {
  const QImage image = view.viewport()->grab().toImage();
  const QRgb background = image.pixel(0, 0);
  QRect ink;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      // Uniting a null rectangle with another gives the other, so the first differing pixel starts
      // the area and later ones widen it.
      if (image.pixel(x, y) != background) ink |= QRect(x, y, 1, 1);
    }
  }
  return image.copy(ink);
}

// The view between two line edits in an active window, so that focus can move.
struct Window {
  // Must stay the first member: the three children take its address as their parent when they are
  // constructed. The widget owns them and deletes them with itself. Their order of creation is
  // also the Tab order that tabLeavesTheView() relies on.
  QWidget widget;
  QLineEdit* before = new QLineEdit(&widget);
  TRichEdit* view = new TRichEdit(&widget);
  QLineEdit* after = new QLineEdit(&widget);

  Window() {
    auto* layout = new QVBoxLayout(&widget);
    layout->addWidget(before);
    layout->addWidget(view);
    layout->addWidget(after);
    // Small on purpose: three widgets share 200 pixels of height, so a hundred lines cannot fit in
    // the view.
    widget.resize(300, 200);
    widget.show();
    // A widget has keyboard focus only in the active window, so the window is activated before the
    // view asks for focus.
    QApplication::setActiveWindow(&widget);
    view->setFocus();
  }
};

}  // namespace

// QtTest finds these slots through the meta-object and pairs each test with the slot of the same
// name plus "_data", so the two must be renamed together.
class RichEditTest : public QObject {
  Q_OBJECT

 private slots:
  void load_data();
  void load();
  void richTextShowsItsFormat();
  void append_data();
  void append();
  void edit_data();
  void edit();
  void mouse_data();
  void mouse();
  void inputMethodFindsTheCaret();
  void tabLeavesTheView();
  void selectionHiddenWithoutFocus();
  void scrollBarsOnlyWhenNeeded();
  void clear();
  void hugePageScrolledToItsEnd_data();
  void hugePageScrolledToItsEnd();
  void denseLinesTakeLittleMemory_data();
  void denseLinesTakeLittleMemory();
  void shownCharacters_data();
  void shownCharacters();
  void copyPutsLfLineEndsAndKeepsEveryByteBetweenViews();
  void controlCharactersShowTheirNames();
};

// `text` is what the view must hold after loading `body`: LF, CR and CR LF each become one CR LF,
// and all other bytes of a plain text stay as they are.
void RichEditTest::load_data() {
  QTest::addColumn<QByteArray>("body");
  QTest::addColumn<QByteArray>("text");
  QTest::newRow("LF") << QByteArray("a\nb\n") << QByteArray("a\r\nb\r\n");
  QTest::newRow("CR") << QByteArray("a\rb") << QByteArray("a\r\nb");
  QTest::newRow("CR LF") << QByteArray("a\r\n\r\nb") << QByteArray("a\r\n\r\nb");
  // The sizes are given because the constructor would otherwise stop at the first NUL: five bytes
  // go in, and six come out once the LF has gained its CR.
  QTest::newRow("NUL") << QByteArray("a\0b\n\0", 5) << QByteArray("a\0b\r\n\0", 6);
  // 0x81 begins a double-byte character, but LF cannot be its second byte, so the LF must still
  // break the line. The final 0x93 also begins one, with nothing after it.
  QTest::newRow("bytes that form no character")
      << QByteArray("\x81\n\xff\xa0\x80\xfd\x93") << QByteArray("\x81\r\n\xff\xa0\x80\xfd\x93");
  // The second byte of the last character is the same as a backslash and must stay part of that
  // character.
  QTest::newRow("double-byte characters")
      << QByteArray("\x93\xfa\x96\x7b\n\x95\\") << QByteArray("\x93\xfa\x96\x7b\r\n\x95\\");
  QTest::newRow("empty body") << QByteArray() << QByteArray();
  // The font table is dropped, \par becomes a line break, and the space that ends a control word
  // goes with the word.
  QTest::newRow("RTF: its words, no control words")
      << QByteArray("{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}{\\b bold}\\par \\i next\\i0}")
      << QByteArray("bold\r\nnext");
  // Two braces open and one closes, so the markup stays as text, and its LF still becomes CR LF.
  QTest::newRow("unbalanced RTF is plain text")
      << QByteArray("{\\rtf1 {\\b x}\n") << QByteArray("{\\rtf1 {\\b x}\r\n");
}

void RichEditTest::load() {
  QFETCH(QByteArray, body);
  QFETCH(QByteArray, text);
  Window window;
  TRichEdit& view = *window.view;
  // Text and a caret at 5 from an earlier load make sure that the next load replaces the text and
  // takes the caret back to 0.
  Load(view, "something typed before\n");
  view.SetCursorPosition(5);
  Load(view, body);
  QCOMPARE(Bytes(view.Text()), text);
  QCOMPARE(view.CursorPosition(), std::size_t{0});
  // The bytes show: the picture is taken without failing, and PlainText decodes them all.
  Settle(view);
  // Encoding the shown characters back must give the same bytes, so even a byte that forms no
  // character has to be decoded to something that can be reversed.
  QCOMPARE(cp932::EncodeFromUtf16(view.PlainText().toStdU16String()), View(text));
}

void RichEditTest::richTextShowsItsFormat() {
  Window window;
  TRichEdit& view = *window.view;
  // Large bold letters have strokes wide enough to hold pixels of the full colour, not only
  // blended edges.
  view.setFont(QFont(view.font().family(), 20));
  Load(view, "{\\rtf1{\\colortbl;\\red255\\green0\\blue0;}\\cf1\\b WWWW}");
  QCOMPARE(Bytes(view.Text()), QByteArray("WWWW"));
  Settle(view);
  QVERIFY(Shows(view, Qt::red));
  // The same letters as plain text: the red must not be carried over from the previous load.
  Load(view, "WWWW");
  Settle(view);
  QVERIFY(!Shows(view, Qt::red));
}

void RichEditTest::append_data() {
  QTest::addColumn<QByteArray>("body");   // loaded first
  QTest::addColumn<QString>("typed");     // then typed at the end
  QTest::addColumn<QByteArray>("items");  // appended, separated by '|'
  QTest::addColumn<QByteArray>("text");
  // In an empty view, or after a line break, the item goes in first and a line break after it.
  QTest::newRow("empty view") << QByteArray() << QString() << QByteArray("A\r\nB")
                              << QByteArray("A\r\nB\r\n");
  // The first item leaves a line break at the end, so the second again starts on a line of its own
  // and gets its break after it.
  QTest::newRow("two items") << QByteArray() << QString() << QByteArray("A\r\nB|C\r\nD")
                             << QByteArray("A\r\nB\r\nC\r\nD\r\n");
  QTest::newRow("ending with a line break")
      << QByteArray("x\n") << QString() << QByteArray("A") << QByteArray("x\r\nA\r\n");
  // When the last line has text, the line break goes before the item instead, and none follows:
  // "abc" and "A" do not run together, and the text ends at "B".
  QTest::newRow("typed text without a line break")
      << QByteArray() << QString("abc") << QByteArray("A\r\nB") << QByteArray("abc\r\nA\r\nB");
  QTest::newRow("a rich text") << QByteArray("{\\rtf1 {\\b x}\\par}") << QString()
                               << QByteArray("A") << QByteArray("x\r\nA\r\n");
}

void RichEditTest::append() {
  QFETCH(QByteArray, body);
  QFETCH(QString, typed);
  QFETCH(QByteArray, items);
  QFETCH(QByteArray, text);
  Window window;
  TRichEdit& view = *window.view;
  Load(view, body);
  // Loading leaves the caret at 0, so it has to be moved for `typed` to go to the end.
  QTest::keyClick(&view, Qt::Key_End, Qt::ControlModifier);
  Type(view, typed);
  // Appending ignores the caret and the selection.
  view.SetSelection(0, view.Text().size() / 2);
  for (const QByteArray& item : items.split('|')) view.Append(View(item));
  QCOMPARE(Bytes(view.Text()), text);
  // Appending leaves the caret at the new end and drops the selection that was set above.
  QCOMPARE(view.CursorPosition(), view.Text().size());
  QCOMPARE(view.SelectionStart(), view.SelectionEnd());
  Settle(view);
}

// The steps of a row run in a fixed order: clipboard, typing, keys, commit. `anchor`, `caret` and
// `caretAfter` count bytes, so "ab", CR LF and "c" put the caret at 5.
void RichEditTest::edit_data() {
  QTest::addColumn<QByteArray>("body");
  QTest::addColumn<int>("anchor");
  QTest::addColumn<int>("caret");
  QTest::addColumn<QString>("clipboard");  // put on the clipboard first, unless null
  QTest::addColumn<QString>("typed");      // typed next
  QTest::addColumn<QKeySequence>("keys");  // pressed next
  QTest::addColumn<QString>("commit");     // committed by an input method last
  QTest::addColumn<QByteArray>("text");
  QTest::addColumn<int>("caretAfter");

  // A null string, not merely an empty one: edit() skips the clipboard and the commit by isNull().
  const QString none;
  // A QKeySequence holds at most four key presses, so a row that needs more has to use the other
  // columns as well.
  const QKeySequence nokeys;
  QTest::newRow("typing and Enter")
      << QByteArray() << 0 << 0 << none << "ab" << QKeySequence("Return, C") << none
      << QByteArray("ab\r\nc") << 5;
  QTest::newRow("typing replaces the selection")
      << QByteArray("hello") << 1 << 4 << none << "EL" << nokeys << none << QByteArray("hELo") << 3;
  QTest::newRow("typed Japanese is code page 932")
      << QByteArray() << 0 << 0 << none << QString::fromUtf8("日本") << nokeys << none
      << QByteArray("\x93\xfa\x96\x7b") << 4;
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // escape before it.
  QTest::newRow("input method commit")
      << QByteArray("ab") << 1 << 1 << none << none << nokeys << QString::fromUtf8("語")
      << QByteArray(
             "a\x8c\xea"
             "b")
      << 3;
  // Both bytes of the character must go, from 3 back to 1; removing only one would leave 0x93 to
  // pair with the "b".
  QTest::newRow("Backspace over a double-byte character")
      << QByteArray(
             "a\x93\xfa"
             "b")
      << 3 << 3 << none << none << QKeySequence("Backspace") << none << QByteArray("ab") << 1;
  QTest::newRow("Backspace over a CR LF")
      << QByteArray("a\r\nb") << 3 << 3 << none << none << QKeySequence("Backspace") << none
      << QByteArray("ab") << 1;
  QTest::newRow("Backspace over a byte that forms no character")
      << QByteArray("a\xff") << 2 << 2 << none << none << QKeySequence("Backspace") << none
      << QByteArray("a") << 1;
  QTest::newRow("Delete before a CR LF") << QByteArray("a\r\nb") << 1 << 1 << none << none
                                         << QKeySequence("Del") << none << QByteArray("ab") << 1;
  // Right goes from 0 to 2 over the character and then to 4 over the CR LF; typing x there leaves
  // the caret at 5.
  QTest::newRow("arrows step over a double-byte character and a CR LF")
      << QByteArray("\x93\xfa\r\nb") << 0 << 0 << none << none << QKeySequence("Right, Right, X")
      << none << QByteArray("\x93\xfa\r\nxb") << 5;
  QTest::newRow("Shift+Left selects, typing replaces")
      << QByteArray("abc") << 3 << 3 << none << none << QKeySequence("Shift+Left, Shift+Left, Z")
      << none << QByteArray("az") << 2;
  // The caret starts between c and d. Home takes it to 4, x moves it to 5, End takes it to 7, and
  // y leaves it at 8.
  QTest::newRow("Home and End") << QByteArray("ab\r\ncd") << 5 << 5 << none << none
                                << QKeySequence("Home, X, End, Y") << none
                                << QByteArray("ab\r\nxcdy") << 8;
  QTest::newRow("Ctrl+Home and Ctrl+End")
      << QByteArray("ab\r\ncd") << 1 << 1 << none << none
      << QKeySequence("Ctrl+End, X, Ctrl+Home, Y") << none << QByteArray("yab\r\ncdx") << 1;
  // Down goes from 1 to 5, behind the 3, and typing 5 makes the column 2. Up then lands at 2,
  // behind the 12, so the 6 goes there and the caret ends at 3.
  QTest::newRow("Up and Down keep the column")
      << QByteArray("12\r\n34") << 1 << 1 << none << none << QKeySequence("Down, 5, Up, 6") << none
      << QByteArray("126\r\n354") << 3;
  // The bytes 0xFF and 0x81 form no character here, yet they must come back from the clipboard
  // unchanged.
  QTest::newRow("cut and paste keep every byte")
      << QByteArray("a\xff\x93\xfa\r\n\x81") << 0 << 0 << none << none
      << QKeySequence("Ctrl+A, Ctrl+X, Ctrl+V") << none << QByteArray("a\xff\x93\xfa\r\n\x81") << 7;
  QTest::newRow("Shift+Delete cuts, Shift+Insert pastes")
      << QByteArray("abc") << 0 << 1 << none << none << QKeySequence("Shift+Del, End, Shift+Ins")
      << none << QByteArray("bca") << 3;
  QTest::newRow("pasted line breaks become CR LF")
      << QByteArray() << 0 << 0 << "x\ny\rz\r\n"
      << none << QKeySequence("Ctrl+V") << none << QByteArray("x\r\ny\r\nz\r\n") << 9;
  // One Ctrl+Z takes back both letters, so a run of typing is a single step of undo.
  QTest::newRow("undo typing, then undo the undo")
      << QByteArray("x") << 1 << 1 << none << "ab" << QKeySequence("Ctrl+Z") << none
      << QByteArray("x") << 1;
  // A view showing UTF-8 steps, deletes and types in UTF-8 characters.
  QTest::newRow("UTF-8: typing, arrows and Backspace")
      << QByteArray("charset=utf-8 \xe6\x97\xa5\xc3\xa9") << 14 << 14 << none
      << QString::fromUtf8("語") << QKeySequence("Right, Backspace, Left, X") << none
      << QByteArray("charset=utf-8 x\xe8\xaa\x9e\xc3\xa9") << 15;
  // The text before the first character is 14 bytes and each character takes four. Right goes to
  // 18 and then 22, Backspace returns to 18, and x leaves the caret at 19.
  QTest::newRow("UTF-8: a character beyond U+FFFF is one step right and one Backspace")
      << QByteArray("charset=utf-8 \xf0\x9f\x98\x80\xf0\x9f\x8e\x89") << 14 << 14 << none << none
      << QKeySequence("Right, Right, Backspace, X") << none
      << QByteArray("charset=utf-8 \xf0\x9f\x98\x80x") << 19;
  QTest::newRow("UTF-8: a character beyond U+FFFF is one step left")
      << QByteArray("charset=utf-8 \xf0\x9f\x98\x80\xf0\x9f\x8e\x89") << 18 << 18 << none << none
      << QKeySequence("Left, Y") << none
      << QByteArray("charset=utf-8 y\xf0\x9f\x98\x80\xf0\x9f\x8e\x89") << 15;
  // The character occupies bytes 14 to 17. A caret set to 16 must move to 14, or the typed y would
  // split the character.
  QTest::newRow("UTF-8: a caret inside a character beyond U+FFFF goes to its start")
      << QByteArray("charset=utf-8 \xf0\x9f\x98\x80") << 16 << 16 << none << "y" << nokeys << none
      << QByteArray("charset=utf-8 y\xf0\x9f\x98\x80") << 15;
  // The three bytes in the view are the UTF-8 byte order mark, which makes it a UTF-8 view. The
  // pasted é takes two bytes and the line break two, so the caret goes from 3 to 7.
  QTest::newRow("UTF-8: pasted text is UTF-8")
      << QByteArray("\xef\xbb\xbf") << 3 << 3 << QString::fromUtf8("é\n") << none
      << QKeySequence("Ctrl+V") << none << QByteArray("\xef\xbb\xbf\xc3\xa9\r\n") << 7;
  // The caret must end at 3, behind the restored text, and not at 0, where the deletion left it.
  QTest::newRow("undo a deletion")
      << QByteArray("abc") << 0 << 3 << none << none << QKeySequence("Del, Ctrl+Z, Ctrl+Z, Ctrl+Z")
      << none << QByteArray("abc") << 3;
}

void RichEditTest::edit() {
  QFETCH(QByteArray, body);
  QFETCH(int, anchor);
  QFETCH(int, caret);
  QFETCH(QString, clipboard);
  QFETCH(QString, typed);
  QFETCH(QKeySequence, keys);
  QFETCH(QString, commit);
  QFETCH(QByteArray, text);
  QFETCH(int, caretAfter);
  Window window;
  TRichEdit& view = *window.view;
  Load(view, body);
  // The first argument is the fixed end and the second the caret; equal values select nothing.
  view.SetSelection(anchor, caret);
  // The clipboard keeps its text from one row to the next, so a row that pastes has to set it or
  // cut something first.
  if (!clipboard.isNull()) QGuiApplication::clipboard()->setText(clipboard);
  Type(view, typed);
  if (!keys.isEmpty()) QTest::keySequence(&view, keys);
  if (!commit.isNull()) {
    // Sent straight to the view, with no input method running; the event carries committed text
    // and no text still being composed.
    QInputMethodEvent event;
    event.setCommitString(commit);
    QCoreApplication::sendEvent(&view, &event);
  }
  QCOMPARE(Bytes(view.Text()), text);
  QCOMPARE(view.CursorPosition(), std::size_t(caretAfter));
}

// `start` and `end` are the lower and upper end of the selection whichever way it was made:
// dragging from 9 back to 2 gives 2 and 9 with the caret at 2. A `second` of -1 is not used.
void RichEditTest::mouse_data() {
  QTest::addColumn<QString>("how");
  QTest::addColumn<int>("first");   // character under the first press
  QTest::addColumn<int>("second");  // under the second press or the drag's end
  QTest::addColumn<int>("start");
  QTest::addColumn<int>("end");
  QTest::addColumn<int>("caret");
  QTest::newRow("a click places the caret") << "click" << 5 << -1 << 5 << 5 << 5;
  QTest::newRow("Shift+click extends") << "shift" << 1 << 9 << 1 << 9 << 9;
  QTest::newRow("a drag selects") << "drag" << 9 << 2 << 2 << 9 << 2;
  // Character 5 is the middle of "222", which spans 4 to 7; the caret goes to the word's end.
  QTest::newRow("a double-click selects a word") << "double" << 5 << -1 << 4 << 7 << 7;
}

void RichEditTest::mouse() {
  QFETCH(QString, how);
  QFETCH(int, first);
  QFETCH(int, second);
  QFETCH(int, start);
  QFETCH(int, end);
  QFETCH(int, caret);
  Window window;
  TRichEdit& view = *window.view;
  const QString line = "111 222 333";
  Load(view, line.toLatin1());
  Settle(view);
  // Just right of the boundary before character `at`.
  const QFontMetricsF metrics(view.font());
  const auto point = [&](int at) {
    // Expects the text to start 2 pixels from the left edge. The extra pixel keeps the point
    // nearest to boundary `at` after rounding down, and half a line height puts it in the first
    // row.
    return QPoint(int(2 + metrics.horizontalAdvance(line.left(at)) + 1), int(metrics.height() / 2));
  };
  QWidget* area = view.viewport();
  if (how == "double") {
    QTest::mouseDClick(area, Qt::LeftButton, {}, point(first));
  } else {
    QTest::mouseClick(area, Qt::LeftButton, {}, point(first));
  }
  if (how == "shift") QTest::mouseClick(area, Qt::LeftButton, Qt::ShiftModifier, point(second));
  if (how == "drag") {
    QTest::mousePress(area, Qt::LeftButton, {}, point(first));
    // No button caused this event, but the left one is held: a move names it in the buttons
    // argument, which is where a drag is recognised.
    QMouseEvent move(QEvent::MouseMove, point(second), area->mapToGlobal(point(second)),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(area, &move);
    QTest::mouseRelease(area, Qt::LeftButton, {}, point(second));
  }
  QCOMPARE(view.SelectionStart(), std::size_t(start));
  QCOMPARE(view.SelectionEnd(), std::size_t(end));
  QCOMPARE(view.CursorPosition(), std::size_t(caret));
}

// An input method places its window by the caret's rectangle.
void RichEditTest::inputMethodFindsTheCaret() {
  Window window;
  TRichEdit& view = *window.view;
  // Qt asks this before it sends a widget input method events, so the view has to answer true.
  QVERIFY(view.inputMethodQuery(Qt::ImEnabled).toBool());
  Load(view, "ab\ncd");
  Settle(view);
  const QRect at_start = view.inputMethodQuery(Qt::ImCursorRectangle).toRect();
  QVERIFY(view.rect().contains(at_start));
  // The loaded LF is now CR LF, so 6 is the end of the text, behind the d.
  view.SetCursorPosition(6);
  const QRect after_d = view.inputMethodQuery(Qt::ImCursorRectangle).toRect();
  QVERIFY(after_d.left() > at_start.left());
  QVERIFY(after_d.top() >= at_start.bottom());
  // The surrounding text is only the caret's line, and the position below counts within that line:
  // 2, not 6.
  QCOMPARE(view.inputMethodQuery(Qt::ImSurroundingText).toString(), QString("cd"));
  QCOMPARE(view.inputMethodQuery(Qt::ImCursorPosition).toInt(), 2);
}

void RichEditTest::tabLeavesTheView() {
  Window window;
  // hasFocus() is true only in an active window, so the test waits for that before checking where
  // focus goes.
  QVERIFY(QTest::qWaitForWindowActive(&window.widget));
  window.view->setFocus();
  QVERIFY(window.view->hasFocus());
  QTest::keyClick(window.view, Qt::Key_Tab);
  QVERIFY(window.after->hasFocus());
  window.view->setFocus();
  // Qt reports Shift+Tab as the key Backtab with Shift held.
  QTest::keyClick(window.view, Qt::Key_Backtab, Qt::ShiftModifier);
  QVERIFY(window.before->hasFocus());
  // Neither key may have left a tab character in the text.
  QVERIFY(window.view->Text().empty());
}

void RichEditTest::selectionHiddenWithoutFocus() {
  Window window;
  QVERIFY(QTest::qWaitForWindowActive(&window.widget));
  TRichEdit& view = *window.view;
  QPalette palette = view.palette();
  // Nothing else in the view is drawn in this green, so finding it in the picture means that the
  // selection is shown.
  palette.setColor(QPalette::Highlight, Qt::green);
  view.setPalette(palette);
  Load(view, "selected words");
  view.SetSelection(0, 8);
  view.setFocus();
  QVERIFY(Shows(view, Qt::green));
  window.after->setFocus();
  QVERIFY(!Shows(view, Qt::green));
  QCOMPARE(view.SelectionEnd(), std::size_t{8});  // hidden, not dropped
  view.setFocus();
  QVERIFY(Shows(view, Qt::green));
}

void RichEditTest::scrollBarsOnlyWhenNeeded() {
  Window window;
  TRichEdit& view = *window.view;
  // Gives the vertical bar, then the horizontal one. Settling comes first because the bars change
  // only once the new text has been laid out.
  const auto bars = [&] {
    Settle(view);
    return std::pair(view.verticalScrollBar()->isVisible(),
                     view.horizontalScrollBar()->isVisible());
  };
  QCOMPARE(bars(), std::pair(false, false));
  Load(view, "one line");
  QCOMPARE(bars(), std::pair(false, false));
  Load(view, QByteArray("line\n").repeated(100));
  QCOMPARE(bars(), std::pair(true, false));
  // Long lines wrap: a word wider than the view wraps anywhere, nothing scrolls sideways.
  Load(view, QByteArray(2000, 'w'));
  // The 2000 letters wrap into more rows than fit, so the vertical bar shows although the text is
  // a single line.
  QCOMPARE(bars(), std::pair(true, false));
  Load(view, "short again");
  QCOMPARE(bars(), std::pair(false, false));
}

void RichEditTest::clear() {
  Window window;
  TRichEdit& view = *window.view;
  Load(view, QByteArray("line\n").repeated(100));
  // A selection and a scrolled height that differ from those of an empty view, so that the checks
  // after Clear() mean something.
  view.SetSelection(3, 40);
  Settle(view);
  view.Clear();
  QVERIFY(view.Text().empty());
  QCOMPARE(view.CursorPosition(), std::size_t{0});
  QCOMPARE(view.SelectionEnd(), std::size_t{0});
  Settle(view);
  QVERIFY(!view.verticalScrollBar()->isVisible());
  // The emptied view must still take typing, at position 0.
  Type(view, "x");
  QCOMPARE(Bytes(view.Text()), QByteArray("x"));
}

void RichEditTest::hugePageScrolledToItsEnd_data() {
  QTest::addColumn<QByteArray>("body");
  QTest::addColumn<int>("lastLineStart");  // -1: the page is one line
  constexpr int kSize = 20 << 20;
  QByteArray lines;
  // Each line is 13 bytes, so the loop overshoots by at most 12, and the last line adds 8: 64
  // spare bytes avoid a reallocation.
  lines.reserve(kSize + 64);
  for (int i = 0; lines.size() < kSize; ++i)
    lines += "L" + QByteArray::number(i).rightJustified(7, '0') + "<td>\n";
  lines += "L9999999";
  // Each LF gains a CR in the view, so the offset grows by one for each line before. With 1613194
  // lines of 13 bytes, the last line starts at 20971522 in the body and at 22584716 in the view.
  const int last_line_start = int(lines.size() - 8) + int(lines.count('\n'));
  QTest::newRow("many lines") << lines << last_line_start;
  QByteArray minified;
  minified.reserve(kSize);
  while (minified.size() < kSize) minified += "<td class=\"c\">\x93\xfa\x96\x7b</td>";
  QTest::newRow("one line") << minified << -1;
}

void RichEditTest::hugePageScrolledToItsEnd() {
  QFETCH(QByteArray, body);
  QFETCH(int, lastLineStart);
  Window window;
  TRichEdit& view = *window.view;
  Load(view, body);
  Settle(view);
  QScrollBar& bar = *view.verticalScrollBar();
  QVERIFY(bar.isVisible());
  bar.setValue(bar.maximum());
  Settle(view);
  bar.setValue(bar.maximum());  // rows laid out on the way may have moved the end
  Settle(view);
  // Two pixels above the lower edge is within the last row once the view is scrolled to its end.
  const int bottom = view.viewport()->height() - 2;
  // Beyond the end of the last row: the end of the text.
  QTest::mouseClick(view.viewport(), Qt::LeftButton, {},
                    QPoint(view.viewport()->width() - 2, bottom));
  QCOMPARE(view.CursorPosition(), view.Text().size());
  if (lastLineStart >= 0) {
    // "L9999999": a click into the middle of its fourth digit lands between the third and
    // the fourth.
    const QFontMetricsF metrics(view.font());
    // A third of the way into the digit is nearer its left edge than its right, which decides the
    // side the caret goes to.
    const qreal x = 2 + metrics.horizontalAdvance("L999") + metrics.horizontalAdvance('9') / 3;
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, QPoint(int(x), bottom));
    // The 4 stands for the "L" and the three digits before the click.
    QCOMPARE(view.CursorPosition(), std::size_t(lastLineStart) + 4);
  }
  // Typing there changes the text there, and the view stays at the end.
  Type(view, "#");
  // The caret is just behind the typed character, so the character itself is one byte before it.
  const std::size_t at = view.CursorPosition() - 1;
  QCOMPARE(view.Text()[at], '#');
  QCOMPARE(bar.value(), bar.maximum());
}

void RichEditTest::denseLinesTakeLittleMemory_data() {
  QTest::addColumn<QByteArray>("line");
  QTest::newRow("LF") << QByteArray("\n");
  QTest::newRow("CR LF") << QByteArray("\r\n");
  QTest::newRow("one byte and LF") << QByteArray("x\n");
}

void RichEditTest::denseLinesTakeLittleMemory() {
  // A line every byte or two: what the view keeps per line (where it starts, how many rows
  // it takes) must stay a small part of the text, whatever the view is asked to do.
  QFETCH(QByteArray, line);
  // Always 8 MiB of body, so the row with the shortest line has the most lines: 8388608 for a lone
  // LF and half as many for the other two.
  const QByteArray body = line.repeated((8 << 20) / line.size());
  Window window;
  TRichEdit& view = *window.view;
  // Painted before the meter starts, so that what the first paint allocates once is not counted
  // against the page.
  Load(view, "warm-up: the fonts and caches a first paint sets up");
  Settle(view);
  testing::AllocationMeter meter;
  Load(view, body);
  Settle(view);
  QScrollBar& bar = *view.verticalScrollBar();
  // Jumping to the middle, clicking and typing make the view find a line far from both ends and
  // then change the text with a great many lines after it.
  bar.setValue(bar.maximum() / 2);
  Settle(view);
  QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, QPoint(2, 2));
  Type(view, "#");
  Settle(view);
  // The peak is checked, not what remains at the end, so tables built for a moment count too.
  QVERIFY2(meter.Peak() <= std::size_t(body.size()),
           qPrintable(
               QStringLiteral("%1 bytes beside a body of %2").arg(meter.Peak()).arg(body.size())));
  // A lone LF gains a CR in the view, while a CR LF stays two bytes. The added 1 is the typed '#':
  // "x" and LF rows give 8388608 + 4194304 + 1 = 12582913.
  const qsizetype lone_lfs = line.endsWith("\r\n") ? 0 : body.count('\n');
  QCOMPARE(view.Text().size(), std::size_t(body.size() + lone_lfs + 1));
}

// The view shows a body in UTF-8 when it says so or can only be UTF-8, in code page 932
// otherwise; the text it holds is the body's bytes either way.
void RichEditTest::shownCharacters_data() {
  QTest::addColumn<QByteArray>("body");
  QTest::addColumn<QString>("shown");
  QTest::newRow("UTF-8, unlabelled") << QByteArray("<p>\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e</p>\n")
                                     << QString::fromUtf8("<p>日本語</p>\r\n");
  QTest::newRow("UTF-8, labelled") << QByteArray("<meta charset=\"utf-8\">caf\xc3\xa9")
                                   << QString::fromUtf8("<meta charset=\"utf-8\">café");
  // A byte that fits no UTF-8 character is shown as U+F0000 plus its value, here U+F00FF, so it
  // can be told apart and turned back. The byte order mark stays in the text as U+FEFF.
  QTest::newRow("UTF-8 with a bad byte shows it as a byte")
      << QByteArray(
             "\xef\xbb\xbf"
             "a\xff")
      << QChar(0xFEFF) + QString::fromUtf8("a\U000F00FF");
  QTest::newRow("code page 932") << QByteArray("\x93\xfa\x96\x7b") << QString::fromUtf8("日本");
  // 0xC3 and 0xA9 are each a half-width katakana in code page 932, so these bytes are valid both
  // ways, and with no label the view takes code page 932.
  QTest::newRow("unlabelled UTF-8 that is also code page 932")
      << QByteArray("caf\xc3\xa9") << QString::fromUtf8("cafﾃｩ");
}

void RichEditTest::shownCharacters() {
  QFETCH(QByteArray, body);
  QFETCH(QString, shown);
  Window window;
  TRichEdit& view = *window.view;
  Load(view, body);
  Settle(view);
  QCOMPARE(view.PlainText(), shown);
  // CR LF is reduced to LF first; otherwise the second replacement would turn a CR LF in the body
  // into CR CR LF.
  QCOMPARE(Bytes(view.Text()), body.replace("\r\n", "\n").replace("\n", "\r\n"));
  // Cleared, the view shows code page 932 again.
  view.Clear();
  // These two bytes are not valid UTF-8, so they show as this character only if the view has gone
  // back to code page 932.
  Load(view, "\x93\xfa");
  QCOMPARE(view.PlainText(), QString::fromUtf8("日"));
}

void RichEditTest::copyPutsLfLineEndsAndKeepsEveryByteBetweenViews() {
  Window window;
  TRichEdit& source = *window.view;
  // A child of the window's widget but a local variable: declared after `window`, it is destroyed
  // first and leaves its parent before the parent deletes its children.
  TRichEdit target(&window.widget);
  target.resize(200, 100);
  const QByteArray bytes("a\xff\r\n\x93\xfa\r\n\x81");
  Load(source, bytes);
  Load(target, "charset=utf-8 \xc3\xa9\r\n");
  QTest::keySequence(&source, QKeySequence("Ctrl+A, Ctrl+C"));
  // The text offered to other programs has LF line ends, and the two bytes that form no character
  // appear as U+F0000 plus their value.
  QCOMPARE(QGuiApplication::clipboard()->text(), QString::fromUtf8("a\U000F00FF\n日\n\U000F0081"));
  target.SetCursorPosition(target.Text().size());
  QTest::keySequence(&target, QKeySequence("Ctrl+V"));
  // The double-byte character arrives as its two original bytes and is not converted to UTF-8,
  // although the target shows UTF-8.
  QCOMPARE(Bytes(target.Text()), QByteArray("charset=utf-8 \xc3\xa9\r\n") + bytes);

  // And back: a UTF-8 character and its line break reach the code page 932 view as bytes.
  target.SetSelection(14, 18);
  QTest::keySequence(&target, QKeySequence("Ctrl+C"));
  QCOMPARE(QGuiApplication::clipboard()->text(), QString::fromUtf8("é\n"));
  source.SetCursorPosition(0);
  QTest::keySequence(&source, QKeySequence("Ctrl+V"));
  QCOMPARE(Bytes(source.Text()), QByteArray("\xc3\xa9\r\n") + bytes);
}

// Screenshots of the view: a missing glyph would draw every control character as the same
// box; each one shows a box with its own name instead.
void RichEditTest::controlCharactersShowTheirNames() {
  Window window;
  window.after->setFocus();  // no caret in the picture
  TRichEdit& view = *window.view;
  QList<QImage> shown;
  for (char c = 0; c < 0x20; ++c) {
    if (c == '\t' || c == '\n' || c == '\r') continue;  // a tab stays a tab, the others break lines
    // Built from a count and a character, so that NUL gives a body of one byte and not an empty
    // one.
    Load(view, QByteArray(1, c));
    Settle(view);
    shown << Ink(view);
  }
  // The one control character above the range of the loop, which makes 30 pictures with the 29
  // taken there.
  Load(view, "\x7f");
  Settle(view);
  shown << Ink(view);
  for (qsizetype i = 0; i < shown.size(); ++i) {
    QVERIFY2(!shown[i].isNull(), qPrintable(QString::number(i)));
    // Comparing each picture only with the earlier ones covers every pair once, 435 in all.
    for (qsizetype j = 0; j < i; ++j)
      QVERIFY2(shown[i] != shown[j], qPrintable(QString::number(i)));
  }
  // A control character's box takes its own room: the text after it is not drawn over.
  Load(view, "a");
  Settle(view);
  const int a = Ink(view).width();
  Load(view, QByteArray("\x1b", 1));
  Settle(view);
  const int box = Ink(view).width();
  // Split because "a" is a hex digit and would be read as part of the escape.
  Load(view,
       "\x1b"
       "a");
  Settle(view);
  // If the letter were drawn over the box, the ink would be narrower than the two widths together;
  // a gap between them only makes it wider.
  QVERIFY(Ink(view).width() >= box + a);
}

}  // namespace pagesentry

// Creates a full QApplication before the test object, which widgets, focus and the clipboard all
// need.
QTEST_MAIN(pagesentry::RichEditTest)
#include "rich_edit_test.moc"
