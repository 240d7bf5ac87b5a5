// The whole-process peer of checking a file: map the file, run one Hyperscan scan of the
// 36 patterns (caseless, each reported once) over the mapping, print how many were found.
// What a search of a file where it lies costs at the least, start-up included.
//   mapped-hyperscan FILE
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "bench/inspection/hyperscan_peer.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mapped-hyperscan FILE\n");
    return 2;
  }
  const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (fd < 0 || fstat(fd, &info) != 0) {
    std::perror(argv[1]);
    return 2;
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  const void* map = size == 0 ? nullptr : mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) {
    std::perror(argv[1]);
    return 2;
  }
  pagesentry::bench::HyperscanPeer peer;
  const pagesentry::PatternOccurrences found =
      peer.FirstOccurrences({static_cast<const char*>(map), size});
  int present = 0;
  for (int p = 0; p < pagesentry::kPatternCount; ++p) present += found.Present(p) ? 1 : 0;
  std::printf("%d\n", present);
  return 0;
}
