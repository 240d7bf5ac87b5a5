// Map: the usage text, argument parsing (usage errors are their own type, reported with
// a hint to --help), the summary's run (read every scan into one builder, then write), and
// RunReport, the one place that turns failures into messages and exit statuses.
#include "report/report_command.h"

#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>

#include "base/failures.h"
#include "base/output.h"
#include "base/version.h"
#include "codec/cp932.h"
#include "report/diff.h"
#include "report/report.h"

namespace pagesentry::report {
namespace {

// The --top default and limit are written out by hand here, so this text does not follow a change
// to kDefaultTopPages or kMaxTopPages.
constexpr std::string_view kUsage =
    R"(Usage: pagesentry-report [--html FILE | --markdown] [--top N] [SCAN...]
       pagesentry-report --diff [--markdown] OLD NEW
       pagesentry-report -h | --help | -V | --version

Reads the JSON lines of `pagesentry-check --json` (files, or standard input for "-" or
when no SCAN is given; runs written one after another read as one scan). Lines of a type
it does not know, and lines that are no JSON, are counted and skipped.

Summary (the default): totals, warnings and failures by kind, hosts (folders for file
targets, archive files for web-archive records) by findings, and the pages with the most
warnings, each linking to its target.
  (default)      one self-contained HTML page on standard output
  --html FILE    the HTML page into FILE ("-" is standard output)
  --markdown     the same figures as Markdown tables (a CI job summary)
  --top N        how many pages to list (default 25, at most 1000)

Comparison: --diff OLD NEW compares two scans finding by finding (a target and a rule).
Prints one JSON line per change, {"type":"change","change":"new" or "fixed","target",
"rule","kind"}, new ones first, then a summary line; --markdown prints a table instead.
A finding is fixed only when NEW checked its target; findings of targets that NEW lacks
or failed on are counted as not rechecked.

  -h, --help     this text, then exit
  -V, --version  the version, then exit

Exit status: 0 done (with --diff: nothing new); 1 with --diff: some finding is new;
2 a file could not be read or written (standard output included), or the command line
is wrong.
)";

// Has no base class, so the handler for Exception does not match it: ParseArguments must run
// inside RunReport's first try block, which adds the --help hint.
struct UsageError {
  std::string text;
};

// `html` has three states: absent (HTML to the output stream unless --markdown is set), "-" (the
// same stream, named outright) and a path.
struct Options {
  bool help = false;
  bool version = false;
  bool diff = false;
  bool markdown = false;
  std::optional<std::string> html;
  std::size_t top = kDefaultTopPages;
  std::vector<std::string> scans;
};

// from_chars takes no leading space or sign for an unsigned value and reports overflow as an
// error. Comparing `end` with the text's end refuses trailing characters: "10x" parses as 10 but
// stops one short. 0 is accepted and makes the builder keep no pages.
std::size_t ParseTop(std::string_view text) {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > kMaxTopPages) {
    throw UsageError{"--top needs a number from 0 to " + std::to_string(kMaxTopPages)};
  }
  return value;
}

