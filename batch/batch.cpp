// The batch runner. Layout: a Checker is one thread's means of checking (its own block
// buffer for files and source view for RTF documents, both reused
// from check to check so that pages land in memory already touched); the Pool holds the
// shared state under one mutex: the queue of started file and record targets, the slots
// of reports awaiting delivery (indexed by target number from the oldest undelivered),
// the ledger that resolves revisit records as the slots are delivered in order,
// and the fetch lanes, which take the URL targets and store their reports in the same
// slots. Targets in flight are bounded by count, and archive records also by the bytes of
// their blocks (BatchOptions::record_budget). Workers are started lazily, only once more
// than one target waits, so that a run of one target never starts a thread.
#include "batch/batch.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "base/failures.h"
#include "base/messages.h"
#include "batch/body_pipeline.h"
#include "batch/fetch_lanes.h"
#include "batch/file_body.h"
#include "codec/cp932.h"
#include "textview/text_view.h"

namespace pagesentry {
namespace {

// Targets in flight (started but not yet delivered) per checking thread: enough that a
// slow target at the head does not idle the others at once, few enough that the pages
// held while waiting for it stay a handful.
constexpr std::size_t kWindowPerThread = 8;
// URL targets in flight per connection: enough look-ahead that every connection finds its
// next URL queued while the head of the run waits for a slow host, and that a connection
// finds several URLs of its host queued when hosts are given in turn (each URL is a
// target's name; a body is released once checked, so look-ahead costs little).
constexpr std::size_t kWindowPerConnection = 16;
constexpr auto kTickInterval = std::chrono::milliseconds(100);

// Whether a target is fetched (by the lanes) rather than read.
bool IsFetched(const CheckTarget& target) {
  return target.kind == CheckTarget::Kind::kUrl && !target.failure;
}

class Checker {
 public:
  explicit Checker(const BatchOptions& options) : options_(options) {
    source_view_.OfferRichText(!options.as_plain);
  }

  // `client` is needed for a URL target only.
  TargetReport Check(CheckTarget target, HttpClient* client) {
    TargetReport report;
    report.target = std::move(target);
    const CheckTarget& t = report.target;
    if (t.failure) {
      report.failure = t.failure;
      return report;
    }
    if (t.too_large) {
      report.skipped = true;
      return report;
    }
    // Records of other types than response and resource are only counted.
    if (t.kind == CheckTarget::Kind::kRecord && !IsCheckedRecordType(t.record->type)) {
      return report;
    }
    TextViewModel results;
    FiredRuleCollector collector;
    try {
      TakenBody body = Take(t, client, report.fetch, report.coding_ignored);
      if (body.skipped) {
        report.skipped = true;
        return report;
      }
      report.body_bytes = body.bytes;
      report.sha256 = std::move(body.sha256);
      report.decoded = std::move(body.decoded);
      report.compressed = std::move(body.compressed);
      if (body.whole) {
        CheckPage([&](MemoryStream& buffer) { buffer = std::move(body.page); }, source_view_,
                  results, &collector);
        report.fired = collector.Take(source_view_.Text());
        report.source_bytes = source_view_.Text().size();
        report.rich = source_view_.IsRich();
      } else {
        AppendWarnings(body.scan.found, results, &collector);
        report.fired = collector.Take(body.scan);
        report.source_bytes = static_cast<std::uint64_t>(body.scan.source_size);
      }
    } catch (const Exception&) {
      report.failure = std::current_exception();
    } catch (const std::bad_alloc&) {
      report.failure = std::make_exception_ptr(failures::OutOfMemory());
    }
    report.results = results.Text();
    return report;
  }

