// Map: the bounds of the look-ahead; Job (a span, copied out of the reader's window, and
// what unpacking it gave); Queue, run by the reader, which searches the window for member
// starts and queues the span between each two; Take, which hands the reader the job at
// its position (running it on the reader's thread when no helper has started it yet); the
// helpers' loop; and Run, which unpacks one span and cuts its record.
#include "warc/members_ahead.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "warc/unpack.h"

namespace pagesentry::warc_internal {
namespace {

// Compressed bytes the reader's window holds ahead: many members of typical pages (tens
// of KiB each); a member longer than this is unpacked by the reader itself.
constexpr std::size_t kAheadWindow = std::size_t{8} << 20;
// Queued spans per helper: enough that no helper waits for the reader to find the next.
constexpr std::size_t kJobsPerThread = 4;
// Span and unpacked bytes queued at most (beyond the first job), so that the look-ahead
// holds little beside the records in flight.
constexpr std::uint64_t kAheadBytes = std::uint64_t{32} << 20;
// The largest member unpacked ahead, by the size its trailer declares; a false start's
// trailer is noise, so a larger one is left to the reader rather than reserved.
constexpr std::uint32_t kMaxAheadMember = std::uint32_t{16} << 20;
// RFC 1952: a header of 10 bytes and a trailer of 8 (CRC32, ISIZE).
constexpr std::size_t kSmallestMember = 18;
constexpr std::string_view kGzipMagic = "\x1f\x8b\x08";

// The size a member's trailer (its last 4 bytes, RFC 1952 ISIZE) declares.
std::uint32_t DeclaredSize(std::string_view span) {
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(span[span.size() - 4 + i]));
  };
  return byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
}

// Where the first gzip magic lies in `bytes` from `from` on, or npos. The two bytes are
// compared sixteen positions at a time: in compressed data every 256th byte is the first
// one, too often for memchr or memmem to run long strides.
std::size_t FindMagic(std::string_view bytes, std::size_t from) {
  const char* const data = bytes.data();
  const std::size_t size = bytes.size();
  std::size_t at = from;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(kGzipMagic[0]);
  const __m128i second = _mm_set1_epi8(kGzipMagic[1]);
  for (; at + 18 <= size; at += 16) {  // the third byte of the last candidate held too
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + 1));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(here, first), _mm_cmpeq_epi8(next, second))));
    for (; mask != 0; mask &= mask - 1) {
      const std::size_t found = at + static_cast<std::size_t>(__builtin_ctz(mask));
      if (data[found + 2] == kGzipMagic[2]) return found;
    }
  }
#endif
  for (; at + kGzipMagic.size() <= size; ++at) {
    if (bytes.substr(at, kGzipMagic.size()) == kGzipMagic) return at;
  }
  return std::string_view::npos;
}

// Where the next member start lies in `bytes` from `from` on; npos when none is held
// whole (`from` is then moved to where the search is to go on).
std::size_t FindMemberStart(std::string_view bytes, std::size_t& from) {
  for (;;) {
    const std::size_t at = FindMagic(bytes, from);
    if (at == std::string_view::npos) {
      from = std::max(from, bytes.size() - std::min(bytes.size(), kGzipMagic.size() - 1));
      return std::string_view::npos;
    }
    if (bytes.size() - at < 4) {  // the flags byte is not held yet
      from = at;
      return std::string_view::npos;
    }
    if (LooksLikeGzipMember(bytes.substr(at))) return at;
    from = at + 1;
  }
}

}  // namespace

void MembersAhead::FreeDecompressor::operator()(
    libdeflate_decompressor* decompressor) const noexcept {
  libdeflate_free_decompressor(decompressor);
}

MembersAhead::Decompressor MembersAhead::NewDecompressor() {
  Decompressor decompressor(libdeflate_alloc_decompressor());
  if (decompressor == nullptr) throw std::bad_alloc();
  return decompressor;
}

struct MembersAhead::Job {
  std::uint64_t offset = 0;
  ByteBuffer span;  // the compressed bytes, until run
  std::uint32_t declared = 0;
  enum class State : std::uint8_t { kQueued, kRunning, kDone } state = State::kQueued;
  bool whole = false;  // the span unpacked as one member, ending at its end
  AheadMember member;
  std::uint64_t Weight() const { return span.size() + declared; }
};

MembersAhead::MembersAhead(unsigned threads, std::uint64_t bound)
    : threads_(threads), bound_(bound) {}

MembersAhead::~MembersAhead() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

