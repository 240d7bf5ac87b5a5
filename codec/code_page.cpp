/*
 * Converts bytes of a Windows code page to UTF-8 through iconv. Open turns the number into an
 * iconv name, and the decoder it returns owns the descriptor and closes it. Decode may be fed a
 * text in pieces: what it leaves in the caller's string must stand in front of the next piece.
 */
#include "codec/code_page.h"

#include <cerrno>
#include <utility>

namespace pagesentry {

namespace {

// The iconv name of a Windows code page.
std::string IconvName(int code_page) {
  switch (code_page) {
    case 65001:
      return "UTF-8";
    case 10000:
      return "MACINTOSH";
    case 20127:
      return "ASCII";
    case 20932:
    case 51932:
      return "EUC-JP";
    case 50220:
      return "ISO-2022-JP";
    default:
      break;
  }
  // 28591 gives ISO-8859-1 and 28599 gives ISO-8859-9; 28605 lies outside and becomes CP28605.
  if (code_page >= 28591 && code_page <= 28599) {
    return "ISO-8859-" + std::to_string(code_page - 28590);
  }
  return "CP" + std::to_string(code_page);
}

}  // namespace

std::optional<CodePageDecoder> CodePageDecoder::Open(int code_page) {
  iconv_t cd = iconv_open("UTF-8", IconvName(code_page).c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  return CodePageDecoder(cd);
}

// The source keeps a null descriptor, which its destructor skips, so iconv_close runs once.
CodePageDecoder::CodePageDecoder(CodePageDecoder&& other) noexcept
    : cd_(std::exchange(other.cd_, nullptr)) {}

CodePageDecoder& CodePageDecoder::operator=(CodePageDecoder&& other) noexcept {
  // The descriptor held before goes to `other`, whose destructor closes it.
  std::swap(cd_, other.cd_);
  return *this;
}

CodePageDecoder::~CodePageDecoder() {
  if (cd_ != nullptr) iconv_close(cd_);
}

std::string CodePageDecoder::Decode(std::string& bytes, bool last) {
  if (fresh_) iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // initial shift state
  fresh_ = last;
  std::string out(bytes.size() * 4 + 16, '\0');
  char* in = bytes.data();
  std::size_t in_left = bytes.size();
  std::size_t done = 0;
  while (in_left > 0) {
    char* o = out.data() + done;
    std::size_t out_left = out.size() - done;
    const std::size_t r = iconv(cd_, &in, &in_left, &o, &out_left);
    const int error = errno;
    done = static_cast<std::size_t>(o - out.data());
    if (r != static_cast<std::size_t>(-1)) break;
    if (error == EINVAL && !last) break;  // a character cut short: it waits
    // Growing moves the buffer, so `o` is worked out again from `done` on each pass. After E2BIG
    // the conversion resumes where `in` stopped; otherwise the new room is for the "?" below.
    if (error == E2BIG || out.size() - done < 8) {
      out.resize(out.size() * 2);
      if (error == E2BIG) continue;
    }
    // Only one byte is given up, so the byte after it is tried as a character start.
    out[done++] = '?';  // EILSEQ or EINVAL: the byte starts no character
    ++in;
    --in_left;
  }
  out.resize(done);
  bytes.erase(0, bytes.size() - in_left);
  return out;
}

}  // namespace pagesentry
