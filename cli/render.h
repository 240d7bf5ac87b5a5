// How `pagesentry-check` writes one target's report: UTF-8 text for people, JSON lines for
// programs, or the raw bytes of the window's results view. Outside text (target names,
// failure texts) reaches a terminal stream with its control bytes escaped, so a page or a
// server cannot drive the terminal; JSON escapes them by itself, raw output stays raw.
// Safe to call from several threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failures.h"
#include "batch/batch.h"
#include "cli/options.h"
#include "report/scan_lines.h"

namespace pagesentry {

// A result as the summary page of --report counts it: what its JSON line says, owned.
struct ReportEntry {
  std::string target;
  bool ok = false;
  std::uint64_t bytes = 0;
  std::string error_kind;
  bool from_archive = false;
  std::string archive;
  std::uint64_t archive_offset = 0;
  std::string archive_record_id;
  std::vector<report::WarningRecord> warnings;  // views into static tables

  // Views into this entry, valid while it lives unchanged.
  report::ResultRecord Record() const;
};

// A report made ready for output; made on a checking thread.
struct RenderedReport {
  std::string out;                   // for standard output
  std::string err;                   // for standard error
  std::optional<ReportEntry> entry;  // for the summary page, when the caller asked for one
  bool skipped = false;
  bool failed = false;
  bool findings = false;
  std::uint64_t bytes = 0;
  std::string record_type;    // a record of a web archive: its WARC-Type, to be counted
  bool counted_only = false;  // a record that gives no result (only counted)
  // Failed with EWarcRevisit: a revisit whose payload is not in the run.
  bool revisit_unresolved = false;
};

class ReportRenderer {
 public:
  // `color`: whether text output carries terminal colours. `raw_names`: the names that -l
  // and -c print with -0 are written byte for byte, for a program that splits them at
  // the NULs (xargs -0), instead of with their control bytes escaped as on a terminal.
  ReportRenderer(const CliOptions& options, bool color, bool raw_names = false)
      : options_(options), color_(color), raw_names_(raw_names) {}

  RenderedReport Render(const TargetReport& report) const;

 private:
  std::string ResultJson(const TargetReport& report, const std::vector<const FiredRule*>& fired,
                         std::uint64_t left_out) const;
  ReportEntry Entry(const TargetReport& report, const std::vector<const FiredRule*>& fired) const;
  std::string FailureText(const TargetReport& report, const Exception& failure) const;
  std::string ListingLine(const std::string& display, std::size_t warnings) const;

  const CliOptions& options_;
  bool color_;
  bool raw_names_;
};

// `text` with the bytes 0x00-0x1F and 0x7F written as \xNN.
std::string EscapeControlBytes(std::string_view text);

}  // namespace pagesentry
