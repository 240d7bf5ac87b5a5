// https against a real nginx on loopback whose certificates come from throw-away CAs made
// for the run: verification of DNS names and IP addresses and every way it fails, pages
// byte for byte over one reused TLS connection, redirects between http and https, and
// connections and sessions carried from client to client by a shared cache, never across
// a TLS setting or a host name.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/failures.h"
#include "base/memory_stream.h"
#include "retrieval/http_client.h"
#include "tests/retrieval/nginx_server.h"
#include "tests/retrieval/test_ca.h"

namespace pagesentry {
namespace {

using tests::NginxServer;
using tests::TestCa;

// The TLS servers, by index into the nginx's sites.
enum Site { kDnsName, kIpAddress, kWrongName, kUnknownCa, kExpired, kNameAndAddress };

// Each TLS server and the plain one share one document root, so this body is expected from
// whichever of them answers /plain.html. The CRLF at its end would expose a client that alters
// line ends.
constexpr std::string_view kPage = "<html><body>over tls</body></html>\r\n";

// Bytes that differ from record to record, so a lost or repeated TLS record shows.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  // The step of 7 runs through all 26 letters before repeating: i = 0, 1, 2 give a, h, o, and i =
  // 26 gives a again. The quotient adds one more letter every 16381 bytes. Text displaced by a
  // full TLS record of 16384 bytes is therefore off by 3 or 4 letters at each position (16384 * 7
  // % 26 = 2, plus 1 or 2 from the quotient), so no byte after a lost record matches by chance.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 16381) % 26);
  return s;
}

// One nginx and two CAs are made once and shared by the tests of this suite, and so is the access
// log. A test that looks up its requests there must give each of them a query string not used
// elsewhere in the suite, because nginx ignores it for a static file but logs it.
class NginxTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A failure is kept as text here and reported by SetUp, so each test fails with the reason
    // nginx or a CA could not be made.
    try {
      ca_ = std::make_unique<TestCa>("Pagesentry Test CA");
      other_ca_ = std::make_unique<TestCa>("Unknown Test CA");
      server_ = std::make_unique<NginxServer>(std::vector<tests::TlsSite>{
          ca_->Issue("dns", "DNS:localhost"),
          ca_->Issue("ip", "IP:127.0.0.1"),
          ca_->Issue("wrong", "DNS:wrong.example"),
          other_ca_->Issue("unknown", "DNS:localhost,IP:127.0.0.1"),
          ca_->Issue("expired", "DNS:localhost,IP:127.0.0.1", true),
          ca_->Issue("both", "DNS:localhost,IP:127.0.0.1"),
      });
      server_->WritePage("plain.html", kPage);
      // 8 MiB is 8388608 bytes, at least 512 TLS records of at most 16384 bytes each.
      // PagesArriveWholeOverOneConnection builds its expected text with the same size, so the two
      // must change together.
      server_->WritePage("large.html", Pattern(8u << 20));
    } catch (const std::exception& e) {
      // The server may already be running when WritePage throws. SetUp takes a non-null server_ as
      // the sign that everything is ready, so it has to be cleared here.
      server_.reset();
      start_failure_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    // nginx stops before the CAs whose certificate and key files its configuration names are
    // released.
    server_.reset();
    ca_.reset();
    other_ca_.reset();
  }
  void SetUp() override {
    // A fatal failure in SetUp makes googletest skip the test body, which is why the tests use
    // server_ without checking it.
    if (!server_) FAIL() << "cannot start nginx: " << start_failure_;
  }

  // With an empty ca_file the system's own anchors decide; the system-CA rows rely on that.
  // Verification is left at its default, and tests that want it off change the result.
  static HttpClientOptions Https(std::string ca_file) {
    HttpClientOptions options;
    options.allow_https = true;
    options.tls.ca_file = std::move(ca_file);
    return options;
  }
  // Site picks the port and with it the certificate, while host is what the client has to verify,
  // so a test can pair them in mismatched ways. The path must begin with "/".
  static std::string Url(Site site, std::string_view host, std::string_view path) {
    return "https://" + std::string(host) + ":" + std::to_string(server_->TlsPort(site)) +
           std::string(path);
  }

