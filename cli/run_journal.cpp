// Map: system-call helpers (whole writes, syncs, a file replaced by rename), the Buffer
// that carries FILE's lines and keeps their length and CRC, the journal's entries as JSON
// objects, then RunOutput: opening (fresh or resumed), Resume (the last entry FILE
// matches), Record and the journal's compaction.
//
// The journal is a header line, "pagesentry-check journal 1 FINGERPRINT", then one JSON
// object a line. A line torn by a kill does not parse and is passed over; an entry whose
// length and CRC FILE's start does not match is passed over too.
#include "cli/run_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <streambuf>
#include <vector>

namespace pagesentry {
namespace {

constexpr std::string_view kHeaderStart = "pagesentry-check journal 1 ";
// FILE's lines pass through a buffer of this size between flushes.
constexpr std::size_t kBufferBytes = std::size_t{64} << 10;

[[noreturn]] void Fail(const std::string& path, const char* what, int error) {
  throw RunOutputError(path + ": " + what + ": " + std::strerror(error));
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::uint32_t Crc(std::uint32_t crc, const char* data, std::size_t size) {
  while (size > 0) {
    const auto piece = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
    crc = static_cast<std::uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(data), piece));
    data += piece;
    size -= piece;
  }
  return crc;
}

std::string Folder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Replaces `path` by a file holding `text`, synced, so that after a crash `path` holds
// either its old bytes or all of `text`.
void ReplaceFile(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Fail(temporary, "cannot create", errno);
  if (!WriteAll(fd, text.data(), text.size()) || fsync(fd) != 0) {
    const int error = errno;
    close(fd);
    Fail(temporary, "cannot write", error);
  }
  close(fd);
  if (rename(temporary.c_str(), path.c_str()) != 0) Fail(path, "cannot replace", errno);
  const int folder = open(Folder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    fsync(folder);
    close(folder);
  }
}

struct Entry {
  std::uint64_t units = 0;
  std::uint64_t length = 0;
  std::uint32_t crc = 0;
  std::string last;
  RunCounts counts;
};

std::string EntryLine(const Entry& entry) {
  const report::RunSummaryRecord& run = entry.counts.run;
  nlohmann::ordered_json json = {{"units", entry.units},
                                 {"length", entry.length},
                                 {"crc32", entry.crc},
                                 {"last", entry.last},
                                 {"targets", run.targets},
                                 {"checked", run.checked},
                                 {"failed", run.failed},
                                 {"with_findings", run.with_findings},
                                 {"skipped", run.skipped},
                                 {"bytes", run.bytes},
                                 {"records", entry.counts.records}};
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + '\n';
}

std::optional<Entry> ParseEntry(std::string_view line) {
  const nlohmann::json json = nlohmann::json::parse(line, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  try {
    Entry entry;
    entry.units = json.at("units").get<std::uint64_t>();
    entry.length = json.at("length").get<std::uint64_t>();
    entry.crc = json.at("crc32").get<std::uint32_t>();
    entry.last = json.at("last").get<std::string>();
    report::RunSummaryRecord& run = entry.counts.run;
    run.targets = json.at("targets").get<std::uint64_t>();
    run.checked = json.at("checked").get<std::uint64_t>();
    run.failed = json.at("failed").get<std::uint64_t>();
    run.with_findings = json.at("with_findings").get<std::uint64_t>();
    run.skipped = json.at("skipped").get<std::uint64_t>();
    run.bytes = json.at("bytes").get<std::uint64_t>();
    entry.counts.records = json.at("records").get<std::map<std::string, std::uint64_t>>();
    return entry;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string UnitName(const CheckTarget& target) {
  switch (target.kind) {
    case CheckTarget::Kind::kUrl:
      return "url " + target.name;
    case CheckTarget::Kind::kFile:
      return "file " + target.name;
    case CheckTarget::Kind::kRecord:
      break;
  }
  if (!target.record) return "record " + target.name;
  return "record " + std::to_string(target.record->offset) + " " + target.record->file;
}

// FILE's lines on their way: written out when full and at each flush; counts the bytes
// written and their CRC-32, which after a flush are FILE's length and CRC.
class RunOutput::Buffer final : public std::streambuf {
 public:
  Buffer(int fd, std::uint64_t length, std::uint32_t crc)
      : fd_(fd), space_(kBufferBytes), length_(length), crc_(crc) {
    setp(space_.data(), space_.data() + space_.size());
  }
  std::uint64_t length() const { return length_; }
  std::uint32_t crc() const { return crc_; }

 protected:
  int overflow(int c) override {
    if (!Drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    const auto n = static_cast<std::size_t>(size);
    if (n <= static_cast<std::size_t>(epptr() - pptr())) {
      std::memcpy(pptr(), data, n);
      pbump(static_cast<int>(n));
      return size;
    }
    if (!Drain() || !Out(data, n)) return 0;
    return size;
  }
  int sync() override { return Drain() ? 0 : -1; }

 private:
  bool Drain() {
    const bool ok = Out(pbase(), static_cast<std::size_t>(pptr() - pbase()));
    setp(space_.data(), space_.data() + space_.size());
    return ok;
  }
  bool Out(const char* data, std::size_t size) {
    if (!WriteAll(fd_, data, size)) return false;
    length_ += size;
    crc_ = Crc(crc_, data, size);
    return true;
  }

  int fd_;
  std::vector<char> space_;
  std::uint64_t length_;
  std::uint32_t crc_;
};

RunOutput::RunOutput(const std::string& file, const std::optional<std::string>& journal,
                     const std::string& fingerprint)
    : file_(file), journal_(journal), header_(std::string(kHeaderStart) + fingerprint + '\n') {
  std::string text;
  if (journal_) {
    const int fd = open(journal_->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) Fail(*journal_, "cannot open", errno);
    if (fd >= 0) {
      char block[1 << 16];
      for (;;) {
        const ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          const int error = errno;
          close(fd);
          Fail(*journal_, "cannot read", error);
        }
        if (n == 0) break;
        text.append(block, static_cast<std::size_t>(n));
      }
      close(fd);
      if (!text.starts_with(kHeaderStart)) {
        throw RunOutputError(*journal_ + ": not a journal of pagesentry-check");
      }
      if (!text.starts_with(header_)) {
        throw RunOutputError(*journal_ +
                             ": a journal of another command (other targets or options); "
                             "remove it to start again");
      }
    }
  }
  const bool resuming = !text.empty();
  file_fd_ = open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (resuming ? 0 : O_TRUNC), 0644);
  if (file_fd_ < 0) Fail(file_, "cannot open", errno);
  if (resuming) {
    struct stat info {};
    if (fstat(file_fd_, &info) != 0) Fail(file_, "cannot read", errno);
    Resume(text, static_cast<std::uint64_t>(info.st_size));
  }
  if (journal_) {
    // The journal from here on: its header and where the run starts again.
    Entry kept{units_done_, 0, 0, last_unit_, counts_};
    if (units_done_ > 0) {
      kept.length = static_cast<std::uint64_t>(lseek(file_fd_, 0, SEEK_END));
    }
    std::string fresh = header_;
    if (units_done_ > 0) {
      // The CRC was found by Resume: FILE ends where the entry said.
      kept.crc = resume_crc_;
      fresh += EntryLine(kept);
    }
    ReplaceFile(*journal_, fresh);
    journal_bytes_ = fresh.size();
    journal_fd_ = open(journal_->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (journal_fd_ < 0) Fail(*journal_, "cannot open", errno);
  }
  const auto length = static_cast<std::uint64_t>(lseek(file_fd_, 0, SEEK_END));
  buffer_ = std::make_unique<Buffer>(file_fd_, length, resume_crc_);
  stream_ = std::make_unique<std::ostream>(buffer_.get());
  recorded_units_ = units_done_;
  last_sync_ = last_entry_ = std::chrono::steady_clock::now();
}

RunOutput::~RunOutput() {
  if (stream_) stream_->flush();
  if (journal_fd_ >= 0) close(journal_fd_);
  if (file_fd_ >= 0) close(file_fd_);
}

std::ostream& RunOutput::stream() { return *stream_; }

// Finds the last entry whose length and CRC FILE's start matches, in one pass over FILE,
// and cuts FILE there (to nothing when none matches).
void RunOutput::Resume(const std::string& text, std::uint64_t file_size) {
  std::vector<Entry> entries;
  std::size_t at = header_.size();
  for (;;) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a torn last line
    if (std::optional<Entry> entry = ParseEntry(std::string_view(text).substr(at, end - at))) {
      if (entry->length <= file_size) entries.push_back(std::move(*entry));
    }
    at = end + 1;
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.length < b.length; });
  const Entry* best = nullptr;
  std::uint64_t position = 0;
  std::uint32_t crc = 0;
  std::vector<char> block(kBufferBytes);
  std::size_t next = 0;
  while (next < entries.size()) {
    // The entries that end within what has been read so far.
    while (next < entries.size() && entries[next].length == position) {
      if (entries[next].crc == crc && (best == nullptr || entries[next].units >= best->units)) {
        best = &entries[next];
      }
      ++next;
    }
    if (next == entries.size()) break;
    const std::uint64_t want =
        std::min<std::uint64_t>(block.size(), entries[next].length - position);
    const ssize_t n = pread(file_fd_, block.data(), want, static_cast<off_t>(position));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail(file_, "cannot read", errno);
    if (n == 0) break;  // FILE shrank under the run
    crc = Crc(crc, block.data(), static_cast<std::size_t>(n));
    position += static_cast<std::uint64_t>(n);
  }
  const std::uint64_t keep = best != nullptr ? best->length : 0;
  if (ftruncate(file_fd_, static_cast<off_t>(keep)) != 0) Fail(file_, "cannot cut", errno);
  if (best != nullptr) {
    units_done_ = best->units;
    last_unit_ = best->last;
    counts_ = best->counts;
    resume_crc_ = best->crc;
  }
}

void RunOutput::Record(std::uint64_t units, const std::string& last_unit, const RunCounts& counts,
                       bool final) {
  if (!journal_) return;
  const auto now = std::chrono::steady_clock::now();
  if (!final && (units == recorded_units_ || now - last_entry_ < kJournalEntryInterval)) return;
  const bool sync = final || now - last_sync_ >= kJournalSyncInterval;
  const std::string line = EntryLine({units, buffer_->length(), buffer_->crc(), last_unit, counts});
  const bool compact = journal_bytes_ + line.size() > kJournalCompactBytes;
  // FILE first: an entry on the disk claims only bytes that are on it too.
  if ((sync || compact) && fdatasync(file_fd_) != 0) Fail(file_, "cannot sync", errno);
  if (compact) {
    ReplaceFile(*journal_, header_ + line);
    close(journal_fd_);
    journal_fd_ = open(journal_->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (journal_fd_ < 0) Fail(*journal_, "cannot open", errno);
    journal_bytes_ = header_.size() + line.size();
  } else {
    if (!WriteAll(journal_fd_, line.data(), line.size())) Fail(*journal_, "cannot write", errno);
    journal_bytes_ += line.size();
    if (sync && fdatasync(journal_fd_) != 0) Fail(*journal_, "cannot sync", errno);
  }
  recorded_units_ = units;
  last_entry_ = now;
  if (sync) last_sync_ = now;
}

void RunOutput::SyncFile() {
  if (fdatasync(file_fd_) != 0) Fail(file_, "cannot sync", errno);
}

}  // namespace pagesentry
