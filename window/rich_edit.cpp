#include "window/rich_edit.h"

#include <QApplication>
#include <QBasicTimer>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyleHints>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/failures.h"
#include "base/messages.h"
#include "codec/cp932.h"
#include "textview/line_index.h"
#include "textview/row_counts.h"
#include "textview/text_view.h"

namespace pagesentry {
namespace {

// Room between the frame and the text, in pixels, as the platform's edit controls leave.
constexpr qreal kLeftMargin = 2;
constexpr qreal kRightMargin = 2;
constexpr qreal kTopMargin = 1;

// Layouts kept for blocks out of sight, so that scrolling back and forth does not lay the
// same blocks out again; each holds at most kBlockBytes of text.
constexpr std::size_t kCachedLayouts = 256;

// A selection taken by the input method's queries is decoded; beyond this many bytes it
// is not offered (an input method only looks at a few words around the caret).
constexpr std::size_t kImSelectionBytes = 4096;

bool IsEscape(char32_t c) { return c >= cp932::kEscapeBase && c <= cp932::kEscapeBase + 0xFF; }

// What the view shows for a character: bytes that form no character as U+FFFD, control
// characters as their visible pictures (U+2400 ...), so that no byte of the text is
// invisible; a tab stays a tab.
char16_t DisplayUnit(char32_t c) {
  if (IsEscape(c) || c > 0xFFFF) return u'\uFFFD';
  if (c < 0x20 && c != u'\t') return static_cast<char16_t>(0x2400 + c);
  if (c == 0x7F) return u'\u2421';
  return static_cast<char16_t>(c);
}

QString ToQString(const std::u16string& text) {
  return QString(reinterpret_cast<const QChar*>(text.data()), static_cast<qsizetype>(text.size()));
}

std::u16string_view ToU16(const QString& text) {
  return {reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())};
}

// Text from the clipboard or an input method as the view stores it: code page 932, every
// line break (CR LF, CR, LF, U+2028, U+2029) made CR LF.
std::string EncodeTyped(const QString& text) {
  QString normal;
  normal.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    if (c == u'\r' || c == u'\n' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator) {
      if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
      normal += u"\r\n";
    } else {
      normal += c;
    }
  }
  return cp932::EncodeFromUtf16(ToU16(normal));
}

// One block laid out at the view's width: its text as shown (one UTF-16 unit per
// character) and where each character starts in the block's bytes.
struct BlockLayout {
  QTextLayout layout;
  std::vector<std::uint32_t> offsets;  // byte offset of each UTF-16 position, and of the end
  qreal height = 0;

  // The UTF-16 position of a byte offset within the block (a character's start; an offset
  // inside a character gives the character's start).
  int Position(std::size_t byte) const {
    const auto it = std::upper_bound(offsets.begin(), offsets.end(), byte);
    return static_cast<int>(it - offsets.begin()) - 1;
  }
  int Rows() const { return layout.lineCount(); }
};

// A row of the view: line `line` of block `block`'s layout.
struct Row {
  std::size_t block = 0;
  int line = 0;
  friend bool operator==(const Row&, const Row&) = default;
  friend bool operator<(const Row& a, const Row& b) {
    return a.block < b.block || (a.block == b.block && a.line < b.line);
  }
};

// The last edit, for a single level of undo: `inserted` bytes at `offset` replaced
// `removed`. Undoing swaps them, so a second undo redoes.
struct UndoStep {
  bool valid = false;
  bool typing = false;  // typed characters: the next typed one joins this step
  std::size_t offset = 0;
  std::size_t inserted = 0;
  std::string removed;
};

}  // namespace

struct TRichEdit::State {
  explicit State(TRichEdit* owner) : view(owner) {}

  TRichEdit* view;
  TextViewModel model;
  LineIndex index;
  RowCounts rows;  // of each block at layout_width; one while not laid out
  std::unordered_map<std::size_t, std::unique_ptr<BlockLayout>> layouts;
  qreal layout_width = -1;

  Row top;        // the first row in sight
  Row last_page;  // the top row when the view is scrolled to the end
  std::size_t caret = 0;
  std::size_t anchor = 0;
  qreal wanted_x = -1;  // where up and down aim, kept across rows of other lengths
  bool scroll_to_caret = false;
  bool range_dirty = true;
  int syncing = 0;  // > 0 while the view sets its own scroll bar

