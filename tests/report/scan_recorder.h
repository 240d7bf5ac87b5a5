// What a scan reader hands on, one short line per event, so that a case can list the
// events it expects: "result TARGET ok|failed KIND [bytes=N] [in FILE@OFFSET [ID]]
// RULE:KIND...", "summary ... [revisits_unresolved=N]", "skip unknown|malformed".
#pragma once

#include <string>
#include <vector>

#include "report/scan_lines.h"

namespace pagesentry::report {

// Writes each event as one short line, so that a case can list what it expects.
class Recorder final : public ScanVisitor {
 public:
  void OnResult(const ResultRecord& r) override {
    std::string line = "result " + std::string(r.target) + (r.ok ? " ok" : " failed");
    if (!r.ok) line += " " + std::string(r.error_kind.empty() ? "-" : r.error_kind);
    if (r.bytes != 0) line += " bytes=" + std::to_string(r.bytes);
    if (r.from_archive) {
      line += " in " + std::string(r.archive) + "@" + std::to_string(r.archive_offset);
      if (!r.archive_record_id.empty()) line += " " + std::string(r.archive_record_id);
    }
    for (const WarningRecord& w : r.warnings) {
      line += " " + std::to_string(w.rule) + ":" + std::string(w.kind.empty() ? "-" : w.kind);
    }
    events.push_back(line);
  }
  void OnRunSummary(const RunSummaryRecord& s) override {
    events.push_back("summary " + std::to_string(s.targets) + " " + std::to_string(s.checked) +
                     " " + std::to_string(s.failed) + " " + std::to_string(s.with_findings) + " " +
                     std::to_string(s.skipped) + " " + std::to_string(s.bytes) +
                     (s.revisits_unresolved != 0
                          ? " revisits_unresolved=" + std::to_string(s.revisits_unresolved)
                          : ""));
  }
  void OnSkippedLine(SkipReason reason) override {
    events.push_back(reason == SkipReason::kUnknown ? "skip unknown" : "skip malformed");
  }
  std::vector<std::string> events;
};

}  // namespace pagesentry::report
