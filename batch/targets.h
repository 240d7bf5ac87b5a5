// The targets of a batch: what the command line and list files name, expanded in order
// into checks. A word holding "://" is a URL, "-" is standard input, anything else a
// path; a folder is walked depth first with each folder's entries in byte order of their
// names, so that the same tree gives the same targets on every machine. The walk takes
// regular files only, follows symbolic links only when asked (and then refuses to loop),
// and turns what it cannot read into a failed target instead of stopping. Lists are read
// as they are consumed, so a list of a million targets is never held at once, nor one
// entry past the longest path or URL the tool would use; such an entry, one holding a NUL,
// "-" in a list read from standard input, and a list that cannot be read are failed
// targets, so that a mistyped list never passes as an empty one. A web
// archive (a path ending in .warc or .warc.gz, or any path named after --warc) is read
// the same way: record by record as targets are taken, each record a target carrying its
// block, so that no more of an archive is held than the records in flight.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/limits.h"
#include "warc/record.h"

namespace pagesentry {

class ArchiveReader;
class FileSource;

struct CheckTarget {
  enum class Kind : std::uint8_t { kUrl, kFile, kRecord };
  Kind kind = Kind::kFile;
  std::string name;            // a URL, a path, or "-" for standard input; bytes as given;
                               // a record's target URI (the archive's path when it has none)
  bool walked = false;         // found by a folder walk rather than named
  std::exception_ptr failure;  // set when the target failed before any check (a folder
                               // that cannot be read, a link loop, a damaged record): a
                               // pagesentry::Exception
  std::shared_ptr<ArchiveRecord> record = nullptr;  // kRecord: the record, block and all
  bool archive = false;  // kFile with TargetOptions::whole_archives: a web archive, unread
};

// A URL when the word holds "://", otherwise a file ("-" being standard input).
CheckTarget::Kind ClassifyTarget(std::string_view word);

// Whether `word`, taken for a path that names no file, looks like a host that a URL
// without its scheme was meant to name: a host ("localhost", an IPv4 address in dotted
// decimal, or a domain name of letters, digits and hyphens) with an optional ":PORT" and
// "/PATH". A domain name counts with a port, a path, a leading "www." or a common
// top-level domain ("example.com"); "page.html" and "notes.md" do not. It only chooses
// a hint, so a wrong guess costs no more than a line.
bool LooksLikeHost(std::string_view word);

// Bounds on one list entry. No path the system opens is longer than PATH_MAX (its NUL
// counted), and no URL the client would fetch is longer than the response head it may
// bring back: an entry past its bound is a failed target, and a line of any length is read
// keeping at most the longer bound (and two bytes), the rest passed over unkept.
inline constexpr std::size_t kMaxListPathBytes = PATH_MAX - 1;
inline constexpr std::size_t kMaxListUrlBytes = kMaxHeadBytes;
inline constexpr std::size_t kMaxListEntryBytes = std::max(kMaxListPathBytes, kMaxListUrlBytes);
// A refused entry is named by this many of its first bytes (and "..."), enough to find it
// in the list, so that a line of hundreds of megabytes is not echoed into the output.
inline constexpr std::size_t kShownListEntryBytes = 256;
static_assert(kShownListEntryBytes < kMaxListPathBytes);

// What the command line names, in order.
struct TargetArgument {
  enum class Kind : std::uint8_t {
    kAuto,  // classified by ClassifyTarget; a path that is a folder is walked
    kFile,  // a file whatever its name (-f)
    kList,  // a list of targets, one per line ("-": standard input)
  };
  Kind kind = Kind::kAuto;
  std::string name;
  bool archive = false;  // read every file it names (walked, listed) as a web archive
};

struct TargetOptions {
  bool follow_links = false;    // follow symbolic links met in a walk
  bool null_separated = false;  // list entries end in NUL rather than LF / CR LF
  // Yield each web archive as one kFile target with `archive` set, its records unread, for
  // a caller that hands a whole archive to one check elsewhere.
  bool whole_archives = false;
  // Threads a web archive's gzip members are unpacked on (1: the thread taking targets).
  unsigned unpack_threads = 1;
};

// Whether a run passes over the walked file at `path` as binary: a NUL in its first
// kBinarySniffBytes (unless --binary). False when the file cannot be read: its check then
// reports that.
bool WalkedFileIsBinary(const std::string& path);

// Yields the targets of `arguments` one at a time. Not copyable; not thread-safe.
class TargetSource {
 public:
  TargetSource(std::vector<TargetArgument> arguments, TargetOptions options);
  ~TargetSource();
  TargetSource(const TargetSource&) = delete;
  TargetSource& operator=(const TargetSource&) = delete;

  // The next target, or nothing when all are out. Never throws a target's failure: that
  // travels in CheckTarget::failure (std::bad_alloc may still be thrown).
  std::optional<CheckTarget> Next();

 private:
  struct Folder;
  struct List;

  struct Archive;

  std::optional<CheckTarget> Expand(std::string word, bool walk_folders, bool archive);
  std::optional<CheckTarget> EnterFolder(std::string path, bool archives);
  std::optional<CheckTarget> StepWalk();
  // A file target, or the start of reading it as an archive (yielding nothing now).
  std::optional<CheckTarget> FileTarget(std::string path, bool walked, bool archive);
  std::optional<CheckTarget> StepArchive();
  std::optional<CheckTarget> StepList();

  std::deque<TargetArgument> arguments_;
  TargetOptions options_;
  const bool stdin_is_a_list_;  // a list is read from standard input: no entry may name it
  std::unique_ptr<List> list_;
  std::vector<std::unique_ptr<Folder>> walk_;  // the open folders, outermost first
  std::unique_ptr<Archive> archive_;           // the archive being read
};

}  // namespace pagesentry