std::optional<AheadMember> MembersAhead::Take(ByteWindow& raw, std::size_t room) {
  const std::uint64_t at = raw.Position();
  {
    std::lock_guard lock(mutex_);
    // Spans behind the reader were read without help (after a false start, damage, a
    // resynchronisation): they are dropped, and the search starts again here if need be.
    while (!jobs_.empty() && jobs_.front()->offset < at) {
      queued_bytes_ -= jobs_.front()->Weight();
      jobs_.pop_front();
    }
  }
  if (!open_start_ || *open_start_ < at) {
    open_start_ = at;
    searched_ = std::max(searched_, at + 1);
  }
  Queue(raw);
  std::shared_ptr<Job> job;
  std::unique_lock lock(mutex_);
  if (jobs_.empty() || jobs_.front()->offset != at) return std::nullopt;
  job = std::move(jobs_.front());
  jobs_.pop_front();
  queued_bytes_ -= job->Weight();
  if (job->state == Job::State::kQueued) {
    job->state = Job::State::kRunning;
    lock.unlock();
    if (!decompressor_) decompressor_ = NewDecompressor();
    Run(*job, decompressor_.get());
    lock.lock();
    job->state = Job::State::kDone;
  }
  ++takers_waiting_;
  done_.wait(lock, [&] { return job->state == Job::State::kDone; });
  --takers_waiting_;
  if (!job->whole || job->member.out_used > room) return std::nullopt;
  return std::move(job->member);
}

void MembersAhead::Queue(ByteWindow& raw) {
  const std::size_t most_jobs = kJobsPerThread * std::max(1u, threads_);
  bool queued = false;
  while (open_start_) {
    {
      std::lock_guard lock(mutex_);
      if (jobs_.size() >= most_jobs || (!jobs_.empty() && queued_bytes_ >= kAheadBytes)) break;
    }
    std::string_view held = raw.Held();
    const std::uint64_t base = raw.Position();
    std::size_t from = static_cast<std::size_t>(searched_ - base);
    std::size_t next = FindMemberStart(held, from);
    searched_ = base + from;
    if (next == std::string_view::npos) {
      if (held.size() >= kAheadWindow) break;  // the open span is too long to unpack ahead
      if (raw.Want(held.size() + 1) > held.size()) continue;
      held = raw.Held();   // the same bytes, perhaps moved
      next = held.size();  // the file ends the open span
    }
    auto job = std::make_shared<Job>();
    job->offset = *open_start_;
    const std::string_view span = held.substr(*open_start_ - base, next - (*open_start_ - base));
    if (span.size() >= kSmallestMember && DeclaredSize(span) <= kMaxAheadMember) {
      job->span = ByteBuffer(span);
      job->declared = DeclaredSize(span);
    } else {
      job->state = Job::State::kDone;  // left to the reader
    }
    if (next == held.size()) {
      open_start_.reset();
    } else {
      open_start_ = base + next;
      searched_ = base + next + 1;
    }
    std::lock_guard lock(mutex_);
    queued_bytes_ += job->Weight();
    jobs_.push_back(std::move(job));
    queued = true;
  }
  if (!queued) return;
  std::lock_guard lock(mutex_);
  if (workers_.empty()) {
    for (unsigned i = 0; i < threads_; ++i) workers_.emplace_back([this] { Work(); });
  } else if (idle_workers_ > 0) {
    work_.notify_all();  // waking threads is costly: only those that wait are woken
  }
}

void MembersAhead::Work() {
  Decompressor decompressor;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    const auto queued = std::find_if(jobs_.begin(), jobs_.end(), [](const auto& job) {
      return job->state == Job::State::kQueued;
    });
    if (queued == jobs_.end()) {
      ++idle_workers_;
      work_.wait(lock);
      --idle_workers_;
      continue;
    }
    std::shared_ptr<Job> job = *queued;
    job->state = Job::State::kRunning;
    lock.unlock();
    try {
      if (!decompressor) decompressor = NewDecompressor();
      Run(*job, decompressor.get());
    } catch (const std::bad_alloc&) {
      job->whole = false;  // the reader tries it itself
    }
    lock.lock();
    job->state = Job::State::kDone;
    if (takers_waiting_ > 0) done_.notify_all();
  }
}

void MembersAhead::Run(Job& job, libdeflate_decompressor* decompressor) {
  ByteBuffer out;
  out.Reserve(std::max<std::size_t>(job.declared, 1));
  std::size_t in_used = 0;
  std::size_t out_used = 0;
  const libdeflate_result result =
      libdeflate_gzip_decompress_ex(decompressor, job.span.data(), job.span.size(), out.data(),
                                    job.declared, &in_used, &out_used);
  job.whole = result == LIBDEFLATE_SUCCESS && in_used == job.span.size();
  job.span.Release();
  if (!job.whole) return;
  AheadMember& member = job.member;
  member.in_used = in_used;
  member.out_used = out_used;
  member.cut = CutMember({out.data(), out_used});
  if (!member.cut.Whole(bound_)) return;
  // The block moves to the front of the bytes it was unpacked into and becomes the
  // record's: what the reader hands out is never copied again.
  std::memmove(out.data(), out.data() + member.cut.block_start, member.cut.block_size);
  out.ResizeUninitialized(member.cut.block_size);
  member.block = std::move(out);
}

}  // namespace pagesentry::warc_internal
