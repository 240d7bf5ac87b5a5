// The archive reader. Layout: FileSource (the file's bytes); the State with the three ways
// of reading a file: plain (records parsed straight from the file's window), members (each
// gzip member unpacked whole by the MemberUnpacker, the record in it cut out), and stream (the rest
// of a gzip file unpacked by zlib as one stream, records parsed from that window as from a plain
// file). The record parser for windows, NextFromWindow, serves plain and stream; NextMember and
// MemberRecord serve members (cut by warc/member_cut, unpacked ahead on other threads by
// warc/members_ahead when the reader has them, else by the MemberUnpacker here). Resynchronising
// after damage is FindRecordLine on windows and FindMember on the compressed bytes (PassPadding for
// zero bytes between members), each giving up past the reader's bound.
#include "warc/archive_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/failures.h"
#include "base/messages.h"
#include "warc/member_cut.h"
#include "warc/member_unpacker.h"
#include "warc/members_ahead.h"
#include "warc/unpack.h"

namespace pagesentry {

using warc_internal::AheadMember;
using warc_internal::ByteWindow;
using warc_internal::CutMember;
using warc_internal::FindRecordLineIn;
using warc_internal::GzipWindow;
using warc_internal::kMemberSlack;
using warc_internal::kRecordStart;
using warc_internal::MemberCut;
using warc_internal::MembersAhead;
using warc_internal::MemberUnpacker;
using warc_internal::RawWindow;
using warc_internal::RecordFollows;
using warc_internal::SkipLineEnds;

FileSource::FileSource(std::string path)
    : path_(std::move(path)),
      fd_(path_ == "-" ? STDIN_FILENO : open(path_.c_str(), O_RDONLY | O_CLOEXEC)) {
  if (fd_ < 0) throw failures::CannotOpenFile(path_, errno);
  struct stat status {};
  may_wait_ = fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode);
}

