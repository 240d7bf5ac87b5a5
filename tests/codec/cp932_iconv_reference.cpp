/*
 * Builds the reference tables by asking iconv about each code in both directions. BuildFromIconv
 * walks the single bytes and the pairs, and DecodeOne sorts each into a character, kNone or kAlias
 * using one converter per direction.
 */
#include "tests/codec/cp932_iconv_reference.h"

#include <iconv.h>

#include <stdexcept>
#include <string>

#include "codec/cp932.h"

namespace pagesentry::cp932::reference {
namespace {

// Owns one iconv descriptor; copying is deleted because two owners would close it twice. When the
// constructor throws, the destructor does not run, so a failed descriptor is not closed.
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
    // A call without input flushes what iconv still holds back, so that out_size counts it.
    if (iconv(cd_, nullptr, nullptr, &out_ptr, &out_left) == static_cast<std::size_t>(-1)) {
      return false;
    }
    out_size = out_capacity - out_left;
    return in_left == 0;
  }

 private:
  iconv_t cd_;
};

// A code counts only when it survives the round trip: code page 932 has codes that share
// a character (the NEC and IBM duplicates), and only one of each pair may decode to it.
char32_t DecodeOne(Converter& to_unicode, Converter& from_unicode, const char* bytes,
                   std::size_t n) {
  char32_t out[4];
  std::size_t out_size = 0;
  // Anything but exactly one UTF-32 unit, four bytes, counts as no character.
  if (!to_unicode.Convert(bytes, n, reinterpret_cast<char*>(out), sizeof out, out_size) ||
      out_size != sizeof(char32_t)) {
    return kNone;
  }
  char back[8];
  std::size_t back_size = 0;
  if (!from_unicode.Convert(reinterpret_cast<const char*>(out), sizeof(char32_t), back, sizeof back,
                            back_size) ||
      back_size != n || std::char_traits<char>::compare(back, bytes, n) != 0) {
    return kAlias;
  }
  // A character inside the escape range would be indistinguishable from an escaped byte, so it is
  // refused even though it survives the round trip.
  if (out[0] >= kEscapeBase && out[0] <= kEscapeBase + 0xFF) return kAlias;
  return out[0];
}

}  // namespace

IconvTables BuildFromIconv() {
  IconvTables tables;
  Converter to_unicode("UTF-32LE", "CP932");
  Converter from_unicode("CP932", "UTF-32LE");
  // Slots the loops below do not visit stay kNone.
  tables.dual.assign(0x10000, kNone);
  for (int b = 0; b < 256; ++b) {
    const char byte = static_cast<char>(b);
    char32_t c = IsLeadByte(static_cast<unsigned char>(b))
                     ? kNone
                     : DecodeOne(to_unicode, from_unicode, &byte, 1);
    // For a single byte, alias and none lead to the same escape, so the table keeps only kNone.
    tables.single[b] = c == kAlias ? kNone : c;
  }
  for (int lead = 0x81; lead <= 0xFC; ++lead) {
    if (!IsLeadByte(static_cast<unsigned char>(lead))) continue;
    for (int trail = 0x40; trail <= 0xFC; ++trail) {
      const char pair[2] = {static_cast<char>(lead), static_cast<char>(trail)};
      tables.dual[(lead << 8) | trail] = DecodeOne(to_unicode, from_unicode, pair, 2);
    }
  }
  return tables;
}

}  // namespace pagesentry::cp932::reference
