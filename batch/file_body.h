// Reading a file target: its bytes stand in for a response body. The body bound of a
// fetch holds here too, so that /dev/zero or a huge sparse file fails like an endless
// response instead of eating the machine's memory. A body that will be loaded as plain
// text is searched where it lies, block by block, and never held whole: its source text
// (the CR LF copy) is only ever computed, not written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/byte_buffer.h"
#include "base/limits.h"
#include "base/memory_stream.h"
#include "inspection/inspection.h"

namespace pagesentry {

// Bytes of the start of a file in which a NUL marks it as binary (the rule of grep-like
// tools: text formats hold no NUL, nearly every binary format does early on).
inline constexpr std::size_t kBinarySniffBytes = 8192;
// The sniffed start is read before the body bound is looked at.
static_assert(kBinarySniffBytes <= kMaxBodyBytes);

// The bytes of the file at `path`, or of standard input for "-": a regular file in one
// read of its known size, a pipe in large blocks. With `skip_binary`, returns nothing
// when the first kBinarySniffBytes hold a NUL (the rest is then never read). Throws
// EFOpenError when the file cannot be opened or read (a folder included), EStreamError
// (the growing buffer's text) when it holds more than `max_bytes`.
std::optional<ByteBuffer> ReadFileBody(const std::string& path, bool skip_binary = false,
                                       std::uint64_t max_bytes = kMaxBodyBytes);

// Bytes read from a file per block by ScanFileBody: the block in which every body is
// searched (base/limits.h).
inline constexpr std::size_t kFileBlockBytes = kBodyBlockBytes;

// What ScanFileBody did with a file.
struct FileScan {
  enum class Outcome : std::uint8_t {
    kScanned,  // searched in place: `scan` holds the result
    kSkipped,  // `skip_binary` and a NUL early on: nothing more was read
    kWhole,    // an RTF document offered as rich text: `whole` holds the whole body
  };
  Outcome outcome = Outcome::kScanned;
  std::uint64_t body_bytes = 0;  // the file's size; 0 when skipped
  SourceScanResult scan{};
  ByteBuffer whole;
};

// Reads the file at `path` (standard input for "-") as ReadFileBody does, with the same
// failures, bounds and binary rule, but searches it as it goes: each block of
// `block_bytes` (the first at least kBinarySniffBytes when `skip_binary`) is read into
// `block`, the caller's buffer reused from file to file, and fed to a PlainTextScan, so
// the result is that of FindPatterns on the body's plain-text load. When
// `offer_rich_text` and the body begins as an RTF document, it is read whole instead, for
// the text view to load. `tap`, when given, sees every searched block, in order (not the
// bytes of a body read whole). Throws std::invalid_argument when `block_bytes` is 0.
FileScan ScanFileBody(const std::string& path, bool skip_binary, bool offer_rich_text,
                      ByteBuffer& block, std::size_t block_bytes = kFileBlockBytes,
                      std::uint64_t max_bytes = kMaxBodyBytes, BodyConsumer* tap = nullptr);

}  // namespace pagesentry