  // Static because googletest makes a new fixture object for each test, while these have to last
  // for the whole suite.
  static std::unique_ptr<TestCa> ca_;
  static std::unique_ptr<TestCa> other_ca_;
  static std::unique_ptr<NginxServer> server_;
  static std::string start_failure_;
};

std::unique_ptr<TestCa> NginxTlsTest::ca_;
std::unique_ptr<TestCa> NginxTlsTest::other_ca_;
std::unique_ptr<NginxServer> NginxTlsTest::server_;
std::string NginxTlsTest::start_failure_;

TEST_F(NginxTlsTest, VerifiesNamesAddressesAndTrust) {
  enum Trust { kTestCa, kSystemOnly, kMissingFile, kAnything };
  struct Row {
    const char* name;
    Site site;
    const char* host;
    Trust trust;
    const char* failure;  // the start of the ETLSError's text; nullptr: the page arrives
  };
  const Row rows[] = {
      {"a DNS name", kDnsName, "localhost", kTestCa, nullptr},
      {"an IP address", kIpAddress, "127.0.0.1", kTestCa, nullptr},
      {"an IP address written short", kIpAddress, "127.1", kTestCa, nullptr},
      {"a name's certificate for an address", kDnsName, "127.0.0.1", kTestCa,
       "TLS error: IP address mismatch"},
      {"an address's certificate for a name", kIpAddress, "localhost", kTestCa,
       "TLS error: host name mismatch"},
      {"a wrong name", kWrongName, "localhost", kTestCa, "TLS error: host name mismatch"},
      {"an unknown CA", kUnknownCa, "localhost", kTestCa,
       "TLS error: certificate verify failed: unable to get local issuer certificate"},
      {"the system's CAs alone", kDnsName, "localhost", kSystemOnly,
       "TLS error: certificate verify failed: unable to get local issuer certificate"},
      {"an expired certificate", kExpired, "localhost", kTestCa,
       "TLS error: certificate verify failed: certificate has expired"},
      {"a CA file that is missing", kDnsName, "localhost", kMissingFile,
       "TLS error: cannot read CA file /nonexistent/ca.pem: No such file or directory"},
      {"no verification asked for", kUnknownCa, "localhost", kAnything, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // kSystemOnly and kAnything both leave the CA file empty; what separates them is the verify
    // flag set below.
    HttpClientOptions options = Https(row.trust == kTestCa        ? ca_->Certificate()
                                      : row.trust == kMissingFile ? "/nonexistent/ca.pem"
                                                                  : "");
    options.tls.verify = row.trust != kAnything;
    HttpClient client(options);
    MemoryStream buffer;
    try {
      client.FetchPage(Url(row.site, row.host, "/plain.html"), buffer);
      EXPECT_EQ(row.failure, nullptr) << "the page arrived";
      EXPECT_EQ(buffer.View(), kPage);
    } catch (const Exception& e) {
      // ASSERT rather than EXPECT, since starts_with below must not be given a null pointer. It
      // ends the whole test, not just this row.
      ASSERT_NE(row.failure, nullptr) << e.Kind() << ": " << e.Message();
      EXPECT_STREQ(e.Kind(), "ETLSError");
      EXPECT_TRUE(e.Message().starts_with(row.failure)) << e.Message();
    }
  }
}

// The system's anchors are found where OpenSSL's default paths name them (here moved by
// SSL_CERT_FILE and SSL_CERT_DIR): in the bundle, read at the first need, or in the
// hashed folder, asked by name.
TEST_F(NginxTlsTest, TheSystemsAnchorsComeFromTheBundleOrTheFolder) {
  // Each row points the source it does not test at a path meant not to exist, so an arriving page
  // shows that the other source supplied the anchor.
  const struct {
    const char* name;
    std::string bundle;
    std::string folder;
    bool arrives;
  } rows[] = {
      {"in the bundle", ca_->Certificate(), "/nonexistent", true},
      {"in the folder", "/nonexistent/ca.pem", ca_->HashedFolder(), true},
      {"in neither", "/nonexistent/ca.pem", "/nonexistent", false},
  };
  // Copies both values before the loop changes them and puts them back on any way out of the test,
  // a thrown exception included. A variable that was unset or empty is unset afterwards.
  struct RestoreEnvironment {
    std::string file = std::getenv("SSL_CERT_FILE") ? std::getenv("SSL_CERT_FILE") : "";
    std::string dir = std::getenv("SSL_CERT_DIR") ? std::getenv("SSL_CERT_DIR") : "";
    ~RestoreEnvironment() {
      for (const auto& [name, value] : {std::pair{"SSL_CERT_FILE", file}, {"SSL_CERT_DIR", dir}}) {
        if (value.empty()) {
          unsetenv(name);
        } else {
          setenv(name, value.c_str(), 1);
        }
      }
    }
  } restore;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Both variables are set before the row's clients are made; the final 1 lets a row overwrite
    // the values of the row before.
    setenv("SSL_CERT_FILE", row.bundle.c_str(), 1);
    setenv("SSL_CERT_DIR", row.folder.c_str(), 1);
    // The certificate of kNameAndAddress covers both hosts, so the outcome depends on finding the
    // anchor and not on the name.
    for (const char* host : {"localhost", "127.0.0.1"}) {
      HttpClient client(Https(""));
      MemoryStream buffer;
      try {
        client.FetchPage(Url(kNameAndAddress, host, "/plain.html"), buffer);
        EXPECT_TRUE(row.arrives) << host;
        EXPECT_EQ(buffer.View(), kPage);
      } catch (const Exception& e) {
        EXPECT_FALSE(row.arrives) << host << ": " << e.Message();
        EXPECT_TRUE(
            e.Message().starts_with("TLS error: certificate verify failed: unable to get "
                                    "local issuer certificate"))
            << e.Message();
      }
    }
  }
}

