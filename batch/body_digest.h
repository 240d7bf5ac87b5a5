// The digest a result line carries with --hash: SHA-256 of a body exactly as it was
// received (after any content coding was undone, before the view loads it), so that a
// record of what was judged can be matched against a saved copy. libcrypto's EVP.
#pragma once

#include <string>
#include <string_view>

namespace pagesentry {

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits. Throws std::bad_alloc when
// libcrypto cannot get the memory it needs.
std::string Sha256Hex(std::string_view bytes);

}  // namespace pagesentry
