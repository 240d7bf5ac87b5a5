// TLS sessions. Layout: the reasons (turning OpenSSL's state into the plain words of an
// ETLSError), the context (protocol floor, trust store), the stream (handshake,
// verification, reads and writes driven by the socket's bounded waits).
#include "retrieval/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

#include "base/failures.h"
#include "base/messages.h"
#include "retrieval/url.h"

namespace pagesentry {
namespace {

[[noreturn]] void ThrowTls(std::string_view reason) { throw failures::TlsFailure(reason); }

// The reason of the oldest error OpenSSL queued on this thread, the queue emptied.
std::string QueuedReason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return {};
  // A failing system call (a file that cannot be opened) is queued with its errno as the
  // reason, which has no text of OpenSSL's own.
  if (ERR_SYSTEM_ERROR(code)) return std::strerror(ERR_GET_REASON(code));
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(code));
}

[[noreturn]] void ThrowSocketErrno(int errno_value) {
  const int wsa = WsaErrorFromErrno(errno_value);
  throw failures::SocketError(wsa);
}

// Bound we chose on the TLS records one idle check may pass over: a server sends a
// ticket or two after the handshake, never a stream of them.
constexpr int kMaxIdleRecords = 8;

}  // namespace

TlsContext::TlsContext(const TlsSettings& settings)
    : ctx_(SSL_CTX_new(TLS_client_method())), verify_(settings.verify) {
  if (ctx_ == nullptr) ThrowTls("cannot set up TLS: " + QueuedReason());
  // TLS 1.0 and 1.1 are deprecated (RFC 8996).
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  // Partial writes let SendAll resume after a wait with the rest of its bytes.
  SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Many servers close without close_notify; the body's own framing says whether it came
  // whole, exactly as over plain TCP.
  SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_default_verify_paths(ctx_);
  if (!settings.ca_file.empty() &&
      SSL_CTX_load_verify_locations(ctx_, settings.ca_file.c_str(), nullptr) != 1) {
    const std::string reason = QueuedReason();
    SSL_CTX_free(ctx_);
    throw failures::CannotReadCaFile(settings.ca_file, reason);
  }
  SSL_CTX_set_verify(ctx_, settings.verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

TlsStream::TlsStream(Socket& socket, const TlsContext& context, const std::string& host)
    : socket_(socket), ssl_(SSL_new(context.Handle())) {
  if (ssl_ == nullptr) ThrowTls("cannot set up TLS: " + QueuedReason());
  struct FreeUnlessDone {
    ssl_st*& ssl;
    bool done = false;
    ~FreeUnlessDone() {
      if (!done) SSL_free(ssl);
    }
  } guard{ssl_};
  SSL_set_fd(ssl_, socket.Fd());
  // A numeric host is checked against the address actually connected to, which is the
  // one any of its written forms ("127.1", "0x7f.0.0.1") reaches; RFC 6066 section 3
  // sends no SNI for an address.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  std::string name = host;
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (IsIPv4Address(host)) {
    const std::string& remote = socket.Remote();
    X509_VERIFY_PARAM_set1_ip_asc(param, remote.substr(0, remote.rfind(':')).c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, name.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  }
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int result = SSL_connect(ssl_);
    if (result == 1) break;
    const int error = SSL_get_error(ssl_, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      if (!socket_.WaitReady(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) {
        throw failures::ReadTimeout();
      }
      continue;
    }
    // Without verification the result is never consulted, so it cannot be the cause.
    const long verified = context.Verifies() ? SSL_get_verify_result(ssl_) : X509_V_OK;
    if (verified == X509_V_ERR_HOSTNAME_MISMATCH) ThrowTls("host name mismatch");
    if (verified == X509_V_ERR_IP_ADDRESS_MISMATCH) ThrowTls("IP address mismatch");
    if (verified != X509_V_OK) {
      ThrowTls(std::string("certificate verify failed: ") +
               X509_verify_cert_error_string(verified));
    }
    if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      if (errno != 0 && result < 0) ThrowSocketErrno(errno);
      ThrowTls("handshake failed: the server closed the connection");
    }
    const std::string reason = QueuedReason();
    ThrowTls("handshake failed" + (reason.empty() ? std::string() : ": " + reason));
  }
  guard.done = true;
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

void TlsStream::Await(int result, bool reading) {
  const int error = SSL_get_error(ssl_, result);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    if (!socket_.WaitReady(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) {
      if (reading) throw failures::ReadTimeout();
      throw failures::SocketError(messages::kWsaTimedOut);
    }
    return;
  }
  if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    ThrowSocketErrno(errno != 0 ? errno : ECONNRESET);
  }
  const std::string reason = QueuedReason();
  ThrowTls(reason.empty() ? "the session failed" : reason);
}

void TlsStream::SendAll(std::string_view bytes) {
  while (!bytes.empty()) {
    socket_.CheckDeadline();
    std::size_t sent = 0;
    ERR_clear_error();
    errno = 0;
    const int result = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &sent);
    if (result == 1) {
      bytes.remove_prefix(sent);
    } else {
      Await(result, false);
    }
  }
}

std::size_t TlsStream::Read(std::span<char> into) {
  for (;;) {
    // The deadline holds also while records keep arriving without a wait.
    socket_.CheckDeadline();
    std::size_t got = 0;
    ERR_clear_error();
    errno = 0;
    const int result = SSL_read_ex(ssl_, into.data(), into.size(), &got);
    if (result == 1) return got;
    const int error = SSL_get_error(ssl_, result);
    if (error == SSL_ERROR_ZERO_RETURN) return 0;
    // With SSL_OP_IGNORE_UNEXPECTED_EOF a close without close_notify reads as this.
    if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0) return 0;
    Await(result, true);
  }
}

bool TlsStream::IsIdle() const noexcept {
  if (SSL_pending(ssl_) > 0) return false;
  // Session messages the server sent after the last response (TLS 1.3 tickets) make the
  // socket readable without any data for us: read them off, and the connection is idle
  // when no application byte and no close follow.
  for (int records = 0; records < kMaxIdleRecords; ++records) {
    pollfd entry{socket_.Fd(), POLLIN, 0};
    if (::poll(&entry, 1, 0) == 0) return true;
    char byte;
    std::size_t got = 0;
    ERR_clear_error();
    const int result = SSL_peek_ex(ssl_, &byte, 1, &got);
    if (result == 1) return false;
    const int error = SSL_get_error(ssl_, result);
    ERR_clear_error();
    if (error != SSL_ERROR_WANT_READ) return false;
  }
  return false;
}

}  // namespace pagesentry
