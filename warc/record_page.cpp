#include "warc/record_page.h"

#include "base/failures.h"
#include "retrieval/ascii.h"
#include "retrieval/byte_source.h"
#include "retrieval/response_reader.h"
#include "warc/content_coding.h"

namespace pagesentry {
namespace {

// ISO 28500 annex: a response record of an HTTP exchange has the media type
// application/http (with msgtype=response); older writers leave the type out.
bool HoldsHttp(const ArchiveRecord& record) {
  if (!ascii::EqualsIgnoreCase(record.type, "response")) return false;
  const std::string_view type = ascii::TrimBlanks(
      std::string_view(record.content_type).substr(0, record.content_type.find(';')));
  return type.empty() || ascii::EqualsIgnoreCase(type, "application/http");
}

}  // namespace

void FillRecordPage(const ArchiveRecord& record, MemoryStream& buffer, std::uint64_t max_bytes) {
  if (!HoldsHttp(record)) {
    if (record.block.size() > max_bytes) throw failures::StreamGrowFailed();
    buffer.Write(record.block.view());
    return;
  }
  // The block is the message as it came over the connection; its end is the close.
  MemorySource source(record.block.view());
  ResponseReader reader(source);
  const ResponseHead head = reader.ReadHead(nullptr);
  if (!IsPageResponse(head)) throw failures::NotAPage(head.status_code, head.status_line);
  if (head.cut_short) throw failures::UndefinedSituation();
  // A truncated record's chunked body ends where the block does, as far as it goes.
  const auto read_body = [&](MemoryStream& into) {
    try {
      reader.ReadBody(FrameBody(head), into, max_bytes);
    } catch (const EIdConnClosedGracefully&) {
      if (record.truncated.empty()) throw;
    }
  };
  const std::optional<std::string_view> codings = head.Find("Content-Encoding");
  if (!codings || !NamesContentCoding(*codings)) {
    read_body(buffer);
    return;
  }
  MemoryStream coded;
  read_body(coded);
  DecodeContent(*codings, coded.View(), buffer, max_bytes);
}

}  // namespace pagesentry
