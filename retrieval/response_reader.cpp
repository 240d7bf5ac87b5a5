// Map: parsers for the status code, Content-Length and chunk sizes; how a head frames its
// body; then ResponseReader: the read buffer (Fill), line reading under kMaxLineLength and the head
// bound, the head with its interim 100 replies, and the body by length, by chunks or to
// the close. Body bytes already in the line buffer go to the sink (body_sinks.h) first;
// the rest is read straight from the source into the sink.
#include "retrieval/response_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "base/failures.h"
#include "base/messages.h"
#include "retrieval/ascii.h"
#include "retrieval/body_sinks.h"

namespace pagesentry {

using response_internal::BlockSink;
using response_internal::DiscardLimitReached;
using response_internal::DiscardSink;
using response_internal::StreamSink;

namespace {

// Longest part of a bad chunk-size line quoted in the failure message: enough to see what
// came, not so much that a hostile line fills the error box.
constexpr std::size_t kQuotedChunkLine = 40;

[[noreturn]] void ThrowClosed() { throw failures::ConnClosedGracefully(); }

int ParseStatusCode(std::string_view status_line) {
  const std::size_t space = status_line.find(' ');
  if (space == std::string_view::npos) return -1;
  std::string_view word = status_line.substr(space + 1);
  word = word.substr(0, word.find(' '));
  return ascii::ParseWholeNumber(word).value_or(-1);
}

// A Content-Length value: decimal digits, saturated far above any bound; nullopt for
// anything else (a negative or malformed length leaves the body delimited by the close).
std::optional<std::uint64_t> ParseContentLength(std::string_view text) {
  text = ascii::TrimBlanks(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max() / 10;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value >= kSaturated ? kSaturated : value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// RFC 2616 section 3.6.1: chunk-size is hexadecimal, optionally followed by extensions
// after ";", which are ignored. Sizes of more than 63 bits are refused rather than wrapped.
std::uint64_t ParseChunkSize(std::string_view line) {
  const std::string_view digits = ascii::TrimBlanks(line.substr(0, line.find(';')));
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t value = 0;
  bool valid = !digits.empty();
  for (const char c : digits) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (ascii::Lower(c) >= 'a' && ascii::Lower(c) <= 'f') {
      digit = ascii::Lower(c) - 'a' + 10;
    } else {
      valid = false;
      break;
    }
    if (value >= (kLimit >> 4)) {
      valid = false;
      break;
    }
    value = value << 4 | static_cast<std::uint64_t>(digit);
  }
  if (!valid) throw failures::InvalidChunkSize(line.substr(0, kQuotedChunkLine));
  return value;
}

}  // namespace

std::optional<std::string_view> ResponseHead::Find(std::string_view name) const {
  for (const Header& header : headers) {
    if (ascii::EqualsIgnoreCase(header.name, name)) return header.value;
  }
  return std::nullopt;
}

bool IsPageResponse(const ResponseHead& head) {
  return head.status_code >= 200 && head.status_code <= 299 && !head.Find("Location");
}

bool IsChunkSizeLine(std::string_view line) {
  if (line.size() > kMaxLineLength) return false;
  try {
    ParseChunkSize(line);
  } catch (const EIdException&) {
    return false;
  }
  return true;
}

BodyFraming FrameBody(const ResponseHead& head) {
  const int status = head.status_code;
  // RFC 2616 section 4.3: 1xx, 204 and 304 responses never carry a body.
  if (status == 204 || status == 304 || (status >= 100 && status <= 199)) return {};
  for (const Header& header : head.headers) {
    if (ascii::EqualsIgnoreCase(header.name, "Transfer-Encoding") &&
        ascii::ListHasToken(header.value, "chunked")) {
      return {BodyFraming::kChunked, 0};
    }
  }
  if (const auto value = head.Find("Content-Length")) {
    if (const auto length = ParseContentLength(*value)) return {BodyFraming::kLength, *length};
  }
  return {BodyFraming::kToClose, 0};
}

ResponseReader::ResponseReader(ByteSource& source)
    : source_(source), buffer_(std::make_unique<char[]>(kMaxReadBlock)) {}

ResponseReader::~ResponseReader() = default;

bool ResponseReader::Fill() {
  if (peer_closed_) return false;
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (begin_ > 0) {
    // Only a pending line (at most kMaxLineLength bytes) is ever held here, so moving it
    // to the front leaves room for a read of at least half a block.
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  const std::size_t got = source_.Read({buffer_.get() + end_, kMaxReadBlock - end_});
  if (got == 0) {
    peer_closed_ = true;
    return false;
  }
  end_ += got;
  received_ += got;
  return true;
}

ResponseReader::LineStatus ResponseReader::ReadLine(std::string_view& line) {
  std::size_t scanned = begin_;
  for (;;) {
    const char* start = buffer_.get() + begin_;
    const void* lf = std::memchr(buffer_.get() + scanned, '\n', end_ - scanned);
    if (lf != nullptr) {
      std::size_t length = static_cast<std::size_t>(static_cast<const char*>(lf) - start);
      if (length > kMaxLineLength) break;
      begin_ += length + 1;
      last_line_bytes_ = length + 1;
      if (length > 0 && start[length - 1] == '\r') --length;
      line = {start, length};
      return LineStatus::kLine;
    }
    if (end_ - begin_ > kMaxLineLength) break;
    const std::size_t held = end_ - begin_;
    if (!Fill()) {
      begin_ = end_;  // a partial line before the close is no line
      return LineStatus::kClosed;
    }
    scanned = begin_ + held;
  }
  throw failures::MaxLineLengthExceeded();
}

ResponseReader::LineStatus ResponseReader::ReadBoundedLine(std::string_view& line,
                                                           std::size_t& budget_used) {
  const LineStatus status = ReadLine(line);
  if (status == LineStatus::kLine) {
    budget_used += last_line_bytes_;
    if (budget_used > kMaxHeadBytes) {
      throw failures::ResponseHeadTooLarge();
    }
  }
  return status;
}

ResponseHead ResponseReader::ReadHead(const std::function<void(const ResponseHead&)>& on_block) {
  std::size_t head_bytes = 0;
  for (;;) {
    ResponseHead head;
    std::string_view line;
    if (ReadBoundedLine(line, head_bytes) == LineStatus::kClosed) ThrowClosed();
    head.status_line = line;
    head.status_code = ParseStatusCode(line);
    for (;;) {
      if (ReadBoundedLine(line, head_bytes) == LineStatus::kClosed) {
        head.cut_short = true;
        break;
      }
      if (line.empty()) break;
      if (line.front() == ' ' || line.front() == '\t') {
        // RFC 2616 section 2.2: a line starting with a blank continues the header before.
        const std::string_view more = ascii::TrimBlanks(line);
        if (!head.headers.empty() && !more.empty()) {
          std::string& value = head.headers.back().value;
          if (!value.empty()) value += ' ';
          value += more;
        }
        continue;
      }
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;  // no header at all: nothing to act on
      head.headers.push_back({std::string(ascii::TrimBlanks(line.substr(0, colon))),
                              std::string(ascii::TrimBlanks(line.substr(colon + 1)))});
    }
    if (on_block) on_block(head);
    if (head.status_code != 100) return head;
    if (head.cut_short) ThrowClosed();
  }
}

std::size_t ResponseReader::Transfer(Sink& sink, std::uint64_t n) {
  if (begin_ != end_) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, end_ - begin_));
    sink.Accept({buffer_.get() + begin_, take});
    begin_ += take;
    return take;
  }
  if (peer_closed_) return 0;
  // Straight from the source into the sink: the body never passes through our buffer.
  const std::span<char> room =
      sink.Prepare(static_cast<std::size_t>(std::min<std::uint64_t>(n, kMaxReadBlock)));
  const std::size_t got = source_.Read(room);
  if (got == 0) {
    peer_closed_ = true;
    return 0;
  }
  received_ += got;
  sink.Commit(got);
  return got;
}

