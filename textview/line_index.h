// Where a text view's display blocks start. A block is a line of the text (CR LF, a lone CR
// and a lone LF each end one) or, for a line longer than kBlockBytes, a piece of it cut at
// a character boundary, so that whatever lays out one block at a time never lays out more
// than a bounded amount of text: a minified page is one line of many megabytes.
// Built in one pass over the text, kept up to date edit by edit. Copyable.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace pagesentry {

// Longest block, in bytes. A block is laid out and decoded as a whole on every paint,
// click or key that touches it; 4 KiB takes well under a millisecond to lay out and still
// fills a screen-wide view many rows deep, so pieces of a long line stay rare on screen.
inline constexpr std::size_t kBlockBytes = 4096;

// How far back from the kBlockBytes bound a long line is cut at a byte that no character
// continues (an ASCII digit, space or punctuation: bytes below 0x40, 0x7F and 0xFD-0xFF
// are never the second byte of a double-byte character). Markup has such a byte every few
// bytes; text without one within this distance is cut by decoding the block instead.
inline constexpr std::size_t kBlockCutSearchBytes = 256;

class LineIndex {
 public:
  // An index of the empty text: one empty block.
  LineIndex();

  // Indexes `text` anew. The index refers to `text` until the next Build or Update, which
  // must then still be valid. Throws std::bad_alloc with the index unchanged.
  void Build(std::string_view text);

  // Which blocks an Update replaced: blocks [first, first + removed) of the old index
  // became blocks [first, first + inserted) of the new one; blocks after them only moved.
  struct Change {
    std::size_t first = 0;
    std::size_t removed = 0;
    std::size_t inserted = 0;
  };
  // Brings the index up to date after the `removed` bytes at `offset` of the indexed text
  // became `inserted` bytes; `text` is the text after the edit. The result equals that of
  // Build(text). Throws std::bad_alloc with the index unchanged.
  Change Update(std::string_view text, std::size_t offset, std::size_t removed,
                std::size_t inserted);

  // The number of blocks: at least 1 (the text's last line, possibly empty, is a block).
  std::size_t size() const noexcept { return starts_.size(); }
  // The byte offset where block `block` starts.
  std::size_t Start(std::size_t block) const noexcept { return starts_[block]; }
  // Where block `block`'s text ends: before the line break that ends it, or where the next
  // block of the same line starts, or at the end of the text.
  std::size_t End(std::size_t block) const noexcept;
  // True when the block begins a line (the first block, or one after a line break); false
  // for the second and later pieces of a long line.
  bool StartsLine(std::size_t block) const noexcept;
  // The block that shows byte offset `offset` (<= the text's size): the last block starting
  // at or before it. A caret between two pieces of a line shows at the start of the later.
  std::size_t BlockAt(std::size_t offset) const noexcept;

 private:
  std::string_view text_;
  std::vector<std::size_t> starts_;
};

}  // namespace pagesentry
