// Map: the listener's start and stop, what tests read back (requests, connections,
// finished scripts), then Run, which accepts connections one after another and hands each
// its script, and Serve, which plays one script step by step. ClosedPort is last.
#include "tests/retrieval/scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace pagesentry::testing {

bool HasIPv6Loopback() {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return bound;
}

ScriptedServer::ScriptedServer(std::vector<Script> scripts, Loopback loopback)
    : scripts_(std::move(scripts)) {
  if (pipe(stop_pipe_) != 0) throw std::runtime_error("pipe");
  sockaddr_storage address{};
  socklen_t length = 0;
  if (loopback == Loopback::kIPv6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    length = sizeof in6;
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(address);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof in;
  }
  listen_fd_ = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  port_ = ntohs(loopback == Loopback::kIPv6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                            : reinterpret_cast<sockaddr_in&>(address).sin_port);
  thread_ = std::thread([this] { Run(); });
}

ScriptedServer::~ScriptedServer() {
  [[maybe_unused]] const auto written = write(stop_pipe_[1], "x", 1);
  thread_.join();
  for (const int fd : open_fds_) close(fd);
  close(listen_fd_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
}

std::vector<std::string> ScriptedServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

int ScriptedServer::Connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

bool ScriptedServer::WaitForFinishedScripts(int n) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return finished_ >= n; });
}

bool ScriptedServer::WaitFor(int fd, short events) const {
  pollfd entries[2] = {{stop_pipe_[0], POLLIN, 0}, {fd, events, 0}};
  for (;;) {
    const int ready = poll(entries, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0 && entries[0].revents == 0;
  }
}

void ScriptedServer::Run() {
  for (std::size_t index = 0;; ++index) {
    if (!WaitFor(listen_fd_, POLLIN)) return;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    {
      std::lock_guard lock(mutex_);
      ++connections_;
    }
    if (index < scripts_.size()) {
      Serve(fd, scripts_[index]);
    } else {
      close(fd);
    }
    std::lock_guard lock(mutex_);
    ++finished_;
    changed_.notify_all();
  }
}

void ScriptedServer::Serve(int fd, const Script& script) {
  // On a stop the connection is closed with the server.
  const auto stopping = [&] { open_fds_.push_back(fd); };
  std::string pending;  // bytes received and not yet taken as a request
  for (const Step& step : script) {
    switch (step.kind) {
      case Step::kReadRequest: {
        std::size_t end;
        while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
          char block[4096];
          if (!WaitFor(fd, POLLIN)) return stopping();
          const ssize_t got = recv(fd, block, sizeof block, 0);
          if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
          if (got <= 0) {  // the client closed: nothing more to do on this connection
            close(fd);
            return;
          }
          pending.append(block, static_cast<std::size_t>(got));
        }
        std::lock_guard lock(mutex_);
        requests_.push_back(pending.substr(0, end + 4));
        pending.erase(0, end + 4);
        break;
      }
      case Step::kSend: {
        // "{port}" in what is sent stands for the server's own port, which a script
        // cannot know when it is written (a Location pointing back here, say).
        std::string bytes = step.bytes;
        const std::string port = std::to_string(port_);
        for (std::size_t at; (at = bytes.find("{port}")) != std::string::npos;) {
          bytes.replace(at, 6, port);
        }
        std::string_view left = bytes;
        while (!left.empty()) {
          if (!WaitFor(fd, POLLOUT)) return stopping();
          const ssize_t sent = send(fd, left.data(), left.size(), MSG_NOSIGNAL);
          if (sent < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            close(fd);
            return;
          }
          left.remove_prefix(static_cast<std::size_t>(sent));
        }
        break;
      }
      case Step::kPause: {
        // A client that hangs up ends the pause and the script, so that the next
        // connection is served at once.
        pollfd entries[2] = {{stop_pipe_[0], POLLIN, 0}, {fd, POLLRDHUP, 0}};
        const int ready = poll(entries, 2, static_cast<int>(step.pause.count()));
        if (ready > 0 && entries[0].revents != 0) return stopping();
        if (ready > 0) {
          close(fd);
          return;
        }
        break;
      }
      case Step::kClose:
        close(fd);
        return;
    }
  }
  open_fds_.push_back(fd);
}

ClosedPort::ClosedPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot bind a loopback port");
  }
  port_ = ntohs(address.sin_port);
}

ClosedPort::~ClosedPort() { close(fd_); }

}  // namespace pagesentry::testing
