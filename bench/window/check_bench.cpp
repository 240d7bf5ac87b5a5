// The window's check of a large page, timed from the click on the check button until the
// last warning stands in the results view and the window has been repainted, on Qt's
// offscreen platform against pages served by nginx on loopback. scripts/bench-window.sh
// sets beside it pagesentry-check's time for the same pages.
//   window_check_bench [benchmark flags] [--page=NAME=URL ...]
// Without --page it serves a 1 MiB and a 20 MiB page itself (scripts/nginx-fixture.sh and
// scripts/make-page.sh, each page ending in tests/data/all-patterns.html so that every
// check ends with warnings).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "window/Unit1.h"

namespace pagesentry {
namespace {

struct Page {
  std::string name;
  std::string url;
};

// A private nginx serving the generated pages, stopped when the object dies.
class LocalPages {
 public:
  LocalPages() {
    char pattern[] = "/tmp/pagesentry-window-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    const std::string scripts = std::string(PAGESENTRY_SOURCE_DIR) + "/scripts/";
    std::string port;
    if (FILE* out = popen((scripts + "nginx-fixture.sh start " + dir_.string()).c_str(), "r")) {
      char line[32] = {};
      if (std::fgets(line, sizeof line, out) != nullptr) port = line;
      pclose(out);
    }
    if (port.empty()) throw std::runtime_error("nginx did not start");
    port.erase(port.find_last_not_of("\n") + 1);
    const std::filesystem::path trailer =
        std::filesystem::path(PAGESENTRY_SOURCE_DIR) / "tests/data/all-patterns.html";
    for (const char* size : {"1M", "20M"}) {
      const std::filesystem::path file = dir_ / "html" / (std::string("page-") + size + ".html");
      if (std::system((scripts + "make-page.sh " + size + " " + file.string()).c_str()) != 0) {
        throw std::runtime_error("make-page.sh failed");
      }
      std::ofstream(file, std::ios::app) << std::ifstream(trailer).rdbuf();
      pages_.push_back(
          {std::string(size) + "B", "http://127.0.0.1:" + port + "/" + file.filename().string()});
    }
  }
  ~LocalPages() {
    const std::string stop =
        std::string(PAGESENTRY_SOURCE_DIR) + "/scripts/nginx-fixture.sh stop " + dir_.string();
    if (std::system(stop.c_str()) != 0) std::fputs("nginx-fixture.sh stop failed\n", stderr);
    std::filesystem::remove_all(dir_);
  }
  LocalPages(const LocalPages&) = delete;
  LocalPages& operator=(const LocalPages&) = delete;
  const std::vector<Page>& Pages() const { return pages_; }

 private:
  std::filesystem::path dir_;
  std::vector<Page> pages_;
};

void CheckPage(benchmark::State& state, TForm1* form, std::string* failure,
               const std::string& url) {
  form->Edit1->setText(QString::fromStdString(url));
  std::size_t source_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    form->RichEdit1->Clear();
    failure->clear();
    state.ResumeTiming();
    form->Button1->click();
    if (!failure->empty()) {
      state.SkipWithError(failure->c_str());
      break;
    }
    form->repaint();
    source_bytes = form->RichEdit2->Text().size();
  }
  if (form->RichEdit1->Text().empty()) state.SkipWithError("the check gave no warning");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source_bytes));
}

}  // namespace
}  // namespace pagesentry

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  benchmark::Initialize(&argc, argv);
  std::vector<pagesentry::Page> pages;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::size_t equals = arg.find('=', 7);
    if (arg.rfind("--page=", 0) != 0 || equals == std::string::npos) {
      std::fprintf(stderr, "usage: %s [benchmark flags] [--page=NAME=URL ...]\n", argv[0]);
      return 2;
    }
    pages.push_back({arg.substr(7, equals - 7), arg.substr(equals + 1)});
  }
  int qt_argc = 1;
  QApplication application(qt_argc, argv);
  std::optional<pagesentry::LocalPages> local;
  if (pages.empty()) pages = local.emplace().Pages();

  std::string failure;  // the text of the last check's failure
  pagesentry::TForm1 form([](std::string_view) {},
                          [&failure](const std::exception& e) { failure = e.what(); });
  form.show();
  for (const pagesentry::Page& page : pages) {
    benchmark::RegisterBenchmark(("window_check/" + page.name).c_str(), pagesentry::CheckPage,
                                 &form, &failure, page.url)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
