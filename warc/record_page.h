// The page a record of a web archive gives, as the window would hold it after fetching:
// a response record's HTTP message is judged as the client judges a fetched response (a
// page only for a status 200-299 without Location), its body freed of the transfer
// coding (chunked) and decoded from its content coding; a resource record's block is the
// page as it stands.
#pragma once

#include <cstdint>

#include "base/memory_stream.h"
#include "warc/record.h"

namespace pagesentry {

// Writes the page of `record` (a response or resource, undamaged) into the empty
// `buffer`, its position behind the page. A response record whose Content-Type is not
// application/http (a DNS lookup, say) counts as a resource. Throws
// EIdHTTPProtocolException (status code, status line) for a response that is no page,
// EIdException (kUndefinedSituation) for a head cut short, the response reader's failures
// for a broken message, and DecodeContent's.
// `max_bytes` bounds the body and every decoded stage of it.
void FillRecordPage(const ArchiveRecord& record, MemoryStream& buffer,
                    std::uint64_t max_bytes = kMaxBodyBytes);

}  // namespace pagesentry
