// TLS for the command line's https: OpenSSL over the client's non-blocking socket, so
// that every wait of the handshake, of reads and of writes goes through the socket's
// bounded poll exactly as plain reads do. TLS 1.2 or later, the system's CA store (plus
// a CA file when given), SNI for DNS names, and the peer's certificate checked against
// the host name or IP address of the URL. Every failure is an ETLSError whose text says
// the cause in plain words.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "retrieval/byte_source.h"
#include "retrieval/socket.h"

struct ssl_ctx_st;
struct ssl_st;

namespace pagesentry {

struct TlsSettings {
  std::string ca_file;  // a PEM file of CAs trusted besides the system's; empty: none
  bool verify = true;   // false: any certificate is taken (the command line warns)
};

// The settings every TLS connection of a client shares. Not copyable.
class TlsContext {
 public:
  // Throws ETLSError when the CA file cannot be read or holds no certificate.
  explicit TlsContext(const TlsSettings& settings);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  ssl_ctx_st* Handle() const noexcept { return ctx_; }
  bool Verifies() const noexcept { return verify_; }

 private:
  ssl_ctx_st* ctx_;
  bool verify_;
};

// One TLS session over a connected socket. Not copyable; `socket` and `context` must
// outlive it.
class TlsStream final : public ByteSource {
 public:
  // Runs the handshake for `host` (the URL's host: an IPv4 address is matched against
  // the certificate's IP addresses, any other name against its DNS names and sent as
  // SNI). Throws ETLSError (verification or handshake failed), EIdReadTimeout and
  // EIdSocketError as the socket's waits and errors do.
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
  ssl_st* ssl_;
};

}  // namespace pagesentry
