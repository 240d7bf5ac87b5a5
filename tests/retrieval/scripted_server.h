// A loopback HTTP server for tests that follows a script per accepted connection: read a
// request head, send exact bytes, pause, close. It records every request head it reads
// and counts connections, so a test can compare requests byte for byte and see reuse.
// Runs on a thread of its own on 127.0.0.1 (or ::1) with an ephemeral port. Not copyable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pagesentry::testing {

struct Step {
  enum Kind { kReadRequest, kSend, kPause, kClose } kind;
  std::string bytes;                   // for kSend
  std::chrono::milliseconds pause{0};  // for kPause
};

// Reads up to and including the empty line that ends a request head.
inline Step ReadRequest() { return {Step::kReadRequest, {}, {}}; }
// Sends `bytes`, each "{port}" in them replaced by the server's port.
inline Step Send(std::string bytes) { return {Step::kSend, std::move(bytes), {}}; }
// Waits; a client that closes meanwhile ends the script.
inline Step Pause(std::chrono::milliseconds ms) { return {Step::kPause, {}, ms}; }
inline Step Close() { return {Step::kClose, {}, {}}; }

using Script = std::vector<Step>;

// The loopback address a test server listens on: 127.0.0.1 or ::1.
enum class Loopback { kIPv4, kIPv6 };

// True when this machine has IPv6 on its loopback interface: a socket can be bound to
// ::1. Tests of IPv6 skip without it.
bool HasIPv6Loopback();

class ScriptedServer {
 public:
  // Connection i follows scripts[i]; a connection beyond them is closed at once. A script
  // that ends without kClose leaves its connection open until the server stops. A script
  // also ends when the client closes while it reads or sends.
  explicit ScriptedServer(std::vector<Script> scripts, Loopback loopback = Loopback::kIPv4);
  ~ScriptedServer();  // stops the thread and closes every socket
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t Port() const { return port_; }
  // Every request head read so far, in order of arrival.
  std::vector<std::string> Requests() const;
  int Connections() const;
  // Blocks until `n` scripts have run to their end (or 5 s passed); false on time-out.
  bool WaitForFinishedScripts(int n) const;

 private:
  void Run();
  void Serve(int fd, const Script& script);
  // Waits for `events` on `fd` or for the stop signal; false once stopping.
  bool WaitFor(int fd, short events) const;

  std::vector<Script> scripts_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::vector<int> open_fds_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> requests_;
  int connections_ = 0;
  int finished_ = 0;
  std::thread thread_;
};

// A port on loopback where nothing listens: bound, never listening, so connects are
// refused. Not copyable.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  std::uint16_t Port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

}  // namespace pagesentry::testing
