// How `pagesentry-check` writes one target's report: UTF-8 text for people, JSON lines for
// programs, or the raw bytes of the window's results view. Outside text (target names,
// failure texts) reaches a terminal stream with its control bytes escaped, so a page or a
// server cannot drive the terminal; JSON escapes them by itself, raw output stays raw.
// Safe to call from several threads at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "batch/batch.h"
#include "cli/options.h"

namespace pagesentry {

class ReportRenderer {
 public:
  // `color`: whether text output carries terminal colours.
  ReportRenderer(const CliOptions& options, bool color) : options_(options), color_(color) {}

  RenderedReport Render(const TargetReport& report) const;

 private:
  std::string ResultJson(const TargetReport& report, const std::vector<const FiredRule*>& fired,
                         std::uint64_t left_out) const;

  const CliOptions& options_;
  bool color_;
};

// `text` with the bytes 0x00-0x1F and 0x7F written as \xNN.
std::string EscapeControlBytes(std::string_view text);

}  // namespace pagesentry
