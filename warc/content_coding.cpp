// The content decoders. Layout: Output (bounded writing into a MemoryStream), one function
// per coding (gzip first tries libdeflate on the whole member, the fast way, and falls back
// to zlib's streaming inflate, which also takes several members and data cut short), and
// DecodeContent, which parses the list and chains the stages through scratch buffers.
#include "warc/content_coding.h"

#include <brotli/decode.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/failures.h"
#include "retrieval/ascii.h"
#include "warc/window_bits.h"

namespace pagesentry {
namespace {

// Longest part of an unknown coding's name quoted in the failure: enough to see it, not
// so much that a hostile header fills the line.
constexpr std::size_t kQuotedCoding = 40;
// Room asked for at a time while decoding a stream of unknown length.
constexpr std::size_t kDecodeStep = std::size_t{256} << 10;

[[noreturn]] void ThrowTooLarge() { throw failures::StreamGrowFailed(); }
[[noreturn]] void ThrowDamaged(std::string_view coding) { throw failures::DamagedContent(coding); }

// Bounded writing into the response buffer.
class Output {
 public:
  Output(MemoryStream& out, std::uint64_t max_bytes) : out_(out), max_(max_bytes) {}
  // Room for up to `n` bytes; one byte beyond the bound is enough to see it crossed.
  std::span<char> Prepare(std::size_t n) {
    const std::uint64_t allowed = max_ - written_ + 1;
    return out_.PrepareWrite(static_cast<std::size_t>(std::min<std::uint64_t>(n, allowed)));
  }
  void Commit(std::size_t k) {
    out_.CommitWrite(k);
    written_ += k;
    if (written_ > max_) ThrowTooLarge();
  }
  std::uint64_t Left() const { return max_ - written_; }

 private:
  MemoryStream& out_;
  const std::uint64_t max_;
  std::uint64_t written_ = 0;
};

void Inflate(std::string_view in, int window_bits, std::string_view coding, Output& out) {
  z_stream stream{};
  if (inflateInit2(&stream, window_bits) != Z_OK) throw std::bad_alloc();
  struct End {
    z_stream& s;
    ~End() { inflateEnd(&s); }
  } end{stream};
  for (;;) {
    if (stream.avail_in == 0 && !in.empty()) {
      const std::size_t take = std::min<std::size_t>(in.size(), UINT32_MAX);
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      stream.avail_in = static_cast<uInt>(take);
      in.remove_prefix(take);
    }
    const std::span<char> room = out.Prepare(kDecodeStep);
    stream.next_out = reinterpret_cast<Bytef*>(room.data());
    stream.avail_out = static_cast<uInt>(room.size());
    const int result = inflate(&stream, Z_NO_FLUSH);
    out.Commit(room.size() - stream.avail_out);
    if (result == Z_STREAM_END) {
      // Further gzip members continue the payload, as gzip -d takes them; whatever else
      // follows the stream is passed over, as browsers do.
      const std::size_t rest = stream.avail_in + in.size();
      if (window_bits == kGzipWindowBits && rest >= 2 &&
          static_cast<unsigned char>(stream.next_in[0]) == 0x1f &&
          static_cast<unsigned char>(stream.next_in[1]) == 0x8b) {
        inflateReset(&stream);
        continue;
      }
      return;
    }
    if (result == Z_BUF_ERROR && stream.avail_in == 0 && in.empty()) return;  // cut short
    if (result != Z_OK && result != Z_BUF_ERROR) ThrowDamaged(coding);
  }
}

void Gunzip(std::string_view in, Output& out) {
  // RFC 1952 section 2.3.1: a member ends with ISIZE, the unpacked size modulo 2^32. When
  // the payload is one whole member of a size within the bound, one call unpacks it.
  if (in.size() >= 18) {
    std::uint32_t isize;
    std::memcpy(&isize, in.data() + in.size() - 4, 4);  // little-endian, as x86-64 is
    // Deflate expands at most 1032-fold (RFC 1951's longest match from a 1-bit code), so a
    // larger ISIZE is a lie that would only reserve memory.
    if (isize > 0 && isize <= out.Left() && isize / 1032 <= in.size()) {
      static thread_local struct Decompressor {
        libdeflate_decompressor* d = libdeflate_alloc_decompressor();
        ~Decompressor() { libdeflate_free_decompressor(d); }
      } decompressor;
      if (decompressor.d != nullptr) {
        const std::span<char> room = out.Prepare(isize);
        std::size_t in_used = 0;
        std::size_t out_used = 0;
        if (room.size() >= isize &&
            libdeflate_gzip_decompress_ex(decompressor.d, in.data(), in.size(), room.data(), isize,
                                          &in_used, &out_used) == LIBDEFLATE_SUCCESS &&
            in_used == in.size() && out_used == isize) {
          out.Commit(out_used);
          return;
        }
      }
    }
  }
  Inflate(in, kGzipWindowBits, "gzip", out);
}

void Deflate(std::string_view in, Output& out) {
  // RFC 1950 section 2.2: a zlib stream starts with CMF FLG, CM 8, and the pair read as a
  // 16-bit number is a multiple of 31. A raw deflate stream rarely looks like that.
  const bool zlib =
      in.size() >= 2 && (static_cast<unsigned char>(in[0]) & 0x0f) == 8 &&
      ((static_cast<unsigned char>(in[0]) << 8) | static_cast<unsigned char>(in[1])) % 31 == 0;
  Inflate(in, zlib ? kZlibWindowBits : kRawDeflateWindowBits, "deflate", out);
}

void Unbrotli(std::string_view in, Output& out) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) throw std::bad_alloc();
  struct End {
    BrotliDecoderState* s;
    ~End() { BrotliDecoderDestroyInstance(s); }
  } end{state};
  std::size_t available_in = in.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
  for (;;) {
    const std::span<char> room = out.Prepare(kDecodeStep);
    std::size_t available_out = room.size();
    auto* next_out = reinterpret_cast<std::uint8_t*>(room.data());
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.Commit(room.size() - available_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // cut short
        return;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_ERROR:
        ThrowDamaged("br");
    }
  }
}

