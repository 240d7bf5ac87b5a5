// Code page 932 text for tests: fixed texts written in UTF-8 and converted, and a plain
// double-byte character for tests that need one.
#pragma once

#include <string>
#include <string_view>

#include "codec/cp932.h"

namespace pagesentry::testing {

// `utf8` in code page 932; every character must have a code there.
inline std::string Cp932(std::string_view utf8) { return cp932::FromUtf8Literal(utf8); }

// 日: a lead byte and a trail byte that are both outside ASCII.
inline constexpr std::string_view kNichi = "\x93\xfa";

}  // namespace pagesentry::testing
