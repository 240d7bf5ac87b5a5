// Map: ByteWindow (the raw bytes of a file, read on demand), RawWindow and GzipWindow (one
// zlib stream across members) behind one Produce, then the member helpers built on one
// inflate loop: LooksLikeGzipMember, PeekMember (a member's first bytes) and
// ClassifyMember (whole, broken or cut short).
#include "warc/unpack.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "warc/window_bits.h"

namespace pagesentry::warc_internal {
namespace {

std::size_t Clamp(std::size_t n) { return std::min<std::size_t>(n, UINT32_MAX); }

}  // namespace

std::size_t ByteWindow::Want(std::size_t n) {
  while (end_ - begin_ < n && !ended_) {
    const std::size_t held = end_ - begin_;
    const std::size_t room = std::max(n - held, read_size_);  // wanted behind the held bytes
    if (capacity_ - end_ < room) {
      if (capacity_ - held >= room) {
        std::memmove(buffer_.get(), buffer_.get() + begin_, held);
      } else {
        const std::size_t grown = std::max(capacity_ * 2, held + room);
        std::unique_ptr<char[]> fresh(new char[grown]);
        if (held > 0) std::memcpy(fresh.get(), buffer_.get() + begin_, held);
        buffer_ = std::move(fresh);
        capacity_ = grown;
      }
      begin_ = 0;
      end_ = held;
    }
    const std::size_t got = Produce(buffer_.get() + end_, capacity_ - end_);
    if (got == 0) ended_ = true;
    // Reads grow while they come back full: a small file costs little, a large one is
    // read in large blocks.
    if (got == capacity_ - end_) read_size_ = std::min(read_size_ * 2, kReadBlock);
    end_ += got;
  }
  return end_ - begin_;
}

void ByteWindow::Unread(std::string_view bytes) {
  const std::size_t held = end_ - begin_;
  if (begin_ >= bytes.size()) {
    begin_ -= bytes.size();
  } else {
    const std::size_t grown = std::max(capacity_, held + bytes.size());
    std::unique_ptr<char[]> fresh(new char[grown]);
    if (held > 0) std::memcpy(fresh.get() + bytes.size(), buffer_.get() + begin_, held);
    buffer_ = std::move(fresh);
    capacity_ = grown;
    begin_ = 0;
    end_ = bytes.size() + held;
  }
  if (!bytes.empty()) std::memmove(buffer_.get() + begin_, bytes.data(), bytes.size());
  position_ -= bytes.size();
}

std::size_t ByteWindow::ReadInto(char* out, std::size_t n) {
  const std::size_t from_held = std::min(n, end_ - begin_);
  if (from_held > 0) std::memcpy(out, buffer_.get() + begin_, from_held);
  Consume(from_held);
  std::size_t done = from_held;
  while (done < n && !ended_) {
    const std::size_t got = Produce(out + done, n - done);
    if (got == 0) ended_ = true;
    done += got;
    position_ += got;
  }
  return done;
}

std::size_t RawWindow::Produce(char* into, std::size_t room) { return source_.Read({into, room}); }

GzipWindow::GzipWindow(ByteWindow& raw) : raw_(raw) {
  if (inflateInit2(&stream_, kGzipWindowBits) != Z_OK) throw std::bad_alloc();
}

GzipWindow::~GzipWindow() { inflateEnd(&stream_); }

std::size_t GzipWindow::Produce(char* into, std::size_t room) {
  // A failure waits until the bytes unpacked before it are taken: the records they hold
  // are whole.
  if (broken_) throw BrokenStream{};
  while (!done_) {
    if (raw_.Held().empty() && raw_.Want(1) == 0) {
      done_ = true;  // a member cut by the end of the file ends the stream there
      break;
    }
    const std::string_view in = raw_.Held();
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream_.avail_in = static_cast<uInt>(Clamp(in.size()));
    stream_.next_out = reinterpret_cast<Bytef*>(into);
    stream_.avail_out = static_cast<uInt>(Clamp(room));
    const int result = inflate(&stream_, Z_NO_FLUSH);
    const std::size_t used = Clamp(in.size()) - stream_.avail_in;
    const std::size_t produced = Clamp(room) - stream_.avail_out;
    raw_.Consume(used);
    if (result == Z_STREAM_END) {
      // The next member, if any, continues the stream; anything else after a member is
      // not gzip data.
      if (raw_.Want(4) == 0) {
        done_ = true;
      } else if (LooksLikeGzipMember(raw_.Held())) {
        inflateReset(&stream_);
      } else {
        broken_ = true;
      }
    } else if (result != Z_OK && !(result == Z_BUF_ERROR && produced == 0 && used == 0)) {
      broken_ = true;
    }
    if (produced > 0) return produced;
    if (broken_) throw BrokenStream{};
  }
  return 0;
}

bool LooksLikeGzipMember(std::string_view bytes) {
  // RFC 1952 section 2.3: ID1 ID2 CM FLG; CM 8 is deflate; FLG bits 5-7 are reserved zero.
  return bytes.size() >= 4 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
         static_cast<unsigned char>(bytes[1]) == 0x8b && bytes[2] == 8 &&
         (static_cast<unsigned char>(bytes[3]) & 0xe0) == 0;
}

namespace {

// Unpacks the member at the start of `in`, handing the output to `sink` in pieces;
// `sink` returns false to stop. Returns how it ended.
template <typename Sink>
PeekEnd Inflate(std::string_view in, Sink&& sink) {
  z_stream stream{};
  if (inflateInit2(&stream, kGzipWindowBits) != Z_OK) throw std::bad_alloc();
  char piece[16384];
  PeekEnd end = PeekEnd::kInputEnd;
  while (true) {
    if (stream.avail_in == 0) {
      if (in.empty()) break;
      const std::size_t take = Clamp(in.size());
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      stream.avail_in = static_cast<uInt>(take);
      in.remove_prefix(take);
    }
    stream.next_out = reinterpret_cast<Bytef*>(piece);
    stream.avail_out = sizeof piece;
    const int result = inflate(&stream, Z_NO_FLUSH);
    const std::size_t produced = sizeof piece - stream.avail_out;
    if (produced > 0 && !sink(std::string_view(piece, produced))) {
      end = PeekEnd::kFull;
      break;
    }
    if (result == Z_STREAM_END) {
      end = PeekEnd::kMemberEnd;
      break;
    }
    if (result == Z_BUF_ERROR && stream.avail_in == 0 && in.empty()) break;
    if (result != Z_OK && result != Z_BUF_ERROR) {
      end = PeekEnd::kBroken;
      break;
    }
  }
  inflateEnd(&stream);
  return end;
}

}  // namespace

PeekEnd PeekMember(std::string_view in, std::size_t max_out, std::string& out, std::size_t skip) {
  out.clear();
  if (max_out == 0) return PeekEnd::kFull;
  return Inflate(in, [&](std::string_view piece) {
    const std::size_t skipped = std::min(skip, piece.size());
    skip -= skipped;
    piece.remove_prefix(skipped);
    out.append(piece.substr(0, max_out - out.size()));
    return out.size() < max_out;
  });
}

MemberState ClassifyMember(std::string_view in) {
  switch (Inflate(in, [](std::string_view) { return true; })) {
    case PeekEnd::kMemberEnd:
      return MemberState::kWhole;
    case PeekEnd::kInputEnd:
      return MemberState::kIncomplete;
    default:
      return MemberState::kBroken;
  }
}

}  // namespace pagesentry::warc_internal
