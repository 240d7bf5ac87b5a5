// The text view widget: Qt's events, the scroll bar and painting over a BlockLayouts (the
// blocks laid out and their rows), a TextViewport (the rows in sight, caret and point
// geometry) and a TextCursor (caret, selection, edits, undo, clipboard). The inner State
// keeps the scroll bar in step with the viewport and implements the cursor's listener: a change of
// the text reaches the display in TextChanged, and running out of memory is answered in three
// places only: Follow rebuilds the display from the text (Reindex), CheckStep turns it into the
// failure a check reports, and the cursor refuses a user's step with a beep. After State
// come the public functions, then the event handlers in the order of the header.
#include "window/rich_edit.h"

#include <QApplication>
#include <QBasicTimer>
#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScopeGuard>
#include <QScrollBar>
#include <QStyleHints>
#include <QTextBoundaryFinder>
#include <algorithm>
#include <new>
#include <optional>
#include <string>

#include "base/failures.h"
#include "base/messages.h"
#include "textview/display_encoding.h"
#include "textview/text_view.h"
#include "window/block_layouts.h"
#include "window/control_pictures.h"
#include "window/text_cursor.h"
#include "window/text_viewport.h"

namespace pagesentry {
namespace {

constexpr qreal kLeftMargin = TextViewport::kLeftMargin;
constexpr qreal kTopMargin = TextViewport::kTopMargin;

// A selection taken by the input method's queries is decoded; beyond this many bytes it
// is not offered (an input method only looks at a few words around the caret).
constexpr std::size_t kImSelectionBytes = 4096;

}  // namespace

struct TRichEdit::State final : CursorListener {
  explicit State(TRichEdit* owner) : view(owner) {}

  TRichEdit* view;
  TextViewModel model;
  BlockLayouts layouts{model};
  TextCursor cursor{model, layouts, *this};

  TextViewport port{layouts};
  int syncing = 0;  // > 0 while the view sets its own scroll bar

  bool caret_shown = true;
  QBasicTimer blink;
  bool selecting = false;  // a mouse drag is selecting
  QString preedit;

  std::string_view Text() const { return model.Text(); }
  const LineIndex& Index() const { return layouts.Index(); }

  // Sets the scroll bar from the top row and the last page.
  void SyncScrollBar() {
    QScrollBar* bar = view->verticalScrollBar();
    ++syncing;
    bar->setRange(0, port.ScrollMaximum());
    const int line_height = std::max(1, view->fontMetrics().height());
    bar->setPageStep(std::max(1, view->viewport()->height() / line_height));
    bar->setSingleStep(1);
    bar->setValue(port.ScrollValue());
    --syncing;
  }

  // Brings the viewport up to date at the widget's size; called before anything that
  // needs geometry. Sets the scroll bar unless told not to (when the scroll bar is what
  // moved).
  void Prepare(bool sync = true) {
    port.SetSize(view->viewport()->width(), view->viewport()->height());
    port.Prepare(cursor.Caret());
    if (sync) SyncScrollBar();
  }

  void ScrollRows(int delta) {
    port.ScrollRows(delta);
    SyncScrollBar();
    view->viewport()->update();
  }

  void RestartBlink() {
    caret_shown = true;
    const int flash = QGuiApplication::styleHints()->cursorFlashTime();
    if (view->hasFocus() && flash > 0) {
      blink.start(flash / 2, view);
    } else {
      blink.stop();
    }
  }

  // --- Changes of the text and running out of memory ---------------------------------

  // Rebuilds the display from the text after a failure left it behind; when even that
  // cannot be had, the view is emptied.
  void Reindex() noexcept {
    try {
      layouts.Rebuild();
    } catch (const std::bad_alloc&) {
      model.Clear();
      layouts.RebuildEmpty();
    }
    cursor.Clamp();
    port.Reset();
    view->viewport()->update();
  }

