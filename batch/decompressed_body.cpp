// Map: the magic of each format, then one Unpacker per format over its library (zlib for
// gzip, libbz2, liblzma, libzstd), each a step that takes what input it can and writes
// what output fits, then DecompressedBody: the start gathered until it tells the format,
// the loop that runs the unpacker over each block (streams one after another, zero bytes
// between them passed over as padding, as gzip and xz read them), and the hand-over of
// full blocks.
#include "batch/decompressed_body.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "base/failures.h"
#include "base/messages.h"
#include "batch/file_body.h"

namespace pagesentry {
namespace {

struct Magic {
  Compression format;
  std::string_view bytes;
};
// gzip (RFC 1952: ID1 ID2, then CM 8 = deflate), bzip2 ("BZh" and a block size 1-9 is
// checked below), xz (its stream header magic), zstd (frame magic 0xFD2FB528, little-endian).
constexpr Magic kMagics[] = {
    {Compression::kGzip, std::string_view("\x1f\x8b\x08", 3)},
    {Compression::kBzip2, "BZh"},
    {Compression::kXz, std::string_view("\xfd"
                                        "7zXZ\0",
                                        6)},
    {Compression::kZstd, std::string_view("\x28\xb5\x2f\xfd", 4)},
};
static_assert(std::string_view("\xfd"
                               "7zXZ\0",
                               6)
                  .size() == kCompressionMagicBytes);

[[noreturn]] void ThrowDamaged(Compression format, std::string_view what) {
  throw failures::DamagedCompressedFile(CompressionName(format), what);
}

// The most input handed to a library in one call: its counters are 32 bits wide.
constexpr std::size_t kMaxStepInput = std::size_t{1} << 30;

}  // namespace

Compression SniffCompression(std::string_view start) {
  for (const Magic& magic : kMagics) {
    if (!start.starts_with(magic.bytes)) continue;
    if (magic.format == Compression::kBzip2 &&
        (start.size() < 4 || start[3] < '1' || start[3] > '9')) {
      continue;
    }
    return magic.format;
  }
  return Compression::kNone;
}

std::string_view CompressionName(Compression format) {
  switch (format) {
    case Compression::kGzip:
      return "gzip";
    case Compression::kBzip2:
      return "bzip2";
    case Compression::kXz:
      return "xz";
    case Compression::kZstd:
      return "zstd";
    case Compression::kNone:
      break;
  }
  return {};
}

// One format's decoder. Run takes from the front of `in` what it can and writes up to
// `room` (> 0) bytes to `out`, `produced` of them; it returns true when a stream ended
// there (and Restart must come before more input). `finish`: no input follows. Throws
// DamagedCompressedFile for broken data, std::bad_alloc when the library runs out.
class DecompressedBody::Unpacker {
 public:
  explicit Unpacker(Compression format) : format_(format) {}
  virtual ~Unpacker() = default;
  Unpacker(const Unpacker&) = delete;
  Unpacker& operator=(const Unpacker&) = delete;
  virtual bool Run(std::string_view& in, bool finish, char* out, std::size_t room,
                   std::size_t& produced) = 0;
  virtual void Restart() = 0;

 protected:
  [[noreturn]] void Damaged(std::string_view what) const { ThrowDamaged(format_, what); }