  bool caret_shown = true;
  QBasicTimer blink;
  bool selecting = false;  // a mouse drag is selecting
  QString preedit;
  UndoStep undo;

  std::string_view Text() const { return model.Text(); }
  std::size_t SelStart() const { return std::min(caret, anchor); }
  std::size_t SelEnd() const { return std::max(caret, anchor); }
  qreal ViewHeight() const { return std::max<qreal>(view->viewport()->height() - kTopMargin, 1); }

  // --- Layout ------------------------------------------------------------------------

  BlockLayout& Layout(std::size_t block) {
    auto found = layouts.find(block);
    if (found != layouts.end()) return *found->second;
    auto laid = std::make_unique<BlockLayout>();
    const std::size_t start = index.Start(block);
    const std::string_view bytes = Text().substr(start, index.End(block) - start);
    const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::u32string chars = cp932::Decode(bytes);
    QString shown(static_cast<qsizetype>(chars.size()), Qt::Uninitialized);
    QChar* out = shown.data();
    laid->offsets.reserve(chars.size() + 1);
    std::uint32_t at = 0;
    for (const char32_t c : chars) {
      laid->offsets.push_back(at);
      *out++ = QChar(DisplayUnit(c));
      at += !IsEscape(c) && cp932::IsLeadByte(raw[at]) ? 2 : 1;
    }
    laid->offsets.push_back(at);

    QTextLayout& layout = laid->layout;
    layout.setText(shown);
    layout.setFont(view->font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    if (model.IsRich()) layout.setFormats(Formats(*laid, start, start + bytes.size()));
    layout.setCacheEnabled(true);
    layout.beginLayout();
    qreal y = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(layout_width);
      line.setPosition(QPointF(0, y));
      y += line.height();
    }
    layout.endLayout();
    laid->height = y;

    rows.Set(block, laid->Rows());
    return *layouts.emplace(block, std::move(laid)).first->second;
  }

  // The character formats of a rich text's runs over bytes [start, end) of the text.
  QList<QTextLayout::FormatRange> Formats(const BlockLayout& laid, std::size_t start,
                                          std::size_t end) const {
    QList<QTextLayout::FormatRange> formats;
    const std::vector<TextRun>& runs = model.Runs();
    auto run = std::partition_point(runs.begin(), runs.end(),
                                    [&](const TextRun& r) { return r.offset + r.length <= start; });
    for (; run != runs.end() && run->offset < end; ++run) {
      QTextCharFormat format;
      if (run->bold) format.setFontWeight(QFont::Bold);
      if (run->italic) format.setFontItalic(true);
      if (run->underline) format.setFontUnderline(true);
      if (run->font_size_half_points > 0) format.setFontPointSize(run->font_size_half_points / 2.0);
      if (run->color) format.setForeground(QColor(QRgb(*run->color)));
      if (format.properties().isEmpty()) continue;
      const int from = laid.Position(std::max(run->offset, start) - start);
      const int to = laid.Position(std::min(run->offset + run->length, end) - start);
      if (to > from) formats.append({from, to - from, format});
    }
    return formats;
  }

  // Forgets every layout, as after a change of width or font.
  void ForgetLayouts() {
    layouts.clear();
    rows.Reset(index.size());
    range_dirty = true;
  }

  // Drops cached layouts out of sight once there are too many.
  void TrimLayouts(std::size_t first_seen, std::size_t last_seen) {
    if (layouts.size() <= kCachedLayouts) return;
    const std::size_t caret_block = index.BlockAt(caret);
    for (auto it = layouts.begin(); it != layouts.end();) {
      const bool keep =
          (it->first >= first_seen && it->first <= last_seen) || it->first == caret_block;
      it = keep ? std::next(it) : layouts.erase(it);
    }
  }

  // --- Rows --------------------------------------------------------------------------

  QTextLine Line(Row row) { return Layout(row.block).layout.lineAt(row.line); }
  qreal RowHeight(Row row) { return Line(row).height(); }

  bool NextRow(Row& row) {
    if (row.line + 1 < Layout(row.block).Rows()) {
      ++row.line;
      return true;
    }
    if (row.block + 1 >= index.size()) return false;
    row = {row.block + 1, 0};
    return true;
  }
  bool PrevRow(Row& row) {
    if (row.line > 0) {
      --row.line;
      return true;
    }
    if (row.block == 0) return false;
    row.block -= 1;
    row.line = Layout(row.block).Rows() - 1;
    return true;
  }

