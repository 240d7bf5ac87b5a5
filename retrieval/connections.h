// The client's connections: one connection (a socket, a TLS session over it for https,
// the response reader over whichever carries the bytes), and a cache that the clients of
// one run share, so that a connection outlives the client that opened it. A client done
// with a connection that may carry another request parks it in the cache; the next
// client that needs the same host and port takes it instead of connecting again. The
// cache also makes one TLS context per TLS setting for the whole run (tls.h), so the
// trust store is set up once and the sessions of hosts already seen are resumed. An
// idle connection is matched by its ConnectionKey and its TLS context, so it never
// carries a request under another TLS setting, and is dropped when it has been idle too
// long, when the cache is full, or when the server has closed it meanwhile.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "retrieval/response_reader.h"
#include "retrieval/socket.h"
#include "retrieval/tls.h"

namespace pagesentry {

struct Url;

// Bound we chose on how long a connection may wait idle in the cache: servers close idle
// connections after 5 s (Apache's default) to 75 s (nginx's), and one that closed is
// found out before use anyway; past this, holding its descriptor is not worth a connect.
inline constexpr std::chrono::milliseconds kMaxIdleTime{30'000};
// Idle connections a cache keeps at most, unless told otherwise (the fetch lanes size
// theirs by their number): each holds a descriptor and a socket's buffers.
inline constexpr std::size_t kDefaultMaxIdleConnections = 64;

// One open connection for the requests of one ConnectionKey. Not copyable.
class Connection {
 public:
  // Connects to `url`'s host and port, and for https runs the handshake over `tls`
  // (non-null then). Throws what Socket and TlsStream throw.
  Connection(const Url& url, SocketBounds bounds, std::shared_ptr<const TlsContext> tls);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends all of `bytes`, through TLS when there is a session.
  void Send(std::string_view bytes);
  // Usable for the next exchange: open, idle, and nothing left over from the last one.
  // Never throws.
  bool Reusable() const noexcept;

  const std::string& Key() const noexcept { return key_; }
  // The TLS context of the session, or nullptr for plain http.
  const TlsContext* Tls() const noexcept { return tls_context_.get(); }
  Socket& Transport() noexcept { return socket_; }
  ResponseReader& Reader() noexcept { return reader_; }

  int exchanges = 0;                                   // requests sent on it
  std::chrono::steady_clock::time_point idle_since{};  // set when parked in a cache

 private:
  std::string key_;  // ConnectionKey of the URLs it may carry
  std::shared_ptr<const TlsContext> tls_context_;
  Socket socket_;
  std::unique_ptr<TlsStream> tls_;
  ResponseReader reader_;
};

// Thread-safe; not copyable. Must outlive every client that uses it.
class ConnectionCache {
 public:
  explicit ConnectionCache(std::size_t max_idle = kDefaultMaxIdleConnections,
                           std::chrono::milliseconds max_idle_time = kMaxIdleTime);
  ~ConnectionCache();  // closes the idle connections
  ConnectionCache(const ConnectionCache&) = delete;
  ConnectionCache& operator=(const ConnectionCache&) = delete;

  // The run's TLS context for `settings`, made at the first call for them. Throws what
  // TlsContext's constructor throws (and makes it again at the next call).
  std::shared_ptr<const TlsContext> Context(const TlsSettings& settings);
  // The most recently parked idle connection for `key` and `tls` (the context a new
  // connection would use; nullptr for plain http) that is still reusable, or nullptr.
  // Never throws but what allocation throws.
  std::unique_ptr<Connection> Take(const std::string& key, const TlsContext* tls);
  // Parks `connection` (reusable, its exchange complete), dropping the longest idle one
  // when the cache is full. Never throws but what allocation throws.
  void Park(std::unique_ptr<Connection> connection);

 private:
  // Moves the connections idle for too long into `closed`. Called with the lock held.
  void Expire(std::chrono::steady_clock::time_point now,
              std::vector<std::unique_ptr<Connection>>& closed);

  const std::size_t max_idle_;
  const std::chrono::milliseconds max_idle_time_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const TlsContext>> contexts_;  // one per setting
  std::vector<std::unique_ptr<Connection>> idle_;            // oldest parked first
};

}  // namespace pagesentry
