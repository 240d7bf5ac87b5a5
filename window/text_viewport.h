// The text view's viewport: which rows are in sight and where the caret and a point of the
// screen fall, over a BlockLayouts at the viewport's size in pixels. The widget keeps the
// events, the scroll bar and the painting, as a line-edit widget keeps only those over its
// text control; this class holds no widget, so scrolling and caret geometry are decided
// (and tested) without one. Not copyable.
#pragma once

#include <QPointF>
#include <QRectF>
#include <algorithm>
#include <cstddef>
#include <optional>

#include "window/block_layouts.h"

namespace pagesentry {

class TextViewport {
 public:
  // Room between the frame and the text, in pixels, as the platform's edit controls leave.
  static constexpr qreal kLeftMargin = 2;
  static constexpr qreal kRightMargin = 2;
  static constexpr qreal kTopMargin = 1;

  // Rows of `layouts`, which must outlive this; the top row is the text's first.
  explicit TextViewport(BlockLayouts& layouts) : layouts_(layouts) {}
  TextViewport(const TextViewport&) = delete;
  TextViewport& operator=(const TextViewport&) = delete;

  // The viewport's size in pixels: set before Prepare, which lays out at its width.
  void SetSize(int width, int height) noexcept {
    width_ = width;
    height_ = height;
  }

  // The first row in sight, and the top row when the view is scrolled to the end (as of
  // the last Prepare).
  Row Top() const noexcept { return top_; }
  Row LastPage() const noexcept { return last_page_; }

  // The rows changed (the text, the size or the font): the last page is found anew.
  void RowsChanged() noexcept { range_dirty_ = true; }
  // Brings the caret in sight at the next Prepare.
  void FollowCaret() noexcept { scroll_to_caret_ = true; }
  // Back to the text's first row, all rows to be counted anew.
  void Reset() noexcept {
    top_ = {};
    range_dirty_ = true;
  }
  // The text changed as `change` says: the top row stays on the block it showed (or the
  // last one inserted in its place).
  void TextChanged(const LineIndex::Change& change) noexcept;

  // Brings layout, last page and top row up to date, and the caret at `caret` in sight
  // when FollowCaret asked for it; called before anything that needs geometry. Costs
  // O(rows in sight). Throws std::bad_alloc.
  void Prepare(std::size_t caret);
  // Moves the top row `delta` rows down (up when negative), within the text.
  void ScrollRows(int delta);
  // Shows the rows from the scroll bar's `value` on, or the last page when `at_end`.
  void ScrollTo(int value, bool at_end);
  // The scroll bar's range [0, ScrollMaximum()] in rows, and its value for the top row.
  int ScrollMaximum() const;
  int ScrollValue() const;

  // Rows that fit in the view from the top row, at least one.
  int RowsInSight();
  // The caret's x, from the text's left edge.
  qreal CaretX(std::size_t caret);
  // The offset under a point of the viewport; points beyond the text give its nearest row.
  std::size_t OffsetAt(QPointF point);
  // The caret's rectangle in viewport coordinates, when its row is in sight.
  std::optional<QRectF> CaretRect(std::size_t caret);

 private:
  const LineIndex& Index() const { return layouts_.Index(); }
  qreal ViewHeight() const { return std::max<qreal>(height_ - kTopMargin, 1); }
  Row TopRowShowing(Row bottom);
  void ComputeLastPage();
  void ClampTop();
  void EnsureCaretVisible(std::size_t caret);

  BlockLayouts& layouts_;
  int width_ = 0;
  int height_ = 0;
  Row top_;        // the first row in sight
  Row last_page_;  // the top row when the view is scrolled to the end
  bool scroll_to_caret_ = false;
  bool range_dirty_ = true;
};

}  // namespace pagesentry
