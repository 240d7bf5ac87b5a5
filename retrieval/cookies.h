// The cookie store of the HTTP client: what servers set with Set-Cookie and Set-Cookie2,
// kept in memory for the life of the client, and the Cookie header chosen for each
// request. Storing accepts a domain only when it fits the request's host byte for byte;
// choosing matches domains as RFC 2109 section 2 defines it. No connection is ever
// encrypted, so secure cookies are stored but never sent.
// The servers are not trusted: a cookie cannot carry control bytes into a request head,
// cannot be set for a public suffix or, from an address, for anything but that address,
// and the store holds at most RFC 6265's figures, evicting the least recently used, so
// that storing costs time linear in what a response sets. Move-only: its indexes refer to
// its own entries.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pagesentry {

using Seconds = std::chrono::sys_seconds;

// RFC 6265 section 6.1 asks a user agent to hold cookies of at least 4096 bytes (name,
// value and attributes), at least 50 cookies per domain and at least 3000 in all. We hold
// exactly that much: a Set-Cookie value longer than kMaxCookieBytes is ignored, and past
// either count the least recently used cookie (of the domain, or of all) is evicted, after
// every expired one. So the store, and the Cookie header of every request, stay bounded
// whatever servers send.
inline constexpr std::size_t kMaxCookieBytes = 4096;
inline constexpr std::size_t kMaxCookiesPerDomain = 50;
inline constexpr std::size_t kMaxCookies = 3000;
static_assert(kMaxCookiesPerDomain <= kMaxCookies);

struct Cookie {
  std::string name;
  std::string value;
  std::string domain;
  std::optional<std::string> path;  // none: never sent
  std::optional<Seconds> expiry;    // none: lives as long as the store
  bool secure = false;
};

class CookieStore {
 public:
  CookieStore() = default;
  CookieStore(CookieStore&&) noexcept = default;
  CookieStore& operator=(CookieStore&&) noexcept = default;
  CookieStore(const CookieStore&) = delete;
  CookieStore& operator=(const CookieStore&) = delete;

  // Stores the cookie of one Set-Cookie or Set-Cookie2 header value, received in answer
  // to a request to `host` (as written in the URL) at time `now`. Ignored: a value of more
  // than kMaxCookieBytes, a name or value holding a control byte (0x00-0x1F, 0x7F), a
  // domain that does not fit the host, and a domain other than the host that is a public
  // suffix. One of the same name and domain (letter case ignored) is replaced in place,
  // whatever its path; a cookie already expired at `now` only removes that one. Costs
  // O(value length + log of the store's size). Throws std::bad_alloc, the store still
  // whole (a cookie being replaced keeps its old value; one evicted to make room for a
  // new one stays evicted).
  void Store(std::string_view header_value, std::string_view host, Seconds now);

  // Removes the cookies expired at `now` and returns the value of the Cookie header for a
  // request of `target` from `host`: "name=value" items joined by "; ", ordered by path
  // from the greatest to the least (letter case ignored; equal paths in store order);
  // empty when no cookie is chosen. The chosen cookies count as used.
  std::string Choose(std::string_view host, std::string_view target, Seconds now);

  // Every cookie held, in store order.
  std::vector<Cookie> Cookies() const;

 private:
  struct Entry;
  using Entries = std::list<Entry>;
  using ByUse = std::map<std::uint64_t, Entries::iterator>;  // last use -> entry
  using ByExpiry = std::multimap<Seconds, Entries::iterator>;
  struct Entry {
    Cookie cookie;
    std::string key;         // name and domain, A-Z folded
    std::string domain_key;  // domain, A-Z folded
    std::uint64_t last_use = 0;
    ByExpiry::iterator expiry;  // valid when the cookie has an expiry
  };

  // Adds a cookie not held yet, evicting first what the bounds ask for. Throws
  // std::bad_alloc with the cookie not added (those evicted for it stay evicted).
  void Add(Cookie cookie, std::string key, std::string domain_key, Seconds now);
  // Takes the entry out of every index that holds it.
  void Unindex(Entries::iterator entry, bool expiry_indexed) noexcept;
  void Remove(Entries::iterator entry) noexcept;
  void RemoveExpired(Seconds now) noexcept;
  // Marks the entry as the most recently used.
  void Touch(Entries::iterator entry);

  Entries entries_;  // in store order
  // The same entries by identity, by last use overall and per domain, and by expiry: a
  // server can set tens of thousands of cookies in one response head, and none of the
  // steps of storing one may cost a scan of the store.
  std::unordered_map<std::string, Entries::iterator> by_identity_;
  ByUse by_use_;
  std::unordered_map<std::string, ByUse> by_domain_use_;
  ByExpiry by_expiry_;
  std::uint64_t uses_ = 0;  // a counter, so that uses in the same second stay ordered
};

// One cookie store for several HTTP clients on different threads: the command line's
// connections to many hosts at once share the cookies of one run, as successive checks
// share the one store of a single client. Each call takes a lock for its duration, so
// cookies set on one connection are chosen on any connection that asks afterwards. Not
// copyable.
class SharedCookieStore {
 public:
  SharedCookieStore() = default;
  SharedCookieStore(const SharedCookieStore&) = delete;
  SharedCookieStore& operator=(const SharedCookieStore&) = delete;

  // As CookieStore::Store and CookieStore::Choose, one caller at a time.
  void Store(std::string_view header_value, std::string_view host, Seconds now);
  std::string Choose(std::string_view host, std::string_view target, Seconds now);
  std::vector<Cookie> Cookies() const;

 private:
  mutable std::mutex mutex_;
  CookieStore store_;
};

// Reads the usual forms of an HTTP date, always taken as GMT: RFC 1123
// ("Sun, 06 Nov 1994 08:49:37 GMT"), RFC 850 ("Sunday, 06-Nov-94 08:49:37 GMT"), asctime
// ("Sun Nov  6 08:49:37 1994") and the Netscape cookie form ("Sun, 06-Nov-1994 08:49:37
// GMT"). Two-digit years 70-99 are 19xx, 00-69 20xx. nullopt for anything else.
std::optional<Seconds> ParseHttpDate(std::string_view text);

}  // namespace pagesentry
