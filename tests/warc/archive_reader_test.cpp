// Reading web archives written by the test writer: every record type in both versions,
// each file plain, gzipped member by member and gzipped as one stream, read from sources
// that hand out pieces of several sizes so that every record falls across read blocks.
#include "warc/archive_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/failures.h"
#include "base/messages.h"
#include "tests/support/warc_writer.h"

namespace pagesentry {
namespace {

using testing::Packing;
using testing::WarcFile;
using testing::WarcOffsets;
using testing::WarcRecord;
using testing::WarcRecordContent;

constexpr Packing kPackings[] = {Packing::kPlain, Packing::kGzipPerRecord, Packing::kGzipStream};
constexpr std::size_t kPieces[] = {1, 7, 4096, SIZE_MAX};
// The reader alone, and with helpers unpacking gzip members ahead: the same records.
constexpr unsigned kThreads[] = {1, 3};

std::vector<std::pair<std::size_t, unsigned>> PiecesAndThreads() {
  std::vector<std::pair<std::size_t, unsigned>> all;
  for (const std::size_t piece : kPieces) {
    for (const unsigned threads : kThreads) all.emplace_back(piece, threads);
  }
  return all;
}

const char* PackingName(Packing p) {
  return p == Packing::kPlain ? "plain" : p == Packing::kGzipPerRecord ? "members" : "stream";
}

std::string Kind(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Exception& e) {
    return e.Kind();
  }
}

struct Read {
  std::vector<ArchiveRecord> records;
  std::vector<std::string> outline;  // "N:type" or "N:!Kind", N the index of the record
};                                   // written at the offset read (or "@offset")

Read ReadAll(const std::string& file, const std::vector<std::string>& records, Packing packing,
             std::size_t piece, unsigned threads = 1) {
  const std::vector<std::uint64_t> offsets = WarcOffsets(records, packing);
  const std::vector<std::uint64_t> unpacked = WarcOffsets(records, Packing::kPlain);
  MemorySource source(file, piece);
  ArchiveReader reader("x.warc", source, kMaxRecordBytes, threads);
  Read read;
  while (std::optional<ArchiveRecord> record = reader.Next()) {
    const std::vector<std::uint64_t>& table = record->offset_unpacked ? unpacked : offsets;
    std::string entry = "@" + std::to_string(record->offset);
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (table[i] == record->offset) entry = std::to_string(i);
    }
    entry += ":" + (record->failure ? "!" + Kind(record->failure) : record->type);
    read.outline.push_back(entry);
    read.records.push_back(std::move(*record));
  }
  return read;
}

std::string Page(const std::string& text) {
  return testing::HttpResponse("HTTP/1.1 200 OK", {{"Content-Type", "text/html"}}, text);
}

// The length of each record read, or (`expected`) what it must be: the bytes from its
// offset to the next record's, less the CR LF CR LF that ends a record in a plain file
// and the unpacked stream; none for a damaged record.
std::vector<std::string> Lengths(const Read& read, const std::vector<std::string>& records,
                                 const std::string& file, Packing packing, bool expected = false) {
  const std::vector<std::uint64_t> offsets = WarcOffsets(records, packing);
  std::vector<std::string> lengths;
  for (std::size_t at = 0; at < read.records.size(); ++at) {
    const ArchiveRecord& record = read.records[at];
    if (!expected) {
      lengths.push_back(record.length ? std::to_string(*record.length) : "none");
      continue;
    }
    const std::string& entry = read.outline[at];
    if (record.failure || entry.front() == '@') {
      lengths.push_back("none");
      continue;
    }
    const std::size_t i = std::stoul(entry);
    lengths.push_back(
        std::to_string(packing == Packing::kGzipPerRecord
                           ? (i + 1 < offsets.size() ? offsets[i + 1] : file.size()) - offsets[i]
                           : records[i].size() - 4));
  }
  return lengths;
}

