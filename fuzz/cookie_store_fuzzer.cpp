// The cookie store from any bytes: Set-Cookie parsing, storing and the choosing of the
// Cookie header. The input is lines: the host the cookies come from, the host and the
// target of the request to choose for, then one Set-Cookie value per line.
//
// A deliberately plain second store below parses each value by splitting and trimming,
// keeps its cookies in a vector searched from the front, and chooses with the RFC 2109
// domain match written out. After every value stored both must hold the same cookies in
// the same order, and both must choose the same header, now and a day later.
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

bool SameFolded(std::string_view a, std::string_view b) { return Folded(a) == Folded(b); }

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
  if (IsDottedIPv4(host) || !domain.starts_with('.')) return domain == host;
  const std::size_t dot = host.find('.');
  return dot != std::string_view::npos && host.substr(dot) == domain;
}

// RFC 2109 section 2: equal names, or a name (no address) that ends with a domain
// starting with "." and has more in front of it.
bool DomainMatches(std::string_view host, std::string_view domain) {
  if (SameFolded(host, domain)) return true;
  if (IsDottedIPv4(host) || !domain.starts_with('.') || host.size() <= domain.size()) {
    return false;
  }
  return SameFolded(host.substr(host.size() - domain.size()), domain);
}

class PlainStore {
 public:
  void Store(std::string_view header_value, std::string_view host, Seconds now) {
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
    if (!Fits(cookie.domain, host)) return;
    for (Cookie& held : cookies_) {
      if (SameFolded(held.name, cookie.name) && SameFolded(held.domain, cookie.domain)) {
        held = cookie;
        return;
      }
    }
    cookies_.push_back(cookie);
  }

  std::string Choose(std::string_view host, std::string_view target, Seconds now) {
    std::erase_if(cookies_, [&](const Cookie& c) { return c.expiry && *c.expiry <= now; });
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
      if (!header.empty()) header += "; ";
      header += c->name + "=" + c->value;
    }
    return header;
  }

  const std::vector<Cookie>& Cookies() const { return cookies_; }

 private:
  std::vector<Cookie> cookies_;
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
    store.Store(lines[i], set_host, kNow);
    plain.Store(lines[i], set_host, kNow);
    FUZZ_CHECK(SameCookies(store.Cookies(), plain.Cookies()));
  }
  for (const Cookie& c : store.Cookies()) FUZZ_CHECK(Fits(c.domain, set_host));

  for (const Seconds when : {kNow, kNow + days{1}}) {
    const std::string header = store.Choose(host, target, when);
    FUZZ_CHECK(header == plain.Choose(host, target, when));
    FUZZ_CHECK(SameCookies(store.Cookies(), plain.Cookies()));
    for (const Cookie& c : store.Cookies()) FUZZ_CHECK(!c.expiry || *c.expiry > when);
  }
  return 0;
}