  // The row that shows byte offset `offset`, and its UTF-16 position in its block.
  Row RowOf(std::size_t offset, int* position = nullptr) {
    const std::size_t block = index.BlockAt(offset);
    BlockLayout& laid = Layout(block);
    const int at = laid.Position(offset - index.Start(block));
    if (position) *position = at;
    return {block, laid.layout.lineForTextPosition(at).lineNumber()};
  }

  std::size_t OffsetIn(Row row, int position) {
    return index.Start(row.block) + Layout(row.block).offsets[static_cast<std::size_t>(position)];
  }

  // The offset in `row` nearest to x; never the end of a row that wraps, which shows at
  // the start of the next row.
  std::size_t OffsetAtX(Row row, qreal x) {
    const QTextLine line = Line(row);
    int at = line.xToCursor(x - kLeftMargin);
    const int row_end = line.textStart() + line.textLength();
    if (at >= row_end && row.line + 1 < Layout(row.block).Rows())
      at = std::max(row_end - 1, line.textStart());
    return OffsetIn(row, at);
  }

  // --- Scrolling ---------------------------------------------------------------------

  // The earliest row from which the rows down to `bottom` all fit in the view.
  Row TopRowShowing(Row bottom) {
    Row row = bottom;
    qreal used = RowHeight(row);
    for (Row prev = row; PrevRow(prev);) {
      const qreal height = RowHeight(prev);
      if (used + height > ViewHeight()) break;
      used += height;
      row = prev;
    }
    return row;
  }

  // Finds the top row of the last page: the earliest row from which the rest fits.
  void ComputeLastPage() {
    last_page = TopRowShowing(Row{index.size() - 1, Layout(index.size() - 1).Rows() - 1});
    range_dirty = false;
  }

  void ClampTop() {
    if (top.block >= index.size()) top = {index.size() - 1, 0};
    top.line = std::clamp(top.line, 0, Layout(top.block).Rows() - 1);
    if (last_page < top) top = last_page;
  }

  static int ClampToInt(std::int64_t v) {
    return static_cast<int>(std::min<std::int64_t>(v, INT_MAX));
  }

  // Sets the scroll bar from the top row and the last page.
  void SyncScrollBar() {
    QScrollBar* bar = view->verticalScrollBar();
    ++syncing;
    bar->setRange(0, ClampToInt(rows.Prefix(last_page.block) + last_page.line));
    const int line_height = std::max(1, view->fontMetrics().height());
    bar->setPageStep(std::max(1, view->viewport()->height() / line_height));
    bar->setSingleStep(1);
    bar->setValue(ClampToInt(rows.Prefix(top.block) + top.line));
    --syncing;
  }

  // Brings layout, scroll range and top row up to date; called before anything that
  // needs geometry. Costs O(rows in sight). Sets the scroll bar unless told not to (when
  // the scroll bar is what moved).
  void Prepare(bool sync = true) {
    const qreal width = std::max<qreal>(view->viewport()->width() - kLeftMargin - kRightMargin, 1);
    if (width != layout_width) {
      // Keep the first character in sight in sight across the new wrapping.
      std::size_t first_shown = index.Start(top.block);
      if (layouts.count(top.block) && top.line < Layout(top.block).Rows()) {
        first_shown = OffsetIn(top, Line(top).textStart());
      }
      layout_width = width;
      ForgetLayouts();
      top = RowOf(first_shown);
    }
    if (range_dirty) ComputeLastPage();
    ClampTop();
    if (scroll_to_caret) {
      scroll_to_caret = false;
      EnsureCaretVisible();
    }
    if (sync) SyncScrollBar();
  }

  void EnsureCaretVisible() {
    const Row target = RowOf(caret);
    if (target < top) {
      top = target;
      return;
    }
    // In sight when it is reached from the top within the view's height.
    qreal y = 0;
    for (Row row = top;;) {
      const qreal height = RowHeight(row);
      if (row == target) {
        if (y + height <= ViewHeight() || row == top) return;
        break;
      }
      y += height;
      if (y >= ViewHeight() || !NextRow(row)) break;
    }
    // Below: bring it to the bottom row.
    top = TopRowShowing(target);
    ClampTop();
  }

  void ScrollRows(int delta) {
    for (; delta > 0 && top < last_page; --delta) NextRow(top);
    for (; delta < 0 && PrevRow(top); ++delta) {
    }
    ClampTop();
    SyncScrollBar();
    view->viewport()->update();
  }

