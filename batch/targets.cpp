// Map: small helpers (a failed target, path joining, classifying a word), the three
// states a TargetSource keeps open (a folder being walked, a list being read, an archive
// being read), then Next, which drains them innermost first, and the steps for each:
// Expand (a word from the command line or a list), FileTarget, StepArchive, EnterFolder
// (reads and sorts a folder's entries, refusing a link back into the walk) and StepWalk.
#include "batch/targets.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/failures.h"
#include "base/messages.h"
#include "warc/archive_reader.h"

namespace pagesentry {
namespace {

std::exception_ptr CannotOpen(const std::string& path, int error) {
  return std::make_exception_ptr(failures::CannotOpenFile(path, error));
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

}  // namespace

CheckTarget::Kind ClassifyTarget(std::string_view word) {
  return word.find("://") != std::string_view::npos ? CheckTarget::Kind::kUrl
                                                    : CheckTarget::Kind::kFile;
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
  std::FILE* file = nullptr;
  bool owned = false;
  char* line = nullptr;
  std::size_t capacity = 0;
  bool archives = false;  // every file it names is read as a web archive
  ~List() {
    std::free(line);
    if (owned && file != nullptr) std::fclose(file);
  }
};

// An archive being read, record by record.
struct TargetSource::Archive {
  explicit Archive(std::string path_in)
      : path(std::move(path_in)), source(path), reader(path, source) {}
  std::string path;
  FileSource source;
  ArchiveReader reader;
};

TargetSource::TargetSource(std::vector<TargetArgument> arguments, TargetOptions options)
    : arguments_(std::make_move_iterator(arguments.begin()),
                 std::make_move_iterator(arguments.end())),
      options_(options) {}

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
      const ssize_t got = getdelim(&list_->line, &list_->capacity,
                                   options_.null_separated ? '\0' : '\n', list_->file);
      if (got < 0) {
        list_.reset();
        continue;
      }
      std::string word(list_->line, static_cast<std::size_t>(got));
      const char end = options_.null_separated ? '\0' : '\n';
      if (!word.empty() && word.back() == end) word.pop_back();
      if (!options_.null_separated && !word.empty() && word.back() == '\r') word.pop_back();
      if (word.empty()) continue;
      if (std::optional<CheckTarget> target = Expand(std::move(word), true, list_->archives)) {
        return target;
      }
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
        list_ = std::move(list);
        continue;
      }
    }
  }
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
  try {
    archive_ = std::make_unique<Archive>(path);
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
