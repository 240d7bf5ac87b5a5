// The text view's cursor: the caret and the selection as byte offsets into the model's
// text, the user's edits with one level of undo, and the clipboard. It changes the model
// and tells its owner through CursorListener, which brings the display along; it knows
// nothing of painting or scrolling. Text typed or pasted is encoded as the view shows it
// (its BlockLayouts' encoding); a copy also carries the exact bytes in a private clipboard
// format, so that a paste into either view gives back every byte. Not copyable.
#pragma once

#include <QString>
#include <cstddef>
#include <string>
#include <string_view>

#include "textview/text_view.h"
#include "window/block_layouts.h"

namespace pagesentry {

// The clipboard format that carries a copy's exact bytes beside its plain text.
inline constexpr char kViewBytesMimeType[] = "application/x-pagesentry-view-bytes";

class CursorListener {
 public:
  virtual ~CursorListener() = default;
  // The model's text changed: `removed` bytes at `offset` became `inserted` bytes. Throws
  // std::bad_alloc when the display could not follow; it has been rebuilt from the text
  // then (or the view emptied), and the caret clamped into it.
  virtual void TextChanged(std::size_t offset, std::size_t removed, std::size_t inserted) = 0;
  // The caret or the selection moved: the caret is to be shown and brought into sight.
  virtual void CursorMoved() = 0;
  // A step of the user's was refused for want of memory (an edit control beeps).
  virtual void Refused() = 0;
};

class TextCursor {
 public:
  // `model`, `layouts` and `listener` must outlive the cursor.
  TextCursor(TextViewModel& model, BlockLayouts& layouts, CursorListener& listener);
  TextCursor(const TextCursor&) = delete;
  TextCursor& operator=(const TextCursor&) = delete;

  std::size_t Caret() const noexcept { return caret_; }
  std::size_t Anchor() const noexcept { return anchor_; }
  std::size_t SelStart() const noexcept { return std::min(caret_, anchor_); }
  std::size_t SelEnd() const noexcept { return std::max(caret_, anchor_); }
  bool HasSelection() const noexcept { return caret_ != anchor_; }

  // Where up and down aim (x from the text's left edge), kept across rows of other
  // lengths; negative when the next vertical move is to take the caret's own.
  qreal WantedX() const noexcept { return wanted_x_; }
  void SetWantedX(qreal x) noexcept { wanted_x_ = x; }

  // Puts the caret at `offset` (a caret position), the anchor too unless `extend`; forgets
  // the wanted x unless `keep_x`.
  void MoveTo(std::size_t offset, bool extend, bool keep_x = false);
  // Selects from `anchor` to `position` (caret positions), the caret at `position`.
  void Select(std::size_t anchor, std::size_t position);
  void SelectAll();
  // Caret and anchor at the start, no wanted x, nothing to undo; the owner shows it.
  void Reset() noexcept;
  // Caret and anchor clamped into the text, after the text shrank under them.
  void Clamp() noexcept;
  // Forgets the step Undo would undo.
  void ForgetUndo() noexcept { undo_ = {}; }
  bool CanUndo() const noexcept { return undo_.valid; }

  // The user's edits. Each replaces the selection (or the given range), puts the caret
  // behind what it inserted and can be undone; an edit that cannot be had for want of
  // memory changes nothing and tells the listener (Refused), as a full edit control does.
  // Edit returns whether the edit was made.
  bool Edit(std::size_t offset, std::size_t length, std::string_view bytes, bool typing);
  void ReplaceSelection(std::string_view bytes, bool typing);
  // Typed or committed text, encoded as the view shows text, line breaks made CR LF.
  void Type(const QString& text);
  void DeleteSelection();
  // Undoes the last edit; a second undo redoes it.
  void Undo();

  // The clipboard: the selection as plain text (LF line ends) and as its exact bytes.
  void Copy();
  void Cut();
  // The clipboard's exact bytes when a view put them there, else its plain text encoded
  // as typed text is.
  void Paste();
  // True when Paste would insert something.
  static bool CanPaste();

  // Bytes [offset, offset + length) of the text as the view shows them, as Unicode.
  QString Decoded(std::size_t offset, std::size_t length) const;

 private:
  // The last edit, for a single level of undo: `inserted` bytes at `offset` replaced
  // `removed`. Undoing swaps them, so a second undo redoes.
  struct UndoStep {
    bool valid = false;
    bool typing = false;  // typed characters: the next typed one joins this step
    std::size_t offset = 0;
    std::size_t inserted = 0;
    std::string removed;
  };

  // Runs a step of the user's; when memory runs out in it, the step is refused.
  template <typename Step>
  bool Attempt(Step&& step) noexcept;

  TextViewModel& model_;
  BlockLayouts& layouts_;
  CursorListener& listener_;
  std::size_t caret_ = 0;
  std::size_t anchor_ = 0;
  qreal wanted_x_ = -1;
  UndoStep undo_;
};

}  // namespace pagesentry