  // Rows that fit in the view from the top row, at least one.
  int RowsInSight() {
    int count = 0;
    qreal y = 0;
    for (Row row = top;;) {
      y += RowHeight(row);
      if (y > ViewHeight() && count > 0) break;
      ++count;
      if (!NextRow(row)) break;
    }
    return count;
  }

  // --- Positions ---------------------------------------------------------------------

  // The nearest caret position at or before `offset`: a character's start, never inside
  // a line break.
  std::size_t Snap(std::size_t offset) {
    offset = std::min(offset, Text().size());
    const std::size_t block = index.BlockAt(offset);
    const std::size_t start = index.Start(block);
    const std::size_t end = index.End(block);
    if (offset >= end) return end;
    const BlockLayout& laid = Layout(block);
    return start + laid.offsets[static_cast<std::size_t>(laid.Position(offset - start))];
  }

  // One character on; a line break counts as one.
  std::size_t Next(std::size_t offset) {
    const std::size_t block = index.BlockAt(offset);
    const std::size_t start = index.Start(block);
    if (offset < index.End(block)) {
      const BlockLayout& laid = Layout(block);
      return start + laid.offsets[static_cast<std::size_t>(laid.Position(offset - start)) + 1];
    }
    return block + 1 < index.size() ? index.Start(block + 1) : offset;
  }

  // One character back; a line break counts as one.
  std::size_t Prev(std::size_t offset) {
    const std::size_t block = index.BlockAt(offset);
    const std::size_t start = index.Start(block);
    if (offset > start) {
      const BlockLayout& laid = Layout(block);
      return start + laid.offsets[static_cast<std::size_t>(laid.Position(offset - start) - 1)];
    }
    if (block == 0) return 0;
    if (index.StartsLine(block)) return index.End(block - 1);
    const BlockLayout& laid = Layout(block - 1);
    return index.Start(block - 1) + laid.offsets[laid.offsets.size() - 2];
  }

  std::size_t NextWord(std::size_t offset) {
    const std::size_t block = index.BlockAt(offset);
    if (offset >= index.End(block)) return Next(offset);
    BlockLayout& laid = Layout(block);
    const int at = laid.Position(offset - index.Start(block));
    return OffsetIn({block, 0}, laid.layout.nextCursorPosition(at, QTextLayout::SkipWords));
  }

  std::size_t PrevWord(std::size_t offset) {
    const std::size_t block = index.BlockAt(offset);
    if (offset <= index.Start(block)) return Prev(offset);
    BlockLayout& laid = Layout(block);
    const int at = laid.Position(offset - index.Start(block));
    return OffsetIn({block, 0}, laid.layout.previousCursorPosition(at, QTextLayout::SkipWords));
  }

  qreal CaretX() {
    int at = 0;
    const Row row = RowOf(caret, &at);
    return Line(row).cursorToX(at) + kLeftMargin;
  }

  // The offset under a point of the viewport; points beyond the text give its nearest row.
  std::size_t OffsetAt(QPointF point) {
    const qreal py = std::clamp<qreal>(point.y(), 0, view->viewport()->height() - 1);
    qreal y = kTopMargin;
    for (Row row = top;;) {
      const qreal height = RowHeight(row);
      Row next = row;
      if (py < y + height || !NextRow(next)) return OffsetAtX(row, point.x());
      y += height;
      row = next;
    }
  }

  // The caret's rectangle in viewport coordinates, when its row is in sight.
  std::optional<QRectF> CaretRect() {
    int at = 0;
    const Row target = RowOf(caret, &at);
    if (target < top) return std::nullopt;
    qreal y = kTopMargin;
    for (Row row = top;;) {
      const QTextLine line = Line(row);
      if (row == target) {
        return QRectF(line.cursorToX(at) + kLeftMargin, y, 1, line.height());
      }
      y += line.height();
      if (y >= view->viewport()->height() || !NextRow(row)) return std::nullopt;
    }
  }

  // --- Editing -----------------------------------------------------------------------

