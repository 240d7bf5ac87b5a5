// A loopback HTTP server answering on many loopback addresses at once (127.0.0.1 up to
// 127.0.0.N, all on one port), for tests of clients that talk to many hosts side by side.
// Each connection gets a thread of its own and is kept open between requests. What a
// request gets is written in its path, one step per segment:
//   /d50      wait 50 ms before answering
//   /s404     answer with this status (and an empty body) in place of 200
//   /cNAME=V  set the cookie NAME=V
//   /w        a body that makes a rule fire (an iframe) in place of a quiet one
//   /x        close the connection without an answer
// It records every request, and the most requests of one host, and of all hosts, in
// progress at once: a request counts from the end of its head until just before its
// answer is sent, so that a client sending its next request only after an answer can
// never be counted twice. Not copyable.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pagesentry::testing {

struct HostRequest {
  std::string host;    // the address the request came to, "127.0.0.3"
  int connection;      // numbered from 0 in order of acceptance, over all hosts
  std::string path;    // the request target
  std::string cookie;  // the Cookie header's value, empty without one
};

class ManyHostServer {
 public:
  // Listens on 127.0.0.1 ... 127.0.0.`hosts` (1 to 254). Throws std::runtime_error.
  explicit ManyHostServer(int hosts);
  ~ManyHostServer();  // stops and joins every thread, closes every socket
  ManyHostServer(const ManyHostServer&) = delete;
  ManyHostServer& operator=(const ManyHostServer&) = delete;

  std::uint16_t Port() const { return port_; }
  // "http://127.0.0.H:PORT" + path, for host H (1-based).
  std::string Url(int host, const std::string& path) const;
  // Every request read so far, in order of arrival.
  std::vector<HostRequest> Requests() const;
  // The most requests in progress at once to one host (the busiest), and to all.
  int PeakPerHost() const;
  int PeakOverall() const;

 private:
  void Accept();
  void Serve(int fd, std::string host, int connection);
  // Waits for `events` on `fd`, at most `timeout_ms` (-1: no bound); false once stopping
  // or on time-out.
  bool WaitFor(int fd, short events, int timeout_ms) const;
  void Sleep(int ms) const;

  std::vector<int> listen_fds_;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<HostRequest> requests_;
  std::map<std::string, int> busy_;  // by host
  int busy_overall_ = 0;
  int peak_per_host_ = 0;
  int peak_overall_ = 0;
  int connections_ = 0;
  std::vector<std::thread> threads_;  // the connections'
  std::thread acceptor_;
};

}  // namespace pagesentry::testing
