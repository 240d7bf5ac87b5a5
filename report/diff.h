// What changed between two scans of the same pages, finding by finding: a finding is one
// (target, rule) pair, a web-archive record's target being its URI (diff.cpp says why). "new": the
// rule fires on the target in the new scan and did not in the old one (a target the old scan lacks,
// or where it failed, counts as new). "fixed": it fired in the old scan, and the new scan checked
// the target and it did not fire. A finding whose target the new scan did not check (absent or
// failed) is neither: it is counted as not rechecked, since nothing says it went away.
//
// Memory: one scan is held, the other streamed past it. The held scan's targets are kept
// with their rules; of the streamed scan, only targets with findings that the held one
// lacks are added (they are changes, or not rechecked). So memory follows the smaller
// scan plus the changes, never the streamed scan's length.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "report/scan_lines.h"

namespace pagesentry::report {

struct DiffChange {
  enum class Kind { kNew, kFixed };
  Kind change;
  std::string target;
  std::int64_t rule;
  std::string kind;  // the warning kind's name
};

struct ScanDiffFigures {
  std::uint64_t new_findings = 0;
  std::uint64_t fixed = 0;
  std::uint64_t unchanged = 0;
  std::uint64_t not_rechecked = 0;
  std::uint64_t old_results = 0;  // result lines read from each scan
  std::uint64_t new_results = 0;
  std::uint64_t skipped_lines = 0;  // of both scans: unknown or malformed
  // New ones first, then fixed; each by target (bytes), then rule.
  std::vector<DiffChange> changes;
};

enum class ScanSide { kOld, kNew };

// Compares two scans. Feed the held side's lines first, in full, through Held(); then the
// other side's through Streamed(); then take Figures(). Not copyable.
class ScanDiff {
 public:
  explicit ScanDiff(ScanSide held);
  ~ScanDiff();
  ScanDiff(const ScanDiff&) = delete;
  ScanDiff& operator=(const ScanDiff&) = delete;

  ScanVisitor& Held();
  ScanVisitor& Streamed();
  ScanDiffFigures Figures() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Reads both files ("-" is standard input, which is then the streamed one), holding the
// smaller (by size on disk; the old one on a tie). Throws EFOpenError.
ScanDiffFigures DiffScanFiles(const std::string& old_path, const std::string& new_path);

// One JSON line per change ({"type":"change","change":"new"|"fixed","target",
// "rule","kind"}), then one summary line ({"type":"summary","new","fixed","unchanged",
// "not_rechecked","old_results","new_results","skipped_lines"}).
void WriteDiffJson(const ScanDiffFigures& diff, std::ostream& out);
// A Markdown summary and a table of the changes (at most kMaxMarkdownChanges rows).
void WriteDiffMarkdown(const ScanDiffFigures& diff, std::ostream& out);

// Rows of the Markdown table: a CI summary page takes about 1 MiB, and a thousand rows of
// long URLs stay well under it; the JSON lines always list every change.
inline constexpr std::size_t kMaxMarkdownChanges = 1000;

}  // namespace pagesentry::report