void ResponseReader::ReadChunked(Sink& sink) {
  std::string_view line;
  // Every line of framing is charged to the sink's bound once it has been read.
  const auto read_framing = [&] {
    if (ReadLine(line) == LineStatus::kClosed) ThrowClosed();
    sink.Frame(last_line_bytes_);
  };
  for (;;) {
    read_framing();
    std::uint64_t left = ParseChunkSize(line);
    if (left == 0) break;
    sink.Announce(left);
    while (left > 0) {
      const std::size_t got = Transfer(sink, left);
      if (got == 0) ThrowClosed();
      left -= got;
    }
    // The line end behind the data; anything a sloppy server put before it is passed over.
    read_framing();
  }
  // The trailer: header lines up to an empty one, which have no effect.
  std::size_t trailer_bytes = 0;
  do {
    if (ReadBoundedLine(line, trailer_bytes) == LineStatus::kClosed) ThrowClosed();
    sink.Frame(last_line_bytes_);
  } while (!line.empty());
}

void ResponseReader::ReadBodyInto(const BodyFraming& framing, Sink& sink) {
  switch (framing.kind) {
    case BodyFraming::kNone:
      return;
    case BodyFraming::kChunked:
      ReadChunked(sink);
      return;
    case BodyFraming::kLength: {
      sink.Expect(framing.length);
      // A close before the declared length ends the body there (the fetch still succeeds).
      for (std::uint64_t left = framing.length; left > 0;) {
        const std::size_t got = Transfer(sink, left);
        if (got == 0) return;
        left -= got;
      }
      return;
    }
    case BodyFraming::kToClose:
      while (Transfer(sink, std::numeric_limits<std::uint64_t>::max()) > 0) {
      }
      return;
  }
}

void ResponseReader::ReadBody(const BodyFraming& framing, MemoryStream& out,
                              std::uint64_t max_bytes) {
  StreamSink sink(out, max_bytes);
  ReadBodyInto(framing, sink);
}

void ResponseReader::ReadBody(const BodyFraming& framing, BodyConsumer& consumer,
                              std::uint64_t max_bytes) {
  BlockSink sink(consumer, max_bytes, kBodyBlockBytes);
  ReadBodyInto(framing, sink);
  sink.Flush();
}

bool ResponseReader::DiscardBody(const BodyFraming& framing, std::uint64_t max_bytes) {
  if (framing.kind == BodyFraming::kToClose) return false;
  DiscardSink sink(max_bytes, kMaxReadBlock);
  try {
    ReadBodyInto(framing, sink);
  } catch (const DiscardLimitReached&) {
    return false;
  }
  // A Content-Length body cut by a close ends early without a failure.
  return !peer_closed_;
}

}  // namespace pagesentry
