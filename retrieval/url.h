// Reading the URL a user typed into what one request needs: where to connect, the Host
// header's value and the request target. The text is code page 932 bytes taken exactly as
// typed: nothing is trimmed, percent-encoded or decoded, and the second byte of a
// double-byte character is never taken for a backslash or a delimiter.
#pragma once

#include <string>
#include <string_view>

namespace pagesentry {

struct Url {
  bool https = false;      // the scheme is https (only when the caller allows it)
  std::string host;        // as written (user information taken off), possibly empty; for
                           // a bracketed IPv6 literal, the address without its brackets
  int port = 80;           // the written port, or the scheme's (80, 443 for https); not
                           // checked against 1-65535 here
  std::string host_value;  // value of the Host header: host, or host ":" port text (the
                           // brackets of an IPv6 literal kept, RFC 9110 section 7.2)
  std::string target;      // "/" and the path part as typed, the fragment cut off
};

// Reads an absolute URL: scheme "://" authority ["/" path]. Backslashes count as "/";
// user information before the first "@" of the authority is dropped. With `ip_literals`,
// a host in brackets is an IPv6 address (RFC 3986 section 3.2.2: "[::1]", "[::1]:8080");
// without, a "[" is a byte of the host like any other, and the ":" inside the brackets
// starts the port, as the window has always read it. Throws
//   EIdException(messages::InvalidUrl()) for a text without "://" (the empty text too)
//     or with a CR or LF,
//   EIdIOHandlerPropInvalid for the scheme https (any letter case) unless `allow_https`,
//   EConvertError(messages::NotAnInteger(port text)) for a port text that is no whole number,
//   EIdUnknownProtocol("") for a scheme other than http or https without a written port
//     (its Scheme() names the scheme),
//   EIdException(messages::kInvalidBracketedHost), with `ip_literals`, for a host in
//     brackets that is no IPv6 address (zone identifiers included), lacks its "]", or is
//     followed by anything but ":" and the port.
// The window allows neither https nor IPv6 literals; the command line allows both.
Url ParseUrl(std::string_view text, bool allow_https = false, bool ip_literals = false);

// What decides whether one connection may carry the requests of two URLs: the host
// (letter case folded; an IPv6 address in its shortest form, in brackets, so "[::1]" and
// "[0:0::1]" agree), the port and whether it speaks TLS. Equal keys, one connection.
// The client keeps or drops its connection by it, and the command line groups URLs into
// lanes by it, so the two can never disagree.
std::string ConnectionKey(const Url& url);

// True when `host` is an IPv4 address in any form the system's name look-up reads as one
// without asking a name server: one to four parts joined by ".", each decimal, octal
// (leading "0") or hexadecimal ("0x"), the last one filling the bytes left ("192.0.2.1",
// "127.1", "0177.0.0.1", "0x7f.1", "2130706433"). Errs towards true: a part of any length,
// and one trailing ".", still count, so that no name that reaches an address is taken for
// a domain name.
bool IsIPv4Address(std::string_view host);

// True when `host` is an IPv6 address (the host ParseUrl gives for a bracketed literal; no
// other host it gives holds a ":").
bool IsIPv6Address(std::string_view host);

}  // namespace pagesentry