TEST(ArchiveReaderTest, ReadsEveryKindOfFileInAnyPieces) {
  const char* types[] = {"warcinfo", "request", "response",   "resource",
                         "metadata", "revisit", "conversion", "continuation"};
  std::vector<std::string> all_types_11;
  std::vector<std::string> all_types_10;
  for (const char* type : types) {
    all_types_11.push_back(WarcRecord({.type = type, .block = Page(type)}));
    all_types_10.push_back(WarcRecord({.type = type, .version = "WARC/1.0", .block = Page(type)}));
  }
  const std::string good = WarcRecord({.block = Page("<iframe>")});
  const std::string big = WarcRecord({.block = Page(std::string(300000, 'x'))});

  const struct {
    const char* name;
    std::vector<std::string> records;
    std::vector<std::string> outline;
  } cases[] = {
      {"every type, 1.1",
       all_types_11,
       {"0:warcinfo", "1:request", "2:response", "3:resource", "4:metadata", "5:revisit",
        "6:conversion", "7:continuation"}},
      {"every type, 1.0",
       all_types_10,
       {"0:warcinfo", "1:request", "2:response", "3:resource", "4:metadata", "5:revisit",
        "6:conversion", "7:continuation"}},
      {"an empty file", {}, {}},
      {"a record larger than a read block and the first scratch",
       {good, big, good},
       {"0:response", "1:response", "2:response"}},
      {"not a WARC", {"<html><p>just a page</p></html>\n"}, {"0:!EWarcError"}},
      {"a malformed head between records",
       {good, "WARC/1.1\r\nWARC-Type: response\r\nno colon here\r\nContent-Length: 0\r\n\r\n",
        good},
       {"0:response", "1:!EWarcError", "2:response"}},
      {"no Content-Length",
       {good, "WARC/1.1\r\nWARC-Type: response\r\n\r\n", good},
       {"0:response", "1:!EWarcError", "2:response"}},
      {"a Content-Length that is no number",
       {good, "WARC/1.1\r\nContent-Length: 12x\r\n\r\n", good},
       {"0:response", "1:!EWarcError", "2:response"}},
      {"a length that runs past the end",
       {good, WarcRecord({.block = "short", .declared_length = 5000})},
       {"0:response", "1:!EWarcError"}},
      {"a file cut within a head",
       {good, "WARC/1.1\r\nWARC-Type: resp"},
       {"0:response", "1:!EWarcError"}},
      // The records a lying length took are read again (or, gzipped member by member, the
      // length is found not to fit its member).
      {"a length that runs past the end, records taken by it",
       {good, WarcRecord({.block = "short", .declared_length = 5000}), good, good},
       {"0:response", "1:!EWarcError", "2:response", "3:response"}},
      {"a length over the bound, records after it",
       {good, WarcRecord({.block = "tiny", .declared_length = kMaxRecordBytes + 1}), good, good},
       {"0:response", "1:!EStreamError", "2:response", "3:response"}},
      {"a length that runs past the end, no record taken by it",
       {good, good,
        WarcRecord({.block = "short WARC/1.1 not at a line start", .declared_length = 5000})},
       {"0:response", "1:response", "2:!EWarcError"}},
  };
  for (const auto& c : cases) {
    for (const Packing packing : kPackings) {
      const std::string file = WarcFile(c.records, packing);
      for (const std::size_t piece : kPieces) {
        for (const unsigned threads : kThreads) {
          const Read read = ReadAll(file, c.records, packing, piece, threads);
          EXPECT_EQ(read.outline, c.outline) << c.name << ", " << PackingName(packing)
                                             << ", pieces of " << piece << ", " << threads;
          EXPECT_EQ(Lengths(read, c.records, file, packing),
                    Lengths(read, c.records, file, packing, true))
              << c.name << ", " << PackingName(packing) << ", pieces of " << piece << ", "
              << threads;
        }
      }
    }
  }
}

