#include "retrieval/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "base/failures.h"
#include "base/messages.h"
#include "codec/cp932.h"
#include "retrieval/ascii.h"

namespace pagesentry {
namespace {

constexpr int kDefaultPort = 80;        // the client's fixed Port setting
constexpr int kDefaultHttpsPort = 443;  // RFC 2818 section 2.3

// Length of the character at `i`: 2 for a lead byte followed by a trail byte, else 1. A
// lead byte without a valid trail stands alone, so it can never hide a delimiter.
std::size_t CharLength(std::string_view s, std::size_t i) {
  if (cp932::IsLeadByte(static_cast<unsigned char>(s[i])) && i + 1 < s.size() &&
      cp932::IsTrailByte(static_cast<unsigned char>(s[i + 1]))) {
    return 2;
  }
  return 1;
}

// Position of the first single-byte `c` at or after `from` (a character boundary).
std::size_t Find(std::string_view s, char c, std::size_t from = 0) {
  for (std::size_t i = from; i < s.size(); i += CharLength(s, i)) {
    if (s[i] == c) return i;
  }
  return std::string_view::npos;
}

std::string BackslashesToSlashes(std::string_view text) {
  std::string result(text);
  for (std::size_t i = 0; i < result.size(); i += CharLength(result, i)) {
    if (result[i] == '\\') result[i] = '/';
  }
  return result;
}

}  // namespace

bool IsIPv4Address(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return false;
  int parts = 0;
  for (;;) {
    const std::string_view part = host.substr(0, host.find('.'));
    if (++parts > 4 || part.empty()) return false;
    // As the system's reader of addresses takes them: "0x" then hexadecimal digits (none
    // reads as 0), else decimal digits, a leading 0 meaning octal (8 and 9 are refused
    // there too, so taking them errs towards an address).
    std::string_view digits = part;
    const bool hex = part.size() >= 2 && part[0] == '0' && ascii::Lower(part[1]) == 'x';
    if (hex) digits.remove_prefix(2);
    for (const char c : digits) {
      const char l = ascii::Lower(c);
      if (!((c >= '0' && c <= '9') || (hex && l >= 'a' && l <= 'f'))) return false;
    }
    if (part.size() == host.size()) return true;
    host.remove_prefix(part.size() + 1);
  }
}

bool IsIPv6Address(std::string_view host) {
  // The longest text form, an IPv4 tail included, is 45 bytes; a NUL would end the text
  // early for the system's reader.
  if (host.size() >= INET6_ADDRSTRLEN || host.find('\0') != std::string_view::npos) {
    return false;
  }
  const std::string text(host);
  in6_addr address{};
  return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

Url ParseUrl(std::string_view typed, bool allow_https, bool ip_literals) {
  const std::string text = BackslashesToSlashes(typed);
  const std::string_view s = text;

  std::size_t scheme_end = Find(s, ':');
  while (scheme_end != std::string_view::npos && s.substr(scheme_end, 3) != "://") {
    scheme_end = Find(s, ':', scheme_end + 1);
  }
  if (scheme_end == std::string_view::npos) throw failures::InvalidUrl();
  // The target goes out byte for byte, so a CR or LF in it would end the request line
  // early and let the text write request headers of its own: such a text is no URL.
  if (s.find_first_of("\r\n") != std::string_view::npos) {
    throw failures::InvalidUrl();
  }
  const std::string_view scheme = s.substr(0, scheme_end);

  const std::size_t authority_begin = scheme_end + 3;
  const std::size_t path_begin = Find(s, '/', authority_begin);
  std::string_view authority = s.substr(authority_begin, path_begin - authority_begin);
  std::string_view path = path_begin == std::string_view::npos ? "/" : s.substr(path_begin);
  path = path.substr(0, Find(path, '#'));

  if (const std::size_t at = Find(authority, '@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host;
  std::size_t colon = std::string_view::npos;
  std::string_view host_value;  // the host as the Host header writes it
  if (ip_literals && authority.starts_with('[')) {
    const std::size_t close = Find(authority, ']');
    if (close == std::string_view::npos) throw failures::InvalidBracketedHost();
    host = authority.substr(1, close - 1);
    host_value = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') throw failures::InvalidBracketedHost();
      colon = close + 1;
    }
    if (!IsIPv6Address(host)) throw failures::InvalidBracketedHost();
  } else {
    colon = Find(authority, ':');
    host = authority.substr(0, colon);
    host_value = host;
  }
  // "host:" with nothing after the colon writes no port.
  const std::string_view port_text =
      colon == std::string_view::npos ? std::string_view{} : authority.substr(colon + 1);

  const bool https = ascii::EqualsIgnoreCase(scheme, "https");
  if (https && !allow_https) {
    throw failures::HttpsAskedFor();
  }
  Url url;
  url.https = https;
  url.host = host;
  url.target = path;
  url.host_value = host_value;
  if (!port_text.empty()) {
    const auto port = ascii::ParseWholeNumber(port_text);
    if (!port) throw failures::NotAnInteger(port_text);
    url.port = *port;
    if (port_text != (https ? "443" : "80")) url.host_value.append(":").append(port_text);
  } else if (https) {
    url.port = kDefaultHttpsPort;
  } else if (!ascii::EqualsIgnoreCase(scheme, "http")) {
    throw failures::UnknownProtocol(scheme);
  } else {
    url.port = kDefaultPort;
  }
  return url;
}

std::string ConnectionKey(const Url& url) {
  std::string key = url.https ? "https://" : "http://";
  in6_addr address{};
  char canonical[INET6_ADDRSTRLEN] = {};
  if (IsIPv6Address(url.host) && ::inet_pton(AF_INET6, url.host.c_str(), &address) == 1 &&
      ::inet_ntop(AF_INET6, &address, canonical, sizeof canonical) != nullptr) {
    key.append("[").append(canonical).append("]");
  } else {
    for (const char c : url.host) key += ascii::Lower(c);
  }
  key += ':';
  key += std::to_string(url.port);
  return key;
}

}  // namespace pagesentry