  // Runs `step`, which changes the text and brings the display along; whatever failure
  // ends it, the display is rebuilt from the text the step left before the failure goes on.
  template <typename Step>
  void Follow(Step&& step) {
    try {
      step();
    } catch (...) {
      Reindex();
      throw;
    }
  }

  // Runs `step`, a check's change of the text; when memory runs out in it, the check
  // fails with `failure()` (the view's own failures pass as they are).
  template <typename Step>
  static void CheckStep(EOutOfResources (*failure)(), Step&& step) {
    try {
      step();
    } catch (const std::bad_alloc&) {
      throw failure();
    }
  }

  void TextChanged(std::size_t offset, std::size_t removed, std::size_t inserted) override {
    Follow([&] {
      port.TextChanged(layouts.Update(offset, removed, inserted));
      view->viewport()->update();
    });
  }

  void CursorMoved() override {
    RestartBlink();
    port.FollowCaret();
    view->viewport()->update();
  }

  void Refused() override { QApplication::beep(); }

  void ResetDisplay() {
    cursor.Reset();
    port.Reset();
    preedit.clear();
    ++syncing;
    view->verticalScrollBar()->setValue(0);
    --syncing;
    view->viewport()->update();
  }
};

TRichEdit::TRichEdit(QWidget* parent)
    : QAbstractScrollArea(parent), state_(std::make_unique<State>(this)) {
  setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_InputMethodEnabled);
  viewport()->setCursor(Qt::IBeamCursor);
  viewport()->setBackgroundRole(QPalette::Base);
  verticalScrollBar()->setRange(0, 0);
  horizontalScrollBar()->setRange(0, 0);  // lines wrap: nothing is ever wider than the view
  state_->layouts.SetFont(font());
}

TRichEdit::~TRichEdit() = default;

void TRichEdit::LoadFromStream(MemoryStream& stream) {
  State& s = *state_;
  const auto reset = qScopeGuard([&s] { s.ResetDisplay(); });
  State::CheckStep(failures::ViewLoadFailed, [&] {
    s.Follow([&] {
      // How the body shows is decided on the body as sent; a rich text is code page 932.
      const DisplayEncoding shown = ChooseDisplayEncoding(stream.Remaining());
      s.model.LoadFromStream(stream);
      s.layouts.SetEncoding(s.model.IsRich() ? DisplayEncoding::kCp932 : shown);
      s.layouts.Rebuild();
    });
  });
}

std::string_view TRichEdit::Text() const noexcept { return state_->Text(); }

void TRichEdit::Append(std::string_view item) {
  State& s = *state_;
  const std::size_t before = s.Text().size();
  s.model.Append(item);
  const std::size_t after = s.Text().size();
  State::CheckStep(failures::ViewInsertFailed, [&] { s.TextChanged(before, 0, after - before); });
  s.cursor.ForgetUndo();
  s.cursor.MoveTo(after, false);
  // The item is in sight once the view next paints; the results view shows the newest.
  if (s.cursor.Caret() != s.Text().size()) throw failures::ViewInsertFailed();
}

void TRichEdit::Clear() noexcept {
  State& s = *state_;
  s.model.Clear();
  s.layouts.SetEncoding(DisplayEncoding::kCp932);
  s.Reindex();
  s.ResetDisplay();
}

std::size_t TRichEdit::CursorPosition() const noexcept { return state_->cursor.Caret(); }

void TRichEdit::SetCursorPosition(std::size_t offset) { SetSelection(offset, offset); }

std::size_t TRichEdit::SelectionStart() const noexcept { return state_->cursor.SelStart(); }
std::size_t TRichEdit::SelectionEnd() const noexcept { return state_->cursor.SelEnd(); }

void TRichEdit::SetSelection(std::size_t anchor, std::size_t position) {
  State& s = *state_;
  if (s.layouts.Width() < 0) s.Prepare();
  const std::size_t from = s.layouts.Snap(anchor);
  s.cursor.Select(from, s.layouts.Snap(position));
}

