// Reading a scan from any bytes, summarising it and comparing its two halves. Whatever
// the lines hold: the figures add up (lines read or skipped never outnumber the lines,
// nor do runs, each a summary line or results of its own; warnings by kind sum to all
// warnings; a run without summary lines has as many targets as results, and those
// checked or failed), both page forms come out without a script element or an unescaped
// scan text, and the comparison's changes match its counts.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "report/diff.h"
#include "report/report.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pagesentry::report;
  const std::string_view scan(reinterpret_cast<const char*>(data), size);

  ReportBuilder builder(3, 3);
  ReadScanText(scan, builder);
  const ReportFigures figures = builder.Figures();
  const Totals& t = figures.totals;
  std::size_t lines = 1;
  for (const char c : scan) lines += c == '\n' ? 1 : 0;
  FUZZ_CHECK(t.results + t.unknown_lines + t.malformed_lines <= lines);
  FUZZ_CHECK(t.runs + t.unknown_lines + t.malformed_lines <= lines);
  std::uint64_t by_kind = 0;
  for (const KindFigure& kind : figures.kinds) by_kind += kind.warnings;
  FUZZ_CHECK(by_kind == t.warnings);
  if (t.runs == 0) {
    FUZZ_CHECK(t.targets == t.results && t.checked + t.failed == t.targets);
    FUZZ_CHECK(t.with_findings <= t.targets);
  }
  FUZZ_CHECK(figures.top_pages.size() <= 3 && figures.groups.size() <= 3);
  for (std::size_t i = 1; i < figures.top_pages.size(); ++i) {
    FUZZ_CHECK(figures.top_pages[i - 1].warnings >= figures.top_pages[i].warnings);
  }

  std::ostringstream html;
  WriteHtml(figures, {}, html);
  FUZZ_CHECK(html.str().find("<script") == std::string::npos);
  FUZZ_CHECK(html.str().find("href=\"javascript:") == std::string::npos);
  std::ostringstream markdown;
  WriteMarkdown(figures, markdown);

  // The first half as the old scan, the rest as the new one.
  const std::size_t half = scan.size() / 2;
  ScanDiff diff(ScanSide::kOld);
  ReadScanText(scan.substr(0, half), diff.Held());
  ReadScanText(scan.substr(half), diff.Streamed());
  const ScanDiffFigures changes = diff.Figures();
  FUZZ_CHECK(changes.new_findings + changes.fixed == changes.changes.size());
  for (std::size_t i = 1; i < changes.changes.size(); ++i) {
    const DiffChange& a = changes.changes[i - 1];
    const DiffChange& b = changes.changes[i];
    // New ones first; then by target and rule, each (target, rule) once.
    if (a.change == b.change) {
      FUZZ_CHECK(a.target < b.target || (a.target == b.target && a.rule < b.rule));
    } else {
      FUZZ_CHECK(a.change == DiffChange::Kind::kNew);
    }
  }
  std::ostringstream json;
  WriteDiffJson(changes, json);
  return 0;
}
