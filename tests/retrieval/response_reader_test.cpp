// Response reading from bytes in memory, each case fed in pieces of several sizes so that
// every boundary (line ends, chunk framing, body) falls everywhere.
#include "retrieval/response_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/failures.h"
#include "retrieval/byte_source.h"
#include "tests/support/cp932_literals.h"
#include "tests/support/outcome.h"

namespace pagesentry {
namespace {

using testing::Outcome;

const Outcome kClosed{"EIdConnClosedGracefully", "Connection Closed Gracefully."};
// The limit is 16384 bytes, counting the CR but not the LF. "HTTP/1.1 200 " is 13 bytes, so 16370
// more and the CR make exactly 16384 and pass; one more byte fails. The chunk size line obeys the
// same limit: "1;", 16382 bytes and the CR make 16385.
const Outcome kLineTooLong{"EIdReadLnMaxLineLengthExceeded", "Max line length exceeded."};
// Covers header lines, interim responses and chunked trailers alike. A filler line is 16005 bytes,
// so 65 of them stay under 1 MiB (1048576) and the 66th crosses it. Interim responses add up
// rather than starting afresh: 50000 of 25 bytes are 1250000.
const Outcome kHeadTooLarge{"EIdException", "Response head too large."};
// A body over its bound fails as a memory stream that could not grow, with the message in code
// page 932, even when the body is handed on in blocks and no stream is involved.
const Outcome kTooBig{"EStreamError",
                      testing::Cp932("メモリストリームの拡大中にメモリが足りなくなりました")};

// One response and what reading it must give. An outcome with an empty kind means success and
// carries the body; otherwise it holds the kind and message of the exception.
struct ReadCase {
  const char* name;
  std::string bytes;
  Outcome outcome;
  // For chunked bodies the bound covers sizes, extensions, line ends and trailer too.
  // "2\r\nab\r\n0\r\n\r\n" is 3 + 2 + 2 + 3 + 2 = 12 bytes, so it passes at 12 and fails at 11
  // although the body is two bytes. A declared length is compared before any body arrives: 11
  // against 10 is too big, not a closed connection.
  std::uint64_t max_body = kMaxBodyBytes;
};

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ResponseReader, ReadsHeadAndBodyInAnyPieces) {
  // The mixed case checks that coding names match in any letter case. Only the chunk framing is
  // undone: the gzip named before it leaves the body bytes as they came.
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n";
  // Bytes behind a delimited body ("EXTRA", "NEXT") must stay out of it. A length that is no
  // number or is negative counts as none, so the body runs to the close. Chunk sizes are
  // hexadecimal: "0000B " is 11, the length of ", the world". 8000000000000000 is 2^63, one more
  // than a signed 64-bit integer holds, and is refused.
  const ReadCase cases[] = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", {"", "hello"}},
      {"bare LF line ends", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", {"", "ok"}},
      {"up to the close", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\nall", {"", "all"}},
      {"negative length reads to the close",
       "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nall",
       {"", "all"}},
      {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\nstray", {"", ""}},
      {"interim 100s passed over",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Go on\r\nA: b\r\n\r\nHTTP/1.1 200 OK\r\n"
       "Content-Length: 1\r\n\r\nx",
       {"", "x"}},
      {"chunked: extensions, leading zeros, trailer",
       chunked + "5;a=b;c\r\nhello\r\n0000B \r\n, the world\r\n0\r\nT1: x\r\nT2: y\r\n\r\nNEXT",
       {"", "hello, the world"}},
      {"chunked wins over content length",
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\ntransfer-encoding: "
       "chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       {"", "ab"}},
      {"chunked cut in the data", chunked + "5\r\nhel", kClosed},
      {"chunked cut in the trailer", chunked + "0\r\nT: x\r\n", kClosed},
      {"chunked cut before a size line", chunked + "1\r\na\r\n", kClosed},
      {"empty chunk size", chunked + "\r\n", {"EIdException", "Invalid chunk size: \"\""}},
      {"chunk size not hex", chunked + "1g\r\n", {"EIdException", "Invalid chunk size: \"1g\""}},
      {"chunk size of 64 bits",
       chunked + "8000000000000000\r\n",
       {"EIdException", "Invalid chunk size: \"8000000000000000\""}},
      {"chunk size line over the limit", chunked + "1;" + std::string(16382, 'e') + "\r\n",
       kLineTooLong},
      {"status line of 16384 bytes",
       "HTTP/1.1 200 " + std::string(16370, 'k') + "\r\n\r\n",
       {"", ""}},
      {"status line of 16385 bytes", "HTTP/1.1 200 " + std::string(16371, 'k') + "\r\n\r\n",
       kLineTooLong},
      {"line over the limit without LF", "HTTP/1.1 200 " + std::string(20000, 'k'), kLineTooLong},
      {"close before the status line ends", "HTTP/1.1 200 OK", kClosed},
      {"close after an interim 100", "HTTP/1.1 100 Continue\r\n\r\n", kClosed},
      {"head of headers beyond 1 MiB",
       "HTTP/1.1 200 OK\r\n" + Repeat("X: " + std::string(16000, 'h') + "\r\n", 66) + "\r\n",
       kHeadTooLarge},
      {"endless interim responses", Repeat("HTTP/1.1 100 Continue\r\n\r\n", 50000), kHeadTooLarge},
      {"trailer beyond 1 MiB",
       chunked + "0\r\n" + Repeat("T: " + std::string(16000, 't') + "\r\n", 66), kHeadTooLarge},
      {"body at the bound", "HTTP/1.1 200 OK\r\n\r\n0123456789", {"", "0123456789"}, 10},
      {"body to the close crossing the bound", "HTTP/1.1 200 OK\r\n\r\n0123456789A", kTooBig, 10},
      {"chunked body crossing the bound", chunked + "6\r\n012345\r\n5\r\n6789A\r\n0\r\n\r\n",
       kTooBig, 10},
      {"declared length beyond the bound", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", kTooBig,
       10},
      // Chunk framing counts against the bound: a few bytes of body in gigabytes of
      // extensions must not take hours to reach it.
      {"chunked body and its framing at the bound",
       chunked + "2\r\nab\r\n0\r\n\r\n",
       {"", "ab"},
       12},
      {"chunked body and its framing crossing the bound", chunked + "2\r\nab\r\n0\r\n\r\n", kTooBig,
       11},
      {"chunk extensions flooding the bound",
       chunked + Repeat("1;" + std::string(1000, 'e') + "\r\nx\r\n", 100) + "0\r\n\r\n", kTooBig,
       50'000},
      {"trailer crossing the bound", chunked + "0\r\nT: " + std::string(30, 't') + "\r\n\r\n",
       kTooBig, 20},
      {"body of several blocks",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(2 * kBodyBlockBytes + 5) +
           "\r\n\r\n" + Repeat("0123456789", 2 * kBodyBlockBytes / 10) + "01234",
       {"", Repeat("0123456789", 2 * kBodyBlockBytes / 10) + "01234"}},
  };
  // The body taken into a stream, and handed on block by block: both give the same.
  struct Gather final : BodyConsumer {
    // The body of 2 * kBodyBlockBytes + 5 bytes cannot arrive in fewer than three blocks under
    // this size check, so joining blocks is tested as well.
    void Consume(std::string_view block) override {
      EXPECT_LE(block.size(), kBodyBlockBytes);
      EXPECT_FALSE(block.empty());
      body += block;
    }
    std::string body;
  };
  for (const ReadCase& c : cases) {
    // Pieces of 1 split every CRLF, 3 moves the cuts against the line ends, 4096 cuts the long
    // lines, and SIZE_MAX delivers everything at once.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, SIZE_MAX}) {
      MemorySource source(c.bytes, piece);
      ResponseReader reader(source);
      MemoryStream out;
      Outcome got;
      try {
        // The head comes first, because FrameBody needs it to decide where the body ends. The null
        // callback means nobody watches the single head blocks.
        const ResponseHead head = reader.ReadHead(nullptr);
        reader.ReadBody(FrameBody(head), out, c.max_body);
        got = {"", std::string(out.View())};
      } catch (const Exception& e) {
        // Bytes already in `out` are dropped on failure: the outcome then holds only the
        // exception.
        got = {e.Kind(), e.Message()};
      }
      EXPECT_EQ(got, c.outcome) << c.name << ", pieces of " << piece;

      // The first reader has used up its source, so the second way of reading starts on a fresh
      // one with the same piece size.
      MemorySource again(c.bytes, piece);
      ResponseReader block_reader(again);
      Gather gather;
      try {
        const ResponseHead head = block_reader.ReadHead(nullptr);
        block_reader.ReadBody(FrameBody(head), gather, c.max_body);
        got = {"", gather.body};
      } catch (const Exception& e) {
        got = {e.Kind(), e.Message()};
      }
      EXPECT_EQ(got, c.outcome) << c.name << ", in blocks, pieces of " << piece;
    }
  }
}

TEST(ResponseReader, HeadKeepsStatusHeadersAndEveryBlock) {
  MemorySource source(
      "HTTP/1.1 100 Continue\r\nSet-Cookie: a=1\r\n\r\n"
      "HTTP/1.0  404 Not Found\r\nX-Long: one\r\n \t two\r\n\tthree \r\nno colon here\r\n"
      "content-length :  0 \r\n\r\n");
  ResponseReader reader(source);
  std::vector<std::string> blocks;
  const ResponseHead head =
      reader.ReadHead([&](const ResponseHead& block) { blocks.push_back(block.status_line); });
  EXPECT_EQ(blocks, (std::vector<std::string>{"HTTP/1.1 100 Continue", "HTTP/1.0  404 Not Found"}));
  EXPECT_EQ(head.status_line, "HTTP/1.0  404 Not Found");
  EXPECT_EQ(head.status_code, -1);  // two blanks: the second word is empty
  // Folded lines are joined with one blank each, whatever blanks and tabs they began with, and the
  // blank at the end is dropped.
  EXPECT_EQ(head.Find("x-long"), "one two three");
  EXPECT_EQ(head.Find("Content-Length"), "0");
  // Just X-Long and content-length: the line without a colon is skipped, and the Set-Cookie of the
  // interim 100 does not leak into the final head.
  EXPECT_EQ(head.headers.size(), 2u);
  EXPECT_FALSE(head.cut_short);
}

TEST(ResponseReader, DiscardReadsOnlyBoundedDelimitedBodies) {
  struct Row {
    const char* name;
    std::string bytes;
    bool kept;  // the connection is fit for the next exchange afterwards
  };
  // Exactly the size of the framed chunked row that is kept: 2 bytes of body and 10 of framing.
  constexpr std::uint64_t kBound = 12;
  // The 304 has no body despite its Content-Length, so nothing needs discarding. The extension row
  // carries one byte of body but 17 bytes in all, hence over 12. Chunk size "d" is 13.
  const Row rows[] = {
      {"length within the bound", "HTTP/1.1 404 N\r\nContent-Length: 4\r\n\r\nbody", true},
      {"chunked within the bound, framing counted",
       "HTTP/1.1 404 N\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", true},
      {"no body", "HTTP/1.1 304 N\r\nContent-Length: 4\r\n\r\n", true},
      {"length beyond the bound", "HTTP/1.1 404 N\r\nContent-Length: 13\r\n\r\n0123456789abc",
       false},
      {"chunked beyond the bound",
       "HTTP/1.1 404 N\r\nTransfer-Encoding: chunked\r\n\r\nd\r\n0123456789abc\r\n0\r\n\r\n",
       false},
      {"chunk framing beyond the bound",
       "HTTP/1.1 404 N\r\nTransfer-Encoding: chunked\r\n\r\n1;ext=e\r\nx\r\n0\r\n\r\n", false},
      {"up to the close", "HTTP/1.1 404 N\r\n\r\nbody", false},
      {"length cut by the close", "HTTP/1.1 404 N\r\nContent-Length: 5\r\n\r\nbody", false},
  };
  for (const Row& row : rows) {
    // A second response behind the first would stay untouched for the next exchange.
    MemorySource source(row.bytes);
    ResponseReader reader(source);
    const ResponseHead head = reader.ReadHead(nullptr);
    // Kept rows end with the source's last byte, and PeerClosed() must still be false there. It is
    // asked only once DiscardBody has succeeded.
    EXPECT_EQ(reader.DiscardBody(FrameBody(head), kBound) && !reader.PeerClosed(), row.kept)
        << row.name;
  }
}

}  // namespace
}  // namespace pagesentry
