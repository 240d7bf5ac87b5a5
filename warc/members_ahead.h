// Unpacking the gzip members of an archive ahead of the reader, on threads of their own:
// the reader finds where members start (the gzip magic) and hands each span, from one
// start to the next, to a thread that unpacks it whole and cuts its record. The reader
// takes the results in file order and uses one only if the span unpacked as exactly one
// member, ending where the next starts; anything else (a false start inside a member,
// bytes between members, a damaged member) it reads as it would without help, so a wrong
// guess costs time, never a different result. The look-ahead is bounded apart from the
// file: a few MiB of compressed bytes held, and a few tens of MiB of spans queued and
// unpacked, beside the records in flight that the batch pool bounds.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/byte_buffer.h"
#include "warc/member_cut.h"

struct libdeflate_decompressor;

namespace pagesentry::warc_internal {

class ByteWindow;

// A member unpacked ahead, as the reader takes it.
struct AheadMember {
  std::size_t in_used = 0;   // compressed bytes (the span)
  std::size_t out_used = 0;  // unpacked bytes
  MemberCut cut;             // of the unpacked bytes
  ByteBuffer block;          // when cut.Whole(bound): the record's block; otherwise empty
};

class MembersAhead {
 public:
  // Unpacks on `threads` threads (started on first need), cutting with `bound` as the
  // reader's. Not copyable.
  MembersAhead(unsigned threads, std::uint64_t bound);
  ~MembersAhead();
  MembersAhead(const MembersAhead&) = delete;
  MembersAhead& operator=(const MembersAhead&) = delete;

  // The member starting at the first byte `raw` holds, if unpacked ahead as one member
  // of at most `room` unpacked bytes; otherwise nothing (the reader unpacks it itself).
  // Reads ahead in `raw` (which it leaves at its position) and queues the spans found.
  // Throws the source's failures and std::bad_alloc.
  std::optional<AheadMember> Take(ByteWindow& raw, std::size_t room);

 private:
  struct Job;
  void Queue(ByteWindow& raw);
  void DropBefore(std::uint64_t at);
  void Work();
  void Run(Job& job, libdeflate_decompressor* decompressor);

  struct FreeDecompressor {
    void operator()(libdeflate_decompressor* decompressor) const noexcept;
  };
  using Decompressor = std::unique_ptr<libdeflate_decompressor, FreeDecompressor>;
  static Decompressor NewDecompressor();
  // Runs `job` with `decompressor` (made on first use); a failure to allocate leaves the
  // spans not yet unpacked to the reader.
  void RunWith(Job& job, Decompressor& decompressor);

  const unsigned threads_;
  const std::uint64_t bound_;
  // The reader's state: where the open span starts (a member start found, its end not
  // yet) and how far the compressed bytes were searched, both as file offsets.
  std::optional<std::uint64_t> open_start_;
  std::uint64_t searched_ = 0;
  Decompressor decompressor_;  // the reader's, for a span no helper has started

  std::mutex mutex_;
  std::condition_variable work_;           // a job was queued, or stop
  std::condition_variable done_;           // a job is done
  std::deque<std::shared_ptr<Job>> jobs_;  // in file order
  std::uint64_t queued_bytes_ = 0;         // compressed and declared bytes of the jobs in jobs_
  unsigned idle_workers_ = 0;              // helpers waiting for a job
  unsigned takers_waiting_ = 0;            // the reader waits for a job to be done
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace pagesentry::warc_internal
