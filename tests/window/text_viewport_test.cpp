// The text view's viewport on its own, with no widget: the last page, scrolling by rows
// and by the scroll bar, the caret brought into sight from above and below, and the
// offsets and caret rectangles of points in sight. A text of 100 short lines in a view
// ten and a half rows high, so every row is one line and one block, and the eleventh row
// shows in part.
#include "window/text_viewport.h"

#include <QFontDatabase>
#include <QTest>
#include <string>

#include "textview/text_view.h"
#include "window/block_layouts.h"

namespace pagesentry {
namespace {

constexpr int kLines = 100;
constexpr int kRowsInView = 10;
constexpr std::size_t kLineBytes = 6;  // "line" and CR LF

// The offset of the start of line `line`.
std::size_t LineStart(int line) { return static_cast<std::size_t>(line) * kLineBytes; }

// A viewport over kLines lines, ten and a half rows high, prepared with the caret at the
// start.
struct Fixture {
  TextViewModel model;
  BlockLayouts layouts{model};
  TextViewport port{layouts};
  qreal row_height = 0;

  Fixture() {
    std::string text;
    for (int i = 0; i < kLines; ++i) text += i + 1 < kLines ? "line\r\n" : "line";
    model.SetText(text);
    layouts.SetFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    layouts.Rebuild();
    port.SetSize(300, 1000);
    port.Prepare(0);
    row_height = layouts.RowHeight({0, 0});
    port.SetSize(300,
                 static_cast<int>(TextViewport::kTopMargin + (kRowsInView + 0.5) * row_height));
    port.RowsChanged();
    port.Prepare(0);
  }
};

}  // namespace

class TextViewportTest : public QObject {
  Q_OBJECT

 private slots:
  void scrolling_data();
  void scrolling();
  void caretComesIntoSight_data();
  void caretComesIntoSight();
  void pointsAndCaretInSight();
};

// Each row: where the view stands first (a scroll bar value), one move, the top row after.
void TextViewportTest::scrolling_data() {
  QTest::addColumn<int>("from");
  QTest::addColumn<QString>("move");
  QTest::addColumn<int>("amount");
  QTest::addColumn<int>("top");
  const int last_page = kLines - kRowsInView;
  QTest::newRow("rows down") << 0 << "rows" << 3 << 3;
  QTest::newRow("rows down stop at the last page") << 0 << "rows" << 1000 << last_page;
  QTest::newRow("rows up") << 50 << "rows" << -5 << 45;
  QTest::newRow("rows up stop at the first row") << 2 << "rows" << -5 << 0;
  QTest::newRow("scroll bar value") << 0 << "to" << 42 << 42;
  QTest::newRow("scroll bar beyond the last page") << 0 << "to" << 95 << last_page;
  QTest::newRow("scroll bar at its end") << 0 << "end" << 0 << last_page;
}

void TextViewportTest::scrolling() {
  QFETCH(int, from);
  QFETCH(QString, move);
  QFETCH(int, amount);
  QFETCH(int, top);
  Fixture f;
  QCOMPARE(f.port.LastPage(), (Row{kLines - kRowsInView, 0}));
  QCOMPARE(f.port.ScrollMaximum(), kLines - kRowsInView);
  f.port.ScrollTo(from, false);
  if (move == "rows") f.port.ScrollRows(amount);
  if (move == "to") f.port.ScrollTo(amount, false);
  if (move == "end") f.port.ScrollTo(0, true);
  QCOMPARE(f.port.Top(), (Row{static_cast<std::size_t>(top), 0}));
  QCOMPARE(f.port.ScrollValue(), top);
  QCOMPARE(f.port.RowsInSight(), kRowsInView);
}

// Each row: the top row, the caret's line, the top row once the caret is followed.
void TextViewportTest::caretComesIntoSight_data() {
  QTest::addColumn<int>("top");
  QTest::addColumn<int>("caretLine");
  QTest::addColumn<int>("topAfter");
  QTest::newRow("in sight: nothing moves") << 20 << 25 << 20;
  QTest::newRow("last row in sight") << 20 << 29 << 20;
  QTest::newRow("below: to the bottom row") << 20 << 50 << 41;
  QTest::newRow("just below") << 20 << 30 << 21;
  QTest::newRow("above: to the top row") << 60 << 12 << 12;
  QTest::newRow("at the end") << 0 << kLines - 1 << kLines - kRowsInView;
}

void TextViewportTest::caretComesIntoSight() {
  QFETCH(int, top);
  QFETCH(int, caretLine);
  QFETCH(int, topAfter);
  Fixture f;
  f.port.ScrollTo(top, false);
  const std::size_t caret = LineStart(caretLine) + 2;
  f.port.Prepare(caret);  // without FollowCaret the view stays
  QCOMPARE(f.port.Top(), (Row{static_cast<std::size_t>(top), 0}));
  f.port.FollowCaret();
  f.port.Prepare(caret);
  QCOMPARE(f.port.Top(), (Row{static_cast<std::size_t>(topAfter), 0}));
  QVERIFY(f.port.CaretRect(caret).has_value());
}

void TextViewportTest::pointsAndCaretInSight() {
  Fixture f;
  f.port.ScrollTo(30, false);
  const qreal h = f.row_height;
  const qreal top = TextViewport::kTopMargin;
  // A point names the row under it; points above and below the view its first and last.
  QCOMPARE(f.port.OffsetAt({0, top + 2 * h + 1}), LineStart(32));
  QCOMPARE(f.port.OffsetAt({0, -50}), LineStart(30));
  QCOMPARE(f.port.OffsetAt({0, top + 100 * h}), LineStart(40));
  QCOMPARE(f.port.OffsetAt({1000, top + 1}), LineStart(30) + 4);  // a row's end
  // The caret's rectangle: in sight (the row shown in part too), one row high at its row.
  const std::optional<QRectF> rect = f.port.CaretRect(LineStart(33));
  QVERIFY(rect.has_value());
  QCOMPARE(rect->y(), top + 3 * h);
  QCOMPARE(rect->height(), h);
  QCOMPARE(rect->x(), TextViewport::kLeftMargin + f.port.CaretX(LineStart(33)));
  QVERIFY(f.port.CaretRect(LineStart(40)).has_value());
  QVERIFY(!f.port.CaretRect(LineStart(29)).has_value());
  QVERIFY(!f.port.CaretRect(LineStart(41)).has_value());
  // The view's last row at the text's end: the point beyond the text finds it.
  f.port.ScrollTo(0, true);
  QCOMPARE(f.port.OffsetAt({1000, top + 100 * h}), f.model.Text().size());
}

}  // namespace pagesentry

QTEST_MAIN(pagesentry::TextViewportTest)
#include "text_viewport_test.moc"
