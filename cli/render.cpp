// Map: the JSON and colour helpers, one-line failure texts and control-byte escaping (so
// that neither a page nor a server can drive a terminal), how a target is named, then
// ReportRenderer: the JSON line of a target, a failure's text for standard error, the
// lines of -l and -c, and Render, which gives a report's standard output (text, JSON or
// raw) and standard error lines.
#include "cli/render.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/failures.h"
#include "base/messages.h"
#include "codec/cp932.h"
#include "report/check_line.h"
#include "retrieval/ascii.h"
#include "retrieval/http_client.h"

namespace pagesentry {
namespace {

namespace line = report::line;

// Keys stay in the order they are written, so that every line reads type and target first.
using Json = nlohmann::ordered_json;

// Colours as grep-like tools use them: file names magenta, warnings red, cautions yellow.
constexpr std::string_view kTargetColor = "\x1b[35m";
constexpr std::string_view kWarningColor = "\x1b[1;31m";
constexpr std::string_view kCautionColor = "\x1b[1;33m";
constexpr std::string_view kColorEnd = "\x1b[0m";

// The JSON library refuses invalid UTF-8; a file name need not be valid, so such bytes are
// replaced rather than ending the run.
std::string Dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A pattern in double quotes, its own quotes and backslashes escaped: patterns hold both.
std::string Quoted(std::string_view pattern) {
  std::string quoted = "\"";
  for (char c : pattern) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return quoted + "\"";
}

// A failure's text (code page 932) on one line: each line break (CR LF, CR or LF) one
// space, other control bytes escaped.
std::string OneLine(std::string_view message) {
  const std::string text = cp932::DecodeToUtf8(message);
  std::string flat;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      flat.push_back(' ');
    } else {
      flat.push_back(text[i]);
    }
  }
  return EscapeControlBytes(flat);
}

// A bound of --max-time as it reads in seconds: "120", "0.5".
std::string SecondsText(std::chrono::milliseconds bound) {
  std::string text = std::to_string(bound.count() / 1000);
  if (const long long millis = bound.count() % 1000; millis != 0) {
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03lld", millis);
    text += fraction;
    while (text.back() == '0') text.pop_back();
  }
  return text;
}

// Where a record stands, for JSON lines: enough to pull it back out of its file.
Json WarcObject(const ArchiveRecord& record) {
  Json warc = {{line::kWarcFile, record.file}, {line::kWarcOffset, record.offset}};
  if (record.offset_unpacked) warc[line::kWarcOffsetUnpacked] = true;
  if (!record.record_id.empty()) warc[line::kWarcRecordId] = record.record_id;
  if (!record.date.empty()) warc[line::kWarcDate] = record.date;
  if (!record.type.empty()) warc[line::kWarcType] = record.type;
  if (!record.truncated.empty()) warc[line::kWarcTruncated] = record.truncated;
  // What a revisit refers by, so that a reader joining runs can resolve it (and what a
  // record can be referred by).
  if (!record.payload_digest.empty()) warc[line::kWarcPayloadDigest] = record.payload_digest;
  if (!record.refers_to.empty()) warc[line::kWarcRefersTo] = record.refers_to;
  if (!record.refers_to_target_uri.empty()) {
    warc[line::kWarcRefersToTargetUri] = record.refers_to_target_uri;
  }
  return warc;
}

// The record a revisit took its verdict from.
Json RevisitOfObject(const RevisitOf& of) {
  Json json = {{line::kRevisitRecordId, of.record_id},
               {line::kRevisitFile, of.file},
               {line::kRevisitOffset, of.offset}};
  if (of.offset_unpacked) json[line::kRevisitOffsetUnpacked] = true;
  return json;
}

// "<record ID> (FILE@OFFSET)": the record a revisit took its verdict from, for text.
std::string RevisitOfText(const RevisitOf& of) {
  return EscapeControlBytes(of.record_id + " (" + of.file + "@" + std::to_string(of.offset) + ")");
}

// How a target is named in text and on standard error: a record as "URI  (FILE@OFFSET)".
std::string DisplayName(const CheckTarget& target) {
  if (!target.record) return target.name;
  const ArchiveRecord& record = *target.record;
  std::string place = record.file + "@" + std::to_string(record.offset);
  if (target.name == record.file && record.target_uri.empty()) return place;
  return target.name + "  (" + place + ")";
}

