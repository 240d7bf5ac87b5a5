#include "batch/body_source.h"

#include "retrieval/ascii.h"
#include "warc/content_coding.h"
#include "warc/record_page.h"

namespace pagesentry {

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

bool RecordBody::Pump(BodyConsumer& consumer) {
  MemoryStream page;
  coding_ignored_ = FillRecordPage(record_, page);
  record_.block.Release();  // the page is out; the block need not wait for the report
  consumer.Consume(page.View());
  return true;
}

}  // namespace pagesentry
