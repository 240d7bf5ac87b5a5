// The cookie store from any bytes: Set-Cookie parsing, storing and the choosing of the
// Cookie header. The input is lines: the host the cookies come from, the host and the
// target of the request to choose for, then one Set-Cookie value per line.
//
// A deliberately plain second store below parses each value by splitting and trimming,
// keeps its cookies in a vector searched from the front, evicts by scanning it for the
// least recently used, and chooses with the RFC 2109 domain match written out. After every
// value stored both must hold the same cookies in the same order, and both must choose
// the same header, now and a day later. Lines of the form "*<n> <value>" store <n>
// numbered copies of the value, so that short inputs reach the store's bounds.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "retrieval/cookies.h"
#include "retrieval/public_suffix.h"
#include "retrieval/url.h"

namespace pagesentry {
namespace {

using namespace std::chrono;

const Seconds kNow = sys_days{year{2026} / 12 / 15} + hours{12};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string Folded(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool SameFolded(std::string_view a, std::string_view b) {
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&](char x, char y) { return fold(x) == fold(y); });
}

std::vector<std::string_view> Split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(separator, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// A max-age: an optional sign and digits; large values only need to stay far in the
// future, so they are held at the cap the store uses too (about 3000 years).
std::optional<std::int64_t> MaxAge(std::string_view s) {
  constexpr std::int64_t kCap = std::int64_t{1} << 36;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = std::min(kCap, value * 10 + (c - '0'));
  }
  return negative ? -value : value;
}

bool Fits(std::string_view domain, std::string_view host) {
  if (IsIPv4Address(host) || IsIPv6Address(host) || !domain.starts_with('.')) return domain == host;
  const std::size_t dot = host.find('.');
  return dot != std::string_view::npos && host.substr(dot) == domain;
}

bool HasControlByte(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// RFC 2109 section 2: equal names, or a name (no address) that ends with a domain
// starting with "." and has more in front of it.
bool DomainMatches(std::string_view host, std::string_view domain) {
  if (SameFolded(host, domain)) return true;
  if (IsIPv4Address(host) || IsIPv6Address(host) || !domain.starts_with('.') ||
      host.size() <= domain.size()) {
    return false;
  }
  return SameFolded(host.substr(host.size() - domain.size()), domain);
}

class PlainStore {
 public:
  void Store(std::string_view header_value, std::string_view host, Seconds now) {
    if (header_value.size() > kMaxCookieBytes) return;
    const auto items = Split(header_value, ';');
    Cookie cookie;
    const std::string_view pair = Trim(items[0]);
    const std::size_t equals = pair.find('=');
    cookie.name = Trim(pair.substr(0, equals));
    if (equals != std::string_view::npos) cookie.value = Trim(pair.substr(equals + 1));
    std::optional<Seconds> expires;
    std::optional<std::int64_t> max_age;
    std::string domain(host);
    for (std::size_t i = 1; i < items.size(); ++i) {
      const std::string_view item = Trim(items[i]);
      const std::size_t at = item.find('=');
      const std::string_view name = Trim(item.substr(0, at));
      const std::string_view value =
          at == std::string_view::npos ? std::string_view{} : Trim(item.substr(at + 1));
      const std::string attribute = Folded(name);
      if (attribute == "path" && !value.empty()) {
        cookie.path = std::string(value);
      } else if (attribute == "expires") {
        if (const auto date = ParseHttpDate(value)) expires = date;
      } else if (attribute == "domain" && !value.empty()) {
        domain = value;
      } else if (attribute == "secure") {
        cookie.secure = true;
      } else if (attribute == "max-age") {
        if (const auto age = MaxAge(value)) max_age = age;
      }
    }
    if (expires) {
      cookie.expiry = expires;
    } else if (max_age && *max_age >= 0) {
      cookie.expiry = now + seconds{*max_age};
    }
    cookie.domain = domain;
    if (HasControlByte(cookie.name) || HasControlByte(cookie.value)) return;
    if (!Fits(cookie.domain, host)) return;
    if (cookie.domain != host && IsPublicSuffix(cookie.domain.substr(1))) return;
    const bool expired = cookie.expiry && *cookie.expiry <= now;
    for (std::size_t i = 0; i < cookies_.size(); ++i) {
      if (SameFolded(cookies_[i].name, cookie.name) &&
          SameFolded(cookies_[i].domain, cookie.domain)) {
        if (expired) {
          Erase(i);
        } else {
          cookies_[i] = cookie;
          uses_[i] = ++clock_;
        }
        return;
      }
    }
    if (expired) return;
    const auto in_domain = [&](std::size_t i) { return SameFolded(cookies_[i].domain, domain); };
    if (Count(in_domain) >= kMaxCookiesPerDomain || cookies_.size() >= kMaxCookies) {
      for (std::size_t i = cookies_.size(); i-- > 0;) {
        if (cookies_[i].expiry && *cookies_[i].expiry <= now) Erase(i);
      }
    }
    if (Count(in_domain) >= kMaxCookiesPerDomain) Erase(LeastRecentlyUsed(in_domain));
    if (cookies_.size() >= kMaxCookies) Erase(LeastRecentlyUsed([](std::size_t) { return true; }));
    cookies_.push_back(cookie);
    uses_.push_back(++clock_);
  }

  std::string Choose(std::string_view host, std::string_view target, Seconds now) {
    for (std::size_t i = cookies_.size(); i-- > 0;) {
      if (cookies_[i].expiry && *cookies_[i].expiry <= now) Erase(i);
    }
    std::string_view directory = target.substr(0, target.find('?'));
    const std::size_t slash = directory.rfind('/');
    directory =
        slash == std::string_view::npos ? std::string_view{} : directory.substr(0, slash + 1);
    std::vector<const Cookie*> chosen;
    for (const Cookie& c : cookies_) {
      if (c.value.empty() || c.secure || !c.path) continue;
      if (!directory.starts_with(*c.path) || !DomainMatches(host, c.domain)) continue;
      chosen.push_back(&c);
    }
    std::stable_sort(chosen.begin(), chosen.end(), [](const Cookie* a, const Cookie* b) {
      const std::string x = Folded(*a->path);
      const std::string y = Folded(*b->path);
      // Byte order of unsigned bytes, as the header's order is defined.
      return std::lexicographical_compare(
          y.begin(), y.end(), x.begin(), x.end(), [](char p, char q) {
            return static_cast<unsigned char>(p) < static_cast<unsigned char>(q);
          });
    });
    std::string header;
    for (const Cookie* c : chosen) {
      FUZZ_CHECK(DomainMatches(host, c->domain) && directory.starts_with(*c->path));
      FUZZ_CHECK(!HasControlByte(c->name) && !HasControlByte(c->value));
      if (!header.empty()) header += "; ";
      header += c->name + "=" + c->value;
      uses_[static_cast<std::size_t>(c - cookies_.data())] = ++clock_;
    }
    return header;
  }

  const std::vector<Cookie>& Cookies() const { return cookies_; }

 private:
  template <typename Predicate>
  std::size_t Count(Predicate in) const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < cookies_.size(); ++i) n += in(i) ? 1 : 0;
    return n;
  }
  template <typename Predicate>
  std::size_t LeastRecentlyUsed(Predicate in) const {
    std::size_t found = cookies_.size();
    for (std::size_t i = 0; i < cookies_.size(); ++i) {
      if (in(i) && (found == cookies_.size() || uses_[i] < uses_[found])) found = i;
    }
    return found;
  }
  void Erase(std::size_t i) {
    cookies_.erase(cookies_.begin() + static_cast<std::ptrdiff_t>(i));
    uses_.erase(uses_.begin() + static_cast<std::ptrdiff_t>(i));
  }