bool FileSource::WouldWait() const {
  if (!may_wait_) return false;
  pollfd entry{fd_, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 0;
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

// Unpacked bytes looked at first for a member's header block: real ones are far smaller.
constexpr std::size_t kFirstPeek = std::size_t{16} << 10;
static_assert(kFirstPeek <= kMaxRecordHeadBytes, "the first peek grows up to the head bound");
// Compressed bytes held behind a candidate gzip member when checking that it starts a
// record: far more than the block header that comes before the first unpacked byte.
constexpr std::size_t kMemberProbeBytes = std::size_t{64} << 10;

// Thrown when a search for the next record passes over more than the reader's bound.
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
  record.payload_digest = std::move(head.payload_digest);
  record.refers_to = std::move(head.refers_to);
  record.refers_to_target_uri = std::move(head.refers_to_target_uri);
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
  State(std::string name, ByteSource& source, std::uint64_t bound_in, unsigned threads)
      : file(std::move(name)), bound(bound_in), raw(source) {
    if (threads > 1) ahead = std::make_unique<MembersAhead>(threads, bound);
  }

  enum class Mode { kStart, kPlain, kMembers, kStream, kDone };
  // Whether the next record is to be searched for first, and whether the position reached
  // may be it (a block passed over) or not (a damaged record's start).
  enum class Resync { kNo, kAfter, kHere };

  std::optional<ArchiveRecord> Next();
  std::optional<ArchiveRecord> NextFromWindow(ByteWindow& window, std::uint64_t base,
                                              bool unpacked);
  std::optional<ArchiveRecord> NextMember();
  std::optional<ArchiveRecord> MemberRecord(std::uint64_t offset, std::size_t in_used,
                                            std::size_t out_used, MemberCut& cut,
                                            ByteBuffer* block);
  bool FindRecordLine(ByteWindow& window, bool anywhere, bool here);
  void Pass(ByteWindow& window, std::uint64_t n);
  bool FindMember();
  bool PassPadding();
  bool NextMemberStartsRecord(std::size_t after);
  void EnterStream();
  bool BeyondFirstRecord(std::string_view in);
  ArchiveRecord GaveUp(std::uint64_t at);

  const std::string file;
  const std::uint64_t bound;
  RawWindow raw;
  Mode mode = Mode::kStart;
  Resync resync = Resync::kNo;  // the last record was damaged: find the next one first
  bool blank_member = false;    // the last member held no record
  std::unique_ptr<GzipWindow> gzip;
  std::uint64_t unpacked_total = 0;  // unpacked bytes of the members read whole
  std::uint64_t stream_base = 0;     // unpacked offset where the stream window starts
  MemberUnpacker unpacker;
  std::string peek;
  std::unique_ptr<MembersAhead> ahead;  // with more than one thread
};

ArchiveReader::ArchiveReader(std::string name, ByteSource& source, std::uint64_t bound,
                             unsigned threads)
    : state_(std::make_unique<State>(std::move(name), source, bound, threads)) {}

ArchiveReader::~ArchiveReader() = default;

std::optional<ArchiveRecord> ArchiveReader::Next() { return state_->Next(); }

// A search that found no record within the bound ends the file: what follows may be
// endless (a device, a pipe).
ArchiveRecord ArchiveReader::State::GaveUp(std::uint64_t at) {
  mode = Mode::kDone;
  gzip.reset();
  return Damaged(file, at, false, messages::kWarcNoRecordAfter);
}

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
        try {
          if (auto record = NextFromWindow(raw, 0, false)) return record;
        } catch (const Runaway&) {
          return GaveUp(raw.Position());
        }
        mode = Mode::kDone;
        continue;
      case Mode::kMembers:
        try {
          if (auto record = NextMember()) return record;
        } catch (const Runaway&) {
          return GaveUp(raw.Position());
        }
        if (std::exchange(blank_member, false)) continue;
        if (mode == Mode::kMembers) mode = Mode::kDone;
        continue;
      case Mode::kStream: {
        const std::uint64_t at = stream_base + gzip->Position();
        try {
          if (auto record = NextFromWindow(*gzip, stream_base, true)) return record;
          mode = Mode::kDone;
          continue;
        } catch (const warc_internal::BrokenStream&) {
          gzip.reset();
          mode = Mode::kMembers;
          resync = Resync::kAfter;
          return Damaged(file, at, true, messages::kWarcBrokenStream);
        } catch (const Runaway&) {
          // Unpacking on would be what a decompression bomb wants: the next gzip member
          // that starts a record is looked for instead.
          gzip.reset();
          mode = Mode::kMembers;
          resync = Resync::kAfter;
          return Damaged(file, at, true, messages::kWarcRunaway);
        }
      }
      case Mode::kDone:
        return std::nullopt;
    }
  }
}

// Drops `n` bytes of the window, fewer at its end.
void ArchiveReader::State::Pass(ByteWindow& window, std::uint64_t n) {
  while (n > 0) {
    const std::size_t held = window.Want(1);
    if (held == 0) return;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, held));
    window.Consume(take);
    n -= take;
  }
}

// Moves the window to the next record: "WARC/1." at the start of a line, or with
// `anywhere` (a gzip stream, where after a decompression bomb a record follows runs of
// zero bytes) wherever it stands. `here`: the window's first byte starts a line and may
// start the record. False at the end; throws Runaway once more than the bound is passed.
bool ArchiveReader::State::FindRecordLine(ByteWindow& window, bool anywhere, bool here) {
  if (anywhere && !here) window.Consume(std::min<std::size_t>(1, window.Held().size()));
  bool line_start = here;  // whether the first held byte starts a line
  std::uint64_t passed = 0;
  for (;;) {
    const std::size_t held = window.Want(kRecordStart.size() + 1);
    const std::string_view bytes = window.Held();
    if (held <= kRecordStart.size()) {
      window.Consume(held);
      return false;
    }
    for (std::size_t from = 0;;) {
      const std::size_t found = bytes.find(kRecordStart, from);
      if (found == std::string_view::npos) break;
      if (anywhere || (found == 0 ? line_start : bytes[found - 1] == '\n')) {
        window.Consume(found);
        return true;
      }
      from = found + 1;
    }
    const std::size_t drop = held - kRecordStart.size();
    line_start = bytes[drop - 1] == '\n';
    window.Consume(drop);
    passed += drop;
    if (passed > bound) throw Runaway{};
  }
}

