/*
 * Turns the raw header block of a web archive record into named fields, and reads two index values
 * from the HTTP head stored inside a record's block. A caller with a growing buffer first asks
 * FindWarcHeadEnd where the header block ends, then passes that many bytes to ParseWarcHead.
 * ReadHttpHeadFields works later, on a record whose type and block are already filled in. The
 * parsers keep no state between calls, and field names and record types are compared without
 * regard to letter case.
 */
#include "warc/record.h"

#include <cstring>

#include "base/messages.h"
#include "retrieval/ascii.h"

namespace pagesentry {
namespace {

constexpr std::string_view kVersionStart = "WARC/1.";

// A Content-Length value: decimal digits only, saturated far above every bound.
std::optional<std::uint64_t> ParseLength(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  // Below 2^60, ten times the value plus a digit still fits in 64 bits, so the step cannot wrap.
  // Once the value reaches 2^60, further digits set it to 2^60, yet each is still checked to be a
  // digit.
  constexpr std::uint64_t kSaturated = std::uint64_t{1} << 60;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value >= kSaturated ? kSaturated : value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// The fields a revisit refers by (and a record is referred by), or null for another name.
std::string* ReferenceField(std::string_view name, WarcHead& head) {
  return ascii::EqualsIgnoreCase(name, "WARC-Payload-Digest")         ? &head.payload_digest
         : ascii::EqualsIgnoreCase(name, "WARC-Refers-To")            ? &head.refers_to
         : ascii::EqualsIgnoreCase(name, "WARC-Refers-To-Target-URI") ? &head.refers_to_target_uri
                                                                      : nullptr;
}

}  // namespace

std::optional<std::size_t> FindWarcHeadEnd(std::string_view bytes) {
  const std::size_t start = std::min(bytes.size(), kVersionStart.size());
  // Only the bytes present are compared: "WAR" passes and the search below asks for more, while
  // "HTT" gives 0 at once.
  if (bytes.substr(0, start) != kVersionStart.substr(0, start)) return 0;
  // The block ends at the first line that is empty: LF, then LF or CR LF.
  std::size_t from = 0;
  for (;;) {
    const void* lf = std::memchr(bytes.data() + from, '\n', bytes.size() - from);
    if (lf == nullptr) return std::nullopt;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(lf) - bytes.data());
    if (at + 1 >= bytes.size()) return std::nullopt;  // the next line is not known yet
    if (bytes[at + 1] == '\n') return at + 2;
    // For "WARC/1.0" CR LF CR LF the first LF is at 9, CR at 10 and LF at 11, so the length is 12.
    // A CR at the very end of the bytes leaves the answer open until the next byte is there.
    if (bytes[at + 1] == '\r') {
      if (at + 2 >= bytes.size()) return std::nullopt;
      if (bytes[at + 2] == '\n') return at + 3;
    }
    from = at + 1;
  }
}

std::optional<WarcHead> ParseWarcHead(std::string_view head, std::string_view& problem) {
  WarcHead result;
  bool have_length = false;
  // The target for continuation lines: the field read last, or `ignored` when that field is not
  // kept.
  std::string* last_value = nullptr;
  std::string ignored;
  bool first = true;
  // Each break out of this loop, and running out of input before an empty line, ends in
  // kWarcBadHead below.
  while (!head.empty()) {
    const std::size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    head.remove_prefix(lf == std::string_view::npos ? head.size() : lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (first) {
      if (!line.starts_with(kVersionStart)) break;
      result.version = ascii::TrimBlanks(line);
      first = false;
      continue;
    }
    if (line.empty()) {
      // Checked only at the empty line, because the fields may come in any order.
      if (!have_length) {
        problem = messages::kWarcNoLength;
        return std::nullopt;
      }
      // WARC/1.0 wrote the target URIs in angle brackets; 1.1 writes them bare.
      for (std::string* uri : {&result.target_uri, &result.refers_to_target_uri}) {
        // Done after the last field, so that a value folded over several lines is whole when its
        // brackets are looked at.
        if (uri->size() >= 2 && uri->front() == '<' && uri->back() == '>')
          *uri = uri->substr(1, uri->size() - 2);
      }
      return result;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      // A continuation line folds into the field before (ISO 28500 follows RFC 2616).
      if (last_value == nullptr) break;
      const std::string_view more = ascii::TrimBlanks(line);
      if (!more.empty() && !last_value->empty()) *last_value += ' ';
      *last_value += more;
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) break;
    const std::string_view name = ascii::TrimBlanks(line.substr(0, colon));
    const std::string_view value = ascii::TrimBlanks(line.substr(colon + 1));
    // Set before Content-Length is handled, so a continuation line behind it cannot be appended to
    // an earlier field.
    last_value = &ignored;
    if (ascii::EqualsIgnoreCase(name, "Content-Length")) {
      const std::optional<std::uint64_t> length = ParseLength(value);
      if (!length) {
        problem = messages::kWarcNoLength;
        return std::nullopt;
      }
      result.content_length = *length;
      have_length = true;
      continue;
    }
    // A field given twice keeps its last value, since the assignment below replaces the earlier
    // one.
    std::string* field = ascii::EqualsIgnoreCase(name, "WARC-Type")         ? &result.type
                         : ascii::EqualsIgnoreCase(name, "WARC-Record-ID")  ? &result.record_id
                         : ascii::EqualsIgnoreCase(name, "WARC-Date")       ? &result.date
                         : ascii::EqualsIgnoreCase(name, "WARC-Target-URI") ? &result.target_uri
                         : ascii::EqualsIgnoreCase(name, "Content-Type")    ? &result.content_type
                         : ascii::EqualsIgnoreCase(name, "WARC-Truncated")  ? &result.truncated
                                                                            : nullptr;
    if (field == nullptr) field = ReferenceField(name, result);
    if (field == nullptr) {
      ignored.clear();
      continue;
    }
    *field = value;
    // A WARC-Truncated field without a reason still says the block is cut.
    if (field == &result.truncated && value.empty()) *field = "unspecified";
    last_value = field;
  }
  problem = messages::kWarcBadHead;
  return std::nullopt;
}

void ReadHttpHeadFields(ArchiveRecord& record) {
  const bool response = ascii::EqualsIgnoreCase(record.type, "response");
  if (!response && !(IsRevisitRecordType(record.type) && !record.block.empty())) return;
  // Only the head is read, and no more of it than any head may hold.
  std::string_view rest = record.block.view().substr(0, kMaxHeadBytes);
  // Takes one line off `rest`, so the header loop goes on right behind the status line. Without an
  // LF it takes all that is left, which ends that loop.
  const auto next_line = [&rest] {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  };
  const std::string_view status_line = next_line();
  if (ascii::TrimBlanks(status_line).empty()) return;
  // "HTTP/1.1 200 OK": the word after the first blank, read as a number.
  const std::size_t blank = status_line.find(' ');
  std::string_view code =
      blank == std::string_view::npos ? std::string_view() : status_line.substr(blank + 1);
  // Cuts "200 OK" to "200"; the trim after it removes blanks other than spaces, such as a tab.
  code = code.substr(0, code.find(' '));
  code = ascii::TrimBlanks(code);
  if (code.find_first_not_of("0123456789") != std::string_view::npos) {
    record.http_status = "NaN";
  } else {
    // Leading zeros go, as in a number: "0200" gives "200". "000" and an empty code both give "0".
    const std::size_t first = code.find_first_not_of('0');
    record.http_status = first == std::string_view::npos ? "0" : std::string(code.substr(first));
  }
  // Every Content-Type line, joined as fetch's Headers joins them, then cut at ';'.
  std::string content_type;
  bool have_type = false;
  while (!rest.empty()) {
    const std::string_view line = next_line();
    // The empty line ends the HTTP head; reading on would take body text for header lines.
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    // Folded lines are skipped, so they add nothing to a Content-Type before them.
    if (colon == std::string_view::npos || line.front() == ' ' || line.front() == '\t') continue;
    if (!ascii::EqualsIgnoreCase(ascii::TrimBlanks(line.substr(0, colon)), "Content-Type")) {
      continue;
    }
    const std::string_view value = ascii::TrimBlanks(line.substr(colon + 1));
    if (value.empty()) continue;  // a header without a value is not kept
    if (have_type) content_type += ", ";
    content_type += value;
    have_type = true;
  }
  if (!have_type) return;
  // "text/html; charset=utf-8" gives "text/html"; without a ';' the whole joined value stays.
  record.http_mime = std::string(
      ascii::TrimBlanks(std::string_view(content_type).substr(0, content_type.find(';'))));
}

bool IsCheckedRecordType(std::string_view type) {
  return ascii::EqualsIgnoreCase(type, "response") || ascii::EqualsIgnoreCase(type, "resource");
}

bool IsRevisitRecordType(std::string_view type) { return ascii::EqualsIgnoreCase(type, "revisit"); }

bool IsArchiveName(std::string_view path) {
  const auto ends_with = [path](std::string_view end) {
    // The path must be longer than the ending, so a bare ".warc" does not count, and the
    // subtraction cannot wrap.
    return path.size() > end.size() &&
           ascii::EqualsIgnoreCase(path.substr(path.size() - end.size()), end);
  };
  return ends_with(".warc") || ends_with(".warc.gz");
}

}  // namespace pagesentry
