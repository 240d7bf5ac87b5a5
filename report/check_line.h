// The JSON lines of `pagesentry-check --json`, described once: every key, the object it
// belongs to and the type of its value. The writer (cli/), the reader (scan_lines.h) and
// the tests' writer name keys only through these constants, and a test holds the table
// against docs/pagesentry-check.schema.json both ways, so that a key cannot be written
// without being described there, nor described without being in the table.
#pragma once

#include <iterator>
#include <string_view>

namespace pagesentry::report::line {

// The objects of a line. A result holds warc, revisit_of, redirects (each a redirect),
// http (with its headers), error and warnings (each a warning with its patterns).
enum class Object {
  kResult,
  kWarc,
  kRevisitOf,
  kRedirect,
  kHttp,
  kHeaders,
  kError,
  kWarning,
  kPattern,
  kSummary
};

enum class Type {
  kString,
  kBoolean,
  kTrue,     // the key is present only when true
  kCount,    // an unsigned integer
  kInteger,  // may be negative
  kNumber,
  kObject,
  kArray,
};

struct Key {
  Object object;
  std::string_view name;
  Type type;
};

// Values of "type".
inline constexpr std::string_view kResultType = "result";
inline constexpr std::string_view kSummaryType = "summary";
// Values of "loaded_as".
inline constexpr std::string_view kLoadedPlain = "plain";
inline constexpr std::string_view kLoadedRtf = "rtf";
// Values of "compressed" (and of "decoded" for a file unpacked with -z): the formats
// batch/decompressed_body.h tells, in the order of its Compression enumeration.
inline constexpr std::string_view kCompressedFormats[] = {"gzip", "bzip2", "xz", "zstd"};

// Keys, by object.
inline constexpr std::string_view kType = "type";  // of a result and of a summary
inline constexpr std::string_view kTarget = "target";
inline constexpr std::string_view kWarc = "warc";
inline constexpr std::string_view kOk = "ok";
inline constexpr std::string_view kRevisitOf = "revisit_of";
inline constexpr std::string_view kFinalUrl = "final_url";
inline constexpr std::string_view kRedirects = "redirects";
inline constexpr std::string_view kHttp = "http";
inline constexpr std::string_view kSha256 = "sha256";
inline constexpr std::string_view kDecoded = "decoded";
inline constexpr std::string_view kCodingIgnored = "coding_ignored";
inline constexpr std::string_view kCompressed = "compressed";
inline constexpr std::string_view kBytes = "bytes";  // of a result and of a summary
inline constexpr std::string_view kLoadedAs = "loaded_as";
inline constexpr std::string_view kRtfLeftOut = "rtf_left_out";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kWarnings = "warnings";

inline constexpr std::string_view kWarcFile = "file";
inline constexpr std::string_view kWarcOffset = "offset";
inline constexpr std::string_view kWarcLength = "length";
inline constexpr std::string_view kWarcOffsetUnpacked = "offset_unpacked";
inline constexpr std::string_view kWarcRecordId = "record_id";
inline constexpr std::string_view kWarcDate = "date";
inline constexpr std::string_view kWarcType = "type";
inline constexpr std::string_view kWarcTruncated = "truncated";
inline constexpr std::string_view kWarcPayloadDigest = "payload_digest";
inline constexpr std::string_view kWarcRefersTo = "refers_to";
inline constexpr std::string_view kWarcRefersToTargetUri = "refers_to_target_uri";

inline constexpr std::string_view kRevisitRecordId = "record_id";
inline constexpr std::string_view kRevisitFile = "file";
inline constexpr std::string_view kRevisitOffset = "offset";
inline constexpr std::string_view kRevisitOffsetUnpacked = "offset_unpacked";

inline constexpr std::string_view kRedirectStatusLine = "status_line";
inline constexpr std::string_view kRedirectLocation = "location";

inline constexpr std::string_view kHttpStatus = "status";
inline constexpr std::string_view kHttpStatusLine = "status_line";
inline constexpr std::string_view kHttpHeaders = "headers";
inline constexpr std::string_view kHttpElapsedMs = "elapsed_ms";
inline constexpr std::string_view kHttpRemote = "remote";

// The response headers an exchange's evidence keeps (the first of each name), in order.
inline constexpr std::string_view kKeptHeaders[] = {"Content-Type", "Content-Length", "Server",
                                                    "Last-Modified"};

inline constexpr std::string_view kErrorKind = "kind";
inline constexpr std::string_view kErrorMessage = "message";

inline constexpr std::string_view kWarningRule = "rule";
inline constexpr std::string_view kWarningKind = "kind";
inline constexpr std::string_view kWarningText = "text";
inline constexpr std::string_view kWarningPatterns = "patterns";

inline constexpr std::string_view kPatternPattern = "pattern";
inline constexpr std::string_view kPatternOffset = "offset";
inline constexpr std::string_view kPatternLine = "line";

inline constexpr std::string_view kSummaryTargets = "targets";
inline constexpr std::string_view kSummaryChecked = "checked";
inline constexpr std::string_view kSummaryFailed = "failed";
inline constexpr std::string_view kSummaryWithFindings = "with_findings";
inline constexpr std::string_view kSummarySkipped = "skipped";
inline constexpr std::string_view kSummarySeconds = "seconds";
inline constexpr std::string_view kSummaryWarcRecords = "warc_records";  // count by WARC-Type
inline constexpr std::string_view kSummaryRevisitsUnresolved = "revisits_unresolved";

// Every key of every object.
inline constexpr Key kKeys[] = {
    {Object::kResult, kType, Type::kString},
    {Object::kResult, kTarget, Type::kString},
    {Object::kResult, kWarc, Type::kObject},
    {Object::kResult, kOk, Type::kBoolean},
    {Object::kResult, kRevisitOf, Type::kObject},
    {Object::kResult, kFinalUrl, Type::kString},
    {Object::kResult, kRedirects, Type::kArray},
    {Object::kResult, kHttp, Type::kObject},
    {Object::kResult, kSha256, Type::kString},
    {Object::kResult, kDecoded, Type::kString},
    {Object::kResult, kCodingIgnored, Type::kString},
    {Object::kResult, kCompressed, Type::kString},
    {Object::kResult, kBytes, Type::kCount},
    {Object::kResult, kLoadedAs, Type::kString},
    {Object::kResult, kRtfLeftOut, Type::kCount},
    {Object::kResult, kError, Type::kObject},
    {Object::kResult, kWarnings, Type::kArray},
    {Object::kWarc, kWarcFile, Type::kString},
    {Object::kWarc, kWarcOffset, Type::kCount},
    {Object::kWarc, kWarcLength, Type::kCount},
    {Object::kWarc, kWarcOffsetUnpacked, Type::kTrue},
    {Object::kWarc, kWarcRecordId, Type::kString},
    {Object::kWarc, kWarcDate, Type::kString},
    {Object::kWarc, kWarcType, Type::kString},
    {Object::kWarc, kWarcTruncated, Type::kString},
    {Object::kWarc, kWarcPayloadDigest, Type::kString},
    {Object::kWarc, kWarcRefersTo, Type::kString},
    {Object::kWarc, kWarcRefersToTargetUri, Type::kString},
    {Object::kRevisitOf, kRevisitRecordId, Type::kString},
    {Object::kRevisitOf, kRevisitFile, Type::kString},
    {Object::kRevisitOf, kRevisitOffset, Type::kCount},
    {Object::kRevisitOf, kRevisitOffsetUnpacked, Type::kTrue},
    {Object::kRedirect, kRedirectStatusLine, Type::kString},
    {Object::kRedirect, kRedirectLocation, Type::kString},
    {Object::kHttp, kHttpStatus, Type::kInteger},
    {Object::kHttp, kHttpStatusLine, Type::kString},
    {Object::kHttp, kHttpHeaders, Type::kObject},
    {Object::kHttp, kHttpElapsedMs, Type::kCount},
    {Object::kHttp, kHttpRemote, Type::kString},
    {Object::kHeaders, kKeptHeaders[0], Type::kString},
    {Object::kHeaders, kKeptHeaders[1], Type::kString},
    {Object::kHeaders, kKeptHeaders[2], Type::kString},
    {Object::kHeaders, kKeptHeaders[3], Type::kString},
    {Object::kError, kErrorKind, Type::kString},
    {Object::kError, kErrorMessage, Type::kString},
    {Object::kWarning, kWarningRule, Type::kInteger},
    {Object::kWarning, kWarningKind, Type::kString},
    {Object::kWarning, kWarningText, Type::kString},
    {Object::kWarning, kWarningPatterns, Type::kArray},
    {Object::kPattern, kPatternPattern, Type::kString},
    {Object::kPattern, kPatternOffset, Type::kCount},
    {Object::kPattern, kPatternLine, Type::kInteger},
    {Object::kSummary, kType, Type::kString},
    {Object::kSummary, kSummaryTargets, Type::kCount},
    {Object::kSummary, kSummaryChecked, Type::kCount},
    {Object::kSummary, kSummaryFailed, Type::kCount},
    {Object::kSummary, kSummaryWithFindings, Type::kCount},
    {Object::kSummary, kSummarySkipped, Type::kCount},
    {Object::kSummary, kBytes, Type::kCount},
    {Object::kSummary, kSummarySeconds, Type::kNumber},
    {Object::kSummary, kSummaryWarcRecords, Type::kObject},
    {Object::kSummary, kSummaryRevisitsUnresolved, Type::kCount},
};
static_assert(std::size(kKeptHeaders) == 4, "each kept header has its row in kKeys");

}  // namespace pagesentry::report::line
