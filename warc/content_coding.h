// Undoing an HTTP payload's content codings (RFC 9110 section 8.4): gzip (x-gzip),
// deflate in both forms servers send (the zlib wrapper the RFC names, and the raw stream
// many servers send instead), br, and identity. Every decoder writes into the response
// buffer under the body bound, so a decompression bomb stops there like an endless body.
// Web archives often keep the head a server sent over a payload the crawler already
// decoded; DecodeStoredContent tells such a payload from a damaged one by trying each
// coding on the start of the data (below: what "does not carry" means for each).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/limits.h"
#include "base/memory_stream.h"

namespace pagesentry {

// Whether a Content-Encoding value names a coding to undo: neither empty nor "identity".
bool NamesContentCoding(std::string_view codings);

// Appends to `out` (at its position) `body` with the codings listed in `codings` (a
// Content-Encoding value, codings in the order they were applied) undone, last first.
// Data cut short decodes as far as it goes (a truncated record's payload). Throws
// EZDecompressionError for a coding it does not know (UnknownContentCoding) or data that
// is not of its coding (DamagedContent); EStreamError (StreamGrowFailed) when the
// decoded payload, or any stage of it, exceeds `max_bytes`.
void DecodeContent(std::string_view codings, std::string_view body, MemoryStream& out,
                   std::uint64_t max_bytes = kMaxBodyBytes);

// As DecodeContent, for a payload stored by a crawler that may have undone some codings
// already. Each coding, last applied first, is tried on the data at hand; one that the
// data does not carry is passed over (the next is tried on the same data), and one that
// it carries is undone, its damage failing as in DecodeContent. Data does not carry
//   gzip (x-gzip)  when zlib refuses its first bytes as a gzip header (magic 1f 8b, method
//                  8, valid flags and the optional fields they announce);
//   deflate        when neither the zlib form nor the raw form decodes its first block
//                  (nor 64 KiB of it: a long first block is taken as carried);
//   br             when the decoder, fed the data a byte at a time (it gives out what it
//                  has decoded whenever its input runs dry), fails before its first byte.
// Empty data, data cut before that point, and data of which 64 KiB pass without a
// failure carry the coding. Returns the codings
// passed over, as named in `codings`, in the order they were applied, joined by ", " (an
// HTTP list); empty when every coding was undone.
std::string DecodeStoredContent(std::string_view codings, std::string_view body, MemoryStream& out,
                                std::uint64_t max_bytes = kMaxBodyBytes);

}  // namespace pagesentry