 private:
  // The body of `t` taken from its source, every source through the same stages.
  TakenBody Take(const CheckTarget& t, HttpClient* client, FetchInfo& fetch,
                 std::string& coding_ignored) {
    const bool offer_rich_text = !options_.as_plain;
    switch (t.kind) {
      case CheckTarget::Kind::kFile: {
        const bool skip_binary = t.walked && !options_.binary;
        FileBody source(t.name, skip_binary, block_, kFileBlockBytes, kMaxBodyBytes,
                        options_.decompress);
        return TakeBody(source, offer_rich_text, options_.hash,
                        options_.decompress ? Unpacking::kUnpack : Unpacking::kNote, skip_binary);
      }
      case CheckTarget::Kind::kUrl: {
        FetchedBody source(*client, cp932::EncodeFromUtf8(t.name), fetch);
        return TakeBody(source, offer_rich_text, options_.hash);
      }
      case CheckTarget::Kind::kRecord:
        break;
    }
    RecordBody source(*t.record);
    TakenBody body = TakeBody(source, offer_rich_text, options_.hash);
    coding_ignored = source.CodingIgnored();
    return body;
  }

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
  Pool(const BatchOptions& options, ReportSink& sink)
      : options_(options),
        sink_(sink),
        threads_(options.threads != 0 ? options.threads
                                      : std::max(1u, std::thread::hardware_concurrency())),
        window_(kWindowPerThread * threads_),
        url_window_(kWindowPerConnection * options.jobs),
        start_(std::chrono::steady_clock::now()) {
    HttpClientOptions http = options.http;
    http.shared_cookies = &cookies_;
    lanes_.emplace(options.jobs, options.per_host, http,
                   [this](std::uint64_t number, CheckTarget target, HttpClient& client) {
                     Checker checker(options_);
                     Finish(number, [&] { return checker.Check(std::move(target), &client); });
                   });
  }

  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_ready_.notify_all();
    lanes_.reset();  // stops the lanes and waits for them, before the state they store into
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
        pool.lanes_->Stop();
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
      while (!stopping_ && !slots_.empty() && slots_.front().Ready()) {
        Slot& front = slots_.front();
        Delivery deliver = front.delivery ? std::move(*front.delivery) : Delivery{};
        std::optional<TargetReport> revisit = std::move(front.revisit);
        std::optional<RevisitLedger::Referent> referent = std::move(front.referent);
        if (front.url) --urls_in_flight_;
        bytes_ += front.source_bytes;
        slots_.pop_front();
        ++delivered_;
        const BatchProgress progress = Progress();
        lock.unlock();
        // The ledger takes each record as it is delivered: a revisit resolved here sees
        // exactly the records before it in target order.
        if (referent) ledger_.Add(std::move(*referent));
        if (revisit) deliver = PrepareRevisit(std::move(*revisit));
        const bool go_on = !deliver || deliver(progress);
        lock.lock();
        delivered_any = true;
        if (!go_on) stopping_ = true;
        room_.notify_one();
      }
      if (stopping_ || (exhausted_ && slots_.empty())) break;
      const auto now = std::chrono::steady_clock::now();
      if (delivered_any || now - last_tick >= kTickInterval) {
        last_tick = now;
        const BatchProgress progress = Progress();
        lock.unlock();
        sink_.Tick(progress);
        lock.lock();
        continue;
      }
      // Help with the checks rather than wait idle.
      if (std::optional<Job> job = TakeJob()) {
        RunJob(checker, std::move(*job), lock);
        continue;
      }
      if (slots_.empty() || !slots_.front().Ready()) done_.wait_for(lock, kTickInterval);
    }
  }

