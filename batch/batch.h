// A batch: every target of a run checked, on all cores, with the results handed back in
// target order. Files are checked side by side by a pool of threads; URLs go to the fetch
// lanes (batch/fetch_lanes.h): many hosts at once, each host's URLs one after another
// over its connection, so that the connection and the cookies that servers set carry over
// between them as between checks in the window. A URL is checked on its lane's thread.
// The calling thread takes targets from the source, helps with the checks, and delivers
// each result as soon as every earlier one is out. At most a window of targets is in
// flight, so the memory of a run is bounded by the pool and the connections, not by the
// number of targets.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "batch/revisits.h"
#include "batch/targets.h"
#include "check/check_page.h"
#include "retrieval/http_client.h"

namespace pagesentry {

// Bytes of archive record blocks in flight (read, not yet checked) at once: room for
// thousands of records of typical pages (tens of KiB) across the threads, while a run
// stays near this plus its largest record whatever the archive holds (a block may be up
// to kMaxRecordBytes: eight records per thread of that size would be gigabytes). A record
// that does not fit beside those in flight waits until it does, or until it runs alone.
inline constexpr std::uint64_t kRecordBytesInFlight = std::uint64_t{256} << 20;

struct BatchOptions {
  unsigned threads = 0;     // checking threads; 0: one per core
  bool binary = false;      // check walked files whose start holds a NUL too
  bool decompress = false;  // unpack compressed files (-z); else a compressed start is noted
  bool as_plain = false;    // take every body as plain text, RTF documents included
  unsigned jobs = 32;       // connections at once, 1 to kMaxFetchJobs
  unsigned per_host = 1;    // connections at once to one host and port, at least 1
  bool hash = false;        // give each report the SHA-256 of its body
  HttpClientOptions http;   // for every connection (its shared_cookies is set by the run)
  std::uint64_t record_budget = kRecordBytesInFlight;  // see kRecordBytesInFlight
};

// What one target's check gave.
struct TargetReport {
  CheckTarget target;
  bool skipped = false;            // a walked binary or too large file: not checked
  std::exception_ptr failure;      // the check's failure (a pagesentry::Exception), or null
  std::uint64_t body_bytes = 0;    // the body as fetched or read
  std::uint64_t source_bytes = 0;  // the source text that was inspected
  bool rich = false;               // the body was loaded as rich text
  std::vector<FiredRule> fired;    // in rule order
  std::string results;             // what the check appended to its results list
  std::string sha256;              // with BatchOptions::hash: of the body, in hex
  std::string decoded;             // a URL's content codings or a file's compression
                                   // (-z) undone for the check, or empty
  std::string compressed;          // a file that starts as a compressed one, checked packed
  std::string coding_ignored;      // a record's declared codings its stored bytes lacked
  FetchInfo fetch;                 // a URL's exchange, as far as it got
  // A revisit record that took the verdict above (failure, sizes, fired, results) from an
  // earlier record of the run: that record. A revisit without one fails (EWarcRevisit).
  std::optional<RevisitOf> revisit_of;
};

struct BatchProgress {
  std::uint64_t done = 0;   // targets delivered
  std::uint64_t total = 0;  // targets in all; 0 while the source is not exhausted
  std::uint64_t bytes = 0;  // source text inspected by the checks delivered (not failed)
  // The most bytes of record blocks held at once so far: in flight, and the one taken
  // from the source that waits for room. Below record_budget plus the largest block.
  std::uint64_t peak_record_bytes = 0;
  std::chrono::steady_clock::duration elapsed{};
};

// A report made ready on a checking thread, awaiting its turn: called once, in target order,
// on the calling thread, to hand the report on. Returning false ends the run: no further
// target starts and no further report is delivered.
using Delivery = std::function<bool(const BatchProgress&)>;

// Where the reports of a run go. The batch knows nothing of output: the sink makes each
// report ready where it was checked (side by side with other checks) and the batch hands
// back what it made, in target order, on the calling thread.
class ReportSink {
 public:
  virtual ~ReportSink() = default;
  // Called on any checking thread, concurrently with itself: must be thread-safe.
  virtual Delivery Prepare(const TargetReport& report) = 0;
  // Called on the calling thread after a batch of deliveries and about ten times a second
  // while waiting.
  virtual void Tick(const BatchProgress& progress) { (void)progress; }
};

// Checks every target of `source`. Returns when all are delivered (or a delivery said
// stop). Failures of targets travel in the reports; exceptions of the sink and of its
// deliveries travel on after the threads have stopped.
void RunBatch(TargetSource& source, const BatchOptions& options, ReportSink& sink);

}  // namespace pagesentry
