// zlib's windowBits argument to inflateInit2 (zlib.h) for the three wrappings of deflate
// data met in archives and responses: the 32 KiB window (15 bits) deflate allows at most,
// plus 16 to expect a gzip wrapper (RFC 1952), as is for a zlib wrapper (RFC 1950),
// negated for raw deflate (RFC 1951). Every inflate of the module starts from these.
#pragma once

#include <zlib.h>

namespace pagesentry {

inline constexpr int kZlibWindowBits = 15;
inline constexpr int kGzipWindowBits = kZlibWindowBits + 16;
inline constexpr int kRawDeflateWindowBits = -kZlibWindowBits;
static_assert(kZlibWindowBits == MAX_WBITS, "the largest window zlib's inflate takes");

}  // namespace pagesentry
