// The file server of Python's standard library (`python3 -m http.server`) on loopback, for
// tests against a real peer of the plainest kind: it answers in HTTP/1.0, sends no
// Connection header and closes after every response. Started as a child process serving a
// fresh temporary folder, and stopped (its whole process group) when the object dies.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace pagesentry::tests {

// Not copyable, not movable: the destructor stops the process it started.
class PythonHttpServer {
 public:
  static constexpr const char* kPythonPath = "/usr/bin/python3";

  // Makes the folder and starts the server on `address` (127.0.0.1, or ::1) at a port it
  // picks; returns once the server has said which. Throws std::runtime_error with the
  // reason.
  explicit PythonHttpServer(std::string address = "127.0.0.1");
  ~PythonHttpServer();
  PythonHttpServer(const PythonHttpServer&) = delete;
  PythonHttpServer& operator=(const PythonHttpServer&) = delete;

  // Writes `bytes` as the file `name` (no slashes) of the folder served.
  void WritePage(std::string_view name, std::string_view bytes) const;
  std::uint16_t Port() const noexcept { return port_; }
  // "http://ADDRESS:PORT" ("http://[ADDRESS]:PORT" for IPv6) followed by `path`, which
  // begins with "/".
  std::string Url(std::string_view path) const;

 private:
  void Stop() noexcept;

  std::string address_;
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace pagesentry::tests
