// The content decoders. Layout: Output (bounded writing into a MemoryStream), one function
// per coding (gzip first tries libdeflate on the whole member, the fast way, and falls back
// to zlib's streaming inflate, which also takes several members and data cut short), the
// probes that try a coding on the start of the data (Carries), and DecodeChain, which
// parses the list and chains the stages through scratch buffers for DecodeContent and
// DecodeStoredContent.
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

struct Stage {
  Coding coding;
  std::string_view name;  // as the list gives it
};

std::vector<Stage> ParseCodings(std::string_view list) {
  std::vector<Stage> codings;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    const std::string_view item = ascii::TrimBlanks(list.substr(start, comma - start));
    start = comma + 1;
    if (item.empty() || ascii::EqualsIgnoreCase(item, "identity")) continue;
    if (ascii::EqualsIgnoreCase(item, "gzip") || ascii::EqualsIgnoreCase(item, "x-gzip")) {
      codings.push_back({Coding::kGzip, item});
    } else if (ascii::EqualsIgnoreCase(item, "deflate")) {
      codings.push_back({Coding::kDeflate, item});
    } else if (ascii::EqualsIgnoreCase(item, "br")) {
      codings.push_back({Coding::kBrotli, item});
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

// How far a probe goes: the decoded bytes zlib's probe throws away, the bytes brotli's is
// fed. Far more than data that is not of the coding passes before its decoder stops it.
constexpr std::size_t kProbeBytes = std::size_t{64} << 10;

// Runs zlib's inflate over the start of `in` with Z_BLOCK, which returns at the end of a
// gzip or zlib header and at the end of each deflate block. True once `boundaries` such
// returns have passed, the input has run out, the stream has ended, or kProbeBytes
// decoded without a failure; false when inflate fails before.
bool InflateProbe(std::string_view in, int window_bits, int boundaries) {
  z_stream stream{};
  if (inflateInit2(&stream, window_bits) != Z_OK) throw std::bad_alloc();
  struct End {
    z_stream& s;
    ~End() { inflateEnd(&s); }
  } end{stream};
  static thread_local char scratch[kProbeBytes];
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  stream.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT32_MAX));
  std::size_t decoded = 0;
  while (decoded < kProbeBytes) {
    stream.next_out = reinterpret_cast<Bytef*>(scratch);
    stream.avail_out = sizeof scratch;
    const int result = inflate(&stream, Z_BLOCK);
    decoded += sizeof scratch - stream.avail_out;
    if (result == Z_STREAM_END) return true;
    if (result != Z_OK) return result == Z_BUF_ERROR && stream.avail_in == 0;  // cut short
    if ((stream.data_type & 128) != 0 && --boundaries == 0) return true;
    if (stream.avail_in == 0) return true;
  }
  return true;
}

// Whether `in` carries `coding` at all, decided by running its decoder on the start:
// gzip, when the gzip header (RFC 1952 section 2.3: ID1 ID2 CM and the optional fields)
// decodes; deflate, when the first block decodes, in the zlib form (header, then block) or
// the raw form; br, when the decoder fed byte by byte does not fail before its first byte
// of output. Data cut before that point carries it (as far as it goes), so does empty
// data, and so does data of which kProbeBytes pass without a failure.
bool Carries(Coding coding, std::string_view in) {
  if (in.empty()) return true;
  switch (coding) {
    case Coding::kGzip:
      return InflateProbe(in, kGzipWindowBits, 1);
    case Coding::kDeflate:
      return InflateProbe(in, kZlibWindowBits, 2) || InflateProbe(in, kRawDeflateWindowBits, 1);
    case Coding::kBrotli: {
      // The decoder gives out what it has decoded whenever its input runs dry, and nothing
      // when it fails; so it is fed a byte at a time, and its first byte out settles it.
      BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
      if (state == nullptr) throw std::bad_alloc();
      struct End {
        BrotliDecoderState* s;
        ~End() { BrotliDecoderDestroyInstance(s); }
      } end{state};
      const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
      const std::size_t fed = std::min(in.size(), kProbeBytes);
      for (std::size_t i = 0; i < fed; ++i) {
        std::size_t available_in = 1;
        std::uint8_t byte;
        std::size_t available_out = 1;
        std::uint8_t* next_out = &byte;
        const BrotliDecoderResult result = BrotliDecoderDecompressStream(
            state, &available_in, &next_in, &available_out, &next_out, nullptr);
        if (result == BROTLI_DECODER_RESULT_ERROR) return false;
        if (available_out == 0 || result == BROTLI_DECODER_RESULT_SUCCESS) return true;
      }
      return true;
    }
    case Coding::kIdentity:
      break;
  }
  return true;
}

// Undoes `stages` (last applied first) from `body` into `out`. With `ignored`, a coding
// the data at hand does not carry (Carries) is passed over and its name added there;
// without, it is damage like any other.
void DecodeChain(const std::vector<Stage>& stages, std::string_view body, MemoryStream& out,
                 std::uint64_t max_bytes, std::vector<std::string_view>* ignored) {
  // Every stage but the last writes into a scratch stream that the next one reads.
  MemoryStream between;
  std::string_view in = body;
  for (std::size_t i = stages.size(); i-- > 0;) {
    if (ignored != nullptr && !Carries(stages[i].coding, in)) {
      ignored->insert(ignored->begin(), stages[i].name);
      continue;
    }
    if (i == 0) {
      Output output(out, max_bytes);
      Decode(stages[i].coding, in, output);
      return;
    }
    MemoryStream next;
    Output output(next, max_bytes);
    Decode(stages[i].coding, in, output);
    between = std::move(next);
    in = between.View();
  }
  // The first applied coding was passed over: the data at hand is the payload.
  if (in.size() > max_bytes) ThrowTooLarge();
  out.Write(in);
}

}  // namespace

bool NamesContentCoding(std::string_view codings) {
  const std::string_view trimmed = ascii::TrimBlanks(codings);
  return !trimmed.empty() && !ascii::EqualsIgnoreCase(trimmed, "identity");
}

void DecodeContent(std::string_view codings, std::string_view body, MemoryStream& out,
                   std::uint64_t max_bytes) {
  DecodeChain(ParseCodings(codings), body, out, max_bytes, nullptr);
}

std::string DecodeStoredContent(std::string_view codings, std::string_view body, MemoryStream& out,
                                std::uint64_t max_bytes) {
  std::vector<std::string_view> ignored;
  DecodeChain(ParseCodings(codings), body, out, max_bytes, &ignored);
  std::string names;
  for (const std::string_view name : ignored) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  return names;
}

}  // namespace pagesentry
