// What the unpacked bytes of one gzip member hold in an archive gzipped record by record:
// nothing (line ends), one record (its head and where its block lies, or why it is damaged),
// or the sign of a file gzipped as one stream (records running across members). A function
// of the bytes alone, so that the threads unpacking members ahead of the reader cut them
// as the reader would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "warc/record.h"

namespace pagesentry::warc_internal {

inline constexpr std::string_view kRecordStart = "WARC/1.";
// Room beyond a record's declared end that a member may fill: the CR LF CR LF that ends
// a record, and blank lines some writers add.
inline constexpr std::size_t kMemberSlack = std::size_t{64} << 10;

struct MemberCut {
  enum class Kind : std::uint8_t {
    kBlank,       // line ends only: no record
    kStream,      // not one record of its own: the file is gzipped as one stream
    kRecord,      // one record; damaged when `head` is empty or `mismatch` is set
    kPastMember,  // the record's length runs past the member: damaged, unless the next
                  // member does not start a record (then the file is one stream)
  };
  Kind kind = Kind::kBlank;
  std::optional<WarcHead> head;  // kRecord, kPastMember; empty: damaged as `problem` says
  std::string_view problem;      // a messages::kWarc* text
  std::string_view mismatch;     // how the length does not fit the member, or empty
  std::size_t block_start = 0;   // kRecord, head set, no mismatch: the block in the bytes
  std::size_t block_size = 0;

  // Whether the member gives a record with its block (within `bound`).
  bool Whole(std::uint64_t bound) const {
    return kind == Kind::kRecord && head && mismatch.empty() && head->content_length <= bound;
  }
};

// What the member whose unpacked bytes are `unpacked` holds. Throws nothing but
// std::bad_alloc.
MemberCut CutMember(std::string_view unpacked);

// Whether the unpacked bytes behind a record's block, within the slack a member allows,
// go on with another record: a stream of records, rather than one record's member
// holding more than its length. A stream cut by the member's end within "WARC/1." counts.
bool RecordFollows(std::string_view after);

// Where the first "WARC/1." at the start of a line begins in `bytes` (whose first byte
// starts a line), or npos.
std::size_t FindRecordLineIn(std::string_view bytes);

// `bytes` without the CR and LF bytes it starts with.
std::string_view SkipLineEnds(std::string_view bytes);

}  // namespace pagesentry::warc_internal
