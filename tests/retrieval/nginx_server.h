// A real nginx for the integration tests: started as a child process on a free loopback
// port with a configuration written into a fresh temporary directory, and stopped (its whole
// process group) when the object dies, so that no server outlives a failing test.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pagesentry::tests {

// One line of the access log, written in a format of our own so that a test can see which
// connection carried a request and how the body was framed.
struct AccessLogEntry {
  long connection = 0;           // nginx's serial number of the connection
  long connection_requests = 0;  // 1 for the first request on that connection
  int status = 0;
  std::string request_uri;        // as received, query included
  std::string transfer_encoding;  // "chunked" or "-"
  std::string content_length;     // the sent Content-Length, or "-"
  bool session_resumed = false;   // over TLS: the handshake resumed a session
  std::string server_name;        // over TLS: the name the client sent as SNI, or "-"
};

// A TLS server of the same nginx: its certificate chain and key (PEM files).
struct TlsSite {
  std::string certificate;
  std::string key;
};

// Not copyable, not movable: the destructor stops the process it started.
class NginxServer {
 public:
  // Where Debian's nginx-light puts the binary.
  static constexpr const char* kNginxPath = "/usr/sbin/nginx";

  // Writes the configuration and an empty document root into a new temporary directory and
  // starts nginx on 127.0.0.1 at a free port; returns once the port accepts connections.
  // Locations: every file of the root as a static page (keep-alive on), the same files
  // below /chunked/ sent with chunked transfer coding, and /redirect answering
  // "301 /plain.html". Each of `tls_sites` adds a TLS server (TLS 1.2 and 1.3) on a port
  // of its own with the same locations, and /to-plain answering "302" to the plain
  // server's /plain.html. `also_ipv6`: every server also listens on [::1] at its port.
  // Throws std::runtime_error with the reason (nginx missing, nginx exited, a port never
  // opened).
  explicit NginxServer(std::vector<TlsSite> tls_sites = {}, bool also_ipv6 = false);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // Writes `bytes` as the file `name` (no slashes) of the document root.
  void WritePage(std::string_view name, std::string_view bytes) const;

  std::uint16_t Port() const noexcept { return port_; }
  // The port of tls_sites[i].
  std::uint16_t TlsPort(std::size_t i) const { return tls_ports_.at(i); }
  // "http://127.0.0.1:PORT" followed by `path`, which begins with "/".
  std::string Url(std::string_view path) const;

  // The access log as parsed so far (nginx writes a line once the response has gone out).
  std::vector<AccessLogEntry> AccessLog() const;
  // Waits up to a few seconds for a log line whose request URI is `request_uri` and returns
  // it; throws std::runtime_error when none appears.
  AccessLogEntry WaitForLogEntry(std::string_view request_uri) const;

 private:
  bool TryStart(std::string& failure);
  void Stop() noexcept;

  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  std::vector<TlsSite> tls_sites_;
  bool also_ipv6_;
  std::vector<std::uint16_t> tls_ports_;
  pid_t pid_ = -1;
};

}  // namespace pagesentry::tests