 private:
  Compression format_;
};

namespace {

class GzipUnpacker final : public DecompressedBody::Unpacker {
 public:
  GzipUnpacker() : Unpacker(Compression::kGzip) {
    // 16 + 15: a gzip wrapper (not zlib's), a window of up to 32 KiB.
    if (inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
  }
  ~GzipUnpacker() override { inflateEnd(&stream_); }
  bool Run(std::string_view& in, bool, char* out, std::size_t room,
           std::size_t& produced) override {
    const std::size_t given = std::min(in.size(), kMaxStepInput);
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream_.avail_in = static_cast<uInt>(given);
    stream_.next_out = reinterpret_cast<Bytef*>(out);
    stream_.avail_out = static_cast<uInt>(std::min(room, kMaxStepInput));
    const uInt out_before = stream_.avail_out;
    const int result = inflate(&stream_, Z_NO_FLUSH);
    in.remove_prefix(given - stream_.avail_in);
    produced = out_before - stream_.avail_out;
    switch (result) {
      case Z_OK:
      case Z_BUF_ERROR:  // no progress: more input is needed
        return false;
      case Z_STREAM_END:
        return true;
      case Z_MEM_ERROR:
        throw std::bad_alloc();
      default:
        Damaged(stream_.msg != nullptr ? std::string_view(stream_.msg)
                                       : messages::kCompressedDataBroken);
    }
  }
  void Restart() override { inflateReset(&stream_); }

 private:
  z_stream stream_{};
};

class Bzip2Unpacker final : public DecompressedBody::Unpacker {
 public:
  Bzip2Unpacker() : Unpacker(Compression::kBzip2) { Init(); }
  ~Bzip2Unpacker() override { BZ2_bzDecompressEnd(&stream_); }
  bool Run(std::string_view& in, bool, char* out, std::size_t room,
           std::size_t& produced) override {
    const std::size_t given = std::min(in.size(), kMaxStepInput);
    stream_.next_in = const_cast<char*>(in.data());
    stream_.avail_in = static_cast<unsigned>(given);
    stream_.next_out = out;
    stream_.avail_out = static_cast<unsigned>(std::min(room, kMaxStepInput));
    const unsigned out_before = stream_.avail_out;
    const int result = BZ2_bzDecompress(&stream_);
    in.remove_prefix(given - stream_.avail_in);
    produced = out_before - stream_.avail_out;
    switch (result) {
      case BZ_OK:
        return false;
      case BZ_STREAM_END:
        return true;
      case BZ_MEM_ERROR:
        throw std::bad_alloc();
      default:  // BZ_DATA_ERROR (a CRC too), BZ_DATA_ERROR_MAGIC
        Damaged(messages::kCompressedDataBroken);
    }
  }
  void Restart() override {
    BZ2_bzDecompressEnd(&stream_);
    stream_ = bz_stream{};
    Init();
  }

 private:
  void Init() {
    if (BZ2_bzDecompressInit(&stream_, 0, 0) != BZ_OK) throw std::bad_alloc();
  }
  bz_stream stream_{};
};

class XzUnpacker final : public DecompressedBody::Unpacker {
 public:
  XzUnpacker() : Unpacker(Compression::kXz) {
    // Concatenated: streams one after another and the padding between them are read as
    // xz reads them; the end of the last stream is told only once the input is finished.
    if (lzma_stream_decoder(&stream_, kMaxXzMemory, LZMA_CONCATENATED) != LZMA_OK) {
      throw std::bad_alloc();
    }
  }
  ~XzUnpacker() override { lzma_end(&stream_); }
  bool Run(std::string_view& in, bool finish, char* out, std::size_t room,
           std::size_t& produced) override {
    stream_.next_in = reinterpret_cast<const std::uint8_t*>(in.data());
    stream_.avail_in = in.size();
    stream_.next_out = reinterpret_cast<std::uint8_t*>(out);
    stream_.avail_out = room;
    const lzma_ret result = lzma_code(&stream_, finish ? LZMA_FINISH : LZMA_RUN);
    in.remove_prefix(in.size() - stream_.avail_in);
    produced = room - stream_.avail_out;
    switch (result) {
      case LZMA_OK:
      case LZMA_BUF_ERROR:  // no progress: more input is needed (the caller tells a cut)
        return false;
      case LZMA_STREAM_END:
        return true;
      case LZMA_MEM_ERROR:
        throw std::bad_alloc();
      case LZMA_MEMLIMIT_ERROR:
        Damaged("it needs more than " + std::to_string(kMaxXzMemory >> 20) +
                " MiB of memory to unpack");
      case LZMA_OPTIONS_ERROR:
        Damaged("unsupported options");
      default:  // LZMA_FORMAT_ERROR, LZMA_DATA_ERROR
        Damaged(messages::kCompressedDataBroken);
    }
  }
  void Restart() override {}  // never asked: the decoder reads the streams that follow

 private:
  lzma_stream stream_ = LZMA_STREAM_INIT;
};

class ZstdUnpacker final : public DecompressedBody::Unpacker {
 public:
  ZstdUnpacker() : Unpacker(Compression::kZstd), stream_(ZSTD_createDStream()) {
    if (stream_ == nullptr) throw std::bad_alloc();
  }
  ~ZstdUnpacker() override { ZSTD_freeDStream(stream_); }
  bool Run(std::string_view& in, bool, char* out, std::size_t room,
           std::size_t& produced) override {
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    ZSTD_outBuffer output{out, room, 0};
    const std::size_t result = ZSTD_decompressStream(stream_, &output, &input);
    in.remove_prefix(input.pos);
    produced = output.pos;
    if (ZSTD_isError(result)) {
      if (ZSTD_getErrorCode(result) == ZSTD_error_memory_allocation) throw std::bad_alloc();
      Damaged(ZSTD_getErrorName(result));
    }
    return result == 0;  // a frame decoded and flushed
  }
  void Restart() override { ZSTD_DCtx_reset(stream_, ZSTD_reset_session_only); }

