#include "cli/check_runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>

#include "base/failures.h"
#include "base/memory_stream.h"
#include "base/messages.h"
#include "codec/cp932.h"

namespace pagesentry {
namespace {

// Reads of a file of unknown size (a pipe) grow the buffer by this much at a time.
constexpr std::size_t kReadBlock = std::size_t{1} << 20;

[[noreturn]] void ThrowCannotOpen(const std::string& path, int error) {
  throw EFOpenError(messages::CannotOpenFile(path, std::strerror(error)));
}

// Collects, for each appended warning, the rule and its patterns' first occurrences.
class FiredRuleCollector final : public InspectionObserver {
 public:
  void RuleFired(const TInspectionRule& rule, const PatternOccurrences& found) override {
    FiredRule fired{&rule, {}};
    for (std::int8_t pattern : rule.patterns) {
      if (pattern >= 0 && found.Present(pattern)) {
        fired.hits.push_back({pattern, found.first[pattern], 0});
      }
    }
    fired_.push_back(std::move(fired));
  }
  std::vector<FiredRule> Take() { return std::move(fired_); }

 private:
  std::vector<FiredRule> fired_;
};

// Fills in the 1-based line of every hit, in one sweep over the text up to the last hit.
void NumberLines(std::string_view text, std::vector<FiredRule>& fired) {
  std::vector<PatternHit*> hits;
  for (FiredRule& rule : fired) {
    for (PatternHit& hit : rule.hits) hits.push_back(&hit);
  }
  std::sort(hits.begin(), hits.end(),
            [](const PatternHit* a, const PatternHit* b) { return a->offset < b->offset; });
  std::int64_t line = 1;
  std::size_t counted_to = 0;
  for (PatternHit* hit : hits) {
    const auto offset = static_cast<std::size_t>(hit->offset);
    line += std::count(text.begin() + static_cast<std::ptrdiff_t>(counted_to),
                       text.begin() + static_cast<std::ptrdiff_t>(offset), '\n');
    counted_to = offset;
    hit->line = line;
  }
}

}  // namespace

ByteBuffer ReadFileBytes(const std::string& path) {
  const bool standard_input = path == "-";
  const int fd = standard_input ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) ThrowCannotOpen(path, errno);
  struct Closer {
    int fd;
    bool owned;
    ~Closer() {
      if (owned) close(fd);
    }
  } closer{fd, !standard_input};

  struct stat info {};
  if (fstat(fd, &info) != 0) ThrowCannotOpen(path, errno);
  if (S_ISDIR(info.st_mode)) ThrowCannotOpen(path, EISDIR);
  ByteBuffer bytes;
  // A regular file's size is known: reserve it once so that the read lands in one mapping.
  const std::size_t expected = S_ISREG(info.st_mode) ? static_cast<std::size_t>(info.st_size) : 0;
  if (!bytes.TryReserve(expected + 1)) ThrowCannotOpen(path, ENOMEM);
  for (;;) {
    if (bytes.size() == bytes.capacity() && !bytes.TryReserve(bytes.capacity() + kReadBlock)) {
      ThrowCannotOpen(path, ENOMEM);
    }
    const std::size_t used = bytes.size();
    const std::size_t room = bytes.capacity() - used;
    bytes.ResizeUninitialized(bytes.capacity());
    const ssize_t got = read(fd, bytes.data() + used, room);
    if (got < 0 && errno == EINTR) {
      bytes.ResizeUninitialized(used);
      continue;
    }
    if (got < 0) ThrowCannotOpen(path, errno);
    bytes.ResizeUninitialized(used + static_cast<std::size_t>(got));
    if (got == 0) break;
  }
  return bytes;
}

CheckRunner::CheckRunner(HttpClientOptions options) : client_(options) {}

CheckOutcome CheckRunner::Check(const CheckTarget& target) {
  {
    // The response buffer lives until the source view has been loaded, and is released
    // on every path, as in the window.
    MemoryStream buffer;
    if (target.kind == CheckTarget::Kind::kUrl) {
      client_.FetchPage(cp932::EncodeFromUtf8(target.name), buffer);
    } else {
      buffer = MemoryStream(ReadFileBytes(target.name));
    }
    buffer.Rewind();
    source_view_.LoadFromStream(buffer);
  }
  const std::string_view source = source_view_.Text();
  FiredRuleCollector collector;
  InspectSource(source, results_view_, &collector);
  CheckOutcome outcome{source.size(), collector.Take()};
  NumberLines(source, outcome.fired);
  return outcome;
}

}  // namespace pagesentry
