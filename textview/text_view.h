// The text-view model: what one of the window's two text views holds, without any widget.
// A body is loaded as rich text when it is an RTF document the reader takes, otherwise as
// plain text with every line break made CR LF and every other byte kept as sent (NUL and
// bytes that form no code page 932 character included, so the inspection sees what the
// server sent). Reading back gives the text as one code page 932 byte string with CR LF
// between lines. Appending an item follows one rule shared by the window and the CLI.
// Move-only (it may hold a whole page).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/byte_buffer.h"
#include "base/memory_stream.h"
#include "inspection/inspection.h"
#include "textview/rtf_reader.h"
#include "textview/source_view.h"

namespace pagesentry {

class TextViewModel final : public ResultsList, public SourceView {
 public:
  TextViewModel() = default;
  TextViewModel(TextViewModel&&) noexcept = default;
  TextViewModel& operator=(TextViewModel&&) noexcept = default;

  // Replaces the whole content with the bytes from the stream's position to its end:
  // first offered as RTF, otherwise taken as plain text. Moves the stream's position to
  // its end. Throws EOutOfResources (StreamReadFailed) when no load is possible (the
  // memory cannot be had), leaving the view empty and the stream's position unchanged.
  void LoadFromStream(MemoryStream& stream) override;
  // As LoadFromStream, from bytes (which may be the view's own text).
  void Load(std::string_view body);
  // The whole text: code page 932, CR LF between lines, nothing trimmed or added.
  std::string_view Text() const noexcept override { return text_.view(); }
  // The character formatting of the last rich-text load, covering Text() without gaps
  // (appended items take the format of the text before them); empty after a plain load.
  const std::vector<TextRun>& Runs() const noexcept { return runs_; }
  // True after a rich-text load, until the next plain load, SetText or Clear.
  bool IsRich() const noexcept { return rich_; }
  // Whether later loads offer a body as RTF first (the default) or take every body as
  // plain text, an RTF document's markup included.
  void OfferRichText(bool offer) noexcept { offer_rich_text_ = offer; }

  // Appends one item on a line of its own at the end (see PlanItemInsertion). Throws
  // EOutOfResources (LineInsertFailed), with the text unchanged, when the memory cannot be
  // had. The item may be a view of the view's own text.
  void Append(std::string_view item) override;
  // Replaces the content with text the user edited (already code page 932, CR LF); the
  // view becomes plain. Throws std::bad_alloc with the content unchanged.
  void SetText(std::string_view text);
  // One edit: replaces the `length` bytes at `offset` with `bytes`. Expects
  // offset + length <= Text().size(). Runs() keep covering the text: removed bytes leave
  // their runs (a run left empty goes), inserted bytes take the format of the byte before
  // them (at the very start, of the first byte). The view stays rich or plain as it was.
  // Throws std::bad_alloc with the content unchanged. `bytes` may be a view of Text().
  void Replace(std::size_t offset, std::size_t length, std::string_view bytes);
  // Empties the view and gives its memory back.
  void Clear() noexcept;

 private:
  ByteBuffer text_;
  std::vector<TextRun> runs_;
  bool rich_ = false;
  bool offer_rich_text_ = true;
};

// The bytes that appending an item inserts at the end of `text`: the item followed by CR LF
// when the text is empty or ends with a line break (CR or LF), otherwise CR LF followed by
// the item. In both cases the insertion point then stands right after the inserted bytes.
struct ItemInsertion {
  bool line_break_before;  // CR LF, then the item
  bool line_break_after;   // the item, then CR LF
};
ItemInsertion PlanItemInsertion(std::string_view text);

// The machine code of the plain-text load's loop: bytes one at a time, 16-byte SSE2 blocks
// (every x86-64 CPU), 32-byte AVX2 blocks. All give equal results; lbAuto takes the
// fastest the CPU runs (base/cpu_features.h).
enum class TLineBreakLoop : std::uint8_t { lbAuto, lbScalar, lbSse2, lbAvx2 };
// True when `loop` can run on this CPU (always for lbAuto and lbScalar).
bool LineBreakLoopSupported(TLineBreakLoop loop);

// Plain-text loading on its own: `body` with every CR LF, lone CR and lone LF made CR LF,
// all other bytes unchanged, appended to `out`. One pass, vectorised; `out` grows once.
// Throws std::bad_alloc with `out` unchanged, std::invalid_argument when `loop` is
// unsupported.
void AppendNormalizedLineBreaks(std::string_view body, ByteBuffer& out,
                                TLineBreakLoop loop = TLineBreakLoop::lbAuto);

}  // namespace pagesentry
