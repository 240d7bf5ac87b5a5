#include "retrieval/http_client.h"

#include <string>

#include "base/failures.h"
#include "base/messages.h"
#include "retrieval/ascii.h"
#include "retrieval/response_reader.h"
#include "retrieval/socket.h"
#include "retrieval/url.h"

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

}  // namespace

const Clock& SystemClock() {
  static const SystemClockImpl clock;
  return clock;
}

struct HttpClient::Connection {
  Connection(std::string host_in, int port_in, const HttpClientOptions& options, Deadline deadline)
      : host(std::move(host_in)),
        port(port_in),
        socket(host, port,
               {.connect = options.connect_timeout,
                .io = options.read_timeout,
                .deadline = deadline,
                .look_up = options.look_up}),
        reader(socket) {}

  // Usable for the next exchange: open, idle, and nothing left over from the last one.
  bool Reusable() const {
    return !reader.PeerClosed() && !reader.HasReadAhead() && socket.IsIdle();
  }

  std::string host;
  int port;
  Socket socket;
  ResponseReader reader;
};

HttpClient::HttpClient(HttpClientOptions options) : options_(options) {}

HttpClient::~HttpClient() = default;

Seconds HttpClient::Now() const {
  const Clock& clock = options_.clock != nullptr ? *options_.clock : SystemClock();
  return std::chrono::floor<std::chrono::seconds>(clock.Now());
}

void HttpClient::FetchPage(std::string_view url, MemoryStream& buffer) {
  Fetch(url, [&](ResponseReader& reader, const BodyFraming& framing) {
    reader.ReadBody(framing, buffer);
  });
}

void HttpClient::FetchPage(std::string_view url, BodyConsumer& consumer) {
  Fetch(url, [&](ResponseReader& reader, const BodyFraming& framing) {
    reader.ReadBody(framing, consumer);
  });
}

void HttpClient::Fetch(std::string_view text,
                       const std::function<void(ResponseReader&, const BodyFraming&)>& read_body) {
  Deadline deadline;
  if (options_.check_deadline.count() > 0) {
    deadline = std::chrono::steady_clock::now() + options_.check_deadline;
  }
  const Url url = ParseUrl(text);

  if (connection_ && (!ascii::EqualsIgnoreCase(connection_->host, url.host) ||
                      connection_->port != url.port || !connection_->Reusable())) {
    connection_.reset();
  }
  if (!connection_) {
    connection_ = std::make_unique<Connection>(url.host, url.port, options_, deadline);
  }
  Connection& connection = *connection_;
  connection.socket.SetDeadline(deadline);

  // Whatever ends this exchange, the connection is closed unless it was found fit to keep.
  struct CloseUnlessKept {
    std::unique_ptr<Connection>& connection;
    bool keep = false;
    ~CloseUnlessKept() {
      if (!keep) connection.reset();
    }
  } guard{connection_};

  connection.socket.SendAll(RequestHead(url, cookies_.Choose(url.host, url.target, Now())));

  const ResponseHead head = connection.reader.ReadHead([&](const ResponseHead& block) {
    for (const Header& header : block.headers) {
      if (ascii::EqualsIgnoreCase(header.name, "Set-Cookie") ||
          ascii::EqualsIgnoreCase(header.name, "Set-Cookie2")) {
        cookies_.Store(header.value, url.host, Now());
      }
    }
  });
  const auto connection_header = head.Find("Connection");
  const bool server_keeps =
      !head.cut_short && !(connection_header && ascii::ListHasToken(*connection_header, "close"));

  const int status = head.status_code;
  if (!IsPageResponse(head)) {
    // Read the failing response's body away so that the connection can serve the next
    // check; any trouble with it only costs the connection, the failure stays the status.
    // Interim statuses other than 100 are followed by a final response nobody will read.
    if (server_keeps && status >= 200) {
      try {
        guard.keep = connection.reader.DiscardBody(FrameBody(head), kMaxDiscardedBodyBytes);
      } catch (const Exception&) {
        guard.keep = false;
      }
    }
    throw EIdHTTPProtocolException(status, head.status_line);
  }
  if (head.cut_short) throw EIdException(std::string(messages::kUndefinedSituation));

  read_body(connection.reader, FrameBody(head));
  guard.keep = server_keeps && !connection.reader.PeerClosed();
}

}  // namespace pagesentry
