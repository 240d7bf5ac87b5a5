// The window's text view, one widget class for the results view and the source view. The
// view shows and edits a TextViewModel: the code page 932 bytes are the content, and the
// widget lays out only the lines in sight, so a page of many megabytes loads, reads back
// and scrolls without the whole text ever being laid out or converted at once.
// Several lines, word wrap, scroll bars only when needed, selection hidden without focus,
// editable (Enter inserts a line break, Tab leaves the view), no text limit of its own.
// A plain body that is UTF-8 (ChooseDisplayEncoding) shows, types and copies as UTF-8;
// the bytes held stay the body's. A copy puts LF line ends on the clipboard as plain text
// and the exact bytes beside them, which a paste into either view takes.
// The widget keeps events, scrolling and painting; BlockLayouts (window/block_layouts.h)
// lays the text out and TextCursor (window/text_cursor.h) edits it.
#pragma once

#include <QAbstractScrollArea>
#include <QString>
#include <cstddef>
#include <memory>
#include <string_view>

#include "base/memory_stream.h"
#include "inspection/inspection.h"
#include "textview/source_view.h"

namespace pagesentry {

class TRichEdit final : public QAbstractScrollArea, public ResultsList, public SourceView {
  Q_OBJECT

 public:
  explicit TRichEdit(QWidget* parent = nullptr);
  ~TRichEdit() override;

  // Replaces the whole content with the bytes from the stream's position to its end: an
  // RTF document the reader takes is shown formatted, anything else as plain text with
  // every line break made CR LF. Throws EOutOfResources ("ストリームからの読み込みに失敗し
  // ました") when no load is possible; the view then holds what the failed load left.
  void LoadFromStream(MemoryStream& stream) override;

  // The whole text: code page 932, CR LF between lines, exactly as the view holds it (the
  // loaded bytes unchanged, typed text encoded). Valid until the view next changes.
  std::string_view Text() const noexcept override;

  // Appends one item on a line of its own at the end (PlanItemInsertion) and leaves the
  // insertion point right after it. Throws EOutOfResources ("RichEdit での行の挿入エラー")
  // when the view did not take the text so.
  void Append(std::string_view item) override;

  // Empties the view.
  void Clear() noexcept;

  // The insertion point (caret) and the selection, as byte offsets into Text().
  std::size_t CursorPosition() const noexcept;
  void SetCursorPosition(std::size_t offset);

  // The content as Unicode, decoded as the view shows it; decodes the whole text.
  QString PlainText() const;

  // The selection as byte offsets into Text(): [SelectionStart, SelectionEnd), empty when
  // nothing is selected (both then equal CursorPosition()). SetSelection selects from
  // `anchor` to `position` (either order) and puts the caret at `position`; offsets beyond
  // the text are clamped and offsets inside a character or line break move to its start.
  std::size_t SelectionStart() const noexcept;
  std::size_t SelectionEnd() const noexcept;
  void SetSelection(std::size_t anchor, std::size_t position);

  QSize sizeHint() const override;
  QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  void keyPressEvent(QKeyEvent* event) override;
  void inputMethodEvent(QInputMethodEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void timerEvent(QTimerEvent* event) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pagesentry