  void MoveCaret(std::size_t offset, bool extend, bool keep_x = false) {
    caret = offset;
    if (!extend) anchor = offset;
    if (!keep_x) wanted_x = -1;
    RestartBlink();
    scroll_to_caret = true;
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

  // Rebuilds the display after a failure left the index behind the text; when even that
  // cannot be had, the view is emptied.
  void Reindex() noexcept {
    layouts.clear();
    try {
      index.Build(Text());
      rows.Reset(index.size());
    } catch (const std::bad_alloc&) {
      model.Clear();
      index.Build({});
      rows.Reset(1);
    }
    caret = anchor = std::min(caret, Text().size());
    top = {};
    range_dirty = true;
    view->viewport()->update();
  }

  // The text changed: `removed` bytes at `offset` became `inserted` bytes. Throws
  // std::bad_alloc after reindexing.
  void TextChanged(std::size_t offset, std::size_t removed, std::size_t inserted) {
    try {
      const LineIndex::Change change = index.Update(Text(), offset, removed, inserted);
      rows.Splice(change.first, change.removed, change.inserted);
      for (auto it = layouts.begin(); it != layouts.end();) {
        it = it->first >= change.first ? layouts.erase(it) : std::next(it);
      }
      if (top.block >= change.first + change.removed) {
        top.block = top.block - change.removed + change.inserted;
      } else if (top.block >= change.first) {
        top.block = change.first + std::min(top.block - change.first, change.inserted - 1);
      }
      range_dirty = true;
      view->viewport()->update();
    } catch (const std::bad_alloc&) {
      Reindex();
      throw;
    }
  }

  // Replaces [offset, offset + length) with `bytes` as the user's edit and puts the caret
  // behind them. A view that cannot grow refuses the edit, as a full edit control does.
  bool Edit(std::size_t offset, std::size_t length, std::string_view bytes, bool typing) {
    if (length == 0 && bytes.empty()) return false;
    try {
      std::string removed(Text().substr(offset, length));
      model.Replace(offset, length, bytes);
      TextChanged(offset, length, bytes.size());
      if (typing && undo.valid && undo.typing && length == 0 &&
          offset == undo.offset + undo.inserted) {
        undo.inserted += bytes.size();
      } else {
        undo = {.valid = true,
                .typing = typing,
                .offset = offset,
                .inserted = bytes.size(),
                .removed = std::move(removed)};
      }
    } catch (const std::bad_alloc&) {
      QApplication::beep();
      return false;
    }
    MoveCaret(offset + bytes.size(), false);
    return true;
  }

  void ReplaceSelection(std::string_view bytes, bool typing) {
    Edit(SelStart(), SelEnd() - SelStart(), bytes, typing);
  }

  void Undo() {
    if (!undo.valid) return;
    try {
      std::string restore = std::move(undo.removed);
      std::string removed(Text().substr(undo.offset, undo.inserted));
      model.Replace(undo.offset, undo.inserted, restore);
      TextChanged(undo.offset, undo.inserted, restore.size());
      undo.inserted = restore.size();
      undo.removed = std::move(removed);
      undo.typing = false;
    } catch (const std::bad_alloc&) {
      undo = {};
      QApplication::beep();
      return;
    }
    MoveCaret(undo.offset + undo.inserted, false);
  }

  QString Decoded(std::size_t offset, std::size_t length) const {
    return ToQString(cp932::DecodeToUtf16(Text().substr(offset, length)));
  }

  void Copy() {
    if (SelEnd() == SelStart()) return;
    try {
      QGuiApplication::clipboard()->setText(Decoded(SelStart(), SelEnd() - SelStart()));
    } catch (const std::bad_alloc&) {
      QApplication::beep();
    }
  }
  void Cut() {
    if (SelEnd() == SelStart()) return;
    Copy();
    ReplaceSelection({}, false);
  }
  void Paste() {
    try {
      const std::string bytes = EncodeTyped(QGuiApplication::clipboard()->text());
      if (!bytes.empty()) ReplaceSelection(bytes, false);
    } catch (const std::bad_alloc&) {
      QApplication::beep();
    }
  }
  void DeleteSelection() { ReplaceSelection({}, false); }
  void SelectAll() {
    anchor = 0;
    MoveCaret(Text().size(), true);
  }

  void ResetDisplay() {
    layouts.clear();
    caret = anchor = 0;
    top = {};
    wanted_x = -1;
    undo = {};
    preedit.clear();
    range_dirty = true;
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
}

TRichEdit::~TRichEdit() = default;

void TRichEdit::LoadFromStream(MemoryStream& stream) {
  State& s = *state_;
  try {
    s.model.LoadFromStream(stream);
  } catch (...) {
    s.Reindex();
    s.ResetDisplay();
    throw;
  }
  try {
    s.index.Build(s.Text());
    s.rows.Reset(s.index.size());
  } catch (const std::bad_alloc&) {
    s.model.Clear();
    s.Reindex();
    s.ResetDisplay();
    throw EOutOfResources(messages::StreamReadFailed());
  }
  s.ResetDisplay();
}

std::string_view TRichEdit::Text() const noexcept { return state_->Text(); }

void TRichEdit::Append(std::string_view item) {
  State& s = *state_;
  const std::size_t before = s.Text().size();
  s.model.Append(item);
  const std::size_t after = s.Text().size();
  try {
    s.TextChanged(before, 0, after - before);
  } catch (const std::bad_alloc&) {
    throw EOutOfResources(messages::LineInsertFailed());
  }
  s.undo = {};
  s.MoveCaret(after, false);
  // The item is in sight once the view next paints; the results view shows the newest.
  if (s.caret != s.Text().size()) throw EOutOfResources(messages::LineInsertFailed());
}

void TRichEdit::Clear() noexcept {
  State& s = *state_;
  s.model.Clear();
  s.Reindex();
  s.ResetDisplay();
}

std::size_t TRichEdit::CursorPosition() const noexcept { return state_->caret; }

void TRichEdit::SetCursorPosition(std::size_t offset) { SetSelection(offset, offset); }

std::size_t TRichEdit::SelectionStart() const noexcept { return state_->SelStart(); }
std::size_t TRichEdit::SelectionEnd() const noexcept { return state_->SelEnd(); }

void TRichEdit::SetSelection(std::size_t anchor, std::size_t position) {
  State& s = *state_;
  if (s.layout_width < 0) s.Prepare();
  s.anchor = s.Snap(anchor);
  s.MoveCaret(s.Snap(position), true);
}

QString TRichEdit::PlainText() const { return state_->Decoded(0, state_->Text().size()); }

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
    state_->ForgetLayouts();
    state_->layout_width = -1;
    viewport()->update();
  }
  return QAbstractScrollArea::event(event);
}

