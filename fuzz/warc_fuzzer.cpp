// Web archives from any bytes: the archive reader over a source handing out pieces of a
// size the first byte picks, every record it gives turned into a page as a check would;
// and the content decoders on their own (strict, or passing over codings the data does not
// carry, as for a stored payload), with codings the first bytes pick. Failures are
// ordinary outcomes; what must hold is that reading always moves on (no more records than
// bytes), every record and page stays within its bound, and a failure is a typed one; and
// with helpers unpacking gzip members ahead, the records are those of the reader alone.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/failures.h"
#include "fuzz/fuzz_check.h"
#include "retrieval/byte_source.h"
#include "warc/archive_reader.h"
#include "warc/content_coding.h"
#include "warc/record_page.h"

namespace pagesentry {
namespace {

// Sizes of the pieces the source hands out: single bytes, sizes around gzip and WARC
// framing, and everything at once.
constexpr std::size_t kPieces[16] = {1,   2,    3,    7,     10,    18,      64,       100,
                                     511, 4096, 4097, 65536, 65537, 1 << 20, SIZE_MAX, SIZE_MAX};
// Bound on pages and decoded payloads here: the checks of the bound are the same code as
// for the real one, which would only make bombs slow to run.
constexpr std::uint64_t kFuzzBound = std::uint64_t{64} << 20;
constexpr std::string_view kCodings[8] = {
    "gzip", "deflate", "br", "identity", "x-gzip", "gzip, br", "deflate, gzip", "compress"};

// A record as far as the reader's threads must agree on it.
std::string Outline(const ArchiveRecord& record) {
  return std::to_string(record.offset) + (record.offset_unpacked ? "u " : " ") + record.type + " " +
         record.target_uri + (record.failure ? " !" : " ") + std::string(record.block.view());
}

std::vector<std::string> ReadArchive(std::string_view input, std::size_t piece,
                                     unsigned threads = 1) {
  MemorySource source(input, piece);
  ArchiveReader reader("fuzz.warc", source, kMaxRecordBytes, threads);
  std::vector<std::string> records;
  while (std::optional<ArchiveRecord> record = reader.Next()) {
    records.push_back(Outline(*record));
    FUZZ_CHECK(records.size() <= input.size() + 1);
    FUZZ_CHECK(record->block.size() <= kMaxRecordBytes);
    if (record->failure) {
      FUZZ_CHECK(record->block.empty());
      continue;
    }
    MemoryStream page;
    try {
      FillRecordPage(*record, page, kFuzzBound);
      FUZZ_CHECK(page.Size() <= kFuzzBound);
    } catch (const Exception&) {
    }
  }
  return records;
}

}  // namespace
}  // namespace pagesentry

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pagesentry;
  if (size < 2) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 0x80) == 0) {
    const std::vector<std::string> alone = ReadArchive(input, kPieces[data[0] & 15]);
    if ((data[0] & 0x40) != 0) FUZZ_CHECK(ReadArchive(input, kPieces[data[0] & 15], 2) == alone);
    return 0;
  }
  MemoryStream out;
  try {
    if ((data[0] & 0x40) == 0) {
      DecodeContent(kCodings[data[0] & 7], input, out, kFuzzBound);
    } else {
      // What is passed over is named from the list given.
      const std::string ignored =
          DecodeStoredContent(kCodings[data[0] & 7], input, out, kFuzzBound);
      FUZZ_CHECK(ignored.size() <= kCodings[data[0] & 7].size());
    }
  } catch (const Exception&) {
  }
  FUZZ_CHECK(out.Size() <= kFuzzBound + 1);
  return 0;
}
