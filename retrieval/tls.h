// TLS for the command line's https: OpenSSL over the client's non-blocking socket, so
// that every wait of the handshake, of reads and of writes goes through the socket's
// bounded poll exactly as plain reads do. TLS 1.2 or later, the system's CA store (plus
// a CA file when given), SNI for DNS names, and the peer's certificate checked against
// the host name or IP address (IPv4 or IPv6) of the URL. Every failure is an ETLSError
// whose text says the cause in plain words.
//
// A context is made once per run and shared by every connection, because making one is
// the dear part: the system's CA bundle is read only when a verification first needs an
// anchor that the CA file and the certificates already read do not hold (a run against
// one private CA never reads it), and the hashed CA folder is asked one name at a time.
// The context also keeps the last session of each host, so that a new connection to a
// host already seen resumes it with an abbreviated handshake. Sessions never cross
// contexts, and a context has one verification setting, so a session is only resumed
// under the setting and for the host name it was verified for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "retrieval/byte_source.h"
#include "retrieval/socket.h"

struct ssl_ctx_st;
struct ssl_st;
struct ssl_session_st;

namespace pagesentry {

struct TlsSettings {
  std::string ca_file;  // a PEM file of CAs trusted besides the system's; empty: none
  bool verify = true;   // false: any certificate is taken (the command line warns)

  bool operator==(const TlsSettings&) const = default;
};

// Bound we chose on the sessions a context keeps (one per host and port, the oldest
// dropped first): a session holds the server's certificates, a few KiB, and a run that
// returns to more hosts than this pays a full handshake for the rest, no more.
inline constexpr std::size_t kMaxTlsSessions = 512;

// The settings, the trust store and the resumable sessions every TLS connection of a run
// shares. Thread-safe: connections on many threads may use one context at once. Not
// copyable.
class TlsContext {
 public:
  // Throws ETLSError when the CA file cannot be read or holds no certificate.
  explicit TlsContext(const TlsSettings& settings);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  ssl_ctx_st* Handle() const noexcept { return ctx_; }
  bool Verifies() const noexcept { return verify_; }
  const TlsSettings& Settings() const noexcept { return settings_; }

  // The session last kept under `key`, with a reference for the caller (SSL_SESSION_free
  // it), or nullptr. The session stays kept: TLS 1.2 gives no new one after a resumption.
  // Never throws.
  ssl_session_st* SessionFor(const std::string& key) const noexcept;
  // Keeps `session` (its reference passes to the context, unless this throws
  // std::bad_alloc) under `key`, in place of the one kept before.
  void KeepSession(const std::string& key, ssl_session_st* session) const;

 private:
  struct Kept {
    ssl_session_st* session;
    std::uint64_t stamp;  // when it was kept: the lowest goes first
  };

  ssl_ctx_st* ctx_;
  bool verify_;
  TlsSettings settings_;
  mutable std::mutex mutex_;  // guards the two below
  mutable std::map<std::string, Kept> sessions_;
  mutable std::uint64_t next_stamp_ = 0;
};

// One TLS session over a connected socket. Not copyable; `socket` and `context` must
// outlive it.
class TlsStream final : public ByteSource {
 public:
  // Runs the handshake for `host` (the URL's host: an IPv4 or IPv6 address is matched,
  // as the address connected to, against the certificate's IP addresses and sent as no
  // SNI; any other name is matched against its DNS names and sent as SNI), resuming the
  // context's session of the same host (the name, or for an address the address
  // connected to) and port when it has one. Throws ETLSError (verification or handshake
  // failed), EIdReadTimeout and EIdSocketError as the socket's waits and errors do.
  TlsStream(Socket& socket, const TlsContext& context, const std::string& host);
  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // As Socket::SendAll, through the session.
  void SendAll(std::string_view bytes);
  // As ByteSource::Read; 0 once the peer has closed (with or without close_notify).
  std::size_t Read(std::span<char> into) override;
  // As Socket::IsIdle: nothing decrypted waits, and the socket holds nothing but
  // session messages (such as TLS 1.3 tickets). Never throws.
  bool IsIdle() const noexcept;

 private:
  // Waits as the last call's want says; throws the failure of anything else.
  void Await(int result, bool reading);

  Socket& socket_;
  std::string session_key_;
  ssl_st* ssl_;
  bool failed_ = false;  // a read or a write failed
};

}  // namespace pagesentry
