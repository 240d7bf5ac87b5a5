// The window's peak memory for a check of a body built to multiply memory: 100 MiB of LF
// bytes (a line each, which the source view holds as 200 MiB of CR LF), 100 MiB of CR LF,
// and an RTF document whose colour table is 100 MiB of ";". Each check runs in a process
// of its own, the whole window on Qt's offscreen platform clicking its check button,
// against a loopback server in the benchmark's process that makes the body as it sends
// it; the figure is that process's peak resident memory over the body, beside the target.
//   window_memory_bench [benchmark flags]
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>
#include <utility>

#include "window/Unit1.h"

namespace pagesentry {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kBodyBytes = 100 * kMiB;
// The window's peak may be at most this many times the body.
constexpr double kTarget = 5.0;

enum Body { kLf, kCrLf, kRtfColourTable };

// Byte `i` of the body.
struct BodyMaker {
  Body kind;
  std::string head;  // bytes before the repeated ones
  std::string tail;  // bytes after them
  char Repeated(std::size_t i) const {
    return kind == kLf ? '\n' : kind == kCrLf ? (i % 2 == 0 ? '\r' : '\n') : ';';
  }
};

BodyMaker MakerFor(Body kind) {
  if (kind == kRtfColourTable) return {kind, "{\\rtf1{\\colortbl", "}}"};
  return {kind, "", ""};
}

// Sends all of `bytes`; false when the peer is gone.
bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Serves one request on `listener`: reads the request head, sends a 200 response whose
// body `maker` makes, kBodyBytes long, in blocks, then closes.
void ServeOnce(int listener, const BodyMaker& maker) {
  const int fd = accept(listener, nullptr, nullptr);
  if (fd < 0) return;
  std::string request;
  char block[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t got = recv(fd, block, sizeof block, 0);
    if (got <= 0) break;
    request.append(block, static_cast<std::size_t>(got));
  }
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBodyBytes) +
                           "\r\nConnection: close\r\n\r\n";
  bool ok = SendAll(fd, head) && SendAll(fd, maker.head);
  const std::size_t repeated = kBodyBytes - maker.head.size() - maker.tail.size();
  std::string chunk(64 * 1024, '\0');
  for (std::size_t at = 0; ok && at < repeated; at += chunk.size()) {
    const std::size_t n = std::min(chunk.size(), repeated - at);
    for (std::size_t i = 0; i < n; ++i) chunk[i] = maker.Repeated(at + i);
    ok = SendAll(fd, std::string_view(chunk).substr(0, n));
  }
  if (ok) SendAll(fd, maker.tail);
  close(fd);
}

// A figure of /proc/self/status ("VmRSS", "VmHWM") in bytes.
std::size_t StatusBytes(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(line.find(':') + 1)) * 1024;
  }
  return 0;
}

struct ChildReport {
  std::size_t before = 0;  // resident bytes before the click
  std::size_t peak = 0;    // the most resident bytes ever
  double seconds = 0;      // from the click to the repaint
  char error[200] = {};
};

// The child: the whole window checks the URL once and reports on `out`.
[[noreturn]] void RunWindow(const std::string& url, int out) {
  ChildReport report;
  int argc = 1;
  char name[] = "window_memory_bench";
  char* argv[] = {name, nullptr};
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  std::string failure;
  TForm1 form([](std::string_view) {}, [&failure](const std::exception& e) { failure = e.what(); });
  form.show();
  form.repaint();
  form.Edit1->setText(QString::fromStdString(url));
  report.before = StatusBytes("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  form.Button1->click();
  form.repaint();
  report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  report.peak = StatusBytes("VmHWM");
  if (!failure.empty()) std::snprintf(report.error, sizeof report.error, "%s", failure.c_str());
  if (write(out, &report, sizeof report) != static_cast<ssize_t>(sizeof report)) _exit(2);
  _exit(0);
}

void WindowPeakMemory(benchmark::State& state, Body kind) {
  for (auto _ : state) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int channel[2];
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        pipe(channel) != 0) {
      state.SkipWithError("no loopback listener");
      return;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
    // The child is made before the body exists anywhere, so that nothing of the server's
    // counts towards the window's memory.
    const pid_t child = fork();
    if (child == 0) {
      close(listener);
      close(channel[0]);
      RunWindow(url, channel[1]);
    }
    close(channel[1]);
    ServeOnce(listener, MakerFor(kind));
    close(listener);
    ChildReport report;
    const bool read_all = read(channel[0], &report, sizeof report) == sizeof report;
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!read_all || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the window's process failed");
      return;
    }
    if (report.error[0] != '\0') {
      state.SkipWithError(report.error);
      return;
    }
    state.SetIterationTime(report.seconds);
    const double ratio = static_cast<double>(report.peak) / static_cast<double>(kBodyBytes);
    state.counters["peak_MiB"] = static_cast<double>(report.peak) / kMiB;
    state.counters["before_MiB"] = static_cast<double>(report.before) / kMiB;
    state.counters["peak_over_body"] = ratio;
    char label[160];
    std::snprintf(label, sizeof label,
                  "peak %.0f MiB = %.2fx the body (target <= %.0fx: %s); %.0f MiB before the check",
                  static_cast<double>(report.peak) / kMiB, ratio, kTarget,
                  ratio <= kTarget ? "ok" : "MISSED", static_cast<double>(report.before) / kMiB);
    state.SetLabel(label);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodyBytes));
}

}  // namespace
}  // namespace pagesentry

int main(int argc, char** argv) {
  using namespace pagesentry;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (const auto& [name, kind] :
       {std::pair{"100MiB_of_LF", kLf}, std::pair{"100MiB_of_CRLF", kCrLf},
        std::pair{"RTF_colour_table_of_100MiB", kRtfColourTable}}) {
    benchmark::RegisterBenchmark((std::string("window_peak_memory/") + name).c_str(),
                                 WindowPeakMemory, kind)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