std::optional<ArchiveRecord> ArchiveReader::State::NextFromWindow(ByteWindow& window,
                                                                  std::uint64_t base,
                                                                  bool unpacked) {
  if (resync != Resync::kNo) {
    const bool here = resync == Resync::kHere;
    resync = Resync::kNo;
    if (!FindRecordLine(window, unpacked, here)) return std::nullopt;
  }
  // Line ends between records (the CR LF CR LF behind each block, and any extra).
  for (std::uint64_t passed = 0;;) {
    const std::size_t held = window.Want(1);
    if (held == 0) return std::nullopt;
    const std::string_view bytes = window.Held();
    std::size_t blank = 0;
    while (blank < bytes.size() && IsLineEnd(bytes[blank])) ++blank;
    window.Consume(blank);
    if (blank < bytes.size()) break;
    passed += blank;
    if (passed > bound) throw Runaway{};
  }
  const std::uint64_t offset = base + window.Position();
  std::size_t want = 4096;
  std::optional<std::size_t> head_end;
  for (;;) {
    const std::size_t held = window.Want(want);
    head_end = FindWarcHeadEnd(window.Held().substr(0, kMaxRecordHeadBytes));
    if (head_end) break;
    if (held < want) {  // the file ended within the head
      resync = Resync::kAfter;
      return Damaged(file, offset, unpacked, messages::kWarcPastEnd);
    }
    if (held >= kMaxRecordHeadBytes) {
      resync = Resync::kAfter;
      return Damaged(file, offset, unpacked, messages::kWarcHeadTooLarge);
    }
    want = std::min(want * 4, kMaxRecordHeadBytes);
  }
  if (*head_end == 0) {
    resync = Resync::kAfter;
    return Damaged(file, offset, unpacked, messages::kWarcNotARecord);
  }
  std::string_view problem;
  std::optional<WarcHead> head = ParseWarcHead(window.Held().substr(0, *head_end), problem);
  if (!head) {
    resync = Resync::kAfter;
    return Damaged(file, offset, unpacked, problem);
  }
  window.Consume(*head_end);
  const std::uint64_t length = head->content_length;
  ArchiveRecord record = FromHead(file, offset, unpacked, std::move(*head));
  if (length > bound) {
    // Passing over more than the bound would trust a length nothing vouches for (and in
    // a gzip stream unpack what a bomb wants): the next record is searched for instead,
    // from the block's start, which starts a line.
    record.failure = TooLarge();
    resync = Resync::kHere;
    return record;
  }
  if (!record.block.TryReserve(static_cast<std::size_t>(length))) {
    record.failure = TooLarge();
    Pass(window, length);
    return record;
  }
  record.block.ResizeUninitialized(static_cast<std::size_t>(length));
  const std::size_t got = window.ReadInto(record.block.data(), record.block.size());
  if (got < length) {
    // The length runs past the end: the records it took are read again, from the first
    // line within the block that starts one (the block's start starts a line).
    const std::string_view taken(record.block.data(), got);
    const std::size_t next = FindRecordLineIn(taken);
    if (next != std::string_view::npos) window.Unread(taken.substr(next));
    record.block.Release();
    record.failure =
        std::make_exception_ptr(failures::DamagedRecord(offset, unpacked, messages::kWarcPastEnd));
  }
  return record;
}

