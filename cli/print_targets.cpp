/*
 * Turns a parsed command line into records, options first, then one record per target as
 * TargetSource yields it. A failed target goes through ReportRenderer, so its record carries
 * rendered bytes instead of a name. A write error ends the loop and sets the exit status after the
 * final flush.
 */
#include "cli/print_targets.h"

#include <cerrno>
#include <string>
#include <string_view>

#include "base/failures.h"
#include "base/output.h"
#include "batch/batch.h"
#include "batch/targets.h"
#include "cli/render.h"

namespace pagesentry {
namespace {

void Record(std::ostream& out, std::string_view kind, std::string_view text) {
  out << kind << '\t' << text << '\0';
}

}  // namespace

int PrintTargets(CliOptions& options, const CliStreams& streams) {
  std::ostream& out = streams.out;
  for (const std::string& argument : options.check_arguments) Record(out, "option", argument);

  // A failure is written as the run writes it to a pipe (no colours).
  const bool color = options.format == OutputFormat::kText && options.color == ColorChoice::kAlways;
  const ReportRenderer renderer(options, color);
  TargetOptions target_options = options.target_options;
  target_options.whole_archives = true;
  // Leaves `options.targets` moved from; the renderer still refers to `options` but reads no
  // targets.
  TargetSource source(std::move(options.targets), target_options);
  while (std::optional<CheckTarget> target = source.Next()) {
    if (target->failure) {
      TargetReport report;
      report.target = std::move(*target);
      // Read from `report.target`, since `*target` has just been moved from.
      report.failure = report.target.failure;
      const RenderedReport rendered = renderer.Render(report);
      // The lengths mark where each part ends: with text output nothing goes to standard output,
      // so a 40-byte error gives "failed", 0, 40, then those bytes.
      out << "failed\t" << rendered.out.size() << '\t' << rendered.err.size() << '\t'
          << rendered.out << rendered.err << '\0';
    } else if (target->kind == CheckTarget::Kind::kUrl) {
      Record(out, "url", target->name);
    } else if (target->archive) {
      Record(out, "archive", target->name);
    } else if (target->too_large || (target->walked && !options.binary &&
                                     WalkedFileIsBinary(target->name, options.decompress))) {
      // Size is tested first, so a file that is too large is never sniffed.
      Record(out, "skipped", target->name);
    } else {
      Record(out, "file", target->name);
    }
    if (!out.good()) break;
  }
  int error = 0;
  if (!FlushOutput(out, error)) {
    streams.err << "pagesentry-check: " << failures::CannotWriteOutput(error).Message() << '\n';
    return kExitFailure;
  }
  return kExitNoWarnings;
}

}  // namespace pagesentry
