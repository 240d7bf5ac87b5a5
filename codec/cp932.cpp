// Map: the decoding tables (compiled in from cp932_tables.inc) and the encoding table
// derived from them once, in static storage; the character loops DecodeEach and Utf8Each;
// then the public conversions, each one of those loops with an output form. Decoding is
// lossless: a byte that is no character comes back as itself through its escape.
#include "codec/cp932.h"

#include <array>
#include <cstdint>
#include <stdexcept>

#include "codec/utf8.h"

namespace pagesentry::cp932 {
namespace {

#include "codec/cp932_tables.inc"

constexpr char32_t kNone = 0xFFFFFFFF;
// A two-byte code that iconv knows but that does not survive the round trip: both of its
// bytes decode to escapes, so that neither is mistaken for the start of another character.
constexpr char32_t kAlias = 0xFFFFFFFE;
constexpr std::uint16_t kDualNone = 0xFFFF;
constexpr std::uint16_t kDualAlias = 0xFFFE;
constexpr std::uint16_t kNoCode = 0xFFFF;  // 0xFFFF is no code page 932 code

constexpr int kTrailFirst = 0x40;
constexpr int kTrailLast = 0xFC;
constexpr int kTrailCount = kTrailLast - kTrailFirst + 1;

// The index of a lead byte's row in kDualTable: 0x81-0x9F, then 0xE0-0xFC.
constexpr int LeadRow(unsigned char lead) { return lead <= 0x9F ? lead - 0x81 : lead - 0xE0 + 31; }
static_assert(LeadRow(0xFC) == 59 && sizeof kDualTable / sizeof kDualTable[0] == 60 * kTrailCount);

// The character of a lead/trail pair: kNone, kAlias, or a code point.
char32_t DecodePair(unsigned char lead, unsigned char trail) {
  if (trail < kTrailFirst || trail > kTrailLast) return kNone;
  const std::uint16_t c = kDualTable[LeadRow(lead) * kTrailCount + (trail - kTrailFirst)];
  return c == kDualNone ? kNone : c == kDualAlias ? kAlias : char32_t{c};
}

// The encoding table, derived once from the decoding tables on first use: the first code
// (single bytes, then pairs in code order) that decodes to a character owns it.
struct EncodeTable {
  std::array<std::uint16_t, 0x10000> code;
  EncodeTable() {
    code.fill(kNoCode);
    const auto remember = [this](char32_t c, int value) {
      if (c < 0x10000 && code[c] == kNoCode) code[c] = static_cast<std::uint16_t>(value);
    };
    for (int b = 0; b < 256; ++b) {
      if (kSingleTable[b] != kNone) remember(kSingleTable[b], b);
    }
    for (int lead = 0x81; lead <= 0xFC; ++lead) {
      if (!IsLeadByte(static_cast<unsigned char>(lead))) continue;
      for (int trail = kTrailFirst; trail <= kTrailLast; ++trail) {
        const char32_t c =
            DecodePair(static_cast<unsigned char>(lead), static_cast<unsigned char>(trail));
        if (c != kNone && c != kAlias) remember(c, (lead << 8) | trail);
      }
    }
  }
};

// Static storage rather than the heap, so that encoding a failure's text never needs
// memory that may have run out.
const EncodeTable& GetEncodeTable() {
  static const EncodeTable table;
  return table;
}

// Calls `emit(char32_t)` for every character of `bytes`.
template <typename Emit>
void DecodeEach(std::string_view bytes, Emit&& emit) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char b = p[i];
    if (IsLeadByte(b) && i + 1 < n) {
      const char32_t c = DecodePair(b, p[i + 1]);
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
    const char32_t c = kSingleTable[b];
    emit(c != kNone ? c : kEscapeBase + b);
    ++i;
  }
}

void EncodeOne(char32_t c, std::string& out) {
  if (c >= kEscapeBase && c <= kEscapeBase + 0xFF) {
    out.push_back(static_cast<char>(c - kEscapeBase));
    return;
  }
  const std::uint16_t code = c < 0x10000 ? GetEncodeTable().code[c] : kNoCode;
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
         (c < 0x10000 && GetEncodeTable().code[c] != kNoCode);
}

// Calls `emit(char32_t)` for every character of UTF-8 text; kNone for each byte that
// begins no well-formed sequence (overlong forms and surrogates included).
template <typename Emit>
void Utf8Each(std::string_view text, Emit&& emit) {
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Char c = utf8::DecodeAt(text.substr(i));
    if (c.length == 0) {
      emit(kNone);
      ++i;
    } else {
      emit(c.code_point);
      i += c.length;
    }
  }
}

}  // namespace

std::u32string Decode(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  DecodeEach(bytes, [&](char32_t c) { out.push_back(c); });
  return out;
}

bool IsValidText(std::string_view bytes) noexcept {
  // As DecodeEach walks, stopping at the first byte that would decode to an escape: text
  // in another encoding mostly shows itself within a few bytes.
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  for (std::size_t i = 0; i < n;) {
    if (IsLeadByte(p[i]) && i + 1 < n) {
      const char32_t c = DecodePair(p[i], p[i + 1]);
      if (c == kAlias) return false;
      if (c != kNone) {
        i += 2;
        continue;
      }
    }
    if (kSingleTable[p[i]] == kNone) return false;
    ++i;
  }
  return true;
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
  DecodeEach(bytes, [&](char32_t c) { utf8::Append(c, out); });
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
      EncodeOne(0x10000 + ((char32_t{u} - 0xD800) << 10) + (char32_t{text[i + 1]} - 0xDC00), out);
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