TEST(ArchiveReaderTest, KeepsFieldsAndBlocks) {
  const std::vector<std::string> records = {
      WarcRecord({.target_uri = "http://a.test/x?y", .version = "WARC/1.0", .block = Page("one")}),
      WarcRecord({.type = "resource",
                  .target_uri = "file:///tmp/page.html",
                  .block = "<script>",
                  .fields = {{"WARC-Truncated", "length"}, {"Content-Type", "text/html"}}}),
      WarcRecord({.type = "metadata", .target_uri = "", .block = ""}),
  };
  for (const auto& [packing, threads] : {std::pair{Packing::kPlain, 1u},
                                         {Packing::kGzipPerRecord, 1u},
                                         {Packing::kGzipPerRecord, 3u},
                                         {Packing::kGzipStream, 1u}}) {
    const Read read = ReadAll(WarcFile(records, packing), records, packing, SIZE_MAX, threads);
    ASSERT_EQ(read.records.size(), 3u) << PackingName(packing);
    const ArchiveRecord& first = read.records[0];
    EXPECT_EQ(first.target_uri, "http://a.test/x?y");  // WARC/1.0's angle brackets dropped
    EXPECT_EQ(first.record_id, "<urn:uuid:00000000-0000-4000-8000-000000000000>");
    EXPECT_EQ(first.date, "2024-05-01T12:00:00Z");
    EXPECT_EQ(first.block.view(), Page("one"));
    EXPECT_EQ(first.file, "x.warc");
    const ArchiveRecord& second = read.records[1];
    EXPECT_EQ(second.truncated, "length");
    EXPECT_EQ(second.content_type, "text/html");
    EXPECT_EQ(second.block.view(), "<script>");
    EXPECT_EQ(read.records[2].target_uri, "");
    for (const ArchiveRecord& record : read.records) {
      EXPECT_EQ(record.offset_unpacked, packing == Packing::kGzipStream) << PackingName(packing);
    }
  }
}

// Damage that only gzip files can hold: the reader resumes at the next member that starts
// a record.
TEST(ArchiveReaderTest, ResumesAfterBrokenGzip) {
  const std::string good = WarcRecord({.block = Page("<iframe>")});
  const std::string second = WarcRecord({.target_uri = "http://b.test/", .block = Page("b")});
  const std::vector<std::string> records = {good, second, good};
  const std::vector<std::uint64_t> offsets = WarcOffsets(records, Packing::kGzipPerRecord);

  // A member whose deflate data is overwritten in the middle.
  std::string broken = WarcFile(records, Packing::kGzipPerRecord);
  for (std::uint64_t i = offsets[1] + 12; i < offsets[2] - 10; ++i) broken[i] = '\xff';
  // A member cut short, then a whole one.
  std::string cut = testing::Gzip(good);
  cut = testing::Gzip(good) + cut.substr(0, cut.size() / 2) + testing::Gzip(second);
  // A member that is no record at all.
  const std::string stray =
      testing::Gzip(good) + testing::Gzip("not a record") + testing::Gzip(second);
  // Bytes between members that are no gzip.
  const std::string garbage = testing::Gzip(good) + "garbage" + testing::Gzip(second);
  // A stream broken within its second record, of bytes that do not compress and so are
  // stored as they are: the records are read, and the check of the stream's end fails.
  std::string noise(100000, '\0');
  std::uint32_t state = 1;
  for (char& c : noise) c = static_cast<char>((state = state * 1103515245 + 12345) >> 24);
  std::string stream = WarcFile(
      {good, WarcRecord({.type = "resource", .target_uri = "http://noise.test/", .block = noise}),
       good},
      Packing::kGzipStream);
  for (std::size_t i = stream.size() / 2; i < stream.size() / 2 + 8; ++i) stream[i] ^= 0x55;

  const struct {
    const char* name;
    std::string file;
    std::vector<std::string> targets;  // target URIs read, "!" for a failure
  } cases[] = {
      {"a broken member", broken, {"http://example.test/", "!", "http://example.test/"}},
      {"a member cut short", cut, {"http://example.test/", "!", "http://b.test/"}},
      {"a member that is no record", stray, {"http://example.test/", "!", "http://b.test/"}},
      {"garbage between members", garbage, {"http://example.test/", "!", "http://b.test/"}},
      {"a broken stream", stream, {"http://example.test/", "http://noise.test/", "!"}},
  };
  for (const auto& c : cases) {
    for (const auto& [piece, threads] : PiecesAndThreads()) {
      MemorySource source(c.file, piece);
      ArchiveReader reader("x.warc.gz", source, kMaxRecordBytes, threads);
      std::vector<std::string> targets;
      while (std::optional<ArchiveRecord> record = reader.Next()) {
        targets.push_back(record->failure ? "!" : record->target_uri);
        if (record->failure) {
          try {
            std::rethrow_exception(record->failure);
          } catch (const EWarcError& e) {
            EXPECT_NE(e.Message().find("at offset " + std::to_string(record->offset)),
                      std::string::npos)
                << e.Message();
          }
        }
      }
      EXPECT_EQ(targets, c.targets) << c.name << ", pieces of " << piece << ", " << threads;
    }
  }
}

