// The control words the rich text reader acts on, and what each does: a sorted table,
// searched by binary search. Every word not in it is ignored by the reader. Internal to
// the rich text reader.
#pragma once

#include <cstdint>
#include <string_view>

namespace pagesentry::rtf_internal {

// What the reader does on a control word; an entry's `value` completes some of them.
enum class Action : std::uint8_t {
  kSkipDestination,
  kColorTable,
  kParagraph,
  kCharacter,  // the entry's code point
  kBold,
  kItalic,
  kUnderline,
  kUnderlineNone,
  kFontSize,
  kColor,
  kPlain,
  kFallbackLength,
  kUnicode,
  kBinary,
  kAnsiCodePage,
  kCharacterSet,  // \ansi, \mac, \pc, \pca: the entry's code point is the code page
  kRed,
  kGreen,
  kBlue,
};

// One control word of the table. Copyable.
struct WordEntry {
  std::string_view name;
  Action action;
  char32_t value = 0;
};

// The entry for the control word `name` (letters only, case counts), or nullptr when the
// reader ignores it.
const WordEntry* FindWord(std::string_view name);

}  // namespace pagesentry::rtf_internal
