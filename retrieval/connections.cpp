// A connection, then the cache of idle ones and of the run's TLS contexts.
#include "retrieval/connections.h"

#include <algorithm>
#include <utility>

#include "retrieval/url.h"

namespace pagesentry {

Connection::Connection(const Url& url, SocketBounds bounds, std::shared_ptr<const TlsContext> tls)
    : key_(ConnectionKey(url)),
      tls_context_(url.https ? std::move(tls) : nullptr),
      socket_(url.host, url.port, std::move(bounds)),
      tls_(url.https ? std::make_unique<TlsStream>(socket_, *tls_context_, url.host) : nullptr),
      reader_(tls_ ? static_cast<ByteSource&>(*tls_) : socket_) {}

void Connection::Send(std::string_view bytes) {
  if (tls_) {
    tls_->SendAll(bytes);
  } else {
    socket_.SendAll(bytes);
  }
}

bool Connection::Reusable() const noexcept {
  return !reader_.PeerClosed() && !reader_.HasReadAhead() &&
         (tls_ ? tls_->IsIdle() : socket_.IsIdle());
}

ConnectionCache::ConnectionCache(std::size_t max_idle, std::chrono::milliseconds max_idle_time)
    : max_idle_(max_idle), max_idle_time_(max_idle_time) {}

ConnectionCache::~ConnectionCache() = default;

std::shared_ptr<const TlsContext> ConnectionCache::Context(const TlsSettings& settings) {
  std::lock_guard lock(mutex_);
  for (const auto& context : contexts_) {
    if (context->Settings() == settings) return context;
  }
  // Made under the lock: lanes that start together wait for the one context rather than
  // each making its own.
  return contexts_.emplace_back(std::make_shared<const TlsContext>(settings));
}

void ConnectionCache::Expire(std::chrono::steady_clock::time_point now,
                             std::vector<std::unique_ptr<Connection>>& closed) {
  const auto stale = [&](const std::unique_ptr<Connection>& c) {
    return now - c->idle_since >= max_idle_time_;
  };
  for (auto& connection : idle_) {
    if (stale(connection)) closed.push_back(std::move(connection));
  }
  std::erase(idle_, nullptr);
}

std::unique_ptr<Connection> ConnectionCache::Take(const std::string& key, const TlsContext* tls) {
  // Connections are closed after the lock is let go: closing a TLS one may take a while.
  std::vector<std::unique_ptr<Connection>> closed;
  std::unique_ptr<Connection> taken;
  {
    std::lock_guard lock(mutex_);
    Expire(std::chrono::steady_clock::now(), closed);
    // Newest first: the one parked last has the best chance of being open still.
    for (std::size_t i = idle_.size(); i-- > 0;) {
      if (idle_[i]->Key() != key || idle_[i]->Tls() != tls) continue;
      std::unique_ptr<Connection> candidate = std::move(idle_[i]);
      idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
      // A server that closed it, or sent something unasked, while it waited: drop it and
      // look further.
      if (candidate->Reusable()) {
        taken = std::move(candidate);
        break;
      }
      closed.push_back(std::move(candidate));
    }
  }
  return taken;
}

void ConnectionCache::Park(std::unique_ptr<Connection> connection) {
  std::vector<std::unique_ptr<Connection>> closed;
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    Expire(now, closed);
    if (max_idle_ == 0) {
      closed.push_back(std::move(connection));
    } else {
      if (idle_.size() >= max_idle_) {
        closed.push_back(std::move(idle_.front()));
        idle_.erase(idle_.begin());
      }
      connection->idle_since = now;
      idle_.push_back(std::move(connection));
    }
  }
}

}  // namespace pagesentry