Options ParseArguments(const std::vector<std::string>& args) {
  Options options;
  bool only_scans = false;
  bool top_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The value of an option given as "--name VALUE" or "--name=VALUE".
    const auto value = [&](std::string_view name) -> std::optional<std::string> {
      // The next argument is taken whatever it looks like, so "--html --markdown" names a file
      // "--markdown". Advancing `i` here keeps the loop from reading the value again as an
      // argument.
      if (arg == name) {
        if (i + 1 == args.size()) throw UsageError{std::string(name) + " needs a value"};
        return args[++i];
      }
      // The size test guards the index after it, and the '=' test keeps a longer word such as
      // "--topmost" from passing as --top; it ends as an unknown option.
      if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
        return arg.substr(name.size() + 1);
      }
      return std::nullopt;
    };
    // Tested first, so that after "--" even "--diff" is a scan's name. A lone "-" counts as a scan
    // too, not as an option.
    if (only_scans || arg == "-" || !arg.starts_with('-')) {
      options.scans.push_back(arg);
    } else if (arg == "--") {
      only_scans = true;
    } else if (arg == "-h" || arg == "--help") {
      options.help = true;
    } else if (arg == "-V" || arg == "--version") {
      options.version = true;
    } else if (arg == "--diff") {
      options.diff = true;
    } else if (arg == "--markdown") {
      options.markdown = true;
    } else if (auto html = value("--html")) {
      options.html = std::move(html);
    } else if (auto top = value("--top")) {
      options.top = ParseTop(*top);
      // Needed because `top` has a default: "--top" with that same number would otherwise look as
      // if it was not given, and --diff could not refuse it.
      top_given = true;
    } else {
      throw UsageError{"unknown option " + arg};
    }
  }
  // Skips the checks on combinations, so "--diff --help" works without scans. Errors found in the
  // loop, such as an unknown option, still win over help.
  if (options.help || options.version) return options;
  if (options.html.has_value() && options.markdown) {
    throw UsageError{"--html and --markdown exclude each other"};
  }
  if (options.diff) {
    if (options.html.has_value()) throw UsageError{"--diff writes JSON lines or Markdown"};
    if (top_given) throw UsageError{"--top applies to summaries, not to --diff"};
    // Must come before the default "-" is filled in below, and guarantees the two elements that
    // RunReport indexes.
    if (options.scans.size() != 2) throw UsageError{"--diff needs two scans, OLD and NEW"};
    if (options.scans[0] == "-" && options.scans[1] == "-") {
      throw UsageError{"--diff can read only one scan from standard input"};
    }
  }
  if (options.scans.empty()) options.scans.push_back("-");
  return options;
}

// Every scan is read before any output starts, so an unreadable one throws with nothing written.
// One builder takes them all in argument order, so results not yet closed by a summary line carry
// over into the next scan.
void WriteSummary(const Options& options, std::ostream& out) {
  ReportBuilder builder(options.top);
  for (const std::string& scan : options.scans) {
    ReadScanFile(scan, builder);
    builder.AddSource(scan == "-" ? "standard input" : scan);
  }
  const ReportFigures figures = builder.Figures();
  errno = 0;  // from here on, an error is a write's (FlushOutput reads it)
  if (options.markdown) return WriteMarkdown(figures, out);
  if (!options.html.has_value() || *options.html == "-") return WriteHtml(figures, {}, out);

  WriteHtmlFile(figures, {}, *options.html);
}

}  // namespace

// Parsing and running have separate try blocks because only usage errors get the hint; both end in
// kReportFailure. Exceptions of other types pass through to the caller.
int RunReport(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Options options;
  try {
    options = ParseArguments(args);
  } catch (const UsageError& usage) {
    err << "pagesentry-report: " << usage.text << "\nTry 'pagesentry-report --help'.\n";
    return kReportFailure;
  }
  try {
    int status = kReportDone;
    // Covers the help and version texts, which are written directly; the other branches clear
    // errno again once their reading is done.
    errno = 0;
    if (options.help) {
      out << kUsage;
    } else if (options.version) {
      out << "pagesentry-report " << kVersion << '\n';
    } else if (!options.diff) {
      WriteSummary(options, out);
    } else {
      const ScanDiffFigures diff = DiffScanFiles(options.scans[0], options.scans[1]);
      errno = 0;  // from here on, an error is a write's (FlushOutput reads it)
      if (options.markdown) {
        WriteDiffMarkdown(diff, out);
      } else {
        WriteDiffJson(diff, out);
      }
      // Only noted here and returned after the flush: if that throws, the status is 2 rather than
      // 1, so a cut-off comparison never passes for a complete one.
      if (diff.new_findings > 0) status = kReportNewFindings;
    }
    // Output that did not all go out is a failure, whatever the comparison found.
    FlushOutputOrThrow(out);
    return status;
  } catch (const Exception& failure) {
    err << "pagesentry-report: " << cp932::DecodeToUtf8(failure.Message()) << '\n';
    return kReportFailure;
  }
}

}  // namespace pagesentry::report
