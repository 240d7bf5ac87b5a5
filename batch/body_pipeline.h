// The one way every body reaches the check, whatever its source (batch/body_source.h): the
// source pumps its bytes through the optional digest tap (over the bytes as the source
// gives them: a fetched page as received), the undoing of a content coding the source
// names (batch/decoded_body.h), the unpacking of a compressed file (-z) or the note that
// a file looks compressed (batch/decompressed_body.h), and the choice between keeping an RTF
// document whole for the view and searching the body as it arrives (StreamedBody,
// check/check_page.h).
#pragma once

#include <cstdint>
#include <string>

#include "base/memory_stream.h"
#include "batch/body_source.h"
#include "batch/decompressed_body.h"
#include "inspection/inspection.h"

namespace pagesentry {

// A body as the check takes it. Move-only.
struct TakenBody {
  bool skipped = false;     // the source declined: nothing below is set
  std::uint64_t bytes = 0;  // of the body the check sees (after any coding is undone)
  std::string sha256;       // with `digest`: of the bytes as the source gave them, in hex
  std::string decoded;      // the content codings undone, or the compression unpacked
  std::string compressed;   // a body starting as a compressed file left packed: its format
  bool whole = false;       // an RTF document offered as rich text: in `page`, for the view
  MemoryStream page;
  SourceScanResult scan{};  // otherwise: the body searched as it arrived
};

// Pumps `source` through the stages above. `offer_rich_text`: an RTF document is kept
// whole rather than searched as plain text; `digest`: the body's SHA-256 is taken (of the
// bytes as the source gives them, still packed); `unpacking` and `skip_binary_unpacked`:
// what DecompressedBody does with a compressed start. Throws what the source throws,
// DecodeContent's failures for a coding that cannot be undone, DecompressedBody's for a
// compressed file that cannot be unpacked, and EStreamError when a body kept whole
// cannot grow.
TakenBody TakeBody(BodySource& source, bool offer_rich_text, bool digest,
                   Unpacking unpacking = Unpacking::kNone, bool skip_binary_unpacked = false);

}  // namespace pagesentry
