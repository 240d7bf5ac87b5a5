// Resolving a reference against the URL it was found at (RFC 3986 section 5), for the
// Location of a redirect: the reference may be absolute, network-path ("//host/x"),
// absolute-path ("/x"), relative ("x", "../x"), query-only ("?q") or empty. Resolution
// works on the bytes it is given: nothing is percent-encoded, decoded or normalised beyond
// the removal of dot segments that the RFC prescribes; EncodeLocation, done first, makes a
// received Location fit for a request line.
#pragma once

#include <string>
#include <string_view>

namespace pagesentry {

// The target URI of `reference` resolved against `base` (an absolute URL, "scheme:..."),
// by the strict algorithm of RFC 3986 section 5.2.2, recomposed as section 5.3 says. An
// absolute reference is returned with its dot segments removed. Never throws for any
// input (a base without a scheme is taken as having an empty one).
std::string ResolveReference(std::string_view base, std::string_view reference);

// `path` with its "." and ".." segments removed (RFC 3986 section 5.2.4).
std::string RemoveDotSegments(std::string_view path);

// The scheme of `url` (RFC 3986 section 3.1: the letters, digits, "+", "-" and "." before
// the first ":", which must come before any "/", "?" or "#"), as written; empty for none.
std::string_view SchemeOf(std::string_view url);

// A Location value as received made fit to go into a request line, as browsers make it:
// every byte a URI may not hold (RFC 3986 section 2: the blank, bytes from 0x80 on, and
// " < > ^ ` { | }) percent-encoded in upper-case hex; "%" itself stays, so a value that
// is already encoded keeps its meaning, and the backslash stays for the URL reader to take
// as "/". Both bytes of a code page 932 double-byte character are encoded, so that a
// trail byte 0x5C is never read as a backslash. Throws ERedirectError
// (ControlByteInLocation) for a C0 control byte or DEL: no request line may hold one, and
// no encoding of it is what the server meant.
std::string EncodeLocation(std::string_view location);

}  // namespace pagesentry