enum class Coding { kIdentity, kGzip, kDeflate, kBrotli };

std::vector<Coding> ParseCodings(std::string_view list) {
  std::vector<Coding> codings;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    const std::string_view item = ascii::TrimBlanks(list.substr(start, comma - start));
    start = comma + 1;
    if (item.empty() || ascii::EqualsIgnoreCase(item, "identity")) continue;
    if (ascii::EqualsIgnoreCase(item, "gzip") || ascii::EqualsIgnoreCase(item, "x-gzip")) {
      codings.push_back(Coding::kGzip);
    } else if (ascii::EqualsIgnoreCase(item, "deflate")) {
      codings.push_back(Coding::kDeflate);
    } else if (ascii::EqualsIgnoreCase(item, "br")) {
      codings.push_back(Coding::kBrotli);
    } else {
      throw failures::UnknownContentCoding(item.substr(0, kQuotedCoding));
    }
  }
  return codings;
}

void Decode(Coding coding, std::string_view in, Output& out) {
  switch (coding) {
    case Coding::kGzip:
      return Gunzip(in, out);
    case Coding::kDeflate:
      return Deflate(in, out);
    case Coding::kBrotli:
      return Unbrotli(in, out);
    case Coding::kIdentity:
      break;
  }
}

}  // namespace

bool NamesContentCoding(std::string_view codings) {
  const std::string_view trimmed = ascii::TrimBlanks(codings);
  return !trimmed.empty() && !ascii::EqualsIgnoreCase(trimmed, "identity");
}

void DecodeContent(std::string_view codings, std::string_view body, MemoryStream& out,
                   std::uint64_t max_bytes) {
  const std::vector<Coding> stages = ParseCodings(codings);
  if (stages.empty()) {
    if (body.size() > max_bytes) ThrowTooLarge();
    out.Write(body);
    return;
  }
  // Every stage but the last writes into a scratch stream that the next one reads.
  MemoryStream between;
  std::string_view in = body;
  for (std::size_t i = stages.size(); i-- > 1;) {
    MemoryStream next;
    Output output(next, max_bytes);
    Decode(stages[i], in, output);
    between = std::move(next);
    in = between.View();
  }
  Output output(out, max_bytes);
  Decode(stages[0], in, output);
}

}  // namespace pagesentry
