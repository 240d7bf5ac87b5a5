// Map: small helpers (a failed target, path joining, the binary rule of a walked file
// alone, classifying a word, whether it looks like a host), the three states a
// TargetSource keeps open (a folder being walked, a list being read, an archive being
// read) with the bounded reading of a list entry, then Next, which drains them innermost
// first, and the steps for each: StepList (an entry read and vetted), Expand (a word from
// the command line or a list), FileTarget, StepArchive, EnterFolder (reads and sorts a
// folder's entries, refusing a link back into the walk) and StepWalk.
#include "batch/targets.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/failures.h"
#include "base/messages.h"
#include "batch/file_body.h"
#include "warc/archive_reader.h"

namespace pagesentry {
namespace {

std::exception_ptr CannotOpen(const std::string& path, int error) {
  return std::make_exception_ptr(failures::CannotOpenFile(path, error));
}

std::exception_ptr ReadFailure(const std::string& path, int error) {
  return std::make_exception_ptr(failures::CannotReadFile(path, error));
}

CheckTarget FailedTarget(std::string name, std::exception_ptr failure) {
  CheckTarget target;
  target.name = std::move(name);
  target.failure = std::move(failure);
  return target;
}

std::string Join(const std::string& folder, const std::string& name) {
  return folder.ends_with('/') ? folder + name : folder + '/' + name;
}

// Stops a file's scan once its first block is through: what the binary rule looks at.
struct FirstBlockSeen {};
class StopAfterFirstBlock final : public BodyConsumer {
 public:
  void Consume(std::string_view) override { throw FirstBlockSeen{}; }
};

}  // namespace

bool WalkedFileIsBinary(const std::string& path) {
  // The check's own reading, so that the size bound, the failures and the sniff are the
  // ones a run applies; only the rest of the file goes unread.
  ByteBuffer block;
  StopAfterFirstBlock stop;
  try {
    FileBody body(path, true, block, kBinarySniffBytes, kMaxBodyBytes);
    return !body.Pump(stop);
  } catch (const FirstBlockSeen&) {
    return false;
  } catch (const Exception&) {
    return false;  // the check reports it
  }
}

CheckTarget::Kind ClassifyTarget(std::string_view word) {
  return word.find("://") != std::string_view::npos ? CheckTarget::Kind::kUrl
                                                    : CheckTarget::Kind::kFile;
}

namespace {

// Top-level domains common enough that a name ending in one is taken for a host without
// a port or path to say so: the generic ones most typed, a few country codes, and the
// names RFC 2606 reserves for tests and examples. Country codes that are also common
// file extensions (.md, .py, .sh, .pl, .rs) are left out.
constexpr std::string_view kCommonTopLevelDomains[] = {
    "com", "net", "org", "edu", "gov", "info", "biz",  "io",      "dev",     "app",      "co",
    "uk",  "de",  "jp",  "fr",  "nl",  "eu",   "test", "example", "invalid", "localhost"};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Four dot-separated decimal parts of 0 to 255: the form people write an address in.
bool IsDottedQuad(std::string_view host) {
  int parts = 0;
  for (std::size_t start = 0;; ++parts) {
    const std::size_t dot = std::min(host.find('.', start), host.size());
    const std::string_view part = host.substr(start, dot - start);
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), IsDigit) ||
        std::stoi(std::string(part)) > 255) {
      return false;
    }
    if (dot == host.size()) return parts == 3;
    start = dot + 1;
  }
}

}  // namespace