TEST_F(NginxTlsTest, AServerWithoutTlsFailsTheHandshake) {
  HttpClient client(Https(ca_->Certificate()));
  MemoryStream buffer;
  try {
    // This is the port of the plain http listener, which does not answer a TLS greeting with TLS.
    // The handshake breaks before there is a certificate to check, so the CA given above plays no
    // part.
    client.FetchPage("https://127.0.0.1:" + std::to_string(server_->Port()) + "/", buffer);
    ADD_FAILURE() << "a plain server passed for TLS";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.Kind(), "ETLSError");
    EXPECT_TRUE(e.Message().starts_with("TLS error: handshake failed")) << e.Message();
  }
}

TEST_F(NginxTlsTest, PagesArriveWholeOverOneConnection) {
  HttpClient client(Https(ca_->Certificate()));
  const std::string large = Pattern(8u << 20);
  // The query numbers keep the two fetches of the same large file apart in the access log.
  for (const char* path : {"/large.html?1", "/plain.html?2", "/large.html?3"}) {
    MemoryStream buffer;
    FetchInfo info;
    client.FetchPage(Url(kDnsName, "localhost", path), buffer, &info);
    EXPECT_EQ(buffer.View(), std::string_view(path).starts_with("/large") ? large : kPage) << path;
    EXPECT_EQ(info.remote, "127.0.0.1:" + std::to_string(server_->TlsPort(kDnsName)));
  }
  const auto first = server_->WaitForLogEntry("/large.html?1");
  const auto last = server_->WaitForLogEntry("/large.html?3");
  EXPECT_EQ(last.connection, first.connection);
  // nginx counts requests per connection: if the first fetch is request 1, the third must be
  // request 3. The difference of 2 shows that the small page between them travelled on this
  // connection too.
  EXPECT_EQ(last.connection_requests, first.connection_requests + 2);
}

