// What a record's page is: the response judged as the window judges a fetch, its transfer
// and content codings undone, within the bounds; a resource's block as it stands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/failures.h"
#include "base/messages.h"
#include "codec/cp932.h"
#include "tests/support/outcome.h"
#include "tests/support/warc_writer.h"
#include "warc/content_coding.h"
#include "warc/record_page.h"

namespace pagesentry {
namespace {

using testing::Chunked;
using testing::HttpResponse;

using testing::Outcome;

const Outcome kTooLarge{"EStreamError", messages::StreamGrowFailed()};

template <typename F>
Outcome Attempt(F&& fill) {
  MemoryStream buffer;
  try {
    fill(buffer);
  } catch (const Exception& e) {
    return {e.Kind(), e.Message()};
  }
  return {"", std::string(buffer.View())};
}

const std::string kPage =
    "<html><body><iframe src=x></iframe>" + std::string(5000, 'p') + "</body></html>";

TEST(ContentCodingTest, DecodesEachCodingAndRefusesWhatItCannot) {
  const std::string gzip = testing::Gzip(kPage);
  const struct {
    const char* name;
    std::string codings;
    std::string body;
    Outcome outcome;
    std::uint64_t max_bytes = kMaxBodyBytes;
  } cases[] = {
      {"identity", "identity", kPage, {"", kPage}},
      {"gzip", "gzip", gzip, {"", kPage}},
      {"x-gzip, any case", "X-GZip", gzip, {"", kPage}},
      {"two gzip members", "gzip", gzip + testing::Gzip("more"), {"", kPage + "more"}},
      {"gzip, then garbage passed over", "gzip", gzip + "trailing", {"", kPage}},
      {"gzip cut short decodes as far as it goes",
       "gzip",
       gzip.substr(0, gzip.size() - 8),
       {"", kPage}},
      {"deflate, zlib form", "deflate", testing::ZlibDeflate(kPage), {"", kPage}},
      {"deflate, raw form", "deflate", testing::RawDeflate(kPage), {"", kPage}},
      {"br", "br", testing::Brotli(kPage), {"", kPage}},
      {"a chain, last applied undone first",
       "deflate, br",
       testing::Brotli(testing::ZlibDeflate(kPage)),
       {"", kPage}},
      {"an empty list", " ", kPage, {"", kPage}},
      {"unknown coding",
       "gzip, compress",
       gzip,
       {"EZDecompressionError", messages::UnknownContentCoding("compress")}},
      {"damaged gzip",
       "gzip",
       gzip.substr(0, 12) + std::string(40, '\x07'),
       {"EZDecompressionError", messages::DamagedContent("gzip")}},
      {"damaged br",
       "br",
       "\xff\xff\xff\xff",
       {"EZDecompressionError", messages::DamagedContent("br")}},
      {"a bomb stops at the bound", "gzip", testing::Gzip(std::string(1 << 20, '\0')), kTooLarge,
       100000},
      {"a bomb in br", "br", testing::Brotli(std::string(1 << 20, '\0')), kTooLarge, 100000},
      {"a bomb inside a chain", "gzip, gzip",
       testing::Gzip(testing::Gzip(std::string(1 << 20, '\0'))), kTooLarge, 100000},
      // The whole-member path then reserves nothing; the trailer check fails as gzip -d's.
      {"an ISIZE that lies",
       "gzip",
       gzip.substr(0, gzip.size() - 4) + std::string("\xff\xff\xff\x0f", 4),
       {"EZDecompressionError", messages::DamagedContent("gzip")}},
  };
  for (const auto& c : cases) {
    const Outcome outcome =
        Attempt([&](MemoryStream& out) { DecodeContent(c.codings, c.body, out, c.max_bytes); });
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }
}

ArchiveRecord Record(std::string type, std::string block, std::string content_type = "",
                     std::string truncated = "") {
  ArchiveRecord record;
  record.type = std::move(type);
  record.content_type = std::move(content_type);
  record.truncated = std::move(truncated);
  record.block = ByteBuffer(block);
  return record;
}

TEST(RecordPageTest, JudgesResponsesAsTheWindowJudgesAFetch) {
  const std::string html = "text/html";
  const struct {
    const char* name;
    ArchiveRecord record;
    Outcome outcome;
  } cases[] = {
      {"200", Record("response", HttpResponse("HTTP/1.1 200 OK", {}, kPage)), {"", kPage}},
      {"200 with Content-Length",
       Record("response", HttpResponse("HTTP/1.1 200 OK", {{"Content-Length", "4"}}, "abcdef"),
              "application/http; msgtype=response"),
       {"", "abcd"}},
      {"204 is an empty page",
       Record("response", HttpResponse("HTTP/1.1 204 No Content", {}, "")),
       {"", ""}},
      {"a 100 before the final status",
       Record("response",
              "HTTP/1.1 100 Continue\r\n\r\n" + HttpResponse("HTTP/1.1 200 OK", {}, "x")),
       {"", "x"}},
      {"301",
       Record("response", HttpResponse("HTTP/1.1 301 Moved Permanently", {{"Location", "/"}}, "")),
       {"EIdHTTPProtocolException", "HTTP/1.1 301 Moved Permanently"}},
      {"200 with Location",
       Record("response", HttpResponse("HTTP/1.1 200 OK", {{"Location", "/x"}}, "")),
       {"EIdHTTPProtocolException", "HTTP/1.1 200 OK"}},
      {"404",
       Record("response", HttpResponse("HTTP/1.0 404 Not Found", {}, "gone")),
       {"EIdHTTPProtocolException", "HTTP/1.0 404 Not Found"}},
      {"no status line",
       Record("response", "garbage\r\n\r\n"),
       {"EIdHTTPProtocolException", "garbage"}},
      {"an empty block",
       Record("response", ""),
       {"EIdConnClosedGracefully", std::string(messages::kConnClosedGracefully)}},
      {"a head cut short",
       Record("response", "HTTP/1.1 200 OK\r\nContent-Type: te"),
       {"EIdException", std::string(messages::kUndefinedSituation)}},
      {"chunked",
       Record("response", HttpResponse("HTTP/1.1 200 OK", {{"Transfer-Encoding", "chunked"}},
                                       Chunked(kPage, 1000))),
       {"", kPage}},
      {"chunked and gzip",
       Record("response",
              HttpResponse("HTTP/1.1 200 OK",
                           {{"Transfer-Encoding", "chunked"}, {"Content-Encoding", "gzip"}},
                           Chunked(testing::Gzip(kPage), 333))),
       {"", kPage}},
      {"br",
       Record("response", HttpResponse("HTTP/1.1 200 OK", {{"Content-Encoding", "br"}},
                                       testing::Brotli(kPage))),
       {"", kPage}},
      {"an unknown coding",
       Record("response", HttpResponse("HTTP/1.1 200 OK", {{"Content-Encoding", "zstd"}}, "x")),
       {"EZDecompressionError", messages::UnknownContentCoding("zstd")}},
      {"chunked, cut short",
       Record("response", HttpResponse("HTTP/1.1 200 OK", {{"Transfer-Encoding", "chunked"}},
                                       Chunked(kPage, 1000).substr(0, 2500))),
       {"EIdConnClosedGracefully", std::string(messages::kConnClosedGracefully)}},
      {"chunked, cut short in a truncated record",
       Record("response",
              HttpResponse("HTTP/1.1 200 OK", {{"Transfer-Encoding", "chunked"}},
                           Chunked(kPage, 1000).substr(0, 2012)),
              "", "length"),
       {"", kPage.substr(0, 2000)}},
      {"a resource is its block",
       Record("resource", "HTTP/1.1 404 x\r\n\r\n", html),
       {"", "HTTP/1.1 404 x\r\n\r\n"}},
      {"a response of another media type is its block",
       Record("response", "example.test. A 1.2.3.4", "text/dns"),
       {"", "example.test. A 1.2.3.4"}},
  };
  for (const auto& c : cases) {
    const Outcome outcome = Attempt([&](MemoryStream& out) { FillRecordPage(c.record, out); });
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }
}

}  // namespace
}  // namespace pagesentry
