// Reading responses from any bytes, through the in-memory byte source that stands in for
// the socket. The first byte of the input picks the size of the pieces the source hands
// out (so that every boundary moves) and what is done with the bodies; the rest is what
// the server sent on one connection. Responses are read one after the other until a
// failure or the end, as on a kept connection.
//
// A second, deliberately plain reader below works on the whole input at once: lines by
// searching for LF, head blocks, the framing decision, bodies by taking bytes. Both must
// agree on every head block, every body and the failure that ends the exchange. Beyond
// that, every body is checked for what must hold whatever the reader: never longer than
// the input, exactly the declared length unless the server closed early.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failures.h"
#include "base/messages.h"
#include "fuzz/fuzz_check.h"
#include "retrieval/byte_source.h"
#include "retrieval/response_reader.h"

namespace pagesentry {
namespace {

// Sizes of the pieces the source hands out, picked by the low five bits of the first
// byte: single bytes, sizes around the line limit and the read block, and everything at
// once.
constexpr std::size_t kPieces[32] = {1,     2,     3,     4,     5,     7,     8,     11,
                                     13,    16,    17,    31,    32,    64,    100,   127,
                                     128,   255,   256,   1000,  1024,  4096,  8191,  8192,
                                     16383, 16384, 16385, 32767, 32768, 32769, 65536, SIZE_MAX};

// What is done with each body, picked by the high three bits of the first byte: read into
// the buffer or thrown away as the client does for a failing response, with a bound.
struct BodyMode {
  bool discard;
  std::uint64_t max_bytes;
};
constexpr BodyMode kModes[8] = {
    {false, kMaxBodyBytes},
    {false, 0},
    {false, 16},
    {false, 4096},
    {true, 0},
    {true, 16},
    {true, 4096},
    {false, kMaxBodyBytes},
};

// What one response gave: its head blocks, then its body or the failure that ended it.
struct Block {
  std::string status_line;
  int status_code = -1;
  std::vector<Header> headers;
  bool cut_short = false;
  bool operator==(const Block& other) const {
    if (status_line != other.status_line || status_code != other.status_code ||
        cut_short != other.cut_short || headers.size() != other.headers.size()) {
      return false;
    }
    for (std::size_t i = 0; i < headers.size(); ++i) {
      if (headers[i].name != other.headers[i].name || headers[i].value != other.headers[i].value) {
        return false;
      }
    }
    return true;
  }
};

struct Exchange {
  std::vector<Block> blocks;
  std::string body;     // read mode: the body read
  bool kept = false;    // discard mode: DiscardBody's answer
  std::string failure;  // empty, or the failure's kind, a blank and its message
  bool operator==(const Exchange&) const = default;
};

std::string Describe(const Exception& e) { return std::string(e.Kind()) + " " + e.Message(); }

// ---- The plain reader ----

struct Failure {
  std::string what;  // as Describe gives it
};

const std::string& ClosedFailure() {
  static const std::string text =
      std::string("EIdConnClosedGracefully ") + std::string(messages::kConnClosedGracefully);
  return text;
}
const std::string& LineFailure() {
  static const std::string text = std::string("EIdReadLnMaxLineLengthExceeded ") +
                                  std::string(messages::kMaxLineLengthExceeded);
  return text;
}
const std::string& TooLargeFailure() {
  static const std::string text = "EStreamError " + messages::StreamGrowFailed();
  return text;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

char Fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool SameFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

// An optional sign and decimal digits within 32 bits, or nothing.
std::optional<std::int64_t> WholeNumber(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
  if (s.size() > 10) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : s) value = value * 10 + (c - '0');
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return value;
}

int StatusCode(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return -1;
  std::string_view word = line.substr(space + 1);
  word = word.substr(0, word.find(' '));
  const auto value = WholeNumber(word);
  return value ? static_cast<int>(*value) : -1;
}

class PlainReader {
 public:
  explicit PlainReader(std::string_view bytes) : in_(bytes) {}

  bool AtEnd() const { return pos_ == in_.size(); }
  std::size_t Position() const { return pos_; }

  // The next line without its line end, or nothing when the input ends before its LF.
  std::optional<std::string_view> Line() {
    const std::size_t lf = in_.find('\n', pos_);
    const std::size_t length = (lf == std::string_view::npos ? in_.size() : lf) - pos_;
    if (length > kMaxLineLength) throw Failure{LineFailure()};
    if (lf == std::string_view::npos) {
      pos_ = in_.size();
      return std::nullopt;
    }
    std::string_view line = in_.substr(pos_, length);
    pos_ = lf + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  }

