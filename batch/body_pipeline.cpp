/*
 * Builds the chain of consumers from its far end back to the source, pumps the body through it,
 * then finishes decoding before unpacking and gathers what the stages found.
 */
#include "batch/body_pipeline.h"

#include <optional>

#include "batch/body_digest.h"
#include "batch/decoded_body.h"
#include "check/check_page.h"

namespace pagesentry {

TakenBody TakeBody(BodySource& source, bool offer_rich_text, bool digest, Unpacking unpacking,
                   bool skip_binary_unpacked) {
  StreamedBody body(offer_rich_text);
  DecompressedBody unpacked(body, unpacking, skip_binary_unpacked);
  DecodedBody decoded(source, unpacked);
  std::optional<Sha256> sha256;
  std::optional<DigestingConsumer> tap;
  // The tap keeps a reference to the digest emplaced here; sha256 is declared before it and so
  // outlives it.
  if (digest) tap.emplace(sha256.emplace(), &decoded);
  TakenBody taken;
  Compression format = Compression::kNone;
  try {
    if (!source.Pump(tap ? static_cast<BodyConsumer&>(*tap) : decoded)) {
      taken.skipped = true;
      return taken;
    }
    taken.decoded = decoded.Finish();
    format = unpacked.Finish();
  } catch (const BodyDeclined&) {
    taken.skipped = true;
    return taken;
  }
  // An unpacked format replaces what decoded.Finish() returned; one merely recognized goes to
  // `compressed`, and kNone changes neither.
  if (unpacked.Unpacked()) {
    taken.decoded = CompressionName(format);
  } else if (format != Compression::kNone) {
    taken.compressed = CompressionName(format);
  }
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
