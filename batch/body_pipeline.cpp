#include "batch/body_pipeline.h"

#include <optional>

#include "batch/body_digest.h"
#include "batch/decoded_body.h"
#include "check/check_page.h"

namespace pagesentry {

TakenBody TakeBody(BodySource& source, bool offer_rich_text, bool digest) {
  StreamedBody body(offer_rich_text);
  DecodedBody decoded(source, body);
  std::optional<Sha256> sha256;
  std::optional<DigestingConsumer> tap;
  if (digest) tap.emplace(sha256.emplace(), &decoded);
  TakenBody taken;
  if (!source.Pump(tap ? static_cast<BodyConsumer&>(*tap) : decoded)) {
    taken.skipped = true;
    return taken;
  }
  taken.decoded = decoded.Finish();
  taken.bytes = body.Bytes();
  if (sha256) taken.sha256 = sha256->FinishHex();
  taken.whole = body.KeptWhole();
  if (taken.whole) {
    taken.page = body.TakeWhole();
  } else {
    taken.scan = body.Finish();
  }
  return taken;
}

}  // namespace pagesentry