bool LooksLikeHost(std::string_view word) {
  const std::size_t slash = word.find('/');
  const bool path = slash != std::string_view::npos;
  std::string_view host = word.substr(0, slash);
  bool port = false;
  if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    const std::string_view digits = host.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), IsDigit)) {
      return false;
    }
    port = true;
    host = host.substr(0, colon);
  }
  if (ascii::EqualsIgnoreCase(host, "localhost") || IsDottedQuad(host)) return true;
  // A domain name: two labels or more of letters, digits and inner hyphens, the last one
  // letters only.
  std::vector<std::string_view> labels;
  for (std::size_t start = 0;;) {
    const std::size_t dot = std::min(host.find('.', start), host.size());
    const std::string_view label = host.substr(start, dot - start);
    const bool valid = !label.empty() && label.size() <= 63 && label.front() != '-' &&
                       label.back() != '-' && std::all_of(label.begin(), label.end(), [](char c) {
                         return IsLetter(c) || IsDigit(c) || c == '-';
                       });
    if (!valid) return false;
    labels.push_back(label);
    if (dot == host.size()) break;
    start = dot + 1;
  }
  const std::string_view top = labels.back();
  if (labels.size() < 2 || top.size() < 2 || !std::all_of(top.begin(), top.end(), IsLetter)) {
    return false;
  }
  if (port || path || ascii::EqualsIgnoreCase(labels.front(), "www")) return true;
  return std::any_of(std::begin(kCommonTopLevelDomains), std::end(kCommonTopLevelDomains),
                     [&](std::string_view tld) { return ascii::EqualsIgnoreCase(top, tld); });
}

// An open folder of the walk: its entries, read and sorted when it was entered.
struct TargetSource::Folder {
  std::string path;
  dev_t device;
  ino_t inode;
  struct Entry {
    std::string name;
    unsigned char type;  // d_type
  };
  std::vector<Entry> entries;
  std::size_t next = 0;
  bool archives = false;  // every file below is read as a web archive
};

// A list file being read, entry by entry.
struct TargetSource::List {
  std::string name;  // as given: "-" for standard input
  std::FILE* file = nullptr;
  bool owned = false;
  bool archives = false;  // every file it names is read as a web archive
  ~List() {
    if (owned && file != nullptr) std::fclose(file);
  }
  List() = default;
  List(const List&) = delete;
  List& operator=(const List&) = delete;
};

namespace {

// One entry of a list, its line end removed.
struct ListEntry {
  std::string bytes;  // the entry, or its first kMaxListEntryBytes + 2 bytes
  bool cut = false;   // the entry was longer than `bytes` holds
};

// Reads the next entry of `file` (ending in `end` or at the end of the file). Returns
// false at the end of the list; on a read error also false with errno kept in `error`.
bool ReadListEntry(std::FILE* file, char end, ListEntry& entry, int& error) {
  entry.bytes.clear();
  entry.cut = false;
  error = 0;
  errno = 0;
  int c;
  bool any = false;
  while ((c = getc_unlocked(file)) != EOF) {
    any = true;
    if (c == static_cast<unsigned char>(end)) return true;
    // Two bytes past the bound: one for a CR before the LF, one to see the entry is long.
    if (entry.bytes.size() < kMaxListEntryBytes + 2) {
      entry.bytes.push_back(static_cast<char>(c));
    } else {
      entry.cut = true;
    }
  }
  if (std::ferror(file)) {
    error = errno != 0 ? errno : EIO;
    return false;
  }
  return any;
}

// The name a refused entry is reported under: its first bytes, cut before a UTF-8
// continuation byte, and "..." when cut.
std::string ShownListEntry(const std::string& bytes, bool cut) {
  if (!cut && bytes.size() <= kShownListEntryBytes) return bytes;
  std::size_t size = std::min(bytes.size(), kShownListEntryBytes);
  while (size > 0 && size < bytes.size() &&
         (static_cast<unsigned char>(bytes[size]) & 0xC0) == 0x80) {
    --size;
  }
  return bytes.substr(0, size) + "...";
}

}  // namespace

// An archive being read, record by record.
struct TargetSource::Archive {
  Archive(std::string path_in, unsigned threads)
      : path(std::move(path_in)), source(path), reader(path, source, kMaxRecordBytes, threads) {}
  std::string path;
  FileSource source;
  ArchiveReader reader;
};

