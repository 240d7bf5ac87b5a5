// The report's throughput in memory: reading and summarising result lines (and writing the
// HTML page), and comparing two scans, over a generated crawl of 200 hosts in which about
// 30% of the pages have warnings and 3% fail. scripts/bench-report.sh times the whole
// program on a million lines; it asks this program for the scans:
//   report_bench [benchmark flags]
//   report_bench --write-scan=FILE --lines=N [--changed]   writes a scan and exits
//   report_bench --write-scan=FILE --wide=N [--changed]    writes one line of N rules
// --changed writes the "new" scan of a comparison: the same crawl, where 2% of the pages
// gained or lost a finding, 0.5% are gone and 0.5% are new; of the wide line, the rules
// move by half their number (a half fixed, a half new).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <random>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "report/diff.h"
#include "report/report.h"
#include "tests/support/scan_json.h"

namespace pagesentry::report {
namespace {

// Rule sets that fire together on real pages: external scripts, frames, redirects, script
// loops, links.
const std::vector<std::vector<int>> kFindings = {
    {104}, {104, 107}, {107}, {108}, {28, 104}, {12, 28, 104, 107}, {4}, {3, 4}, {103, 104}, {1},
};
const std::vector<std::string_view> kFailures = {
    "EIdSocketError", "EIdReadTimeout", "EIdHTTPProtocolException", "EIdConnClosedGracefully"};

// The scan: one line per page, LF-terminated. Deterministic for a given size and variant.
std::string Scan(std::size_t lines, bool changed) {
  std::mt19937_64 random(20240613);
  std::mt19937_64 changes(7);  // drawn only for the changed variant, so both share pages
  std::string text;
  text.reserve(lines * 260);
  for (std::size_t i = 0; i < lines; ++i) {
    const std::uint64_t draw = random();
    std::string target = "http://www.site" + std::to_string(draw % 200) + ".example/section" +
                         std::to_string((draw >> 8) % 50) + "/page" + std::to_string(i) + ".html";
    const unsigned roll = static_cast<unsigned>((draw >> 20) % 1000);
    std::vector<int> rules;
    if (roll >= 30 && roll < 330) rules = kFindings[(draw >> 32) % kFindings.size()];
    if (changed) {
      const unsigned change = static_cast<unsigned>(changes() % 1000);
      if (change < 5) continue;  // gone
      if (change < 10) target.insert(target.size() - 5, "-new");
      if (change >= 10 && change < 30) {
        if (rules.empty()) {
          rules = {107};
        } else {
          rules.pop_back();
        }
      }
    }
    if (roll < 30) {
      text += testing::FailureLine(target, kFailures[roll % kFailures.size()]);
    } else {
      text += testing::ResultLine({.target = std::move(target),
                                   .rules = std::move(rules),
                                   .bytes = 2000 + (draw >> 40) % 60000});
    }
    text += '\n';
  }
  return text;
}

// One result line of `rules` distinct rules (numbers past the catalogue's, each with a
// kind): the comparison's worst case for one target. The changed variant holds the upper
// half of them and as many new ones.
std::string WideLine(std::size_t rules, bool changed) {
  const std::size_t first = changed ? rules / 2 + 1 : 1;
  std::string text =
      "{\"type\":\"result\",\"target\":\"http://wide.example/\",\"ok\":true,"
      "\"warnings\":[";
  text.reserve(rules * 40);
  for (std::size_t rule = first; rule < first + rules; ++rule) {
    if (rule > first) text += ',';
    text += "{\"rule\":" + std::to_string(rule) + ",\"kind\":\"wkRule" + std::to_string(rule % 19) +
            "\"}";
  }
  return text + "]}\n";
}

// Counts what is written and drops it.
class CountingBuffer : public std::streambuf {
 public:
  std::size_t written = 0;

 protected:
  std::streamsize xsputn(const char*, std::streamsize n) override {
    written += static_cast<std::size_t>(n);
    return n;
  }
  int_type overflow(int_type c) override {
    ++written;
    return c;
  }
};

constexpr std::size_t kLines = 100'000;

void BM_Summarise(benchmark::State& state) {
  const std::string scan = Scan(kLines, false);
  for (auto _ : state) {
    ReportBuilder builder;
    ReadScanText(scan, builder);
    CountingBuffer sink;
    std::ostream out(&sink);
    WriteHtml(builder.Figures(), {}, out);
    benchmark::DoNotOptimize(sink.written);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kLines));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * scan.size()));
}
BENCHMARK(BM_Summarise)->Unit(benchmark::kMillisecond);

void BM_Diff(benchmark::State& state) {
  const std::string old_scan = Scan(kLines, false);
  const std::string new_scan = Scan(kLines, true);
  for (auto _ : state) {
    ScanDiff diff(ScanSide::kOld);
    ReadScanText(old_scan, diff.Held());
    ReadScanText(new_scan, diff.Streamed());
    const ScanDiffFigures figures = diff.Figures();
    benchmark::DoNotOptimize(figures.changes.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kLines));
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * (old_scan.size() + new_scan.size())));
}
BENCHMARK(BM_Diff)->Unit(benchmark::kMillisecond);

// One target with kWideRules distinct rules in each scan: linear in the rules.
constexpr std::size_t kWideRules = 120'000;

void BM_DiffWideLine(benchmark::State& state) {
  const std::string old_scan = WideLine(kWideRules, false);
  const std::string new_scan = WideLine(kWideRules, true);
  for (auto _ : state) {
    ScanDiff diff(ScanSide::kOld);
    ReadScanText(old_scan, diff.Held());
    ReadScanText(new_scan, diff.Streamed());
    const ScanDiffFigures figures = diff.Figures();
    benchmark::DoNotOptimize(figures.changes.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kWideRules));
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * (old_scan.size() + new_scan.size())));
}
BENCHMARK(BM_DiffWideLine)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pagesentry::report

int main(int argc, char** argv) {
  std::string write_to;
  std::size_t lines = 0;
  std::size_t wide = 0;
  bool changed = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--write-scan=")) write_to = arg.substr(13);
    if (arg.starts_with("--lines=")) lines = std::strtoull(argv[i] + 8, nullptr, 10);
    if (arg.starts_with("--wide=")) wide = std::strtoull(argv[i] + 7, nullptr, 10);
    if (arg == "--changed") changed = true;
  }
  if (!write_to.empty()) {
    std::ofstream out(write_to, std::ios::binary);
    out << (wide > 0 ? pagesentry::report::WideLine(wide, changed)
                     : pagesentry::report::Scan(lines, changed));
    out.close();
    if (!out) {
      std::fprintf(stderr, "report_bench: cannot write %s\n", write_to.c_str());
      return 1;
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