QString TRichEdit::PlainText() const { return state_->cursor.Decoded(0, state_->Text().size()); }

QSize TRichEdit::sizeHint() const { return {256, 192}; }

bool TRichEdit::event(QEvent* event) {
  if (event->type() == QEvent::ShortcutOverride) {
    // Keys the view handles itself must reach it, not a shortcut of the window.
    auto* key = static_cast<QKeyEvent*>(event);
    const bool ours = key == QKeySequence::Copy || key == QKeySequence::Cut ||
                      key == QKeySequence::Paste || key == QKeySequence::Undo ||
                      key == QKeySequence::SelectAll || key == QKeySequence::Delete ||
                      key == QKeySequence::Backspace ||
                      (!key->text().isEmpty() && key->text()[0].isPrint() &&
                       !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier)));
    if (ours) {
      event->accept();
      return true;
    }
  }
  if (event->type() == QEvent::KeyPress) {
    // Tab and Shift+Tab leave the view; it never takes a tab as text.
    auto* key = static_cast<QKeyEvent*>(event);
    if (!(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) &&
        (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab)) {
      const bool forward = key->key() == Qt::Key_Tab && !(key->modifiers() & Qt::ShiftModifier);
      focusNextPrevChild(forward);
      return true;
    }
  }
  if (event->type() == QEvent::FontChange) {
    state_->layouts.SetFont(font());
    state_->layouts.SetWidth(-1);
    state_->port.RowsChanged();
    viewport()->update();
  }
  return QAbstractScrollArea::event(event);
}

void TRichEdit::paintEvent(QPaintEvent* /*event*/) {
  State& s = *state_;
  s.Prepare();
  BlockLayouts& layouts = s.layouts;
  const LineIndex& index = s.Index();
  QPainter painter(viewport());
  const bool focused = hasFocus();
  const std::size_t sel_start = s.cursor.SelStart();
  const std::size_t sel_end = s.cursor.SelEnd();
  const std::size_t caret = s.cursor.Caret();
  const std::size_t caret_block = index.BlockAt(caret);
  const QPalette& colors = palette();
  const qreal height = viewport()->height();

  const Row top = s.port.Top();
  qreal y = kTopMargin - layouts.Line(top).y();
  std::size_t block = top.block;
  for (; block < index.size() && y < height; ++block) {
    BlockLayout& laid = layouts.Layout(block);
    const std::size_t start = index.Start(block);
    const std::size_t end = index.End(block);
    const QPointF at(kLeftMargin, y);
    QList<QTextLayout::FormatRange> selections;
    if (focused && sel_start < sel_end && sel_start <= end && sel_end > start) {
      const int from = laid.Position(std::max(sel_start, start) - start);
      const int to = laid.Position(std::min(sel_end, end) - start);
      QTextLayout::FormatRange range;
      range.start = from;
      range.length = to - from;
      range.format.setBackground(colors.brush(QPalette::Highlight));
      range.format.setForeground(colors.brush(QPalette::HighlightedText));
      if (range.length > 0) selections.append(range);
      if (sel_end > end && block + 1 < index.size() && index.StartsLine(block + 1)) {
        // The selected line break shows as a space's width of highlight.
        const QTextLine last = laid.layout.lineAt(laid.Rows() - 1);
        painter.fillRect(QRectF(at.x() + last.naturalTextWidth(), y + last.y(),
                                fontMetrics().horizontalAdvance(u' '), last.height()),
                         colors.brush(QPalette::Highlight));
      }
    }
    painter.setPen(colors.color(QPalette::Text));
    laid.layout.draw(&painter, at, selections);
    for (const ControlPicture& picture : laid.pictures) {
      const QTextLine line = laid.layout.lineForTextPosition(picture.position);
      const qreal left = line.cursorToX(picture.position);
      const qreal right = line.cursorToX(picture.position + 1);
      const bool selected = !selections.isEmpty() && picture.position >= selections[0].start &&
                            picture.position < selections[0].start + selections[0].length;
      DrawControlPicture(
          painter, QRectF(at.x() + left, y + line.y(), right - left, line.height()), picture.code,
          colors.color(selected ? QPalette::HighlightedText : QPalette::Text), font());
    }
    if (block == caret_block && focused && s.caret_shown && s.preedit.isEmpty()) {
      laid.layout.drawCursor(&painter, at, laid.Position(caret - start), 1);
    }
    y += laid.height;
  }

  if (focused && !s.preedit.isEmpty()) {
    if (const std::optional<QRectF> caret_rect = s.port.CaretRect(caret)) {
      // The input method's text being composed, drawn over the text at the caret.
      QFont font = this->font();
      font.setUnderline(true);
      const QFontMetricsF metrics(font);
      const QRectF box(caret_rect->topLeft(),
                       QSizeF(metrics.horizontalAdvance(s.preedit) + 1, caret_rect->height()));
      painter.fillRect(box, colors.brush(QPalette::Base));
      painter.setFont(font);
      painter.drawText(box, Qt::AlignLeft | Qt::AlignVCenter, s.preedit);
    }
  }
  layouts.Trim(top.block, block, caret_block);
  // Blocks laid out for the first time may have changed the rows before the end.
  s.SyncScrollBar();
}

