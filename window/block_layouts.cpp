// Laying out the text view's blocks. Layout() decodes a block in the view's encoding,
// turns each character into the units the view shows for it and lays the
// block out at the width; rows and offsets are then read off the cached layouts. After the
// layout itself come row stepping, the conversions between offsets and rows, and caret
// stepping by character and word.
#include "window/block_layouts.h"

#include <QTextOption>
#include <algorithm>
#include <iterator>
#include <string_view>

#include "codec/cp932.h"
#include "window/control_pictures.h"

namespace pagesentry {
namespace {

// Layouts kept for blocks out of sight, so that scrolling back and forth does not lay the
// same blocks out again; each holds at most kBlockBytes of text.
constexpr std::size_t kCachedLayouts = 256;

}  // namespace

// Finds the last entry of `offsets` not above `byte`. For a four-byte character at the block's
// start, `offsets` is {0, 1, 4}: byte 2 lands on position 1, the low surrogate, and steps back to
// 0. A byte past the end gives the end position. Needs a first entry not above `byte`.
int BlockLayout::Position(std::size_t byte) const {
  const auto it = std::upper_bound(offsets.begin(), offsets.end(), byte);
  int at = static_cast<int>(it - offsets.begin()) - 1;
  if (has_pairs && at > 0 && at < layout.text().size() && layout.text().at(at).isLowSurrogate()) {
    --at;
  }
  return at;
}

// From the text's end this goes one past it, so `Next` calls it only for an offset before the
// block's end.
int BlockLayout::NextPosition(int at) const {
  return at +
         (has_pairs && at < layout.text().size() && layout.text().at(at).isHighSurrogate() ? 2 : 1);
}

// From position 0 this gives -1, which is no index into `offsets`; callers must have a character
// before `at`.
int BlockLayout::PrevPosition(int at) const {
  return at - (has_pairs && at >= 2 && layout.text().at(at - 1).isLowSurrogate() ? 2 : 1);
}

BlockLayouts::BlockLayouts(const TextViewModel& model) : model_(model) {}

void BlockLayouts::SetFont(const QFont& font) {
  font_ = font;
  Forget();
}

void BlockLayouts::SetWidth(qreal width) {
  width_ = width;
  Forget();
}

void BlockLayouts::SetEncoding(DisplayEncoding encoding) {
  // An unchanged encoding keeps the layouts. A changed one drops them but not the index, which is
  // built from the text's bytes alone.
  if (encoding == encoding_) return;
  encoding_ = encoding;
  Forget();
}

// Index and row counts are built in locals first, so an allocation that fails there leaves the
// members, which must agree with one another, untouched.
void BlockLayouts::Rebuild() {
  LineIndex index = index_;
  index.Build(model_.Text());
  RowCounts rows;
  rows.Reset(index.size());
  layouts_.clear();
  index_ = std::move(index);
  rows_ = std::move(rows);
}

void BlockLayouts::RebuildEmpty() noexcept {
  layouts_.clear();
  index_ = LineIndex();
  rows_ = RowCounts();
}

LineIndex::Change BlockLayouts::Update(std::size_t offset, std::size_t removed,
                                       std::size_t inserted) {
  // Reads the text as it is now, so the model must have changed already. The result says which
  // blocks to splice in `rows_` and which layouts to drop.
  const LineIndex::Change change = index_.Update(model_.Text(), offset, removed, inserted);
  rows_.Splice(change.first, change.removed, change.inserted);
  for (auto it = layouts_.begin(); it != layouts_.end();) {
    // Layouts are keyed by block number, and numbers from the first changed block on may shift:
    // when one block becomes two, old block 5 is block 6. Lower keys still match.
    it = it->first >= change.first ? layouts_.erase(it) : std::next(it);
  }
  return change;
}

void BlockLayouts::Forget() {
  layouts_.clear();
  // The row counts were true only for the old font, width or encoding; each block counts as one
  // row again until it is laid out.
  rows_.Reset(index_.size());
}

// `Layout` only adds to the cache, so its size stays bounded only if this is called. At 256
// layouts nothing happens; at 257 everything outside the seen range goes, except `keep`, all at
// once.
void BlockLayouts::Trim(std::size_t first_seen, std::size_t last_seen, std::size_t keep) {
  if (layouts_.size() <= kCachedLayouts) return;
  for (auto it = layouts_.begin(); it != layouts_.end();) {
    const bool kept = (it->first >= first_seen && it->first <= last_seen) || it->first == keep;
    it = kept ? std::next(it) : layouts_.erase(it);
  }
}

// The new layout enters the cache only when complete, so a throw on the way leaves no half-built
// one to be found later.
BlockLayout& BlockLayouts::Layout(std::size_t block) {
  auto found = layouts_.find(block);
  if (found != layouts_.end()) return *found->second;
  auto laid = std::make_unique<BlockLayout>();
  const std::size_t start = index_.Start(block);
  const std::string_view bytes = model_.Text().substr(start, index_.End(block) - start);
  const DecodedText decoded = DecodeWithOffsets(bytes, encoding_);
  // What the view shows for a character, so that no byte of the text is invisible: bytes
  // that form no character as U+FFFD, control characters as boxes with their names (a
  // tab stays a tab), a character beyond U+FFFF as its surrogate pair.
  QString shown;
  shown.reserve(static_cast<qsizetype>(decoded.chars.size()));
  std::vector<std::uint32_t>& offsets = laid->offsets;
  offsets.reserve(decoded.offsets.size());
  for (std::size_t i = 0; i < decoded.chars.size(); ++i) {
    const char32_t c = decoded.chars[i];
    // `offsets` gets one entry for each unit added to `shown`; the two must grow in step, since a
    // UTF-16 position indexes both.
    offsets.push_back(decoded.offsets[i]);
    if (cp932::IsEscape(c)) {
      shown += QChar(u'\uFFFD');
    } else if (IsControlPicture(c)) {
      // Recorded before the cell is appended, so that the size of `shown` is the cell's own
      // position.
      laid->pictures.push_back({static_cast<int>(shown.size()), c});
      shown += QChar(kControlCell);
    } else if (c > 0xFFFF) {
      // Only UTF-8 gives such a character, in four bytes: the offset plus one is inside.
      shown += QChar(QChar::highSurrogate(c));
      shown += QChar(QChar::lowSurrogate(c));
      // U+1F600 at byte 10 becomes D83D with offset 10 and DE00 with offset 11; the next character
      // has offset 14.
      offsets.push_back(decoded.offsets[i] + 1);
      laid->has_pairs = true;
    } else {
      shown += QChar(static_cast<char16_t>(c));
    }
  }
  // The extra entry lets the position after the last character be translated too.
  offsets.push_back(decoded.offsets.back());

  QTextLayout& layout = laid->layout;
  layout.setText(shown);
  layout.setFont(font_);
  QTextOption option;
  // A word longer than the width, such as a long URL, is broken inside rather than running out of
  // view.
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  QList<QTextLayout::FormatRange> formats;
  // Must come after `setText` and the filling of `offsets`, because `Formats` uses `Position`,
  // which reads both.
  if (model_.IsRich()) formats = Formats(*laid, start, start + bytes.size());
  for (const ControlPicture& picture : laid->pictures) {
    formats.append({picture.position, 1, ControlCellFormat(font_, picture.code)});
  }
  if (!formats.isEmpty()) layout.setFormats(formats);
  // Keeps the shaped text after `endLayout`, so that drawing does not have to shape it again.
  layout.setCacheEnabled(true);
  layout.beginLayout();
  qreal y = 0;
  // The width must be set before the height is read, as it decides what the line holds. An empty
  // block still gets one line, so `Rows()` is at least 1.
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width_);
    line.setPosition(QPointF(0, y));
    y += line.height();
  }
  layout.endLayout();
  laid->height = y;

  // Replaces the assumed single row with the real count, so laying out a block can change the
  // total and the rows of the blocks after it.
  rows_.Set(block, laid->Rows());
  return *layouts_.emplace(block, std::move(laid)).first->second;
}

