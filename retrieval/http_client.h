// The page fetch: one HTTP/1.1 GET of a typed URL, the body written into the caller's
// stream. The client keeps one connection for reuse and the cookies servers set, for its
// whole life; given a connection cache (connections.h), it parks its connection there
// instead of closing it, takes a parked one instead of connecting, and shares the cache's
// TLS context. Its request head, its judging of responses and its failure texts are
// fixed; it never sends credentials. By default it is the window's client: plain TCP to a
// host's first IPv4 address only, no redirect followed. The command line turns on https
// (TLS through tls.h), IPv6 and following redirects through the options. Every wait, the
// whole check and every amount a server controls are bounded, because the pages it
// fetches may be hostile.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/memory_stream.h"
#include "retrieval/clock.h"
#include "retrieval/connections.h"
#include "retrieval/cookies.h"
#include "retrieval/name_lookup.h"
#include "retrieval/response_reader.h"
#include "retrieval/tls.h"
#include "retrieval/url.h"

namespace pagesentry {

// Bound we chose so that a server that stops sending cannot hold the window for long: a
// read that gets no byte for this long fails with EIdReadTimeout. Generous enough for
// slow servers; a user waiting longer would give up anyway.
inline constexpr std::chrono::milliseconds kReadTimeout{30'000};
// Bound we chose for a host name look-up and for a connect (the system's own defaults run
// to minutes): past it the look-up fails as socket error 11001, a name not found, and the
// connect as 10060, as a timed-out connect does.
inline constexpr std::chrono::milliseconds kConnectTimeout{30'000};
// Bound we chose for a whole check, look-up, connect and response together: the bounds
// above hold per wait, so a server that sends a byte every few seconds, or one that
// floods chunk framing, could otherwise hold a check for hours. Past it the check fails
// with EIdReadTimeout, as a stalled read does. Two minutes carry a page of the largest
// size we accept over any link a user would wait on.
inline constexpr std::chrono::milliseconds kCheckDeadline{120'000};
// Redirects followed at most, unless the caller says otherwise: the default of common
// HTTP command-line clients; real chains (http to https, a login, a trailing slash) take
// two or three.
inline constexpr int kDefaultMaxRedirects = 10;

struct HttpClientOptions {
  std::chrono::milliseconds read_timeout = kReadTimeout;        // zero: no bound
  std::chrono::milliseconds connect_timeout = kConnectTimeout;  // zero: no bound
  const Clock* clock = nullptr;  // for cookie expiry; nullptr: the system clock. Must
                                 // outlive the client.
  std::chrono::milliseconds check_deadline = kCheckDeadline;  // per FetchPage; zero: none
  LookUp look_up = SystemLookUp;  // the host name look-up (bounded by connect_timeout)
  // Which of a host's addresses connections use. The window's client (kFirstIPv4) also
  // reads no bracketed IPv6 literal, so "http://[::1]:8080/" fails on its port as it
  // always has; every other use reads them (ReadUrl).
  AddressUse addresses = AddressUse::kFirstIPv4;
  // A store shared with other clients, used in place of the client's own; nullptr: the
  // client's own store. Must outlive the client.
  SharedCookieStore* shared_cookies = nullptr;
  // A cache shared with other clients: connections are parked there and taken from there,
  // and https uses its TLS context for `tls`; nullptr: the client's connection is closed
  // when it is done with it, and the client makes its own TLS context. Must outlive the
  // client.
  ConnectionCache* shared_connections = nullptr;
  bool allow_https = false;                  // false: https fails as EIdIOHandlerPropInvalid
  TlsSettings tls = {};                      // for https
  bool follow_redirects = false;             // follow 301, 302, 303, 307 and 308 with a GET
  int max_redirects = kDefaultMaxRedirects;  // when following: more is an ERedirectError
  // A GET sent on a reused connection that the server closes (or resets) before any byte
  // of a response arrives is sent once more on a new connection, as browsers do: a
  // server may close an idle connection just as the request goes out. false: that one
  // failure stands.
  bool retry_on_reused_close = false;
};

// Whether `status` is one that follow_redirects follows (when a Location comes with it).
bool IsFollowedRedirect(int status);

// A redirect that was followed.
struct Redirect {
  std::string status_line;
  std::string location;  // the Location value as received
};

// What a fetch saw of the exchange, for an evidence record: filled as far as the fetch
// got, also when it fails. Copyable.
struct FetchInfo {
  bool responded = false;  // a final response head was read; the fields below hold it
  int status = -1;
  std::string status_line;
  std::vector<Header> headers;           // of that response, in the order received
  std::string remote;                    // "ADDRESS:PORT" of the connection it came over
  std::chrono::milliseconds elapsed{0};  // from the start of the fetch to its end (or
                                         // to the head, when the fetch failed there)
  std::string final_url;                 // the URL last requested, when redirects were followed
  std::vector<Redirect> redirects;       // those followed, in order
};

// `text` read as a client with `options` reads it: ParseUrl with https when allowed and
// bracketed IPv6 literals unless the addresses are the window's. The command line's
// lanes key their URLs by it (ConnectionKey), so they group URLs exactly as the client
// keeps its connections. Throws what ParseUrl throws.
Url ReadUrl(std::string_view text, const HttpClientOptions& options);

class ResponseReader;
struct BodyFraming;

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();  // parks the open connection in the shared cache, or closes it
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One GET of `url` (code page 932 text exactly as typed). Expects `buffer` positioned at
  // its end (a fresh buffer); on success the body follows the old position and the
  // position stands behind it. Returns only for a final status 200-299 without Location,
  // its body read to the end. Throws the failure kinds of failures.h with their fixed
  // texts (EIdReadTimeout also when the check outlasts the options' check_deadline); after
  // a failure the buffer's content is undefined. Cookies of every response received are
  // kept, and the connection stays open when the server allows it. With
  // `follow_redirects`, a redirect status with a Location is followed instead (the
  // Location resolved against the URL it came from, its spaces and other bytes a request
  // target may not hold percent-encoded); a URL the chain reached before, a redirect past
  // `max_redirects`, a Location holding a control byte or leading to a scheme other than
  // http and https throws ERedirectError. https URLs, when allowed, also throw ETLSError.
  // A response of HTTP/1.0 ends its connection unless it says keep-alive (RFC 9112
  // section 9.3). `info`, when given, is reset and then filled.
  void FetchPage(std::string_view url, MemoryStream& buffer, FetchInfo* info = nullptr);
  // The same GET, with the body handed to `consumer` block by block as it arrives
  // (ResponseReader::ReadBody); the failures, the record and what is kept are the same.
  void FetchPage(std::string_view url, BodyConsumer& consumer, FetchInfo* info = nullptr);

 private:
  // The exchange of FetchPage; `read_body` reads the page's body.
  void Fetch(std::string_view url,
             const std::function<void(ResponseReader&, const BodyFraming&)>& read_body,
             FetchInfo* info);
  Seconds Now() const;
  std::string ChooseCookies(std::string_view host, std::string_view target);
  void StoreCookie(std::string_view header_value, std::string_view host);
  // The connection for `url`: the open one when it fits, else a parked one from the
  // shared cache, else a new one.
  Connection& ConnectionFor(const Url& url, Deadline deadline);
  // Parks the open connection in the shared cache when it may carry another request;
  // closes it otherwise.
  void Release();

  HttpClientOptions options_;
  std::shared_ptr<const TlsContext> tls_;  // got at the first https URL
  std::unique_ptr<Connection> connection_;
  CookieStore cookies_;
};

}  // namespace pagesentry