TEST_F(NginxTlsTest, RedirectsGoBetweenHttpsAndHttp) {
  HttpClientOptions options = Https(ca_->Certificate());
  options.follow_redirects = true;
  HttpClient client(options);
  const std::string plain = "http://127.0.0.1:" + std::to_string(server_->Port());
  struct Row {
    std::string url;
    std::string final_url;
  };
  // The first row stays on the same scheme, host and port; the second leaves TLS for the plain
  // server, so one client has to handle both schemes within a single fetch.
  const Row rows[] = {
      {Url(kDnsName, "localhost", "/redirect"), Url(kDnsName, "localhost", "/plain.html")},
      {Url(kDnsName, "localhost", "/to-plain"), plain + "/plain.html"},
  };
  for (const Row& row : rows) {
    MemoryStream buffer;
    FetchInfo info;
    client.FetchPage(row.url, buffer, &info);
    EXPECT_EQ(buffer.View(), kPage) << row.url;
    EXPECT_EQ(info.final_url, row.final_url);
    ASSERT_EQ(info.redirects.size(), 1u) << row.url;
    // The status is that of the page finally reached, not the 301 or 302 on the way.
    EXPECT_EQ(info.status, 200);
  }
}

// One client per fetch sharing one cache, as the fetch lanes use them, with four hosts
// taken in turn three times: a host taken up again gets the connection the last client
// parked; when nothing is parked, a new connection to a host already seen resumes its
// session (the first connection to each host makes a full handshake).
TEST_F(NginxTlsTest, HostsTakenInTurnReuseConnectionsOrResumeSessions) {
  // Four hosts in three rounds make 12 fetches. With parking, the 4 connections of the first round
  // serve all of them and none is resumed. Without it there are 12 connections: 4 full handshakes
  // in the first round, then 8 resumed ones.
  const struct {
    const char* name;
    std::size_t max_idle;  // connections the cache parks
    std::chrono::milliseconds max_idle_time;
    int connections;  // the server sees
    int resumed;      // of them, those whose handshake resumed a session
  } rows[] = {
      {"parked connections are taken up again", 64, kMaxIdleTime, 4, 0},
      {"nothing parked: sessions resume", 0, kMaxIdleTime, 12, 8},
      {"parked too long: sessions resume", 64, std::chrono::milliseconds(0), 12, 8},
  };
  // The last two entries share a server and a port but differ in host, and still count as two
  // hosts: 4 connections are expected from 3 ports.
  const std::pair<Site, const char*> hosts[] = {
      {kDnsName, "localhost"},
      {kIpAddress, "127.0.0.1"},
      {kNameAndAddress, "localhost"},
      {kNameAndAddress, "127.0.0.1"},
  };
  int fetches = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new cache for each row keeps connections and sessions of one row from changing the counts
    // of the next. It is declared outside the fetch loops because the clients hold a pointer to
    // it.
    ConnectionCache cache(row.max_idle, row.max_idle_time);
    std::vector<std::string> paths;
    for (int round = 0; round < 3; ++round) {
      for (const auto& [site, host] : hosts) {
        HttpClientOptions options = Https(ca_->Certificate());
        options.shared_connections = &cache;
        HttpClient client(options);
        MemoryStream buffer;
        paths.push_back("/plain.html?turn" + std::to_string(++fetches));
        client.FetchPage(Url(site, host, paths.back()), buffer);
        EXPECT_EQ(buffer.View(), kPage);
      }
    }
    std::set<long> connections;
    int resumed = 0;
    for (const std::string& path : paths) {
      const auto entry = server_->WaitForLogEntry(path);
      // The log repeats the handshake's result on each line of a connection. Counting only when
      // insert reports a new serial number counts each connection once, however many requests it
      // carried.
      if (connections.insert(entry.connection).second && entry.session_resumed) ++resumed;
    }
    EXPECT_EQ(static_cast<int>(connections.size()), row.connections);
    EXPECT_EQ(resumed, row.resumed);
  }
}

