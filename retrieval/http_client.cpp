// The fetch. Layout: the fixed request settings and head; the connection (a socket, a TLS
// session over it for https, the response reader over whichever carries the bytes); then
// FetchPage, one loop turn per request: a redirect that is followed reads its body away and
// goes round again with the resolved Location, anything else ends the loop.
#include "retrieval/http_client.h"

#include <algorithm>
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

// The redirect statuses followed (RFC 9110 section 15.4): 301, 302 and 303, and 307 and
// 308, which keep the method; the client only ever sends GET, so all five repeat the GET.
// 300 (a choice for the user) and 305 (deprecated) are not followed.
bool IsFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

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

}  // namespace

const Clock& SystemClock() {
  static const SystemClockImpl clock;
  return clock;
}

struct HttpClient::Connection {
  Connection(const Url& url, const HttpClientOptions& options, const TlsContext* tls_context,
             Deadline deadline)
      : host(url.host),
        port(url.port),
        https(url.https),
        socket(host, port,
               {.connect = options.connect_timeout,
                .io = options.read_timeout,
                .deadline = deadline,
                .look_up = options.look_up}),
        tls(https ? std::make_unique<TlsStream>(socket, *tls_context, host) : nullptr),
        reader(tls ? static_cast<ByteSource&>(*tls) : socket) {}

  void Send(std::string_view bytes) {
    if (tls) {
      tls->SendAll(bytes);
    } else {
      socket.SendAll(bytes);
    }
  }

  // Usable for the next exchange: open, idle, and nothing left over from the last one.
  bool Reusable() const {
    return !reader.PeerClosed() && !reader.HasReadAhead() &&
           (tls ? tls->IsIdle() : socket.IsIdle());
  }

  std::string host;
  int port;
  bool https;
  Socket socket;
  std::unique_ptr<TlsStream> tls;
  ResponseReader reader;
};

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

HttpClient::~HttpClient() = default;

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

HttpClient::Connection& HttpClient::ConnectionFor(const Url& url, Deadline deadline) {
  if (connection_ &&
      (!ascii::EqualsIgnoreCase(connection_->host, url.host) || connection_->port != url.port ||
       connection_->https != url.https || !connection_->Reusable())) {
    connection_.reset();
  }
  if (!connection_) {
    if (url.https && !tls_) tls_ = std::make_unique<TlsContext>(options_.tls);
    connection_ = std::make_unique<Connection>(url, options_, tls_.get(), deadline);
  }
  connection_->socket.SetDeadline(deadline);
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
  Url url = ParseUrl(current, options_.allow_https);
  std::vector<std::string> chain;  // the URLs requested so far, while following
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

    connection.Send(RequestHead(url, ChooseCookies(url.host, url.target)));

    const ResponseHead head = connection.reader.ReadHead([&](const ResponseHead& block) {
      for (const Header& header : block.headers) {
        if (ascii::EqualsIgnoreCase(header.name, "Set-Cookie") ||
            ascii::EqualsIgnoreCase(header.name, "Set-Cookie2")) {
          StoreCookie(header.value, url.host);
        }
      }
    });
    record.responded = true;
    record.status = head.status_code;
    record.status_line = head.status_line;
    record.headers = head.headers;
    record.remote = connection.socket.Remote();
    record.elapsed = elapsed();

    const auto connection_header = head.Find("Connection");
    const bool server_keeps =
        !head.cut_short && !(connection_header && ascii::ListHasToken(*connection_header, "close"));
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
          guard.keep = connection.reader.DiscardBody(FrameBody(head), kMaxDiscardedBodyBytes);
        } catch (const Exception&) {
          guard.keep = false;
        }
      }
      if (!redirect) throw failures::NotAPage(status, head.status_line);
      // An HTTP/1.0 server closes after each response unless it says keep-alive (RFC
      // 9112 section 9.3); the next hop must not be sent into that close.
      if (head.status_line.starts_with("HTTP/1.0") &&
          !(connection_header && ascii::ListHasToken(*connection_header, "keep-alive"))) {
        guard.keep = false;
      }
      if (static_cast<int>(record.redirects.size()) >= options_.max_redirects) {
        throw failures::TooManyRedirects(options_.max_redirects);
      }
      chain.push_back(current);
      record.redirects.push_back({head.status_line, std::string(*location)});
      current = ResolveReference(current, *location);
      record.final_url = current;
      if (std::find(chain.begin(), chain.end(), current) != chain.end()) {
        throw failures::RedirectLoop(current);
      }
      url = ParseUrl(current, options_.allow_https);
      continue;
    }
    if (head.cut_short) throw failures::UndefinedSituation();

    read_body(connection.reader, FrameBody(head));
    guard.keep = server_keeps && !connection.reader.PeerClosed();
    record.elapsed = elapsed();
    return;
  }
}

}  // namespace pagesentry
