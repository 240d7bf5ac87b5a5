/*
 * Runs Python's file server as a child process whose standard output goes to a log file, which the
 * constructor polls until the port number appears there. Construction either ends with the port
 * known or undoes its work and throws. Pages are then written into the served folder, and URLs are
 * built from the address and that port. The child is stopped before its folder is removed, both in
 * the destructor and after a failed start.
 */
#include "tests/retrieval/python_http_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/retrieval/child_process.h"

namespace pagesentry::tests {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Bounds of our own: the server says its port within a second of starting.
constexpr auto kStartTimeout = 20s;

std::runtime_error Failure(const std::string& what) {
  return std::runtime_error("python http.server fixture: " + what);
}

// A file that cannot be opened reads as an empty string. The start-up loop relies on this, since
// the child may not have created its log yet.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace

PythonHttpServer::PythonHttpServer(std::string address) : address_(std::move(address)) {
  if (::access(kPythonPath, X_OK) != 0) throw Failure(std::string(kPythonPath) + " is missing");
  std::string pattern =
      (std::filesystem::temp_directory_path() / "pagesentry-python-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw Failure(std::string("cannot make a temporary directory: ") + std::strerror(errno));
  }
  dir_ = pattern;
  try {
    std::filesystem::create_directories(dir_ / "www");
    // Everything the child needs is made before fork(): after it only async-signal-safe
    // calls. Port 0: the server binds a port the kernel picks and prints it.
    const std::string www = (dir_ / "www").string();
    const std::string output = (dir_ / "output.log").string();
    const char* argv[] = {
        kPythonPath,      "-u",          "-m",        "http.server", "0", "--bind",
        address_.c_str(), "--directory", www.c_str(), nullptr};
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw Failure(std::string("fork failed: ") + std::strerror(errno));
    // Parent and child both call setpgid, so the group exists whichever of them runs first.
    if (pid == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The death signal covers only a parent that dies after prctl; one that died earlier shows
      // up here as a changed parent id.
      if (::getppid() != parent) ::_exit(127);
      const int null = ::open("/dev/null", O_RDWR);
      const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (null < 0 || out < 0) ::_exit(127);
      ::dup2(null, 0);
      ::dup2(out, 1);
      ::dup2(null, 2);  // one log line per request: not wanted
      ::close_range(3, ~0U, 0);
      ::execv(kPythonPath, const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::setpgid(pid, pid);
    pid_ = pid;

    // "Serving HTTP on 127.0.0.1 port 40123 (http://127.0.0.1:40123/) ...", or on ::1.
    const auto deadline = Clock::now() + kStartTimeout;
    while (Clock::now() < deadline) {
      const std::string said = ReadFile(dir_ / "output.log");
      if (const std::size_t at = said.find(" port "); at != std::string::npos) {
        // Skips the six characters of " port "; stoi stops at the blank after the digits, so
        // "40123 (http" gives 40123.
        port_ = static_cast<std::uint16_t>(std::stoi(said.substr(at + 6)));
        return;
      }
      int status = 0;
      // WNOHANG gives 0 while the child runs. Once reaped, its number may pass to another process,
      // so pid_ drops it before the handler calls Stop().
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw Failure("the server exited at start-up: " + said);
      }
      std::this_thread::sleep_for(10ms);
    }
    throw Failure("the server did not say its port");
  } catch (...) {
    // A constructor that throws gets no destructor call, so the cleanup has to happen here.
    Stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    throw;
  }
}

PythonHttpServer::~PythonHttpServer() {
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void PythonHttpServer::Stop() noexcept { StopChild(pid_); }

void PythonHttpServer::WritePage(std::string_view name, std::string_view bytes) const {
  // The temporary stream closes at the end of this statement, which flushes the page before the
  // caller can request it.
  std::ofstream(dir_ / "www" / std::string(name), std::ios::binary) << bytes;
}

std::string PythonHttpServer::Url(std::string_view path) const {
  const bool v6 = address_.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + address_ + "]" : address_) + ":" + std::to_string(port_) +
         std::string(path);
}

}  // namespace pagesentry::tests
