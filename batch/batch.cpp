// The batch runner. Layout: a Checker is one thread's means of checking (its own block
// buffer for files and source view for RTF documents and archive records, both reused from
// check to check so that pages land in memory already touched); the
// Pool holds the shared state under one mutex: the queue of started targets, the slots
// of reports awaiting delivery (indexed by target number from the oldest undelivered),
// and the URL lane's flag. Workers are started lazily, only once more than one target
// waits, so that a run of one target never starts a thread.
#include "batch/batch.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "base/failures.h"
#include "base/messages.h"
#include "batch/file_body.h"
#include "codec/cp932.h"
#include "textview/text_view.h"
#include "warc/record_page.h"

namespace pagesentry {
namespace {

// Targets in flight (started but not yet delivered) per checking thread: enough that a
// slow target at the head does not idle the others at once, few enough that the pages
// held while waiting for it stay a handful.
constexpr std::size_t kWindowPerThread = 8;
constexpr auto kTickInterval = std::chrono::milliseconds(100);

class Checker {
 public:
  explicit Checker(const BatchOptions& options) : options_(options) {
    source_view_.OfferRichText(!options.as_plain);
  }

  TargetReport Check(CheckTarget target, HttpClient& client) {
    TargetReport report;
    report.target = std::move(target);
    const CheckTarget& t = report.target;
    if (t.failure) {
      report.failure = t.failure;
      return report;
    }
    // Records of other types than response and resource are only counted.
    if (t.kind == CheckTarget::Kind::kRecord && !IsCheckedRecordType(t.record->type)) {
      return report;
    }
    TextViewModel results;
    FiredRuleCollector collector;
    try {
      // Files and fetched pages are searched as they are read or arrive, never copied
      // into the view, unless they are RTF documents the view would take as rich text;
      // those, alone, are kept whole and loaded into the view as the window does.
      std::optional<MemoryStream> whole;
      std::optional<SourceScanResult> scanned;
      if (t.kind == CheckTarget::Kind::kFile) {
        FileScan file = ScanFileBody(t.name, t.walked && !options_.binary,
                                     !options_.as_plain, block_);
        report.body_bytes = file.body_bytes;
        if (file.outcome == FileScan::Outcome::kSkipped) {
          report.skipped = true;
          return report;
        }
        if (file.outcome == FileScan::Outcome::kScanned) scanned = file.scan;
        if (file.outcome == FileScan::Outcome::kWhole) whole.emplace(std::move(file.whole));
      } else if (t.kind == CheckTarget::Kind::kUrl) {
        StreamedBody body(!options_.as_plain);
        client.FetchPage(cp932::EncodeFromUtf8(t.name), body);
        report.body_bytes = body.Bytes();
        if (body.KeptWhole()) {
          whole.emplace(body.TakeWhole());
        } else {
          scanned = body.Finish();
        }
      }
      if (scanned) {
        AppendWarnings(scanned->found, results, &collector);
        report.fired = collector.Take(*scanned);
        report.source_bytes = static_cast<std::uint64_t>(scanned->source_size);
        report.results = results.Text();
        return report;
      }
      const FillBody fill = [&](MemoryStream& buffer) {
        if (t.kind == CheckTarget::Kind::kRecord) {
          FillRecordPage(*t.record, buffer);
          report.body_bytes = buffer.Size();
          t.record->block.Release();  // the page is out; the block need not wait for the report
          return;
        }
        buffer = std::move(*whole);
      };
      CheckPage(fill, source_view_, results, &collector);
      report.fired = collector.Take(source_view_.Text());
      report.source_bytes = source_view_.Text().size();
      report.rich = source_view_.IsRich();
    } catch (const Exception&) {
      report.failure = std::current_exception();
    } catch (const std::bad_alloc&) {
      report.failure = std::make_exception_ptr(EOutOfMemory(std::string(messages::kOutOfMemory)));
    }
    if (report.skipped) report.fired.clear();
    report.results = results.Text();
    return report;
  }

 private:
  const BatchOptions& options_;
  TextViewModel source_view_;
  ByteBuffer block_;  // the block a file is read into, reused from file to file
};

struct Job {
  std::uint64_t number;
  CheckTarget target;
};

class Pool {
 public:
  Pool(const BatchOptions& options, const BatchCallbacks& callbacks)
      : options_(options),
        callbacks_(callbacks),
        threads_(options.threads != 0 ? options.threads
                                      : std::max(1u, std::thread::hardware_concurrency())),
        window_(kWindowPerThread * threads_),
        client_(options.http),
        start_(std::chrono::steady_clock::now()) {}

  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }

