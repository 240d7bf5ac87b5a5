// The archive reader. Layout: FileSource (the file's bytes); the State with the three ways
// of reading a file: plain (records parsed straight from the file's window), members (each
// gzip member unpacked whole by libdeflate into a scratch buffer, the records in it cut
// out), and stream (the rest of a gzip file unpacked by zlib as one stream, records parsed
// from that window as from a plain file). The record parser for windows, NextFromWindow,
// serves plain and stream; NextMember serves members. Resynchronising after damage is
// FindRecordLine on windows and FindMember on the compressed bytes.
#include "warc/archive_reader.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "base/failures.h"
#include "base/messages.h"
#include "warc/unpack.h"

namespace pagesentry {

using warc_internal::ByteWindow;
using warc_internal::GzipWindow;
using warc_internal::RawWindow;

FileSource::FileSource(std::string path)
    : path_(std::move(path)),
      fd_(path_ == "-" ? STDIN_FILENO : open(path_.c_str(), O_RDONLY | O_CLOEXEC)) {
  if (fd_ < 0) throw failures::CannotOpenFile(path_, errno);
}

FileSource::~FileSource() {
  if (fd_ != STDIN_FILENO) close(fd_);
}

std::size_t FileSource::Read(std::span<char> into) {
  for (;;) {
    const ssize_t got = read(fd_, into.data(), into.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) throw failures::CannotOpenFile(path_, errno);
  }
}

namespace {

// The scratch buffer a member is unpacked into starts at this size (typical records are
// tens of KiB) and grows to fit the largest record met.
constexpr std::size_t kFirstScratch = std::size_t{256} << 10;
// Unpacked bytes looked at first for a member's header block: real ones are far smaller.
constexpr std::size_t kFirstPeek = std::size_t{16} << 10;
static_assert(kFirstPeek <= kMaxRecordHeadBytes, "the first peek grows up to the head bound");
// Room beyond a record's declared end that a member may fill: the CR LF CR LF that ends
// a record, and blank lines some writers add.
constexpr std::size_t kMemberSlack = std::size_t{64} << 10;
// Bound we chose against decompression bombs in a gzip stream: unpacked bytes passed over
// in one go (skipping a record too large, or looking for the next record) before the
// stream is given up for the next gzip member. The same as the bound of a record.
constexpr std::uint64_t kRunawayBytes = kMaxRecordBytes;
// Compressed bytes held behind a candidate gzip member when checking that it starts a
// record: far more than the block header that comes before the first unpacked byte.
constexpr std::size_t kMemberProbeBytes = std::size_t{64} << 10;
constexpr std::string_view kRecordStart = "WARC/1.";

struct Runaway {};

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

ArchiveRecord FromHead(const std::string& file, std::uint64_t offset, bool unpacked,
                       WarcHead&& head) {
  ArchiveRecord record;
  record.file = file;
  record.offset = offset;
  record.offset_unpacked = unpacked;
  record.type = std::move(head.type);
  record.record_id = std::move(head.record_id);
  record.date = std::move(head.date);
  record.target_uri = std::move(head.target_uri);
  record.content_type = std::move(head.content_type);
  record.truncated = std::move(head.truncated);
  return record;
}

ArchiveRecord Damaged(const std::string& file, std::uint64_t offset, bool unpacked,
                      std::string_view what) {
  ArchiveRecord record;
  record.file = file;
  record.offset = offset;
  record.offset_unpacked = unpacked;
  record.failure = std::make_exception_ptr(failures::DamagedRecord(offset, unpacked, what));
  return record;
}

std::exception_ptr TooLarge() { return std::make_exception_ptr(failures::StreamGrowFailed()); }

}  // namespace

struct ArchiveReader::State {
  State(std::string name, ByteSource& source) : file(std::move(name)), raw(source) {}
  ~State() {
    if (decompressor != nullptr) libdeflate_free_decompressor(decompressor);
  }

  enum class Mode { kStart, kPlain, kMembers, kStream, kDone };

  std::optional<ArchiveRecord> Next();
  std::optional<ArchiveRecord> NextFromWindow(ByteWindow& window, std::uint64_t base, bool unpacked,
                                              bool bounded);
  std::optional<ArchiveRecord> NextMember();
  bool FindRecordLine(ByteWindow& window, bool bounded);
  void Pass(ByteWindow& window, std::uint64_t n, bool bounded);
  bool FindMember();
  void EnterStream();
  bool BeyondFirstRecord(std::string_view in);

