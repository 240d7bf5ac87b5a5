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
// Compressed bytes and spans gathered into one job at most.
constexpr std::size_t kJobBytes = std::size_t{64} << 10;
constexpr std::size_t kJobSpans = 64;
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

// Consecutive spans unpacked by one thread in one go: a wake-up per member would cost
// more than unpacking the small ones (request records are a few hundred bytes).
struct MembersAhead::Job {
  struct Span {
    std::uint64_t offset = 0;  // in the file
    std::size_t size = 0;
    std::uint32_t declared = 0;
    bool run = false;    // unpacked here (a span too small or too large is left to the reader)
    bool whole = false;  // the span unpacked as one member, ending at its end
    AheadMember member;
  };
  ByteBuffer bytes;  // the spans' compressed bytes one after another, until run
  std::vector<Span> spans;
  std::size_t taken = 0;  // spans the reader has taken or passed
  std::uint64_t weight = 0;
  enum class State : std::uint8_t { kQueued, kRunning, kDone } state = State::kQueued;

  void Add(std::uint64_t offset, std::string_view span) {
    Span& added = spans.emplace_back();
    added.offset = offset;
    added.size = span.size();
    added.run = span.size() >= kSmallestMember && DeclaredSize(span) <= kMaxAheadMember;
    if (!added.run) return;
    added.declared = DeclaredSize(span);
    bytes.Append(span);
    weight += span.size() + added.declared;
  }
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
    // Spans behind the reader were read without help (after a false start, damage, a
    // resynchronisation): they are dropped, and the search starts again here if need be.
    std::lock_guard lock(mutex_);
    DropBefore(at);
  }
  if (!open_start_ || *open_start_ < at) {
    open_start_ = at;
    searched_ = std::max(searched_, at + 1);
  }
  Queue(raw);
  std::unique_lock lock(mutex_);
  DropBefore(at);
  if (jobs_.empty()) return std::nullopt;
  const std::shared_ptr<Job> job = jobs_.front();
  if (job->spans[job->taken].offset != at) return std::nullopt;
  if (job->state == Job::State::kQueued) {
    job->state = Job::State::kRunning;
    lock.unlock();
    RunWith(*job, decompressor_);
    lock.lock();
    job->state = Job::State::kDone;
  }
  ++takers_waiting_;
  done_.wait(lock, [&] { return job->state == Job::State::kDone; });
  --takers_waiting_;
  Job::Span& span = job->spans[job->taken++];
  DropBefore(at + 1);
  if (!span.whole || span.member.out_used > room) return std::nullopt;
  return std::move(span.member);
}

// Called with the lock held.
void MembersAhead::DropBefore(std::uint64_t at) {
  while (!jobs_.empty()) {
    Job& front = *jobs_.front();
    while (front.taken < front.spans.size() && front.spans[front.taken].offset < at) ++front.taken;
    if (front.taken < front.spans.size()) return;
    queued_bytes_ -= front.weight;
    jobs_.pop_front();
  }
}

void MembersAhead::Queue(ByteWindow& raw) {
  const std::size_t most_jobs = kJobsPerThread * std::max(1u, threads_);
  std::shared_ptr<Job> job;  // being filled
  bool queued = false;
  const auto push = [&] {
    if (!job) return;
    std::lock_guard lock(mutex_);
    queued_bytes_ += job->weight;
    jobs_.push_back(std::move(job));
    job.reset();
    queued = true;
  };
  while (open_start_) {
    if (job && (job->bytes.size() >= kJobBytes || job->spans.size() >= kJobSpans)) push();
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
      push();  // the spans found go to work while more bytes are read
      // Bytes that come slowly (a pipe) are not waited for here: the reader takes what
      // has come, and an open span it reaches it unpacks itself.
      if (raw.WouldWait()) break;
      if (raw.Want(held.size() + 1) > held.size()) continue;
      held = raw.Held();   // the same bytes, perhaps moved
      next = held.size();  // the file ends the open span
    }
    if (!job) job = std::make_shared<Job>();
    job->Add(*open_start_, held.substr(*open_start_ - base, next - (*open_start_ - base)));
    if (next == held.size()) {
      open_start_.reset();
    } else {
      open_start_ = base + next;
      searched_ = base + next + 1;
    }
  }
  push();
  if (!queued) return;
  std::lock_guard lock(mutex_);
  if (workers_.empty()) {
    for (unsigned i = 0; i < threads_; ++i) workers_.emplace_back([this] { Work(); });
  } else if (idle_workers_ > 0) {
    work_.notify_all();  // waking threads is costly: only those that wait are woken
  }
}

void MembersAhead::RunWith(Job& job, Decompressor& decompressor) {
  try {
    if (!decompressor) decompressor = NewDecompressor();
    Run(job, decompressor.get());
  } catch (const std::bad_alloc&) {
    // The spans not unpacked are left to the reader, which unpacks them as it would alone.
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
    RunWith(*job, decompressor);
    lock.lock();
    job->state = Job::State::kDone;
    if (takers_waiting_ > 0) done_.notify_all();
  }
}

void MembersAhead::Run(Job& job, libdeflate_decompressor* decompressor) {
  const char* in = job.bytes.data();
  for (Job::Span& span : job.spans) {
    if (!span.run) continue;
    const char* const span_bytes = in;
    in += span.size;
    ByteBuffer out;
    out.Reserve(std::max<std::size_t>(span.declared, 1));
    std::size_t in_used = 0;
    std::size_t out_used = 0;
    const libdeflate_result result = libdeflate_gzip_decompress_ex(
        decompressor, span_bytes, span.size, out.data(), span.declared, &in_used, &out_used);
    span.whole = result == LIBDEFLATE_SUCCESS && in_used == span.size;
    if (!span.whole) continue;
    AheadMember& member = span.member;
    member.in_used = in_used;
    member.out_used = out_used;
    member.cut = CutMember({out.data(), out_used});
    if (!member.cut.Whole(bound_)) continue;
    // The block moves to the front of the bytes it was unpacked into and becomes the
    // record's: what the reader hands out is never copied again.
    std::memmove(out.data(), out.data() + member.cut.block_start, member.cut.block_size);
    out.ResizeUninitialized(member.cut.block_size);
    member.block = std::move(out);
  }
  job.bytes.Release();
}

}  // namespace pagesentry::warc_internal
