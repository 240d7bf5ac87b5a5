// Small byte-text helpers shared by the HTTP client's parts: blanks, numbers and token
// lists as HTTP writes them. Letter case is folded as base/ascii.h does (A-Z only).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/ascii.h"

namespace pagesentry::ascii {

// `text` without the blanks (space, tab) at either end.
std::string_view TrimBlanks(std::string_view text);

// An optional sign and decimal digits, nothing else, the magnitude saturated at `cap`
// (>= 0) so that no length of digits overflows. nullopt for anything else.
std::optional<std::int64_t> ParseSaturatedDecimal(std::string_view text, std::int64_t cap);

// A whole number as a program of the platform reads one: an optional sign and decimal
// digits, nothing else, within 32 bits. nullopt for anything else.
std::optional<std::int32_t> ParseWholeNumber(std::string_view text);

// True when the comma-separated list `list` holds `token` (A-Z folded, blanks and
// parameters after ";" ignored), as HTTP's Connection and Transfer-Encoding values do.
bool ListHasToken(std::string_view list, std::string_view token);

}  // namespace pagesentry::ascii
