// The cookie store of the HTTP client: what servers set with Set-Cookie and Set-Cookie2,
// kept in memory for the life of the client, and the Cookie header chosen for each
// request. Storing accepts a domain only when it fits the request's host byte for byte;
// choosing matches domains as RFC 2109 section 2 defines it. No connection is ever
// encrypted, so secure cookies are stored but never sent. Copyable.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pagesentry {

using Seconds = std::chrono::sys_seconds;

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
  // Stores the cookie of one Set-Cookie or Set-Cookie2 header value, received in answer
  // to a request to `host` (as written in the URL) at time `now`. A cookie whose domain
  // does not fit the host is dropped; one of the same name and domain (letter case
  // ignored) is replaced in place, whatever its path.
  void Store(std::string_view header_value, std::string_view host, Seconds now);

  // Removes the cookies expired at `now` and returns the value of the Cookie header for a
  // request of `target` from `host`: "name=value" items joined by "; ", ordered by path
  // from the greatest to the least (letter case ignored; equal paths in store order);
  // empty when no cookie is chosen.
  std::string Choose(std::string_view host, std::string_view target, Seconds now);

  // Every cookie held, in store order.
  const std::vector<Cookie>& Cookies() const noexcept { return cookies_; }

 private:
  // The identity of a cookie: its name and domain, A-Z folded.
  static std::string KeyOf(const Cookie& cookie);
  void Reindex();

  std::vector<Cookie> cookies_;
  // Position of each cookie in cookies_ by its identity: a server can set tens of
  // thousands of cookies in one response head, and replacing by identity must not cost a
  // scan of the whole store each time.
  std::unordered_map<std::string, std::size_t> index_;
};

// Reads the usual forms of an HTTP date, always taken as GMT: RFC 1123
// ("Sun, 06 Nov 1994 08:49:37 GMT"), RFC 850 ("Sunday, 06-Nov-94 08:49:37 GMT"), asctime
// ("Sun Nov  6 08:49:37 1994") and the Netscape cookie form ("Sun, 06-Nov-1994 08:49:37
// GMT"). Two-digit years 70-99 are 19xx, 00-69 20xx. nullopt for anything else.
std::optional<Seconds> ParseHttpDate(std::string_view text);

}  // namespace pagesentry