  void Run(TargetSource& source) {
    // Targets are taken from the source on a thread of their own: reading a list from a
    // slow pipe must not hold back the results of targets already checked.
    std::thread producer([this, &source] { Produce(source); });
    // However the loop below ends, the producer stops and is joined before Run returns.
    struct Joiner {
      Pool& pool;
      std::thread& thread;
      ~Joiner() {
        {
          std::lock_guard lock(pool.mutex_);
          pool.stopping_ = true;
        }
        pool.room_.notify_all();
        thread.join();
      }
    } joiner{*this, producer};
    Checker checker(options_);
    std::unique_lock lock(mutex_);
    auto last_tick = std::chrono::steady_clock::now();
    for (;;) {
      // Deliver what is ready at the head, in order.
      bool delivered_any = false;
      while (!stopping_ && !slots_.empty() && slots_.front()) {
        RenderedReport report = std::move(*slots_.front());
        slots_.pop_front();
        ++delivered_;
        bytes_ += report.bytes;
        const BatchProgress progress = Progress();
        lock.unlock();
        const bool go_on = callbacks_.deliver(std::move(report), progress);
        lock.lock();
        delivered_any = true;
        if (!go_on) stopping_ = true;
        room_.notify_one();
      }
      if (stopping_ || (exhausted_ && slots_.empty())) break;
      const auto now = std::chrono::steady_clock::now();
      if (callbacks_.tick && (delivered_any || now - last_tick >= kTickInterval)) {
        last_tick = now;
        const BatchProgress progress = Progress();
        lock.unlock();
        callbacks_.tick(progress);
        lock.lock();
        continue;
      }
      // Help with the checks rather than wait idle.
      if (std::optional<Job> job = TakeJob()) {
        RunJob(checker, std::move(*job), lock);
        continue;
      }
      if (slots_.empty() || !slots_.front()) done_.wait_for(lock, kTickInterval);
    }
  }

 private:
  // Moves targets from the source into the queue while the window has room.
  void Produce(TargetSource& source) {
    std::unique_lock lock(mutex_);
    for (;;) {
      room_.wait(lock, [this] { return stopping_ || next_number_ - delivered_ < window_; });
      if (stopping_) break;
      lock.unlock();
      std::optional<CheckTarget> target;
      std::exception_ptr thrown;
      try {
        target = source.Next();
      } catch (...) {
        thrown = std::current_exception();
      }
      lock.lock();
      if (thrown) {
        if (!failure_) failure_ = thrown;
        stopping_ = true;
        break;
      }
      if (!target) break;
      queue_.push_back({next_number_++, std::move(*target)});
      slots_.emplace_back();
      if (queue_.size() > 1 && workers_.size() + 1 < threads_) {
        workers_.emplace_back([this] { Work(); });
      }
      work_ready_.notify_one();
      done_.notify_one();  // the calling thread may help with it
    }
    exhausted_ = true;
    total_ = next_number_;
    done_.notify_all();
  }

  // The first queued job that may run now: a URL only while no other URL runs, and then
  // the oldest one, so that the URL lane keeps target order. Called with the lock held.
  std::optional<Job> TakeJob() {
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      const bool url = it->target.kind == CheckTarget::Kind::kUrl && !it->target.failure;
      if (url && url_busy_) continue;
      if (url) url_busy_ = true;
      Job job = std::move(*it);
      queue_.erase(it);
      return job;
    }
    return std::nullopt;
  }

  // Runs a job taken under `lock`, without it; stores the rendered report.
  void RunJob(Checker& checker, Job job, std::unique_lock<std::mutex>& lock) {
    const bool url = job.target.kind == CheckTarget::Kind::kUrl && !job.target.failure;
    lock.unlock();
    std::optional<RenderedReport> rendered;
    std::exception_ptr thrown;
    try {
      rendered = callbacks_.render(checker.Check(std::move(job.target), client_));
    } catch (...) {
      thrown = std::current_exception();
    }
    lock.lock();
    if (url) url_busy_ = false;
    if (thrown) {
      // A failure of the callbacks, not of a target: the run ends with it.
      if (!failure_) failure_ = thrown;
      stopping_ = true;
      rendered = RenderedReport{};
    }
    if (job.number >= delivered_ && job.number - delivered_ < slots_.size()) {
      slots_[job.number - delivered_] = std::move(rendered);
    }
    done_.notify_all();
    if (url) work_ready_.notify_all();  // the next URL may go now
  }

  void Work() {
    Checker checker(options_);
    std::unique_lock lock(mutex_);
    for (;;) {
      if (stopping_) return;
      if (std::optional<Job> job = TakeJob()) {
        RunJob(checker, std::move(*job), lock);
        continue;
      }
      work_ready_.wait(lock);
    }
  }

  BatchProgress Progress() const {
    return {delivered_, total_, bytes_, std::chrono::steady_clock::now() - start_};
  }

 public:
  std::exception_ptr failure_;

 private:
  const BatchOptions& options_;
  const BatchCallbacks& callbacks_;
  const unsigned threads_;
  const std::size_t window_;
  HttpClient client_;  // the URL lane's; used by one job at a time (url_busy_)
  const std::chrono::steady_clock::time_point start_;

  std::mutex mutex_;
  std::condition_variable work_ready_;  // a job was queued, or the URL lane came free
  std::condition_variable done_;        // a report was stored, or a target queued
  std::condition_variable room_;        // the window has room for another target
  std::deque<Job> queue_;
  std::deque<std::optional<RenderedReport>> slots_;  // from target number delivered_ on
  std::uint64_t next_number_ = 0;
  std::uint64_t delivered_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t bytes_ = 0;
  bool exhausted_ = false;  // the source has given its last target
  bool url_busy_ = false;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace

void RunBatch(TargetSource& source, const BatchOptions& options, const BatchCallbacks& callbacks) {
  std::exception_ptr failure;
  {
    Pool pool(options, callbacks);
    pool.Run(source);
    failure = pool.failure_;
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace pagesentry
