#include "codec/cp932.h"

#include <iconv.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <vector>

namespace pagesentry::cp932 {
namespace {

constexpr char32_t kNone = 0xFFFFFFFF;
// A two-byte code that iconv knows but that does not survive the round trip: both of its
// bytes decode to escapes, so that neither is mistaken for the start of another character.
constexpr char32_t kAlias = 0xFFFFFFFE;
constexpr std::uint16_t kNoCode = 0xFFFF;  // 0xFFFF is no code page 932 code
constexpr char32_t kMaxCodePoint = 0x10FFFF;

// Decoding and encoding tables, built once from iconv. A code counts only when it survives
// the round trip: code page 932 has codes that share a character (the NEC and IBM
// duplicates), and only one of each pair may decode to it, or the pair would not be told
// apart on the way back.
struct Tables {
  std::array<char32_t, 256> single;
  std::vector<char32_t> dual;             // [(lead << 8) | trail], leads only
  std::vector<std::uint16_t> encode_bmp;  // [code point] -> code, for U+0000..U+FFFF
};

class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {
    if (cd_ == reinterpret_cast<iconv_t>(-1)) {
      throw std::runtime_error(std::string("iconv cannot convert from ") + from + " to " + to);
    }
  }
  ~Converter() { iconv_close(cd_); }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Converts a whole input; returns false when iconv rejects any of it.
  bool Convert(const char* in, std::size_t in_size, char* out, std::size_t out_capacity,
               std::size_t& out_size) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // reset the shift state
    char* in_ptr = const_cast<char*>(in);
    char* out_ptr = out;
    std::size_t in_left = in_size;
    std::size_t out_left = out_capacity;
    if (iconv(cd_, &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<std::size_t>(-1)) {
      return false;
    }
    if (iconv(cd_, nullptr, nullptr, &out_ptr, &out_left) == static_cast<std::size_t>(-1)) {
      return false;
    }
    out_size = out_capacity - out_left;
    return in_left == 0;
  }

 private:
  iconv_t cd_;
};

// Decodes one code page 932 code (1 or 2 bytes) to one character; kNone when iconv does
// not know it, kAlias when it does but the character encodes back to other bytes.
char32_t DecodeWithIconv(Converter& to_unicode, Converter& from_unicode, const char* bytes,
                         std::size_t n) {
  char32_t out[4];
  std::size_t out_size = 0;
  if (!to_unicode.Convert(bytes, n, reinterpret_cast<char*>(out), sizeof out, out_size) ||
      out_size != sizeof(char32_t)) {
    return kNone;
  }
  char back[8];
  std::size_t back_size = 0;
  if (!from_unicode.Convert(reinterpret_cast<const char*>(out), sizeof(char32_t), back,
                            sizeof back, back_size) ||
      back_size != n || std::char_traits<char>::compare(back, bytes, n) != 0) {
    return kAlias;
  }
  if (out[0] >= kEscapeBase && out[0] <= kEscapeBase + 0xFF) return kAlias;
  return out[0];
}

std::unique_ptr<Tables> BuildTables() {
  auto tables = std::make_unique<Tables>();
  Converter to_unicode("UTF-32LE", "CP932");
  Converter from_unicode("CP932", "UTF-32LE");
  tables->encode_bmp.assign(0x10000, kNoCode);
  tables->dual.assign(0x10000, kNone);

  auto remember = [&](char32_t c, std::uint16_t code) {
    if (c < 0x10000 && tables->encode_bmp[c] == kNoCode) tables->encode_bmp[c] = code;
  };
  for (int b = 0; b < 256; ++b) {
    const char byte = static_cast<char>(b);
    char32_t c = IsLeadByte(static_cast<unsigned char>(b))
                     ? kNone
                     : DecodeWithIconv(to_unicode, from_unicode, &byte, 1);
    if (c == kAlias) c = kNone;
    tables->single[b] = c;
    if (c != kNone) remember(c, static_cast<std::uint16_t>(b));
  }
  for (int lead = 0x81; lead <= 0xFC; ++lead) {
    if (!IsLeadByte(static_cast<unsigned char>(lead))) continue;
    for (int trail = 0x40; trail <= 0xFC; ++trail) {
      const char pair[2] = {static_cast<char>(lead), static_cast<char>(trail)};
      const char32_t c = DecodeWithIconv(to_unicode, from_unicode, pair, 2);
      const auto code = static_cast<std::uint16_t>((lead << 8) | trail);
      tables->dual[code] = c;
      if (c != kNone && c != kAlias) remember(c, code);
    }
  }
  return tables;
}

const Tables& GetTables() {
  static const std::unique_ptr<Tables> tables = BuildTables();
  return *tables;
}

// Calls `emit(char32_t)` for every character of `bytes`.
template <typename Emit>
void DecodeEach(std::string_view bytes, Emit&& emit) {
  const Tables& t = GetTables();
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char b = p[i];
    if (IsLeadByte(b) && i + 1 < n) {
      const char32_t c = t.dual[(b << 8) | p[i + 1]];
      if (c == kAlias) {
        emit(kEscapeBase + b);
        emit(kEscapeBase + p[i + 1]);
        i += 2;
        continue;
      }
      if (c != kNone) {
        emit(c);
        i += 2;
        continue;
      }
    }
    const char32_t c = t.single[b];
    emit(c != kNone ? c : kEscapeBase + b);
    ++i;
  }
}

