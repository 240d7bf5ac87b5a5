#include "warc/record_page.h"

#include <optional>
#include <vector>

#include "base/failures.h"
#include "base/messages.h"
#include "retrieval/ascii.h"
#include "retrieval/byte_source.h"
#include "retrieval/response_reader.h"
#include "warc/content_coding.h"

namespace pagesentry {
namespace {

// ISO 28500 annex: a response record of an HTTP exchange has the media type
// application/http (with msgtype=response, however spaced or quoted); older writers leave
// the type out. Only the media type before ";" decides.
bool HoldsHttp(const ArchiveRecord& record) {
  if (!ascii::EqualsIgnoreCase(record.type, "response")) return false;
  const std::string_view type = ascii::TrimBlanks(
      std::string_view(record.content_type).substr(0, record.content_type.find(';')));
  return type.empty() || ascii::EqualsIgnoreCase(type, "application/http");
}

// Counts the bytes handed to it.
class Counter final : public BodyConsumer {
 public:
  void Consume(std::string_view block) override { bytes += block.size(); }
  std::uint64_t bytes = 0;
};

// The body behind the head `reader` has just read from `block`: every byte up to the end.
std::string_view StoredBody(ResponseReader& reader, std::string_view block,
                            std::uint64_t max_bytes) {
  Counter rest;
  reader.ReadBody({BodyFraming::kToClose, 0}, rest, max_bytes);
  return block.substr(block.size() - static_cast<std::size_t>(rest.bytes));
}

// Whether a body stored under Transfer-Encoding: chunked still carries the chunk framing:
// its first line (up to LF, or the whole body when it holds none) is a chunk-size line.
// An empty body does not: even a chunked empty body holds its last chunk.
bool CarriesChunks(std::string_view body) {
  std::string_view line = body.substr(0, body.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return IsChunkSizeLine(line);
}

// `head` as if it named no transfer coding: how a body already freed of it is framed.
ResponseHead WithoutTransferCoding(ResponseHead head) {
  std::erase_if(head.headers, [](const Header& header) {
    return ascii::EqualsIgnoreCase(header.name, "Transfer-Encoding");
  });
  return head;
}

}  // namespace

std::string FillRecordPage(const ArchiveRecord& record, MemoryStream& buffer,
                           std::uint64_t max_bytes) {
  if (!HoldsHttp(record)) {
    if (record.block.size() > max_bytes) throw failures::StreamGrowFailed();
    buffer.Write(record.block.view());
    return {};
  }
  // The block is the message as it came over the connection; its end is the close.
  const std::string_view block = record.block.view();
  MemorySource source(block);
  ResponseReader reader(source);
  // A block that ends inside the head holds no byte of the page: nothing to check, and
  // nothing clean to claim. (An empty block is a response that never came.)
  const auto head_cut = [&] {
    return failures::DamagedRecord(record.offset, record.offset_unpacked,
                                   messages::kWarcHttpHeadCut);
  };
  ResponseHead head;
  try {
    head = reader.ReadHead(nullptr);
  } catch (const EIdConnClosedGracefully&) {
    if (block.empty()) throw;
    throw head_cut();
  }
  if (!IsPageResponse(head)) throw failures::NotAPage(head.status_code, head.status_line);
  if (head.cut_short) throw head_cut();

  BodyFraming framing = FrameBody(head);
  std::string transfer_ignored;
  // Without chunks the body is read on from where the head ended; with them, the stored
  // body is first looked at whole, for a crawler may have removed them.
  std::optional<MemorySource> stored;
  std::optional<ResponseReader> body_reader;
  if (framing.kind == BodyFraming::kChunked) {
    const std::string_view body = StoredBody(reader, block, max_bytes);
    if (!CarriesChunks(body)) {
      transfer_ignored = "chunked";
      framing = FrameBody(WithoutTransferCoding(head));
    }
    stored.emplace(body);
    body_reader.emplace(*stored);
  }
  ResponseReader& body_from = body_reader ? *body_reader : reader;
  // A truncated record's chunked body ends where the block does, as far as it goes.
  const auto read_body = [&](MemoryStream& into) {
    try {
      body_from.ReadBody(framing, into, max_bytes);
    } catch (const EIdConnClosedGracefully&) {
      if (record.truncated.empty()) throw;
    }
  };
  std::string ignored;
  const std::optional<std::string_view> codings = head.Find("Content-Encoding");
  if (!codings || !NamesContentCoding(*codings)) {
    read_body(buffer);
  } else {
    MemoryStream coded;
    read_body(coded);
    ignored = DecodeStoredContent(*codings, coded.View(), buffer, max_bytes);
  }
  // Content codings are applied before the transfer coding, and listed first.
  if (!transfer_ignored.empty()) ignored += (ignored.empty() ? "" : ", ") + transfer_ignored;
  return ignored;
}

}  // namespace pagesentry
