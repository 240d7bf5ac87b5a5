// The viewport's geometry: the last page and the top row kept within it (Prepare, which
// also follows the caret), scrolling by rows and by the scroll bar, then the positions of
// the caret and of a point. Every walk starts at the top row and stops at the view's
// height, so it costs the rows in sight, never the text.
#include "window/text_viewport.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace pagesentry {
namespace {

int ClampToInt(std::int64_t v) { return static_cast<int>(std::min<std::int64_t>(v, INT_MAX)); }

}  // namespace

// The earliest row from which the rows down to `bottom` all fit in the view.
Row TextViewport::TopRowShowing(Row bottom) {
  Row row = bottom;
  qreal used = layouts_.RowHeight(row);
  for (Row prev = row; layouts_.PrevRow(prev);) {
    const qreal height = layouts_.RowHeight(prev);
    if (used + height > ViewHeight()) break;
    used += height;
    row = prev;
  }
  return row;
}

// Finds the top row of the last page: the earliest row from which the rest fits.
void TextViewport::ComputeLastPage() {
  last_page_ = TopRowShowing(layouts_.LastRow());
  range_dirty_ = false;
}

void TextViewport::ClampTop() {
  if (top_.block >= Index().size()) top_ = {Index().size() - 1, 0};
  top_.line = std::clamp(top_.line, 0, layouts_.Layout(top_.block).Rows() - 1);
  if (last_page_ < top_) top_ = last_page_;
}

void TextViewport::TextChanged(const LineIndex::Change& change) noexcept {
  if (top_.block >= change.first + change.removed) {
    top_.block = top_.block - change.removed + change.inserted;
  } else if (top_.block >= change.first) {
    top_.block = change.first + std::min(top_.block - change.first, change.inserted - 1);
  }
  range_dirty_ = true;
}

void TextViewport::Prepare(std::size_t caret) {
  const qreal width = std::max<qreal>(width_ - kLeftMargin - kRightMargin, 1);
  if (width != layouts_.Width()) {
    // Keep the first character in sight in sight across the new wrapping.
    std::size_t first_shown = Index().Start(top_.block);
    if (layouts_.IsLaidOut(top_.block) && top_.line < layouts_.Layout(top_.block).Rows()) {
      first_shown = layouts_.OffsetIn(top_, layouts_.Line(top_).textStart());
    }
    layouts_.SetWidth(width);
    range_dirty_ = true;
    top_ = layouts_.RowOf(first_shown);
  }
  if (range_dirty_) ComputeLastPage();
  ClampTop();
  if (scroll_to_caret_) {
    scroll_to_caret_ = false;
    EnsureCaretVisible(caret);
  }
}

void TextViewport::EnsureCaretVisible(std::size_t caret) {
  const Row target = layouts_.RowOf(caret);
  if (target < top_) {
    top_ = target;
    return;
  }
  // In sight when it is reached from the top within the view's height.
  qreal y = 0;
  for (Row row = top_;;) {
    const qreal height = layouts_.RowHeight(row);
    if (row == target) {
      if (y + height <= ViewHeight() || row == top_) return;
      break;
    }
    y += height;
    if (y >= ViewHeight() || !layouts_.NextRow(row)) break;
  }
  // Below: bring it to the bottom row.
  top_ = TopRowShowing(target);
  ClampTop();
}

void TextViewport::ScrollRows(int delta) {
  for (; delta > 0 && top_ < last_page_; --delta) layouts_.NextRow(top_);
  for (; delta < 0 && layouts_.PrevRow(top_); ++delta) {
  }
  ClampTop();
}

void TextViewport::ScrollTo(int value, bool at_end) {
  if (at_end) {
    top_ = last_page_;
  } else {
    const RowCounts& rows = layouts_.RowCount();
    const std::size_t block = rows.Find(value);
    const auto line = static_cast<int>(value - rows.Prefix(block));
    top_ = {block, std::min(line, layouts_.Layout(block).Rows() - 1)};
    ClampTop();
  }
}

int TextViewport::ScrollMaximum() const {
  return ClampToInt(layouts_.RowCount().Prefix(last_page_.block) + last_page_.line);
}

int TextViewport::ScrollValue() const {
  return ClampToInt(layouts_.RowCount().Prefix(top_.block) + top_.line);
}

int TextViewport::RowsInSight() {
  int count = 0;
  qreal y = 0;
  for (Row row = top_;;) {
    y += layouts_.RowHeight(row);
    if (y > ViewHeight() && count > 0) break;
    ++count;
    if (!layouts_.NextRow(row)) break;
  }
  return count;
}

qreal TextViewport::CaretX(std::size_t caret) {
  int at = 0;
  const Row row = layouts_.RowOf(caret, &at);
  return layouts_.Line(row).cursorToX(at);
}

std::size_t TextViewport::OffsetAt(QPointF point) {
  const qreal py = std::clamp<qreal>(point.y(), 0, height_ - 1);
  qreal y = kTopMargin;
  for (Row row = top_;;) {
    const qreal height = layouts_.RowHeight(row);
    Row next = row;
    if (py < y + height || !layouts_.NextRow(next)) {
      return layouts_.OffsetAtX(row, point.x() - kLeftMargin);
    }
    y += height;
    row = next;
  }
}

std::optional<QRectF> TextViewport::CaretRect(std::size_t caret) {
  int at = 0;
  const Row target = layouts_.RowOf(caret, &at);
  if (target < top_) return std::nullopt;
  qreal y = kTopMargin;
  for (Row row = top_;;) {
    const QTextLine line = layouts_.Line(row);
    if (row == target) {
      return QRectF(line.cursorToX(at) + kLeftMargin, y, 1, line.height());
    }
    y += line.height();
    if (y >= height_ || !layouts_.NextRow(row)) return std::nullopt;
  }
}

}  // namespace pagesentry