// Where members start is only guessed from the gzip magic, by helpers unpacking ahead: a
// magic inside a member, even one starting a whole member of its own, or a member too
// large to unpack ahead, gives the records the reader alone gives.
TEST(ArchiveReaderTest, HelpersGuessingMemberStartsChangeNoRecord) {
  const std::string good = WarcRecord({.block = Page("<iframe>")});
  const std::string inner = WarcRecord({.target_uri = "http://inner.test/", .block = Page("i")});
  const std::string magic = WarcRecord(
      {.type = "resource", .target_uri = "http://magic.test/", .block = "a\x1f\x8b\x08\x00b"});
  const std::string nested = WarcRecord(
      {.type = "resource", .target_uri = "http://nested.test/", .block = testing::Gzip(inner)});
  std::string noise(9 << 20, '\0');  // stored, longer than the look-ahead
  std::uint32_t state = 1;
  for (char& c : noise) c = static_cast<char>((state = state * 1103515245 + 12345) >> 24);
  const std::string long_member =
      WarcRecord({.type = "resource", .target_uri = "http://long.test/", .block = noise});
  const std::string large_record = WarcRecord(  // unpacks to more than helpers take on
      {.type = "resource",
       .target_uri = "http://large.test/",
       .block = std::string(20 << 20, 'x')});

  const struct {
    const char* name;
    std::string file;
    std::vector<std::string> targets;
  } cases[] = {
      {"a gzip magic inside a member",
       testing::Gzip(good) + testing::GzipStored(magic) + testing::Gzip(good),
       {"http://example.test/", "http://magic.test/", "http://example.test/"}},
      {"a whole member inside a member",
       testing::Gzip(good) + testing::GzipStored(nested) + testing::Gzip(good),
       {"http://example.test/", "http://nested.test/", "http://example.test/"}},
      {"a member longer than the look-ahead",
       testing::Gzip(good) + testing::GzipStored(long_member) + testing::Gzip(good),
       {"http://example.test/", "http://long.test/", "http://example.test/"}},
      {"a record larger than helpers unpack",
       testing::Gzip(good) + testing::Gzip(large_record) + testing::Gzip(good),
       {"http://example.test/", "http://large.test/", "http://example.test/"}},
  };
  for (const auto& c : cases) {
    for (const unsigned threads : kThreads) {
      MemorySource source(c.file);
      ArchiveReader reader("x.warc.gz", source, kMaxRecordBytes, threads);
      std::vector<std::string> targets;
      std::uint64_t offset = 0;
      while (std::optional<ArchiveRecord> record = reader.Next()) {
        targets.push_back(record->failure ? "!" + Kind(record->failure) : record->target_uri);
        EXPECT_EQ(record->offset, offset) << c.name << ", " << threads;
        offset += (targets.size() == 2 ? c.file.size() - 2 * testing::Gzip(good).size()
                                       : testing::Gzip(good).size());
      }
      EXPECT_EQ(targets, c.targets) << c.name << ", " << threads;
    }
  }
}

