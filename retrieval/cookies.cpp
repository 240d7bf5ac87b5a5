// Map: the matching rules (storing: domain fits the host; sending: RFC 2109 domain-match
// and the path directory), the HTTP date parser for expires, then CookieStore: Store parses
// one Set-Cookie and Add files it under the bounds of cookies.h (expired cookies dropped
// first, then the least recently used), the index upkeep (Unindex, Remove, RemoveExpired,
// Touch), and Choose, which builds the Cookie header of a request.
#include "retrieval/cookies.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "retrieval/ascii.h"
#include "retrieval/public_suffix.h"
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
// the host without its first label. An address, in whatever form it is written, fits only
// itself: its "labels" are bytes of one number, and "127.1" must not set cookies for
// ".1", which "127.0.1" and "0177.0.0.1" would then receive (an IPv6 address such as
// "::ffff:192.0.2.1" holds dots too).
bool DomainFitsHost(std::string_view domain, std::string_view host) {
  if (IsIPv4Address(host) || IsIPv6Address(host) || domain.empty() || domain.front() != '.')
    return domain == host;
  const std::size_t dot = host.find('.');
  return dot != std::string_view::npos && host.substr(dot) == domain;
}

// RFC 2109 section 2: host A domain-matches B when the names are equal, or when A is a
// name (not an IP address) of the form NB with N non-empty and B starting with ".".
bool DomainMatches(std::string_view host, std::string_view domain) {
  if (ascii::EqualsIgnoreCase(host, domain)) return true;
  if (IsIPv4Address(host) || IsIPv6Address(host) || domain.empty() || domain.front() != '.')
    return false;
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

// RFC 6265 section 4.1.1: cookie names and values hold no control characters. A CR, LF
// or NUL sent back in the Cookie header would end or cut the request head there.
bool HasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

std::string Folded(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii::Lower(c);
  return out;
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
  if (header_value.size() > kMaxCookieBytes) return;
  const auto items = SplitTrimmed(header_value, ';');
  Cookie cookie;
  const std::string_view pair = items.front();
  const std::size_t equals = pair.find('=');
  cookie.name = ascii::TrimBlanks(pair.substr(0, equals));
  if (equals != std::string_view::npos) cookie.value = ascii::TrimBlanks(pair.substr(equals + 1));
  if (HasControlByte(cookie.name) || HasControlByte(cookie.value)) return;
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
  // RFC 6265 section 5.3 step 5: a cookie for a public suffix would reach every site
  // registered under it ("evil.co.jp" setting one for ".co.jp" that "bank.co.jp" gets).
  // Only a domain that begins with "." reaches beyond the host; one equal to the host
  // stays with it.
  if (cookie.domain != host && IsPublicSuffix(std::string_view(cookie.domain).substr(1))) return;

  std::string domain_key = Folded(cookie.domain);
  // The identity: the name's length first, so that no name and domain can run into
  // another pair's.
  std::string key = std::to_string(cookie.name.size()) + ":" + Folded(cookie.name) + domain_key;
  const auto held = by_identity_.find(key);
  const bool expired = cookie.expiry && *cookie.expiry <= now;
  if (held == by_identity_.end()) {
    // One that is expired already would only be removed by the next request's choosing.
    if (!expired) Add(std::move(cookie), std::move(key), std::move(domain_key), now);
    return;
  }
  const Entries::iterator entry = held->second;
  if (expired) {
    Remove(entry);
    return;
  }
  // Whatever may fail comes before the first change, so that a failure leaves the store
  // as it was.
  std::optional<ByExpiry::iterator> expiry;
  if (cookie.expiry) expiry = by_expiry_.emplace(*cookie.expiry, entry);
  try {
    Touch(entry);
  } catch (...) {
    if (expiry) by_expiry_.erase(*expiry);
    throw;
  }
  if (entry->cookie.expiry) by_expiry_.erase(entry->expiry);
  if (expiry) entry->expiry = *expiry;
  entry->cookie = std::move(cookie);
}

void CookieStore::Add(Cookie cookie, std::string key, std::string domain_key, Seconds now) {
  const auto domain_count = [&] {
    const auto found = by_domain_use_.find(domain_key);
    return found == by_domain_use_.end() ? std::size_t{0} : found->second.size();
  };
  // RFC 6265 section 5.3 step 12: expired cookies go first, then the least recently used
  // of the domain, then the least recently used of all.
  if (domain_count() >= kMaxCookiesPerDomain || entries_.size() >= kMaxCookies) {
    RemoveExpired(now);
  }
  if (domain_count() >= kMaxCookiesPerDomain) {
    Remove(by_domain_use_.find(domain_key)->second.begin()->second);
  }
  if (entries_.size() >= kMaxCookies) Remove(by_use_.begin()->second);

  Entries added;
  added.push_back(Entry{std::move(cookie), std::move(key), std::move(domain_key), ++uses_, {}});
  const Entries::iterator entry = added.begin();
  // The entry joins every index or, when one cannot take it, none.
  bool expiry_indexed = false;
  try {
    by_identity_.emplace(entry->key, entry);
    by_use_.emplace(entry->last_use, entry);
    by_domain_use_[entry->domain_key].emplace(entry->last_use, entry);
    if (entry->cookie.expiry) {
      entry->expiry = by_expiry_.emplace(*entry->cookie.expiry, entry);
      expiry_indexed = true;
    }
  } catch (...) {
    Unindex(entry, expiry_indexed);
    throw;
  }
  entries_.splice(entries_.end(), added);  // never fails, and keeps the entry's iterators
}

void CookieStore::Unindex(Entries::iterator entry, bool expiry_indexed) noexcept {
  if (const auto at = by_identity_.find(entry->key);
      at != by_identity_.end() && at->second == entry) {
    by_identity_.erase(at);
  }
  if (const auto at = by_use_.find(entry->last_use); at != by_use_.end() && at->second == entry) {
    by_use_.erase(at);
  }
  if (const auto domain = by_domain_use_.find(entry->domain_key); domain != by_domain_use_.end()) {
    domain->second.erase(entry->last_use);
    if (domain->second.empty()) by_domain_use_.erase(domain);
  }
  if (expiry_indexed) by_expiry_.erase(entry->expiry);
}

void CookieStore::Remove(Entries::iterator entry) noexcept {
  Unindex(entry, entry->cookie.expiry.has_value());
  entries_.erase(entry);
}

void CookieStore::RemoveExpired(Seconds now) noexcept {
  while (!by_expiry_.empty() && by_expiry_.begin()->first <= now) {
    Remove(by_expiry_.begin()->second);
  }
}

void CookieStore::Touch(Entries::iterator entry) {
  ByUse& domain = by_domain_use_.find(entry->domain_key)->second;
  const std::uint64_t use = ++uses_;
  // The new places first: a failure to make one leaves the old ones as they were.
  const auto overall = by_use_.emplace(use, entry).first;
  try {
    domain.emplace(use, entry);
  } catch (...) {
    by_use_.erase(overall);
    throw;
  }
  by_use_.erase(entry->last_use);
  domain.erase(entry->last_use);
  entry->last_use = use;
}

std::vector<Cookie> CookieStore::Cookies() const {
  std::vector<Cookie> cookies;
  cookies.reserve(entries_.size());
  for (const Entry& entry : entries_) cookies.push_back(entry.cookie);
  return cookies;
}

std::string CookieStore::Choose(std::string_view host, std::string_view target, Seconds now) {
  RemoveExpired(now);
  const std::string_view directory = DirectoryOf(target);
  std::vector<Entries::iterator> chosen;
  for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
    const Cookie& c = entry->cookie;
    if (!c.value.empty() && !c.secure && c.path && directory.starts_with(*c.path) &&
        DomainMatches(host, c.domain)) {
      chosen.push_back(entry);
    }
  }
  std::stable_sort(chosen.begin(), chosen.end(), [](Entries::iterator a, Entries::iterator b) {
    return ascii::CompareIgnoreCase(*a->cookie.path, *b->cookie.path) > 0;
  });
  std::string header;
  for (const Entries::iterator entry : chosen) {
    if (!header.empty()) header += "; ";
    header.append(entry->cookie.name).append("=").append(entry->cookie.value);
    Touch(entry);
  }
  return header;
}

void SharedCookieStore::Store(std::string_view header_value, std::string_view host, Seconds now) {
  std::lock_guard lock(mutex_);
  store_.Store(header_value, host, now);
}

std::string SharedCookieStore::Choose(std::string_view host, std::string_view target, Seconds now) {
  std::lock_guard lock(mutex_);
  return store_.Choose(host, target, now);
}

std::vector<Cookie> SharedCookieStore::Cookies() const {
  std::lock_guard lock(mutex_);
  return store_.Cookies();
}

}  // namespace pagesentry
