#include "warc/member_cut.h"

#include "base/messages.h"

namespace pagesentry::warc_internal {
namespace {

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

}  // namespace

std::string_view SkipLineEnds(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size() && IsLineEnd(bytes[at])) ++at;
  return bytes.substr(at);
}

std::size_t FindRecordLineIn(std::string_view bytes) {
  for (std::size_t from = 0;;) {
    const std::size_t found = bytes.find(kRecordStart, from);
    if (found == std::string_view::npos || found == 0 || bytes[found - 1] == '\n') return found;
    from = found + 1;
  }
}

bool RecordFollows(std::string_view after) {
  after = SkipLineEnds(after);
  if (!after.empty() && after.size() < kRecordStart.size() && kRecordStart.starts_with(after)) {
    return true;
  }
  return FindRecordLineIn(after.substr(0, kMemberSlack + kRecordStart.size())) !=
         std::string_view::npos;
}

// A member holding several records, or ending within one that the next member goes on
// with, belongs to a file gzipped as a stream (or in blocks), whose records have no member
// of their own.
MemberCut CutMember(std::string_view unpacked) {
  MemberCut cut;
  const std::string_view rest = SkipLineEnds(unpacked);
  if (rest.empty()) return cut;  // a member of line ends only: nothing to report
  const std::optional<std::size_t> head_end = FindWarcHeadEnd(rest.substr(0, kMaxRecordHeadBytes));
  if (!head_end && rest.size() < kMaxRecordHeadBytes) {
    cut.kind = MemberCut::Kind::kStream;
    return cut;
  }
  cut.kind = MemberCut::Kind::kRecord;
  cut.problem = head_end ? messages::kWarcNotARecord : messages::kWarcHeadTooLarge;
  if (head_end && *head_end > 0) cut.head = ParseWarcHead(rest.substr(0, *head_end), cut.problem);
  if (!cut.head) return cut;
  const std::string_view after_head = rest.substr(*head_end);
  const std::uint64_t length = cut.head->content_length;
  if (length > after_head.size()) {
    cut.kind = MemberCut::Kind::kPastMember;
    cut.mismatch = messages::kWarcPastMember;
    return cut;
  }
  const std::string_view block = after_head.substr(0, static_cast<std::size_t>(length));
  const std::string_view after = SkipLineEnds(after_head.substr(block.size()));
  if (!after.empty()) {
    if (RecordFollows(after)) {
      cut.kind = MemberCut::Kind::kStream;
      cut.head.reset();
      return cut;
    }
    cut.mismatch = messages::kWarcShortOfMember;
    return cut;
  }
  cut.block_start = static_cast<std::size_t>(block.data() - unpacked.data());
  cut.block_size = block.size();
  return cut;
}

}  // namespace pagesentry::warc_internal
