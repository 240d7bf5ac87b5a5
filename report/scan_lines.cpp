// Map: the line parser (one simdjson DOM parse per line, then the fields of a result or a
// summary picked out of the object in one pass), the line cutter (chunked reads into one
// buffer that keeps simdjson's padding after every line), and the three entry points.
//
// Each line is parsed on its own rather than as one stream of documents: a stream parser
// that meets a broken document cannot say where the next one starts, and a scan that was
// cut off mid-line (a run killed part-way, then a second run appended) must lose one line,
// not the rest of the file. The DOM parser is used rather than the on-demand one because
// it picks the machine's fastest code at run time and validates the whole line.
#include "report/scan_lines.h"

#include <fcntl.h>
#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/failures.h"
#include "report/check_line.h"

namespace pagesentry::report {
namespace {

namespace dom = simdjson::dom;
namespace line = report::line;

// Bytes asked of the source per read: large enough that the calls cost nothing next to
// parsing, small enough to stay in the cache levels that matter.
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
// simdjson reads up to this many bytes past a document's end (never using them); the
// buffer always keeps that many allocated bytes after the last byte read.
constexpr std::size_t kPadding = simdjson::SIMDJSON_PADDING;

class LineParser {
 public:
  LineParser() : parser_(kMaxLineBytes) {}

  // `line` is followed by at least kPadding readable bytes.
  void Parse(std::string_view line, ScanVisitor& visitor) {
    dom::element root;
    if (parser_.parse(line.data(), line.size(), false).get(root) != simdjson::SUCCESS) {
      return visitor.OnSkippedLine(SkipReason::kMalformed);
    }
    dom::object object;
    if (root.get_object().get(object) != simdjson::SUCCESS) {
      return visitor.OnSkippedLine(SkipReason::kUnknown);
    }
    Fields fields;
    for (const dom::key_value_pair field : object) fields.Take(field);

    std::string_view type;
    if (fields.type.has_value() && fields.type->get_string().get(type) != simdjson::SUCCESS) {
      return visitor.OnSkippedLine(SkipReason::kUnknown);
    }
    if (type == line::kResultType ||
        (!fields.type.has_value() && fields.target.has_value() && fields.ok.has_value())) {
      return ParseResult(fields, visitor);
    }
    if (type == line::kSummaryType) return ParseSummary(fields, visitor);
    visitor.OnSkippedLine(SkipReason::kUnknown);
  }

 private:
  // The fields this reader knows, as found in one object (the last of equal keys wins).
  struct Fields {
    std::optional<dom::element> type, target, ok, bytes, error, warc, warnings;
    std::optional<dom::element> targets, checked, failed, with_findings, skipped,
        revisits_unresolved;

    void Take(const dom::key_value_pair& field) {
      for (const auto& [name, slot] : kKeys) {
        if (field.key == name) {
          this->*slot = field.value;
          return;
        }
      }
    }
  };

  // The keys read, and where each goes.
  static constexpr std::pair<std::string_view, std::optional<dom::element> Fields::*> kKeys[] = {
      {line::kType, &Fields::type},
      {line::kTarget, &Fields::target},
      {line::kOk, &Fields::ok},
      {line::kBytes, &Fields::bytes},
      {line::kError, &Fields::error},
      {line::kWarc, &Fields::warc},
      {line::kWarnings, &Fields::warnings},
      {line::kSummaryTargets, &Fields::targets},
      {line::kSummaryChecked, &Fields::checked},
      {line::kSummaryFailed, &Fields::failed},
      {line::kSummaryWithFindings, &Fields::with_findings},
      {line::kSummarySkipped, &Fields::skipped},
      {line::kSummaryRevisitsUnresolved, &Fields::revisits_unresolved},
  };

  // An unsigned figure that may be absent; false when present but no unsigned integer.
  static bool Unsigned(const std::optional<dom::element>& value, std::uint64_t& out) {
    return !value.has_value() || value->get_uint64().get(out) == simdjson::SUCCESS;
  }

  void ParseResult(const Fields& fields, ScanVisitor& visitor) {
    ResultRecord result;
    bool good = fields.target.has_value() && fields.ok.has_value() &&
                fields.target->get_string().get(result.target) == simdjson::SUCCESS &&
                fields.ok->get_bool().get(result.ok) == simdjson::SUCCESS &&
                Unsigned(fields.bytes, result.bytes);
    if (good && fields.warc.has_value()) {
      result.from_archive = true;
      good = ParseArchivePlace(*fields.warc, result);
    }
    if (good && !result.ok && fields.error.has_value()) {
      // A failure without an error object, or one without a kind, is still a failure.
      dom::object error;
      good = fields.error->get_object().get(error) == simdjson::SUCCESS;
      dom::element kind;
      if (good && error[line::kErrorKind].get(kind) == simdjson::SUCCESS) {
        good = kind.get_string().get(result.error_kind) == simdjson::SUCCESS;
      }
    }
    warnings_.clear();
    if (good && fields.warnings.has_value()) good = ParseWarnings(*fields.warnings);
    if (!good) return visitor.OnSkippedLine(SkipReason::kMalformed);
    result.warnings = warnings_;
    visitor.OnResult(result);
  }

  // The "warc" object of a record's line: "file" is required, "offset" and "record_id"
  // read when present; other keys (date, type, truncated, and what later versions add)
  // are passed over.
  static bool ParseArchivePlace(const dom::element& value, ResultRecord& result) {
    dom::object warc;
    if (value.get_object().get(warc) != simdjson::SUCCESS) return false;
    std::optional<dom::element> file, offset, record_id;
    for (const dom::key_value_pair field : warc) {
      if (field.key == line::kWarcFile) file = field.value;
      if (field.key == line::kWarcOffset) offset = field.value;
      if (field.key == line::kWarcRecordId) record_id = field.value;
    }
    return file.has_value() && file->get_string().get(result.archive) == simdjson::SUCCESS &&
           Unsigned(offset, result.archive_offset) &&
           (!record_id.has_value() ||
            record_id->get_string().get(result.archive_record_id) == simdjson::SUCCESS);
  }

