// Reading one HTTP/1.1 response from a byte source: status lines and header blocks
// (interim 100 responses passed over), then the body delimited as RFC 2616 section 4.4
// says. Every amount a server controls is bounded (line, head, chunk size, body), and the
// body goes straight from the source into the caller's stream, in blocks of at most
// kMaxReadBlock bytes, without passing through a buffer of ours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/limits.h"
#include "base/memory_stream.h"
#include "retrieval/byte_source.h"

namespace pagesentry {

// The client's MaxLineLength setting: most bytes a line of a response head or of the chunk
// framing may hold before its LF, a CR before the LF included.
inline constexpr std::size_t kMaxLineLength = 16384;
// Replies are read in blocks of at most this many bytes (the client's block size).
inline constexpr std::size_t kMaxReadBlock = 32768;
// A body block (base/limits.h) gathers a few reads' worth, so that each hand-over does
// real work.
static_assert(kBodyBlockBytes % kMaxReadBlock == 0 && kBodyBlockBytes >= 4 * kMaxReadBlock);
// A pending line stays in the read buffer, and moving it to the front must leave room for
// a read of at least half a block.
static_assert(kMaxLineLength <= kMaxReadBlock / 2, "a held line leaves half a block free");
// A head of one longest line is within the head bound.
static_assert(kMaxLineLength <= kMaxHeadBytes);

struct Header {
  std::string name;   // as received
  std::string value;  // blanks at both ends dropped; continuation lines joined by a blank
};

struct ResponseHead {
  std::string status_line;  // without its line end
  int status_code = -1;     // second space-separated word of the status line, or -1
  std::vector<Header> headers;
  bool cut_short = false;  // the peer closed before the empty line that ends the block

  // The value of the first header named `name` (letter case ignored), if any.
  std::optional<std::string_view> Find(std::string_view name) const;
};

// How a body is delimited.
struct BodyFraming {
  enum Kind { kNone, kChunked, kLength, kToClose } kind = kNone;
  std::uint64_t length = 0;  // for kLength; may exceed any bound (saturated)
};

// The framing of the body that follows `head` (a final response): none for 204, 304 and
// 1xx; chunked when Transfer-Encoding names chunked; Content-Length when it holds a whole
// number that is not negative; otherwise up to the close.
BodyFraming FrameBody(const ResponseHead& head);

// Whether a final response is a page: a status from 200 to 299 and no Location header.
// Any other (a redirect, an error, an unreadable status line) is no page, and a check
// reports it as EIdHTTPProtocolException with the status line as its text.
bool IsPageResponse(const ResponseHead& head);

// Whether `line` (without its line end) is a chunk-size line as the reader takes one:
// hexadecimal digits of at most 63 bits, optionally followed by extensions after ";",
// within kMaxLineLength.
bool IsChunkSizeLine(std::string_view line);

namespace response_internal {
class BodySink;
}  // namespace response_internal

// Reads responses from one connection's byte stream, keeping what was read ahead between
// calls. Not copyable; `source` must outlive it.
class ResponseReader {
 public:
  explicit ResponseReader(ByteSource& source);
  ~ResponseReader();
  ResponseReader(const ResponseReader&) = delete;
  ResponseReader& operator=(const ResponseReader&) = delete;

  // Reads status lines and header blocks until one whose status is not 100, and returns
  // it. `on_block` sees every block as soon as it is complete (or cut short), interim
  // ones too. Throws EIdConnClosedGracefully when the peer closes before a final status
  // line, EIdReadLnMaxLineLengthExceeded, EIdException(kResponseHeadTooLarge), and the
  // source's failures.
  ResponseHead ReadHead(const std::function<void(const ResponseHead&)>& on_block);

  // Appends the body to `out` at its position. Reserves a declared length first. Throws
  // EStreamError(StreamGrowFailed) when the body, with the chunk framing read around it,
  // is or grows beyond `max_bytes` (a declared length at once, before anything is
  // reserved) or the stream cannot grow;
  // EIdConnClosedGracefully when a chunked body is cut by a close; EIdException with
  // messages::InvalidChunkSize for a chunk size that is not hexadecimal or exceeds 63
  // bits; the line and source failures of ReadHead. A Content-Length body cut by a close
  // ends there without a failure.
  void ReadBody(const BodyFraming& framing, MemoryStream& out,
                std::uint64_t max_bytes = kMaxBodyBytes);

  // As ReadBody into a stream, with the same failures and bound, but the body is handed
  // to `consumer` in blocks of at most kBodyBlockBytes, each read into one reused buffer,
  // so that a large body never occupies fresh memory. Also throws what Consume throws.
  void ReadBody(const BodyFraming& framing, BodyConsumer& consumer,
                std::uint64_t max_bytes = kMaxBodyBytes);

  // Reads a body and throws it away, so that the connection can carry the next exchange.
  // Returns false, having read nothing or part of it, when the body is delimited by the
  // close or is longer than `max_bytes`. Throws as ReadBody.
  bool DiscardBody(const BodyFraming& framing, std::uint64_t max_bytes);

  // True once the peer has closed its side.
  bool PeerClosed() const noexcept { return peer_closed_; }
  // True while bytes read ahead wait in the reader (beyond the last response).
  bool HasReadAhead() const noexcept { return begin_ != end_; }
  // How many bytes read from the source wait in the reader: after ReadHead, the body
  // starts that many bytes before BytesReceived().
  std::size_t ReadAheadBytes() const noexcept { return end_ - begin_; }
  // Bytes read from the source so far: unchanged across a call, no byte arrived.
  std::uint64_t BytesReceived() const noexcept { return received_; }

  using Sink = response_internal::BodySink;  // where body bytes go (body_sinks.h)

 private:
  enum class LineStatus { kLine, kClosed };
  // Reads the next line (line end dropped) into `line`, valid until the next read.
  // kClosed when the peer closed before its LF (a partial line is dropped).
  LineStatus ReadLine(std::string_view& line);
  // ReadLine that also charges the line to a head budget.
  LineStatus ReadBoundedLine(std::string_view& line, std::size_t& budget_used);
  // Moves up to `n` bytes of the body to `sink`, from what was read ahead or straight from
  // the source; returns how many, 0 once the peer closed.
  std::size_t Transfer(Sink& sink, std::uint64_t n);
  void ReadChunked(Sink& sink);
  void ReadBodyInto(const BodyFraming& framing, Sink& sink);
  // Reads more bytes behind those held; false once the peer closed.
  bool Fill();

  ByteSource& source_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;            // first byte held and not yet consumed
  std::size_t end_ = 0;              // one past the last byte held
  std::size_t last_line_bytes_ = 0;  // bytes the last line took, its LF included
  bool peer_closed_ = false;
  std::uint64_t received_ = 0;
};

}  // namespace pagesentry