// The evidence of a URL's exchange and the body's digest, after "ok": where the chain
// ended, the redirects followed, the final response's record, the SHA-256.
void AddEvidence(Json& json, const TargetReport& report) {
  const FetchInfo& fetch = report.fetch;
  if (!fetch.redirects.empty()) {
    json[line::kFinalUrl] = cp932::DecodeToUtf8(fetch.final_url);
    Json chain = Json::array();
    for (const Redirect& redirect : fetch.redirects) {
      chain.push_back({{line::kRedirectStatusLine, cp932::DecodeToUtf8(redirect.status_line)},
                       {line::kRedirectLocation, cp932::DecodeToUtf8(redirect.location)}});
    }
    json[line::kRedirects] = std::move(chain);
  }
  if (fetch.responded) {
    // The headers a record of the exchange keeps (the first of each name).
    Json headers = Json::object();
    for (const std::string_view name : line::kKeptHeaders) {
      for (const Header& header : fetch.headers) {
        if (ascii::EqualsIgnoreCase(header.name, name)) {
          headers[std::string(name)] = cp932::DecodeToUtf8(header.value);
          break;
        }
      }
    }
    json[line::kHttp] = {{line::kHttpStatus, fetch.status},
                         {line::kHttpStatusLine, cp932::DecodeToUtf8(fetch.status_line)},
                         {line::kHttpHeaders, std::move(headers)},
                         {line::kHttpElapsedMs, fetch.elapsed.count()},
                         {line::kHttpRemote, fetch.remote}};
  }
  if (!report.sha256.empty()) json[line::kSha256] = report.sha256;
}

// `text` as a reader of its JSON line gets it back: bytes that are no UTF-8 replaced as
// Dump replaces them.
std::string AsWritten(const std::string& text) {
  try {
    (void)Json(text).dump();  // throws on invalid UTF-8
    return text;
  } catch (const Json::type_error&) {
    return Json::parse(Dump(Json(text))).get<std::string>();
  }
}

// The warnings' texts as their lines give them (UTF-8), by kind.
const std::vector<std::string>& Utf8WarningTexts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> decoded;
    for (const std::string& text : WarningTexts()) decoded.push_back(cp932::DecodeToUtf8(text));
    return decoded;
  }();
  return texts;
}

const Exception& AsFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Exception& e) {
    return e;  // lives as long as the exception_ptr that holds it
  }
}

}  // namespace

