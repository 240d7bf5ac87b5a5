/*
 * Assembles web-archive records, HTTP messages and compressed payloads as byte strings in memory.
 * A typical path runs from HttpResponse, perhaps with a Chunked or compressed body, into a
 * record's block, through WarcRecord, and on to WarcFile, which joins and packs the records.
 * WarcOffsets repeats the same packing arithmetic, so it must get the same records and packing.
 * The zlib codings share Compress and differ in window bits or level.
 */
#include "tests/support/warc_writer.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <stdexcept>

#include "warc/window_bits.h"

namespace pagesentry::testing {
namespace {

// `window_bits` as inflate takes them (warc/window_bits.h), so the wrapper matches.
std::string Compress(std::string_view bytes, int window_bits, int level = Z_DEFAULT_COMPRESSION) {
  // Zeroed, so that zlib uses its default allocation functions.
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // Sized for the worst case, because deflate is called just once with Z_FINISH: anything but
  // Z_STREAM_END means the output did not fit or the call failed.
  std::string out(deflateBound(&stream, bytes.size()) + 32, '\0');
  // zlib declares next_in without const by default but does not write to the input.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

}  // namespace

std::string WarcRecord(const WarcRecordContent& record) {
  std::string r = record.version + "\r\n";
  r += "WARC-Type: " + record.type + "\r\n";
  if (!record.record_id.empty()) r += "WARC-Record-ID: " + record.record_id + "\r\n";
  r += "WARC-Date: 2024-05-01T12:00:00Z\r\n";
  if (!record.target_uri.empty()) {
    r += "WARC-Target-URI: " +
         (record.version == "WARC/1.0" ? "<" + record.target_uri + ">" : record.target_uri) +
         "\r\n";
  }
  // Written as given, in order, and a name already used above simply appears a second time.
  for (const auto& [name, value] : record.fields) r += name + ": " + value + "\r\n";
  // A declared length replaces the real one without touching the block: 5 bytes declared as 9 are
  // written as 5 bytes under "Content-Length: 9".
  r += "Content-Length: " + std::to_string(record.declared_length.value_or(record.block.size())) +
       "\r\n\r\n";
  return r + record.block + "\r\n\r\n";
}

std::string WarcFile(const std::vector<std::string>& records, Packing packing) {
  std::string file;
  for (const std::string& record : records) {
    // Members compressed one by one can simply be joined, since gzip allows several in a row; each
    // record can then be unpacked from its own offset.
    file += packing == Packing::kGzipPerRecord ? Gzip(record) : record;
  }
  return packing == Packing::kGzipStream ? Gzip(file) : file;
}

std::vector<std::uint64_t> WarcOffsets(const std::vector<std::string>& records, Packing packing) {
  std::vector<std::uint64_t> offsets;
  std::uint64_t at = 0;
  for (const std::string& record : records) {
    offsets.push_back(at);
    // Compresses the record again just to learn its packed size, which relies on Gzip giving the
    // same bytes for the same input. Plain records of 300 and 200 bytes start at 0 and 300.
    at += packing == Packing::kGzipPerRecord ? Gzip(record).size() : record.size();
  }
  return offsets;
}

std::string HttpResponse(std::string_view status_line,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view body) {
  std::string r(status_line);
  r += "\r\n";
  for (const auto& [name, value] : headers) r += name + ": " + value + "\r\n";
  r += "\r\n";
  return r.append(body);
}

// `piece` must be at least 1, since each pass shortens the body by the chunk it took. An empty
// body gives the last chunk alone.
std::string Chunked(std::string_view body, std::size_t piece) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  while (!body.empty()) {
    const std::string_view chunk = body.substr(0, piece);
    std::string size;
    // Hex digits come out lowest first, so each goes in front: 26 gives "a", then "1a". A body of
    // 40 bytes in pieces of 26 has chunk sizes 1a and e.
    for (std::size_t n = chunk.size(); n > 0; n >>= 4) size.insert(size.begin(), kHex[n & 15]);
    out += size + "\r\n";
    out.append(chunk).append("\r\n");
    body.remove_prefix(chunk.size());
  }
  return out + "0\r\n\r\n";
}

std::string Gzip(std::string_view bytes) { return Compress(bytes, kGzipWindowBits); }
std::string GzipStored(std::string_view bytes) {
  return Compress(bytes, kGzipWindowBits, Z_NO_COMPRESSION);
}
std::string ZlibDeflate(std::string_view bytes) { return Compress(bytes, kZlibWindowBits); }
std::string RawDeflate(std::string_view bytes) { return Compress(bytes, kRawDeflateWindowBits); }

std::string Brotli(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
  // Passed in as the room available and set by the encoder to the bytes written, to which the
  // buffer is then cut.
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                             bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                             &size, reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("BrotliEncoderCompress");
  }
  out.resize(size);
  return out;
}

}  // namespace pagesentry::testing
