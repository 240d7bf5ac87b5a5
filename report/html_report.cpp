// Map: the page's style sheet; small writers for a bar, a swatch and a kind's label; one
// writer per section (totals, kinds, failures, groups, top pages); WriteHtml.
//
// The page must read without a script and without fetching anything (it is mailed,
// attached to CI runs, opened from disk), on a phone and on paper. So every chart is
// made of rows: the label is HTML text that wraps, the bar an inline SVG stretched to its
// cell, the figure a right-aligned number. A narrow screen puts the bar under the label.
// Colours are SVG fills (printed, unlike CSS backgrounds), and a content security policy
// forbids loading anything, so a target that slipped past escaping still could not.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "base/failures.h"
#include "base/version.h"
#include "report/render_text.h"
#include "report/report.h"

namespace pagesentry::report {
namespace {

// The writers below pick their classes from this sheet, so a name changed here has to change there
// too. Colour names come in two sorts: .tag.warn and .kind.note colour text, while .warn and
// .note-fill fill SVG shapes; plain .note is the muted text of a remark and fills nothing. The
// narrow layout hides the groups table's head and prints each cell's data-label instead. The raw
// string ends at the first closing parenthesis followed by a double quote, so no rule may contain
// that pair.
constexpr std::string_view kStyle = R"(
:root{--fg:#1f2328;--muted:#59636e;--bg:#fff;--card:#f6f8fa;--line:#d1d9e0;--track:#eaeef2;
--warn:#cf222e;--note:#bc4c00;--clean:#1a7f37;--fail:#6e7781;--skip:#afb8c1;--link:#0969da}
@media screen and (prefers-color-scheme:dark){:root{--fg:#e6edf3;--muted:#9198a1;--bg:#0d1117;
--card:#151b23;--line:#3d444d;--track:#262c36;--warn:#ff7b72;--note:#f0883e;--clean:#3fb950;
--fail:#9198a1;--skip:#656c76;--link:#4493f8}}
*{box-sizing:border-box}
html{-webkit-text-size-adjust:100%;text-size-adjust:100%}
body{margin:0;background:var(--bg);color:var(--fg);
font:16px/1.5 system-ui,-apple-system,"Segoe UI","Noto Sans CJK JP","IPAPGothic",sans-serif}
main{max-width:62rem;margin:0 auto;padding:1rem 1rem 2rem}
h1{font-size:1.6rem;line-height:1.25;margin:.5rem 0 .25rem}
h2{font-size:1.2rem;margin:2rem 0 .75rem;padding-bottom:.25rem;border-bottom:1px solid var(--line)}
a{color:var(--link)}
code{font:.85em ui-monospace,"DejaVu Sans Mono",monospace}
.sub,.note,small{color:var(--muted)}
.sub{margin:0;overflow-wrap:anywhere}
.cards{display:flex;flex-wrap:wrap;gap:.5rem;margin:0}
.card{flex:1 1 7.5rem;background:var(--card);border:1px solid var(--line);border-radius:.5rem;padding:.5rem .75rem}
.card dt{color:var(--muted);font-size:.85rem}
.card dd{margin:0;font-size:1.5rem;font-weight:600;font-variant-numeric:tabular-nums;white-space:nowrap}
svg{display:block}
.track{fill:var(--track)}.warn{fill:var(--warn)}.note-fill{fill:var(--note)}
.clean{fill:var(--clean)}.fail{fill:var(--fail)}.skip{fill:var(--skip)}
.split{width:100%;height:1.1rem;margin:1rem 0 .4rem}
.legend{display:flex;flex-wrap:wrap;gap:.25rem 1.25rem;margin:0;padding:0;list-style:none;
font-size:.9rem}
.legend li{display:flex;align-items:center;gap:.35rem}
.swatch{width:.8rem;height:.8rem;flex:none}
.bars{display:grid;gap:.7rem}
.bar{display:grid;grid-template-columns:minmax(0,1fr) minmax(6rem,16rem) 5.5rem;
gap:.25rem .75rem;align-items:center}
.bar svg{width:100%;height:.9rem}
.label{overflow-wrap:anywhere}
.num{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}
.tag{display:inline-block;font-size:.75rem;font-weight:700;line-height:1.4;padding:0 .3rem;
margin-right:.35rem;border-radius:.25rem;border:1px solid currentColor;vertical-align:.1em}
.tag.warn{color:var(--warn)}.tag.note{color:var(--note)}
table{border-collapse:collapse;width:100%;font-size:.9rem}
th,td{padding:.35rem .5rem;border-bottom:1px solid var(--line);text-align:left;vertical-align:top}
th{color:var(--muted);font-weight:600}
td.num,th.num{text-align:right}
td.name{overflow-wrap:anywhere;min-width:10rem}
.pages{margin:0;padding-left:2.2rem}
.pages li{margin:0 0 .8rem}
.pages a,.pages .target{overflow-wrap:anywhere}
.kinds{display:flex;flex-wrap:wrap;gap:.25rem;margin-top:.2rem}
.kind{font:.8rem ui-monospace,"DejaVu Sans Mono",monospace;padding:0 .35rem;
border:1px solid var(--line);border-radius:.25rem;color:var(--muted)}
.kind.warn{color:var(--warn)}.kind.note{color:var(--note)}
footer{margin-top:2.5rem;font-size:.85rem;color:var(--muted)}
@media (max-width:40rem){
main{padding:.75rem}
.bar{grid-template-columns:minmax(0,1fr) auto}
.bar svg{grid-column:1/-1;grid-row:2}
.card{flex-basis:40%}
.card dd{font-size:1.3rem}
table.groups thead{display:none}
table.groups tr{display:grid;grid-template-columns:repeat(4,minmax(0,1fr));gap:0 .5rem;
padding:.4rem 0;border-bottom:1px solid var(--line)}
table.groups td{border:0;padding:0}
table.groups td.name{grid-column:1/-1;min-width:0;font-weight:600}
table.groups td.num{text-align:left}
table.groups td.num::before{content:attr(data-label);display:block;font-size:.75rem;
color:var(--muted);font-weight:400}
}
@media print{
*{-webkit-print-color-adjust:exact;print-color-adjust:exact}
body{font-size:10pt}
main{max-width:none;padding:0}
a{color:inherit;text-decoration:none}
h2{break-after:avoid}
.bar,.card,tr,.pages li{break-inside:avoid}
}
)";

// Gives a width in the 100 units of a bar's viewBox, as text with two decimals. A whole of zero
// gives "0.00" instead of a division by zero. 1 of 1000 would be 0.10 and is raised to "0.50",
// while 50 of 200 stays "25.00". Nothing limits the upper end, so the caller has to pass a whole
// at least as large as the part.
std::string Percent(std::uint64_t part, std::uint64_t whole) {
  double share = whole == 0 ? 0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
  if (part > 0 && share < 0.5) share = 0.5;  // a figure above zero stays visible
  std::array<char, 16> text{};
  // The widest text for a part within its whole is "100.00", seven bytes with the terminator;
  // snprintf would cut a longer one short, not write past the array.
  std::snprintf(text.data(), text.size(), "%.2f", share);
  return text.data();
}

// One bar of a chart: `part` of `whole`, stretched to its cell.
void Bar(std::ostream& out, std::uint64_t part, std::uint64_t whole, std::string_view fill) {
  // The track comes first because SVG paints in document order and the fill has to lie on top of
  // it. With preserveAspectRatio off, the 100 by 10 box stretches to the cell, so a width in units
  // is also a percentage of the cell. The bar is hidden from screen readers: the callers print the
  // same figure as text beside it.
  out << "<svg viewBox=\"0 0 100 10\" preserveAspectRatio=\"none\" aria-hidden=\"true\">"
      << "<rect class=\"track\" width=\"100\" height=\"10\"/><rect class=\"" << fill
      << "\" width=\"" << Percent(part, whole) << "\" height=\"10\"/></svg>";
}

// The class goes into the attribute unescaped, as in Bar, so callers may pass only fixed class
// names and never text from a scan.
void Swatch(std::ostream& out, std::string_view fill) {
  out << "<svg class=\"swatch\" viewBox=\"0 0 10 10\" aria-hidden=\"true\"><rect class=\"" << fill
      << "\" width=\"10\" height=\"10\"/></svg>";
}

// The fill of a kind's bar and its tag: warnings red, notes orange.
std::string_view Severity(std::string_view tag) {
  // Compares the tag that SplitHeading took off a kind's Japanese heading. Any other tag, or none,
  // gives an empty class: the label then keeps its default colour, and WriteKinds draws the bar as
  // a warning.
  if (tag == "警告") return "warn";
  if (tag == "注意") return "note";
  return "";
}

// Puts together up to three pieces: the coloured tag, the Japanese heading text and the kind's
// name as code. A kind without a heading shows its name alone, and one without a name gets a
// remark in its place, so the label is never blank. The lang attributes mark the Japanese pieces
// because the page itself is declared English.
void KindLabel(std::ostream& out, const KindFigure& kind) {
  const HeadingParts parts = SplitHeading(kind.heading);
  if (!parts.tag.empty()) {
    out << "<span class=\"tag " << Severity(parts.tag) << "\" lang=\"ja\">"
        << HtmlEscaped(parts.tag) << "</span>";
  }
  if (!parts.text.empty()) out << "<span lang=\"ja\">" << HtmlEscaped(parts.text) << "</span> ";
  if (kind.name.empty()) {
    out << "<small>(unnamed or further kinds)</small>";
  } else {
    out << "<code>" << HtmlEscaped(kind.name) << "</code>";
  }
}

// The figure is written twice: plain digits in data-value, for whoever reads the page by program,
// and grouped digits for people. The id and title go out unescaped and must be fixed text.
void Card(std::ostream& out, std::string_view id, std::string_view title, std::uint64_t value) {
  out << "<div class=\"card\"><dt>" << title << "</dt><dd id=\"total-" << id << "\" data-value=\""
      << value << "\">" << Grouped(value) << "</dd></div>\n";
}

void WriteTotals(const ReportFigures& figures, std::ostream& out) {
  const Totals& t = figures.totals;
  out << "<section id=\"totals\">\n<h2>Totals</h2>\n<dl class=\"cards\">\n";
  Card(out, "targets", "Targets", t.targets);
  Card(out, "checked", "Checked", t.checked);
  Card(out, "failed", "Failed", t.failed);
  Card(out, "with-findings", "With findings", t.with_findings);
  Card(out, "warnings", "Warnings", t.warnings);
  // Written out by hand because Card would show a grouped number: this one shows a rounded size,
  // with the exact byte count in the tooltip and in data-value.
  out << "<div class=\"card\"><dt>Source text</dt><dd id=\"total-bytes\" data-value=\"" << t.bytes
      << "\" title=\"" << Grouped(t.bytes) << " bytes\">" << ByteSize(t.bytes) << "</dd></div>\n"
      << "</dl>\n";

  // Also guards the division by t.targets below.
  if (t.targets > 0) {
    // Every target in one bar: with findings, failed, skipped, checked without findings.
    const std::uint64_t findings = std::min(t.with_findings, t.targets);
    // Each part is limited to what the parts before it left over, so the unsigned subtractions
    // cannot wrap and the four counts always add up to t.targets, even when the totals disagree.
    // With 10 targets, 4 with findings, 3 failed and 5 skipped, skipped is cut to 3 and clean
    // becomes 0.
    const std::uint64_t failed = std::min(t.failed, t.targets - findings);
    const std::uint64_t skipped = std::min(t.skipped, t.targets - findings - failed);
    const std::uint64_t clean = t.targets - findings - failed - skipped;
    struct Part {
      std::string_view fill, title;
      std::uint64_t count;
    };
    const Part parts[] = {{"warn", "with findings", findings},
                          {"fail", "failed", failed},
                          {"skip", "skipped as binary", skipped},
                          {"clean", "checked, no warnings", clean}};
    // The bar's text for screen readers, such as "Targets: 4 with findings; 3 failed;". Parts with
    // a count of zero are left out.
    std::string label = "Targets:";
    for (const Part& part : parts) {
      if (part.count > 0)
        label.append(" ").append(Grouped(part.count)).append(" ").append(part.title).append(";");
    }
    out << "<svg class=\"split\" viewBox=\"0 0 100 10\" preserveAspectRatio=\"none\" role=\"img\" "
           "aria-label=\""
        << label << "\"><rect class=\"track\" width=\"100\" height=\"10\"/>";
    // x is the left edge of the next part. With 4 of 10 and then 3 of 10, the first rectangle
    // starts at 0 and is 40 wide, the second starts at 40 and is 30 wide. Percent is not used
    // here: its minimum of 0.5 would push the sum of the widths past 100.
    double x = 0;
    for (const Part& part : parts) {
      const double width = 100.0 * static_cast<double>(part.count) / static_cast<double>(t.targets);
      std::array<char, 64> rect{};
      std::snprintf(rect.data(), rect.size(), "x=\"%.3f\" width=\"%.3f\"", x, width);
      out << "<rect class=\"" << part.fill << "\" " << rect.data() << " height=\"10\"/>";
      x += width;
    }
    out << "</svg>\n<ul class=\"legend\">";
    // Apart from skipped files, a part with a count of zero keeps its entry, so the legend
    // explains every colour the bar can have.
    for (const Part& part : parts) {
      // Files are skipped only in folder walks: their entry shows when there are some.
      if (part.fill == "skip" && part.count == 0) continue;
      out << "<li>";
      Swatch(out, part.fill);
      out << Grouped(part.count) << ' ' << part.title << "</li>";
    }
    out << "</ul>\n";
  } else {
    out << "<p class=\"note\">The scan holds no results.</p>\n";
  }
  // Stands outside the branch above, so that a scan without a single usable result still tells how
  // many lines were passed over.
  if (t.unknown_lines + t.malformed_lines > 0) {
    out << "<p class=\"note\" id=\"skipped-lines\">"
        << Counted(t.unknown_lines + t.malformed_lines, "line", "lines")
        << " skipped: " << Grouped(t.unknown_lines) << " of a type not known here, "
        << Grouped(t.malformed_lines) << " not readable as a result.</p>\n";
  }
  out << "</section>\n";
}

void WriteKinds(const ReportFigures& figures, std::ostream& out) {
  out << "<section id=\"kinds\">\n<h2>Warnings by kind</h2>\n";
  if (figures.kinds.empty()) {
    out << "<p class=\"note\">No rule fired.</p>\n</section>\n";
    return;
  }
  // The first kind's count is the full width of every bar, so the list must arrive with the
  // largest count first: after a first kind with 200 warnings, one with 50 gets a quarter of the
  // cell. The return above keeps front() off an empty list.
  const std::uint64_t most = figures.kinds.front().warnings;
  out << "<div class=\"bars\">\n";
  for (const KindFigure& kind : figures.kinds) {
    const std::string_view fill = Severity(SplitHeading(kind.heading).tag);
    out << "<div class=\"bar\"><div class=\"label\">";
    KindLabel(out, kind);
    out << " <small>on " << Counted(kind.pages, "page", "pages") << "</small></div>";
    // An orange bar needs "note-fill", since the class "note" sets only a text colour. A kind with
    // neither known tag falls to "warn", because a rectangle with no fill class would be drawn
    // black.
    Bar(out, kind.warnings, most, fill == "note" ? "note-fill" : "warn");
    out << "<div class=\"num\">" << Grouped(kind.warnings) << "</div></div>\n";
  }
  out << "</div>\n</section>\n";
}

void WriteFailures(const ReportFigures& figures, std::ostream& out) {
  out << "<section id=\"failures\">\n<h2>Failures by kind</h2>\n";
  if (figures.failures.empty()) {
    out << "<p class=\"note\">No target failed.</p>\n</section>\n";
    return;
  }
  // As in WriteKinds, the first entry sets the scale, so the list must be non-empty here and start
  // with its largest count.
  const std::uint64_t most = figures.failures.front().count;
  out << "<div class=\"bars\">\n";
  for (const FailureFigure& failure : figures.failures) {
    out << "<div class=\"bar\"><div class=\"label\">";
    // An empty kind has no name to print as code; the remark takes its place so that the count
    // still has a label.
    if (failure.kind.empty()) {
      out << "<small>(no kind given, or further kinds)</small>";
    } else {
      out << "<code>" << HtmlEscaped(failure.kind) << "</code>";
    }
    out << "</div>";
    Bar(out, failure.count, most, "fail");
    out << "<div class=\"num\">" << Grouped(failure.count) << "</div></div>\n";
  }
  out << "</div>\n</section>\n";
}

void WriteGroups(const ReportFigures& figures, std::ostream& out) {
  out << "<section id=\"groups\">\n<h2>Hosts, folders and archives</h2>\n";
  if (figures.groups.empty()) {
    out << "<p class=\"note\">No results.</p>\n</section>\n";
    return;
  }
  // The remark appears only when the list holds fewer groups than were counted. Rows are printed
  // in the order given, with no sorting here, so "most findings first" relies on the order in
  // which the figures arrive.
  if (figures.group_count > figures.groups.size()) {
    out << "<p class=\"note\">The first " << Grouped(figures.groups.size()) << " of "
        << Grouped(figures.group_count) << ", most findings first.</p>\n";
  }
  // On a narrow screen each row becomes a block: the name, then the four figures, each
  // under its label (data-label).
  out << "<table class=\"groups\">\n<thead><tr><th>Where</th><th class=\"num\">Targets</th>"
         "<th class=\"num\">Failed</th><th class=\"num\">With findings</th>"
         "<th class=\"num\">Warnings</th></tr></thead>\n<tbody>\n";
  for (const GroupFigure& group : figures.groups) {
    out << "<tr><td class=\"name\">";
    // The row that sums up the remaining groups has no name of its own to print, so it gets a
    // fixed label and no group type.
    if (group.type == GroupType::kOther) {
      out << "<small>(every further group)</small>";
    } else {
      out << HtmlEscaped(group.name) << " <small>" << GroupTypeName(group.type) << "</small>";
    }
    out << "</td><td class=\"num\" data-label=\"Targets\">" << Grouped(group.targets)
        << "</td><td class=\"num\" data-label=\"Failed\">" << Grouped(group.failed)
        << "</td><td class=\"num\" data-label=\"With findings\">" << Grouped(group.with_findings)
        << "</td><td class=\"num\" data-label=\"Warnings\">" << Grouped(group.warnings)
        << "</td></tr>\n";
  }
  out << "</tbody>\n</table>\n</section>\n";
}

void WriteTopPages(const ReportFigures& figures, std::ostream& out) {
  out << "<section id=\"pages\">\n<h2>Pages with the most warnings</h2>\n";
  if (figures.top_pages.empty()) {
    // The note is chosen from the totals, not fixed text like the remarks of the other sections.
    out << "<p class=\"note\">" << NoTopPagesNote(figures.totals) << "</p>\n</section>\n";
    return;
  }
  out << "<ol class=\"pages\">\n";
  for (const TopPage& page : figures.top_pages) {
    out << "<li><strong>" << Counted(page.warnings, "warning", "warnings") << "</strong> · ";
    // A target that was cut short is never linked, since the shortened address would lead to some
    // other page. TargetLink may also give no link; in both cases the target is printed as plain
    // text, with an ellipsis if it was cut.
    const std::optional<std::string> link = page.cut ? std::nullopt : TargetLink(page.target);
    if (link.has_value()) {
      // The link and the visible text are escaped separately, because they are two strings: one
      // goes into an attribute, the other into the element.
      out << "<a href=\"" << HtmlEscaped(*link) << "\">" << HtmlEscaped(page.target) << "</a>";
    } else {
      out << "<span class=\"target\">" << HtmlEscaped(page.target) << (page.cut ? "…" : "")
          << "</span>";
    }
    if (page.from_archive) {
      out << " <small>in <code>" << HtmlEscaped(page.archive) << "</code> at offset "
          << Grouped(page.archive_offset) << "</small>";
    }
    out << "<div class=\"kinds\">";
    for (const std::string& kind : page.kinds) {
      // A top page carries only the names of its kinds, so the heading is looked up again here for
      // the colour and the tooltip. A kind without a heading gets no title attribute and shows its
      // bare name.
      const std::string heading = KindHeading(kind);
      out << "<span class=\"kind " << Severity(SplitHeading(heading).tag) << "\"";
      if (!heading.empty()) out << " title=\"" << HtmlEscaped(heading) << "\" lang=\"ja\"";
      out << ">" << HtmlEscaped(kind) << "</span>";
    }
    out << "</div></li>\n";
  }
  out << "</ol>\n</section>\n";
}

}  // namespace

// Writes the whole page in a single pass, from the head to the footer. It does not look at the
// stream's state, so the caller has to check for failed writes, as WriteHtmlFile does.
void WriteHtml(const ReportFigures& figures, const HtmlOptions& options, std::ostream& out) {
  // The policy denies every source and then allows inline styles, without which the browser would
  // ignore the style element below. The inline SVG is part of the document and needs no permission
  // of its own; a script, image or font added to the page would be blocked. The title comes from
  // the caller and is escaped in both places.
  out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<meta http-equiv=\"Content-Security-Policy\" "
         "content=\"default-src 'none'; style-src 'unsafe-inline'\">\n"
         "<meta name=\"generator\" content=\"pagesentry-report "
      << kVersion << "\">\n<title>" << HtmlEscaped(options.title) << "</title>\n<style>" << kStyle
      << "</style>\n</head>\n<body>\n<main>\n<header>\n<h1>" << HtmlEscaped(options.title)
      << "</h1>\n";
  // The line is left out when there is neither a source nor a run to name, which avoids an empty
  // paragraph. Two sources and three runs read "a, b · 3 runs"; without sources the separator is
  // dropped too.
  if (!figures.sources.empty() || figures.totals.runs > 0) {
    out << "<p class=\"sub\">";
    for (std::size_t i = 0; i < figures.sources.size(); ++i) {
      out << (i > 0 ? ", " : "") << HtmlEscaped(figures.sources[i]);
    }
    if (figures.totals.runs > 0) {
      out << (figures.sources.empty() ? "" : " · ") << Counted(figures.totals.runs, "run", "runs");
    }
    out << "</p>\n";
  }
  out << "</header>\n";
  WriteTotals(figures, out);
  WriteKinds(figures, out);
  WriteFailures(figures, out);
  WriteGroups(figures, out);
  WriteTopPages(figures, out);
  out << "<footer>Written by pagesentry-report " << kVersion
      << " from the JSON lines of pagesentry-check.</footer>\n</main>\n</body>\n</html>\n";
}

// Opening empties a file that already exists at the path, so a failure later on leaves a partial
// page behind and not the earlier one. Binary mode keeps the line ends the same on every platform.
void WriteHtmlFile(const ReportFigures& figures, const HtmlOptions& options,
                   const std::string& path) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  // errno is read straight after the open, before another call can overwrite it.
  if (!file) throw failures::CannotCreateFile(path, errno);
  WriteHtml(figures, options, file);
  // Closing flushes what is still buffered and sets the stream's fail state if that does not work,
  // so it has to come before the check. Left to the destructor, a disk that fills up on the last
  // block would go unnoticed. The fail state also stays set from any write inside WriteHtml, so
  // this one check covers the whole page.
  file.close();
  if (!file) throw failures::CannotWriteFile(path, errno);
}

}  // namespace pagesentry::report
