// Map: the tally of a run and the Printer, which writes each report as it is delivered and
// keeps the self-updating progress line on a terminal's standard error (telling the signal
// handler of interrupt.h whether it is shown); the summary (a
// JSON line or a line on standard error); then RunCli, the one catch of the command line:
// options, the batch run, the exit status.
#include "cli/cli.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include "base/failures.h"
#include "base/output.h"
#include "base/version.h"
#include "batch/batch.h"
#include "batch/fetch_lanes.h"
#include "cli/interrupt.h"
#include "cli/options.h"
#include "cli/print_targets.h"
#include "cli/render.h"
#include "codec/cp932.h"
#include "report/report.h"

namespace pagesentry {
namespace {

// The progress line is redrawn at most this often, and only once a run has lasted this
// long, so that quick runs never flash it.
constexpr auto kProgressInterval = std::chrono::milliseconds(200);

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

struct Tally {
  std::uint64_t targets = 0;
  std::uint64_t checked = 0;
  std::uint64_t failed = 0;
  std::uint64_t with_findings = 0;
  std::uint64_t skipped = 0;
  std::uint64_t bytes = 0;
  std::map<std::string, std::uint64_t> records;  // web archive records read, by type
};

// Writes delivered reports and keeps the one self-updating progress line on a terminal's
// standard error out of their way.
class Printer {
 public:
  Printer(const CliStreams& streams, bool progress) : streams_(streams), progress_(progress) {}

  // Returns false when standard output cannot be written (the run then stops).
  bool Deliver(const RenderedReport& report) {
    if (!report.record_type.empty()) ++tally_.records[report.record_type];
    if (report.counted_only) return true;
    ++tally_.targets;
    if (report.skipped) {
      ++tally_.skipped;
    } else if (report.failed) {
      ++tally_.failed;
    } else {
      ++tally_.checked;
      tally_.bytes += report.bytes;
      if (report.findings) ++tally_.with_findings;
    }
    if (!report.out.empty() || !report.err.empty()) EraseProgress();
    streams_.out << report.out;
    streams_.err << report.err;
    return streams_.out.good();
  }

  // After a batch of deliveries: flush, and redraw the progress line when due.
  bool Flush(const BatchProgress& progress) {
    streams_.out.flush();
    if (progress_ && progress.elapsed >= kProgressInterval &&
        std::chrono::steady_clock::now() - last_drawn_ >= kProgressInterval &&
        progress.total != 1) {
      last_drawn_ = std::chrono::steady_clock::now();
      const double mb = static_cast<double>(progress.bytes) / 1e6;
      const double seconds = Seconds(progress.elapsed);
      char line[160];
      if (progress.total != 0) {
        std::snprintf(line, sizeof line, "%llu/%llu targets, %.1f MB, %.1f MB/s",
                      static_cast<unsigned long long>(progress.done),
                      static_cast<unsigned long long>(progress.total), mb, mb / seconds);
      } else {
        std::snprintf(line, sizeof line, "%llu targets, %.1f MB, %.1f MB/s",
                      static_cast<unsigned long long>(progress.done), mb, mb / seconds);
      }
      // Shown before it is drawn: a signal in between erases an empty line, never leaves one.
      SetProgressShown(true);
      shown_ = true;
      streams_.err << (std::string(kEraseLine) + line) << std::flush;  // one write
    }
    return streams_.out.good();
  }

  void EraseProgress() {
    if (!shown_) return;
    streams_.err << kEraseLine << std::flush;
    shown_ = false;
    SetProgressShown(false);
  }

  const Tally& tally() const { return tally_; }

