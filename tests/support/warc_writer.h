// A small writer of web archives and coded payloads for tests, fuzz seeds and benchmarks:
// records of any type and version with any fields, files plain, gzipped member by member
// or as one stream, HTTP messages (chunked or not), and the content codings a payload may
// carry. It writes what it is told, lengths that lie and broken data included.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pagesentry::testing {

struct WarcRecordContent {
  std::string type = "response";
  std::string target_uri = "http://example.test/";  // empty: no such field
  std::string version = "WARC/1.1";  // WARC/1.0 writes the target URI in angle brackets
  std::string block;
  std::vector<std::pair<std::string, std::string>> fields = {};  // more named fields
  std::optional<std::uint64_t> declared_length = std::nullopt;   // default: the block's
  std::string record_id = "<urn:uuid:00000000-0000-4000-8000-000000000000>";
};

// One record: version line, fields, empty line, block, CR LF CR LF.
std::string WarcRecord(const WarcRecordContent& record);

enum class Packing { kPlain, kGzipPerRecord, kGzipStream };
// A file of `records` (each as WarcRecord gives it), packed as asked.
std::string WarcFile(const std::vector<std::string>& records, Packing packing);
// Where each record starts in a file WarcFile made: in the file, or for kGzipStream in the
// unpacked stream.
std::vector<std::uint64_t> WarcOffsets(const std::vector<std::string>& records, Packing packing);

// An HTTP response: status line, headers, empty line, body.
std::string HttpResponse(std::string_view status_line,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view body);
// `body` in chunks of at most `piece` bytes, with the last chunk and an empty trailer.
std::string Chunked(std::string_view body, std::size_t piece);

// Content codings.
std::string Gzip(std::string_view bytes);
// A gzip member whose deflate blocks store `bytes` as they are, so that what they hold
// (a gzip magic, a whole member) stands in the compressed bytes too.
std::string GzipStored(std::string_view bytes);
std::string ZlibDeflate(std::string_view bytes);  // with the zlib wrapper
std::string RawDeflate(std::string_view bytes);
std::string Brotli(std::string_view bytes);

}  // namespace pagesentry::testing