void TRichEdit::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  state_->port.RowsChanged();
  viewport()->update();
}

void TRichEdit::scrollContentsBy(int /*dx*/, int /*dy*/) {
  State& s = *state_;
  if (s.syncing > 0) return;
  s.Prepare(false);
  const QScrollBar* bar = verticalScrollBar();
  const int value = bar->value();
  s.port.ScrollTo(value, value >= bar->maximum());
  viewport()->update();
}

void TRichEdit::keyPressEvent(QKeyEvent* event) {
  State& s = *state_;
  s.Prepare();
  BlockLayouts& layouts = s.layouts;
  TextCursor& cursor = s.cursor;
  const std::size_t caret = cursor.Caret();
  const bool shift = event->modifiers() & Qt::ShiftModifier;
  const bool ctrl = event->modifiers() & Qt::ControlModifier;
  const int key = event->key();

  // Clipboard keys of the platform's edit controls, whatever the desktop's key scheme.
  if (event == QKeySequence::Copy || (ctrl && !shift && key == Qt::Key_Insert)) {
    cursor.Copy();
  } else if (event == QKeySequence::Cut || (shift && !ctrl && key == Qt::Key_Delete)) {
    cursor.Cut();
  } else if (event == QKeySequence::Paste || (shift && !ctrl && key == Qt::Key_Insert)) {
    cursor.Paste();
  } else if (event == QKeySequence::Undo) {
    cursor.Undo();
  } else if (event == QKeySequence::SelectAll) {
    cursor.SelectAll();
  } else if (key == Qt::Key_Return || key == Qt::Key_Enter) {
    cursor.ReplaceSelection("\r\n", true);
  } else if (key == Qt::Key_Backspace) {
    if (cursor.HasSelection()) {
      cursor.DeleteSelection();
    } else {
      const std::size_t from = ctrl ? layouts.PrevWord(caret) : layouts.Prev(caret);
      cursor.Edit(from, caret - from, {}, false);
    }
  } else if (key == Qt::Key_Delete) {
    if (cursor.HasSelection()) {
      cursor.DeleteSelection();
    } else {
      const std::size_t to = ctrl ? layouts.NextWord(caret) : layouts.Next(caret);
      cursor.Edit(caret, to - caret, {}, false);
    }
  } else if (key == Qt::Key_Left || key == Qt::Key_Right) {
    const bool right = key == Qt::Key_Right;
    if (!shift && !ctrl && cursor.HasSelection()) {
      cursor.MoveTo(right ? cursor.SelEnd() : cursor.SelStart(), false);
    } else if (ctrl) {
      cursor.MoveTo(right ? layouts.NextWord(caret) : layouts.PrevWord(caret), shift);
    } else {
      cursor.MoveTo(right ? layouts.Next(caret) : layouts.Prev(caret), shift);
    }
  } else if (key == Qt::Key_Up || key == Qt::Key_Down || key == Qt::Key_PageUp ||
             key == Qt::Key_PageDown) {
    if (cursor.WantedX() < 0) cursor.SetWantedX(s.port.CaretX(caret));
    const bool down = key == Qt::Key_Down || key == Qt::Key_PageDown;
    const bool page = key == Qt::Key_PageUp || key == Qt::Key_PageDown;
    const int steps = page ? std::max(1, s.port.RowsInSight() - 1) : 1;
    Row row = layouts.RowOf(caret);
    int moved = 0;
    while (moved < steps && (down ? layouts.NextRow(row) : layouts.PrevRow(row))) ++moved;
    if (page) s.ScrollRows(down ? moved : -moved);
    const std::size_t target = moved > 0 ? layouts.OffsetAtX(row, cursor.WantedX())
                               : down    ? s.Text().size()
                                         : 0;
    if (moved > 0 || page) cursor.MoveTo(target, shift, true);
  } else if (key == Qt::Key_Home || key == Qt::Key_End) {
    const bool end = key == Qt::Key_End;
    if (ctrl) {
      cursor.MoveTo(end ? s.Text().size() : 0, shift);
    } else {
      const Row row = layouts.RowOf(caret);
      const QTextLine line = layouts.Line(row);
      cursor.MoveTo(end ? layouts.OffsetAtX(row, line.naturalTextWidth() + 1)
                        : layouts.OffsetIn(row, line.textStart()),
                    shift);
    }
  } else if (!event->text().isEmpty() && event->text()[0].isPrint() &&
             !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
    cursor.Type(event->text());
  } else {
    event->ignore();
    return;
  }
  event->accept();
}

