// Map: the Printer, the run's sink: it renders each report on its checking thread, and, as
// each is delivered, counts it, feeds the summary page of --report, writes its output and
// keeps the self-updating progress line on a terminal's standard error out of its way
// (telling the signal handler of interrupt.h whether it is shown); the summary (a JSON
// line or a line on standard error); then RunCli, the one catch of the command line:
// options, the output file and journal of -o and --resume (cli/run_journal.h: the units
// done are skipped, each flush is followed by a journal entry, and a thread waits for a
// signal to stop the run in order), the batch run, the exit status.
#include "cli/cli.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <unistd.h>

#include "base/failures.h"
#include "base/output.h"
#include "base/version.h"
#include "batch/batch.h"
#include "batch/fetch_lanes.h"
#include "cli/interrupt.h"
#include "cli/options.h"
#include "cli/print_targets.h"
#include "cli/render.h"
#include "cli/run_journal.h"
#include "codec/cp932.h"
#include "report/check_line.h"
#include "report/report.h"

namespace pagesentry {
namespace {

namespace line = report::line;

// The progress line is redrawn at most this often, and only once a run has lasted this
// long, so that quick runs never flash it.
constexpr auto kProgressInterval = std::chrono::milliseconds(200);

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

using Tally = RunCounts;

// The run's sink: renders reports, and writes those delivered while keeping the one
// self-updating progress line on a terminal's standard error out of their way.
class Printer final : public ReportSink {
 public:
  // `summary`: the summary page of --report, fed each result delivered (may be null).
  // `output`: the file of -o and its journal (may be null), which the run continues: its
  // counts are the tally's start.
  Printer(const ReportRenderer& renderer, const CliStreams& streams, bool progress,
          report::ReportBuilder* summary, RunOutput* output)
      : renderer_(renderer),
        streams_(streams),
        progress_(progress),
        summary_(summary),
        output_(output) {
    if (output_ != nullptr) {
      tally_ = output_->counts();
      units_ = output_->units_done();
      last_unit_ = output_->last_unit();
    }
  }

  Delivery Prepare(const TargetReport& report) override {
    std::string unit = output_ != nullptr ? UnitName(report.target) : std::string();
    return [this, rendered = renderer_.Render(report),
            unit = std::move(unit)](const BatchProgress&) { return Deliver(rendered, unit); };
  }

  void Tick(const BatchProgress& progress) override {
    std::lock_guard lock(mutex_);
    if (StopSignal() != 0) return;
    if (!Flush(progress)) {
      WriteFailed();
    } else if (output_ != nullptr) {
      output_->Record(units_, last_unit_, tally_, false);
    }
  }

  // Once the run is over and the output flushed: the journal's last entry.
  void RecordEnd() {
    std::lock_guard lock(mutex_);
    if (output_ != nullptr) output_->Record(units_, last_unit_, tally_, true);
  }

  void EraseProgress() {
    std::lock_guard lock(mutex_);
    EraseProgressLocked();
  }

  // A signal asked the run to stop (on the thread that waited for it): the lines delivered
  // go out and into the journal, and the process dies of the signal, whatever the checks
  // and lanes are waiting on.
  [[noreturn]] void Stop() {
    mutex_.lock();  // held until the end: no delivery starts after this
    if (streams_.out.flush().good() && output_ != nullptr) {
      try {
        output_->Record(units_, last_unit_, tally_, true);
      } catch (const RunOutputError& e) {
        streams_.err << "pagesentry-check: " << EscapeControlBytes(e.what()) << '\n';
      }
    }
    EraseProgressLocked();
    streams_.err.flush();
    DieOfStopSignal();
  }

  const Tally& tally() const { return tally_; }
  // Whether standard output could not be written, and the errno of the first failure.
  bool write_failed() const { return write_failed_; }
  int write_error() const { return write_error_; }

 private:
  void WriteFailed() {
    if (write_failed_) return;
    write_error_ = errno;
    write_failed_ = true;
  }

  void EraseProgressLocked() {
    if (!shown_) return;
    streams_.err << kEraseLine << std::flush;
    shown_ = false;
    SetProgressShown(false);
  }

