// Small byte-text helpers shared by the HTTP client's parts. Protocol elements (scheme,
// header names, tokens, host names) are ASCII and compared without regard to the case of
// A-Z only, byte by byte: a code page 932 trail byte is never folded.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pagesentry::ascii {

constexpr char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

constexpr bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Negative, zero or positive as `a` sorts before, with or after `b`, A-Z folded.
int CompareIgnoreCase(std::string_view a, std::string_view b);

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