void TRichEdit::inputMethodEvent(QInputMethodEvent* event) {
  State& s = *state_;
  if (!event->commitString().isEmpty()) s.cursor.Type(event->commitString());
  s.preedit = event->preeditString();
  viewport()->update();
  event->accept();
}

QVariant TRichEdit::inputMethodQuery(Qt::InputMethodQuery query) const {
  State& s = *state_;
  const TextCursor& cursor = s.cursor;
  switch (query) {
    case Qt::ImEnabled:
      return true;
    case Qt::ImHints:
      return int(Qt::ImhMultiLine);
    case Qt::ImFont:
      return font();
    case Qt::ImCursorRectangle: {
      s.Prepare();
      const QRectF caret =
          s.port.CaretRect(cursor.Caret())
              .value_or(QRectF(kLeftMargin, kTopMargin, 1, fontMetrics().height()));
      return caret.translated(viewport()->geometry().topLeft()).toAlignedRect();
    }
    case Qt::ImCursorPosition:
    case Qt::ImAnchorPosition: {
      s.Prepare();
      const std::size_t at = query == Qt::ImCursorPosition ? cursor.Caret() : cursor.Anchor();
      const LineIndex& index = s.Index();
      const std::size_t block = index.BlockAt(cursor.Caret());
      const std::size_t clamped =
          std::clamp(at, index.Start(block), index.End(block)) - index.Start(block);
      return s.layouts.Layout(block).Position(clamped);
    }
    case Qt::ImSurroundingText: {
      s.Prepare();
      return s.layouts.Layout(s.Index().BlockAt(cursor.Caret())).layout.text();
    }
    case Qt::ImCurrentSelection: {
      const std::size_t length = cursor.SelEnd() - cursor.SelStart();
      return length <= kImSelectionBytes ? cursor.Decoded(cursor.SelStart(), length) : QString();
    }
    default:
      return QAbstractScrollArea::inputMethodQuery(query);
  }
}