  const std::string file;
  RawWindow raw;
  Mode mode = Mode::kStart;
  bool resync = false;        // the last record was damaged: find the next one first
  bool blank_member = false;  // the last member held no record
  std::unique_ptr<GzipWindow> gzip;
  std::uint64_t unpacked_total = 0;  // unpacked bytes of the members read whole
  std::uint64_t stream_base = 0;     // unpacked offset where the stream window starts
  libdeflate_decompressor* decompressor = nullptr;
  std::unique_ptr<char[]> scratch;
  std::size_t scratch_size = 0;
  std::string peek;
};

ArchiveReader::ArchiveReader(std::string name, ByteSource& source)
    : state_(std::make_unique<State>(std::move(name), source)) {}

ArchiveReader::~ArchiveReader() = default;

std::optional<ArchiveRecord> ArchiveReader::Next() { return state_->Next(); }

std::optional<ArchiveRecord> ArchiveReader::State::Next() {
  for (;;) {
    switch (mode) {
      case Mode::kStart:
        if (raw.Want(4) == 0) {
          mode = Mode::kDone;
        } else {
          mode = warc_internal::LooksLikeGzipMember(raw.Held()) ? Mode::kMembers : Mode::kPlain;
        }
        continue;
      case Mode::kPlain:
        if (auto record = NextFromWindow(raw, 0, false, false)) return record;
        mode = Mode::kDone;
        continue;
      case Mode::kMembers:
        if (auto record = NextMember()) return record;
        if (std::exchange(blank_member, false)) continue;
        if (mode == Mode::kMembers) mode = Mode::kDone;
        continue;
      case Mode::kStream: {
        const std::uint64_t at = stream_base + gzip->Position();
        try {
          if (auto record = NextFromWindow(*gzip, stream_base, true, true)) return record;
          mode = Mode::kDone;
          continue;
        } catch (const warc_internal::BrokenStream&) {
          gzip.reset();
          mode = Mode::kMembers;
          resync = true;
          return Damaged(file, at, true, messages::kWarcBrokenStream);
        } catch (const Runaway&) {
          gzip.reset();
          mode = Mode::kMembers;
          resync = true;
          return Damaged(file, at, true, messages::kWarcRunaway);
        }
      }
      case Mode::kDone:
        return std::nullopt;
    }
  }
}

// Drops `n` bytes of the window; in a gzip stream, at most kRunawayBytes.
void ArchiveReader::State::Pass(ByteWindow& window, std::uint64_t n, bool bounded) {
  if (bounded && n > kRunawayBytes) throw Runaway{};
  while (n > 0) {
    const std::size_t held = window.Want(1);
    if (held == 0) return;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, held));
    window.Consume(take);
    n -= take;
  }
}

// Moves the window to the next "WARC/1." behind its first byte; false at the end. (Not
// only at a line start: after a decompression bomb, a record follows runs of zero bytes.)
bool ArchiveReader::State::FindRecordLine(ByteWindow& window, bool bounded) {
  std::uint64_t passed = 0;
  window.Consume(std::min<std::size_t>(1, window.Held().size()));  // past the damaged start
  for (;;) {
    const std::size_t held = window.Want(kRecordStart.size() + 1);
    const std::string_view bytes = window.Held();
    if (held <= kRecordStart.size()) {
      window.Consume(held);
      return false;
    }
    const std::size_t found = bytes.find(kRecordStart);
    if (found != std::string_view::npos) {
      window.Consume(found);
      return true;
    }
    const std::size_t drop = held - kRecordStart.size();
    window.Consume(drop);
    passed += drop;
    if (bounded && passed > kRunawayBytes) throw Runaway{};
  }
}

