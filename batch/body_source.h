// Where a target's body comes from, and the one way every body reaches the check. A body
// source has one operation: it pumps the body, block by block, into a consumer. A file
// (batch/file_body.h), a fetched URL and an archive record are sources; TakeBody puts the
// same stages behind each of them: the optional digest tap (over the bytes as the source
// gives them), the undoing of a content coding the source names, and the choice between
// keeping an RTF document whole for the view and searching the body as it arrives
// (StreamedBody, check/check_page.h).
#pragma once

#include <cstdint>
#include <string>

#include "base/memory_stream.h"
#include "inspection/inspection.h"
#include "retrieval/http_client.h"
#include "warc/record.h"

namespace pagesentry {

// Not copyable; used once.
class BodySource {
 public:
  BodySource() = default;
  BodySource(const BodySource&) = delete;
  BodySource& operator=(const BodySource&) = delete;
  virtual ~BodySource() = default;

  // Pumps the whole body into `consumer`, in order. Returns false, having given nothing,
  // when the source declines to give a body (a walked binary file). Throws the source's
  // failures and what `consumer` throws.
  virtual bool Pump(BodyConsumer& consumer) = 0;
  // The content codings the pumped bytes still carry, to be undone for the check (the
  // Content-Encoding a server chose); asked once the first block has been given. Empty
  // by default.
  virtual std::string ContentCodings() const { return {}; }
};

// The page at `url` (bytes as sent), fetched by `client` as it arrives; `fetch` is filled
// with the exchange as far as it gets (HttpClient::FetchPage). All must outlive it.
class FetchedBody final : public BodySource {
 public:
  FetchedBody(HttpClient& client, std::string url, FetchInfo& fetch)
      : client_(client), url_(std::move(url)), fetch_(fetch) {}
  bool Pump(BodyConsumer& consumer) override;
  std::string ContentCodings() const override;

 private:
  HttpClient& client_;
  std::string url_;
  FetchInfo& fetch_;
};

// The page of an archive record (warc/record_page.h, its coding already undone), given as
// one block; the record's block is released as soon as the page is out of it. `record`
// must outlive it.
class RecordBody final : public BodySource {
 public:
  explicit RecordBody(ArchiveRecord& record) : record_(record) {}
  bool Pump(BodyConsumer& consumer) override;

 private:
  ArchiveRecord& record_;
};

// A body as the check takes it. Move-only.
struct TakenBody {
  bool skipped = false;     // the source declined: nothing below is set
  std::uint64_t bytes = 0;  // of the body the check sees (after any coding is undone)
  std::string sha256;       // with `digest`: of the bytes as the source gave them, in hex
  std::string decoded;      // the content codings undone, or empty
  bool whole = false;       // an RTF document offered as rich text: in `page`, for the view
  MemoryStream page;
  SourceScanResult scan{};  // otherwise: the body searched as it arrived
};

// Pumps `source` through the stages above. `offer_rich_text`: an RTF document is kept
// whole rather than searched as plain text; `digest`: the body's SHA-256 is taken. Throws
// what the source throws, DecodeContent's failures for a coding that cannot be undone, and
// EStreamError when a body kept whole cannot grow.
TakenBody TakeBody(BodySource& source, bool offer_rich_text, bool digest);

}  // namespace pagesentry