 private:
  const CliStreams& streams_;
  const bool progress_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_drawn_{};
  Tally tally_;
};

void PrintSummary(const CliOptions& options, const Tally& tally, double seconds,
                  const CliStreams& streams) {
  if (options.format == OutputFormat::kJson && !options.quiet) {
    nlohmann::ordered_json line = {{"type", "summary"},
                                   {"targets", tally.targets},
                                   {"checked", tally.checked},
                                   {"failed", tally.failed},
                                   {"with_findings", tally.with_findings},
                                   {"skipped", tally.skipped},
                                   {"bytes", tally.bytes},
                                   {"seconds", seconds}};
    if (!tally.records.empty()) {
      line["warc_records"] = nlohmann::ordered_json::object();
      for (const auto& [type, count] : tally.records) line["warc_records"][type] = count;
    }
    streams.out << line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
                << '\n';
    return;
  }
  char text[256];
  std::snprintf(text, sizeof text,
                "pagesentry-check: %llu targets, %llu checked, %llu failed, %llu with findings, "
                "%llu skipped, %.1f MB in %.3f s\n",
                static_cast<unsigned long long>(tally.targets),
                static_cast<unsigned long long>(tally.checked),
                static_cast<unsigned long long>(tally.failed),
                static_cast<unsigned long long>(tally.with_findings),
                static_cast<unsigned long long>(tally.skipped),
                static_cast<double>(tally.bytes) / 1e6, seconds);
  std::string line = text;
  if (!tally.records.empty()) {
    // "; WARC records: 12 response, 1 warcinfo" before the line end.
    line.pop_back();
    const char* separator = "; WARC records: ";
    for (const auto& [type, count] : tally.records) {
      line += separator + std::to_string(count) + " " + EscapeControlBytes(type);
      separator = ", ";
    }
    line += '\n';
  }
  streams.err << line;
}

}  // namespace

int RunCli(const std::vector<std::string>& args, const CliStreams& streams) {
  CliOptions options;
  try {
    options = ParseCommandLine(args);
  } catch (const UsageError& usage) {
    streams.err << "pagesentry-check: " << usage.what() << "\nTry 'pagesentry-check --help'.\n";
    return kExitFailure;
  }
  if (options.print_targets) return PrintTargets(options, streams);
  if (options.help) {
    streams.out << kUsage;
    return kExitNoWarnings;
  }
  if (options.version) {
    streams.out << "pagesentry-check " << kVersion << '\n';
    return kExitNoWarnings;
  }

  const auto start = std::chrono::steady_clock::now();
  BatchOptions batch;
  batch.threads = options.threads;
  // Connections are capped to what the limit on open files leaves beside the files the
  // checking threads (and the thread taking targets) read, so that no target fails for
  // want of a descriptor the tool itself holds.
  const unsigned readers =
      (options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency())) +
      1;
  batch.jobs = JobsWithinFileLimit(options.jobs, RaiseOpenFileLimit(), readers);
  batch.per_host = options.per_host;
  batch.binary = options.binary;
  batch.as_plain = options.as_plain;
  if (options.timeout) {
    batch.http.read_timeout = *options.timeout;
    batch.http.connect_timeout = *options.timeout;
  }
  if (options.max_time) batch.http.check_deadline = *options.max_time;
  batch.hash = options.hash;
  batch.http.allow_https = true;
  batch.http.tls = {.ca_file = options.ca_file, .verify = !options.insecure};
  batch.http.follow_redirects = options.follow_redirects;
  batch.http.max_redirects = options.max_redirects;
  // A request that meets the close of an idle connection goes again on a new one, as
  // browsers and curl send it; the window keeps its one failure.
  batch.http.retry_on_reused_close = true;
  // The summary page of --report is fed each result as pagesentry-report would read it.
  std::optional<report::ReportBuilder> summary;
  if (options.report) summary.emplace();

  const bool color = options.format == OutputFormat::kText &&
                     (options.color == ColorChoice::kAlways ||
                      (options.color == ColorChoice::kAuto && streams.out_is_terminal));
  const ReportRenderer renderer(options, color);
  Printer printer(streams, streams.err_is_terminal);
  bool write_failed = false;
  int write_error = 0;
  BatchCallbacks callbacks;
  callbacks.render = [&renderer](const TargetReport& report) { return renderer.Render(report); };
  callbacks.deliver = [&](RenderedReport&& report, const BatchProgress&) {
    if (summary && !report.json.empty()) report::ReadScanText(report.json, *summary);
    if (printer.Deliver(report)) return true;
    write_error = errno;
    write_failed = true;
    return false;
  };
  callbacks.tick = [&](const BatchProgress& progress) {
    if (!printer.Flush(progress) && !write_failed) {
      write_error = errno;
      write_failed = true;
    }
  };

  TargetSource source(std::move(options.targets), options.target_options);
  RunBatch(source, batch, callbacks);
  printer.EraseProgress();
  if (!write_failed && !FlushOutput(streams.out, write_error)) write_failed = true;
  if (write_failed) {
    streams.err << "pagesentry-check: " << failures::CannotWriteOutput(write_error).Message()
                << '\n';
    return kExitFailure;
  }
  const Tally& tally = printer.tally();
  bool failed = tally.failed != 0;
  if (summary) {
    report::RunSummaryRecord run;
    run.targets = tally.targets;
    run.checked = tally.checked;
    run.failed = tally.failed;
    run.with_findings = tally.with_findings;
    run.skipped = tally.skipped;
    run.bytes = tally.bytes;
    summary->AddRunSummary(run);
    try {
      report::WriteHtmlFile(summary->Figures(), {}, *options.report);
    } catch (const Exception& e) {
      streams.err << "pagesentry-check: " << EscapeControlBytes(*options.report) << ": "
                  << EscapeControlBytes(cp932::DecodeToUtf8(e.Message())) << '\n';
      failed = true;
    }
  }
  if (options.stats) {
    PrintSummary(options, tally,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                 streams);
    streams.out.flush();
  }
  if (failed) return kExitFailure;
  return tally.with_findings != 0 && !options.exit_zero ? kExitWarnings : kExitNoWarnings;
}

}  // namespace pagesentry