std::optional<ArchiveRecord> ArchiveReader::State::NextFromWindow(ByteWindow& window,
                                                                  std::uint64_t base, bool unpacked,
                                                                  bool bounded) {
  if (resync) {
    resync = false;
    if (!FindRecordLine(window, bounded)) return std::nullopt;
  }
  // Line ends between records (the CR LF CR LF behind each block, and any extra).
  for (;;) {
    const std::size_t held = window.Want(1);
    if (held == 0) return std::nullopt;
    const std::string_view bytes = window.Held();
    std::size_t blank = 0;
    while (blank < bytes.size() && IsLineEnd(bytes[blank])) ++blank;
    window.Consume(blank);
    if (blank < bytes.size()) break;
  }
  const std::uint64_t offset = base + window.Position();
  std::size_t want = 4096;
  std::optional<std::size_t> head_end;
  for (;;) {
    const std::size_t held = window.Want(want);
    head_end = FindWarcHeadEnd(window.Held().substr(0, kMaxRecordHeadBytes));
    if (head_end) break;
    if (held < want) {  // the file ended within the head
      resync = true;
      return Damaged(file, offset, unpacked, messages::kWarcPastEnd);
    }
    if (held >= kMaxRecordHeadBytes) {
      resync = true;
      return Damaged(file, offset, unpacked, messages::kWarcHeadTooLarge);
    }
    want = std::min(want * 4, kMaxRecordHeadBytes);
  }
  if (*head_end == 0) {
    resync = true;
    return Damaged(file, offset, unpacked, messages::kWarcNotARecord);
  }
  std::string_view problem;
  std::optional<WarcHead> head = ParseWarcHead(window.Held().substr(0, *head_end), problem);
  if (!head) {
    resync = true;
    return Damaged(file, offset, unpacked, problem);
  }
  window.Consume(*head_end);
  const std::uint64_t length = head->content_length;
  ArchiveRecord record = FromHead(file, offset, unpacked, std::move(*head));
  if (length > kMaxRecordBytes || !record.block.TryReserve(static_cast<std::size_t>(length))) {
    record.failure = TooLarge();
    // Unpacking more than the bound only to pass over it is what a bomb wants: in a gzip
    // stream the next record is looked for instead (which has its own bound).
    if (bounded && length > kRunawayBytes) {
      resync = true;
    } else {
      Pass(window, length, bounded);
    }
    return record;
  }
  record.block.ResizeUninitialized(static_cast<std::size_t>(length));
  if (window.ReadInto(record.block.data(), record.block.size()) < length) {
    return Damaged(file, offset, unpacked, messages::kWarcPastEnd);
  }
  return record;
}

// Whether the member at the start of `in` unpacks to more than its first record.
bool ArchiveReader::State::BeyondFirstRecord(std::string_view in) {
  if (warc_internal::PeekMember(in, kFirstPeek, peek) == warc_internal::PeekEnd::kFull &&
      !FindWarcHeadEnd(peek)) {
    warc_internal::PeekMember(in, kMaxRecordHeadBytes, peek);
  }
  const std::optional<std::size_t> head_end = FindWarcHeadEnd(peek);
  std::string_view problem;
  if (!head_end || *head_end == 0) return false;
  const std::optional<WarcHead> head = ParseWarcHead(peek.substr(0, *head_end), problem);
  if (!head || head->content_length > kMaxRecordBytes) return false;
  const std::size_t record_size = *head_end + static_cast<std::size_t>(head->content_length) + 4;
  warc_internal::PeekMember(in, record_size + 1, peek);
  return peek.size() > record_size;
}

// Unpacks the rest of the file as one stream, from the member at the window's start.
void ArchiveReader::State::EnterStream() {
  stream_base = unpacked_total;
  gzip = std::make_unique<GzipWindow>(raw);
  mode = Mode::kStream;
}

// Moves the raw window to the next gzip member whose unpacked bytes start a record,
// searching from its second byte on; false at the end.
bool ArchiveReader::State::FindMember() {
  raw.Consume(std::min<std::size_t>(1, raw.Held().size()));
  std::size_t from = 0;
  for (;;) {
    std::string_view bytes = raw.Held();
    const std::size_t found = bytes.find("\x1f\x8b\x08", from);
    if (found == std::string_view::npos) {
      const std::size_t keep = std::min<std::size_t>(bytes.size(), 2);
      raw.Consume(bytes.size() - keep);
      if (raw.Want(keep + 1) <= keep) {
        raw.Consume(keep);
        return false;
      }
      from = 0;
      continue;
    }
    raw.Consume(found);
    raw.Want(kMemberProbeBytes);
    bytes = raw.Held();
    if (warc_internal::LooksLikeGzipMember(bytes)) {
      warc_internal::PeekMember(bytes, kRecordStart.size(), peek);
      if (peek == kRecordStart) return true;
    }
    from = 1;
  }
}

