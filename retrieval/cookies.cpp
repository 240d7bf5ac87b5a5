#include "retrieval/cookies.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "retrieval/ascii.h"
#include "retrieval/url.h"

namespace pagesentry {
namespace {

using std::chrono::seconds;

// Bound we chose for max-age: about 3000 years, so that now + max-age stays far inside
// the range of the time type whatever a server writes.
constexpr std::int64_t kMaxAgeCap = std::int64_t{1} << 36;

// Splits `text` at `separator`, each piece without its surrounding blanks.
std::vector<std::string_view> SplitTrimmed(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t at = text.find(separator);
    pieces.push_back(ascii::TrimBlanks(text.substr(0, at)));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

// Storing rule: the domain must fit the request's host, byte for byte. A leading "." fits
// the host without its first label.
bool DomainFitsHost(std::string_view domain, std::string_view host) {
  if (IsDottedIPv4(host) || domain.empty() || domain.front() != '.') return domain == host;
  const std::size_t dot = host.find('.');
  return dot != std::string_view::npos && host.substr(dot) == domain;
}

// RFC 2109 section 2: host A domain-matches B when the names are equal, or when A is a
// name (not an IP address) of the form NB with N non-empty and B starting with ".".
bool DomainMatches(std::string_view host, std::string_view domain) {
  if (ascii::EqualsIgnoreCase(host, domain)) return true;
  if (IsDottedIPv4(host) || domain.empty() || domain.front() != '.') return false;
  return host.size() > domain.size() &&
         ascii::EqualsIgnoreCase(host.substr(host.size() - domain.size()), domain);
}

// The directory of a request target: its path (the query cut off) up to and including the
// last "/".
std::string_view DirectoryOf(std::string_view target) {
  target = target.substr(0, target.find('?'));
  const std::size_t slash = target.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : target.substr(0, slash + 1);
}

constexpr std::array<std::string_view, 12> kMonths = {
    "january", "february", "march",     "april",   "may",      "june",
    "july",    "august",   "september", "october", "november", "december"};
constexpr std::array<std::string_view, 7> kWeekdays = {
    "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};

// The index of the name `token` abbreviates to three letters or spells in full, or -1.
template <std::size_t N>
int FindName(const std::array<std::string_view, N>& names, std::string_view token) {
  for (std::size_t i = 0; i < N; ++i) {
    if ((token.size() == 3 || token.size() == names[i].size()) &&
        ascii::EqualsIgnoreCase(token, names[i].substr(0, token.size()))) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int ToInt(std::string_view digits) {
  int value = 0;
  for (const char c : digits) value = value * 10 + (c - '0');
  return value;
}

// "hh:mm:ss", each part one or two digits.
bool ParseTime(std::string_view token, int& h, int& m, int& s) {
  const auto parts = SplitTrimmed(token, ':');
  if (parts.size() != 3) return false;
  for (const auto part : parts) {
    if (!AllDigits(part) || part.size() > 2) return false;
  }
  h = ToInt(parts[0]);
  m = ToInt(parts[1]);
  s = ToInt(parts[2]);
  return h <= 23 && m <= 59 && s <= 60;
}

}  // namespace

std::optional<Seconds> ParseHttpDate(std::string_view text) {
  int day = -1, month = -1, year = -1, hour = -1, minute = 0, second = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto separator = [](char c) { return c == ' ' || c == '\t' || c == ',' || c == '-'; };
    if (separator(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && !separator(text[j])) ++j;
    const std::string_view token = text.substr(i, j - i);
    i = j;
    if (token.find(':') != std::string_view::npos) {
      if (hour >= 0 || !ParseTime(token, hour, minute, second)) return std::nullopt;
    } else if (AllDigits(token)) {
      if (token.size() == 4 && year < 0) {
        year = ToInt(token);
      } else if (token.size() <= 2 && day < 0) {
        day = ToInt(token);
      } else if (token.size() == 2 && year < 0) {
        const int yy = ToInt(token);
        year = yy >= 70 ? 1900 + yy : 2000 + yy;
      } else {
        return std::nullopt;
      }
    } else if (const int m = FindName(kMonths, token); m >= 0 && month < 0) {
      month = m + 1;
    } else if (FindName(kWeekdays, token) < 0 && !ascii::EqualsIgnoreCase(token, "GMT") &&
               !ascii::EqualsIgnoreCase(token, "UTC")) {
      return std::nullopt;
    }
  }
  if (day < 0 || month < 0 || year < 0 || hour < 0) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days{date} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
         seconds{std::min(second, 59)};
}

void CookieStore::Store(std::string_view header_value, std::string_view host, Seconds now) {
  const auto items = SplitTrimmed(header_value, ';');
  Cookie cookie;
  const std::string_view pair = items.front();
  const std::size_t equals = pair.find('=');
  cookie.name = ascii::TrimBlanks(pair.substr(0, equals));
  if (equals != std::string_view::npos) cookie.value = ascii::TrimBlanks(pair.substr(equals + 1));
  std::optional<Seconds> expires;
  std::optional<std::int64_t> max_age;
  std::optional<std::string_view> domain;
  for (std::size_t k = 1; k < items.size(); ++k) {
    const std::size_t at = items[k].find('=');
    const std::string_view name = ascii::TrimBlanks(items[k].substr(0, at));
    const std::string_view value = at == std::string_view::npos
                                       ? std::string_view{}
                                       : ascii::TrimBlanks(items[k].substr(at + 1));
    // An attribute value that cannot be read is ignored; an empty one cannot be read.
    if (ascii::EqualsIgnoreCase(name, "path")) {
      if (!value.empty()) cookie.path = std::string(value);
    } else if (ascii::EqualsIgnoreCase(name, "expires")) {
      if (const auto date = ParseHttpDate(value)) expires = date;
    } else if (ascii::EqualsIgnoreCase(name, "domain")) {
      if (!value.empty()) domain = value;
    } else if (ascii::EqualsIgnoreCase(name, "secure")) {
      cookie.secure = true;
    } else if (ascii::EqualsIgnoreCase(name, "max-age")) {
      if (const auto age = ascii::ParseSaturatedDecimal(value, kMaxAgeCap)) max_age = age;
    }
  }
  if (expires) {
    cookie.expiry = expires;
  } else if (max_age && *max_age >= 0) {
    cookie.expiry = now + seconds{*max_age};
  }
  cookie.domain = domain ? *domain : host;
  if (!DomainFitsHost(cookie.domain, host)) return;

  const auto [at, added] = index_.try_emplace(KeyOf(cookie), cookies_.size());
  if (added) {
    cookies_.push_back(std::move(cookie));
  } else {
    cookies_[at->second] = std::move(cookie);
  }
}

std::string CookieStore::KeyOf(const Cookie& cookie) {
  // The name's length first, so that no name and domain can run into another pair's.
  std::string key = std::to_string(cookie.name.size()) + ":";
  for (const char c : cookie.name) key.push_back(ascii::Lower(c));
  for (const char c : cookie.domain) key.push_back(ascii::Lower(c));
  return key;
}

void CookieStore::Reindex() {
  index_.clear();
  for (std::size_t i = 0; i < cookies_.size(); ++i) index_.emplace(KeyOf(cookies_[i]), i);
}

std::string CookieStore::Choose(std::string_view host, std::string_view target, Seconds now) {
  if (std::erase_if(cookies_, [now](const Cookie& c) { return c.expiry && *c.expiry <= now; })) {
    Reindex();
  }
  const std::string_view directory = DirectoryOf(target);
  std::vector<const Cookie*> chosen;
  for (const Cookie& c : cookies_) {
    if (!c.value.empty() && !c.secure && c.path && directory.starts_with(*c.path) &&
        DomainMatches(host, c.domain)) {
      chosen.push_back(&c);
    }
  }
  std::stable_sort(chosen.begin(), chosen.end(), [](const Cookie* a, const Cookie* b) {
    return ascii::CompareIgnoreCase(*a->path, *b->path) > 0;
  });
  std::string header;
  for (const Cookie* c : chosen) {
    if (!header.empty()) header += "; ";
    header.append(c->name).append("=").append(c->value);
  }
  return header;
}

}  // namespace pagesentry
