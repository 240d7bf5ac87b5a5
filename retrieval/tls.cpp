// TLS sessions. Layout: the reasons (turning OpenSSL's state into the plain words of an
// ETLSError), the system's CA bundle read on first need, the context (protocol floor,
// trust store, the sessions kept per host), the stream (handshake, verification, reads and
// writes driven by the socket's bounded waits).
#include "retrieval/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/failures.h"
#include "base/messages.h"
#include "retrieval/ascii.h"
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

// OpenSSL's socket BIO writes with write(), which raises SIGPIPE when the server has gone:
// a signal that ends the whole command (whose SIGPIPE keeps its default for standard
// output), not a failure of one target. This BIO is the socket BIO with its writes made by
// send(MSG_NOSIGNAL), as the plain socket's are; everything else is the socket BIO's own.
int SendWithoutSignal(BIO* bio, const char* data, int size) {
  int fd = -1;
  BIO_get_fd(bio, &fd);
  errno = 0;
  const ssize_t sent = ::send(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  BIO_clear_retry_flags(bio);
  if (sent <= 0 && BIO_sock_should_retry(static_cast<int>(sent))) BIO_set_retry_write(bio);
  return static_cast<int>(sent);
}

BIO_METHOD* NoSignalSocketMethod() {
  static BIO_METHOD* const method = [] {
    const BIO_METHOD* socket = BIO_s_socket();
    BIO_METHOD* made = BIO_meth_new(
        BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "socket without SIGPIPE");
    if (made == nullptr) return made;
    BIO_meth_set_write(made, SendWithoutSignal);
    BIO_meth_set_read(made, BIO_meth_get_read(socket));
    BIO_meth_set_puts(made, BIO_meth_get_puts(socket));
    BIO_meth_set_ctrl(made, BIO_meth_get_ctrl(socket));
    BIO_meth_set_create(made, BIO_meth_get_create(socket));
    BIO_meth_set_destroy(made, BIO_meth_get_destroy(socket));
    return made;
  }();
  return method;
}

[[noreturn]] void ThrowSocketErrno(int errno_value) {
  const int wsa = WsaErrorFromErrno(errno_value);
  throw failures::SocketError(wsa);
}

// Bound we chose on the TLS records one idle check may pass over: a server sends a
// ticket or two after the handshake, never a stream of them.
constexpr int kMaxIdleRecords = 8;

// The system's CA bundle (OpenSSL's default file, or the one SSL_CERT_FILE names) as a
// lookup of the trust store: the first time a verification asks the store for a name it
// does not hold, the whole bundle is read into the store, and the name is answered from
// there. The store then holds what reading the bundle at once would have put there; a
// run whose chains end at the CA file's anchors never reads the bundle (about 35 ms of
// parsing), and a run that needs it reads it once.
struct Bundle {
  std::once_flag read;
};

int ReadBundleThenFind(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                       X509_OBJECT* ret) {
  if (type != X509_LU_X509) return 0;
  auto* bundle = static_cast<Bundle*>(X509_LOOKUP_get_method_data(lookup));
  std::call_once(bundle->read, [lookup] {
    const char* file = secure_getenv(X509_get_default_cert_file_env());
    if (file == nullptr) file = X509_get_default_cert_file();
    // A missing or unreadable bundle trusts nothing more, as OpenSSL's default paths do.
    X509_load_cert_crl_file(lookup, file, X509_FILETYPE_PEM);
    ERR_clear_error();
  });
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (X509_STORE_lock(store) != 1) return 0;
  X509_OBJECT* found = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), type, name);
  X509* certificate = found != nullptr ? X509_OBJECT_get0_X509(found) : nullptr;
  // The store's lookups answer with the store's own object, no reference taken: the
  // caller takes one. Setting takes a reference, which is given back at once; the store
  // keeps the certificate for its whole life.
  const bool answered = certificate != nullptr && X509_OBJECT_set1_X509(ret, certificate) == 1;
  if (answered) X509_free(certificate);
  X509_STORE_unlock(store);
  return answered ? 1 : 0;
}

void FreeBundle(X509_LOOKUP* lookup) {
  delete static_cast<Bundle*>(X509_LOOKUP_get_method_data(lookup));
}

const X509_LOOKUP_METHOD* BundleMethod() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("system CA bundle, read on first need");
    if (m != nullptr) {
      X509_LOOKUP_meth_set_get_by_subject(m, ReadBundleThenFind);
      X509_LOOKUP_meth_set_free(m, FreeBundle);
    }
    return m;
  }();
  return method;
}

// The system's trust anchors, as OpenSSL's default paths name them: the bundle read on
// first need, then the hashed CA folder (OpenSSL's default, or SSL_CERT_DIR), which reads
// one anchor at a time by the hash of its name. False when OpenSSL cannot set them up.
bool AddSystemAnchors(X509_STORE* store) {
  const X509_LOOKUP_METHOD* method = BundleMethod();
  if (method == nullptr) return false;
  X509_LOOKUP* bundle = X509_STORE_add_lookup(store, const_cast<X509_LOOKUP_METHOD*>(method));
  if (bundle == nullptr) return false;
  X509_LOOKUP_set_method_data(bundle, new Bundle);
  X509_LOOKUP* folder = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  if (folder == nullptr) return false;
  X509_LOOKUP_add_dir(folder, nullptr, X509_FILETYPE_DEFAULT);
  ERR_clear_error();
  return true;
}

