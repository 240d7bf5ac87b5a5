// The byte layers under the archive reader: a window onto a stream of bytes with
// read-ahead (the file itself, or a gzip stream unpacked as it is read), and the small
// zlib probes the reader uses where the whole-member unpacker cannot answer: how a member
// begins, whether a member that failed is broken or only not yet fully read.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "retrieval/byte_source.h"

namespace pagesentry::warc_internal {

// Reads start at kMinRead bytes (less room is not worth a system call: the held bytes move
// to the front first) and double while they come back full, up to kReadBlock: few system
// calls, and room for many gzip members of typical pages (tens of KiB each) per read.
inline constexpr std::size_t kMinRead = std::size_t{64} << 10;
inline constexpr std::size_t kReadBlock = std::size_t{4} << 20;

// A window onto a stream: the bytes held from the current position on, more read on
// demand. Not copyable.
class ByteWindow {
 public:
  ByteWindow() = default;
  virtual ~ByteWindow() = default;
  ByteWindow(const ByteWindow&) = delete;
  ByteWindow& operator=(const ByteWindow&) = delete;

  std::string_view Held() const noexcept { return {buffer_.get() + begin_, end_ - begin_}; }
  // Offset in the stream of the first held byte.
  std::uint64_t Position() const noexcept { return position_; }
  // Holds at least `n` bytes unless the stream ends first; returns how many are held.
  // Invalidates earlier Held() views.
  std::size_t Want(std::size_t n);
  // Drops `n` <= Held().size() bytes.
  void Consume(std::size_t n) noexcept {
    begin_ += n;
    position_ += n;
  }
  // Puts `bytes` back in front of the held bytes: they must be the last bytes taken (by
  // Consume or ReadInto) before Position(), which moves back over them.
  void Unread(std::string_view bytes);
  // Moves up to `n` bytes to `out`: those held, then straight from the stream without
  // passing through the window. Returns how many (fewer only at the stream's end).
  std::size_t ReadInto(char* out, std::size_t n);
  // Whether Want beyond the held bytes would now wait for the stream (ByteSource's
  // WouldWait).
  virtual bool WouldWait() const { return false; }

 protected:
  // Writes at least one and at most `room` bytes to `into` and returns their count, or 0
  // at the end of the stream.
  virtual std::size_t Produce(char* into, std::size_t room) = 0;

 private:
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t position_ = 0;
  std::size_t read_size_ = kMinRead;
  bool ended_ = false;
};

// The file's bytes as they are.
class RawWindow final : public ByteWindow {
 public:
  explicit RawWindow(ByteSource& source) : source_(source) {}
  bool WouldWait() const override { return source_.WouldWait(); }

 private:
  std::size_t Produce(char* into, std::size_t room) override;
  ByteSource& source_;
};

// Thrown by GzipWindow when the compressed data is broken.
struct BrokenStream {};

// The unpacked bytes of the gzip members that follow in `raw`, one after another as one
// stream (as `gzip -dc` gives them). A member cut by the end of the file ends the stream;
// broken data, or bytes after a member that start no other, throw BrokenStream once the
// bytes unpacked before them are taken.
class GzipWindow final : public ByteWindow {
 public:
  explicit GzipWindow(ByteWindow& raw);
  ~GzipWindow() override;

 private:
  std::size_t Produce(char* into, std::size_t room) override;
  ByteWindow& raw_;
  z_stream stream_{};
  bool done_ = false;
  bool broken_ = false;
};

// Whether `bytes` start like a gzip member (magic, deflate, no reserved flags).
bool LooksLikeGzipMember(std::string_view bytes);

// The member at the start of `in`, unpacked from byte `skip` on: up to `max_out` bytes
// into `out`, fewer when the member or the input ends first.
enum class PeekEnd { kFull, kMemberEnd, kInputEnd, kBroken };
PeekEnd PeekMember(std::string_view in, std::size_t max_out, std::string& out,
                   std::size_t skip = 0);

// What unpacking the member at the start of `in` comes to: whole within `in`, broken, or
// cut by the end of `in`.
enum class MemberState { kWhole, kBroken, kIncomplete };
MemberState ClassifyMember(std::string_view in);

}  // namespace pagesentry::warc_internal
