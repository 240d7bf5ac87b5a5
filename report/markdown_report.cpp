// The summary as Markdown tables, for a CI job's summary page: the same sections and
// figures as the HTML page, without charts. Every text from the scan is escaped, and
// only http(s) targets and paths become links, as on the HTML page.
#include <initializer_list>
#include <string>

#include "report/render_text.h"
#include "report/report.h"

namespace pagesentry::report {
namespace {

// Cells go out exactly as given, so callers must escape scan text first: a raw | or line break in
// a cell would split the row. The views may point at temporaries built in the call, since these
// live until the call's full expression ends.
void Row(std::ostream& out, std::initializer_list<std::string_view> cells) {
  out << '|';
  for (const std::string_view cell : cells) out << ' ' << cell << " |";
  out << '\n';
}

// An empty name gets a fixed label so that the row doesn't start with a blank cell. The label is
// the writer's own text and needs no escaping.
std::string KindCell(const KindFigure& kind) {
  return kind.name.empty() ? std::string("(unnamed or further kinds)") : MarkdownEscaped(kind.name);
}

}  // namespace

// Renders the figures in the order they come, without sorting or adding up rows. Each table needs
// a blank line before it and a delimiter row with as many cells as its header, or GitHub's
// Markdown doesn't read it as a table.
void WriteMarkdown(const ReportFigures& figures, std::ostream& out) {
  const Totals& t = figures.totals;
  out << "## Pagesentry report\n\n";
  if (!figures.sources.empty()) {
    out << "Scans: ";
    for (std::size_t i = 0; i < figures.sources.size(); ++i) {
      out << (i > 0 ? ", " : "") << MarkdownEscaped(figures.sources[i]);
    }
    if (t.runs > 0) out << " · " << Counted(t.runs, "run", "runs");
    out << "\n\n";
  }
  Row(out, {"Targets", "Checked", "Failed", "With findings", "Warnings", "Source text"});
  Row(out, {"---:", "---:", "---:", "---:", "---:", "---:"});
  Row(out, {Grouped(t.targets), Grouped(t.checked), Grouped(t.failed), Grouped(t.with_findings),
            Grouped(t.warnings), ByteSize(t.bytes)});
  // The leading line break makes a blank line after the table; without it this sentence would be
  // read as one more table row.
  if (t.skipped > 0) {
    out << '\n' << Counted(t.skipped, "file", "files") << " of folder walks skipped as binary.\n";
  }
  // With 2 unknown and 1 malformed lines this reads "3 lines skipped: 2 of a type not known here,
  // 1 not readable as a result."
  if (t.unknown_lines + t.malformed_lines > 0) {
    out << '\n'
        << Counted(t.unknown_lines + t.malformed_lines, "line", "lines")
        << " skipped: " << Grouped(t.unknown_lines) << " of a type not known here, "
        << Grouped(t.malformed_lines) << " not readable as a result.\n";
  }

  out << "\n### Warnings by kind\n\n";
  if (figures.kinds.empty()) {
    out << "No rule fired.\n";
  } else {
    Row(out, {"Kind", "Heading", "Warnings", "Pages"});
    Row(out, {"---", "---", "---:", "---:"});
    for (const KindFigure& kind : figures.kinds) {
      Row(out, {KindCell(kind), MarkdownEscaped(kind.heading), Grouped(kind.warnings),
                Grouped(kind.pages)});
    }
  }

  out << "\n### Failures by kind\n\n";
  if (figures.failures.empty()) {
    out << "No target failed.\n";
  } else {
    Row(out, {"Kind", "Failures"});
    Row(out, {"---", "---:"});
    for (const FailureFigure& failure : figures.failures) {
      Row(out, {failure.kind.empty() ? std::string("(no kind given, or further kinds)")
                                     : MarkdownEscaped(failure.kind),
                Grouped(failure.count)});
    }
  }

  out << "\n### Hosts, folders and archives\n\n";
  if (figures.groups.empty()) {
    out << "No results.\n";
  } else {
    // With 25 rows of 120 groups this says "The first 25 of 120"; when all groups are listed, the
    // note is left out.
    if (figures.group_count > figures.groups.size()) {
      out << "The first " << Grouped(figures.groups.size()) << " of "
          << Grouped(figures.group_count) << ", most findings first.\n\n";
    }
    Row(out, {"Where", "Type", "Targets", "Failed", "With findings", "Warnings"});
    Row(out, {"---", "---", "---:", "---:", "---:", "---:"});
    for (const GroupFigure& group : figures.groups) {
      Row(out, {group.type == GroupType::kOther ? std::string("(every further group)")
                                                : MarkdownEscaped(group.name),
                GroupTypeName(group.type), Grouped(group.targets), Grouped(group.failed),
                Grouped(group.with_findings), Grouped(group.warnings)});
    }
  }

  out << "\n### Pages with the most warnings\n\n";
  // The early return skips only the table below, so a section added after this one would be lost
  // whenever the list is empty.
  if (figures.top_pages.empty()) {
    out << NoTopPagesNote(t) << '\n';
    return;
  }
  Row(out, {"#", "Target", "Warnings", "Kinds"});
  Row(out, {"---:", "---", "---:", "---"});
  std::size_t rank = 0;
  for (const TopPage& page : figures.top_pages) {
    // A cut target is not linked: its link would lead elsewhere.
    std::string target = MarkdownTarget(page.target, !page.cut, page.cut ? "…" : "");
    // Appended after MarkdownTarget has built the link, so the archive and offset stay outside the
    // link text.
    if (page.from_archive) {
      target +=
          " in " + MarkdownEscaped(page.archive) + " at offset " + Grouped(page.archive_offset);
    }
    std::string kinds;
    for (const std::string& kind : page.kinds) {
      kinds += (kinds.empty() ? "" : ", ") + MarkdownEscaped(kind);
    }
    // The rank is raised before use, so rows count from 1, and pages with equal warnings still get
    // different numbers.
    Row(out, {std::to_string(++rank), target, Grouped(page.warnings), kinds});
  }
}

}  // namespace pagesentry::report