// Keeps a session the server gave a connection, under the connection's key, when its
// chain was verified (or verification is off).
int KeepNewSession(SSL* ssl, SSL_SESSION* session) {
  const auto* context = static_cast<const TlsContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  const auto* key = static_cast<const std::string*>(SSL_get_app_data(ssl));
  if (context == nullptr || key == nullptr) return 0;
  if (context->Verifies() && SSL_get_verify_result(ssl) != X509_V_OK) return 0;
  // Nothing may be thrown through OpenSSL; a session that cannot be kept is dropped.
  try {
    context->KeepSession(*key, session);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return 1;  // the context holds the reference now
}

}  // namespace

TlsContext::TlsContext(const TlsSettings& settings)
    : ctx_(SSL_CTX_new(TLS_client_method())), verify_(settings.verify), settings_(settings) {
  if (ctx_ == nullptr) ThrowTls("cannot set up TLS: " + QueuedReason());
  // TLS 1.0 and 1.1 are deprecated (RFC 8996).
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  // Partial writes let SendAll resume after a wait with the rest of its bytes.
  SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Many servers close without close_notify; the body's own framing says whether it came
  // whole, exactly as over plain TCP.
  SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Without verification the trust store is never consulted.
  if (settings.verify && !AddSystemAnchors(SSL_CTX_get_cert_store(ctx_))) {
    const std::string reason = QueuedReason();
    SSL_CTX_free(ctx_);
    ThrowTls("cannot set up TLS: " + reason);
  }
  if (!settings.ca_file.empty() &&
      SSL_CTX_load_verify_locations(ctx_, settings.ca_file.c_str(), nullptr) != 1) {
    const std::string reason = QueuedReason();
    SSL_CTX_free(ctx_);
    throw failures::CannotReadCaFile(settings.ca_file, reason);
  }
  SSL_CTX_set_verify(ctx_, settings.verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  // Sessions are kept by the context, per host, not in OpenSSL's cache of the context.
  SSL_CTX_set_app_data(ctx_, this);
  SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx_, KeepNewSession);
}

TlsContext::~TlsContext() {
  for (auto& [key, kept] : sessions_) SSL_SESSION_free(kept.session);
  SSL_CTX_free(ctx_);
}

ssl_session_st* TlsContext::SessionFor(const std::string& key) const noexcept {
  std::lock_guard lock(mutex_);
  const auto found = sessions_.find(key);
  if (found == sessions_.end()) return nullptr;
  SSL_SESSION_up_ref(found->second.session);
  return found->second.session;
}

void TlsContext::KeepSession(const std::string& key, ssl_session_st* session) const {
  SSL_SESSION* dropped = nullptr;
  {
    std::lock_guard lock(mutex_);
    const Kept kept{session, next_stamp_++};
    const auto [place, added] = sessions_.try_emplace(key, kept);
    if (!added) {
      dropped = place->second.session;
      place->second = kept;
    } else if (sessions_.size() > kMaxTlsSessions) {
      auto oldest = sessions_.begin();
      for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        if (it->second.stamp < oldest->second.stamp) oldest = it;
      }
      dropped = oldest->second.session;
      sessions_.erase(oldest);
    }
  }
  if (dropped != nullptr) SSL_SESSION_free(dropped);
}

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
  BIO_METHOD* method = NoSignalSocketMethod();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) ThrowTls("cannot set up TLS: " + QueuedReason());
  BIO_set_fd(bio, socket.Fd(), BIO_NOCLOSE);
  SSL_set_bio(ssl_, bio, bio);  // the session owns it from here
  // A numeric host is checked against the address actually connected to, which is the
  // one any of its written forms ("127.1", "0x7f.0.0.1", "[0::1]") reaches; RFC 6066
  // section 3 sends no SNI for an address.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  std::string name = host;
  if (!name.empty() && name.back() == '.') name.pop_back();
  const bool address = IsIPv4Address(host) || IsIPv6Address(host);
  const std::string& remote = socket.Remote();
  // Sessions are kept under what the certificate was checked against: the name (letter
  // case folded), or the address connected to; and the port.
  if (address) {
    session_key_ = remote;
  } else {
    for (const char c : name) session_key_ += ascii::Lower(c);
    session_key_ += remote.substr(remote.rfind(':'));
  }
  SSL_set_app_data(ssl_, &session_key_);
  if (SSL_SESSION* session = context.SessionFor(session_key_)) {
    if (SSL_SESSION_is_resumable(session) == 1) SSL_set_session(ssl_, session);
    SSL_SESSION_free(session);
  }
  if (address) {
    X509_VERIFY_PARAM_set1_ip_asc(param, socket.Address().c_str());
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

TlsStream::~TlsStream() {
  // OpenSSL takes a session whose connection ends without a shutdown for a failed one and
  // stops it from being resumed. A session that saw no failure is shut down quietly
  // (nothing is sent: the peer may be gone, and nobody waits for its answer), so that a
  // new connection to the host can resume it.
  if (!failed_) {
    SSL_set_quiet_shutdown(ssl_, 1);
    SSL_shutdown(ssl_);
  }
  SSL_free(ssl_);
}

void TlsStream::Await(int result, bool reading) {
  const int error = SSL_get_error(ssl_, result);
  // Whatever ends this call with a failure, the session is not to be resumed.
  struct FailUnlessDone {
    bool& failed;
    bool done = false;
    ~FailUnlessDone() {
      if (!done) failed = true;
    }
  } guard{failed_};
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    if (!socket_.WaitReady(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) {
      if (reading) throw failures::ReadTimeout();
      throw failures::SocketError(messages::kWsaTimedOut);
    }
    guard.done = true;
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
