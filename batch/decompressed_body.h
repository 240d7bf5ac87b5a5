// A file's body on its way to the check, unpacked when it is a compressed file (-z). A
// page kept as page.html.gz would otherwise be searched as its compressed bytes and pass
// as clean. The format is told by the magic at the start of the data, never by the name:
// gzip, bzip2, xz and zstd, each also as several streams one after another (as their own
// tools write and read them). The data is unpacked as it comes, into blocks of the size
// every body is searched in, so that no file is held whole; the unpacked page is bound as
// any decoded body is (base/limits.h), so a decompression bomb stops there. Without
// unpacking, the stage only tells what the start looked like, for a note in the report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/limits.h"
#include "base/memory_stream.h"

namespace pagesentry {

enum class Compression : unsigned char { kNone, kGzip, kBzip2, kXz, kZstd };

// Bytes of a file's start that tell its format: the longest magic (xz's six bytes).
inline constexpr std::size_t kCompressionMagicBytes = 6;

// The format whose magic `start` begins with, kNone for any other (or too short) start.
Compression SniffCompression(std::string_view start);
// "gzip", "bzip2", "xz", "zstd"; empty for kNone.
std::string_view CompressionName(Compression format);

// Bound we chose on the memory one xz stream may ask for to be unpacked (mostly its
// dictionary): four times what `xz -9` needs (65 MiB), so that a hostile header cannot
// make every checking thread allocate gigabytes before the first byte comes out. zstd
// keeps its own default bound (a 128 MiB window, the most `zstd --ultra -22` writes).
inline constexpr std::uint64_t kMaxXzMemory = std::uint64_t{256} << 20;

// What the stage does with a compressed start.
enum class Unpacking : unsigned char {
  kNone,    // nothing: the bytes pass on, nothing is sniffed
  kNote,    // the bytes pass on; Format() says what the start looked like
  kUnpack,  // a compressed body is unpacked before it passes on
};

// Thrown through the source's Pump by a stage that declines the body (a walked file whose
// unpacked start is binary) before it has given anything on.
struct BodyDeclined {};

// Not copyable. `next` must outlive it.
class DecompressedBody final : public BodyConsumer {
 public:
  // `skip_binary` (with kUnpack): an unpacked body whose first kBinarySniffBytes
  // (batch/file_body.h) hold a NUL is declined. `max_bytes` bounds the unpacked body.
  DecompressedBody(BodyConsumer& next, Unpacking unpacking, bool skip_binary = false,
                   std::uint64_t max_bytes = kMaxBodyBytes);
  ~DecompressedBody() override;
  DecompressedBody(const DecompressedBody&) = delete;
  DecompressedBody& operator=(const DecompressedBody&) = delete;

  // Throws EZDecompressionError (DamagedCompressedFile) for broken data, EStreamError
  // (StreamGrowFailed) past `max_bytes`, BodyDeclined, and what `next` throws.
  void Consume(std::string_view block) override;
  // After the last block: the rest handed on. Returns the format of the start (kNone when
  // it was none, or with kNone unpacking). Throws as Consume does, and
  // EZDecompressionError when the data ends inside a stream.
  Compression Finish();
  // Whether the body was unpacked (a compressed start, with kUnpack).
  bool Unpacked() const noexcept { return unpacker_ != nullptr; }

  class Unpacker;

 private:
  void Decide(std::string_view start);
  void Unpack(std::string_view data, bool finish);
  void HandOn();

  BodyConsumer& next_;
  Unpacking unpacking_;
  bool skip_binary_;
  std::uint64_t max_bytes_;
  bool decided_ = false;
  std::string start_;  // the first bytes, until they tell the format
  Compression format_ = Compression::kNone;
  std::unique_ptr<Unpacker> unpacker_;
  bool between_streams_ = false;  // the last stream ended; zero bytes may pad the file
  bool sniffed_ = false;          // the unpacked start was looked at for a NUL
  std::unique_ptr<char[]> out_;   // unpacked bytes not yet handed on
  std::size_t out_size_ = 0;
  std::uint64_t unpacked_ = 0;
};

}  // namespace pagesentry