std::optional<ArchiveRecord> ArchiveReader::State::NextMember() {
  if (resync) {
    resync = false;
    if (!FindMember()) return std::nullopt;
  }
  if (raw.Want(4) == 0) return std::nullopt;
  const std::uint64_t offset = raw.Position();
  if (!warc_internal::LooksLikeGzipMember(raw.Held())) {
    // Zero bytes after the last member are padding some tools add, not damage.
    const std::string_view bytes = raw.Held();
    if (bytes.find_first_not_of('\0') == std::string_view::npos &&
        raw.Want(bytes.size() + 1) == bytes.size()) {
      raw.Consume(bytes.size());
      return std::nullopt;
    }
    resync = true;
    return Damaged(file, offset, false, messages::kWarcNotARecord);
  }
  if (decompressor == nullptr) {
    decompressor = libdeflate_alloc_decompressor();
    if (decompressor == nullptr) throw std::bad_alloc();
  }
  if (scratch_size == 0) {
    scratch.reset(new char[kFirstScratch]);
    scratch_size = kFirstScratch;
  }
  std::size_t in_used = 0;
  std::size_t out_used = 0;
  for (;;) {
    const std::string_view in = raw.Held();
    const libdeflate_result result = libdeflate_gzip_decompress_ex(
        decompressor, in.data(), in.size(), scratch.get(), scratch_size, &in_used, &out_used);
    if (result == LIBDEFLATE_SUCCESS) break;
    if (result == LIBDEFLATE_INSUFFICIENT_SPACE) {
      // The member holds more than the scratch: one large record, or a stream of many.
      // Its head says which.
      auto end = warc_internal::PeekMember(in, kFirstPeek, peek);
      std::optional<std::size_t> head_end = FindWarcHeadEnd(peek);
      if (!head_end && end == warc_internal::PeekEnd::kFull) {
        end = warc_internal::PeekMember(in, kMaxRecordHeadBytes, peek);
        head_end = FindWarcHeadEnd(peek);
      }
      if (!head_end && end == warc_internal::PeekEnd::kInputEnd &&
          raw.Want(in.size() + 1) > in.size()) {
        continue;
      }
      std::string_view problem = end == warc_internal::PeekEnd::kBroken
                                     ? messages::kWarcBrokenMember
                                     : messages::kWarcHeadTooLarge;
      std::optional<WarcHead> head;
      if (head_end && *head_end == 0) problem = messages::kWarcNotARecord;
      if (head_end && *head_end > 0) head = ParseWarcHead(peek.substr(0, *head_end), problem);
      resync = true;
      if (!head) return Damaged(file, offset, false, problem);
      if (head->content_length > kMaxRecordBytes) {
        ArchiveRecord record = FromHead(file, offset, false, std::move(*head));
        record.failure = TooLarge();
        return record;
      }
      resync = false;
      const std::size_t record_size =
          *head_end + static_cast<std::size_t>(head->content_length) + kMemberSlack;
      if (record_size <= scratch_size) {
        EnterStream();
        return std::nullopt;
      }
      scratch.reset();
      scratch_size = 0;
      scratch.reset(new char[record_size]);
      scratch_size = record_size;
      continue;
    }
    // Broken, or cut by the end of what is held: only unpacking it step by step tells.
    if (warc_internal::ClassifyMember(in) == warc_internal::MemberState::kIncomplete &&
        raw.Want(std::max(in.size() * 2, in.size() + 1)) > in.size()) {
      continue;
    }
    // A broken member that unpacks beyond its first record before the break is a file
    // gzipped as one stream: the records before the break are read as such.
    if (BeyondFirstRecord(in)) {
      EnterStream();
      return std::nullopt;
    }
    resync = true;
    return Damaged(file, offset, false, messages::kWarcBrokenMember);
  }

  // The member must hold one record: a member holding several, or ending within one,
  // belongs to a file gzipped as a stream, whose records have no member of their own.
  const std::string_view member(scratch.get(), out_used);
  std::size_t at = 0;
  while (at < member.size() && IsLineEnd(member[at])) ++at;
  const std::string_view rest = member.substr(at);
  if (rest.empty()) {  // a member of line ends only: nothing to report
    raw.Consume(in_used);
    unpacked_total += out_used;
    blank_member = true;
    return std::nullopt;
  }
  const std::optional<std::size_t> head_end = FindWarcHeadEnd(rest.substr(0, kMaxRecordHeadBytes));
  std::string_view problem = messages::kWarcNotARecord;
  std::optional<WarcHead> head;
  if (!head_end && rest.size() < kMaxRecordHeadBytes) {
    EnterStream();
    return std::nullopt;
  }
  if (!head_end) problem = messages::kWarcHeadTooLarge;
  if (head_end && *head_end > 0) head = ParseWarcHead(rest.substr(0, *head_end), problem);
  if (head) {
    const std::uint64_t length = head->content_length;
    std::size_t after =
        *head_end + static_cast<std::size_t>(std::min<std::uint64_t>(length, rest.size()));
    while (after < rest.size() && IsLineEnd(rest[after])) ++after;
    if (length > rest.size() - *head_end || after < rest.size()) {
      EnterStream();
      return std::nullopt;
    }
  }
  raw.Consume(in_used);
  unpacked_total += out_used;
  if (!head) return Damaged(file, offset, false, problem);
  const std::size_t length = static_cast<std::size_t>(head->content_length);
  ArchiveRecord record = FromHead(file, offset, false, std::move(*head));
  record.block = ByteBuffer(rest.substr(*head_end, length));
  return record;
}

}  // namespace pagesentry
