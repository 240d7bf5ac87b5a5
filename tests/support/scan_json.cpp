/*
 * Builds JSON result, failure and summary lines by joining strings, without a JSON library. Key
 * begins a field and JsonQuoted escapes text values, while commas and braces are placed by hand,
 * so field order is fixed by the code. ResultLine looks its rules up in the inspection's own
 * tables, so the warnings carry real kinds, texts and patterns; their positions are made up.
 */
#include "tests/support/scan_json.h"

#include <cstdio>

#include "codec/cp932.h"
#include "inspection/inspection.h"
#include "report/check_line.h"

namespace pagesentry::testing {

// Bytes from 0x80 up are copied unchanged, so `text` has to be UTF-8 already for the result to be
// valid JSON.
std::string JsonQuoted(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (c == '\r') {
      quoted += "\\r";
    } else if (c == '\n') {
      quoted += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      quoted += escape;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

namespace {

namespace line = report::line;

// `"name":`, to begin a field.
std::string Key(std::string_view name) { return "\"" + std::string(name) + "\":"; }

}  // namespace

std::string ResultLine(const ResultFields& fields) {
  // Converted from code page 932 and quoted once, on the first call, then reused: benchmarks build
  // many lines. Indexed by a rule's kind, in the order of WarningTexts().
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> quoted;
    for (const std::string& text : WarningTexts())
      quoted.push_back(JsonQuoted(cp932::DecodeToUtf8(text)));
    return quoted;
  }();
  // This string does not hide the namespace alias of the same name: a name before `::` is looked
  // up among namespaces and types only.
  std::string line = "{";
  if (fields.typed) line += Key(line::kType) + JsonQuoted(line::kResultType) + ",";
  line += Key(line::kTarget) + JsonQuoted(fields.target);
  if (fields.warc.has_value()) {
    line += "," + Key(line::kWarc) + "{" + Key(line::kWarcFile) + JsonQuoted(*fields.warc) + "," +
            Key(line::kWarcOffset) + std::to_string(fields.offset);
    // An empty id leaves the key out altogether instead of writing an empty string.
    if (!fields.record_id.empty()) {
      line += "," + Key(line::kWarcRecordId) + JsonQuoted(fields.record_id);
    }
    line += "," + Key(line::kWarcType) + "\"response\"}";
  }
  line += "," + Key(line::kOk) + "true," + Key(line::kBytes) + std::to_string(fields.bytes) + "," +
          Key(line::kLoadedAs) + JsonQuoted(line::kLoadedPlain) + "," + Key(line::kWarnings) + "[";
  for (std::size_t i = 0; i < fields.rules.size(); ++i) {
    // Rule numbers start at 1 and the table at 0, so rule 1 is entry 0. The number is not checked
    // here; it must be one the table has.
    const TInspectionRule& rule = InspectionRules()[static_cast<std::size_t>(fields.rules[i] - 1)];
    line += i > 0 ? ",{" : "{";
    line += Key(line::kWarningRule) + std::to_string(rule.number) + "," + Key(line::kWarningKind) +
            JsonQuoted(WarningKindName(rule.kind)) + "," + Key(line::kWarningText) +
            texts[rule.kind] + "," + Key(line::kWarningPatterns) + "[{" +
            Key(line::kPatternPattern) + JsonQuoted(Patterns()[rule.patterns[0]]) + "," +
            Key(line::kPatternOffset) + std::to_string(17 * i) + "," + Key(line::kPatternLine) +
            std::to_string(i + 1) + "}]}";
  }
  return line + "]}";
}

// The message is fixed and already escaped: the doubled backslashes put the JSON escapes \r\n into
// the line, not a real line break that would split it in two.
std::string FailureLine(std::string_view target, std::string_view kind) {
  return "{" + Key(line::kType) + JsonQuoted(line::kResultType) + "," + Key(line::kTarget) +
         JsonQuoted(target) + "," + Key(line::kOk) + "false," + Key(line::kError) + "{" +
         Key(line::kErrorKind) + JsonQuoted(kind) + "," + Key(line::kErrorMessage) +
         "\"Socket Error # 10061\\r\\nConnection refused.\"}," + Key(line::kWarnings) + "[]}";
}

// The counts are written as given, without checking that they add up. The seconds are constant, so
// equal arguments give equal lines.
std::string SummaryLine(std::uint64_t targets, std::uint64_t checked, std::uint64_t failed,
                        std::uint64_t with_findings, std::uint64_t skipped, std::uint64_t bytes) {
  return "{" + Key(line::kType) + JsonQuoted(line::kSummaryType) + "," +
         Key(line::kSummaryTargets) + std::to_string(targets) + "," + Key(line::kSummaryChecked) +
         std::to_string(checked) + "," + Key(line::kSummaryFailed) + std::to_string(failed) + "," +
         Key(line::kSummaryWithFindings) + std::to_string(with_findings) + "," +
         Key(line::kSummarySkipped) + std::to_string(skipped) + "," + Key(line::kBytes) +
         std::to_string(bytes) + "," + Key(line::kSummarySeconds) + "0.012}";
}

}  // namespace pagesentry::testing
