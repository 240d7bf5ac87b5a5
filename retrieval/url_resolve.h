// Resolving a reference against the URL it was found at (RFC 3986 section 5), for the
// Location of a redirect: the reference may be absolute, network-path ("//host/x"),
// absolute-path ("/x"), relative ("x", "../x"), query-only ("?q") or empty. Works on the
// bytes as received: nothing is percent-encoded, decoded or normalised beyond the removal
// of dot segments that the RFC prescribes.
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

}  // namespace pagesentry
