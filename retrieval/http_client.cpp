// The fetch. Layout: the fixed request settings and head; choosing the connection (the open
// one, a parked one, a new one; connections.h) and giving it back; then FetchPage, one
// loop turn per request: a redirect that is followed reads its body away and
// goes round again with the resolved Location, anything else ends the loop.
#include "retrieval/http_client.h"

#include <algorithm>
#include <new>
#include <string>

#include "base/failures.h"
#include "base/messages.h"
#include "retrieval/ascii.h"
#include "retrieval/response_reader.h"
#include "retrieval/socket.h"
#include "retrieval/url.h"
#include "retrieval/url_resolve.h"

namespace pagesentry {
namespace {

// The client's fixed request settings.
constexpr std::string_view kContentType = "text/html";
constexpr std::string_view kAccept = "text/html, */*";
constexpr std::string_view kUserAgent = "Mozilla/3.0 (compatible; Indy Library)";

// Bound we chose for reading the body of a failing response only to keep the connection:
// error pages are small; past this, a new connection next time is cheaper.
constexpr std::uint64_t kMaxDiscardedBodyBytes = std::uint64_t{1} << 20;

class SystemClockImpl final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }
};

// The request head: request line, the fixed headers in their order, the empty line.
std::string RequestHead(const Url& url, std::string_view cookie) {
  std::string head;
  head.reserve(160 + url.target.size() + url.host_value.size() + cookie.size());
  head.append("GET ").append(url.target).append(" HTTP/1.1\r\n");
  head.append("Content-Type: ").append(kContentType).append("\r\n");
  if (!url.host.empty()) head.append("Host: ").append(url.host_value).append("\r\n");
  head.append("Accept: ").append(kAccept).append("\r\n");
  head.append("User-Agent: ").append(kUserAgent).append("\r\n");
  if (!cookie.empty()) head.append("Cookie: ").append(cookie).append("\r\n");
  head.append("\r\n");
  return head;
}

// Whether a failure of a reused connection before any byte of a response says that the
// server closed it: an orderly close, or a reset (a send into a closed connection).
bool ClosedByPeer(const Exception& failure) {
  if (dynamic_cast<const EIdConnClosedGracefully*>(&failure) != nullptr) return true;
  const auto* socket_error = dynamic_cast<const EIdSocketError*>(&failure);
  return socket_error != nullptr && (socket_error->ErrorCode() == messages::kWsaConnReset ||
                                     socket_error->ErrorCode() == messages::kWsaConnAborted);
}

// Whether the server keeps the connection after `head` (RFC 9112 section 9.3): not when
// it cut the head short or listed "close"; for an HTTP/1.0 response, only when it listed
// "keep-alive".
bool ServerKeeps(const ResponseHead& head) {
  if (head.cut_short) return false;
  const auto connection = head.Find("Connection");
  if (connection && ascii::ListHasToken(*connection, "close")) return false;
  if (head.status_line.starts_with("HTTP/1.0")) {
    return connection && ascii::ListHasToken(*connection, "keep-alive");
  }
  return true;
}

}  // namespace

// 301, 302 and 303, and 307 and 308, which keep the method (RFC 9110 section 15.4): the
// client only ever sends GET, so all five repeat the GET. 300 (a choice for the user) and
// 305 (deprecated) are not followed.
bool IsFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

const Clock& SystemClock() {
  static const SystemClockImpl clock;
  return clock;
}