QList<QTextLayout::FormatRange> BlockLayouts::Formats(const BlockLayout& laid, std::size_t start,
                                                      std::size_t end) const {
  QList<QTextLayout::FormatRange> formats;
  const std::vector<TextRun>& runs = model_.Runs();
  // The binary search needs the runs in text order. It skips those ending at or before `start`.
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
    // The run is clipped to the block: one at offset 90 of length 20, over a block starting at
    // 100, covers the block's bytes 0 to 10.
    const int from = laid.Position(std::max(run->offset, start) - start);
    const int to = laid.Position(std::min(run->offset + run->length, end) - start);
    if (to > from) formats.append({from, to - from, format});
  }
  return formats;
}

bool BlockLayouts::NextRow(Row& row) {
  if (row.line + 1 < Layout(row.block).Rows()) {
    ++row.line;
    return true;
  }
  if (row.block + 1 >= index_.size()) return false;
  // Row 0 exists in every block, so the next one need not be laid out here; `PrevRow` must lay out
  // its block to learn the last row.
  row = {row.block + 1, 0};
  return true;
}

bool BlockLayouts::PrevRow(Row& row) {
  if (row.line > 0) {
    --row.line;
    return true;
  }
  if (row.block == 0) return false;
  row.block -= 1;
  row.line = Layout(row.block).Rows() - 1;
  return true;
}

