// Text in a Windows code page other than 932 (a rich text document's \ansicpg, \mac,
// \pc), decoded to UTF-8 through the C library's iconv, which knows far more code pages
// than the compiled-in code page 932 tables. Callers encode the result to code page 932.
#pragma once

#include <iconv.h>

#include <optional>
#include <string>

namespace pagesentry {

// One iconv conversion from a document's code page to UTF-8. Move-only.
class CodePageDecoder {
 public:
  // Opens a decoder for the Windows code page `code_page`; none when iconv knows no such
  // code page.
  static std::optional<CodePageDecoder> Open(int code_page);
  CodePageDecoder(CodePageDecoder&& other) noexcept;
  CodePageDecoder& operator=(CodePageDecoder&& other) noexcept;
  ~CodePageDecoder();

  // UTF-8 for the bytes at the front of `bytes`, which are removed from it; each byte
  // that starts no character of the code page gives "?". When `last`, all of them are
  // decoded (an incomplete character at the end gives "?") and the next call starts in
  // the initial shift state; otherwise an incomplete character at the end stays in
  // `bytes`, and the shift state carries over to the next call. Throws std::bad_alloc.
  std::string Decode(std::string& bytes, bool last);

 private:
  explicit CodePageDecoder(iconv_t cd) : cd_(cd) {}
  iconv_t cd_;
  bool fresh_ = true;  // the next Decode starts a new stretch of text
};

}  // namespace pagesentry