TargetSource::TargetSource(std::vector<TargetArgument> arguments, TargetOptions options)
    : arguments_(std::make_move_iterator(arguments.begin()),
                 std::make_move_iterator(arguments.end())),
      options_(options),
      stdin_is_a_list_(std::any_of(arguments_.begin(), arguments_.end(), [](const auto& a) {
        return a.kind == TargetArgument::Kind::kList && a.name == "-";
      })) {}

TargetSource::~TargetSource() = default;

std::optional<CheckTarget> TargetSource::Next() {
  for (;;) {
    if (archive_) {
      if (std::optional<CheckTarget> target = StepArchive()) return target;
      continue;
    }
    if (!walk_.empty()) {
      if (std::optional<CheckTarget> target = StepWalk()) return target;
      continue;
    }
    if (list_) {
      if (std::optional<CheckTarget> target = StepList()) return target;
      continue;
    }
    if (arguments_.empty()) return std::nullopt;
    TargetArgument argument = std::move(arguments_.front());
    arguments_.pop_front();
    switch (argument.kind) {
      case TargetArgument::Kind::kFile:
        return CheckTarget{CheckTarget::Kind::kFile, std::move(argument.name), false, nullptr};
      case TargetArgument::Kind::kAuto:
        if (std::optional<CheckTarget> target =
                Expand(std::move(argument.name), true, argument.archive)) {
          return target;
        }
        continue;
      case TargetArgument::Kind::kList: {
        auto list = std::make_unique<List>();
        list->archives = argument.archive;
        if (argument.name == "-") {
          list->file = stdin;
        } else {
          list->file = std::fopen(argument.name.c_str(), "rbe");
          list->owned = true;
          if (list->file == nullptr)
            return FailedTarget(argument.name, CannotOpen(argument.name, errno));
        }
        list->name = std::move(argument.name);
        list_ = std::move(list);
        continue;
      }
    }
  }
}

// The next entry of the list being read: a target, a refused entry, a failure to read the
// list (which ends it), or nothing (an empty entry, a folder entered, the list's end).
std::optional<CheckTarget> TargetSource::StepList() {
  const bool nul = options_.null_separated;
  ListEntry entry;
  int error = 0;
  if (!ReadListEntry(list_->file, nul ? '\0' : '\n', entry, error)) {
    std::optional<CheckTarget> failed;
    // A folder opens and fails at its first read: the list is a failure, not empty.
    if (error != 0) failed = FailedTarget(list_->name, ReadFailure(list_->name, error));
    list_.reset();
    return failed;
  }
  std::string& word = entry.bytes;
  if (!nul && !entry.cut && word.ends_with('\r')) word.pop_back();
  if (word.empty()) return std::nullopt;
  const std::size_t limit =
      ClassifyTarget(word) == CheckTarget::Kind::kUrl ? kMaxListUrlBytes : kMaxListPathBytes;
  if (entry.cut || word.size() > limit) {
    return FailedTarget(ShownListEntry(word, true),
                        std::make_exception_ptr(failures::ListEntryTooLong(limit)));
  }
  // Only the part before a NUL would reach the system: it is not the entry's name.
  if (word.find('\0') != std::string::npos) {
    return FailedTarget(ShownListEntry(word, false),
                        std::make_exception_ptr(failures::ListEntryHoldsNul()));
  }
  if (word == "-" && stdin_is_a_list_) {
    return FailedTarget(std::move(word), std::make_exception_ptr(failures::ListEntryIsTheList()));
  }
  return Expand(std::move(word), true, list_->archives);
}