Row BlockLayouts::LastRow() {
  const std::size_t last = index_.size() - 1;
  return {last, Layout(last).Rows() - 1};
}

Row BlockLayouts::RowOf(std::size_t offset, int* position) {
  const std::size_t block = index_.BlockAt(offset);
  BlockLayout& laid = Layout(block);
  const int at = laid.Position(offset - index_.Start(block));
  if (position) *position = at;
  return {block, laid.layout.lineForTextPosition(at).lineNumber()};
}

std::size_t BlockLayouts::OffsetIn(Row row, int position) {
  return index_.Start(row.block) + Layout(row.block).offsets[static_cast<std::size_t>(position)];
}

std::size_t BlockLayouts::OffsetAtX(Row row, qreal x) {
  const QTextLine line = Line(row);
  int at = line.xToCursor(x);
  const int row_end = line.textStart() + line.textLength();
  // With units 0 to 79 in a wrapping row, an x beyond its right edge gives 80, which `RowOf` would
  // place on the next row; 79 is taken instead. The block's last row may return its end.
  if (at >= row_end && row.line + 1 < Layout(row.block).Rows())
    at = std::max(row_end - 1, line.textStart());
  return OffsetIn(row, at);
}

std::size_t BlockLayouts::Snap(std::size_t offset) {
  offset = std::min(offset, model_.Text().size());
  const std::size_t block = index_.BlockAt(offset);
  const std::size_t start = index_.Start(block);
  const std::size_t end = index_.End(block);
  // An offset within a line break goes back to the end of the text before it, without a layout.
  if (offset >= end) return end;
  const BlockLayout& laid = Layout(block);
  return start + laid.offsets[static_cast<std::size_t>(laid.Position(offset - start))];
}

std::size_t BlockLayouts::Next(std::size_t offset) {
  const std::size_t block = index_.BlockAt(offset);
  const std::size_t start = index_.Start(block);
  if (offset < index_.End(block)) {
    const BlockLayout& laid = Layout(block);
    const int next = laid.NextPosition(laid.Position(offset - start));
    return start + laid.offsets[static_cast<std::size_t>(next)];
  }
  // From a block's end the step goes to the next block's start, over the whole line break; at the
  // text's end the offset comes back unchanged.
  return block + 1 < index_.size() ? index_.Start(block + 1) : offset;
}

std::size_t BlockLayouts::Prev(std::size_t offset) {
  const std::size_t block = index_.BlockAt(offset);
  const std::size_t start = index_.Start(block);
  if (offset > start) {
    const BlockLayout& laid = Layout(block);
    const int previous = laid.PrevPosition(laid.Position(offset - start));
    return start + laid.offsets[static_cast<std::size_t>(previous)];
  }
  if (block == 0) return 0;
  // If a line break lies between the blocks, stepping over it is the whole move. Otherwise the
  // previous block's end is this same place, and its last character must be stepped over as well.
  if (index_.StartsLine(block)) return index_.End(block - 1);
  const BlockLayout& laid = Layout(block - 1);
  const int last = laid.PrevPosition(static_cast<int>(laid.offsets.size()) - 1);
  return index_.Start(block - 1) + laid.offsets[static_cast<std::size_t>(last)];
}

std::size_t BlockLayouts::NextWord(std::size_t offset) {
  const std::size_t block = index_.BlockAt(offset);
  // A layout knows only its own block, so a word step stops at the block's edge, and the next one
  // crosses it through `Next`.
  if (offset >= index_.End(block)) return Next(offset);
  BlockLayout& laid = Layout(block);
  const int at = laid.Position(offset - index_.Start(block));
  return OffsetIn({block, 0}, laid.layout.nextCursorPosition(at, QTextLayout::SkipWords));
}

std::size_t BlockLayouts::PrevWord(std::size_t offset) {
  const std::size_t block = index_.BlockAt(offset);
  // At the block's start `Prev` crosses into the block before, by a line break or one character,
  // not a whole word.
  if (offset <= index_.Start(block)) return Prev(offset);
  BlockLayout& laid = Layout(block);
  const int at = laid.Position(offset - index_.Start(block));
  return OffsetIn({block, 0}, laid.layout.previousCursorPosition(at, QTextLayout::SkipWords));
}

}  // namespace pagesentry
