// The summary of a scan: totals, warnings and failures by kind, the hosts (folders for
// file targets, archive files for web-archive records) by findings, and the pages with
// the most warnings; written as one self-contained HTML page or as Markdown tables.
//
// Results stream through a ReportBuilder one at a time and are not kept: it holds one
// set of counters per distinct kind and group and the current top pages, so its memory
// follows the number of hosts, not of lines. The figures are taken out once, sorted,
// and the writers only render them. `pagesentry-report` feeds the builder from JSON
// lines; `pagesentry-check` can feed the results of its own run the same way:
//
//   ReportBuilder builder;
//   for (each result) builder.AddResult(record);   // or ReadScanFile(path, builder)
//   builder.AddRunSummary(totals);                  // optional: the run's own totals
//   WriteHtmlFile(builder.Figures(), {}, "report.html");
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "report/scan_lines.h"

namespace pagesentry::report {

// Pages listed, and groups shown, unless asked otherwise: as many as one screenful of a
// summary is worth reading.
inline constexpr std::size_t kDefaultTopPages = 25;
inline constexpr std::size_t kDefaultGroupRows = 25;
// A list of more pages is no summary; the bound also caps what the kept pages hold
// (kMaxTopPages * kMaxKeptBytes = 8 MiB of targets).
inline constexpr std::size_t kMaxTopPages = 1000;
// Kinds listed with one top page: the 19 known ones and a few more.
inline constexpr std::size_t kMaxPageKinds = 32;
// The longest target or group name kept. Longer URLs are refused by common servers (their
// request lines stop at 8 KiB) and longer paths exceed the system's PATH_MAX (4 KiB);
// the cut keeps a hostile line from making every kept name 16 MiB long.
inline constexpr std::size_t kMaxKeptBytes = 8192;
// The longest kind name kept (of a warning or a failure): kinds are identifiers such as
// "EIdHTTPProtocolException" (24 bytes).
inline constexpr std::size_t kMaxKindNameBytes = 256;

struct Totals {
  std::uint64_t targets = 0;          // results, or what the runs' summary lines say
  std::uint64_t checked = 0;          // targets that were read and inspected
  std::uint64_t failed = 0;           // targets that failed
  std::uint64_t with_findings = 0;    // targets with at least one warning
  std::uint64_t skipped = 0;          // walked files passed over as binary (summary lines)
  std::uint64_t bytes = 0;            // source text inspected
  std::uint64_t warnings = 0;         // warnings of all result lines
  std::uint64_t results = 0;          // result lines read
  std::uint64_t runs = 0;             // runs told apart by their summary lines (0: none)
  std::uint64_t unknown_lines = 0;    // skipped: JSON of a type not known here
  std::uint64_t malformed_lines = 0;  // skipped: no JSON, or fields of the wrong type
};

struct KindFigure {
  std::string name;  // "wkIframeUse", or the name a line gave for a kind not known here
  std::string heading;  // the first line of its text, UTF-8: "[注意]iframeが使用されています。"
  std::uint64_t warnings = 0;  // warnings of this kind
  std::uint64_t pages = 0;     // results with at least one warning of this kind
};

struct FailureFigure {
  std::string kind;  // "EIdSocketError"; empty when the line named none
  std::uint64_t count = 0;
};

enum class GroupType {
  kHost,     // the host (and port) of URL targets
  kFolder,   // the folder of file targets; "-" (standard input) is one of its own
  kArchive,  // the archive file of web-archive records
  kOther,    // every group seen after kMaxGroups distinct ones, together
};

struct GroupFigure {
  std::string name;
  GroupType type = GroupType::kHost;
  std::uint64_t targets = 0;
  std::uint64_t failed = 0;
  std::uint64_t with_findings = 0;
  std::uint64_t warnings = 0;
};

struct TopPage {
  std::string target;  // as the line gave it (cut at kMaxKeptBytes: see `cut`)
  bool cut = false;    // the target was longer than what is kept
  bool from_archive = false;
  std::string archive;  // the archive file of a web-archive record
  std::uint64_t archive_offset = 0;
  std::uint64_t warnings = 0;
  std::vector<std::string> kinds;  // names of its kinds, in catalogue order, then others
                                   // (at most kMaxPageKinds)
};

// Everything a report shows, sorted for display.
struct ReportFigures {
  Totals totals;
  std::vector<KindFigure> kinds;        // kinds that occurred: most warnings first, then
                                        // catalogue order, then others by name
  std::vector<FailureFigure> failures;  // most first, then by kind
  std::vector<GroupFigure> groups;      // the first rows of all groups: most results with
                                        // findings first, then warnings, results, name
  std::uint64_t group_count = 0;        // all groups, including those not in `groups`
  std::vector<TopPage> top_pages;       // most warnings first; earlier lines first on ties
  std::vector<std::string> sources;     // the scans read, for the page's heading
};

// Aggregates results. Not copyable; may be moved.
class ReportBuilder final : public ScanVisitor {
 public:
  // `top_pages` (at most kMaxTopPages) pages are kept; `group_rows` groups are shown.
  explicit ReportBuilder(std::size_t top_pages = kDefaultTopPages,
                         std::size_t group_rows = kDefaultGroupRows);
  ~ReportBuilder() override;
  ReportBuilder(ReportBuilder&&) noexcept;
  ReportBuilder& operator=(ReportBuilder&&) noexcept;

  // One result. A warning without a kind takes its rule's kind (rules 1-113); one
  // without either is counted under an empty name.
  void AddResult(const ResultRecord& result);
  // The summary line that ends a run: where it counts more targets than the run's result
  // lines (a run that printed only its findings), its totals stand for the run's.
  void AddRunSummary(const RunSummaryRecord& summary);
  void AddSkippedLine(SkipReason reason);
  // Names a scan read, for the heading.
  void AddSource(std::string name);

  // The figures so far; the builder may take more results afterwards.
  ReportFigures Figures() const;

  void OnResult(const ResultRecord& result) override { AddResult(result); }
  void OnRunSummary(const RunSummaryRecord& summary) override { AddRunSummary(summary); }
  void OnSkippedLine(SkipReason reason) override { AddSkippedLine(reason); }

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The heading of a known kind's warning text ("[警告]メールストームの疑い。", UTF-8);
// empty for a name that is no kind.
std::string KindHeading(std::string_view kind_name);

struct HtmlOptions {
  std::string title = "Pagesentry report";
};

// One HTML document (UTF-8) that needs nothing else: styles inline, charts as inline SVG,
// no script, and a content security policy that forbids loading anything. Targets are
// linked when they are http(s) URLs or file paths. Throws only what `out` throws.
void WriteHtml(const ReportFigures& figures, const HtmlOptions& options, std::ostream& out);

// WriteHtml into the file `path`, replacing it. Throws EFCreateError when it cannot be
// created, EStreamError when writing fails.
void WriteHtmlFile(const ReportFigures& figures, const HtmlOptions& options,
                   const std::string& path);

// The same figures as GitHub-flavoured Markdown tables (a CI job summary).
void WriteMarkdown(const ReportFigures& figures, std::ostream& out);

}  // namespace pagesentry::report
