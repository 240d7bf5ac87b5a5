// Reading typed URLs: host, port, Host value and target, and the failures before traffic.
#include "retrieval/url.h"

#include <gtest/gtest.h>

#include "base/failures.h"

namespace pagesentry {
namespace {

TEST(ParseUrl, SplitsAsTyped) {
  struct Row {
    const char* typed;
    const char* host;
    int port;
    const char* host_value;
    const char* target;
  };
  const Row rows[] = {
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
  for (const Row& row : rows) {
    const Url url = ParseUrl(row.typed);
    EXPECT_EQ(url.host, row.host) << row.typed;
    EXPECT_EQ(url.port, row.port) << row.typed;
    EXPECT_EQ(url.host_value, row.host_value) << row.typed;
    EXPECT_EQ(url.target, row.target) << row.typed;
  }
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

}  // namespace
}  // namespace pagesentry
