// Whether a domain is a public suffix: a name under which anyone may register names of
// their own ("com", "co.jp", "github.io"), so that a cookie set for it would reach every
// site below it. The answer comes from the Public Suffix List as the system ships it
// (libpsl with Debian's publicsuffix data), read once for the life of the process.
#pragma once

#include <string_view>

namespace pagesentry {

// True when `domain` (letter case ignored, one trailing "." ignored) is a public suffix,
// a name the list does not know counting as one when it is a single label (the list's
// implicit "*" rule), and when it is empty. Without any list data on the system every
// domain counts as one, so that no cookie reaches beyond the host that set it. Never
// throws; safe to call from any thread.
bool IsPublicSuffix(std::string_view domain) noexcept;

}  // namespace pagesentry