  // Returns false when standard output cannot be written, or a signal asked the run to
  // stop (the run then stops).
  bool Deliver(const RenderedReport& report, const std::string& unit) {
    std::lock_guard lock(mutex_);
    if (StopSignal() != 0) return false;
    ++units_;
    if (output_ != nullptr) last_unit_ = unit;
    if (summary_ != nullptr && report.entry) summary_->AddResult(report.entry->Record());
    if (!report.record_type.empty()) ++tally_.records[report.record_type];
    if (report.counted_only) return true;
    report::RunSummaryRecord& tally = tally_.run;
    ++tally.targets;
    if (report.skipped) {
      ++tally.skipped;
    } else if (report.failed) {
      ++tally.failed;
      if (report.revisit_unresolved) ++tally.revisits_unresolved;
    } else {
      ++tally.checked;
      tally.bytes += report.bytes;
      if (report.findings) ++tally.with_findings;
    }
    if (!report.out.empty() || !report.err.empty()) EraseProgressLocked();
    streams_.out << report.out;
    streams_.err << report.err;
    if (streams_.out.good()) return true;
    WriteFailed();
    return false;
  }

  // After a batch of deliveries: flush, and redraw the progress line when due.
  bool Flush(const BatchProgress& progress) {
    streams_.out.flush();
    if (progress_ && StopSignal() == 0 && progress.elapsed >= kProgressInterval &&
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

  const ReportRenderer& renderer_;
  const CliStreams& streams_;
  const bool progress_;
  report::ReportBuilder* const summary_;
  RunOutput* const output_;
  // Held by each delivery, tick and the journal's entries, and for good by Stop.
  std::mutex mutex_;
  std::uint64_t units_ = 0;  // targets delivered, those of the run resumed included
  std::string last_unit_;    // with output_: the name of the last of them
  bool write_failed_ = false;
  int write_error_ = 0;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_drawn_{};
  Tally tally_;
};

void PrintSummary(const CliOptions& options, const Tally& counted, double seconds,
                  const CliStreams& streams) {
  const report::RunSummaryRecord& tally = counted.run;
  if (options.format == OutputFormat::kJson && !options.quiet) {
    nlohmann::ordered_json json = {{line::kType, line::kSummaryType},
                                   {line::kSummaryTargets, tally.targets},
                                   {line::kSummaryChecked, tally.checked},
                                   {line::kSummaryFailed, tally.failed},
                                   {line::kSummaryWithFindings, tally.with_findings},
                                   {line::kSummarySkipped, tally.skipped},
                                   {line::kBytes, tally.bytes},
                                   {line::kSummarySeconds, seconds}};
    if (!counted.records.empty()) {
      nlohmann::ordered_json records = nlohmann::ordered_json::object();
      for (const auto& [type, count] : counted.records) records[type] = count;
      json[line::kSummaryWarcRecords] = std::move(records);
    }
    if (tally.revisits_unresolved != 0) {
      json[line::kSummaryRevisitsUnresolved] = tally.revisits_unresolved;
    }
    streams.out << json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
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
  if (!counted.records.empty()) {
    // "; WARC records: 12 response, 1 warcinfo" before the line end.
    line.pop_back();
    const char* separator = "; WARC records: ";
    for (const auto& [type, count] : counted.records) {
      line += separator + std::to_string(count) + " " + EscapeControlBytes(type);
      separator = ", ";
    }
    if (tally.revisits_unresolved != 0) {
      line += "; " + std::to_string(tally.revisits_unresolved) + " revisits unresolved";
    }
    line += '\n';
  }
  streams.err << line;
}

}  // namespace

int RunCli(const std::vector<std::string>& args, const CliStreams& streams) {
  CliOptions options;
  try {
    options = ParseCommandLine(args, streams.in_is_terminal);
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
  const unsigned threads =
      options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  // An archive's gzip members are unpacked on as many threads as check its records.
  options.target_options.unpack_threads = threads;
  const unsigned readers = threads + 1;
  batch.jobs = JobsWithinFileLimit(options.jobs, RaiseOpenFileLimit(), readers);
  batch.per_host = options.per_host;
  batch.binary = options.binary;
  batch.decompress = options.decompress;
  batch.as_plain = options.as_plain;
  if (options.timeout) {
    batch.http.read_timeout = *options.timeout;
    batch.http.connect_timeout = *options.timeout;
  }
  if (options.max_time) batch.http.check_deadline = *options.max_time;
  batch.hash = options.hash;
  batch.http.allow_https = true;
  batch.http.addresses = options.addresses;
  batch.http.tls = {.ca_file = options.ca_file, .verify = !options.insecure};
  batch.http.follow_redirects = options.follow_redirects;
  batch.http.max_redirects = options.max_redirects;
  // A request that meets the close of an idle connection goes again on a new one, as
  // browsers and curl send it; the window keeps its one failure.
  batch.http.retry_on_reused_close = true;
  // The summary page of --report is fed each result as pagesentry-report would read its line.
  std::optional<report::ReportBuilder> summary;
  if (options.report) summary.emplace();

  // With -o the lines go to FILE (and standard output stays empty); with --resume the run
  // continues the one its journal tells of.
  std::optional<RunOutput> output;
  if (options.output) {
    try {
      std::string fingerprint;
      if (options.resume) {
        std::string folder(PATH_MAX, '\0');
        if (getcwd(folder.data(), folder.size()) != nullptr) folder.resize(folder.find('\0'));
        fingerprint = RunFingerprint(options, folder);
      }
      output.emplace(*options.output, options.resume, fingerprint);
    } catch (const RunOutputError& e) {
      streams.err << "pagesentry-check: " << EscapeControlBytes(e.what()) << '\n';
      return kExitFailure;
    }
  }
  const CliStreams run_streams{output ? output->stream() : streams.out, streams.err,
                               !output && streams.out_is_terminal, streams.err_is_terminal};

  const bool color =
      options.format == OutputFormat::kText &&
      (options.color == ColorChoice::kAlways ||
       (options.color == ColorChoice::kAuto && run_streams.out_is_terminal && !streams.no_color));
  // Names ended in NUL are for a program, which gets them as they are; a terminal gets
  // them escaped.
  const ReportRenderer renderer(
      options, color, options.target_options.null_separated && !run_streams.out_is_terminal);
  RunOutput* const journal = options.resume ? &*output : nullptr;
  Printer printer(renderer, run_streams, streams.err_is_terminal, summary ? &*summary : nullptr,
                  journal);

  // With a journal, a signal stops the run in order from a thread of its own.
  struct StopWatch {
    std::thread thread;
    void End() {
      if (!thread.joinable()) return;
      EndStopWait();
      thread.join();
    }
    ~StopWatch() { End(); }
  } stop_watch;
  if (journal != nullptr && streams.own_signals) {
    InstallStopRequest();
    stop_watch.thread = std::thread([&printer] {
      if (WaitForStop() != 0) printer.Stop();
    });
  }

  TargetSource source(std::move(options.targets), options.target_options);
  if (journal != nullptr && journal->units_done() > 0) {
    // The units whose lines FILE holds are taken from the source unchecked (an archive's
    // records are still read past); the last must be the one the journal names.
    std::optional<CheckTarget> last;
    for (std::uint64_t i = 0; i < journal->units_done(); ++i) {
      last = source.Next();
      if (!last) break;
    }
    if (!last || UnitName(*last) != journal->last_unit()) {
      streams.err << "pagesentry-check: " << EscapeControlBytes(*options.resume)
                  << ": the targets no longer lead to where this journal stopped; remove it "
                     "to start again\n";
      return kExitFailure;
    }
  }
  try {
    RunBatch(source, batch, printer);
    // A stop asked for may have ended the run before the waiting thread took over.
    if (StopSignal() != 0) printer.Stop();
    printer.EraseProgress();
    if (!printer.write_failed() && run_streams.out.flush().good()) printer.RecordEnd();
    // From here on the run ends as it is: a signal only sets the flag (the summary and a
    // sync are left), and no other thread writes the output.
    stop_watch.End();
  } catch (const RunOutputError& e) {
    printer.EraseProgress();
    streams.err << "pagesentry-check: " << EscapeControlBytes(e.what()) << '\n';
    return kExitFailure;
  }
  bool write_failed = printer.write_failed();
  int write_error = printer.write_error();
  if (!write_failed && !FlushOutput(run_streams.out, write_error)) write_failed = true;
  if (write_failed) {
    streams.err << "pagesentry-check: " << failures::CannotWriteOutput(write_error).Message()
                << '\n';
    return kExitFailure;
  }
  const Tally& tally = printer.tally();
  // A revisit whose payload the run lacks is no failure of the tool nor damage of the
  // input, but its page went unchecked: like a finding, it says "look here" (status 1),
  // which --exit-zero waives; only the other failures give 2.
  bool failed = tally.run.failed > tally.run.revisits_unresolved;
  if (summary) {
    summary->AddRunSummary(tally.run);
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
                 run_streams);
    run_streams.out.flush();
  }
  if (output) {
    // With a journal, the summary line too is on the disk when the command returns.
    if (!FlushOutput(output->stream(), write_error)) {
      streams.err << "pagesentry-check: " << failures::CannotWriteOutput(write_error).Message()
                  << '\n';
      return kExitFailure;
    }
    try {
      if (journal != nullptr) output->SyncFile();
    } catch (const RunOutputError& e) {
      streams.err << "pagesentry-check: " << EscapeControlBytes(e.what()) << '\n';
      return kExitFailure;
    }
  }
  if (failed) return kExitFailure;
  const bool look = tally.run.with_findings != 0 || tally.run.revisits_unresolved != 0;
  return look && !options.exit_zero ? kExitWarnings : kExitNoWarnings;
}

}  // namespace pagesentry