  bool ParseWarnings(const dom::element& value) {
    dom::array array;
    if (value.get_array().get(array) != simdjson::SUCCESS) return false;
    for (const dom::element item : array) {
      dom::object warning;
      if (item.get_object().get(warning) != simdjson::SUCCESS) return false;
      WarningRecord record;
      dom::element field;
      if (warning[line::kWarningRule].get(field) != simdjson::SUCCESS ||
          field.get_int64().get(record.rule) != simdjson::SUCCESS) {
        return false;
      }
      if (warning[line::kWarningKind].get(field) == simdjson::SUCCESS &&
          field.get_string().get(record.kind) != simdjson::SUCCESS) {
        return false;
      }
      if (warning[line::kWarningText].get(field) == simdjson::SUCCESS &&
          field.get_string().get(record.text) != simdjson::SUCCESS) {
        return false;
      }
      warnings_.push_back(record);
    }
    return true;
  }

  void ParseSummary(const Fields& fields, ScanVisitor& visitor) {
    RunSummaryRecord summary;
    if (!Unsigned(fields.targets, summary.targets) || !Unsigned(fields.checked, summary.checked) ||
        !Unsigned(fields.failed, summary.failed) ||
        !Unsigned(fields.with_findings, summary.with_findings) ||
        !Unsigned(fields.skipped, summary.skipped) || !Unsigned(fields.bytes, summary.bytes) ||
        !Unsigned(fields.revisits_unresolved, summary.revisits_unresolved)) {
      return visitor.OnSkippedLine(SkipReason::kMalformed);
    }
    visitor.OnRunSummary(summary);
  }

  dom::parser parser_;
  std::vector<WarningRecord> warnings_;  // the current line's, reused
};

bool Blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// Fills up to `size` bytes at `into`; returns how many, 0 at the end. Throws on failure.
using Source = std::function<std::size_t(char* into, std::size_t size)>;

// Cuts what `source` gives into lines and parses each. The buffer holds the unfinished
// line and the chunk being read (`chunk` bytes, at least 1); it grows only for a line
// longer than half a chunk, up to kMaxLineBytes, past which the rest of that line is read
// and dropped.
void CutLines(const Source& source, std::size_t chunk, ScanVisitor& visitor) {
  LineParser parser;
  std::size_t capacity = chunk + kPadding;
  auto buffer = std::make_unique<char[]>(capacity);
  std::size_t begin = 0;  // the unfinished line starts here
  std::size_t end = 0;    // bytes read so far end here
  bool dropping = false;  // inside an over-long line
  bool first = true;

  const auto handle = [&](std::size_t from, std::size_t to) {
    std::string_view line(buffer.get() + from, to - from);
    if (first) {
      // A byte order mark some editors put before the first line.
      if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
      first = false;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!Blank(line)) parser.Parse(line, visitor);
  };

  for (;;) {
    while (const void* found = std::memchr(buffer.get() + begin, '\n', end - begin)) {
      const auto newline = static_cast<std::size_t>(static_cast<const char*>(found) - buffer.get());
      if (dropping) {
        dropping = false;
        visitor.OnSkippedLine(SkipReason::kMalformed);
      } else {
        handle(begin, newline);
      }
      begin = newline + 1;
    }
    if (dropping || end - begin > kMaxLineBytes) {
      dropping = true;
      begin = end = 0;
    } else if (begin > 0) {
      std::memmove(buffer.get(), buffer.get() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    if (capacity - kPadding - end < (chunk + 1) / 2) {
      // The unfinished line fills most of the buffer: double it.
      const std::size_t grown = 2 * capacity;
      auto larger = std::make_unique<char[]>(grown);
      std::memcpy(larger.get(), buffer.get(), end);
      buffer = std::move(larger);
      capacity = grown;
    }
    const std::size_t got = source(buffer.get() + end, capacity - kPadding - end);
    if (got == 0) break;
    end += got;
  }
  if (dropping) {
    visitor.OnSkippedLine(SkipReason::kMalformed);
  } else if (end > begin) {
    handle(begin, end);
  }
}

}  // namespace

void ReadScan(int fd, std::string_view name, ScanVisitor& visitor) {
  CutLines(
      [fd, name](char* into, std::size_t size) -> std::size_t {
        for (;;) {
          const ssize_t got = ::read(fd, into, size);
          if (got >= 0) return static_cast<std::size_t>(got);
          if (errno != EINTR) throw failures::CannotReadFile(name, errno);
        }
      },
      kChunkBytes, visitor);
}

void ReadScanText(std::string_view text, ScanVisitor& visitor) {
  // A buffer no larger than the text: small scans are read into small buffers.
  const std::size_t chunk = std::min(kChunkBytes, text.size() + 1);
  CutLines(
      [&text](char* into, std::size_t size) {
        const std::size_t n = std::min(size, text.size());
        std::memcpy(into, text.data(), n);
        text.remove_prefix(n);
        return n;
      },
      chunk, visitor);
}

void ReadScanFile(const std::string& path, ScanVisitor& visitor) {
  if (path == "-") return ReadScan(STDIN_FILENO, path, visitor);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw failures::CannotOpenFile(path, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  ReadScan(fd, path, visitor);
}

}  // namespace pagesentry::report
