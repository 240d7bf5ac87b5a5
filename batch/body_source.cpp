#include "batch/body_source.h"

#include "base/failures.h"
#include "base/limits.h"
#include "retrieval/ascii.h"
#include "retrieval/byte_source.h"
#include "retrieval/response_reader.h"
#include "warc/content_coding.h"
#include "warc/record_page.h"

namespace pagesentry {
namespace {

// Gives `bytes` on in blocks of the size every body is searched in.
void PumpInBlocks(std::string_view bytes, BodyConsumer& consumer) {
  do {
    const std::string_view block = bytes.substr(0, kBodyBlockBytes);
    consumer.Consume(block);
    bytes.remove_prefix(block.size());
  } while (!bytes.empty());
}

// Whether a response record's Content-Type is that of an HTTP message as such.
bool IsHttpMessageType(std::string_view content_type) {
  const std::string_view type = ascii::TrimBlanks(content_type.substr(0, content_type.find(';')));
  return type.empty() || ascii::EqualsIgnoreCase(type, "application/http");
}

}  // namespace

bool FetchedBody::Pump(BodyConsumer& consumer) {
  client_.FetchPage(url_, consumer, &fetch_);
  return true;
}

std::string FetchedBody::ContentCodings() const {
  for (const Header& header : fetch_.headers) {
    if (ascii::EqualsIgnoreCase(header.name, "Content-Encoding")) {
      return NamesContentCoding(header.value) ? header.value : std::string();
    }
  }
  return {};
}

// The pages of most records lie in their blocks as they are: a resource's block, or the
// body of a response delimited by its length or the block's end. Those are given on
// where they lie, block by block. Every other record (a content or transfer coding to
// undo, a response that is no page or whose head is cut, other media types) takes the
// page that warc/record_page.h makes, which also names its failures.
bool RecordBody::Pump(BodyConsumer& consumer) {
  if (!ascii::EqualsIgnoreCase(record_.type, "response")) {
    PumpInBlocks(record_.block.view(), consumer);
    record_.block.Release();
    return true;
  }
  if (IsHttpMessageType(record_.content_type) && PumpPlainResponse(consumer)) {
    record_.block.Release();
    return true;
  }
  MemoryStream page;
  coding_ignored_ = FillRecordPage(record_, page);
  record_.block.Release();  // the page is out; the block need not wait for the report
  consumer.Consume(page.View());
  return true;
}

bool RecordBody::PumpPlainResponse(BodyConsumer& consumer) {
  const std::string_view block = record_.block.view();
  MemorySource source(block);
  ResponseReader reader(source);
  ResponseHead head;
  try {
    head = reader.ReadHead(nullptr);
  } catch (const Exception&) {
    return false;  // the page's maker names the failure
  }
  if (!IsPageResponse(head) || head.cut_short || head.Find("Content-Encoding")) return false;
  const BodyFraming framing = FrameBody(head);
  std::string_view body = block.substr(reader.BytesReceived() - reader.ReadAheadBytes());
  switch (framing.kind) {
    case BodyFraming::kChunked:
      return false;
    case BodyFraming::kNone:
      body = {};
      break;
    case BodyFraming::kLength:
      // A declared length over the bound fails as the page's maker says, even when the
      // block holds less; a length the block cuts short ends with the block.
      if (framing.length > kMaxBodyBytes) return false;
      body = body.substr(0, static_cast<std::size_t>(framing.length));
      break;
    case BodyFraming::kToClose:
      break;
  }
  PumpInBlocks(body, consumer);
  return true;
}

}  // namespace pagesentry
