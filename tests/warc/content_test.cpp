// What a record's page is: the response judged as the window judges a fetch, its transfer
// and content codings undone, within the bounds; a resource's block as it stands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/failures.h"
#include "base/messages.h"
#include "codec/cp932.h"
#include "retrieval/response_reader.h"
#include "tests/support/outcome.h"
#include "tests/support/warc_writer.h"
#include "warc/content_coding.h"
#include "warc/record_page.h"

namespace pagesentry {
namespace {

using testing::Chunked;
using testing::HttpResponse;

using testing::Outcome;

// Outcomes compare by failure kind and message, so a row expecting this one must fail in the
// stream's growth and not in a decoder. PassesOverStoredCodingsTheBytesDoNotCarry also uses it as
// a switch: a row with this outcome runs under a bound of 100 bytes.
const Outcome kTooLarge{"EStreamError", messages::StreamGrowFailed()};
// The 0 and false have to match what FillRecordPage reports for a record built by Record(), which
// leaves every field but type, content type, truncation and block at its default.
const Outcome kHeadCut{"EWarcError", messages::DamagedRecord(0, false, messages::kWarcHttpHeadCut)};

// Turns a call that fills a stream into a value the tables can compare: an empty kind with the
// bytes written, or the exception's kind and message. An exception not derived from Exception
// passes through and fails the whole test, leaving the remaining rows unrun.
template <typename F>
Outcome Attempt(F&& fill) {
  // A new stream for each call, so no row sees bytes that an earlier one wrote.
  MemoryStream buffer;
  try {
    fill(buffer);
  } catch (const Exception& e) {
    // Bytes written before the throw are dropped here, so a failing row says nothing about partial
    // output.
    return {e.Kind(), e.Message()};
  }
  // Copied because the buffer ends with this call while the outcome is compared after it.
  return {"", std::string(buffer.View())};
}

// 5049 bytes: 35 of opening markup, 5000 of filler and 14 of closing markup. That is enough to
// span several chunks and to exceed the 100-byte bound used below. It opens with '<', which is
// neither a hex digit of a chunk size nor the start of a gzip or zlib header, so these forms can
// be told from the bare page.
const std::string kPage =
    "<html><body><iframe src=x></iframe>" + std::string(5000, 'p') + "</body></html>";

// DecodeContent is the strict form: the bytes must carry the codings declared for them, and a
// mismatch is damage. The list names codings in the order they were applied, so "deflate, br" has
// br undone first and deflate second. Names match in any case, and a blank list leaves the body as
// it is.
TEST(ContentCodingTest, DecodesEachCodingAndRefusesWhatItCannot) {
  // Rows below cut or patch this one member. Dropping its last 8 bytes removes just the trailer, a
  // 4-byte checksum and a 4-byte length, so the full page still comes out. Keeping 12 bytes leaves
  // the header and the first two bytes of compressed data. Overwriting the last 4 with ff ff ff
  // 0f, read low byte first, claims 268435455 unpacked bytes for a page of 5049.
  const std::string gzip = testing::Gzip(kPage);
  const struct {
    const char* name;
    std::string codings;
    std::string body;
    Outcome outcome;
    // Rows that leave this out run under the normal body limit. The three bomb rows set 100000,
    // well below the 1 << 20 = 1048576 zero bytes they unpack to. In the chained one the inner
    // gzip is itself small, so the bound has to hold for the last step as well.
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
  // EXPECT lets the loop go on after a mismatch, so one run reports all failing rows, told apart
  // by name.
  for (const auto& c : cases) {
    const Outcome outcome =
        Attempt([&](MemoryStream& out) { DecodeContent(c.codings, c.body, out, c.max_bytes); });
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }
}

// A payload stored as crawlers store it: the declared codings tried on the bytes, those
// the bytes do not carry passed over and named, damage inside one they do carry failing.
TEST(ContentCodingTest, PassesOverStoredCodingsTheBytesDoNotCarry) {
  // DecodeStoredContent differs from DecodeContent in what a mismatch means: a coding that the
  // bytes show no sign of is skipped and returned by name, spelled as declared.
  const std::string gzip = testing::Gzip(kPage);
  // The gzip header is intact, so the coding counts as carried and the bad data after it must
  // fail. Compare the row "\x1f\x8bhello": it has the two magic bytes but no valid header behind
  // them, and passes as plain text.
  const std::string damaged_gzip = gzip.substr(0, 12) + std::string(40, '\x07');
  // Raw deflate has no magic, which makes it the hardest to tell from text. A line break, 0x0a,
  // reads as the start of a valid block with fixed codes (its low three bits are 010), so the
  // first byte cannot settle the matter; the row whose page starts with a line break guards that.
  const struct {
    const char* name;
    std::string codings;
    std::string body;
    Outcome outcome;
    // The expected return value: the skipped codings in declared order, joined by ", ". It is
    // empty when all were undone, and also when the call fails.
    std::string ignored;
  } cases[] = {
      {"gzip carried", "gzip", gzip, {"", kPage}, ""},
      {"gzip over a decoded page", "gzip", kPage, {"", kPage}, "gzip"},
      {"x-gzip named as declared", "X-Gzip", kPage, {"", kPage}, "X-Gzip"},
      {"gzip over text that starts with its magic",
       "gzip",
       "\x1f\x8bhello",
       {"", "\x1f\x8bhello"},
       "gzip"},
      {"gzip damaged inside",
       "gzip",
       damaged_gzip,
       {"EZDecompressionError", messages::DamagedContent("gzip")},
       ""},
      {"gzip cut short after its header", "gzip", gzip.substr(0, 10), {"", ""}, ""},
      {"deflate, zlib form, carried", "deflate", testing::ZlibDeflate(kPage), {"", kPage}, ""},
      {"deflate, raw form, carried", "deflate", testing::RawDeflate(kPage), {"", kPage}, ""},
      {"deflate over a decoded page", "deflate", kPage, {"", kPage}, "deflate"},
      {"deflate over a page that starts with a line break",
       "deflate",
       "\n" + kPage,
       {"", "\n" + kPage},
       "deflate"},
      {"br carried", "br", testing::Brotli(kPage), {"", kPage}, ""},
      {"br over a decoded page", "br", kPage, {"", kPage}, "br"},
      // An uncompressed meta-block of 5 bytes (RFC 7932 section 9.2), then a meta-block
      // header with its reserved bit set.
      {"br damaged inside",
       "br",
       std::string("\x40\x00\x10hello\x1d", 9),
       {"EZDecompressionError", messages::DamagedContent("br")},
       ""},
      {"br over a page that starts with line breaks",
       "br",
       "\r\n\n" + kPage,
       {"", "\r\n\n" + kPage},
       "br"},
      {"an empty payload carries any coding", "gzip, br", "", {"", ""}, ""},
      {"a chain wholly undone by the crawler", "gzip, br", kPage, {"", kPage}, "gzip, br"},
      {"a chain whose outer coding the crawler undid",
       "deflate, br",
       testing::ZlibDeflate(kPage),
       {"", kPage},
       "br"},
      {"a chain kept whole",
       "deflate, br",
       testing::Brotli(testing::ZlibDeflate(kPage)),
       {"", kPage},
       ""},
      {"an unknown coding is still refused",
       "compress",
       kPage,
       {"EZDecompressionError", messages::UnknownContentCoding("compress")},
       ""},
      {"stored bytes over the bound", "gzip", kPage, kTooLarge, ""},
  };
  for (const auto& c : cases) {
    // Fresh for each row. If the call throws, the assignment in the lambda does not happen and
    // this stays empty, which is what failing rows expect.
    std::string ignored;
    // The expected outcome picks the bound. In the kTooLarge row gzip is passed over, and the 5049
    // stored bytes then meet a bound of 100: the limit holds for bytes merely copied, not just for
    // unpacked ones.
    const std::uint64_t bound = c.outcome == kTooLarge ? 100 : kMaxBodyBytes;
    const Outcome outcome = Attempt(
        [&](MemoryStream& out) { ignored = DecodeStoredContent(c.codings, c.body, out, bound); });
    EXPECT_EQ(outcome, c.outcome) << c.name;
    EXPECT_EQ(ignored, c.ignored) << c.name;
  }
  // A fetched page names its coding itself: one it does not carry is damage there.
  EXPECT_EQ(Attempt([&](MemoryStream& out) { DecodeContent("gzip", kPage, out); }),
            (Outcome{"EZDecompressionError", messages::DamagedContent("gzip")}));
}

// Builds a record by hand, without an ArchiveReader, so a row controls exactly what FillRecordPage
// sees. An empty content type stands for a record without that field, and a response is then still
// read as HTTP. A non-empty `truncated` marks the record as cut by the crawler, which changes how
// a body that ends early is judged.
ArchiveRecord Record(std::string type, std::string block, std::string content_type = "",
                     std::string truncated = "") {
  ArchiveRecord record;
  record.type = std::move(type);
  record.content_type = std::move(content_type);
  record.truncated = std::move(truncated);
  record.block = ByteBuffer(block);
  return record;
}

// A status that gives no page fails with the status line as its message, and so does a 200 that
// has a Location. An interim 100 is skipped for the status after it. Content-Length cuts the body:
// 4 over "abcdef" gives "abcd".
TEST(RecordPageTest, JudgesResponsesAsTheWindowJudgesAFetch) {
  const std::string html = "text/html";
  // The cut chunked rows rest on counted bytes. A chunk of 1000 takes 5 for "3e8" and its line
  // end, 1000 of data and 2 more for the closing line end: 1007. A cut at 2012 = 1007 + 5 + 1000
  // falls right after the second chunk's data, so the truncated record gives 2000 bytes of page.
  // The cut at 2500 lies inside the third chunk, and without the truncation mark that is a closed
  // connection.
  const struct {
    const char* name;
    ArchiveRecord record;
    Outcome outcome;
    // No row here sets this, so the loop also checks that codings the bytes do carry are not
    // reported as skipped.
    std::string ignored = "";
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
      {"a head cut short", Record("response", "HTTP/1.1 200 OK\r\nContent-Type: te"), kHeadCut},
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
    std::string ignored;
    const Outcome outcome =
        Attempt([&](MemoryStream& out) { ignored = FillRecordPage(c.record, out); });
    EXPECT_EQ(outcome, c.outcome) << c.name;
    EXPECT_EQ(ignored, c.ignored) << c.name;
  }
}

// What crawlers write that the test writer does not: the media type spelled otherwise,
// heads of older HTTP versions or ended by LF alone, a head the record cuts, and codings
// the head declares over bytes the crawler stored decoded.
TEST(RecordPageTest, TakesResponsesAsCrawlersStoreThem) {
  const std::string gzip = testing::Gzip(kPage);
  // No line end comes within kMaxLineLength, so the search for a chunk-size line runs past the
  // limit. That has to count as "not chunked" and give the page whole, not fail as an overlong
  // line.
  const std::string one_line(kMaxLineLength + 100, 'x');
  // Joins head and body as they stand, so the head must bring its own closing blank line; the rows
  // for a cut head leave it out on purpose.
  const auto response = [](std::string_view head, std::string_view body,
                           std::string content_type = "application/http; msgtype=response") {
    return Record("response", std::string(head) + std::string(body), std::move(content_type));
  };
  // Left open, without the blank line, so that a row can add another field such as Content-Length
  // before closing it. `ce` is open in the same way, while `both` is already closed.
  const std::string te = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n";
  const std::string ce = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n";
  // Chunks are undone before gzip, and either layer may be missing from the stored bytes on its
  // own. Skipped names come back with the content codings first and "chunked" last, hence "gzip,
  // chunked".
  const std::string both =
      "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n";
  // A valid first chunk commits the body to being chunked. "cafe" is a hex size of 51966 with 5
  // bytes behind it, so it ends as a closed connection, and "zz" after a good chunk is a bad size;
  // neither falls back to the plain body. Once "chunked" is skipped, Content-Length applies again
  // and 6 keeps six bytes. An empty body lacks even the final chunk, so "chunked" is reported
  // there, whereas an empty payload under gzip counts as carried.
  const struct {
    const char* name;
    ArchiveRecord record;
    Outcome outcome;
    std::string ignored = "";
  } cases[] = {
      {"msgtype without a blank",
       response("HTTP/1.1 200 OK\r\n\r\n", "x", "application/http;msgtype=response"),
       {"", "x"}},
      {"msgtype quoted, upper case",
       response("HTTP/1.1 200 OK\r\n\r\n", "x", "APPLICATION/HTTP; MSGTYPE=\"RESPONSE\""),
       {"", "x"}},
      {"media type spaced",
       response("HTTP/1.1 200 OK\r\n\r\n", "x", " application/http ; msgtype = response"),
       {"", "x"}},
      {"no Content-Type", response("HTTP/1.1 200 OK\r\n\r\n", "x", ""), {"", "x"}},
      {"head lines ended by LF",
       response("HTTP/1.1 200 OK\nContent-Length: 3\n\n", "abcd"),
       {"", "abc"}},
      {"HTTP/1.0 without a reason phrase", response("HTTP/1.0 200\r\n\r\n", "x"), {"", "x"}},
      {"HTTP/0.9 status line", response("HTTP/0.9 200 OK\n\n", "x"), {"", "x"}},
      {"HTTP/1.0 404 without a reason phrase",
       response("HTTP/1.0 404\r\n\r\n", "x"),
       {"EIdHTTPProtocolException", "HTTP/1.0 404"}},
      {"a head cut after a whole line", response("HTTP/1.1 200 OK\r\nServer: x\r\n", ""), kHeadCut},
      {"a head cut in the status line", response("HTTP/1.1 2", ""), kHeadCut},
      {"a head cut after an interim response", response("HTTP/1.1 100 Continue\r\n\r\nHT", ""),
       kHeadCut},
      {"gzip declared over a decoded page", response(ce + "\r\n", kPage), {"", kPage}, "gzip"},
      {"gzip declared and damaged inside",
       response(ce + "\r\n", gzip.substr(0, 12) + std::string(40, '\x07')),
       {"EZDecompressionError", messages::DamagedContent("gzip")}},
      {"chunked declared over a de-chunked page",
       response(te + "\r\n", kPage),
       {"", kPage},
       "chunked"},
      {"chunked declared over a page and its Content-Length",
       response(te + "Content-Length: 6\r\n\r\n", kPage),
       {"", kPage.substr(0, 6)},
       "chunked"},
      {"chunked declared over a page of one long line",
       response(te + "\r\n", one_line),
       {"", one_line},
       "chunked"},
      {"chunked declared over a first line of hex digits that runs short",
       response(te + "\r\n", "cafe\nbabe\n"),
       {"EIdConnClosedGracefully", std::string(messages::kConnClosedGracefully)}},
      {"chunked and gzip both undone by the crawler",
       response(both, kPage),
       {"", kPage},
       "gzip, chunked"},
      {"chunks kept, gzip undone", response(both, Chunked(kPage, 700)), {"", kPage}, "gzip"},
      {"chunks undone, gzip kept", response(both, gzip), {"", kPage}, "chunked"},
      {"chunks kept, a bad size later",
       response(te + "\r\n", "3\r\nabc\r\nzz\r\n"),
       {"EIdException", messages::InvalidChunkSize("zz")}},
      {"an empty body under chunked", response(te + "\r\n", ""), {"", ""}, "chunked"},
  };
  for (const auto& c : cases) {
    std::string ignored;
    const Outcome outcome =
        Attempt([&](MemoryStream& out) { ignored = FillRecordPage(c.record, out); });
    EXPECT_EQ(outcome, c.outcome) << c.name;
    // Checked apart from the page, since the bytes can be right while the report of skipped
    // codings is wrong.
    EXPECT_EQ(ignored, c.ignored) << c.name;
  }
}

}  // namespace
}  // namespace pagesentry
