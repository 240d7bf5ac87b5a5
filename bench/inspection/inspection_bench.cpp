// Throughput of the inspection in memory, on the texts of bench_texts.h: InspectSource
// (search and rule walk) on 100 MB texts and on page-sized ones, one call per iteration;
// the search of a plain-text body fed in 64 KiB blocks, as a file or a download arrives;
// and FindPatterns with each slower engine. With the peers built (`make bench`), each
// Inspect row is followed by Hyperscan's scan of the same buffer, whose answer is first
// checked against ours.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/inspection/bench_texts.h"
#include "inspection/inspection.h"
#if PAGESENTRY_HYPERSCAN
#include "bench/inspection/hyperscan_peer.h"
#endif

namespace pagesentry::bench {
namespace {

// Blocks of a body as a reader or a socket hands them over.
constexpr std::size_t kBlockBytes = 64 * 1024;

class NullList : public ResultsList {
 public:
  void Append(std::string_view item) override { benchmark::DoNotOptimize(item.data()); }
};

using Text = const std::string& (*)();

void Inspect(benchmark::State& state, Text text) {
  const std::string& source = text();
  NullList list;
  for (auto _ : state) InspectSource(source, list);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}

void Search(benchmark::State& state, Text text, TScanEngine engine) {
  if (!ScanEngineSupported(engine)) {
    state.SkipWithError("engine not supported on this CPU");
    return;
  }
  const std::string& source = text();
  for (auto _ : state) benchmark::DoNotOptimize(FindPatterns(source, engine));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}

void BlockScan(benchmark::State& state, Text text) {
  const std::string_view body = text();
  for (auto _ : state) {
    PlainTextScan scan;
    for (std::size_t at = 0; at < body.size(); at += kBlockBytes) {
      scan.Feed(body.substr(at, kBlockBytes));
    }
    benchmark::DoNotOptimize(scan.Finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

#if PAGESENTRY_HYPERSCAN
void Hyperscan(benchmark::State& state, Text text) {
  static HyperscanPeer peer;
  const std::string& source = text();
  if (peer.FirstOccurrences(source).first != FindPatterns(source).first) {
    std::fprintf(stderr, "benchmark setup: Hyperscan and FindPatterns disagree\n");
    std::abort();
  }
  for (auto _ : state) benchmark::DoNotOptimize(peer.FirstOccurrences(source));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}
#endif

struct Row {
  const char* name;
  Text text;
  benchmark::TimeUnit unit;
};

const Row kRows[] = {
    {"PatternFree", PatternFree, benchmark::kMillisecond},
    {"TypicalPage", TypicalPage, benchmark::kMillisecond},
    {"RealisticPage", RealisticPage, benchmark::kMillisecond},
    {"OnePage", OnePage, benchmark::kMicrosecond},
    {"TenKibPage", TenKibPage, benchmark::kMicrosecond},
    {"OneByte", OneByte, benchmark::kNanosecond},
};

void RegisterAll() {
  for (const Row& row : kRows) {
    benchmark::RegisterBenchmark((std::string("Inspect/") + row.name).c_str(), Inspect, row.text)
        ->Unit(row.unit);
#if PAGESENTRY_HYPERSCAN
    benchmark::RegisterBenchmark((std::string("Hyperscan/") + row.name).c_str(), Hyperscan,
                                 row.text)
        ->Unit(row.unit);
#endif
  }
  benchmark::RegisterBenchmark("BlockScan/PatternFree", BlockScan, PatternFree)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BlockScan/TypicalPage", BlockScan, TypicalPage)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BlockScan/TenKibPage", BlockScan, TenKibPage)
      ->Unit(benchmark::kMicrosecond);
  const struct {
    const char* name;
    TScanEngine engine;
  } engines[] = {{"Avx2", TScanEngine::seAvx2},
                 {"Popcount", TScanEngine::sePopcount},
                 {"Portable", TScanEngine::sePortable}};
  for (const auto& e : engines) {
    for (const Row& row : {kRows[0], kRows[1]}) {
      benchmark::RegisterBenchmark((std::string("Search/") + row.name + "_" + e.name).c_str(),
                                   Search, row.text, e.engine)
          ->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace
}  // namespace pagesentry::bench

int main(int argc, char** argv) {
  pagesentry::bench::RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
