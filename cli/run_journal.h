// The output file of `-o FILE` and the journal of `--resume JOURNAL`: a run that survives
// being killed. Lines go to FILE through a buffer that is written out at each flush; after
// a flush the journal gets one entry: how many targets (units) are done, FILE's length
// and CRC-32 after their lines, and the run's counts so far. FILE is always written
// before the entry that covers it, so an entry never claims bytes FILE lacks after a kill;
// on restart the last entry whose length and CRC match FILE's start is trusted, FILE is
// cut back to it (dropping a torn line and lines of units the journal does not hold, which
// are checked again), and the run goes on after its units. Checking FILE's bytes against
// the CRC also covers a power loss, when the system may have kept a later journal write
// and lost an earlier FILE write: such an entry no longer matches and an earlier one is
// taken. Power-loss policy: FILE, then the journal, are synced at most once a second and
// at the end, so a power loss costs at most about a second of work.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "batch/targets.h"
#include "report/scan_lines.h"

namespace pagesentry {

// What a run counted: the figures its summary line gives, and the records of web archives
// read, by WARC-Type. A resumed run starts from the counts of the journal.
struct RunCounts {
  report::RunSummaryRecord run;
  std::map<std::string, std::uint64_t> records;
};

// FILE or JOURNAL cannot be used: its text is the line the user reads (without the
// program's name).
class RunOutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Bound on the journal's size: past it the journal is rewritten as its header and its
// last entry (a new file renamed over it), so that a run of days keeps a small journal.
inline constexpr std::uint64_t kJournalCompactBytes = std::uint64_t{1} << 20;
// An entry is written at most this often (and at the end): a kill costs at most the units
// delivered since, while a run of many small targets writes a hundred entries a second,
// not one per target.
inline constexpr auto kJournalEntryInterval = std::chrono::milliseconds(10);
// FILE and the journal are synced to the disk at most this often (and at the end).
inline constexpr auto kJournalSyncInterval = std::chrono::seconds(1);

// How the journal names a unit: its kind and name, and for an archive record its archive
// and offset; a resumed run checks that its targets still reach the same last unit.
std::string UnitName(const CheckTarget& target);

// `-o FILE`, with or without a journal. Not copyable.
class RunOutput {
 public:
  // Without `journal`: FILE is created or emptied. With it: a journal that does not exist
  // starts a run from nothing (FILE emptied); one of this command (its header holds
  // `fingerprint`) resumes it: FILE is cut to the last entry it matches. Throws
  // RunOutputError for a journal of another command or no journal at all, and for files
  // that cannot be opened, read or cut.
  RunOutput(const std::string& file, const std::optional<std::string>& journal,
            const std::string& fingerprint);
  ~RunOutput();
  RunOutput(const RunOutput&) = delete;
  RunOutput& operator=(const RunOutput&) = delete;

  // Where the lines go. A write failure sets its bad bit; errno then tells why.
  std::ostream& stream();

  // What the journal says is done: the units whose lines FILE holds, the name of the last
  // of them (UnitName), and the counts of the run up to there. Nothing without a journal.
  std::uint64_t units_done() const { return units_done_; }
  const std::string& last_unit() const { return last_unit_; }
  const RunCounts& counts() const { return counts_; }

  // Once stream() is flushed: records that the first `units` units are done and that
  // FILE holds their lines. Writes an entry when `final`, or when the last is older than
  // the journal interval; syncs when `final` or when the sync interval has passed. No-op
  // without a journal. Throws RunOutputError when the journal cannot be written.
  void Record(std::uint64_t units, const std::string& last_unit, const RunCounts& counts,
              bool final);

  // Syncs FILE to the disk (after the last line). Throws RunOutputError.
  void SyncFile();

 private:
  class Buffer;

  void Resume(const std::string& text, std::uint64_t file_size);

  std::string file_;
  std::optional<std::string> journal_;
  std::string header_;
  int file_fd_ = -1;
  int journal_fd_ = -1;
  std::uint64_t journal_bytes_ = 0;
  std::unique_ptr<Buffer> buffer_;
  std::unique_ptr<std::ostream> stream_;
  std::uint64_t units_done_ = 0;
  std::string last_unit_;
  RunCounts counts_;
  std::uint32_t resume_crc_ = 0;  // CRC-32 of FILE as kept
  std::uint64_t recorded_units_ = 0;
  std::chrono::steady_clock::time_point last_entry_{};
  std::chrono::steady_clock::time_point last_sync_{};
};

}  // namespace pagesentry
