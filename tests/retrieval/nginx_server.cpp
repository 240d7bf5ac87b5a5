// Map: ports and files, the configuration that points every path nginx would take from its
// build into the test's folder, then NginxServer: start (on a free port, retried when
// another process takes it first), stop by process group, pages, URLs and the access log.
#include "tests/retrieval/nginx_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/retrieval/child_process.h"

namespace pagesentry::tests {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Bounds of our own: nginx comes up in a few milliseconds; a port taken by someone else
// between our probe and nginx's bind is retried with another port.
constexpr auto kStartTimeout = 10s;
constexpr auto kLogTimeout = 5s;
constexpr int kStartAttempts = 5;

std::runtime_error Failure(const std::string& what) {
  return std::runtime_error("nginx fixture: " + what);
}

// A loopback socket; closed when it goes out of scope.
struct Socket {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A port that is free on 127.0.0.1 now: the kernel picks it for a socket bound to port 0.
std::uint16_t FreeLoopbackPort() {
  Socket s;
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  if (s.fd < 0 || ::bind(s.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw Failure(std::string("cannot find a free loopback port: ") + std::strerror(errno));
  }
  return ntohs(address.sin_port);
}

bool Accepts(std::uint16_t port) {
  Socket s;
  sockaddr_in address = Loopback(port);
  return s.fd >= 0 && ::connect(s.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw Failure("cannot write " + path.string());
}

// Every path nginx would otherwise take from its build (pid, logs, temporary files) points
// into `dir`, so the server needs no rights beyond the current user's and leaves nothing
// behind. One process without a master, in the foreground: the fixture owns it directly.
std::string Configuration(const std::filesystem::path& dir, std::uint16_t port,
                          const std::vector<TlsSite>& tls_sites,
                          const std::vector<std::uint16_t>& tls_ports, bool also_ipv6) {
  const std::string d = dir.string();
  std::ostringstream c;
  c << "daemon off;\n"
    << "master_process off;\n"
    << "worker_processes 1;\n"
    << "pid \"" << d << "/nginx.pid\";\n"
    << "error_log \"" << d << "/error.log\" notice;\n"
    << "events { worker_connections 256; }\n"
    << "http {\n"
    << "  types { text/html html; }\n"
    << "  default_type application/octet-stream;\n"
    << "  log_format pagesentry '$connection $connection_requests $status \"$request_uri\" '\n"
    << "                        '$sent_http_transfer_encoding $sent_http_content_length '\n"
    << "                        '$ssl_session_reused \"$ssl_server_name\"';\n"
    << "  access_log \"" << d << "/access.log\" pagesentry;\n"
    << "  client_body_temp_path \"" << d << "/tmp/body\";\n"
    << "  proxy_temp_path \"" << d << "/tmp/proxy\";\n"
    << "  fastcgi_temp_path \"" << d << "/tmp/fastcgi\";\n"
    << "  uwsgi_temp_path \"" << d << "/tmp/uwsgi\";\n"
    << "  scgi_temp_path \"" << d << "/tmp/scgi\";\n"
    << "  keepalive_timeout 60s;\n"
    << "  keepalive_requests 100000;\n"
    << "  gzip off;\n"
    << "  server {\n"
    << "    listen 127.0.0.1:" << port << ";\n"
    << (also_ipv6 ? "    listen [::1]:" + std::to_string(port) + ";\n" : "") << "    root \"" << d
    << "/html\";\n"
    << "    location / { }\n"
    // The SSI filter cannot know the length of what it will emit, so nginx drops the
    // file's Content-Length and frames the same bytes with chunked transfer coding.
    << "    location /chunked/ {\n"
    << "      alias \"" << d << "/html/\";\n"
    << "      ssi on;\n"
    << "      ssi_types *;\n"
    << "      chunked_transfer_encoding on;\n"
    << "    }\n"
    << "    location = /redirect { return 301 /plain.html; }\n"
    << "  }\n";
  for (std::size_t i = 0; i < tls_sites.size(); ++i) {
    c << "  server {\n"
      << "    listen 127.0.0.1:" << tls_ports[i] << " ssl;\n"
      << (also_ipv6 ? "    listen [::1]:" + std::to_string(tls_ports[i]) + " ssl;\n" : "")
      << "    ssl_certificate \"" << tls_sites[i].certificate << "\";\n"
      << "    ssl_certificate_key \"" << tls_sites[i].key << "\";\n"
      << "    ssl_protocols TLSv1.2 TLSv1.3;\n"
      // Sessions are resumable, as on most servers: from a cache for TLS 1.2, from
      // tickets for TLS 1.3.
      << "    ssl_session_cache shared:tls" << i << ":1m;\n"
      << "    root \"" << d << "/html\";\n"
      << "    location / { }\n"
      << "    location = /redirect { return 301 /plain.html; }\n"
      << "    location = /to-plain { return 302 http://127.0.0.1:" << port << "/plain.html; }\n"
      << "  }\n";
  }
  c << "}\n";
  return c.str();
}

}  // namespace

NginxServer::NginxServer(std::vector<TlsSite> tls_sites, bool also_ipv6)
    : tls_sites_(std::move(tls_sites)), also_ipv6_(also_ipv6) {
  if (::access(kNginxPath, X_OK) != 0) {
    throw Failure(std::string(kNginxPath) +
                  " is missing: install Debian's nginx-light (scripts/install-deps.sh does)");
  }
  std::string pattern =
      (std::filesystem::temp_directory_path() / "pagesentry-nginx-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw Failure(std::string("cannot make a temporary directory: ") + std::strerror(errno));
  }
  dir_ = pattern;
  try {
    std::filesystem::create_directories(dir_ / "html");
    std::filesystem::create_directories(dir_ / "tmp");
    std::string failure;
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
      if (TryStart(failure)) return;
      // Only a port taken between our probe and nginx's bind is worth another try.
      if (failure.find("Address already in use") == std::string::npos) break;
    }
    throw Failure(failure);
  } catch (...) {
    // No destructor runs for an object that was never made: clean up here.
    Stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    throw;
  }
}

NginxServer::~NginxServer() {
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

bool NginxServer::TryStart(std::string& failure) {
  port_ = FreeLoopbackPort();
  tls_ports_.clear();
  while (tls_ports_.size() < tls_sites_.size()) {
    const std::uint16_t port = FreeLoopbackPort();
    if (port != port_ &&
        std::find(tls_ports_.begin(), tls_ports_.end(), port) == tls_ports_.end()) {
      tls_ports_.push_back(port);
    }
  }
  WriteFile(dir_ / "nginx.conf", Configuration(dir_, port_, tls_sites_, tls_ports_, also_ipv6_));
  std::filesystem::remove(dir_ / "error.log");

  // Everything the child needs is made before fork(): after it only async-signal-safe calls.
  const std::string prefix = dir_.string() + "/";
  const std::string config = (dir_ / "nginx.conf").string();
  const std::string error_log = (dir_ / "error.log").string();
  const std::string output = (dir_ / "output.log").string();
  const char* argv[] = {kNginxPath,     "-p", prefix.c_str(),    "-c",
                        config.c_str(), "-e", error_log.c_str(), nullptr};
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) throw Failure(std::string("fork failed: ") + std::strerror(errno));
  if (pid == 0) {
    // Its own process group, so that stopping it reaches everything it may start; and killed
    // by the kernel should the test process die without running destructors (a crash).
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int null = ::open("/dev/null", O_RDONLY);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (null < 0 || out < 0) ::_exit(127);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::close_range(3, ~0U, 0);
    ::execv(kNginxPath, const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also in the parent: whichever runs first, the group exists
  pid_ = pid;

  const auto deadline = Clock::now() + kStartTimeout;
  while (Clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      failure = "nginx exited at start-up (" +
                (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                   : "signal " + std::to_string(WTERMSIG(status))) +
                "): " + ReadFile(dir_ / "output.log") + ReadFile(dir_ / "error.log");
      return false;
    }
    if (Accepts(port_) && std::all_of(tls_ports_.begin(), tls_ports_.end(),
                                      [](std::uint16_t p) { return Accepts(p); })) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  Stop();
  failure = "nginx did not accept on port " + std::to_string(port_) + " within " +
            std::to_string(std::chrono::seconds(kStartTimeout).count()) +
            " s: " + ReadFile(dir_ / "error.log");
  return false;
}

void NginxServer::Stop() noexcept { StopChild(pid_); }

void NginxServer::WritePage(std::string_view name, std::string_view bytes) const {
  WriteFile(dir_ / "html" / std::string(name), bytes);
}

std::string NginxServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<AccessLogEntry> NginxServer::AccessLog() const {
  std::vector<AccessLogEntry> entries;
  std::istringstream log(ReadFile(dir_ / "access.log"));
  for (std::string line; std::getline(log, line);) {
    std::istringstream fields(line);
    AccessLogEntry e;
    fields >> e.connection >> e.connection_requests >> e.status >> std::quoted(e.request_uri) >>
        e.transfer_encoding >> e.content_length;
    if (!fields) continue;
    // Empty for plain http.
    std::string reused;
    fields >> reused >> std::quoted(e.server_name);
    e.session_resumed = reused == "r";
    entries.push_back(std::move(e));
  }
  return entries;
}

AccessLogEntry NginxServer::WaitForLogEntry(std::string_view request_uri) const {
  const auto deadline = Clock::now() + kLogTimeout;
  do {
    const auto entries = AccessLog();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (it->request_uri == request_uri) return *it;
    }
    std::this_thread::sleep_for(10ms);
  } while (Clock::now() < deadline);
  throw Failure("no access log line for " + std::string(request_uri));
}

}  // namespace pagesentry::tests