// A connection or a session is taken up again only under the TLS setting and for the
// host it was verified for: a fetch under another setting or for another host connects
// anew with a full handshake, and verifies as if nothing had been seen before.
TEST_F(NginxTlsTest, AnotherSettingOrHostNeverReusesAConnectionOrASession) {
  enum Trust { kTestCa, kTestCaCopy, kAnything };
  struct Fetch {
    Site site;
    const char* host;
    Trust trust;
  };
  // In the "verification turned on" row the first fetch accepts a server that the second must
  // reject, so a parked connection or saved session taken up again would show as a page that
  // arrives. The row with the copied CA file expects a new connection although the certificate is
  // the same.
  const struct {
    const char* name;
    Fetch first;
    Fetch second;
    const char* failure;  // the start of the second fetch's ETLSError; nullptr: it arrives
  } rows[] = {
      {"the same setting and host",
       {kDnsName, "localhost", kTestCa},
       {kDnsName, "localhost", kTestCa},
       nullptr},
      {"the same CA from another file",
       {kDnsName, "localhost", kTestCa},
       {kDnsName, "localhost", kTestCaCopy},
       nullptr},
      {"verification turned off",
       {kDnsName, "localhost", kTestCa},
       {kDnsName, "localhost", kAnything},
       nullptr},
      {"verification turned on",
       {kUnknownCa, "localhost", kAnything},
       {kUnknownCa, "localhost", kTestCa},
       "TLS error: certificate verify failed: unable to get local issuer certificate"},
      {"another host of the same server",
       {kNameAndAddress, "localhost", kTestCa},
       {kNameAndAddress, "127.0.0.1", kTestCa},
       nullptr},
      {"another host the certificate does not name",
       {kDnsName, "localhost", kTestCa},
       {kDnsName, "127.0.0.1", kTestCa},
       "TLS error: IP address mismatch"},
  };
  // The process id keeps test processes running at the same time from sharing the copy, and
  // overwrite_existing replaces one left under the same name.
  const std::filesystem::path copy = std::filesystem::temp_directory_path() /
                                     ("pagesentry-ca-copy-" + std::to_string(getpid()) + ".pem");
  std::filesystem::copy_file(ca_->Certificate(), copy,
                             std::filesystem::copy_options::overwrite_existing);
  int fetches = 0;
  // With 64 the first connection can be parked, which tests reuse of connections; with 0 it
  // cannot, which leaves the session as the one thing to carry over.
  for (const std::size_t max_idle : {std::size_t{64}, std::size_t{0}}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (max_idle == 0 ? ", nothing parked" : ", parked"));
      ConnectionCache cache(max_idle);
      const auto fetch = [&](const Fetch& f) {
        HttpClientOptions options = Https(f.trust == kTestCa       ? ca_->Certificate()
                                          : f.trust == kTestCaCopy ? copy.string()
                                                                   : "");
        options.tls.verify = f.trust != kAnything;
        options.shared_connections = &cache;
        HttpClient client(options);
        MemoryStream buffer;
        const std::string path = "/plain.html?setting" + std::to_string(++fetches);
        client.FetchPage(Url(f.site, f.host, path), buffer);
        EXPECT_EQ(buffer.View(), kPage);
        return server_->WaitForLogEntry(path);
      };
      // The first fetch stands outside the try block because it has to succeed in every row; an
      // exception from it fails the test.
      const auto first = fetch(row.first);
      // The row's name decides what is expected, so renaming that row means changing this text
      // too.
      const bool same = std::string_view(row.name) == "the same setting and host";
      try {
        const auto second = fetch(row.second);
        EXPECT_EQ(row.failure, nullptr) << "the page arrived";
        // For the same setting and host, a parked connection gives the same serial number and no
        // resumption, as its one handshake was a full one; with nothing parked, the number is new
        // and the session resumes. For the other rows both comparisons must be false.
        EXPECT_EQ(second.connection == first.connection, same && max_idle > 0);
        EXPECT_EQ(second.session_resumed, same && max_idle == 0);
      } catch (const Exception& e) {
        ASSERT_NE(row.failure, nullptr) << e.Kind() << ": " << e.Message();
        EXPECT_TRUE(e.Message().starts_with(row.failure)) << e.Message();
      }
    }
  }
  std::filesystem::remove(copy);
}

}  // namespace
}  // namespace pagesentry