void EncodeOne(char32_t c, std::string& out) {
  if (c >= kEscapeBase && c <= kEscapeBase + 0xFF) {
    out.push_back(static_cast<char>(c - kEscapeBase));
    return;
  }
  const std::uint16_t code = c < 0x10000 ? GetTables().encode_bmp[c] : kNoCode;
  if (code == kNoCode) {
    out.push_back('?');
  } else if (code > 0xFF) {
    out.push_back(static_cast<char>(code >> 8));
    out.push_back(static_cast<char>(code & 0xFF));
  } else {
    out.push_back(static_cast<char>(code));
  }
}

bool Encodable(char32_t c) {
  return (c >= kEscapeBase && c <= kEscapeBase + 0xFF) ||
         (c < 0x10000 && GetTables().encode_bmp[c] != kNoCode);
}

void AppendUtf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Calls `emit(char32_t)` for every character of UTF-8 text; kNone for each byte that
// begins no well-formed sequence (overlong forms and surrogates included).
template <typename Emit>
void Utf8Each(std::string_view utf8, Emit&& emit) {
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t n = utf8.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char b = p[i];
    int extra = 0;
    char32_t c = 0;
    char32_t min = 0;
    if (b < 0x80) {
      emit(b);
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      extra = 1, c = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2, c = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3, c = b & 0x07, min = 0x10000;
    } else {
      emit(kNone);
      ++i;
      continue;
    }
    bool ok = i + extra < n;
    for (int k = 1; ok && k <= extra; ++k) {
      ok = (p[i + k] & 0xC0) == 0x80;
      c = (c << 6) | (p[i + k] & 0x3F);
    }
    if (!ok || c < min || c > kMaxCodePoint || (c >= 0xD800 && c <= 0xDFFF)) {
      emit(kNone);
      ++i;
      continue;
    }
    emit(c);
    i += static_cast<std::size_t>(extra) + 1;
  }
}

}  // namespace

std::u32string Decode(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  DecodeEach(bytes, [&](char32_t c) { out.push_back(c); });
  return out;
}

std::u16string DecodeToUtf16(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  DecodeEach(bytes, [&](char32_t c) {
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
  });
  return out;
}

std::string DecodeToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  DecodeEach(bytes, [&](char32_t c) { AppendUtf8(c, out); });
  return out;
}

std::string Encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char32_t c : text) EncodeOne(c, out);
  return out;
}

std::string EncodeFromUtf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      EncodeOne(0x10000 + ((char32_t{u} - 0xD800) << 10) + (char32_t{text[i + 1]} - 0xDC00),
                out);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      out.push_back('?');
    } else {
      EncodeOne(u, out);
    }
  }
  return out;
}

std::string EncodeFromUtf8(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  Utf8Each(utf8, [&](char32_t c) {
    if (c == kNone) {
      out.push_back('?');
    } else {
      EncodeOne(c, out);
    }
  });
  return out;
}

std::string FromUtf8Literal(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  Utf8Each(utf8, [&](char32_t c) {
    if (c == kNone || !Encodable(c)) {
      throw std::logic_error("text has no code page 932 form: " + std::string(utf8));
    }
    EncodeOne(c, out);
  });
  return out;
}

}  // namespace pagesentry::cp932
