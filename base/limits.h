// Bounds every check shares, whatever brought its page (a fetched response, a file, an
// archive record): what is held of one page at most, and the block size in which a body
// is handed on and searched. The retrieval, the batch and the archive reader all use
// these; bounds of one module alone stay in that module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace pagesentry {

// Bound we chose against hostile servers: all lines of one response's head (interim 100
// heads included, so an endless run of them stops too), and likewise of a chunked trailer
// or an archive record's header block. Real heads stay below 64 KiB; cookies and caching
// headers rarely pass a few KiB, and a record's header block holds a dozen fields.
inline constexpr std::size_t kMaxHeadBytes = std::size_t{1} << 20;
// Bound we chose against hostile servers and files: the largest body held, chunk framing
// counted in (a file's bytes and a record's block alike). A page of this size is far
// beyond any real one and still fits the memory of the machines the tool runs on.
inline constexpr std::uint64_t kMaxBodyBytes = std::uint64_t{1} << 30;
// A body handed on block by block is gathered into blocks of this size: large enough that
// each hand-over (and each system call reading a file) does real work, small enough to
// stay in the level-2 cache while it is searched.
inline constexpr std::size_t kBodyBlockBytes = std::size_t{256} << 10;

// A head is within the body bound, and a block within both.
static_assert(kBodyBlockBytes <= kMaxHeadBytes && kMaxHeadBytes <= kMaxBodyBytes);
// A body is held in one buffer, and readers ask for one byte past the bound to see an
// overlong body: both must be sizes this machine can hold.
static_assert(kMaxBodyBytes < std::numeric_limits<std::size_t>::max());

}  // namespace pagesentry
