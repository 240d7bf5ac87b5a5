// The fields of a CDX(J) index line for a web-archive record, written as the common
// indexers of crawls write them, so that our lines sort and merge with theirs: the URL key
// (SURT: host labels reversed, query arguments sorted), the 14-digit timestamp, the media
// type, status and payload digest, and where the record lies (offset, length, file).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "warc/record.h"

namespace pagesentry::cdx {

// The keys of a line's JSON object, in the order they are written; ours, after them, holds
// the verdict: {"rules":[N, ...]} or {"error":KIND}.
inline constexpr std::string_view kUrl = "url";
inline constexpr std::string_view kMime = "mime";
inline constexpr std::string_view kStatus = "status";
inline constexpr std::string_view kDigest = "digest";
inline constexpr std::string_view kLength = "length";
inline constexpr std::string_view kOffset = "offset";
inline constexpr std::string_view kFilename = "filename";
inline constexpr std::string_view kVerdict = "pagesentry";
inline constexpr std::string_view kVerdictRules = "rules";
inline constexpr std::string_view kVerdictError = "error";

// The sort key of `uri`. An http or https URI is read as browsers read URLs (WHATWG):
// tabs and line breaks dropped, backslashes as slashes, dot segments resolved, the default
// port dropped, bytes outside the URL sets percent-encoded, an IPv4 host in any of its
// forms written in dotted decimal; then "www." (or "www2." ...) at the host's start goes,
// everything is lower case, the host's labels are reversed and joined by commas, ")" ends
// the host (and port), the path follows, the query arguments come sorted and the fragment
// goes: "http://www.Example.com:8080/a/../b?z=1&a=2#f" gives "com,example:8080)/b?a=2&z=1".
// Any other URI, and one that does not parse (a bad port, a forbidden host byte, a
// non-ASCII host name), is its own key.
std::string UrlKey(std::string_view uri);

// A WARC-Date as 14 digits: "2024-05-01T12:00:00Z" gives "20240501120000".
std::string Timestamp(std::string_view warc_date);

// One record's index fields; an absent one is left out of the line.
struct Fields {
  std::string urlkey;                 // UrlKey of the target URI; "undefined" without one, as the
                                      // indexers that write JSON from scripts print the missing key
  std::string timestamp;              // empty without a WARC-Date
  std::optional<std::string> url;     // WARC-Target-URI
  std::optional<std::string> mime;    // "warc/revisit"; a response's HTTP media type; a
                                      // resource's Content-Type as written
  std::optional<std::string> status;  // a response's or revisit's HTTP status code
  std::optional<std::string> digest;  // WARC-Payload-Digest without its "sha1:" prefix
  std::optional<std::string> length;  // ArchiveRecord::length, in decimal
  std::optional<std::string> offset;  // ArchiveRecord::offset, in decimal
  std::string filename;               // the archive's base name
};

// The fields of `record`, whose http_status and http_mime are read (ReadHttpHeadFields).
// A record of a file gzipped as one stream has no offset and length: they count in the
// unpacked stream, and no range read of the file finds the record by them.
Fields RecordFields(const ArchiveRecord& record);

}  // namespace pagesentry::cdx