// Bounds against hostile archives: a record declared over the bound fails with the memory
// message and the next one is read; a member that unpacks to far more than its record
// declares is passed over.
TEST(ArchiveReaderTest, BoundsHostileRecords) {
  const std::string good = WarcRecord({.target_uri = "http://b.test/", .block = Page("b")});
  const std::string huge = WarcRecord({.block = "tiny", .declared_length = kMaxRecordBytes + 1});
  std::string bomb_record = WarcRecord({.block = "x"});
  bomb_record += std::string(std::size_t{8} << 20, '\0');  // 8 MiB of zeros after it
  const struct {
    const char* name;
    std::string file;
    std::vector<std::string> outcome;
  } cases[] = {
      {"declared over the bound, members",
       testing::Gzip(huge) + testing::Gzip(good),
       {"!EStreamError", "http://b.test/"}},
      {"declared over the bound, plain", huge + good, {"!EStreamError", "http://b.test/"}},
      // The record's member holds more than its length: the record is damaged.
      {"a member unpacking beyond its record",
       testing::Gzip(bomb_record) + testing::Gzip(good),
       {"!EWarcError", "http://b.test/"}},
      {"a head over 1 MiB",
       "WARC/1.1\r\nX: " + std::string(kMaxRecordHeadBytes, 'a') + "\r\n\r\n" + good,
       {"!EWarcError", "http://b.test/"}},
  };
  for (const auto& c : cases) {
    MemorySource source(c.file);
    ArchiveReader reader("x.warc", source);
    std::vector<std::string> outcome;
    while (std::optional<ArchiveRecord> record = reader.Next()) {
      outcome.push_back(record->failure ? "!" + Kind(record->failure) : record->target_uri);
    }
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }
}

// In a file gzipped member by member, a record whose length does not fit its own member
// is that record's damage: the records after it keep their member offsets, whether the
// member is unpacked at the first go or only once the scratch has grown.
TEST(ArchiveReaderTest, LengthNotFittingItsMemberDamagesThatRecordOnly) {
  const std::string good = WarcRecord({.block = Page("<iframe>")});
  const std::string large(300000, 'x');  // over the first scratch
  const struct {
    const char* name;
    std::string record;
    std::string kind;
  } cases[] = {
      {"longer", WarcRecord({.block = "short", .declared_length = 5000}), "EWarcError"},
      {"shorter", WarcRecord({.block = "<p>0123456789</p>", .declared_length = 3}), "EWarcError"},
      {"huge", WarcRecord({.block = "tiny", .declared_length = kMaxRecordBytes + 1}),
       "EStreamError"},
      {"longer, large", WarcRecord({.block = large, .declared_length = 400000}), "EWarcError"},
      {"shorter, large", WarcRecord({.block = large, .declared_length = 1000}), "EWarcError"},
      {"shorter, blank lines then bytes",
       WarcRecord({.block = "ab\r\n\r\n\r\ncd", .declared_length = 2}), "EWarcError"},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> records = {good, c.record, good, good};
    const std::string file = WarcFile(records, Packing::kGzipPerRecord);
    for (const auto& [piece, threads] : PiecesAndThreads()) {
      const Read read = ReadAll(file, records, Packing::kGzipPerRecord, piece, threads);
      EXPECT_EQ(read.outline, (std::vector<std::string>{"0:response", "1:!" + c.kind, "2:response",
                                                        "3:response"}))
          << c.name << ", pieces of " << piece << ", " << threads;
      for (const ArchiveRecord& record : read.records) {
        EXPECT_FALSE(record.offset_unpacked) << c.name;
      }
    }
  }
}