// Whether the member at the start of `in` unpacks beyond its first record into another.
bool ArchiveReader::State::BeyondFirstRecord(std::string_view in) {
  if (warc_internal::PeekMember(in, kFirstPeek, peek) == warc_internal::PeekEnd::kFull &&
      !FindWarcHeadEnd(peek)) {
    warc_internal::PeekMember(in, kMaxRecordHeadBytes, peek);
  }
  const std::optional<std::size_t> head_end = FindWarcHeadEnd(peek);
  std::string_view problem;
  if (!head_end || *head_end == 0) return false;
  const std::optional<WarcHead> head = ParseWarcHead(peek.substr(0, *head_end), problem);
  if (!head || head->content_length > bound) return false;
  const std::size_t record_end = *head_end + static_cast<std::size_t>(head->content_length);
  warc_internal::PeekMember(in, kMemberSlack + kRecordStart.size(), peek, record_end);
  return RecordFollows(peek);
}

// Unpacks the rest of the file as one stream, from the member at the window's start.
void ArchiveReader::State::EnterStream() {
  stream_base = unpacked_total;
  gzip = std::make_unique<GzipWindow>(raw);
  mode = Mode::kStream;
}

// Moves the raw window to the next gzip member whose unpacked bytes start a record,
// searching from its second byte on; false at the end. Throws Runaway once more than the
// bound is passed.
bool ArchiveReader::State::FindMember() {
  raw.Consume(std::min<std::size_t>(1, raw.Held().size()));
  const std::uint64_t start = raw.Position();
  std::size_t from = 0;
  for (;;) {
    if (raw.Position() - start > bound) throw Runaway{};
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

// Passes over zero bytes: padding some tools add after a member (gzip -t passes over any
// length of it at the end of a file). False when the file ends within them; throws
// Runaway once more than the bound is passed.
bool ArchiveReader::State::PassPadding() {
  std::uint64_t passed = 0;
  for (;;) {
    if (raw.Want(1) == 0) return false;
    const std::string_view bytes = raw.Held();
    const std::size_t other = bytes.find_first_not_of('\0');
    if (other != std::string_view::npos) {
      raw.Consume(other);
      return true;
    }
    raw.Consume(bytes.size());
    passed += bytes.size();
    if (passed > bound) throw Runaway{};
  }
}

// Whether what follows the first `after` held bytes is a member that starts a record, or
// the end of the file: the member before ended a record of its own, however it lied.
bool ArchiveReader::State::NextMemberStartsRecord(std::size_t after) {
  const std::size_t held = raw.Want(after + kMemberProbeBytes);
  if (held <= after) return true;
  const std::string_view next = raw.Held().substr(after);
  if (!warc_internal::LooksLikeGzipMember(next)) return true;  // damage of its own
  warc_internal::PeekMember(next, kRecordStart.size(), peek);
  return peek == kRecordStart;
}

std::optional<ArchiveRecord> ArchiveReader::State::NextMember() {
  if (resync != Resync::kNo) {
    resync = Resync::kNo;
    if (!FindMember()) return std::nullopt;
  }
  if (raw.Want(4) == 0) return std::nullopt;
  if (!warc_internal::LooksLikeGzipMember(raw.Held())) {
    // Zero bytes are padding: at the end of a file, or between the members of files joined.
    if (raw.Held()[0] == '\0' && !PassPadding()) return std::nullopt;
    if (raw.Want(4) < 4 || !warc_internal::LooksLikeGzipMember(raw.Held())) {
      resync = Resync::kAfter;
      return Damaged(file, raw.Position(), false, messages::kWarcNotARecord);
    }
  }
  const std::uint64_t offset = raw.Position();
  if (ahead) {
    // The result equals the unpacker's below whenever the helpers could use it: one
    // member, and no larger than the scratch it would have been unpacked into.
    if (std::optional<AheadMember> member = ahead->Take(raw, unpacker.Room())) {
      return MemberRecord(offset, member->in_used, member->out_used, member->cut, &member->block);
    }
  }
  for (;;) {
    const std::string_view in = raw.Held();
    const MemberUnpacker::Result result = unpacker.Unpack(in);
    if (result == MemberUnpacker::Result::kWhole) break;
    if (result == MemberUnpacker::Result::kNoRoom) {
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
      // The member's end is not known without unpacking all of it: a damaged record here
      // is followed by a search for the next member that starts a record.
      resync = Resync::kAfter;
      if (!head) return Damaged(file, offset, false, problem);
      if (head->content_length > bound) {
        ArchiveRecord record = FromHead(file, offset, false, std::move(*head));
        record.failure = TooLarge();
        return record;
      }
      const std::size_t record_end = *head_end + static_cast<std::size_t>(head->content_length);
      const std::size_t record_size = record_end + kMemberSlack;
      if (record_size <= unpacker.Room()) {
        // More than the record and its slack: a stream of records, or a record whose
        // member holds more than its length says (a bomb of zero bytes, say).
        warc_internal::PeekMember(in, kMemberSlack + kRecordStart.size(), peek, record_end);
        if (RecordFollows(peek)) {
          resync = Resync::kNo;
          EnterStream();
          return std::nullopt;
        }
        ArchiveRecord record = FromHead(file, offset, false, std::move(*head));
        record.failure = std::make_exception_ptr(
            failures::DamagedRecord(offset, false, messages::kWarcShortOfMember));
        return record;
      }
      resync = Resync::kNo;
      unpacker.Grow(record_size);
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
    resync = Resync::kAfter;
    return Damaged(file, offset, false, messages::kWarcBrokenMember);
  }
  MemberCut cut = CutMember(unpacker.Unpacked());
  return MemberRecord(offset, unpacker.InUsed(), unpacker.Unpacked().size(), cut, nullptr);
}

// The record of a member unpacked whole (its `in_used` bytes of the file unpacked to
// `out_used`), as `cut` finds it; `block`, when given, holds the record's block already
// (a member unpacked ahead), otherwise the block is copied out of the unpacker's scratch.
// A record whose length does not fit its member is damaged; the members after it keep
// their offsets.
std::optional<ArchiveRecord> ArchiveReader::State::MemberRecord(std::uint64_t offset,
                                                                std::size_t in_used,
                                                                std::size_t out_used,
                                                                MemberCut& cut, ByteBuffer* block) {
  switch (cut.kind) {
    case MemberCut::Kind::kBlank:  // a member of line ends only: nothing to report
      raw.Consume(in_used);
      unpacked_total += out_used;
      blank_member = true;
      return std::nullopt;
    case MemberCut::Kind::kStream:
      EnterStream();
      return std::nullopt;
    case MemberCut::Kind::kPastMember:
      if (!NextMemberStartsRecord(in_used)) {
        EnterStream();
        return std::nullopt;
      }
      break;
    case MemberCut::Kind::kRecord:
      break;
  }
  raw.Consume(in_used);
  unpacked_total += out_used;
  if (!cut.head) return Damaged(file, offset, false, cut.problem);
  const bool too_large = cut.head->content_length > bound;
  ArchiveRecord record = FromHead(file, offset, false, std::move(*cut.head));
  if (too_large) {
    record.failure = TooLarge();
  } else if (!cut.mismatch.empty()) {
    record.failure = std::make_exception_ptr(failures::DamagedRecord(offset, false, cut.mismatch));
  } else if (block != nullptr) {
    record.block = std::move(*block);
  } else {
    record.block = ByteBuffer(unpacker.Unpacked().substr(cut.block_start, cut.block_size));
  }
  // A scratch grown for a large record is not kept while that record is checked.
  unpacker.ShrinkIfLarge();
  return record;
}

}  // namespace pagesentry