void TRichEdit::paintEvent(QPaintEvent* /*event*/) {
  State& s = *state_;
  s.Prepare();
  QPainter painter(viewport());
  const bool focused = hasFocus();
  const std::size_t sel_start = s.SelStart();
  const std::size_t sel_end = s.SelEnd();
  const std::size_t caret_block = s.index.BlockAt(s.caret);
  const QPalette& colors = palette();
  const qreal height = viewport()->height();

  qreal y = kTopMargin - s.Line(s.top).y();
  std::size_t block = s.top.block;
  for (; block < s.index.size() && y < height; ++block) {
    BlockLayout& laid = s.Layout(block);
    const std::size_t start = s.index.Start(block);
    const std::size_t end = s.index.End(block);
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
      if (sel_end > end && block + 1 < s.index.size() && s.index.StartsLine(block + 1)) {
        // The selected line break shows as a space's width of highlight.
        const QTextLine last = laid.layout.lineAt(laid.Rows() - 1);
        painter.fillRect(QRectF(at.x() + last.naturalTextWidth(), y + last.y(),
                                fontMetrics().horizontalAdvance(u' '), last.height()),
                         colors.brush(QPalette::Highlight));
      }
    }
    painter.setPen(colors.color(QPalette::Text));
    laid.layout.draw(&painter, at, selections);
    if (block == caret_block && focused && s.caret_shown && s.preedit.isEmpty()) {
      laid.layout.drawCursor(&painter, at, laid.Position(s.caret - start), 1);
    }
    y += laid.height;
  }

  if (focused && !s.preedit.isEmpty()) {
    if (const std::optional<QRectF> caret = s.CaretRect()) {
      // The input method's text being composed, drawn over the text at the caret.
      QFont font = this->font();
      font.setUnderline(true);
      const QFontMetricsF metrics(font);
      const QRectF box(caret->topLeft(),
                       QSizeF(metrics.horizontalAdvance(s.preedit) + 1, caret->height()));
      painter.fillRect(box, colors.brush(QPalette::Base));
      painter.setFont(font);
      painter.drawText(box, Qt::AlignLeft | Qt::AlignVCenter, s.preedit);
    }
  }
  s.TrimLayouts(s.top.block, block);
  // Blocks laid out for the first time may have changed the rows before the end.
  s.SyncScrollBar();
}

