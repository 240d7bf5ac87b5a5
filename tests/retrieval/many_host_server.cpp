/*
 * Serves scripted HTTP answers from several loopback addresses that share one port. The
 * constructor binds every address before starting the acceptor thread, which polls the listeners
 * and hands each accepted connection to a thread running Serve. Serve reads a head, records the
 * request, acts out its path and answers, then loops on the same connection. The request list,
 * busy counts and peaks are shared between threads under mutex_. Shutdown rests on stop_pipe_: the
 * destructor writes one byte that is not read back, so the pipe stays readable and ends every
 * wait, present or later.
 */
#include "tests/retrieval/many_host_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace pagesentry::testing {
namespace {

constexpr std::string_view kQuietBody = "<html><body>quiet</body></html>";
constexpr std::string_view kFiringBody = "<html><body><iframe src=a></iframe></body></html>";
constexpr int kBindAttempts = 50;

std::string AddressText(int host) { return "127.0.0." + std::to_string(host); }

// Listens on 127.0.0.`host`:`port` (0: any port); -1 when that fails.
int Listen(int host, std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, AddressText(host).c_str(), &address.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 128) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

ManyHostServer::ManyHostServer(int hosts) {
  if (hosts < 1 || hosts > 254) throw std::runtime_error("1 to 254 hosts");
  if (pipe(stop_pipe_) != 0) throw std::runtime_error("pipe");
  // One port free on every address: take what the first gets, and try again when another
  // address has it taken.
  for (int attempt = 0; attempt < kBindAttempts && listen_fds_.empty(); ++attempt) {
    // Port 0 lets the kernel choose, and getsockname then tells which port the other addresses
    // must match.
    const int first = Listen(1, 0);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (first < 0 || getsockname(first, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    listen_fds_.push_back(first);
    for (int host = 2; host <= hosts; ++host) {
      const int fd = Listen(host, port_);
      if (fd < 0) {
        // Emptying the list is what makes the outer loop try again, and what reports failure once
        // the attempts run out.
        for (const int open : listen_fds_) close(open);
        listen_fds_.clear();
        break;
      }
      listen_fds_.push_back(fd);
    }
  }
  if (listen_fds_.empty()) throw std::runtime_error("no port free on every address");
  // Started last, because Accept reads listen_fds_ without the lock and relies on it no longer
  // changing.
  acceptor_ = std::thread([this] { Accept(); });
}

ManyHostServer::~ManyHostServer() {
  [[maybe_unused]] const auto written = write(stop_pipe_[1], "x", 1);
  // The acceptor must end first: it appends to threads_, which the next line walks without the
  // lock.
  acceptor_.join();
  for (std::thread& thread : threads_) thread.join();
  for (const int fd : listen_fds_) close(fd);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
}

std::string ManyHostServer::Url(int host, const std::string& path) const {
  return "http://" + AddressText(host) + ":" + std::to_string(port_) + path;
}

std::vector<HostRequest> ManyHostServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

int ManyHostServer::PeakPerHost() const {
  std::lock_guard lock(mutex_);
  return peak_per_host_;
}

int ManyHostServer::PeakOverall() const {
  std::lock_guard lock(mutex_);
  return peak_overall_;
}

bool ManyHostServer::WaitFor(int fd, short events, int timeout_ms) const {
  // A negative fd leaves only the pipe to poll, which is how Sleep becomes a delay that stopping
  // cuts short.
  pollfd entries[2] = {{stop_pipe_[0], POLLIN, 0}, {fd, events, 0}};
  for (;;) {
    const int ready = poll(entries, fd < 0 ? 1 : 2, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    // Stopping wins even when fd is ready too. An error or hang-up on fd also gives true, and the
    // caller's read then finds it.
    return ready > 0 && entries[0].revents == 0;
  }
}

void ManyHostServer::Sleep(int ms) const { WaitFor(-1, 0, ms); }

void ManyHostServer::Accept() {
  std::vector<pollfd> entries{{stop_pipe_[0], POLLIN, 0}};
  for (const int fd : listen_fds_) entries.push_back({fd, POLLIN, 0});
  for (;;) {
    if (poll(entries.data(), entries.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (entries[0].revents != 0) return;
    // Entry 0 is the pipe and listeners were added from host 1 up, so the index is the host
    // number: entry 3 is 127.0.0.3.
    for (std::size_t i = 1; i < entries.size(); ++i) {
      if (entries[i].revents == 0) continue;
      const int fd = accept4(entries[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      const int connection = connections_++;
      threads_.emplace_back(
          [this, fd, i, connection] { Serve(fd, AddressText(static_cast<int>(i)), connection); });
    }
  }
}

void ManyHostServer::Serve(int fd, std::string host, int connection) {
  // Closes the connection on every way out of Serve, including the deliberate hang-up.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  std::string pending;
  for (;;) {
    // The request head.
    std::size_t end;
    // Searches before reading, since pending may already hold the next request, received along
    // with the previous one.
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      char chunk[4096];
      if (!WaitFor(fd, POLLIN, -1)) return;
      const ssize_t got = read(fd, chunk, sizeof chunk);
      if (got <= 0) return;
      pending.append(chunk, static_cast<std::size_t>(got));
    }
    // Keeps the last header's line end, so that a Cookie header in last place still has the "\r\n"
    // searched for below.
    const std::string head = pending.substr(0, end + 2);
    pending.erase(0, end + 4);
    // In "GET /d50/w HTTP/1.1" the spaces are at 3 and 10, so the path is the 6 characters from 4.
    const std::size_t path_start = head.find(' ') + 1;
    const std::string path = head.substr(path_start, head.find(' ', path_start) - path_start);
    std::string cookie;
    if (const std::size_t at = head.find("\r\nCookie: "); at != std::string::npos) {
      const std::size_t from = at + 10;
      cookie = head.substr(from, head.find("\r\n", from) - from);
    }
    {
      // The lock ends with this block, before any delay step, so requests on other connections can
      // overlap with this one and be counted.
      std::lock_guard lock(mutex_);
      requests_.push_back({host, connection, path, cookie});
      peak_per_host_ = std::max(peak_per_host_, ++busy_[host]);
      peak_overall_ = std::max(peak_overall_, ++busy_overall_);
    }
    // The steps of the path.
    int status = 200;
    bool firing = false;
    bool hang_up = false;
    std::string set_cookie;
    // "/d50//w" yields "d50", an empty step that is skipped, and "w"; at then passes the end and
    // stops the loop.
    for (std::size_t at = 1; at < path.size();) {
      std::size_t next = path.find('/', at);
      if (next == std::string::npos) next = path.size();
      const std::string step = path.substr(at, next - at);
      at = next + 1;
      if (step.empty()) continue;
      const std::string arg = step.substr(1);
      switch (step[0]) {
        case 'd':
          Sleep(std::stoi(arg));
          break;
        case 's':
          status = std::stoi(arg);
          break;
        case 'c':
          // A later cookie step replaces an earlier one, whereas delay steps add up.
          set_cookie = arg;
          break;
        case 'w':
          firing = true;
          break;
        case 'x':
          hang_up = true;
          break;
        default:
          break;
      }
    }
    {
      // Reached for a hang-up too, so a request without an answer also leaves the counts.
      std::lock_guard lock(mutex_);
      --busy_[host];
      --busy_overall_;
    }
    if (hang_up) return;
    const std::string_view body = status != 200 ? "" : firing ? kFiringBody : kQuietBody;
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
    if (!set_cookie.empty()) answer += "Set-Cookie: " + set_cookie + "; path=/\r\n";
    // The connection stays open, so this length is what tells the client where the body ends, even
    // at 0.
    answer += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    answer += body;
    for (std::size_t sent = 0; sent < answer.size();) {
      // May take only part of the answer, hence the loop. MSG_NOSIGNAL turns a client's early
      // close into an error return instead of a SIGPIPE that could end the test process.
      const ssize_t put = send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
      if (put <= 0) return;
      sent += static_cast<std::size_t>(put);
    }
  }
}

}  // namespace pagesentry::testing
