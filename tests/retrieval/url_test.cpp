// Reading typed URLs: host, port, Host value and target, and the failures before traffic;
// resolving the Location of a redirect against the URL it came from.
#include "retrieval/url.h"
#include "retrieval/url_resolve.h"

#include <gtest/gtest.h>

#include "base/failures.h"
#include "base/messages.h"
#include "tests/support/cp932_literals.h"
#include "tests/support/outcome.h"

namespace pagesentry {
namespace {

using testing::Cp932;
using testing::Outcome;

// A URL as typed and the parts it is read as.
struct Split {
  const char* typed;
  const char* host;
  int port;
  const char* host_value;
  const char* target;
};

void ExpectSplit(const Split& row, const Url& url) {
  EXPECT_EQ(url.host, row.host) << row.typed;
  EXPECT_EQ(url.port, row.port) << row.typed;
  EXPECT_EQ(url.host_value, row.host_value) << row.typed;
  EXPECT_EQ(url.target, row.target) << row.typed;
}

TEST(ParseUrl, SplitsAsTyped) {
  const Split rows[] = {
      {"http://example.com", "example.com", 80, "example.com", "/"},
      {"http://example.com:80/a", "example.com", 80, "example.com", "/a"},
      {"http://example.com:443/a", "example.com", 443, "example.com:443", "/a"},
      {"http://example.com:0080/", "example.com", 80, "example.com:0080", "/"},
      {"http://example.com:/", "example.com", 80, "example.com", "/"},
      {"http://u:p@ss@example.com:81/x", "ss@example.com", 81, "ss@example.com:81", "/x"},
      {"http://a@b/c@d", "b", 80, "b", "/c@d"},
      {"http:///only/path", "", 80, "", "/only/path"},
      {"HtTp://h/a b /#x#y", "h", 80, "h", "/a b /"},
      {"http://h/?#", "h", 80, "h", "/?"},
      {"http://h/x://y", "h", 80, "h", "/x://y"},
      {"foo:bar://h:8080/", "h", 8080, "h:8080", "/"},
      {"http:\\\\h\\a\\b", "h", 80, "h", "/a/b"},
      // Second bytes of double-byte characters: 0x5C is no backslash, 0x40 no "@".
      {"http://h/\x95\x5C\\\x83\x5C", "h", 80, "h", "/\x95\x5C/\x83\x5C"},
      {"http://\x82\x40@h/", "h", 80, "h", "/"},
      {"http://\x81\x40x/", "\x81\x40x", 80, "\x81\x40x", "/"},
      // A lead byte without a valid second byte stands alone.
      {"http://h\x81:81/", "h\x81", 81, "h\x81:81", "/"},
  };
  for (const Split& row : rows) ExpectSplit(row, ParseUrl(row.typed));
}

TEST(ParseUrl, RefusesWhatCannotBeFetched) {
  struct Row {
    const char* typed;
    const char* kind;
  };
  const Row rows[] = {
      {"", "EIdException"},
      {"example.com/index.html", "EIdException"},
      {"http:/example.com", "EIdException"},
      {"HTTPS://example.com/", "EIdIOHandlerPropInvalid"},
      {"https://example.com:x/", "EIdIOHandlerPropInvalid"},
      {"ftp://example.com/", "EIdUnknownProtocol"},
      {"://example.com/", "EIdUnknownProtocol"},
      {"http://example.com:8o/", "EConvertError"},
      {"http://example.com:99999999999/", "EConvertError"},
      {"ftp://example.com: 21/", "EConvertError"},
      // A line break would end the request line and let the URL write headers of its own.
      {"http://example.com/a\r\nX-Injected: 1", "EIdException"},
      {"http://example.com/a\nb", "EIdException"},
      {"http://example.com\r/", "EIdException"},
  };
  for (const Row& row : rows) {
    try {
      ParseUrl(row.typed);
      ADD_FAILURE() << row.typed << " was accepted";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.Kind(), row.kind) << row.typed;
    }
  }
}

TEST(ParseUrl, HttpsWhenAllowed) {
  struct Row {
    const char* typed;
    int port;
    const char* host_value;
  };
  const Row rows[] = {
      {"https://h/a", 443, "h"},
      {"HTTPS://h:443/a", 443, "h"},
      {"https://h:80/a", 80, "h:80"},
      {"https://h:8443", 8443, "h:8443"},
  };
  for (const Row& row : rows) {
    const Url url = ParseUrl(row.typed, true);
    EXPECT_TRUE(url.https) << row.typed;
    EXPECT_EQ(url.port, row.port) << row.typed;
    EXPECT_EQ(url.host_value, row.host_value) << row.typed;
  }
  EXPECT_FALSE(ParseUrl("http://h:443/", true).https);
  EXPECT_THROW(ParseUrl("https://h:x/", true), EConvertError);
}

// With IPv6 literals read (the command line), a host in brackets is an address: the host
// without brackets, the Host value with them. The window reads the same text as it always
// has: the ":" inside the brackets starts a port that is no number.
TEST(ParseUrl, IPv6LiteralsWhenRead) {
  const Split rows[] = {
      {"http://[::1]:8080/a", "::1", 8080, "[::1]:8080", "/a"},
      {"http://[::1]", "::1", 80, "[::1]", "/"},
      {"http://[::1]:/x", "::1", 80, "[::1]", "/x"},
      {"http://[::1]:80/", "::1", 80, "[::1]", "/"},
      {"https://[2001:DB8::7]/", "2001:DB8::7", 443, "[2001:DB8::7]", "/"},
      {"https://[::1]:8443", "::1", 8443, "[::1]:8443", "/"},
      {"http://user:pw@[::ffff:127.0.0.1]:81/?q#f", "::ffff:127.0.0.1", 81, "[::ffff:127.0.0.1]:81",
       "/?q"},
      {"http://example.com:81/", "example.com", 81, "example.com:81", "/"},
  };
  for (const Split& row : rows) ExpectSplit(row, ParseUrl(row.typed, true, true));

  const struct {
    std::string typed;
    bool ip_literals;
    Outcome outcome;
  } refused[] = {
      {"http://[::1]:8080/", false, {"EConvertError", Cp932("':1]:8080' は整数ではありません")}},
      {"http://[::1]/", false, {"EConvertError", Cp932("':1]' は整数ではありません")}},
      {"http://[::1/", true, {"EIdException", std::string(messages::kInvalidBracketedHost)}},
      {"http://[::1]x/", true, {"EIdException", std::string(messages::kInvalidBracketedHost)}},
      {"http://[]/", true, {"EIdException", std::string(messages::kInvalidBracketedHost)}},
      {"http://[127.0.0.1]/", true, {"EIdException", std::string(messages::kInvalidBracketedHost)}},
      {"http://[example.com]/",
       true,
       {"EIdException", std::string(messages::kInvalidBracketedHost)}},
      {"http://[fe80::1%25eth0]/",
       true,
       {"EIdException", std::string(messages::kInvalidBracketedHost)}},
      {"http://[::1]:8o/", true, {"EConvertError", Cp932("'8o' は整数ではありません")}},
      {std::string("http://[::1\0x]/", 15),
       true,
       {"EIdException", std::string(messages::kInvalidBracketedHost)}},
  };
  for (const auto& row : refused) {
    Outcome got;
    try {
      ParseUrl(row.typed, true, row.ip_literals);
    } catch (const Exception& e) {
      got = {e.Kind(), e.Message()};
    }
    EXPECT_EQ(got, row.outcome) << row.typed;
  }
}

// RFC 3986 section 5.4's examples (base "http://a/b/c/d;p?q"), then what redirects bring.
TEST(ResolveReference, FollowsTheRfcExamples) {
  struct Row {
    const char* base;
    const char* reference;
    const char* resolved;
  };
  constexpr const char* kBase = "http://a/b/c/d;p?q";
  const Row rows[] = {
      // 5.4.1 normal examples.
      {kBase, "g:h", "g:h"},
      {kBase, "g", "http://a/b/c/g"},
      {kBase, "./g", "http://a/b/c/g"},
      {kBase, "g/", "http://a/b/c/g/"},
      {kBase, "/g", "http://a/g"},
      {kBase, "//g", "http://g"},
      {kBase, "?y", "http://a/b/c/d;p?y"},
      {kBase, "g?y", "http://a/b/c/g?y"},
      {kBase, "#s", "http://a/b/c/d;p?q#s"},
      {kBase, "g?y#s", "http://a/b/c/g?y#s"},
      {kBase, ";x", "http://a/b/c/;x"},
      {kBase, "", "http://a/b/c/d;p?q"},
      {kBase, ".", "http://a/b/c/"},
      {kBase, "./", "http://a/b/c/"},
      {kBase, "..", "http://a/b/"},
      {kBase, "../g", "http://a/b/g"},
      {kBase, "../..", "http://a/"},
      {kBase, "../../g", "http://a/g"},
      // 5.4.2 abnormal examples.
      {kBase, "../../../g", "http://a/g"},
      {kBase, "../../../../g", "http://a/g"},
      {kBase, "/./g", "http://a/g"},
      {kBase, "/../g", "http://a/g"},
      {kBase, "g.", "http://a/b/c/g."},
      {kBase, ".g", "http://a/b/c/.g"},
      {kBase, "g..", "http://a/b/c/g.."},
      {kBase, "..g", "http://a/b/c/..g"},
      {kBase, "./../g", "http://a/b/g"},
      {kBase, "./g/.", "http://a/b/c/g/"},
      {kBase, "g/./h", "http://a/b/c/g/h"},
      {kBase, "g/../h", "http://a/b/c/h"},
      {kBase, "g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {kBase, "g;x=1/../y", "http://a/b/c/y"},
      {kBase, "g?y/./x", "http://a/b/c/g?y/./x"},
      {kBase, "g#s/../x", "http://a/b/c/g#s/../x"},
      {kBase, "http:g", "http:g"},
      // Redirects: across schemes and ports, onto a host without a path, a colon in a
      // relative path's later segment, a base whose fragment is dropped.
      {"http://h:8080/a/b", "https://h/c", "https://h/c"},
      {"https://h/a/b?q", "//other:81/x/../y", "https://other:81/y"},
      {"http://h", "next", "http://h/next"},
      {"http://h/a/b", "c/d:e", "http://h/a/c/d:e"},
      {"http://h/a#top", "b", "http://h/b"},
      {"http://h/a/", "HTTP://H/A/./B", "HTTP://H/A/B"},
      {"http://[::1]:8080/a/b", "../c", "http://[::1]:8080/c"},
      {"https://h/a", "//[2001:db8::1]:81/x", "https://[2001:db8::1]:81/x"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ResolveReference(row.base, row.reference), row.resolved)
        << row.base << " + " << row.reference;
  }
}

// URLs share a connection exactly when host (letter case folded; an IPv6 address in any
// spelling), port and TLS agree.
TEST(ConnectionKey, GroupsWhatOneConnectionMayCarry) {
  const struct {
    const char* a;
    const char* b;
    bool shared;
  } rows[] = {
      {"http://Host.Test/a", "http://host.test:80/b", true},
      {"https://Host.Test/a", "HTTPS://host.test:443/b", true},
      {"https://h/", "http://h:443/", false},
      {"http://h/", "http://h:8080/", false},
      {"http://h/", "http://g/", false},
      {"http://[::1]/", "http://[0:0:0:0:0:0:0:1]:80/x", true},
      {"https://[2001:DB8::A]/", "https://[2001:db8:0::a]:443/", true},
      {"http://[::1]:8080/", "http://[::1]:8081/", false},
      {"http://[::1]/", "https://[::1]:80/", false},
      {"http://[::1]/", "http://127.0.0.1/", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(
        ConnectionKey(ParseUrl(row.a, true, true)) == ConnectionKey(ParseUrl(row.b, true, true)),
        row.shared)
        << row.a << " and " << row.b;
  }
}

}  // namespace
}  // namespace pagesentry
