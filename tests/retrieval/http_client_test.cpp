// The page fetch against a scripted loopback server: request heads compared byte for byte,
// judging, body delimiting on the wire, connection reuse, cookies and every failure kind.
#include "retrieval/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/failures.h"
#include "retrieval/socket.h"
#include "tests/retrieval/scripted_server.h"
#include "tests/support/cp932_literals.h"
#include "tests/support/outcome.h"

namespace pagesentry {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::Close;
using testing::ClosedPort;
using testing::Cp932;
using testing::Fails;
using testing::Ok;
using testing::Outcome;
using testing::Pause;
using testing::ReadRequest;
using testing::Script;
using testing::ScriptedServer;
using testing::Send;

class FakeClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override { return now; }
  std::chrono::system_clock::time_point now =
      std::chrono::sys_days{std::chrono::year{2026} / 12 / 15};
};

// "{port}" stands for the scripted server's port, "{closed}" for a port nobody listens on.
std::string Expand(std::string text, std::uint16_t port, std::uint16_t closed) {
  for (const auto& [name, value] : {std::pair<std::string, std::uint16_t>{"{port}", port},
                                    std::pair<std::string, std::uint16_t>{"{closed}", closed}}) {
    for (std::size_t at; (at = text.find(name)) != std::string::npos;) {
      text.replace(at, name.size(), std::to_string(value));
    }
  }
  return text;
}

// The request head the client must send.
std::string Req(std::string_view target, std::string_view host = "127.0.0.1:{port}",
                std::string_view cookie = {}) {
  std::string head = "GET ";
  head.append(target).append(" HTTP/1.1\r\nContent-Type: text/html\r\n");
  if (!host.empty()) head.append("Host: ").append(host).append("\r\n");
  head.append("Accept: text/html, */*\r\nUser-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n");
  if (!cookie.empty()) head.append("Cookie: ").append(cookie).append("\r\n");
  return head.append("\r\n");
}

// A 200 response with a Content-Length body and optional extra header lines.
std::string Ok200(std::string_view body, std::string_view headers = {}) {
  return "HTTP/1.1 200 OK\r\n" + std::string(headers) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Bytes that differ from block to block, so a misplaced block shows.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  return s;
}

std::string Chunked(std::string_view body, std::size_t chunk) {
  std::string out;
  char size[32];
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    const std::string_view piece = body.substr(at, chunk);
    snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out.append(size).append(piece).append("\r\n");
  }
  return out + "0\r\n\r\n";
}

Outcome Status(std::string line) { return {"EIdHTTPProtocolException", std::move(line)}; }

struct Fetch {
  std::string url;
  Outcome outcome;
  int advance_seconds = 0;   // moves the clock first
  int finished_scripts = 0;  // waits first until so many server scripts have ended
  std::string final_url{};   // where following redirects ended; empty: none followed
};

struct Case {
  std::string name;
  std::vector<Script> scripts;
  std::vector<Fetch> fetches;
  std::vector<std::string> requests;  // every request head the server must see
  int connections;
  std::chrono::milliseconds read_timeout = 5s;  // short, so that a fault shows quickly
  std::chrono::milliseconds check_deadline = kCheckDeadline;
  int max_redirects = -1;              // at least 0: redirects are followed, at most so many
  bool retry_on_reused_close = false;  // the command line's client
};

const std::string kRoot = "http://127.0.0.1:{port}/";
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found";
const std::string kHead16384 = "X: " + std::string(16380, 'a') + "\r\n";  // CR is byte 16384
const std::string kHead16385 = "X: " + std::string(16381, 'a') + "\r\n";

const Outcome kClosedEarly = Fails("EIdConnClosedGracefully", "Connection Closed Gracefully.");
const Outcome kNoAbsoluteUrl =
    Fails("EIdException", Cp932("URL が正しくありません。http:// で始まる URL を入力してください"));
const Outcome kBodyTooLarge =
    Fails("EStreamError", Cp932("メモリストリームの拡大中にメモリが足りなくなりました"));
const Outcome kReadTimeout = Fails("EIdReadTimeout", "Read Timeout");

// A script that sends `bytes` one at a time, `pause` after each: a server that never lets
// a read wait long.
Script Drip(std::string_view bytes, std::chrono::milliseconds pause) {
  Script script{ReadRequest()};
  for (const char c : bytes) {
    script.push_back(Send(std::string(1, c)));
    script.push_back(Pause(pause));
  }
  return script;
}

// Reading the URL, seen from the wire.
std::vector<Case> UrlCases() {
  const Script one_page = {ReadRequest(), Send(Ok200("page"))};
  return {
      {"HostWithoutPathRequestsRoot",
       {one_page},
       {{"http://127.0.0.1:{port}", Ok("page")}},
       {Req("/")},
       1},
      {"TargetByteForByte_BackslashesBlanksAndDoubleByteCharacters",
       {one_page},
       // 0x83 0x5C is one character whose second byte is a backslash: it stays.
       {{"http:\\\\127.0.0.1:{port}\\dir\\\x83\x5C %41?q=\x82\xA0 ", Ok("page")}},
       {Req("/dir/\x83\x5C %41?q=\x82\xA0 ")},
       1},
      {"FragmentNeverGoesOut",
       {one_page},
       {{kRoot + "p?q=1#part", Ok("page")}},
       {Req("/p?q=1")},
       1},
      {"UserInformationNeverGoesOut",
       {one_page},
       {{"http://user:secret@127.0.0.1:{port}/", Ok("page")}},
       {Req("/")},
       1},
      {"SchemeInCapitalsIsHttp",
       {one_page},
       {{"HTTP://127.0.0.1:{port}/", Ok("page")}},
       {Req("/")},
       1},
      {"UnknownSchemeWithPortIsFetchedAsHttp",
       {one_page},
       {{"gopher://127.0.0.1:{port}/x", Ok("page")}},
       {Req("/x")},
       1},
      {"PortWithLeadingZeroGoesIntoHostAsWritten",
       {one_page},
       {{"http://localhost:0{port}/", Ok("page")}},
       {Req("/", "localhost:0{port}")},
       1},
      {"HttpsFailsBeforeTraffic",
       {one_page},
       {{"https://127.0.0.1:{port}/",
         Fails("EIdIOHandlerPropInvalid", "IOHandler value is not valid")},
        {"hTTpS://127.0.0.1:{port}/",
         Fails("EIdIOHandlerPropInvalid", "IOHandler value is not valid")}},
       {},
       0},
      {"UnknownSchemeWithoutPortFails",
       {one_page},
       {{"ftp://127.0.0.1/x", Fails("EIdUnknownProtocol", "")}},
       {},
       0},
      {"PortTextNotANumber",
       {one_page},
       {{"http://127.0.0.1:8o/", Fails("EConvertError", Cp932("'8o' は整数ではありません"))}},
       {},
       0},
      {"NoAbsoluteUrlFailsBeforeTraffic",
       {one_page},
       {{"127.0.0.1:{port}/", kNoAbsoluteUrl}, {"", kNoAbsoluteUrl}},
       {},
       0},
      {"RefusedConnection",
       {},
       {{"http://127.0.0.1:{closed}/",
         Fails("EIdSocketError", "Socket Error # 10061\r\nConnection refused.")}},
       {},
       0},
      {"UnknownHost",
       {},
       {{"http://no-such-host.invalid/",
         Fails("EIdSocketError", "Socket Error # 11001\r\nHost not found.")}},
       {},
       0},
      {"HostWithANulIsNotCutShortForTheLookUp",
       {},
       {{std::string("http://127.0.0.1\0.invalid:{port}/", 33),
         Fails("EIdSocketError", "Socket Error # 11001\r\nHost not found.")}},
       {},
       0},
  };
}

