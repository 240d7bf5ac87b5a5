// The fields of CDXJ index lines: URL keys of URLs in the forms crawls hold (the expected
// keys are those the npm package warcio 2.4.11 gives), times, and the fields of records
// whose HTTP heads are written in the ways servers and crawlers write them.
#include "warc/cdx.h"

#include <gtest/gtest.h>

#include <string>

namespace pagesentry {
namespace {

// A web URL's key is the host's labels in reverse order joined by commas, then ")" and the path
// and query. Query parameters are sorted as whole strings, so "b&a&b=1&a=2" becomes "a&a=2&b&b=1".
// A port stays only when it is not the scheme's own: 443 goes from an https URL, while 80 stays
// there. Escapes already in the URL come out in lower case ("%7E" gives "%7e"), but those the key
// itself adds are in upper case ("{" gives "%7B").
TEST(CdxTest, UrlKeys) {
  const struct {
    const char* uri;
    const char* key;
  } cases[] = {
      {"http://www.example.com/", "com,example)/"},
      {"http://www.Example.com:8080/a/../b?z=1&a=2#f", "com,example:8080)/b?a=2&z=1"},
      {"https://www2.example.com:443/x/./y/", "com,example)/x/y/"},
      {"http://WWW.example.com/", "com,example,www)/"},  // "www." is dropped as written only
      {"http://wwwexample.com/", "com,wwwexample)/"},
      {"http://www.example.com:80/%7Efoo/a%2Fb?b=%41&a", "com,example)/%7efoo/a%2fb?a&b=%41"},
      {"http://127.0.0.1:8080/path", "1,0,0,127:8080)/path"},
      {"http://0x7f.0.0.1/", "1,0,0,127)/"},
      {"http://2130706433/", "1,0,0,127)/"},
      {"http://1.2.3/", "3,0,2,1)/"},
      {"http://a.com/sp ace?q=a b&p=\"x\"", "com,a)/sp%20ace?p=%22x%22&q=a%20b"},
      {"http://a.com/?q='x'", "com,a)/?q=%27x%27"},
      {"http://a.com/x^y|z`{}", "com,a)/x^y|z%60%7B%7D"},
      {"http://a.com/\xC3\xA9", "com,a)/%C3%A9"},
      {"http://a.com/x\\y", "com,a)/x/y"},
      {"http://a.com/a/b/../../..", "com,a)/"},
      {"http://a.com/a/%2e%2e/b", "com,a)/b"},
      {"http://a.com/a/./", "com,a)/a/"},
      {"http://a.com/\tx", "com,a)/x"},
      {"http://user:pw@a.com/", "com,a)/"},
      {"http://@a.com/", "com,a)/"},
      {"http://a.com", "com,a)/"},
      {"http://a.com?", "com,a)/"},
      {"http://a.com/#only", "com,a)/"},
      {"http://a.com/?b&a&b=1&a=2", "com,a)/?a&a=2&b&b=1"},
      {"http://a.com/?%", "com,a)/?%"},
      {"http://a.com/%zz", "com,a)/%zz"},
      {"https://a.com:443/", "com,a)/"},
      {"https://a.com:80/", "com,a:80)/"},
      {"http://a.com:0080/", "com,a)/"},
      {"http://ex%41mple.com/", "com,example)/"},
      {"http://a.com./", ",com,a)/"},
      {"http:a.com/p", "com,a)/p"},
      {"http://[::1]:8080/", "[::1]:8080)/"},
      // Not URLs, or URLs a browser refuses: their own keys.
      {"mailto:x@y.z", "mailto:x@y.z"},
      {"dns:example.com", "dns:example.com"},
      {"metadata://gnu.org/software/wget/warc/wget.log",
       "metadata://gnu.org/software/wget/warc/wget.log"},
      {"HTTP://A.COM/", "HTTP://A.COM/"},
      {"http://256.1.1.1/", "http://256.1.1.1/"},
      {"http://08.1/", "http://08.1/"},
      {"http://a.com:99999/", "http://a.com:99999/"},
      {"http://a.com:8x/", "http://a.com:8x/"},
      {"http://exa mple.com/", "http://exa mple.com/"},
      {"http://a@/", "http://a@/"},
      {"http://www.exa mple.com/", "http://exa mple.com/"},
      // A host name beyond ASCII is not made international here (warcio gives
      // "com,xn--xample-9ua)/").
      {"http://\xC3\xA9xample.com/", "http://\xC3\xA9xample.com/"},
  };
  for (const auto& c : cases) EXPECT_EQ(cdx::UrlKey(c.uri), c.key) << c.uri;
}

// The key keeps the date's digits down to the second and drops the fraction. A shorter date is not
// padded to fourteen digits: "2024-05-01" stays at the eight of "20240501".
TEST(CdxTest, Timestamps) {
  EXPECT_EQ(cdx::Timestamp("2024-05-01T12:00:00Z"), "20240501120000");
  EXPECT_EQ(cdx::Timestamp("2024-05-01T12:00:00.123456Z"), "20240501120000");
  EXPECT_EQ(cdx::Timestamp("2024-05-01"), "20240501");
  EXPECT_EQ(cdx::Timestamp(""), "");
}

// Builds the record that the cases below share, differing only in type and block, so that one set
// of expected key, time, offset, length and file name holds for them all.
ArchiveRecord Record(const char* type, std::string block) {
  ArchiveRecord record;
  record.file = "crawl/part-1.warc.gz";
  record.offset = 784;
  record.length = 1228;
  record.type = type;
  record.target_uri = "http://example.com/";
  record.date = "2017-03-06T04:02:06Z";
  record.block = ByteBuffer(block);
  // Must come after the block is set, since the record is its only input.
  ReadHttpHeadFields(record);
  return record;
}

TEST(CdxTest, RecordFields) {
  // Makes an absent field differ from one that is present but empty, which would compare as "".
  const auto opt = [](const std::optional<std::string>& value) {
    return value ? *value : std::string("(none)");
  };
  // A status line whose code is no number gives "NaN", while a record with no head gives no status
  // at all. The code is read as a number, so "0200" comes out as "200". A revisit's type is fixed
  // whatever its head says, but its status still comes from the head.
  const struct {
    const char* name;
    ArchiveRecord record;
    const char* mime;
    const char* status;
  } cases[] = {
      {"a page",
       Record("response", "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>"),
       "text/html", "200"},
      {"lines ended by LF, a name in other case, blanks around the value",
       Record("response", "HTTP/1.0 404 Not Found\ncontent-type:  text/plain ;q\n\nx"),
       "text/plain", "404"},
      {"no Content-Type, no reason phrase", Record("response", "HTTP/1.1 204\r\n\r\n"), "(none)",
       "204"},
      {"two Content-Types, joined",
       Record("response", "HTTP/1.1 200 OK\r\nContent-Type: a/b, c/d\r\nContent-Type: e/f\r\n\r\n"),
       "a/b, c/d, e/f", "200"},
      {"an empty Content-Type is no Content-Type",
       Record("response", "HTTP/1.1 200 OK\r\nContent-Type:\r\n\r\n"), "(none)", "200"},
      {"a status that is no number", Record("response", "HTTP/1.1 OK\r\n\r\n"), "(none)", "NaN"},
      {"leading zeros", Record("response", "HTTP/1.1 0200 OK\r\n\r\n"), "(none)", "200"},
      {"an empty block", Record("response", ""), "(none)", "(none)"},
      {"a revisit with a head",
       Record("revisit", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n"), "warc/revisit",
       "200"},
      {"a revisit without a block", Record("revisit", ""), "warc/revisit", "(none)"},
      {"a resource: its record's Content-Type", Record("resource", "HTTP/1.1 200 OK\r\n\r\n"),
       "(none)", "(none)"},
  };
  for (const auto& c : cases) {
    const cdx::Fields fields = cdx::RecordFields(c.record);
    EXPECT_EQ(opt(fields.mime), c.mime) << c.name;
    EXPECT_EQ(opt(fields.status), c.status) << c.name;
    EXPECT_EQ(fields.urlkey, "com,example)/") << c.name;
    EXPECT_EQ(fields.timestamp, "20170306040206") << c.name;
    EXPECT_EQ(opt(fields.offset), "784") << c.name;
    EXPECT_EQ(opt(fields.length), "1228") << c.name;
    // The directory "crawl/" is dropped, leaving the last part of the path.
    EXPECT_EQ(fields.filename, "part-1.warc.gz") << c.name;
  }

  ArchiveRecord resource = Record("resource", "<p>");
  resource.content_type = "text/html; charset=utf-8";  // as written
  resource.payload_digest = "sha1:G7HRM7BGOKSKMSXZAHMUQTTV53QOFSMK";
  resource.target_uri.clear();
  resource.offset_unpacked = true;
  const cdx::Fields fields = cdx::RecordFields(resource);
  // A resource keeps its parameters, where a response's type is cut at the semicolon.
  EXPECT_EQ(opt(fields.mime), "text/html; charset=utf-8");
  // Only the text after the colon is kept, without the algorithm's name.
  EXPECT_EQ(opt(fields.digest), "G7HRM7BGOKSKMSXZAHMUQTTV53QOFSMK");
  // An empty target URI gives this fixed word as its key, while the URL field itself is left out.
  EXPECT_EQ(fields.urlkey, "undefined");
  EXPECT_EQ(opt(fields.url), "(none)");
  // Offsets of a file gzipped as one stream count where no range read finds them.
  EXPECT_EQ(opt(fields.offset), "(none)");
  // The record does hold a length of 1228, but it is withheld along with the offset.
  EXPECT_EQ(opt(fields.length), "(none)");
  resource.payload_digest = "no-colon";
  // A digest without a colon is left out, not passed on whole. The fields are computed anew
  // because those above were taken before the digest changed.
  EXPECT_EQ(opt(cdx::RecordFields(resource).digest), "(none)");
}

}  // namespace
}  // namespace pagesentry
