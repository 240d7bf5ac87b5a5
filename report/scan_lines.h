// Reading a scan: the JSON lines that `pagesentry-check --json` writes, from any number of
// runs written one after the other. A reader cuts the bytes into lines, holding no more
// than one chunk and the longest line; each line is parsed on its own (simdjson), so a
// line that is no JSON, or one of a type this reader does not know, is counted and
// skipped, and the next line reads as if it had not been there. The records handed on
// are views into the reader's buffer: a visitor copies what it keeps.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pagesentry::report {

// One warning of a result line. `kind` is the kind's name ("wkIframeUse") as the line
// gives it; `text` its two-line text (UTF-8, may be empty when the line has none).
struct WarningRecord {
  std::int64_t rule = 0;
  std::string_view kind = {};
  std::string_view text = {};
};

// One result line: a `"type": "result"` object, or an object without "type" that holds
// "target" and "ok" (lines of earlier versions).
struct ResultRecord {
  std::string_view target = {};
  bool ok = false;
  std::uint64_t bytes = 0;           // the source text's length; 0 when not given
  std::string_view error_kind = {};  // the failure's kind ("EIdSocketError") when !ok
  // A web-archive record: the line has a "warc" object ({"file", "offset", "record_id",
  // ...}; keys this reader does not know are passed over).
  bool from_archive = false;
  std::string_view archive = {};            // then the archive file's path
  std::uint64_t archive_offset = 0;         // the record's offset in it (0 when not given)
  std::string_view archive_record_id = {};  // its WARC-Record-ID (empty when not given)
  std::span<const WarningRecord> warnings = {};
};

// A `"type": "summary"` line: the figures of the run it ends. A field the line lacks is 0.
struct RunSummaryRecord {
  std::uint64_t targets = 0;
  std::uint64_t checked = 0;
  std::uint64_t failed = 0;
  std::uint64_t with_findings = 0;
  std::uint64_t skipped = 0;  // walked files passed over as binary (no result line)
  std::uint64_t bytes = 0;
  std::uint64_t revisits_unresolved = 0;  // of the failed: revisits whose payload was not read
};

// Why a line was skipped.
enum class SkipReason {
  kUnknown,    // JSON, but no object of a type this reader knows
  kMalformed,  // no JSON, a known type with fields of the wrong type, or an over-long line
};

// Receives the lines of a scan in order. Records are valid for the call only.
class ScanVisitor {
 public:
  virtual ~ScanVisitor() = default;
  virtual void OnResult(const ResultRecord& result) = 0;
  virtual void OnRunSummary(const RunSummaryRecord& summary) = 0;
  virtual void OnSkippedLine(SkipReason reason) = 0;
};

// The longest line read: a line with every one of the 113 rules and its patterns is about
// 30 KiB, so a line of 16 MiB is no result line; it is skipped as malformed while the
// reader holds at most this much of it.
inline constexpr std::size_t kMaxLineBytes = std::size_t{16} << 20;

// Reads the file descriptor `fd` (not closed) to its end and hands every line (LF or
// CR LF; the last may lack one) to `visitor`; blank lines are passed over. `name` names
// the source in failures. Throws EFOpenError when a read fails, and whatever the visitor
// throws; lines read before stay delivered.
void ReadScan(int fd, std::string_view name, ScanVisitor& visitor);

// The same over bytes in memory.
void ReadScanText(std::string_view text, ScanVisitor& visitor);

// Opens `path` ("-" is standard input) and reads it as ReadScan does. Throws EFOpenError
// when it cannot be opened or read.
void ReadScanFile(const std::string& path, ScanVisitor& visitor);

}  // namespace pagesentry::report