// Endless bytes after the last member or record: each search gives up past the bound.
class EndlessSource final : public ByteSource {
 public:
  EndlessSource(std::string start, char fill) : start_(std::move(start)), fill_(fill) {}
  std::size_t Read(std::span<char> into) override {
    if (at_ < start_.size()) {
      const std::size_t n = std::min(into.size(), start_.size() - at_);
      std::copy_n(start_.data() + at_, n, into.data());
      at_ += n;
      return n;
    }
    std::fill(into.begin(), into.end(), fill_);
    return into.size();
  }

 private:
  std::string start_;
  char fill_;
  std::size_t at_ = 0;
};

std::string Message(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Exception& e) {
    return e.Message();
  }
}

TEST(ArchiveReaderTest, ZeroPaddingIsPaddingAndSearchesEnd) {
  const std::string good = WarcRecord({.block = Page("<iframe>")});
  const std::string second = WarcRecord({.target_uri = "http://b.test/", .block = Page("b")});
  const std::string gave_up = std::string(messages::kWarcNoRecordAfter);
  const std::string not_a_record = std::string(messages::kWarcNotARecord);
  constexpr std::uint64_t kBound = std::uint64_t{1} << 20;
  // Each outcome: a target URI, or "!" and the end of the failure's message.
  const struct {
    const char* name;
    std::string start;
    std::optional<char> endless;  // the fill of an endless source after `start`
    std::uint64_t bound;
    std::vector<std::string> outcome;
  } cases[] = {
      {"padding of 3 MiB after the last member",
       testing::Gzip(good) + std::string(3 << 20, '\0'),
       std::nullopt,
       kMaxRecordBytes,
       {"http://example.test/"}},
      {"padding between members",
       testing::Gzip(good) + std::string(200000, '\0') + testing::Gzip(second),
       std::nullopt,
       kMaxRecordBytes,
       {"http://example.test/", "http://b.test/"}},
      {"padding, then bytes that are no member",
       testing::Gzip(good) + std::string(100, '\0') + "garbage" + testing::Gzip(second),
       std::nullopt,
       kMaxRecordBytes,
       {"http://example.test/", "!" + not_a_record, "http://b.test/"}},
      {"endless zeros after a member",
       testing::Gzip(good),
       '\0',
       kBound,
       {"http://example.test/", "!" + gave_up}},
      {"endless bytes that are no member",
       testing::Gzip(good),
       'x',
       kBound,
       {"http://example.test/", "!" + not_a_record, "!" + gave_up}},
      {"endless zeros (/dev/zero)", "", '\0', kBound, {"!" + not_a_record, "!" + gave_up}},
      {"endless zeros after a plain record",
       good,
       '\0',
       kBound,
       {"http://example.test/", "!" + not_a_record, "!" + gave_up}},
      {"endless lines that start no record",
       good,
       '\n',
       kBound,
       {"http://example.test/", "!" + gave_up}},
  };
  for (const auto& c : cases) {
    for (const unsigned threads : kThreads) {
      std::unique_ptr<ByteSource> source;
      if (c.endless) {
        source = std::make_unique<EndlessSource>(c.start, *c.endless);
      } else {
        source = std::make_unique<MemorySource>(c.start);
      }
      ArchiveReader reader("x.warc", *source, c.bound, threads);
      std::vector<std::string> outcome;
      while (std::optional<ArchiveRecord> record = reader.Next()) {
        ASSERT_LT(outcome.size(), 10u) << c.name;
        if (!record->failure) {
          outcome.push_back(record->target_uri);
          continue;
        }
        const std::string message = Message(record->failure);
        const std::size_t colon = message.rfind(": ");
        outcome.push_back("!" + message.substr(colon == std::string::npos ? 0 : colon + 2));
      }
      EXPECT_EQ(outcome, c.outcome) << c.name << ", " << threads;
    }
  }
}

}  // namespace
}  // namespace pagesentry
