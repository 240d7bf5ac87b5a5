// The page a record of a web archive gives, as the window would hold it after fetching:
// a response record's HTTP message is judged as the client judges a fetched response (a
// page only for a status 200-299 without Location), its body freed of the transfer
// coding (chunked) and decoded from its content coding; a resource record's block is the
// page as it stands. Crawlers often store the payload already freed of its codings under
// the head the server sent: a coding the stored bytes do not carry is passed over and
// named, never taken for damage (see DecodeStoredContent for what "carry" means).
#pragma once

#include <cstdint>
#include <string>

#include "base/memory_stream.h"
#include "warc/record.h"

namespace pagesentry {

// Writes the page of `record` (a response or resource, undamaged) into the empty
// `buffer`, its position behind the page. A response record whose Content-Type is not
// application/http (a DNS lookup, say) counts as a resource; one without Content-Type is
// taken as HTTP. Status lines are taken as the client takes them (HTTP/1.0 and 0.9, with
// or without a reason phrase), and head lines may end in LF alone.
// Returns the codings the head declares that the stored bytes do not carry, joined by ", "
// in the order the server applied them: the content codings (DecodeStoredContent), then
// "chunked" when the body is empty or its first line is not a chunk-size line; empty when
// none.
// Throws EIdHTTPProtocolException (status code, status line) for a response that is no
// page; EWarcError (kWarcHttpHeadCut) for a record whose block, not empty, ends inside the
// HTTP head (status line included), whose page it thus does not hold; the response
// reader's failures for a broken message, and DecodeStoredContent's (damage inside a
// coding the bytes do carry).
// `max_bytes` bounds the body and every decoded stage of it.
std::string FillRecordPage(const ArchiveRecord& record, MemoryStream& buffer,
                           std::uint64_t max_bytes = kMaxBodyBytes);

}  // namespace pagesentry