 private:
  // Moves targets from the source into the queue, or to the lanes for URLs, while the
  // window has room for them.
  void Produce(TargetSource& source) {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      // The next record is read only while the blocks in flight leave room.
      room_.wait(lock, [&] {
        return stopping_ || record_bytes_ == 0 || record_bytes_ < options_.record_budget;
      });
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
      const bool url = IsFetched(*target);
      // A record's block counts from here on; it goes in once it fits beside the blocks
      // in flight, or once it runs alone.
      const std::uint64_t block = target->record ? target->record->block.size() : 0;
      peak_record_bytes_ = std::max(peak_record_bytes_, record_bytes_ + block);
      room_.wait(lock, [&] {
        return stopping_ ||
               (url ? urls_in_flight_ < url_window_
                    : next_number_ - delivered_ - urls_in_flight_ < window_ &&
                          (record_bytes_ == 0 || record_bytes_ + block <= options_.record_budget));
      });
      if (stopping_) break;
      const std::uint64_t number = next_number_++;
      record_bytes_ += block;
      slots_.push_back({std::nullopt, url, block, 0, std::nullopt, std::nullopt});
      if (url) {
        ++urls_in_flight_;
        try {
          lanes_->Add(number, std::move(*target));
        } catch (...) {
          if (!failure_) failure_ = std::current_exception();
          stopping_ = true;
          break;
        }
      } else {
        queue_.push_back({number, std::move(*target)});
        if (queue_.size() > 1 && workers_.size() + 1 < threads_) {
          workers_.emplace_back([this] { Work(); });
        }
        work_ready_.notify_one();
      }
      done_.notify_one();  // the calling thread may help with it
    }
    exhausted_ = true;
    total_ = next_number_;
    lanes_->Finish();
    done_.notify_all();
  }

  // The oldest queued job. Called with the lock held.
  std::optional<Job> TakeJob() {
    if (queue_.empty()) return std::nullopt;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    return job;
  }

  // Runs a job taken under `lock`, without it; stores the prepared report.
  void RunJob(Checker& checker, Job job, std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    Finish(job.number, [&] { return checker.Check(std::move(job.target), nullptr); });
    lock.lock();
  }

  // Runs `check` and has the sink prepare its report, then stores the delivery in target
  // `number`'s slot. Called without the lock, on a checking thread or a lane.
  // A revisit is not prepared here: it waits in its slot for the delivery step, where
  // the records before it are known.
  template <typename CheckFn>
  void Finish(std::uint64_t number, CheckFn&& check) {
    std::optional<Delivery> prepared;
    std::optional<TargetReport> revisit;
    std::optional<RevisitLedger::Referent> referent;
    std::uint64_t source_bytes = 0;
    std::exception_ptr thrown;
    try {
      TargetReport report = check();
      if (RevisitLedger::IsRevisit(report)) {
        report.target.record->block.Release();  // its payload is another record's
        revisit = std::move(report);
      } else {
        if (!report.failure) source_bytes = report.source_bytes;
        referent = RevisitLedger::Of(report);
        prepared = sink_.Prepare(report);
      }
    } catch (...) {
      thrown = std::current_exception();
    }
    std::lock_guard lock(mutex_);
    if (thrown) {
      // A failure of the sink, not of a target: the run ends with it.
      if (!failure_) failure_ = thrown;
      stopping_ = true;
      prepared = Delivery{};
      revisit.reset();
    }
    if (number >= delivered_ && number - delivered_ < slots_.size()) {
      Slot& slot = slots_[number - delivered_];
      slot.delivery = std::move(prepared);
      slot.revisit = std::move(revisit);
      slot.referent = std::move(referent);
      slot.source_bytes = source_bytes;
      record_bytes_ -= std::exchange(slot.record_bytes, 0);
      room_.notify_all();
    }
    done_.notify_all();
  }

  // Resolves a revisit against the records delivered so far and has the sink prepare
  // it, on the calling thread. A failure of the sink ends the run, as in Finish.
  Delivery PrepareRevisit(TargetReport report) {
    ledger_.Resolve(report);
    try {
      return sink_.Prepare(report);
    } catch (...) {
      std::lock_guard lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
      stopping_ = true;
      return Delivery{};
    }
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
    return {delivered_, total_, bytes_, peak_record_bytes_,
            std::chrono::steady_clock::now() - start_};
  }

 public:
  std::exception_ptr failure_;

 private:
  const BatchOptions& options_;
  ReportSink& sink_;
  const unsigned threads_;
  const std::size_t window_;      // files and records in flight
  const std::size_t url_window_;  // URLs in flight
  const std::chrono::steady_clock::time_point start_;

  std::mutex mutex_;
  std::condition_variable work_ready_;  // a job was queued
  std::condition_variable done_;        // a report was stored, or a target queued
  std::condition_variable room_;        // the window has room for another target
  std::deque<Job> queue_;
  struct Slot {
    std::optional<Delivery> delivery;     // once checked (empty after a failure of the sink)
    bool url;                             // counts in urls_in_flight_
    std::uint64_t record_bytes;           // counts in record_bytes_ until checked
    std::uint64_t source_bytes;           // the check's source text, for BatchProgress::bytes
    std::optional<TargetReport> revisit;  // a revisit, prepared at delivery
    std::optional<RevisitLedger::Referent> referent;  // kept for the revisits after it
    bool Ready() const { return delivery || revisit; }
  };
  std::deque<Slot> slots_;  // from target number delivered_ on
  std::uint64_t next_number_ = 0;
  std::uint64_t delivered_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t bytes_ = 0;
  bool exhausted_ = false;  // the source has given its last target
  std::uint64_t urls_in_flight_ = 0;
  std::uint64_t record_bytes_ = 0;       // of the record blocks in flight, not yet checked
  std::uint64_t peak_record_bytes_ = 0;  // BatchProgress::peak_record_bytes
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  RevisitLedger ledger_;             // the calling thread's alone
  SharedCookieStore cookies_;        // the run's one store, shared by every connection
  std::optional<FetchLanes> lanes_;  // last: stopped before the state it stores into
};

}  // namespace

void RunBatch(TargetSource& source, const BatchOptions& options, ReportSink& sink) {
  std::exception_ptr failure;
  {
    Pool pool(options, sink);
    pool.Run(source);
    failure = pool.failure_;
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace pagesentry
