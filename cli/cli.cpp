#include "cli/cli.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

#include "base/failures.h"
#include "cli/check_runner.h"
#include "codec/cp932.h"

namespace pagesentry {
namespace {

constexpr std::string_view kUsage =
    R"(Usage: pagesentry-check [--json | --raw] [--explain] TARGET...

Checks web pages for constructs known to harm or pester a visitor, as the Pagesentry
window does: each page is fetched with one HTTP GET (or read from a file), its source text
is searched for a fixed set of patterns (ASCII letters folded), and every rule that fires
gives a fixed warning.

Targets, checked in command-line order (a failed target is reported and the next runs):
  URL                  an http:// URL; all URLs of one run share one connection and
                       the cookies that servers set, as successive checks in the window do
  -f FILE, --file FILE the file's bytes stand in for a response body; "-" is standard input

Output (standard output):
  (default)   UTF-8 text: each target, then its warnings or a line saying none fired
  --explain   also the number of each rule that fired and the patterns that made it fire,
              with the line of their first occurrence
  --json      one JSON object per target per line, with rules, patterns, offsets and lines
              (counted in the source text, where every line break is CR LF)
  --raw       exactly the bytes the window's results view would hold after the same
              checks: each warning in code page 932 followed by CR LF, nothing else
Failures go to standard error as "pagesentry-check: TARGET: TEXT".

Exit status: 0 every target checked and no rule fired; 1 every target checked and some
rule fired; 2 a target failed, or the command line is wrong.

Example:
  pagesentry-check --explain http://127.0.0.1:8080/index.html -f saved-page.html
)";

// Keys stay in the order they are written, so that every line reads target first.
using Json = nlohmann::ordered_json;

enum class Format { kText, kJson, kRaw };

struct Options {
  Format format = Format::kText;
  bool explain = false;
  std::vector<CheckTarget> targets;
};

struct UsageError {
  std::string text;
};

Options ParseArguments(const std::vector<std::string>& args, bool& help) {
  Options options;
  bool json = false;
  bool raw = false;
  bool only_targets = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!only_targets && (arg == "-h" || arg == "--help")) {
      help = true;
    } else if (!only_targets && arg == "--json") {
      json = true;
    } else if (!only_targets && arg == "--raw") {
      raw = true;
    } else if (!only_targets && arg == "--explain") {
      options.explain = true;
    } else if (!only_targets && arg == "--") {
      only_targets = true;
    } else if (!only_targets && (arg == "-f" || arg == "--file")) {
      if (i + 1 == args.size()) throw UsageError{arg + " needs a file name"};
      options.targets.push_back({CheckTarget::Kind::kFile, args[++i]});
    } else if (!only_targets && arg.starts_with("--file=")) {
      options.targets.push_back({CheckTarget::Kind::kFile, arg.substr(7)});
    } else if (!only_targets && arg.size() > 1 && arg[0] == '-') {
      throw UsageError{"unknown option " + arg};
    } else {
      options.targets.push_back({CheckTarget::Kind::kUrl, arg});
    }
  }
  if (help) return options;
  if (json && raw) throw UsageError{"--json and --raw exclude each other"};
  if (raw && options.explain) throw UsageError{"--raw prints nothing but the warnings"};
  if (options.targets.empty()) throw UsageError{"no target given"};
  options.format = json ? Format::kJson : raw ? Format::kRaw : Format::kText;
  return options;
}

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

void PrintText(const CheckTarget& target, const CheckOutcome& outcome, bool explain,
               std::ostream& out) {
  out << target.name << '\n';
  if (outcome.fired.empty()) {
    out << "  no warnings\n";
    return;
  }
  for (const FiredRule& fired : outcome.fired) {
    if (explain) {
      out << "  rule " << fired.rule->number << ":";
      for (const PatternHit& hit : fired.hits) {
        out << " " << Quoted(Patterns()[hit.pattern]) << " (line " << hit.line << ")";
      }
      out << '\n';
    }
    std::string text = cp932::DecodeToUtf8(WarningTexts()[fired.rule->kind]);
    const std::size_t crlf = text.find("\r\n");
    out << "  " << text.substr(0, crlf) << "\n  " << text.substr(crlf + 2) << '\n';
  }
}

void PrintJson(const CheckTarget& target, const CheckOutcome& outcome, std::ostream& out) {
  Json warnings = Json::array();
  for (const FiredRule& fired : outcome.fired) {
    Json patterns = Json::array();
    for (const PatternHit& hit : fired.hits) {
      patterns.push_back({{"pattern", Patterns()[hit.pattern]},
                          {"offset", hit.offset},
                          {"line", hit.line}});
    }
    warnings.push_back({{"rule", fired.rule->number},
                        {"kind", WarningKindName(fired.rule->kind)},
                        {"text", cp932::DecodeToUtf8(WarningTexts()[fired.rule->kind])},
                        {"patterns", std::move(patterns)}});
  }
  const Json line = {{"target", target.name},
                               {"ok", true},
                               {"bytes", outcome.source_bytes},
                               {"warnings", std::move(warnings)}};
  out << Dump(line) << '\n';
}

// The one place where a failed target is reported, in every format.
void ReportFailure(const CheckTarget& target, const Exception& failure, Format format,
                   std::ostream& out, std::ostream& err) {
  const std::string message = cp932::DecodeToUtf8(failure.Message());
  err << "pagesentry-check: " << target.name << ": " << message << '\n';
  if (format == Format::kJson) {
    const Json line = {{"target", target.name},
                                 {"ok", false},
                                 {"error", {{"kind", failure.Kind()}, {"message", message}}}};
    out << Dump(line) << '\n';
  }
}

}  // namespace

int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Options options;
  bool help = false;
  try {
    options = ParseArguments(args, help);
  } catch (const UsageError& usage) {
    err << "pagesentry-check: " << usage.text << "\n\n" << kUsage;
    return kExitFailure;
  }
  if (help) {
    out << kUsage;
    return kExitNoWarnings;
  }

  CheckRunner runner;
  bool failed = false;
  bool warned = false;
  std::size_t raw_printed = 0;
  for (const CheckTarget& target : options.targets) {
    try {
      const CheckOutcome outcome = runner.Check(target);
      warned = warned || !outcome.fired.empty();
      if (options.format == Format::kJson) {
        PrintJson(target, outcome, out);
      } else if (options.format == Format::kText) {
        PrintText(target, outcome, options.explain, out);
      }
    } catch (const Exception& failure) {
      failed = true;
      ReportFailure(target, failure, options.format, out, err);
    }
    if (options.format == Format::kRaw) {
      // The results view only ever grows: print what this check added to it, also when the
      // check failed part-way.
      const std::string_view view = runner.ResultsView().Text();
      out << view.substr(raw_printed);
      raw_printed = view.size();
    }
    out.flush();
  }
  if (failed) return kExitFailure;
  return warned ? kExitWarnings : kExitNoWarnings;
}

}  // namespace pagesentry
