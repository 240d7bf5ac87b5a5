// Where a target's body comes from. A body source has one operation: it pumps the body,
// block by block, into a consumer; and it may name a content coding the bytes still
// carry. A file (batch/file_body.h), a fetched URL and an archive record are sources, all
// taken to the check the same way (batch/body_pipeline.h).
#pragma once

#include <string>
#include <utility>

#include "base/memory_stream.h"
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
  // Content-Encoding a server chose, when warc/content_coding.h NamesContentCoding);
  // asked once the first block has been given. Empty by default.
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

// The page of an archive record (warc/record_page.h, its coding already undone), given
// block by block; the record's block is released as soon as the page is out of it.
// `record` must outlive it.
class RecordBody final : public BodySource {
 public:
  explicit RecordBody(ArchiveRecord& record) : record_(record) {}
  bool Pump(BodyConsumer& consumer) override;
  // After Pump: the codings the head declares that the stored bytes did not carry
  // (FillRecordPage), or empty.
  const std::string& CodingIgnored() const noexcept { return coding_ignored_; }

 private:
  // Gives on the body of a response that is a page, carries no coding and whose body lies
  // in the block as it is; false, having given nothing, for any other.
  bool PumpPlainResponse(BodyConsumer& consumer);

  ArchiveRecord& record_;
  std::string coding_ignored_;
};

}  // namespace pagesentry