// A named word: a URL, standard input, a file, or a folder to walk (yielding nothing now
// when the folder opened; its files follow from StepWalk).
std::optional<CheckTarget> TargetSource::Expand(std::string word, bool walk_folders, bool archive) {
  if (ClassifyTarget(word) == CheckTarget::Kind::kUrl) {
    return CheckTarget{CheckTarget::Kind::kUrl, std::move(word), false, nullptr};
  }
  struct stat info {};
  // A name given on the command line or in a list is followed even when it is a link.
  if (walk_folders && word != "-" && stat(word.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    return EnterFolder(std::move(word), archive);
  }
  return FileTarget(std::move(word), false, archive);
}

std::optional<CheckTarget> TargetSource::FileTarget(std::string path, bool walked, bool archive) {
  if (!archive && !IsArchiveName(path)) {
    return CheckTarget{CheckTarget::Kind::kFile, std::move(path), walked, nullptr};
  }
  if (options_.whole_archives) {
    CheckTarget target{CheckTarget::Kind::kFile, std::move(path), walked, nullptr};
    target.archive = true;
    return target;
  }
  try {
    archive_ = std::make_unique<Archive>(path, options_.unpack_threads);
  } catch (const Exception&) {
    return FailedTarget(std::move(path), std::current_exception());
  }
  return std::nullopt;
}

// The next record of the archive being read, or nothing when it is done.
std::optional<CheckTarget> TargetSource::StepArchive() {
  std::optional<ArchiveRecord> record;
  try {
    record = archive_->reader.Next();
  } catch (const Exception&) {
    // The file cannot be read (further): the archive ends with that failure.
    CheckTarget failed = FailedTarget(archive_->path, std::current_exception());
    archive_.reset();
    return failed;
  }
  if (!record) {
    archive_.reset();
    return std::nullopt;
  }
  CheckTarget target;
  target.kind = CheckTarget::Kind::kRecord;
  target.name = record->target_uri.empty() ? record->file : record->target_uri;
  target.failure = record->failure;
  target.record = std::make_shared<ArchiveRecord>(std::move(*record));
  return target;
}

std::optional<CheckTarget> TargetSource::EnterFolder(std::string path, bool archives) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FailedTarget(path, CannotOpen(path, errno));
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    const int error = errno;
    close(fd);
    return FailedTarget(path, CannotOpen(path, error));
  }
  // A followed link can lead back into a folder the walk is inside; entering it again
  // would never end.
  for (const auto& open_folder : walk_) {
    if (open_folder->device == info.st_dev && open_folder->inode == info.st_ino) {
      close(fd);
      return FailedTarget(
          path, std::make_exception_ptr(failures::FileSystemLoop(path, open_folder->path)));
    }
  }
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    close(fd);
    return FailedTarget(path, CannotOpen(path, error));
  }
  auto folder = std::make_unique<Folder>();
  folder->path = std::move(path);
  folder->device = info.st_dev;
  folder->inode = info.st_ino;
  folder->archives = archives;
  errno = 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    folder->entries.push_back({std::string(name), entry->d_type});
  }
  const int error = errno;
  closedir(dir);
  if (error != 0) return FailedTarget(folder->path, CannotOpen(folder->path, error));
  std::sort(folder->entries.begin(), folder->entries.end(),
            [](const Folder::Entry& a, const Folder::Entry& b) { return a.name < b.name; });
  walk_.push_back(std::move(folder));
  return std::nullopt;
}

// One entry of the innermost open folder: a file target, a folder entered, or nothing.
std::optional<CheckTarget> TargetSource::StepWalk() {
  Folder& folder = *walk_.back();
  if (folder.next == folder.entries.size()) {
    walk_.pop_back();
    return std::nullopt;
  }
  const Folder::Entry& entry = folder.entries[folder.next++];
  std::string path = Join(folder.path, entry.name);
  unsigned char type = entry.type;
  if (type == DT_UNKNOWN || (type == DT_LNK && options_.follow_links)) {
    struct stat info {};
    const int result =
        options_.follow_links ? stat(path.c_str(), &info) : lstat(path.c_str(), &info);
    if (result != 0) return FailedTarget(path, CannotOpen(path, errno));
    type = S_ISDIR(info.st_mode)   ? DT_DIR
           : S_ISREG(info.st_mode) ? DT_REG
           : S_ISLNK(info.st_mode) ? DT_LNK
                                   : DT_UNKNOWN;
  }
  if (type == DT_DIR) return EnterFolder(std::move(path), folder.archives);
  if (type == DT_REG) return FileTarget(std::move(path), true, folder.archives);
  return std::nullopt;  // links not followed, devices, pipes, sockets
}

}  // namespace pagesentry
