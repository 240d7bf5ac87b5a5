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
#include "batch/targets.h"

namespace pagesentry {
namespace {

// Asked of the kernel for a pipe on standard input, so that a writer fills more per
// read than the default 64 KiB. Unprivileged processes may raise a pipe to 1 MiB.
constexpr int kPipeSize = 1 << 20;

[[noreturn]] void ThrowCannotOpen(const std::string& path, int error) {
  // "example.com" given without its scheme is read as a path: say how to write the URL.
  if (error == ENOENT && LooksLikeHost(path)) throw failures::NoSuchFileLikeHost(path);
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

bool FileBody::Pump(BodyConsumer& consumer) {
  static_assert(kBinarySniffBytes <= kFileBlockBytes, "the first block holds the sniffed bytes");
  if (block_bytes_ == 0) throw std::invalid_argument("FileBody: empty blocks");
  const FileHandle file(path_);
  struct stat info {};
  if (fstat(file.fd(), &info) != 0) ThrowCannotOpen(path_, errno);
  if (S_ISDIR(info.st_mode)) ThrowCannotOpen(path_, EISDIR);
  if (S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) > max_bytes_) {
    ThrowTooLarge();
  }
  if (S_ISFIFO(info.st_mode))
    fcntl(file.fd(), F_SETPIPE_SZ, kPipeSize);  // a refusal only costs speed
  // The first block also holds the bytes sniffed for a NUL.
  const std::size_t first_block =
      skip_binary_ ? std::max(block_bytes_, kBinarySniffBytes) : block_bytes_;
  block_.Reserve(first_block);

  std::size_t have = FillBlock(file.fd(), path_, block_, first_block);
  if (skip_binary_ &&
      std::memchr(block_.data(), '\0', std::min(have, kBinarySniffBytes)) != nullptr) {
    return false;
  }
  std::uint64_t total = 0;
  for (std::size_t asked = first_block;; asked = block_bytes_) {
    total += have;
    if (total > max_bytes_) ThrowTooLarge();
    consumer.Consume(block_.view());
    // A short block means the end of the file: FillBlock reads until the block is full.
    if (have < asked) break;
    have = FillBlock(file.fd(), path_, block_, block_bytes_);
    if (have == 0) break;
  }
  return true;
}

}  // namespace pagesentry
