#include "tests/support/scan_json.h"

#include <cstdio>

#include "codec/cp932.h"
#include "inspection/inspection.h"

namespace pagesentry::testing {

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

std::string ResultLine(const ResultFields& fields) {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> quoted;
    for (const std::string& text : WarningTexts())
      quoted.push_back(JsonQuoted(cp932::DecodeToUtf8(text)));
    return quoted;
  }();
  std::string line = fields.typed ? "{\"type\":\"result\"," : "{";
  line += "\"target\":" + JsonQuoted(fields.target);
  if (fields.warc.has_value()) {
    line += ",\"warc\":{\"file\":" + JsonQuoted(*fields.warc) +
            ",\"offset\":" + std::to_string(fields.offset);
    if (!fields.record_id.empty()) line += ",\"record_id\":" + JsonQuoted(fields.record_id);
    line += ",\"type\":\"response\"}";
  }
  line += ",\"ok\":true,\"bytes\":" + std::to_string(fields.bytes) +
          ",\"loaded_as\":\"plain\",\"warnings\":[";
  for (std::size_t i = 0; i < fields.rules.size(); ++i) {
    const TInspectionRule& rule = InspectionRules()[static_cast<std::size_t>(fields.rules[i] - 1)];
    line += i > 0 ? ",{" : "{";
    line += "\"rule\":" + std::to_string(rule.number) + ",\"kind\":\"" +
            std::string(WarningKindName(rule.kind)) + "\",\"text\":" + texts[rule.kind] +
            ",\"patterns\":[{\"pattern\":" + JsonQuoted(Patterns()[rule.patterns[0]]) +
            ",\"offset\":" + std::to_string(17 * i) + ",\"line\":" + std::to_string(i + 1) + "}]}";
  }
  return line + "]}";
}

std::string FailureLine(std::string_view target, std::string_view kind) {
  return "{\"type\":\"result\",\"target\":" + JsonQuoted(target) +
         ",\"ok\":false,\"error\":{\"kind\":" + JsonQuoted(kind) +
         ",\"message\":\"Socket Error # 10061\\r\\nConnection refused.\"},\"warnings\":[]}";
}

std::string SummaryLine(std::uint64_t targets, std::uint64_t checked, std::uint64_t failed,
                        std::uint64_t with_findings, std::uint64_t skipped, std::uint64_t bytes) {
  return "{\"type\":\"summary\",\"targets\":" + std::to_string(targets) +
         ",\"checked\":" + std::to_string(checked) + ",\"failed\":" + std::to_string(failed) +
         ",\"with_findings\":" + std::to_string(with_findings) +
         ",\"skipped\":" + std::to_string(skipped) + ",\"bytes\":" + std::to_string(bytes) +
         ",\"seconds\":0.012}";
}

}  // namespace pagesentry::testing
