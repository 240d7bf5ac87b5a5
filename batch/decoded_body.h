// A body on its way to the check, freed of the content coding its source names (a fetched
// page's Content-Encoding). The request never asks for one, yet servers send gzip or br all
// the same; a page inspected still coded would hide every pattern it holds, while the same
// response read from a web archive is decoded. So a body whose source names a coding is
// gathered whole and decoded as the archive reader decodes (warc/content_coding.h); any
// other body passes on block by block, untouched. The window shows the bytes as received
// and does not use it.
#pragma once

#include <string>
#include <string_view>

#include "base/memory_stream.h"
#include "batch/body_source.h"

namespace pagesentry {

// Not copyable. `source` (asked for its codings at the first block) and `next` must
// outlive it.
class DecodedBody final : public BodyConsumer {
 public:
  DecodedBody(const BodySource& source, BodyConsumer& next) : source_(source), next_(next) {}
  DecodedBody(const DecodedBody&) = delete;
  DecodedBody& operator=(const DecodedBody&) = delete;

  // Throws EStreamError when a coded body cannot be held, and what `next` throws.
  void Consume(std::string_view block) override;
  // After the last block: a gathered body decoded and handed to `next`. Returns the
  // codings undone (the Content-Encoding value), empty when the body passed on as it came
  // (none named, or an empty body). Throws DecodeContent's failures (EZDecompressionError
  // for a damaged or unknown coding, EStreamError past the body bound) and what `next`
  // throws.
  std::string Finish();

 private:
  enum class Mode : unsigned char { kUndecided, kPass, kGather };

  const BodySource& source_;
  BodyConsumer& next_;
  Mode mode_ = Mode::kUndecided;
  std::string codings_;
  MemoryStream coded_;
};

}  // namespace pagesentry
