// Reading a web archive record after record, streaming: the memory held is bounded by the
// largest record (and the read-ahead), never by the file. A file is read as gzip when it
// starts with a gzip member, otherwise as plain WARC. Gzip files are taken member by member
// (one record per member is the norm, and each member is unpacked whole at once, the fast
// way); a member that does not hold whole records (a file gzipped as one stream) switches
// the rest of the file to unpacking as one stream. A damaged record comes back as a
// failure, and reading resumes at the next record: the next gzip member that starts one, or
// the next line that starts with "WARC/1." (a record whose length runs past the end of the
// file gives back the bytes it took to that search). A record whose length does not fit
// its own gzip member is that record's damage; the members after it are read as before.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "retrieval/byte_source.h"
#include "warc/record.h"

namespace pagesentry {

// The file at `path` ("-": standard input), read through. Throws EFOpenError (with the
// system's reason) when it cannot be opened or, later, read. Not copyable.
class FileSource final : public ByteSource {
 public:
  explicit FileSource(std::string path);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  std::size_t Read(std::span<char> into) override;
  bool WouldWait() const override;

 private:
  std::string path_;
  int fd_;
  bool may_wait_;  // not a regular file: a pipe, a terminal, a socket
};

class ArchiveReader {
 public:
  // Reads the archive named `name` (the name records report as their file) from `source`,
  // which must outlive the reader. `bound` is the largest record block held and the most
  // bytes passed over in one search for the next record (padding included): a search
  // that finds none within it ends the file with one damaged record. With `threads` over
  // one, the gzip members of a file gzipped record by record are unpacked ahead on that
  // many threads of the reader's own (warc/members_ahead.h); the records are the same.
  // Not copyable.
  ArchiveReader(std::string name, ByteSource& source, std::uint64_t bound = kMaxRecordBytes,
                unsigned threads = 1);
  ~ArchiveReader();
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // The next record in file order, or nothing once the file is done. A damaged record
  // comes back with `failure` set (EWarcError naming its offset; EStreamError for a record
  // over the bound). An empty file has no records. Throws the source's failures and
  // std::bad_alloc.
  std::optional<ArchiveRecord> Next();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pagesentry
