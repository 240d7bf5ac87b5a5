// Undoing an HTTP payload's content codings (RFC 9110 section 8.4): gzip (x-gzip),
// deflate in both forms servers send (the zlib wrapper the RFC names, and the raw stream
// many servers send instead), br, and identity. Every decoder writes into the response
// buffer under the body bound, so a decompression bomb stops there like an endless body.
#pragma once

#include <cstdint>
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

}  // namespace pagesentry