std::string EscapeControlBytes(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

report::ResultRecord ReportEntry::Record() const {
  report::ResultRecord record;
  record.target = target;
  record.ok = ok;
  record.bytes = bytes;
  record.error_kind = error_kind;
  record.from_archive = from_archive;
  record.archive = archive;
  record.archive_offset = archive_offset;
  record.archive_record_id = archive_record_id;
  record.warnings = warnings;
  return record;
}

// A failure's text for standard error: its message on one line, or, where that says too
// little on a command line, the words messages.h gives the command line for it; the
// failure's kind when there is neither, so the line says something. JSON lines keep the
// message as raised.
std::string ReportRenderer::FailureText(const TargetReport& report,
                                        const Exception& failure) const {
  if (const auto* unknown = dynamic_cast<const EIdUnknownProtocol*>(&failure);
      unknown != nullptr && unknown->Message().empty() && !unknown->Scheme().empty()) {
    return OneLine(messages::UnsupportedScheme(unknown->Scheme()));
  }
  if (const auto* timeout = dynamic_cast<const EIdReadTimeout*>(&failure);
      timeout != nullptr && timeout->WholeCheck()) {
    return messages::WholeCheckTookLonger(SecondsText(options_.max_time.value_or(kCheckDeadline)));
  }
  std::string text = OneLine(failure.Message());
  if (text.empty()) return failure.Kind();
  // A redirect that -L would have followed: a status it follows, with a Location.
  const auto* not_page = dynamic_cast<const EIdHTTPProtocolException*>(&failure);
  if (not_page != nullptr && report.target.kind == CheckTarget::Kind::kUrl &&
      !options_.follow_redirects && IsFollowedRedirect(not_page->ErrorCode())) {
    const auto& headers = report.fetch.headers;
    if (std::any_of(headers.begin(), headers.end(), [](const Header& header) {
          return ascii::EqualsIgnoreCase(header.name, "Location") && !header.value.empty();
        })) {
      text += messages::kRedirectNotFollowed;
    }
  }
  return text;
}

// The line of -l or -c for a target: its name as text output names it, then (-c) its
// number of warnings, ended as grep ends them: by a line break, or by a NUL after the
// name with -0.
std::string ReportRenderer::ListingLine(const std::string& display, std::size_t warnings) const {
  const bool nul = options_.target_options.null_separated;
  std::string line;
  if (color_) line.append(kTargetColor);
  line.append(raw_names_ ? display : EscapeControlBytes(display));
  if (color_) line.append(kColorEnd);
  if (options_.count) {
    line += nul ? '\0' : ':';
    line += std::to_string(warnings);
    line += '\n';
  } else {
    line += nul ? '\0' : '\n';
  }
  return line;
}

// What the summary page reads of the target's JSON line.
ReportEntry ReportRenderer::Entry(const TargetReport& report,
                                  const std::vector<const FiredRule*>& fired) const {
  ReportEntry entry;
  entry.target = AsWritten(report.target.name);
  if (const ArchiveRecord* record = report.target.record.get()) {
    entry.from_archive = true;
    entry.archive = AsWritten(record->file);
    entry.archive_offset = record->offset;
    entry.archive_record_id = AsWritten(record->record_id);
  }
  if (report.failure) {
    entry.error_kind = AsWritten(std::string(AsFailure(report.failure).Kind()));
    return entry;
  }
  entry.ok = true;
  entry.bytes = report.source_bytes;
  for (const FiredRule* rule : fired) {
    entry.warnings.push_back({.rule = rule->rule->number,
                              .kind = WarningKindName(rule->rule->kind),
                              .text = Utf8WarningTexts()[rule->rule->kind]});
  }
  return entry;
}

// The JSON line of a checked target.
std::string ReportRenderer::ResultJson(const TargetReport& report,
                                       const std::vector<const FiredRule*>& fired,
                                       std::uint64_t left_out) const {
  Json warnings = Json::array();
  for (const FiredRule* rule : fired) {
    Json patterns = Json::array();
    for (const PatternHit& hit : rule->hits) {
      patterns.push_back({{line::kPatternPattern, Patterns()[hit.pattern]},
                          {line::kPatternOffset, hit.offset},
                          {line::kPatternLine, hit.line}});
    }
    warnings.push_back({{line::kWarningRule, rule->rule->number},
                        {line::kWarningKind, WarningKindName(rule->rule->kind)},
                        {line::kWarningText, cp932::DecodeToUtf8(WarningTexts()[rule->rule->kind])},
                        {line::kWarningPatterns, std::move(patterns)}});
  }
  Json json = {{line::kType, line::kResultType}, {line::kTarget, report.target.name}};
  if (const ArchiveRecord* record = report.target.record.get()) {
    json[line::kWarc] = WarcObject(*record);
  }
  json[line::kOk] = true;
  if (report.revisit_of) json[line::kRevisitOf] = RevisitOfObject(*report.revisit_of);
  AddEvidence(json, report);
  if (!report.decoded.empty()) json[line::kDecoded] = cp932::DecodeToUtf8(report.decoded);
  if (!report.coding_ignored.empty()) {
    json[line::kCodingIgnored] = cp932::DecodeToUtf8(report.coding_ignored);
  }
  json[line::kBytes] = report.source_bytes;
  json[line::kLoadedAs] = report.rich ? line::kLoadedRtf : line::kLoadedPlain;
  if (report.rich) json[line::kRtfLeftOut] = left_out;
  json[line::kWarnings] = std::move(warnings);
  return Dump(json) + '\n';
}

RenderedReport ReportRenderer::Render(const TargetReport& report) const {
  RenderedReport out;
  out.skipped = report.skipped;
  if (report.skipped) return out;
  const std::string& name = report.target.name;
  const ArchiveRecord* record = report.target.record.get();
  if (record != nullptr) {
    out.record_type = record->type;
    if (!report.failure && !report.revisit_of && !IsCheckedRecordType(record->type)) {
      out.counted_only = true;
      return out;
    }
  }
  const std::string display = DisplayName(report.target);
  if (options_.insecure && report.target.kind == CheckTarget::Kind::kUrl) {
    out.err = "pagesentry-check: warning: " + EscapeControlBytes(display) +
              ": TLS certificates are not verified (--insecure)\n";
  }

  if (report.failure) {
    const Exception& failure = AsFailure(report.failure);
    out.failed = true;
    out.revisit_unresolved = dynamic_cast<const EWarcRevisit*>(&failure) != nullptr;
    out.err +=
        "pagesentry-check: " + EscapeControlBytes(display) + ": " + FailureText(report, failure);
    if (report.revisit_of) out.err += " (a revisit of " + RevisitOfText(*report.revisit_of) + ")";
    out.err += '\n';
    if (options_.report) out.entry = Entry(report, {});
    if (options_.format == OutputFormat::kJson) {
      Json json = {{line::kType, line::kResultType}, {line::kTarget, name}};
      if (record != nullptr) json[line::kWarc] = WarcObject(*record);
      json[line::kOk] = false;
      if (report.revisit_of) json[line::kRevisitOf] = RevisitOfObject(*report.revisit_of);
      AddEvidence(json, report);
      json[line::kError] = {{line::kErrorKind, failure.Kind()},
                            {line::kErrorMessage, cp932::DecodeToUtf8(failure.Message())}};
      json[line::kWarnings] = Json::array();
      out.out = Dump(json) + '\n';
    } else if (options_.format == OutputFormat::kRaw) {
      out.out = report.results;  // what the check appended before it failed
    }
    if (options_.quiet) out.out.clear();
    return out;
  }

  std::vector<const FiredRule*> fired;
  for (const FiredRule& rule : report.fired) {
    if (!options_.skipped_rules[rule.rule->number]) fired.push_back(&rule);
  }
  out.findings = !fired.empty();
  out.bytes = report.source_bytes;
  const std::uint64_t left_out = report.rich && report.body_bytes > report.source_bytes
                                     ? report.body_bytes - report.source_bytes
                                     : 0;
  if (options_.report) out.entry = Entry(report, fired);
  if (options_.quiet || (options_.only_findings && fired.empty())) return out;
  if (options_.files_with_matches || options_.count) {
    if (options_.count || !fired.empty()) out.out = ListingLine(display, fired.size());
    return out;
  }

  switch (options_.format) {
    case OutputFormat::kRaw:
      if (fired.size() == report.fired.size()) {
        out.out = report.results;
      } else {
        for (const FiredRule* rule : fired) {
          out.out.append(WarningTexts()[rule->rule->kind]).append("\r\n");
        }
      }
      break;
    case OutputFormat::kJson:
      out.out = ResultJson(report, fired, left_out);
      break;
    case OutputFormat::kText: {
      std::string& text = out.out;
      if (color_) text.append(kTargetColor);
      text.append(EscapeControlBytes(display));
      if (color_) text.append(kColorEnd);
      text += '\n';
      // A revisit's own block is cut by design (crawlers mark it so): its page is another's.
      if (record != nullptr && !record->truncated.empty() && !report.revisit_of) {
        text += "  note: the archive holds this record truncated (" +
                EscapeControlBytes(record->truncated) + "); checked as far as it goes\n";
      }
      if (report.revisit_of) {
        text += "  note: a revisit: the verdict of " + RevisitOfText(*report.revisit_of) +
                ", which holds its payload\n";
      }
      if (!report.decoded.empty()) {
        text += "  note: sent with Content-Encoding " +
                EscapeControlBytes(cp932::DecodeToUtf8(report.decoded)) +
                "; decoded for the inspection (a --hash digest is of the bytes as received)\n";
      }
      if (!report.coding_ignored.empty()) {
        text += "  note: the archived head declares " +
                EscapeControlBytes(cp932::DecodeToUtf8(report.coding_ignored)) +
                ", which the stored bytes do not carry; checked as stored\n";
      }
      if (report.rich) {
        text += "  note: taken as rich text; the source text leaves out " +
                std::to_string(left_out) + " bytes of the body (--as-plain inspects them)\n";
      }
      if (fired.empty()) text += "  no warnings\n";
      for (const FiredRule* rule : fired) {
        if (options_.explain) {
          text += "  rule " + std::to_string(rule->rule->number) + ":";
          for (const PatternHit& hit : rule->hits) {
            // Appended piece by piece: GCC 12 warns (-Wrestrict) of a false overlap in
            // the chain of operator+ that a literal starts.
            text.append(" ").append(Quoted(Patterns()[hit.pattern])).append(" (line ");
            text.append(std::to_string(hit.line)).append(")");
          }
          text += '\n';
        }
        const std::string warning = cp932::DecodeToUtf8(WarningTexts()[rule->rule->kind]);
        const std::size_t crlf = warning.find("\r\n");
        const std::string_view heading = std::string_view(warning).substr(0, crlf);
        text += "  ";
        if (color_) text.append(heading.starts_with("[警告]") ? kWarningColor : kCautionColor);
        text.append(heading);
        if (color_) text.append(kColorEnd);
        text.append("\n  ").append(std::string_view(warning).substr(crlf + 2)).append("\n");
      }
      break;
    }
  }
  return out;
}

}  // namespace pagesentry