void TRichEdit::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  state_->range_dirty = true;
  viewport()->update();
}

void TRichEdit::scrollContentsBy(int /*dx*/, int /*dy*/) {
  State& s = *state_;
  if (s.syncing > 0) return;
  s.Prepare(false);
  const QScrollBar* bar = verticalScrollBar();
  const int value = bar->value();
  if (value >= bar->maximum()) {
    s.top = s.last_page;
  } else {
    const std::size_t block = s.rows.Find(value);
    const auto line = static_cast<int>(value - s.rows.Prefix(block));
    s.top = {block, std::min(line, s.Layout(block).Rows() - 1)};
    s.ClampTop();
  }
  viewport()->update();
}

void TRichEdit::keyPressEvent(QKeyEvent* event) {
  State& s = *state_;
  s.Prepare();
  const bool shift = event->modifiers() & Qt::ShiftModifier;
  const bool ctrl = event->modifiers() & Qt::ControlModifier;
  const int key = event->key();

  // Clipboard keys of the platform's edit controls, whatever the desktop's key scheme.
  if (event == QKeySequence::Copy || (ctrl && !shift && key == Qt::Key_Insert)) {
    s.Copy();
  } else if (event == QKeySequence::Cut || (shift && !ctrl && key == Qt::Key_Delete)) {
    s.Cut();
  } else if (event == QKeySequence::Paste || (shift && !ctrl && key == Qt::Key_Insert)) {
    s.Paste();
  } else if (event == QKeySequence::Undo) {
    s.Undo();
  } else if (event == QKeySequence::SelectAll) {
    s.SelectAll();
  } else if (key == Qt::Key_Return || key == Qt::Key_Enter) {
    s.ReplaceSelection("\r\n", true);
  } else if (key == Qt::Key_Backspace) {
    if (s.SelStart() != s.SelEnd()) {
      s.DeleteSelection();
    } else {
      const std::size_t from = ctrl ? s.PrevWord(s.caret) : s.Prev(s.caret);
      s.Edit(from, s.caret - from, {}, false);
    }
  } else if (key == Qt::Key_Delete) {
    if (s.SelStart() != s.SelEnd()) {
      s.DeleteSelection();
    } else {
      const std::size_t to = ctrl ? s.NextWord(s.caret) : s.Next(s.caret);
      s.Edit(s.caret, to - s.caret, {}, false);
    }
  } else if (key == Qt::Key_Left || key == Qt::Key_Right) {
    const bool right = key == Qt::Key_Right;
    if (!shift && !ctrl && s.SelStart() != s.SelEnd()) {
      s.MoveCaret(right ? s.SelEnd() : s.SelStart(), false);
    } else if (ctrl) {
      s.MoveCaret(right ? s.NextWord(s.caret) : s.PrevWord(s.caret), shift);
    } else {
      s.MoveCaret(right ? s.Next(s.caret) : s.Prev(s.caret), shift);
    }
  } else if (key == Qt::Key_Up || key == Qt::Key_Down || key == Qt::Key_PageUp ||
             key == Qt::Key_PageDown) {
    if (s.wanted_x < 0) s.wanted_x = s.CaretX();
    const bool down = key == Qt::Key_Down || key == Qt::Key_PageDown;
    const bool page = key == Qt::Key_PageUp || key == Qt::Key_PageDown;
    const int steps = page ? std::max(1, s.RowsInSight() - 1) : 1;
    Row row = s.RowOf(s.caret);
    int moved = 0;
    while (moved < steps && (down ? s.NextRow(row) : s.PrevRow(row))) ++moved;
    if (page) s.ScrollRows(down ? moved : -moved);
    const std::size_t target = moved > 0 ? s.OffsetAtX(row, s.wanted_x)
                               : down    ? s.Text().size()
                                         : 0;
    if (moved > 0 || page) s.MoveCaret(target, shift, true);
  } else if (key == Qt::Key_Home || key == Qt::Key_End) {
    const bool end = key == Qt::Key_End;
    if (ctrl) {
      s.MoveCaret(end ? s.Text().size() : 0, shift);
    } else {
      const Row row = s.RowOf(s.caret);
      const QTextLine line = s.Line(row);
      s.MoveCaret(end ? s.OffsetAtX(row, kLeftMargin + line.naturalTextWidth() + 1)
                      : s.OffsetIn(row, line.textStart()),
                  shift);
    }
  } else if (!event->text().isEmpty() && event->text()[0].isPrint() &&
             !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
    s.ReplaceSelection(EncodeTyped(event->text()), true);
  } else {
    event->ignore();
    return;
  }
  event->accept();
}

