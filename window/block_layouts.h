// The text view's geometry: its text cut into display blocks (LineIndex), each block laid
// out at the view's width only when something needs it (QTextLayout, a bounded cache of
// them), and the rows every block takes (RowCounts), so that byte offsets, rows and
// positions within a row translate into each other while only the blocks in sight are ever
// laid out or decoded. It reads the model's text and knows nothing of the widget; the
// encoding decides how bytes show as characters. Not copyable.
#pragma once

#include <QFont>
#include <QTextLayout>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "textview/display_encoding.h"
#include "textview/line_index.h"
#include "textview/row_counts.h"
#include "textview/text_view.h"

namespace pagesentry {

// A control character of a block, drawn as a box over its cell (window/control_pictures.h).
struct ControlPicture {
  int position;  // its UTF-16 position in the block's layout
  char32_t code;
};

// One block laid out at the view's width: its text as shown (one UTF-16 unit per
// character, two for a character beyond U+FFFF) and where each character starts in the
// block's bytes.
struct BlockLayout {
  QTextLayout layout;
  // The byte offset of each UTF-16 position, and of the end. The second unit of a
  // surrogate pair gets its character's offset plus one: inside the character, so that
  // the offsets keep rising.
  std::vector<std::uint32_t> offsets;
  std::vector<ControlPicture> pictures;
  bool has_pairs = false;
  qreal height = 0;

  // The UTF-16 position of a byte offset within the block (a character's start; an offset
  // inside a character gives the character's start).
  int Position(std::size_t byte) const;
  // The position of the next or previous character from a character's start `at` (0 <=
  // at <= the text's length); a surrogate pair counts as one.
  int NextPosition(int at) const;
  int PrevPosition(int at) const;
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

class BlockLayouts {
 public:
  // Blocks of `model`'s text, which must outlive this; starts indexed for an empty text.
  explicit BlockLayouts(const TextViewModel& model);
  BlockLayouts(const BlockLayouts&) = delete;
  BlockLayouts& operator=(const BlockLayouts&) = delete;

  // The font, width (in pixels, the text's own, margins excluded) and encoding the blocks
  // are laid out in; a change forgets every layout. Width() is negative until first set.
  void SetFont(const QFont& font);
  void SetWidth(qreal width);
  qreal Width() const noexcept { return width_; }
  void SetEncoding(DisplayEncoding encoding);
  DisplayEncoding Encoding() const noexcept { return encoding_; }

  // Indexes the model's whole text anew, forgetting every layout. Throws std::bad_alloc
  // with the blocks as they were.
  void Rebuild();
  // Indexes an empty text; for when even Rebuild could not be had. Never throws.
  void RebuildEmpty() noexcept;
  // The model's text changed: `removed` bytes at `offset` became `inserted` bytes. Layouts
  // from the first changed block on are forgotten. Throws std::bad_alloc with the blocks
  // behind the text (Rebuild them then).
  LineIndex::Change Update(std::size_t offset, std::size_t removed, std::size_t inserted);
  // Forgets every layout (and every row count).
  void Forget();
  // Drops cached layouts outside blocks [first_seen, last_seen] and `keep` once there
  // are too many.
  void Trim(std::size_t first_seen, std::size_t last_seen, std::size_t keep);

  const LineIndex& Index() const noexcept { return index_; }
  const RowCounts& RowCount() const noexcept { return rows_; }
  bool IsLaidOut(std::size_t block) const { return layouts_.count(block) != 0; }

  // Block `block` (< Index().size()) laid out, from the cache or anew. Throws
  // std::bad_alloc. The reference stays valid until the next Update, Forget or Trim.
  BlockLayout& Layout(std::size_t block);

  QTextLine Line(Row row) { return Layout(row.block).layout.lineAt(row.line); }
  qreal RowHeight(Row row) { return Line(row).height(); }
  // Steps to the next or previous row; false (the row unchanged) at the text's end or start.
  bool NextRow(Row& row);
  bool PrevRow(Row& row);
  // The last row of the text.
  Row LastRow();

  // The row that shows byte offset `offset`, and its UTF-16 position in its block.
  Row RowOf(std::size_t offset, int* position = nullptr);
  // The byte offset of UTF-16 position `position` in `row`'s block.
  std::size_t OffsetIn(Row row, int position);
  // The offset in `row` nearest to x (from the text's left edge); never the end of a row
  // that wraps, which shows at the start of the next row.
  std::size_t OffsetAtX(Row row, qreal x);

  // The nearest caret position at or before `offset` (clamped to the text): a character's
  // start, never inside a line break.
  std::size_t Snap(std::size_t offset);
  // One character on or back from a caret position; a line break counts as one.
  std::size_t Next(std::size_t offset);
  std::size_t Prev(std::size_t offset);
  // One word on or back, as the layout's word boundaries fall.
  std::size_t NextWord(std::size_t offset);
  std::size_t PrevWord(std::size_t offset);

 private:
  // The character formats of a rich text's runs over bytes [start, end) of the text.
  QList<QTextLayout::FormatRange> Formats(const BlockLayout& laid, std::size_t start,
                                          std::size_t end) const;

  const TextViewModel& model_;
  LineIndex index_;
  RowCounts rows_;  // of each block at width_; one while not laid out
  std::unordered_map<std::size_t, std::unique_ptr<BlockLayout>> layouts_;
  QFont font_;
  qreal width_ = -1;
  DisplayEncoding encoding_ = DisplayEncoding::kCp932;
};

}  // namespace pagesentry
