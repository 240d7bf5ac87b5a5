// The reference for line-break normalisation, written the plain way, byte by byte, for
// tests and fuzz targets to compare the text view's vector loops against.
#pragma once

#include <string>
#include <string_view>

namespace pagesentry::reference {

// The source text of a plain-text load: every CR LF, lone CR and lone LF made CR LF.
inline std::string NormalizedLineBreaks(std::string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r' || body[i] == '\n') {
      out += "\r\n";
      if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
    } else {
      out += body[i];
    }
  }
  return out;
}

}  // namespace pagesentry::reference
