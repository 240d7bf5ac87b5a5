#include "batch/file_body.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/failures.h"
#include "base/messages.h"
#include "textview/rtf_reader.h"

namespace pagesentry {
namespace {

// A pipe is read into blocks that double up to this size: few system calls and few
// remappings, without reserving much more than the data.
constexpr std::size_t kFirstPipeBlock = std::size_t{1} << 20;
constexpr std::size_t kLargestPipeBlock = std::size_t{64} << 20;
static_assert(kFirstPipeBlock <= kLargestPipeBlock);
// Asked of the kernel for a pipe on standard input, so that a writer fills more per
// read than the default 64 KiB. Unprivileged processes may raise a pipe to 1 MiB.
constexpr int kPipeSize = 1 << 20;

[[noreturn]] void ThrowCannotOpen(const std::string& path, int error) {
  throw failures::CannotOpenFile(path, error);
}
[[noreturn]] void ThrowTooLarge() { throw failures::StreamGrowFailed(); }

class FileHandle {
 public:
  explicit FileHandle(const std::string& path)
      : fd_(path == "-" ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC)),
        owned_(path != "-") {
    if (fd_ < 0) ThrowCannotOpen(path, errno);
  }
  ~FileHandle() {
    if (owned_) close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
  bool owned_;
};

// Reads into `bytes` until the end of the file: `max_bytes` at most (one more is asked
// for, so that an overlong file shows itself), growing by `block` when full.
void ReadToEnd(int fd, const std::string& path, ByteBuffer& bytes, std::size_t block,
               std::uint64_t max_bytes) {
  for (;;) {
    if (bytes.size() == bytes.capacity()) {
      if (bytes.size() > max_bytes) ThrowTooLarge();
      const std::size_t want = std::min<std::uint64_t>(bytes.capacity() + block, max_bytes + 1);
      if (!bytes.TryReserve(want)) ThrowTooLarge();
      block = std::min(block * 2, kLargestPipeBlock);
    }
    const std::size_t used = bytes.size();
    bytes.ResizeUninitialized(bytes.capacity());
    const ssize_t got = read(fd, bytes.data() + used, bytes.capacity() - used);
    const int error = errno;
    bytes.ResizeUninitialized(used + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    if (got < 0 && error == EINTR) continue;
    if (got < 0) ThrowCannotOpen(path, error);
    if (got == 0) break;
  }
  if (bytes.size() > max_bytes) ThrowTooLarge();
}

// Reads up to `limit` bytes into `block` (of at least that capacity) from its start,
// stopping early only at the end of the file; returns the bytes read.
std::size_t FillBlock(int fd, const std::string& path, ByteBuffer& block, std::size_t limit) {
  std::size_t have = 0;
  block.ResizeUninitialized(limit);
  while (have < limit) {
    const ssize_t got = read(fd, block.data() + have, limit - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ThrowCannotOpen(path, errno);
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  block.ResizeUninitialized(have);
  return have;
}

}  // namespace

FileScan ScanFileBody(const std::string& path, bool skip_binary, bool offer_rich_text,
                      ByteBuffer& block, std::size_t block_bytes, std::uint64_t max_bytes,
                      BodyConsumer* tap) {
  static_assert(kBinarySniffBytes <= kFileBlockBytes, "the first block holds the sniffed bytes");
  if (block_bytes == 0) throw std::invalid_argument("ScanFileBody: empty blocks");
  const FileHandle file(path);
  struct stat info {};
  if (fstat(file.fd(), &info) != 0) ThrowCannotOpen(path, errno);
  if (S_ISDIR(info.st_mode)) ThrowCannotOpen(path, EISDIR);
  const bool regular = S_ISREG(info.st_mode);
  if (regular && static_cast<std::uint64_t>(info.st_size) > max_bytes) ThrowTooLarge();
  if (S_ISFIFO(info.st_mode))
    fcntl(file.fd(), F_SETPIPE_SZ, kPipeSize);  // a refusal only costs speed
  // The first block also holds the bytes sniffed for a NUL.
  const std::size_t first_block =
      skip_binary ? std::max(block_bytes, kBinarySniffBytes) : block_bytes;
  block.Reserve(first_block);

  FileScan result;
  std::size_t have = FillBlock(file.fd(), path, block, first_block);
  if (skip_binary &&
      std::memchr(block.data(), '\0', std::min(have, kBinarySniffBytes)) != nullptr) {
    result.outcome = FileScan::Outcome::kSkipped;
    return result;
  }
  if (offer_rich_text && LooksLikeRtf(block.view())) {
    // The rich-text reader needs the whole document: the rest joins the first block.
    ByteBuffer& whole = result.whole;
    const std::uint64_t expected =
        regular ? static_cast<std::uint64_t>(info.st_size) + 1 : max_bytes + 1;
    whole.TryReserve(static_cast<std::size_t>(std::max<std::uint64_t>(expected, have)));
    whole.Append(block.view());
    if (have == first_block) ReadToEnd(file.fd(), path, whole, kFirstPipeBlock, max_bytes);
    result.outcome = FileScan::Outcome::kWhole;
    result.body_bytes = whole.size();
    return result;
  }
  PlainTextScan scan;
  std::uint64_t total = 0;
  for (std::size_t asked = first_block;; asked = block_bytes) {
    total += have;
    if (total > max_bytes) ThrowTooLarge();
    scan.Feed(block.view());
    if (tap != nullptr) tap->Consume(block.view());
    // A short block means the end of the file: FillBlock reads until the block is full.
    if (have < asked) break;
    have = FillBlock(file.fd(), path, block, block_bytes);
    if (have == 0) break;
  }
  result.body_bytes = total;
  result.scan = scan.Finish();
  return result;
}

std::optional<ByteBuffer> ReadFileBody(const std::string& path, bool skip_binary,
                                       std::uint64_t max_bytes) {
  const FileHandle file(path);
  struct stat info {};
  if (fstat(file.fd(), &info) != 0) ThrowCannotOpen(path, errno);
  if (S_ISDIR(info.st_mode)) ThrowCannotOpen(path, EISDIR);
  ByteBuffer bytes;
  if (S_ISREG(info.st_mode)) {
    if (static_cast<std::uint64_t>(info.st_size) > max_bytes) ThrowTooLarge();
    // The size is known: one reservation, so that the read lands in one mapping; the
    // extra byte shows a file that grew meanwhile.
    const auto expected = static_cast<std::size_t>(info.st_size);
    if (!bytes.TryReserve(expected + 1)) ThrowTooLarge();
  } else {
    if (S_ISFIFO(info.st_mode))
      fcntl(file.fd(), F_SETPIPE_SZ, kPipeSize);  // a refusal only costs speed
    // Of unknown size: reserve the address space of the largest body at once. Untouched
    // pages cost nothing, and one mapping keeps its huge pages, where growing by remapping
    // would leave the data on small pages that read several times slower. Where the
    // system refuses so much address space, the buffer grows as it fills instead.
    bytes.TryReserve(static_cast<std::size_t>(max_bytes + 1));
  }
  if (skip_binary) {
    // Sniff the start before reading the rest: a binary file is never read whole.
    if (bytes.capacity() < kBinarySniffBytes && !bytes.TryReserve(kBinarySniffBytes)) {
      ThrowTooLarge();
    }
    std::size_t have = 0;
    bytes.ResizeUninitialized(kBinarySniffBytes);
    while (have < kBinarySniffBytes) {
      const ssize_t got = read(file.fd(), bytes.data() + have, kBinarySniffBytes - have);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) ThrowCannotOpen(path, errno);
      if (got == 0) break;
      have += static_cast<std::size_t>(got);
    }
    bytes.ResizeUninitialized(have);
    if (std::memchr(bytes.data(), '\0', have) != nullptr) return std::nullopt;
    if (have < kBinarySniffBytes) return bytes;
  }
  ReadToEnd(file.fd(), path, bytes, kFirstPipeBlock, max_bytes);
  return bytes;
}

}  // namespace pagesentry