  std::vector<Cookie> cookies_;
  std::vector<std::uint64_t> uses_;  // when each cookie was last stored or sent
  std::uint64_t clock_ = 0;
};

bool SameCookies(const std::vector<Cookie>& a, const std::vector<Cookie>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Cookie& x, const Cookie& y) {
    return x.name == y.name && x.value == y.value && x.domain == y.domain && x.path == y.path &&
           x.expiry == y.expiry && x.secure == y.secure;
  });
}

}  // namespace
}  // namespace pagesentry

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pagesentry;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines = Split(input, '\n');
  while (lines.size() < 3) lines.push_back({});
  const std::string_view set_host = lines[0];
  const std::string_view host = lines[1];
  const std::string_view target = lines[2];

  CookieStore store;
  PlainStore plain;
  for (std::size_t i = 3; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::size_t copies = 1;
    if (line.starts_with('*')) {
      // "*<n> <value>": n (at most kMaxCookiesPerDomain + 10) numbered copies of the value.
      const std::size_t space = line.find(' ');
      copies = 0;
      for (const char c : line.substr(1, space == std::string_view::npos ? 0 : space - 1)) {
        if (c < '0' || c > '9') break;
        copies =
            std::min(kMaxCookiesPerDomain + 10, copies * 10 + static_cast<std::size_t>(c - '0'));
      }
      line = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
    }
    for (std::size_t k = 0; k < copies; ++k) {
      const std::string value =
          copies == 1 ? std::string(line) : std::to_string(k) + std::string(line);
      store.Store(value, set_host, kNow);
      plain.Store(value, set_host, kNow);
    }
    FUZZ_CHECK(SameCookies(store.Cookies(), plain.Cookies()));
  }
  const std::vector<Cookie> held = store.Cookies();
  FUZZ_CHECK(held.size() <= kMaxCookies);
  for (const Cookie& c : held) FUZZ_CHECK(Fits(c.domain, set_host));

  for (const Seconds when : {kNow, kNow + days{1}}) {
    const std::string header = store.Choose(host, target, when);
    FUZZ_CHECK(header == plain.Choose(host, target, when));
    const std::vector<Cookie> now_held = store.Cookies();
    FUZZ_CHECK(SameCookies(now_held, plain.Cookies()));
    for (const Cookie& c : now_held) FUZZ_CHECK(!c.expiry || *c.expiry > when);
  }
  return 0;
}