// Judging.
std::vector<Case> JudgingCases() {
  return {
      {"Status204LeavesBufferEmpty",
       {{ReadRequest(), Send("HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n")}},
       {{kRoot, Ok("")}},
       {Req("/")},
       1},
      {"Interim100IsPassedOver",
       {{ReadRequest(), Send("HTTP/1.1 100 Continue\r\nX: y\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n" +
                             Ok200("page"))}},
       {{kRoot, Ok("page")}},
       {Req("/")},
       1},
      {"Status102Fails",
       {{ReadRequest(), Send("HTTP/1.1 102 Processing\r\n\r\n")}},
       {{kRoot, Status("HTTP/1.1 102 Processing")}},
       {Req("/")},
       1},
      {"RedirectsFailWithTheStatusLine",
       {{ReadRequest(),
         Send("HTTP/1.1 301 Moved Permanently\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n"),
         ReadRequest(), Send("HTTP/1.1 307 Temporary Redirect\r\nContent-Length: 0\r\n\r\n"),
         ReadRequest(), Send("HTTP/1.1 304 Not Modified\r\n\r\n"), ReadRequest(),
         Send(Ok200("page", "location: /elsewhere\r\n")), ReadRequest(), Send(kNotFound)}},
       {{kRoot, Status("HTTP/1.1 301 Moved Permanently")},
        {kRoot, Status("HTTP/1.1 307 Temporary Redirect")},
        {kRoot, Status("HTTP/1.1 304 Not Modified")},
        {kRoot, Status("HTTP/1.1 200 OK")},
        {kRoot, Status("HTTP/1.1 404 Not Found")}},
       {Req("/"), Req("/"), Req("/"), Req("/"), Req("/")},
       1},
      {"UnreadableStatusFails",
       {{ReadRequest(), Send("HTTP/1.1 OK 200\r\n\r\n")}},
       {{kRoot, Status("HTTP/1.1 OK 200")}},
       {Req("/")},
       1},
      {"HeadCutShortByCloseIsUndefined",
       {{ReadRequest(), Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n"), Close()}},
       {{kRoot, Fails("EIdException", "Undefined situation")}},
       {Req("/")},
       1},
      {"CloseBeforeStatusLine",
       {{ReadRequest(), Send("HTTP/1.1 200"), Close()}},
       {{kRoot, kClosedEarly}},
       {Req("/")},
       1},
  };
}

// Three bodies of 3 MB, by length, chunked and up to the close (a row of the delimiting
// cases, built only when its test runs). The bodies are moved into place: a braced list
// would copy each of them at every level of the table.
Case LargeBodiesArriveWhole() {
  const std::string big = Pattern(3'000'000);
  Case c{"LargeBodiesArriveWhole", {}, {}, {Req("/"), Req("/"), Req("/")}, 1};
  Script& script = c.scripts.emplace_back();
  script.push_back(ReadRequest());
  script.push_back(Send(Ok200(big)));
  script.push_back(ReadRequest());
  script.push_back(
      Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(big, 100'000)));
  script.push_back(ReadRequest());
  script.push_back(Send("HTTP/1.1 200 OK\r\n\r\n" + big));
  script.push_back(Close());
  for (int i = 0; i < 3; ++i) c.fetches.push_back({kRoot, Ok(big)});
  return c;
}

// Body delimiting on the wire.
std::vector<Case> DelimitingCases() {
  return {
      {"ChunkedInCapitalsWithExtensionsAndTrailer",
       {{ReadRequest(), Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: CHUNKED\r\n\r\n"
                             "5;name=value\r\nhello\r\nA ; x\r\n0123456789\r\n0\r\nT: 1\r\n\r\n")}},
       {{kRoot, Ok("hello0123456789")}},
       {Req("/")},
       1},
      {"ChunkedWinsOverContentLength",
       {{ReadRequest(),
         Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n"
              "5\r\nhello\r\n0\r\n\r\n")}},
       {{kRoot, Ok("hello")}},
       {Req("/")},
       1},
      {"ShortContentLengthSucceeds",
       {{ReadRequest(), Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"), Close()}},
       {{kRoot, Ok("short")}},
       {Req("/")},
       1},
      {"BodyUpToTheClose",
       {{ReadRequest(), Send("HTTP/1.1 200 OK\r\n\r\nall of it"), Close()}},
       {{kRoot, Ok("all of it")}},
       {Req("/")},
       1},
      {"ChunkedCutByCloseFails",
       {{ReadRequest(), Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"),
         Close()}},
       {{kRoot, kClosedEarly}},
       {Req("/")},
       1},
  };
}

// Lines and bounds against hostile servers.
std::vector<Case> BoundsCases() {
  std::string huge_head = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 70; ++i) huge_head += "X: " + std::string(16000, 'h') + "\r\n";
  huge_head += "\r\n";
  return {
      {"LineOf16384BytesPasses",
       {{ReadRequest(), Send("HTTP/1.1 200 OK\r\n" + kHead16384 + "Content-Length: 2\r\n\r\nok")}},
       {{kRoot, Ok("ok")}},
       {Req("/")},
       1},
      {"LineOf16385BytesFails",
       {{ReadRequest(), Send("HTTP/1.1 200 OK\r\n" + kHead16385 + "\r\n")}},
       {{kRoot, Fails("EIdReadLnMaxLineLengthExceeded", "Max line length exceeded.")}},
       {Req("/")},
       1},
      {"ChunkLineOf16385BytesFails",
       {{ReadRequest(), Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
                             std::string(16382, 'e') + "\r\nx\r\n0\r\n\r\n")}},
       {{kRoot, Fails("EIdReadLnMaxLineLengthExceeded", "Max line length exceeded.")}},
       {Req("/")},
       1},
      {"HeadBeyondOneMebibyteFails",
       {{ReadRequest(), Send(huge_head)}},
       {{kRoot, Fails("EIdException", "Response head too large.")}},
       {Req("/")},
       1},
      {"DeclaredLengthBeyondBoundFailsAtOnce",
       {{ReadRequest(), Send("HTTP/1.1 200 OK\r\nContent-Length: 1073741825\r\n\r\nabc")},
        {ReadRequest(),
         Send("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n")}},
       {{kRoot, kBodyTooLarge}, {kRoot, kBodyTooLarge}},
       {Req("/"), Req("/")},
       2},
      {"DeclaredLengthAtBoundIsReserved",
       {{ReadRequest(), Send("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\nabc"), Close()}},
       {{kRoot, Ok("abc")}},
       {Req("/")},
       1},
      {"ChunkSizesThatDoNotFitFailWithoutWrapping",
       {{ReadRequest(),
         Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000001\r\n")},
        {ReadRequest(), Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\n")},
        {ReadRequest(),
         Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7fffffffffffffff\r\n")}},
       {{kRoot, Fails("EIdException", "Invalid chunk size: \"10000000000000001\"")},
        {kRoot, Fails("EIdException", "Invalid chunk size: \"-1\"")},
        {kRoot, kBodyTooLarge}},
       {Req("/"), Req("/"), Req("/")},
       3},
      {"StallsAreStoppedByTheReadBound",
       {{ReadRequest(), Send("HTTP/1.1 200 OK\r\nContent-"), Pause(5s)},
        {ReadRequest(), Send("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"), Pause(5s)}},
       {{kRoot, kReadTimeout}, {kRoot, kReadTimeout}},
       {Req("/"), Req("/")},
       2,
       200ms},
      {"ADripFedResponseIsStoppedByTheCheckDeadline",
       {Drip(Ok200("ok"), 40ms)},
       {{kRoot, kReadTimeout}},
       {Req("/")},
       1,
       5s,
       300ms},
  };
}

// The connection.
std::vector<Case> ConnectionCases() {
  return {
      {"TwoChecksShareOneConnection",
       {{ReadRequest(), Send(Ok200("one")), ReadRequest(), Send(Ok200("two"))}},
       {{kRoot, Ok("one")}, {"http://127.0.0.1:{port}/x", Ok("two")}},
       {Req("/"), Req("/x")},
       1},
      {"HostLetterCaseIgnoredButAnotherHostCloses",
       {{ReadRequest(), Send(Ok200("one")), ReadRequest(), Send(Ok200("two"))},
        {ReadRequest(), Send(Ok200("three"))}},
       {{"http://LOCALHOST:{port}/", Ok("one")},
        {"http://localhost:{port}/", Ok("two")},
        {"http://127.0.0.1:{port}/", Ok("three")}},
       {Req("/", "LOCALHOST:{port}"), Req("/", "localhost:{port}"), Req("/")},
       2},
      {"ConnectionCloseIsObeyed",
       {{ReadRequest(), Send(Ok200("one", "Connection: Keep-Alive, CLOSE\r\n"))},
        {ReadRequest(), Send(Ok200("two"))}},
       {{kRoot, Ok("one")}, {kRoot, Ok("two")}},
       {Req("/"), Req("/")},
       2},
      {"IdleConnectionClosedByServerIsDroppedQuietly",
       {{ReadRequest(), Send(Ok200("one")), Close()}, {ReadRequest(), Send(Ok200("two"))}},
       {{kRoot, Ok("one")}, {kRoot, Ok("two"), 0, 1}},
       {Req("/"), Req("/")},
       2},
      {"ReusedConnectionClosedAfterRequestFailsOnce",
       {{ReadRequest(), Send(Ok200("one")), ReadRequest(), Close()},
        {ReadRequest(), Send(Ok200("three"))}},
       {{kRoot, Ok("one")}, {kRoot, kClosedEarly}, {kRoot, Ok("three")}},
       {Req("/"), Req("/"), Req("/")},
       2},
      // RFC 9112 section 9.3: an HTTP/1.0 response without keep-alive ends the
      // connection, even while the server has not closed it yet.
      {"AnHttp10ResponseWithoutKeepAliveEndsTheConnection",
       {{ReadRequest(), Send("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\none")},
        {ReadRequest(),
         Send("HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\ntwo"),
         ReadRequest(), Send("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nthree")}},
       {{kRoot, Ok("one")}, {kRoot, Ok("two")}, {kRoot, Ok("three")}},
       {Req("/"), Req("/"), Req("/")},
       2},
      // The command line's client sends a GET that met the close of a reused connection
      // once more, on a new one, when no byte of a response came; only then, and once.
      {"AReusedConnectionClosedBeforeAnyByteIsRetriedOnce",
       {{ReadRequest(), Send(Ok200("one")), ReadRequest(), Close()},
        {ReadRequest(), Send(Ok200("two"))}},
       {{kRoot, Ok("one")}, {kRoot, Ok("two")}},
       {Req("/"), Req("/"), Req("/")},
       2,
       5s,
       kCheckDeadline,
       -1,
       true},
      {"TheRetryIsMadeOnlyOnce",
       {{ReadRequest(), Send(Ok200("one")), ReadRequest(), Close()}, {ReadRequest(), Close()}},
       {{kRoot, Ok("one")}, {kRoot, kClosedEarly}},
       {Req("/"), Req("/"), Req("/")},
       2,
       5s,
       kCheckDeadline,
       -1,
       true},
      {"AResponseCutAfterItsFirstByteIsNotRetried",
       {{ReadRequest(), Send(Ok200("one")), ReadRequest(), Send("H"), Close()}},
       {{kRoot, Ok("one")}, {kRoot, kClosedEarly}},
       {Req("/"), Req("/")},
       1,
       5s,
       kCheckDeadline,
       -1,
       true},
      {"ANewConnectionClosedIsNotRetried",
       {{ReadRequest(), Close()}},
       {{kRoot, kClosedEarly}},
       {Req("/")},
       1,
       5s,
       kCheckDeadline,
       -1,
       true},
      {"FailingResponseKeepsTheConnection",
       {{ReadRequest(), Send(kNotFound), ReadRequest(),
         Send("HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nbad\r\n0\r\n\r\n"),
         ReadRequest(), Send(Ok200("page"))}},
       {{kRoot, Status("HTTP/1.1 404 Not Found")},
        {kRoot, Status("HTTP/1.1 500 Oops")},
        {kRoot, Ok("page")}},
       {Req("/"), Req("/"), Req("/")},
       1},
  };
}

// Cookies.
std::vector<Case> CookieCases() {
  return {
      {"CookiesOfAFailingResponseGoOutLater",
       {{ReadRequest(),
         Send("HTTP/1.1 404 Not Found\r\nSet-Cookie: a=1; path=/\r\nContent-Length: 0\r\n\r\n"),
         ReadRequest(), Send(Ok200("page"))}},
       {{kRoot, Status("HTTP/1.1 404 Not Found")}, {kRoot, Ok("page")}},
       {Req("/"), Req("/", "127.0.0.1:{port}", "a=1")},
       1},
      {"CookieWithoutPathIsNeverSent",
       {{ReadRequest(), Send(Ok200("one", "Set-Cookie: a=1\r\n")), ReadRequest(),
         Send(Ok200("two"))}},
       {{kRoot, Ok("one")}, {kRoot, Ok("two")}},
       {Req("/"), Req("/")},
       1},
      {"CookiesOfInterimResponsesCountAndGoOutByPath",
       {{ReadRequest(),
         Send("HTTP/1.1 100 Continue\r\nSet-Cookie: x=0; path=/\r\n\r\n" +
              Ok200("one",
                    "Set-Cookie: y=1; Path=/dir/\r\nSet-Cookie2: w=3; PATH=/d\r\n"
                    "Set-Cookie: z=2; path=/dir/x\r\nSet-Cookie: e=; path=/\r\n")),
         ReadRequest(), Send(Ok200("two"))}},
       {{kRoot, Ok("one")}, {"http://127.0.0.1:{port}/dir/page", Ok("two")}},
       {Req("/"), Req("/dir/page", "127.0.0.1:{port}", "y=1; w=3; x=0")},
       1},
      {"ExpiryFollowsTheClock",
       {{ReadRequest(),
         Send(Ok200("one",
                    "Set-Cookie: a=1; path=/; max-age=10\r\n"
                    "Set-Cookie: b=2; path=/; expires=Thu, 01-Jan-1970 00:00:00 GMT\r\n")),
         ReadRequest(), Send(Ok200("two")), ReadRequest(), Send(Ok200("three"))}},
       {{kRoot, Ok("one")}, {kRoot, Ok("two"), 9}, {kRoot, Ok("three"), 1}},
       {Req("/"), Req("/", "127.0.0.1:{port}", "a=1"), Req("/")},
       1},
      {"CookiesWithControlBytesNeverReachTheHead",
       {{ReadRequest(),
         Send(Ok200("one",
                    "Set-Cookie: sid=abc\rX-Injected: yes\0z; path=/\r\n"
                    "Set-Cookie: a\x7f=1; path=/\r\nSet-Cookie: ok=1; path=/\r\n"s)),
         ReadRequest(), Send(Ok200("two"))}},
       {{kRoot, Ok("one")}, {kRoot, Ok("two")}},
       {Req("/"), Req("/", "127.0.0.1:{port}", "ok=1")},
       1},
      {"AnAddressWrittenShortSetsCookiesForItselfOnly",
       {{ReadRequest(), Send(Ok200("one",
                                   "Set-Cookie: sid=abc; path=/; domain=.1\r\n"
                                   "Set-Cookie: own=1; path=/\r\n"
                                   "Set-Cookie: named=2; path=/; domain=127.1\r\n"))},
        {ReadRequest(), Send(Ok200("two"))},
        {ReadRequest(), Send(Ok200("three"))},
        {ReadRequest(), Send(Ok200("four"))}},
       {{"http://127.1:{port}/", Ok("one")},
        {"http://127.0.1:{port}/", Ok("two")},
        {"http://0177.0.0.1:{port}/", Ok("three")},
        {"http://127.1:{port}/", Ok("four")}},
       {Req("/", "127.1:{port}"), Req("/", "127.0.1:{port}"), Req("/", "0177.0.0.1:{port}"),
        Req("/", "127.1:{port}", "own=1; named=2")},
       4},
      {"CookieDomainMustFitTheHost",
       {{ReadRequest(),
         Send(Ok200("one",
                    "Set-Cookie: a=1; path=/; domain=127.0.0.1\r\n"
                    "Set-Cookie: b=2; path=/; domain=.0.0.1\r\n")),
         ReadRequest(), Send(Ok200("two"))},
        {ReadRequest(), Send(Ok200("three"))}},
       {{kRoot, Ok("one")}, {kRoot, Ok("two")}, {"http://localhost:{port}/", Ok("three")}},
       {Req("/"), Req("/", "127.0.0.1:{port}", "a=1"), Req("/", "localhost:{port}")},
       2},
  };
}

// A row of the tables above, built when its test runs rather than held as a parameter:
// GoogleTest copies every parameter several times when it registers the tests, in every
// process, and ctest starts one process per test; with megabytes of bodies in a row that
// was most of the suite's time.
struct CaseRow {
  std::string name;
  std::function<Case()> make;
};

void PrintTo(const CaseRow& row, std::ostream* os) { *os << row.name; }

// Every row of `table`, then the rows `large` names, each built by its own function.
std::vector<CaseRow> Rows(std::vector<Case> (*table)(),
                          std::vector<std::pair<std::string, Case (*)()>> large = {}) {
  std::vector<CaseRow> rows;
  const std::vector<Case> cases = table();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    rows.push_back({cases[i].name, [table, i] { return table()[i]; }});
  }
  for (auto& [name, make] : large) rows.push_back({std::move(name), make});
  return rows;
}

class FetchPageTest : public ::testing::TestWithParam<CaseRow> {};

TEST_P(FetchPageTest, FollowsTheScript) {
  const Case c = GetParam().make();
  ScriptedServer server(c.scripts);
  ClosedPort closed;
  FakeClock clock;
  HttpClientOptions options{c.read_timeout, kConnectTimeout, &clock, c.check_deadline};
  options.follow_redirects = c.max_redirects >= 0;
  options.max_redirects = c.max_redirects;
  options.retry_on_reused_close = c.retry_on_reused_close;
  HttpClient client(options);
  for (std::size_t i = 0; i < c.fetches.size(); ++i) {
    const Fetch& fetch = c.fetches[i];
    clock.now += std::chrono::seconds(fetch.advance_seconds);
    if (fetch.finished_scripts > 0) {
      ASSERT_TRUE(server.WaitForFinishedScripts(fetch.finished_scripts));
    }
    MemoryStream buffer;
    Outcome got;
    FetchInfo info;
    try {
      client.FetchPage(Expand(fetch.url, server.Port(), closed.Port()), buffer, &info);
      got = Ok(std::string(buffer.View()));
      EXPECT_EQ(buffer.Position(), buffer.Size());
      EXPECT_TRUE(info.status >= 200 && info.status <= 299) << "fetch " << i;
      EXPECT_EQ(info.remote, "127.0.0.1:" + std::to_string(server.Port())) << "fetch " << i;
    } catch (const Exception& e) {
      got = {e.Kind(), Expand(e.Message(), server.Port(), 0)};
    }
    EXPECT_EQ(got, (Outcome{fetch.outcome.kind, Expand(fetch.outcome.text, server.Port(), 0)}))
        << "fetch " << i;
    EXPECT_EQ(info.final_url, Expand(fetch.final_url, server.Port(), 0)) << "fetch " << i;
  }
  std::vector<std::string> expected;
  for (const std::string& r : c.requests) expected.push_back(Expand(r, server.Port(), 0));
  EXPECT_EQ(server.Requests(), expected);
  EXPECT_EQ(server.Connections(), c.connections);
}

const auto kCaseName = [](const auto& row) { return row.param.name; };
INSTANTIATE_TEST_SUITE_P(Url, FetchPageTest, ::testing::ValuesIn(Rows(UrlCases)), kCaseName);
INSTANTIATE_TEST_SUITE_P(Judging, FetchPageTest, ::testing::ValuesIn(Rows(JudgingCases)),
                         kCaseName);
INSTANTIATE_TEST_SUITE_P(Delimiting, FetchPageTest,
                         ::testing::ValuesIn(Rows(DelimitingCases, {{"LargeBodiesArriveWhole",
                                                                     LargeBodiesArriveWhole}})),
                         kCaseName);
INSTANTIATE_TEST_SUITE_P(Bounds, FetchPageTest, ::testing::ValuesIn(Rows(BoundsCases)), kCaseName);
INSTANTIATE_TEST_SUITE_P(Connection, FetchPageTest, ::testing::ValuesIn(Rows(ConnectionCases)),
                         kCaseName);
INSTANTIATE_TEST_SUITE_P(Cookies, FetchPageTest, ::testing::ValuesIn(Rows(CookieCases)), kCaseName);

// A redirect answer with a body, so that reading it away for the next request shows.
std::string Moved(std::string_view status_line, std::string_view location,
                  std::string_view headers = {}) {
  return std::string(status_line) + "\r\nLocation: " + std::string(location) + "\r\n" +
         std::string(headers) + "Content-Length: 5\r\n\r\nmoved";
}

// Following redirects (the command line's -L): every status that is followed, every form
// of Location, cookies set on the way, and the chains that must end in a failure.
std::vector<Case> RedirectCases() {
  const std::string loop = "Redirect loop: the chain leads back to ";
  return {
      {"EveryFollowedStatusAndEveryFormOfLocation",
       {{ReadRequest(), Send(Moved("HTTP/1.1 301 Moved Permanently", "/a/b")), ReadRequest(),
         Send(Moved("HTTP/1.1 302 Found", "c")), ReadRequest(),
         Send(Moved("HTTP/1.1 303 See Other", "../d?x")), ReadRequest(),
         Send(Moved("HTTP/1.1 307 Temporary Redirect", "?y#frag")), ReadRequest(),
         Send(Moved("HTTP/1.1 308 Permanent Redirect", "http://localhost:{port}/e"))},
        {ReadRequest(), Send(Ok200("landed"))}},
       {{kRoot, Ok("landed"), 0, 0, "http://localhost:{port}/e"}},
       {Req("/"), Req("/a/b"), Req("/a/c"), Req("/d?x"), Req("/d?y"),
        Req("/e", "localhost:{port}")},
       2,
       5s,
       kCheckDeadline,
       10},
      {"CookiesSetAlongTheChainAreSentOnIt",
       {{ReadRequest(), Send(Moved("HTTP/1.1 302 Found", "/login", "Set-Cookie: s=1; path=/\r\n")),
         ReadRequest(), Send(Moved("HTTP/1.1 302 Found", "/home", "Set-Cookie: t=2; path=/\r\n")),
         ReadRequest(), Send(Ok200("home"))}},
       {{kRoot, Ok("home"), 0, 0, kRoot + "home"}},
       {Req("/"), Req("/login", "127.0.0.1:{port}", "s=1"),
        Req("/home", "127.0.0.1:{port}", "s=1; t=2")},
       1,
       5s,
       kCheckDeadline,
       10},
      // Regression: the next hop went into the close of an HTTP/1.0 server that said
      // nothing of keep-alive, and failed as a connection closed early.
      {"AnHttp10RedirectIsFollowedOnANewConnection",
       {{ReadRequest(), Send(Moved("HTTP/1.0 302 Found", "/b")), Pause(50ms), Close()},
        {ReadRequest(), Send(Ok200("b"))}},
       {{kRoot, Ok("b"), 0, 0, kRoot + "b"}},
       {Req("/"), Req("/b")},
       2,
       5s,
       kCheckDeadline,
       10},
      {"ALoopFails",
       {{ReadRequest(), Send(Moved("HTTP/1.1 302 Found", "/a")), ReadRequest(),
         Send(Moved("HTTP/1.1 302 Found", "http://127.0.0.1:{port}/"))}},
       {{kRoot, Fails("ERedirectError", loop + kRoot), 0, 0, kRoot}},
       {Req("/"), Req("/a")},
       1,
       5s,
       kCheckDeadline,
       10},
      {"OneRedirectTooManyFails",
       {{ReadRequest(), Send(Moved("HTTP/1.1 301 Moved", "/1")), ReadRequest(),
         Send(Moved("HTTP/1.1 301 Moved", "/2")), ReadRequest(),
         Send(Moved("HTTP/1.1 301 Moved", "/3"))}},
       {{kRoot, Fails("ERedirectError", "Too many redirects: more than 2 followed"), 0, 0,
         kRoot + "2"}},
       {Req("/"), Req("/1"), Req("/2")},
       1,
       5s,
       kCheckDeadline,
       2},
      // A redirect without a Location, and statuses that are no redirect to follow, stay
      // failures with their status line, as without following; the connection carries on.
      {"WhatIsNotFollowedFailsWithTheStatusLine",
       {{ReadRequest(), Send("HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n"), ReadRequest(),
         Send(Moved("HTTP/1.1 300 Multiple Choices", "/a")), ReadRequest(),
         Send(Moved("HTTP/1.1 200 OK", "/a"))}},
       {{kRoot, Status("HTTP/1.1 302 Found")},
        {kRoot, Status("HTTP/1.1 300 Multiple Choices")},
        {kRoot, Status("HTTP/1.1 200 OK")}},
       {Req("/"), Req("/"), Req("/")},
       1,
       5s,
       kCheckDeadline,
       10},
  };
}

INSTANTIATE_TEST_SUITE_P(Redirects, FetchPageTest, ::testing::ValuesIn(Rows(RedirectCases)),
                         [](const auto& row) { return row.param.name; });

// What a Location becomes in the next request line: bytes a request target may not hold
// percent-encoded, control bytes and schemes other than http and https refused.
TEST(FetchPage, RedirectLocationsGoOutEncodedOrFail) {
  const std::string bad_scheme = "redirect to an unsupported scheme: ";
  const std::string control = "redirect to a Location holding the control byte 0x";
  struct Row {
    std::string location;
    std::string target;  // the next request's target; empty: the check fails with `failure`
    Outcome failure{};
  };
  const Row rows[] = {
      {"/a b", "/a%20b"},
      {"/q?x=\"<>^`{|}\"", "/q?x=%22%3C%3E%5E%60%7B%7C%7D%22"},
      {"/\xC3\xA9/%41?a=%20&b=[1]~'*", "/%C3%A9/%41?a=%20&b=[1]~'*"},
      // A double-byte character whose second byte is a backslash stays one character.
      {"/\x83\x5C", "/%83%5C"},
      {"/echo?a b HTTP/1.0", "/echo?a%20b%20HTTP/1.0"},
      {"HTTP://127.0.0.1:{port}/up", "/up"},
      {"/echo?a b HTTP/1.0\tX", "", Fails("ERedirectError", control + "09")},
      {"/a\0b"s, "", Fails("ERedirectError", control + "00")},
      {"/\x1b[31m", "", Fails("ERedirectError", control + "1B")},
      {"/x\x7f", "", Fails("ERedirectError", control + "7F")},
      {"ftp://127.0.0.1:{port}/x", "", Fails("ERedirectError", bad_scheme + "ftp")},
      {"FTP://127.0.0.1:{port}/x", "", Fails("ERedirectError", bad_scheme + "ftp")},
      {"gopher://127.0.0.1:{port}/", "", Fails("ERedirectError", bad_scheme + "gopher")},
      {"file://127.0.0.1:{port}/etc/passwd", "", Fails("ERedirectError", bad_scheme + "file")},
      {"javascript:alert(1)", "", Fails("ERedirectError", bad_scheme + "javascript")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.location);
    ScriptedServer server({{ReadRequest(), Send(Moved("HTTP/1.1 302 Found", row.location)),
                            ReadRequest(), Send(Ok200("landed"))}});
    HttpClientOptions options;
    options.follow_redirects = true;
    HttpClient client(options);
    MemoryStream buffer;
    Outcome got = Ok("landed");
    try {
      client.FetchPage("http://127.0.0.1:" + std::to_string(server.Port()) + "/", buffer);
    } catch (const Exception& e) {
      got = {e.Kind(), e.Message()};
    }
    if (row.target.empty()) {
      EXPECT_EQ(got, row.failure);
      EXPECT_EQ(server.Requests().size(), 1u);
      continue;
    }
    EXPECT_EQ(got, Ok("landed"));
    ASSERT_EQ(server.Requests().size(), 2u);
    EXPECT_TRUE(server.Requests()[1].starts_with("GET " + row.target + " HTTP/1.1\r\n"))
        << server.Requests()[1];
  }
}

TEST(FetchPage, RecordsTheFinalExchange) {
  ScriptedServer server(
      {{ReadRequest(), Send("HTTP/1.1 404 Not Found\r\nserver: test/1\r\nContent-Type: text/html"
                            "\r\nContent-Length: 9\r\n\r\nnot found")}});
  HttpClient client;
  MemoryStream buffer;
  FetchInfo info;
  info.final_url = "left over";
  EXPECT_THROW(
      client.FetchPage("http://127.0.0.1:" + std::to_string(server.Port()) + "/x", buffer, &info),
      EIdHTTPProtocolException);
  EXPECT_TRUE(info.responded);
  EXPECT_EQ(info.status, 404);
  EXPECT_EQ(info.status_line, "HTTP/1.1 404 Not Found");
  ASSERT_EQ(info.headers.size(), 3u);
  EXPECT_EQ(info.headers[0].name, "server");
  EXPECT_EQ(info.headers[0].value, "test/1");
  EXPECT_EQ(info.remote, "127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_TRUE(info.final_url.empty());
  EXPECT_TRUE(info.redirects.empty());
}

TEST(FetchPage, AnotherPortClosesTheConnection) {
  ScriptedServer first(
      {{ReadRequest(), Send(Ok200("one"))}, {ReadRequest(), Send(Ok200("three"))}});
  ScriptedServer second({{ReadRequest(), Send(Ok200("two"))}});
  HttpClient client;
  for (const auto* server : {&first, &second, &first}) {
    MemoryStream buffer;
    client.FetchPage("http://127.0.0.1:" + std::to_string(server->Port()) + "/", buffer);
  }
  EXPECT_EQ(first.Connections(), 2);
  EXPECT_EQ(second.Connections(), 1);
}

// Clients that share a cache, one after another as the fetch lanes use them: the second
// takes the connection the first parked, unless the server said it would close it,
// closed it while it waited, or it waited too long.
TEST(ConnectionCache, TheNextClientTakesAParkedConnectionWhenTheServerKeepsIt) {
  const struct {
    const char* name;
    std::string first_response;
    std::chrono::milliseconds wait;      // between the two clients
    std::chrono::milliseconds max_idle;  // the cache's bound on idle time
    bool server_closes_while_idle = false;
    int connections;  // the server sees
  } rows[] = {
      {"kept alive", Ok200("one"), 0ms, kMaxIdleTime, false, 1},
      {"Connection: close", Ok200("one", "Connection: close\r\n"), 0ms, kMaxIdleTime, false, 2},
      {"HTTP/1.0 without keep-alive", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\none", 0ms,
       kMaxIdleTime, false, 2},
      {"closed by the server while parked", Ok200("one"), 100ms, kMaxIdleTime, true, 2},
      {"idle too long", Ok200("one"), 20ms, 10ms, false, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Script first = {ReadRequest(), Send(row.first_response)};
    if (row.server_closes_while_idle) {
      first.push_back(Pause(20ms));
      first.push_back(Close());
    } else {
      first.push_back(ReadRequest());
      first.push_back(Send(Ok200("two")));
    }
    ScriptedServer server({first, {ReadRequest(), Send(Ok200("two"))}});
    ConnectionCache cache(8, row.max_idle);
    HttpClientOptions options;
    options.shared_connections = &cache;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/";
    for (const std::string_view body : {"one", "two"}) {
      {
        HttpClient client(options);
        MemoryStream buffer;
        client.FetchPage(url, buffer);
        EXPECT_EQ(buffer.View(), body);
      }  // parks the connection, or closes it
      std::this_thread::sleep_for(row.wait);
    }
    EXPECT_EQ(server.Connections(), row.connections);
  }
}

// A look-up that answers only once it is let go, for names that take long to find. It
// lives until its last waiting look-up has finished.
class Gate {
 public:
  void Open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  static LookUp SlowLookUp(const std::shared_ptr<Gate>& gate, std::vector<IpAddress> answer) {
    return [gate, answer](const std::string&, int) {
      std::unique_lock lock(gate->mutex_);
      gate->opened_.wait(lock, [&] { return gate->open_; });
      return answer;
    };
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// A loopback listener that never accepts, its queue filled: the kernel then drops further
// connection attempts, so a connect to it waits until its bound runs out.
class Unanswered {
 public:
  Unanswered() : listener_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
    listen(listener_, 0);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    for (int i = 0; i < 4; ++i) {
      fillers_.push_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
      connect(fillers_.back(), reinterpret_cast<sockaddr*>(&address), length);
    }
  }
  ~Unanswered() {
    for (const int fd : fillers_) close(fd);
    close(listener_);
  }
  Unanswered(const Unanswered&) = delete;
  Unanswered& operator=(const Unanswered&) = delete;
  std::uint16_t Port() const { return port_; }

 private:
  int listener_;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

TEST(FetchPage, LookUpsAndConnectsAreBounded) {
  const std::vector<IpAddress> loopback = {*NumericAddress("127.0.0.1")};
  struct Row {
    const char* name;
    bool slow_look_up;  // else the connect is what takes long
    std::chrono::milliseconds connect_timeout;
    std::chrono::milliseconds check_deadline;
    Outcome outcome;
  };
  const Row rows[] = {
      {"connect past its bound", false, 200ms, 0ms,
       Fails("EIdSocketError", "Socket Error # 10060\r\nConnection timed out.")},
      {"connect past the check's deadline", false, 30s, 200ms, kReadTimeout},
      {"look-up past the connect bound", true, 200ms, 0ms,
       Fails("EIdSocketError", "Socket Error # 11001\r\nHost not found.")},
      {"look-up past the check's deadline", true, 30s, 200ms, kReadTimeout},
  };
  for (const Row& row : rows) {
    Unanswered unanswered;
    const auto gate = std::make_shared<Gate>();
    HttpClientOptions options;
    options.connect_timeout = row.connect_timeout;
    options.check_deadline = row.check_deadline;
    options.look_up = Gate::SlowLookUp(gate, loopback);
    HttpClient client(options);
    const std::string host = row.slow_look_up ? "slow.test" : "127.0.0.1";
    MemoryStream buffer;
    Outcome got;
    try {
      client.FetchPage("http://" + host + ":" + std::to_string(unanswered.Port()) + "/", buffer);
    } catch (const Exception& e) {
      got = {e.Kind(), e.Message()};
    }
    gate->Open();
    EXPECT_EQ(got, row.outcome) << row.name;
  }
}

TEST(FetchPage, NamesGoToTheLookUp) {
  ScriptedServer server({{ReadRequest(), Send(Ok200("page"))}});
  HttpClientOptions options;
  options.look_up = [](const std::string& host, int) -> std::vector<IpAddress> {
    if (host == "pagesentry.test") return {*NumericAddress("127.0.0.1")};
    return {};
  };
  HttpClient client(options);
  MemoryStream buffer;
  client.FetchPage("http://pagesentry.test:" + std::to_string(server.Port()) + "/", buffer);
  EXPECT_EQ(buffer.View(), "page");
  EXPECT_EQ(
      server.Requests(),
      (std::vector<std::string>{Expand(Req("/", "pagesentry.test:{port}"), server.Port(), 0)}));
}

// A bracketed IPv6 literal: the connection goes to ::1, the Host header keeps the brackets
// (and leaves the default port out), and the evidence names the address in brackets.
TEST(FetchPage, ReachesAnIPv6LiteralInBrackets) {
  if (!testing::HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 on the loopback interface";
  ScriptedServer server({{ReadRequest(), Send(Ok200("one")), ReadRequest(), Send(Ok200("two"))}},
                        testing::Loopback::kIPv6);
  HttpClient client({.addresses = AddressUse::kAny});
  const std::string port = std::to_string(server.Port());
  MemoryStream first;
  MemoryStream second;
  FetchInfo info;
  client.FetchPage("http://[::1]:" + port + "/a", first, &info);
  // Another spelling of the same address and port: the same connection.
  client.FetchPage("http://[0:0::1]:" + port + "/b", second);
  EXPECT_EQ(first.View(), "one");
  EXPECT_EQ(second.View(), "two");
  EXPECT_EQ(info.remote, "[::1]:" + port);
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(server.Requests(),
            (std::vector<std::string>{Expand(Req("/a", "[::1]:{port}"), server.Port(), 0),
                                      Expand(Req("/b", "[0:0::1]:{port}"), server.Port(), 0)}));
}

// Which of a name's addresses each AddressUse connects to. The look-up answers as the
// system's would, in its order: a name's addresses where nothing listens come first, so
// only a client that goes on to the next address reaches the server.
TEST(FetchPage, TriesTheAddressesItMayUseInTurn) {
  if (!testing::HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 on the loopback interface";
  // A connection each for the rows that reach them.
  ScriptedServer v4(std::vector<Script>(3, {ReadRequest(), Send(Ok200("v4"))}));
  ScriptedServer v6(std::vector<Script>(2, {ReadRequest(), Send(Ok200("v6"))}),
                    testing::Loopback::kIPv6);
  // "only6.test" has ::1 alone, "both.test" ::1 then 127.0.0.1, "twice4.test" 127.0.0.2
  // (where nothing listens) then 127.0.0.1.
  const LookUp look_up = [](const std::string& host, int family) {
    std::vector<IpAddress> found;
    for (const char* address : host == "only6.test" ? std::vector<const char*>{"::1"}
                               : host == "both.test"
                                   ? std::vector<const char*>{"::1", "127.0.0.1"}
                                   : std::vector<const char*>{"127.0.0.2", "127.0.0.1"}) {
      const IpAddress ip = *NumericAddress(address);
      if (family == AF_UNSPEC || ip.family == family) found.push_back(ip);
    }
    return found;
  };
  const Outcome kNoSuchHost = Fails("EIdSocketError", "Socket Error # 11001\r\nHost not found.");
  const Outcome kRefused = Fails("EIdSocketError", "Socket Error # 10061\r\nConnection refused.");
  struct Row {
    AddressUse use;
    std::string url;  // "{4}" and "{6}": the ports of the servers on 127.0.0.1 and ::1
    Outcome outcome;
  };
  const Row rows[] = {
      {AddressUse::kAny, "http://only6.test:{6}/", Ok("v6")},
      {AddressUse::kAny, "http://both.test:{4}/", Ok("v4")},
      {AddressUse::kAny, "http://twice4.test:{4}/", Ok("v4")},
      {AddressUse::kIPv4, "http://only6.test:{6}/", kNoSuchHost},
      {AddressUse::kIPv4, "http://both.test:{4}/", Ok("v4")},
      {AddressUse::kIPv6, "http://both.test:{4}/", kRefused},
      {AddressUse::kIPv6, "http://only6.test:{6}/", Ok("v6")},
      // The window's client: the first IPv4 address only, and no IPv6 literal.
      {AddressUse::kFirstIPv4, "http://twice4.test:{4}/", kRefused},
      {AddressUse::kFirstIPv4, "http://only6.test:{6}/", kNoSuchHost},
      {AddressUse::kFirstIPv4, "http://[::1]:{6}/",
       Fails("EConvertError", Cp932("':1]:{6}' は整数ではありません"))},
      // A literal of the family left out fails with its own text.
      {AddressUse::kIPv4, "http://[::1]:{6}/",
       Fails("EIdSocketError", "::1 is an IPv6 address, and --ipv4 allows IPv4 only")},
      {AddressUse::kIPv6, "http://127.1:{4}/",
       Fails("EIdSocketError", "127.0.0.1 is an IPv4 address, and --ipv6 allows IPv6 only")},
  };
  const auto ports = [&](std::string text) {
    for (const auto& [mark, port] : {std::pair{"{4}", v4.Port()}, std::pair{"{6}", v6.Port()}}) {
      for (std::size_t at; (at = text.find(mark)) != std::string::npos;) {
        text.replace(at, 3, std::to_string(port));
      }
    }
    return text;
  };
  for (const Row& row : rows) {
    HttpClient client({.look_up = look_up, .addresses = row.use});
    MemoryStream buffer;
    Outcome got;
    try {
      client.FetchPage(ports(row.url), buffer);
      got = Ok(std::string(buffer.View()));
    } catch (const Exception& e) {
      got = {e.Kind(), e.Message()};
    }
    Outcome expected = row.outcome;
    expected.text = ports(expected.text);
    EXPECT_EQ(got, expected) << row.url << " under AddressUse " << static_cast<int>(row.use);
  }
}

TEST(Socket, TheDeadlineEndsReadsEvenWhenBytesWait) {
  // A server that always has bytes ready never lets a read wait, so the deadline must be
  // looked at before every read.
  ScriptedServer server({{Send("0123456789"), Pause(5s)}});
  SocketBounds bounds;
  bounds.connect = bounds.io = 5s;
  Socket socket("127.0.0.1", server.Port(), bounds);
  char byte = 0;
  ASSERT_EQ(socket.Read({&byte, 1}), 1u);
  socket.SetDeadline(std::chrono::steady_clock::now());
  EXPECT_THROW(socket.Read({&byte, 1}), EIdReadTimeout);
  EXPECT_THROW(socket.SendAll("x"), EIdReadTimeout);
  socket.SetDeadline(std::nullopt);
  EXPECT_EQ(socket.Read({&byte, 1}), 1u);
}

TEST(FetchPage, BodyGoesBehindThePositionOfTheBuffer) {
  ScriptedServer server({{ReadRequest(), Send(Ok200("body"))}});
  HttpClient client;
  MemoryStream buffer;
  buffer.Write("head:");
  client.FetchPage("http://127.0.0.1:" + std::to_string(server.Port()) + "/", buffer);
  EXPECT_EQ(buffer.View(), "head:body");
  EXPECT_EQ(buffer.Position(), 9u);
}

}  // namespace
}  // namespace pagesentry