 private:
  ZSTD_DStream* stream_;
};

}  // namespace

DecompressedBody::DecompressedBody(BodyConsumer& next, Unpacking unpacking, bool skip_binary,
                                   std::uint64_t max_bytes)
    : next_(next), unpacking_(unpacking), skip_binary_(skip_binary), max_bytes_(max_bytes) {
  decided_ = unpacking_ == Unpacking::kNone;
}

DecompressedBody::~DecompressedBody() = default;

void DecompressedBody::Consume(std::string_view block) {
  if (!decided_) {
    if (start_.empty() && block.size() >= kCompressionMagicBytes) {
      Decide(block);
    } else {
      const std::size_t take = std::min(block.size(), kCompressionMagicBytes - start_.size());
      start_.append(block.substr(0, take));
      block.remove_prefix(take);
      if (start_.size() < kCompressionMagicBytes) return;
      const std::string start = std::move(start_);
      start_.clear();
      Decide(start);
      Consume(start);
    }
  }
  if (unpacker_) {
    Unpack(block, false);
  } else if (!block.empty() || unpacking_ == Unpacking::kNone) {
    next_.Consume(block);
  }
}

Compression DecompressedBody::Finish() {
  if (!decided_) {
    const std::string start = std::move(start_);
    start_.clear();
    Decide(start);
    if (!start.empty()) Consume(start);
  }
  if (unpacker_) {
    Unpack({}, true);
    HandOn();
  }
  return format_;
}

void DecompressedBody::Decide(std::string_view start) {
  decided_ = true;
  format_ = SniffCompression(start);
  if (format_ == Compression::kNone || unpacking_ != Unpacking::kUnpack) return;
  switch (format_) {
    case Compression::kGzip:
      unpacker_ = std::make_unique<GzipUnpacker>();
      break;
    case Compression::kBzip2:
      unpacker_ = std::make_unique<Bzip2Unpacker>();
      break;
    case Compression::kXz:
      unpacker_ = std::make_unique<XzUnpacker>();
      break;
    case Compression::kZstd:
      unpacker_ = std::make_unique<ZstdUnpacker>();
      break;
    case Compression::kNone:
      break;
  }
  out_ = std::make_unique_for_overwrite<char[]>(kBodyBlockBytes);
}

void DecompressedBody::Unpack(std::string_view data, bool finish) {
  int idle = 0;  // steps in a row that moved nothing
  for (;;) {
    if (between_streams_) {
      // Zero bytes after a stream are padding (as gzip -d and xz read them); anything
      // else must start another stream of the format.
      while (!data.empty() && data.front() == '\0') data.remove_prefix(1);
      if (data.empty()) return;
      unpacker_->Restart();
      between_streams_ = false;
    }
    if (data.empty() && !finish) return;
    const std::size_t before = data.size();
    std::size_t produced = 0;
    const bool ended =
        unpacker_->Run(data, finish, out_.get() + out_size_, kBodyBlockBytes - out_size_, produced);
    out_size_ += produced;
    unpacked_ += produced;
    if (unpacked_ > max_bytes_) throw failures::StreamGrowFailed();
    if (out_size_ == kBodyBlockBytes) HandOn();
    if (ended) {
      between_streams_ = true;
      continue;
    }
    if (produced != 0 || data.size() != before) {
      idle = 0;
      continue;
    }
    // Nothing moved although there was room for output, twice in a row (the first may
    // only have told the decoder that the input is over): with input left the data is
    // broken; without, it ends inside a stream.
    if (++idle == 2) {
      ThrowDamaged(format_,
                   data.empty() ? messages::kCompressedFileCut : messages::kCompressedDataBroken);
    }
  }
}

void DecompressedBody::HandOn() {
  if (out_size_ == 0) return;
  if (skip_binary_ && !sniffed_) {
    // The unpacked start is judged as a file's start is: on at least kBinarySniffBytes,
    // since blocks are handed on full but for the last.
    sniffed_ = true;
    if (std::memchr(out_.get(), '\0', std::min(out_size_, kBinarySniffBytes)) != nullptr) {
      throw BodyDeclined{};
    }
  }
  next_.Consume(std::string_view(out_.get(), out_size_));
  out_size_ = 0;
}

}  // namespace pagesentry