void TRichEdit::inputMethodEvent(QInputMethodEvent* event) {
  State& s = *state_;
  if (!event->commitString().isEmpty()) {
    s.ReplaceSelection(EncodeTyped(event->commitString()), true);
  }
  s.preedit = event->preeditString();
  viewport()->update();
  event->accept();
}

QVariant TRichEdit::inputMethodQuery(Qt::InputMethodQuery query) const {
  State& s = *state_;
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
          s.CaretRect().value_or(QRectF(kLeftMargin, kTopMargin, 1, fontMetrics().height()));
      return caret.translated(viewport()->geometry().topLeft()).toAlignedRect();
    }
    case Qt::ImCursorPosition:
    case Qt::ImAnchorPosition: {
      s.Prepare();
      const std::size_t at = query == Qt::ImCursorPosition ? s.caret : s.anchor;
      const std::size_t block = s.index.BlockAt(s.caret);
      const std::size_t clamped =
          std::clamp(at, s.index.Start(block), s.index.End(block)) - s.index.Start(block);
      return s.Layout(block).Position(clamped);
    }
    case Qt::ImSurroundingText: {
      s.Prepare();
      return s.Layout(s.index.BlockAt(s.caret)).layout.text();
    }
    case Qt::ImCurrentSelection: {
      const std::size_t length = s.SelEnd() - s.SelStart();
      return length <= kImSelectionBytes ? s.Decoded(s.SelStart(), length) : QString();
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
  s.MoveCaret(s.OffsetAt(event->position()), extend);
  s.selecting = true;
}

void TRichEdit::mouseMoveEvent(QMouseEvent* event) {
  State& s = *state_;
  if (!s.selecting || !(event->buttons() & Qt::LeftButton)) return;
  s.Prepare();
  // Dragging past an edge scrolls a row per move.
  if (event->position().y() < 0) s.ScrollRows(-1);
  if (event->position().y() >= viewport()->height()) s.ScrollRows(1);
  s.MoveCaret(s.OffsetAt(event->position()), true);
}

void TRichEdit::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) state_->selecting = false;
}

void TRichEdit::mouseDoubleClickEvent(QMouseEvent* event) {
  State& s = *state_;
  if (event->button() != Qt::LeftButton) return;
  s.Prepare();
  const std::size_t offset = s.OffsetAt(event->position());
  const std::size_t block = s.index.BlockAt(offset);
  BlockLayout& laid = s.Layout(block);
  const QString& text = laid.layout.text();
  if (text.isEmpty()) return;
  int at = std::min(laid.Position(offset - s.index.Start(block)), int(text.size()) - 1);
  QTextBoundaryFinder words(QTextBoundaryFinder::Word, text);
  words.setPosition(at);
  const int from = words.isAtBoundary() ? at : int(words.toPreviousBoundary());
  words.setPosition(at);
  qsizetype to = words.toNextBoundary();
  if (to < 0) to = text.size();
  s.anchor = s.OffsetIn({block, 0}, std::max(from, 0));
  s.MoveCaret(s.OffsetIn({block, 0}, int(to)), true);
  s.selecting = false;
}

void TRichEdit::contextMenuEvent(QContextMenuEvent* event) {
  State& s = *state_;
  const bool selected = s.SelStart() != s.SelEnd();
  QMenu menu(this);
  menu.addAction(QStringLiteral("元に戻す(&U)"), this, [&s] { s.Undo(); })
      ->setEnabled(s.undo.valid);
  menu.addSeparator();
  menu.addAction(QStringLiteral("切り取り(&T)"), this, [&s] { s.Cut(); })->setEnabled(selected);
  menu.addAction(QStringLiteral("コピー(&C)"), this, [&s] { s.Copy(); })->setEnabled(selected);
  menu.addAction(QStringLiteral("貼り付け(&P)"), this, [&s] { s.Paste(); })
      ->setEnabled(!QGuiApplication::clipboard()->text().isEmpty());
  menu.addAction(QStringLiteral("削除(&D)"), this, [&s] { s.DeleteSelection(); })
      ->setEnabled(selected);
  menu.addSeparator();
  menu.addAction(QStringLiteral("すべて選択(&A)"), this, [&s] { s.SelectAll(); })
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