void TRichEdit::mousePressEvent(QMouseEvent* event) {
  State& s = *state_;
  if (event->button() != Qt::LeftButton) return;
  s.Prepare();
  const bool extend = event->modifiers() & Qt::ShiftModifier;
  s.cursor.MoveTo(s.port.OffsetAt(event->position()), extend);
  s.selecting = true;
}

void TRichEdit::mouseMoveEvent(QMouseEvent* event) {
  State& s = *state_;
  if (!s.selecting || !(event->buttons() & Qt::LeftButton)) return;
  s.Prepare();
  // Dragging past an edge scrolls a row per move.
  if (event->position().y() < 0) s.ScrollRows(-1);
  if (event->position().y() >= viewport()->height()) s.ScrollRows(1);
  s.cursor.MoveTo(s.port.OffsetAt(event->position()), true);
}

void TRichEdit::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) state_->selecting = false;
}

void TRichEdit::mouseDoubleClickEvent(QMouseEvent* event) {
  State& s = *state_;
  if (event->button() != Qt::LeftButton) return;
  s.Prepare();
  const std::size_t offset = s.port.OffsetAt(event->position());
  const std::size_t block = s.Index().BlockAt(offset);
  BlockLayout& laid = s.layouts.Layout(block);
  const QString& text = laid.layout.text();
  if (text.isEmpty()) return;
  int at = std::min(laid.Position(offset - s.Index().Start(block)), int(text.size()) - 1);
  QTextBoundaryFinder words(QTextBoundaryFinder::Word, text);
  words.setPosition(at);
  const int from = words.isAtBoundary() ? at : int(words.toPreviousBoundary());
  words.setPosition(at);
  qsizetype to = words.toNextBoundary();
  if (to < 0) to = text.size();
  const std::size_t word_start = s.layouts.OffsetIn({block, 0}, std::max(from, 0));
  s.cursor.Select(word_start, s.layouts.OffsetIn({block, 0}, int(to)));
  s.selecting = false;
}

void TRichEdit::contextMenuEvent(QContextMenuEvent* event) {
  State& s = *state_;
  TextCursor& cursor = s.cursor;
  const bool selected = cursor.HasSelection();
  QMenu menu(this);
  menu.addAction(QStringLiteral("元に戻す(&U)"), this, [&cursor] { cursor.Undo(); })
      ->setEnabled(cursor.CanUndo());
  menu.addSeparator();
  menu.addAction(QStringLiteral("切り取り(&T)"), this, [&cursor] { cursor.Cut(); })
      ->setEnabled(selected);
  menu.addAction(QStringLiteral("コピー(&C)"), this, [&cursor] { cursor.Copy(); })
      ->setEnabled(selected);
  menu.addAction(QStringLiteral("貼り付け(&P)"), this, [&cursor] { cursor.Paste(); })
      ->setEnabled(TextCursor::CanPaste());
  menu.addAction(QStringLiteral("削除(&D)"), this, [&cursor] { cursor.DeleteSelection(); })
      ->setEnabled(selected);
  menu.addSeparator();
  menu.addAction(QStringLiteral("すべて選択(&A)"), this, [&cursor] { cursor.SelectAll(); })
      ->setEnabled(!s.Text().empty());
  menu.exec(event->globalPos());
}

void TRichEdit::focusInEvent(QFocusEvent* event) {
  QAbstractScrollArea::focusInEvent(event);
  state_->RestartBlink();
  viewport()->update();
}

void TRichEdit::focusOutEvent(QFocusEvent* event) {
  QAbstractScrollArea::focusOutEvent(event);
  state_->blink.stop();
  state_->selecting = false;
  viewport()->update();
}

void TRichEdit::timerEvent(QTimerEvent* event) {
  State& s = *state_;
  if (event->timerId() != s.blink.timerId()) {
    QAbstractScrollArea::timerEvent(event);
    return;
  }
  s.caret_shown = !s.caret_shown;
  viewport()->update();
}

}  // namespace pagesentry
