// The code page 932 tables as iconv's "CP932" gives them, built the slow way: every
// single byte and every lead/trail pair is decoded and encoded back. The codec's compiled
// tables are generated from this (cp932_table_gen) and compared with it (codec_test).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace pagesentry::cp932::reference {

inline constexpr char32_t kNone = 0xFFFFFFFF;   // no character: iconv rejects the code
inline constexpr char32_t kAlias = 0xFFFFFFFE;  // a character that encodes back to other bytes

struct IconvTables {
  std::array<char32_t, 256> single;  // lead bytes are kNone
  std::vector<char32_t> dual;        // [(lead << 8) | trail]; kNone for all non-lead bytes
};

// Builds the tables; throws std::runtime_error when iconv lacks CP932.
IconvTables BuildFromIconv();

}  // namespace pagesentry::cp932::reference