  // Head blocks up to the first that is not 100; throws as the reader does.
  void Head(std::vector<Block>& blocks) {
    for (;;) {
      const auto status = Line();
      if (!status) throw Failure{ClosedFailure()};
      Block block;
      block.status_line = *status;
      block.status_code = StatusCode(*status);
      for (;;) {
        const auto line = Line();
        if (!line) {
          block.cut_short = true;
          break;
        }
        if (line->empty()) break;
        if (IsBlank(line->front())) {
          const std::string_view more = Trim(*line);
          if (!block.headers.empty() && !more.empty()) {
            std::string& value = block.headers.back().value;
            if (!value.empty()) value += ' ';
            value += more;
          }
          continue;
        }
        const std::size_t colon = line->find(':');
        if (colon == std::string_view::npos) continue;
        block.headers.push_back({std::string(Trim(line->substr(0, colon))),
                                 std::string(Trim(line->substr(colon + 1)))});
      }
      blocks.push_back(block);
      if (block.status_code != 100) return;
      if (block.cut_short) throw Failure{ClosedFailure()};
    }
  }

  // Up to `n` bytes, fewer when the input ends.
  std::string_view Take(std::uint64_t n) {
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, in_.size() - pos_));
    const std::string_view bytes = in_.substr(pos_, k);
    pos_ += k;
    return bytes;
  }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
};

bool HasToken(std::string_view list, std::string_view token) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    std::string_view item = list.substr(start, comma - start);
    item = item.substr(0, item.find(';'));
    if (SameFolded(Trim(item), token)) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

// RFC 2616 section 4.4, as the client applies it.
BodyFraming Framing(const Block& head) {
  const int status = head.status_code;
  if (status == 204 || status == 304 || (status >= 100 && status < 200)) return {};
  for (const Header& h : head.headers) {
    if (SameFolded(h.name, "transfer-encoding") && HasToken(h.value, "chunked")) {
      return {BodyFraming::kChunked, 0};
    }
  }
  for (const Header& h : head.headers) {
    if (!SameFolded(h.name, "content-length")) continue;
    std::string_view digits = Trim(h.value);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    bool all_digits = !digits.empty();
    for (const char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
    if (!all_digits) break;
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    // Lengths beyond every bound used here need not be told apart.
    if (digits.size() > 18) return {BodyFraming::kLength, UINT64_MAX / 10};
    std::uint64_t length = 0;
    for (const char c : digits) length = length * 10 + static_cast<std::uint64_t>(c - '0');
    return {BodyFraming::kLength, length};
  }
  return {BodyFraming::kToClose, 0};
}

// A chunk-size line: hexadecimal digits before any ";", blanks around them dropped, the
// value below 2^63.
std::optional<std::uint64_t> ChunkSize(std::string_view line) {
  std::string_view digits = Trim(line.substr(0, line.find(';')));
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    const char f = Fold(c);
    if (!((f >= '0' && f <= '9') || (f >= 'a' && f <= 'f'))) return std::nullopt;
  }
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (digits.size() > 16 || (digits.size() == 16 && digits.front() > '7')) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    const char f = Fold(c);
    value = value * 16 + static_cast<std::uint64_t>(f <= '9' ? f - '0' : f - 'a' + 10);
  }
  return value;
}

// The bound of a body was crossed: a failure when reading, a "no" when discarding.
struct OverBound {};

// One exchange by the plain reader; false when the connection is done with.
bool PlainExchange(PlainReader& in, const BodyMode& mode, Exchange& out) {
  try {
    in.Head(out.blocks);
    const Block& head = out.blocks.back();
    const BodyFraming framing = Framing(head);
    if (mode.discard && framing.kind == BodyFraming::kToClose) {
      out.kept = false;
      return false;
    }
    bool cut = head.cut_short;
    switch (framing.kind) {
      case BodyFraming::kNone:
        break;
      case BodyFraming::kLength: {
        if (framing.length > mode.max_bytes) throw OverBound{};
        const std::string_view body = in.Take(framing.length);
        cut = cut || body.size() < framing.length;
        out.body = body;
        break;
      }
      case BodyFraming::kToClose:
        out.body = in.Take(UINT64_MAX);
        if (out.body.size() > mode.max_bytes) throw OverBound{};
        cut = true;
        break;
      case BodyFraming::kChunked: {
        // Every line of framing, its line end included, counts against the bound as the
        // body's bytes do, once it has been read.
        std::uint64_t total = 0;
        const auto framing_line = [&] {
          const std::size_t from = in.Position();
          const auto line = in.Line();
          if (!line) throw Failure{ClosedFailure()};
          const std::size_t bytes = in.Position() - from;
          if (bytes > mode.max_bytes - total) throw OverBound{};
          total += bytes;
          return *line;
        };
        for (;;) {
          const std::string_view line = framing_line();
          const auto size = ChunkSize(line);
          if (!size) {
            throw Failure{"EIdException " + messages::InvalidChunkSize(line.substr(0, 40))};
          }
          if (*size == 0) break;
          if (*size > mode.max_bytes - total) throw OverBound{};
          const std::string_view data = in.Take(*size);
          if (data.size() < *size) throw Failure{ClosedFailure()};
          out.body += data;
          total += *size;
          framing_line();
        }
        while (!framing_line().empty()) {  // the trailer
        }
        break;
      }
    }
    if (mode.discard) {
      out.body.clear();
      out.kept = !cut;
      return out.kept;
    }
    return true;
  } catch (const Failure& f) {
    out.body.clear();
    out.failure = f.what;
  } catch (const OverBound&) {
    out.body.clear();
    if (mode.discard) {
      out.kept = false;
    } else {
      out.failure = TooLargeFailure();
    }
  }
  return false;
}

