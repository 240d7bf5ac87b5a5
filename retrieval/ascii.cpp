#include "retrieval/ascii.h"

#include <algorithm>
#include <limits>

namespace pagesentry::ascii {

std::string_view TrimBlanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::int64_t> ParseSaturatedDecimal(std::string_view text, std::int64_t cap) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = std::min(cap, value * 10 + (c - '0'));
  }
  return negative ? -value : value;
}

std::optional<std::int32_t> ParseWholeNumber(std::string_view text) {
  using Limits = std::numeric_limits<std::int32_t>;
  // Saturating one past the largest magnitude keeps every out-of-range text out of range.
  const auto value = ParseSaturatedDecimal(text, std::int64_t{Limits::max()} + 2);
  if (!value || *value < Limits::min() || *value > Limits::max()) return std::nullopt;
  return static_cast<std::int32_t>(*value);
}

bool ListHasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    item = item.substr(0, item.find(';'));
    if (EqualsIgnoreCase(TrimBlanks(item), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace pagesentry::ascii
