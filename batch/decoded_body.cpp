#include "batch/decoded_body.h"

#include "base/limits.h"
#include "warc/content_coding.h"

namespace pagesentry {

void DecodedBody::Consume(std::string_view block) {
  if (mode_ == Mode::kUndecided) {
    codings_ = source_.ContentCodings();
    mode_ = codings_.empty() ? Mode::kPass : Mode::kGather;
  }
  if (mode_ == Mode::kPass) {
    next_.Consume(block);
  } else {
    coded_.Write(block);
  }
}

std::string DecodedBody::Finish() {
  if (mode_ != Mode::kGather) return {};
  MemoryStream decoded;
  DecodeContent(codings_, coded_.View(), decoded);
  coded_ = MemoryStream();  // the coded bytes are no longer needed while the page is checked
  // Handed on in blocks of the size the client uses, as if it had arrived so.
  for (std::string_view rest = decoded.View(); !rest.empty();) {
    const std::string_view block = rest.substr(0, kBodyBlockBytes);
    next_.Consume(block);
    rest.remove_prefix(block.size());
  }
  return codings_;
}

}  // namespace pagesentry