// ---- The reader under test ----

bool RealExchange(ResponseReader& reader, const BodyMode& mode, std::string_view input,
                  Exchange& out) {
  try {
    const ResponseHead head = reader.ReadHead([&](const ResponseHead& block) {
      out.blocks.push_back({block.status_line, block.status_code, block.headers, block.cut_short});
    });
    FUZZ_CHECK(!out.blocks.empty());
    FUZZ_CHECK(out.blocks.back().status_line == head.status_line);
    for (const Block& block : out.blocks) {
      FUZZ_CHECK(block.status_line.size() <= kMaxLineLength);
      FUZZ_CHECK(block.status_line.find('\n') == std::string::npos);
      for (const Header& h : block.headers) {
        FUZZ_CHECK(h.name.find_first_of(":\n") == std::string::npos);
        FUZZ_CHECK(h.value.find('\n') == std::string::npos);
      }
    }
    const BodyFraming framing = FrameBody(head);
    if (mode.discard) {
      out.kept = reader.DiscardBody(framing, mode.max_bytes);
      FUZZ_CHECK(!out.kept || framing.kind != BodyFraming::kToClose);
      return out.kept && !reader.PeerClosed();
    }
    MemoryStream stream;
    reader.ReadBody(framing, stream, mode.max_bytes);
    out.body = stream.View();
    FUZZ_CHECK(stream.Position() == stream.Size());
    FUZZ_CHECK(out.body.size() <= input.size());
    FUZZ_CHECK(out.body.size() <= mode.max_bytes);
    if (framing.kind == BodyFraming::kLength) {
      // Exactly the declared length, unless the server closed first.
      FUZZ_CHECK(out.body.size() <= framing.length);
      FUZZ_CHECK(out.body.size() == framing.length || reader.PeerClosed());
    }
    if (framing.kind == BodyFraming::kToClose) {
      FUZZ_CHECK(reader.PeerClosed() && input.ends_with(out.body));
    }
    if (framing.kind == BodyFraming::kNone) FUZZ_CHECK(out.body.empty());
    return true;
  } catch (const Exception& e) {
    out.body.clear();
    out.failure = Describe(e);
  }
  return false;
}

}  // namespace
}  // namespace pagesentry

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pagesentry;
  // Heads of a whole input stay below the head bound, which the plain reader leaves out.
  if (size == 0 || size > kMaxHeadBytes / 2) return 0;
  const std::size_t piece = kPieces[data[0] & 31];
  const BodyMode mode = kModes[data[0] >> 5];
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  MemorySource source(input, piece);
  ResponseReader reader(source);
  PlainReader plain(input);
  for (;;) {
    Exchange real;
    Exchange expected;
    const bool real_goes_on = RealExchange(reader, mode, input, real);
    const bool plain_goes_on = PlainExchange(plain, mode, expected);
    if (!(real == expected)) {
      std::fprintf(stderr, "reader: %zu blocks, body %zu bytes, kept %d, failure \"%s\"\n",
                   real.blocks.size(), real.body.size(), real.kept, real.failure.c_str());
      std::fprintf(stderr, "plain:  %zu blocks, body %zu bytes, kept %d, failure \"%s\"\n",
                   expected.blocks.size(), expected.body.size(), expected.kept,
                   expected.failure.c_str());
      FUZZ_CHECK(real == expected);
    }
    FUZZ_CHECK(real_goes_on == plain_goes_on);
    if (!real_goes_on) break;
  }
  return 0;
}
