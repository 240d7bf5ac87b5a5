// Records of a web archive (ISO 28500: WARC/1.0 and WARC/1.1) as the archive reader hands
// them out: where each stands in its file, the named fields a report shows, and its block
// held whole. Parsing a header block lives here too, shared by every way of reading a file
// (plain, gzip member by member, gzip as one stream) and by the fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "base/byte_buffer.h"
#include "base/limits.h"

namespace pagesentry {

// The largest record block held: the body bound of every check (base/limits.h). Real
// pages stay far below; crawlers cut larger ones (WARC-Truncated).
inline constexpr std::uint64_t kMaxRecordBytes = kMaxBodyBytes;
// A record's header block, from its version line to the empty line: the head bound of
// every check. Real ones hold a dozen fields, well below 4 KiB.
inline constexpr std::size_t kMaxRecordHeadBytes = kMaxHeadBytes;
static_assert(kMaxRecordHeadBytes <= kMaxRecordBytes);

// One record. Move-only (it holds the block).
struct ArchiveRecord {
  std::string file;              // the archive's path, as named
  std::uint64_t offset = 0;      // of the record, or of the gzip member holding it
  bool offset_unpacked = false;  // offset counts in the unpacked stream of a file that is
                                 // not gzipped member by member
  std::string type;              // WARC-Type, as written
  std::string record_id;         // WARC-Record-ID, as written
  std::string date;              // WARC-Date
  std::string target_uri;        // WARC-Target-URI, without the angle brackets of 1.0
  std::string content_type;      // Content-Type of the block
  std::string truncated;         // WARC-Truncated's reason; empty for a whole record
  ByteBuffer block;              // the record's content block
  std::exception_ptr failure;    // a damaged record: an EWarcError, or the EStreamError of
                                 // a record over kMaxRecordBytes; the block is then empty
  // The record's bytes from `offset` on, so that one range read pulls it out: its gzip
  // member; in a plain file (and in the unpacked stream) its header and block, without the
  // CR LF CR LF behind them. Known for a record read whole, not for a damaged one.
  std::optional<std::uint64_t> length;

  // What a revisit refers by and a record is referred by, as written (brackets gone).
  std::string payload_digest;        // WARC-Payload-Digest
  std::string refers_to;             // WARC-Refers-To: a record ID
  std::string refers_to_target_uri;  // WARC-Refers-To-Target-URI

  // The HTTP head of a response's or a revisit's block, as index lines give it: the status
  // code and the Content-Type without its parameters. Read only on request
  // (ReadHttpHeadFields), and then absent where the block has no such line.
  std::optional<std::string> http_status;
  std::optional<std::string> http_mime;
};

// A record's named fields, parsed from its header block.
struct WarcHead {
  std::string version;  // "WARC/1.0", "WARC/1.1"
  std::string type, record_id, date, target_uri, content_type, truncated;
  std::string payload_digest, refers_to, refers_to_target_uri;
  std::uint64_t content_length = 0;  // saturated far above kMaxRecordBytes
};

// Where the header block at the start of `bytes` ends: the length up to and including the
// empty line (CR LF or LF), or nothing while it is not complete. Returns 0 when `bytes`
// does not start with a version line "WARC/1." (as far as it goes).
std::optional<std::size_t> FindWarcHeadEnd(std::string_view bytes);

// Parses a complete header block (as FindWarcHeadEnd delimits it). Returns nothing and
// sets `problem` (a messages::kWarc* text) for a block that is malformed or lacks a valid
// Content-Length. Field names are matched without regard to letter case.
std::optional<WarcHead> ParseWarcHead(std::string_view head, std::string_view& problem);

// Fills `record.http_status` and `http_mime` from the HTTP head at the start of its block,
// for a response, or a revisit with a block (other records are left as they are). The
// status is the second word of the first line as a number ("NaN" when it is none); the
// mime the Content-Type values (joined by ", ") up to the first ';', trimmed, absent
// without one. Index tools read them so, whatever the response's media type.
void ReadHttpHeadFields(ArchiveRecord& record);

// Whether records of `type` are checked as pages: response and resource. A revisit gives
// a result without being checked; every other type (warcinfo, request, metadata,
// conversion, continuation, unknown) is counted only.
bool IsCheckedRecordType(std::string_view type);

// Whether records of `type` are revisits: they hold no payload of their own, and take the
// verdict of the record they refer to (batch/revisits.h).
bool IsRevisitRecordType(std::string_view type);

// Whether a path names a web archive by its ending: ".warc" or ".warc.gz", any case.
bool IsArchiveName(std::string_view path);

}  // namespace pagesentry