Url ReadUrl(std::string_view text, const HttpClientOptions& options) {
  return ParseUrl(text, options.allow_https, options.addresses != AddressUse::kFirstIPv4);
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

HttpClient::~HttpClient() {
  // A connection that cannot be parked (no memory for the cache's entry) is closed.
  try {
    Release();
  } catch (const std::bad_alloc&) {
  }
}

void HttpClient::Release() {
  if (connection_ && options_.shared_connections != nullptr && connection_->Reusable()) {
    options_.shared_connections->Park(std::move(connection_));
  }
  connection_.reset();
}

Seconds HttpClient::Now() const {
  const Clock& clock = options_.clock != nullptr ? *options_.clock : SystemClock();
  return std::chrono::floor<std::chrono::seconds>(clock.Now());
}

void HttpClient::FetchPage(std::string_view url, MemoryStream& buffer, FetchInfo* info) {
  Fetch(
      url,
      [&](ResponseReader& reader, const BodyFraming& framing) { reader.ReadBody(framing, buffer); },
      info);
}

void HttpClient::FetchPage(std::string_view url, BodyConsumer& consumer, FetchInfo* info) {
  Fetch(
      url,
      [&](ResponseReader& reader, const BodyFraming& framing) {
        reader.ReadBody(framing, consumer);
      },
      info);
}

std::string HttpClient::ChooseCookies(std::string_view host, std::string_view target) {
  if (options_.shared_cookies != nullptr) {
    return options_.shared_cookies->Choose(host, target, Now());
  }
  return cookies_.Choose(host, target, Now());
}

void HttpClient::StoreCookie(std::string_view header_value, std::string_view host) {
  if (options_.shared_cookies != nullptr) {
    options_.shared_cookies->Store(header_value, host, Now());
  } else {
    cookies_.Store(header_value, host, Now());
  }
}

Connection& HttpClient::ConnectionFor(const Url& url, Deadline deadline) {
  const std::string key = ConnectionKey(url);
  if (connection_ && connection_->Key() != key) {
    Release();
  } else if (connection_ && !connection_->Reusable()) {
    connection_.reset();
  }
  if (!connection_) {
    if (url.https && !tls_) {
      tls_ = options_.shared_connections != nullptr
                 ? options_.shared_connections->Context(options_.tls)
                 : std::make_shared<const TlsContext>(options_.tls);
    }
    const TlsContext* tls = url.https ? tls_.get() : nullptr;
    if (options_.shared_connections != nullptr) {
      connection_ = options_.shared_connections->Take(key, tls);
    }
    if (!connection_) {
      connection_ = std::make_unique<Connection>(url,
                                                 SocketBounds{.connect = options_.connect_timeout,
                                                              .io = options_.read_timeout,
                                                              .deadline = deadline,
                                                              .look_up = options_.look_up,
                                                              .addresses = options_.addresses},
                                                 url.https ? tls_ : nullptr);
    }
  }
  connection_->Transport().SetDeadline(deadline);
  return *connection_;
}

void HttpClient::Fetch(std::string_view text,
                       const std::function<void(ResponseReader&, const BodyFraming&)>& read_body,
                       FetchInfo* info) {
  const auto start = std::chrono::steady_clock::now();
  Deadline deadline;
  if (options_.check_deadline.count() > 0) deadline = start + options_.check_deadline;
  FetchInfo unused;
  FetchInfo& record = info != nullptr ? *info : unused;
  record = {};
  const auto elapsed = [&start] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  };

  std::string current(text);  // the URL of this request, as resolved
  Url url = ReadUrl(current, options_);
  std::vector<std::string> chain;  // the URLs requested so far, while following
  bool resent = false;             // this request went out a second time
  for (;;) {
    Connection& connection = ConnectionFor(url, deadline);
    // Whatever ends this exchange, the connection is closed unless it was found fit to
    // keep.
    struct CloseUnlessKept {
      std::unique_ptr<Connection>& connection;
      bool keep = false;
      ~CloseUnlessKept() {
        if (!keep) connection.reset();
      }
    } guard{connection_};

    const bool reused = connection.exchanges++ > 0;
    const std::uint64_t received = connection.Reader().BytesReceived();
    ResponseHead head;
    try {
      connection.Send(RequestHead(url, ChooseCookies(url.host, url.target)));
      head = connection.Reader().ReadHead([&](const ResponseHead& block) {
        for (const Header& header : block.headers) {
          if (ascii::EqualsIgnoreCase(header.name, "Set-Cookie") ||
              ascii::EqualsIgnoreCase(header.name, "Set-Cookie2")) {
            StoreCookie(header.value, url.host);
          }
        }
      });
    } catch (const Exception& failure) {
      // The server closed the idle connection as the request went out: nothing of a
      // response came, so a GET can go again, once, on a new connection.
      if (!options_.retry_on_reused_close || !reused || resent ||
          connection.Reader().BytesReceived() != received || !ClosedByPeer(failure)) {
        throw;
      }
      resent = true;
      continue;
    }
    resent = false;
    record.responded = true;
    record.status = head.status_code;
    record.status_line = head.status_line;
    record.headers = head.headers;
    record.remote = connection.Transport().Remote();
    record.elapsed = elapsed();

    const bool server_keeps = ServerKeeps(head);
    const int status = head.status_code;
    const auto location = head.Find("Location");
    const bool redirect = options_.follow_redirects && IsFollowedRedirect(status) && location &&
                          !location->empty() && !head.cut_short;

    if (redirect || !IsPageResponse(head)) {
      // Read the body away so that the connection can serve the next request; any
      // trouble with it only costs the connection, the outcome stays the status.
      // Interim statuses other than 100 are followed by a final response nobody will
      // read.
      if (server_keeps && status >= 200) {
        try {
          guard.keep = connection.Reader().DiscardBody(FrameBody(head), kMaxDiscardedBodyBytes);
        } catch (const Exception&) {
          guard.keep = false;
        }
      }
      if (!redirect) throw failures::NotAPage(status, head.status_line);
      if (static_cast<int>(record.redirects.size()) >= options_.max_redirects) {
        throw failures::TooManyRedirects(options_.max_redirects);
      }
      chain.push_back(current);
      record.redirects.push_back({head.status_line, std::string(*location)});
      current = ResolveReference(current, EncodeLocation(*location));
      record.final_url = current;
      // Only HTTP is spoken: a redirect elsewhere (ftp, file, javascript) is not fetched
      // as plain HTTP from whatever port it names.
      const std::string_view scheme = SchemeOf(current);
      if (!ascii::EqualsIgnoreCase(scheme, "http") && !ascii::EqualsIgnoreCase(scheme, "https")) {
        std::string lower(scheme.substr(0, failures::kMaxQuotedScheme));
        for (char& c : lower) c = ascii::Lower(c);
        throw failures::UnsupportedRedirectScheme(lower);
      }
      if (std::find(chain.begin(), chain.end(), current) != chain.end()) {
        throw failures::RedirectLoop(current);
      }
      url = ReadUrl(current, options_);
      continue;
    }
    if (head.cut_short) throw failures::UndefinedSituation();

    read_body(connection.Reader(), FrameBody(head));
    guard.keep = server_keeps && !connection.Reader().PeerClosed();
    record.elapsed = elapsed();
    return;
  }
}

}  // namespace pagesentry
