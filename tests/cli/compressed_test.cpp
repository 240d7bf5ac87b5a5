// Compressed files: told by their start whatever their names, noted when checked packed,
// unpacked with -z (several streams, padding, any cut of the input into blocks), the body
// bound on what they hold, damaged and cut files failing in their own words, and walks
// judging the binary rule on what a file holds. Every compressed file is written by the
// format's own program (gzip, bzip2, xz, zstd).
#include "batch/decompressed_body.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/failures.h"
#include "base/messages.h"
#include "codec/cp932.h"
#include "report/check_line.h"
#include "tests/support/cli_run.h"

namespace pagesentry {
namespace {

using testing::JsonLines;
using testing::Outline;
using testing::RunWith;

struct Format {
  std::string name;
  std::string pack;  // a command packing standard input to standard output
};
const Format kFormats[] = {
    {"gzip", "gzip -c"}, {"bzip2", "bzip2 -c"}, {"xz", "xz -c"}, {"zstd", "zstd -q -c"}};

// Runs `command` with sh in the test's folder; fails the test when it fails.
void Shell(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Collects what a stage hands on.
class Collect final : public BodyConsumer {
 public:
  void Consume(std::string_view block) override { bytes.append(block); }
  std::string bytes;
};

class CompressedTest : public testing::InScratchFolder {
 protected:
  CompressedTest() : InScratchFolder("pagesentry-compressed-") {}
};

TEST_F(CompressedTest, FormatNamesAreTheLineFormats) {
  const Compression formats[] = {Compression::kGzip, Compression::kBzip2, Compression::kXz,
                                 Compression::kZstd};
  ASSERT_EQ(std::size(formats), std::size(report::line::kCompressedFormats));
  for (std::size_t i = 0; i < std::size(formats); ++i) {
    EXPECT_EQ(CompressionName(formats[i]), report::line::kCompressedFormats[i]);
  }
}

// Without -z a compressed file is checked as its packed bytes and says what it is; with -z
// it is checked as what it holds, whatever its name, streams one after another read as one
// page (a pattern cut between two streams is found).
TEST_F(CompressedTest, EachFormatIsNotedOrUnpacked) {
  Write("page.html", "<p>a page</p>\n<iframe src=x>\n");
  Write("plain.html", "<iframe>");
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.name);
    Shell(f.pack + " < page.html > page-" + f.name + ".txt");
    Shell("printf '<p><ifr' | " + f.pack + " > split-" + f.name + " && printf 'ame>' | " + f.pack +
          " >> split-" + f.name);
    const std::vector<std::string> files = {"page-" + f.name + ".txt", "split-" + f.name,
                                            "plain.html"};

    std::vector<std::string> packed = {"--json"};
    packed.insert(packed.end(), files.begin(), files.end());
    const auto run = RunWith(packed);
    EXPECT_EQ(run.status, 1) << run.err;
    auto lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), 3u) << run.out;
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(lines[i]["compressed"], f.name) << lines[i];
      EXPECT_FALSE(lines[i].contains("decoded")) << lines[i];
    }
    // Entropy coding hides every pattern (xz and zstd may store a short page as it is).
    if (f.name == "gzip" || f.name == "bzip2") {
      EXPECT_TRUE(lines[0]["warnings"].empty());
    }
    EXPECT_FALSE(lines[2].contains("compressed")) << lines[2];

    packed[0] = "-z";
    packed.insert(packed.begin(), "--json");
    const auto unpacked = RunWith(packed);
    EXPECT_EQ(unpacked.status, 1) << unpacked.err;
    EXPECT_EQ(Outline(unpacked.out),
              (std::vector<std::string>{files[0] + ":1", files[1] + ":1", "plain.html:1"}));
    lines = JsonLines(unpacked.out);
    ASSERT_EQ(lines.size(), 3u);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(lines[i]["decoded"], f.name) << lines[i];
      EXPECT_FALSE(lines[i].contains("compressed")) << lines[i];
    }
    EXPECT_EQ(lines[0]["bytes"], 31);  // the page's bytes, each LF made CR LF
    EXPECT_EQ(lines[0]["warnings"][0]["kind"], "wkIframeUse");
    EXPECT_FALSE(lines[2].contains("decoded"));
  }
  // Zero bytes after the last stream are padding.
  Shell("{ gzip -c < page.html; head -c 1000 /dev/zero; } > padded.gz");
  const auto text = RunWith({"page-gzip.txt", "--decompress", "padded.gz"});
  EXPECT_EQ(text.out,
            "page-gzip.txt\n"
            "  note: gzip-compressed; unpacked for the inspection (a --hash digest is of the "
            "file as stored)\n"
            "  [注意]iframeが使用されています。\n"
            "  iframeにより他の危険なファイルが開かれる可能性があります。\n"
            "padded.gz\n"
            "  note: gzip-compressed; unpacked for the inspection (a --hash digest is of the "
            "file as stored)\n"
            "  [注意]iframeが使用されています。\n"
            "  iframeにより他の危険なファイルが開かれる可能性があります。\n");
  const auto noted = RunWith({"page-gzip.txt"});
  EXPECT_EQ(noted.out,
            "page-gzip.txt\n"
            "  note: gzip-compressed; use -z to check what it holds\n"
            "  no warnings\n");
  EXPECT_EQ(noted.status, 0);
}

// The stage gives what the format's program packed, however the packed bytes are cut into
// blocks (the start that tells the format included), and stops at the bound on what a
// file holds: at it the page passes, one byte past it fails as an endless body does.
TEST_F(CompressedTest, UnpackingGivesTheBytesInAnyBlocksUpToTheBound) {
  Shell("seq 1 30000 > numbers.txt");
  const std::string original = Read("numbers.txt");
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.name);
    Shell(f.pack + " < numbers.txt > numbers.packed");
    const std::string packed = Read("numbers.packed");
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{5}, std::size_t{4093}, packed.size()}) {
      Collect out;
      DecompressedBody stage(out, Unpacking::kUnpack);
      for (std::size_t at = 0; at < packed.size(); at += piece) {
        stage.Consume(std::string_view(packed).substr(at, piece));
      }
      EXPECT_EQ(CompressionName(stage.Finish()), f.name);
      EXPECT_TRUE(stage.Unpacked());
      EXPECT_EQ(out.bytes, original) << "pieces of " << piece;
    }
    for (const std::uint64_t bound : {std::uint64_t{original.size()}, original.size() - 1}) {
      Collect out;
      DecompressedBody stage(out, Unpacking::kUnpack, false, bound);
      const auto take = [&] {
        stage.Consume(packed);
        stage.Finish();
      };
      if (bound == original.size()) {
        EXPECT_NO_THROW(take());
      } else {
        EXPECT_THROW(take(), EStreamError);
      }
    }
    // Noting only: the bytes pass on as they came.
    Collect out;
    DecompressedBody stage(out, Unpacking::kNote);
    stage.Consume(packed.substr(0, 2));
    stage.Consume(packed.substr(2));
    EXPECT_EQ(CompressionName(stage.Finish()), f.name);
    EXPECT_FALSE(stage.Unpacked());
    EXPECT_EQ(out.bytes, packed);
  }
}

// A damaged or cut file fails with its format and what is wrong; the run goes on.
TEST_F(CompressedTest, DamagedFilesFailInTheirOwnWords) {
  Shell("seq 1 30000 > numbers.txt");
  const std::string cut = cp932::DecodeToUtf8(std::string(messages::kCompressedFileCut));
  struct Case {
    std::string file;
    std::string make;
    std::string message;  // the start of the failure's text
  };
  std::vector<Case> cases;
  for (const Format& f : kFormats) {
    cases.push_back({"cut-" + f.name,
                     f.pack + " < numbers.txt > whole && head -c $(($(wc -c < whole) / 2)) whole",
                     "Damaged " + f.name + " file: " + cut});
    // Bytes overwritten in the middle of the packed data.
    cases.push_back({"broken-" + f.name,
                     f.pack + " < numbers.txt > whole && printf 'XXXXXXXXXXXXXXXX' | dd of=whole "
                              "bs=1 seek=$(($(wc -c < whole) / 2)) conv=notrunc 2>/dev/null && "
                              "cat whole",
                     "Damaged " + f.name + " file: "});
  }
  cases.push_back(
      {"header-only.gz", "gzip -c < numbers.txt | head -c 10", "Damaged gzip file: " + cut});
  cases.push_back(
      {"trailing.gz", "{ gzip -c < numbers.txt; echo trailing; }", "Damaged gzip file: "});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Shell("{ " + c.make + "; } > " + c.file);
    const auto run = RunWith({"--json", "-z", c.file, "numbers.txt"});
    EXPECT_EQ(run.status, 2);
    const auto lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    EXPECT_EQ(lines[0]["error"]["kind"], "EZDecompressionError") << lines[0];
    const std::string message = lines[0]["error"]["message"];
    EXPECT_TRUE(message.starts_with(c.message)) << message;
    EXPECT_GT(message.size(), std::string("Damaged gzip file: ").size()) << message;
    EXPECT_EQ(run.err, "pagesentry-check: " + c.file + ": " + message + "\n");
    EXPECT_TRUE(lines[1]["ok"]);
  }
}

// A gzip file that holds more than any page may (members of 64 MiB of zeros, one after
// another, a 1.06 GiB page in a file of about a megabyte) stops at the bound.
TEST_F(CompressedTest, ABombStopsAtTheBodyBound) {
  Shell(
      "head -c 67108864 /dev/zero | gzip -1 -c > part.gz && "
      "for i in $(seq 17); do cat part.gz; done > bomb.gz");
  const auto run = RunWith({"--json", "-z", "bomb.gz"});
  EXPECT_EQ(run.status, 2);
  const auto lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["error"]["kind"], "EStreamError");
  EXPECT_EQ(lines[0]["error"]["message"], cp932::DecodeToUtf8(messages::StreamGrowFailed()));
}

// Walks pass over binary files; with -z a compressed file is judged by what it holds.
TEST_F(CompressedTest, WalksJudgeCompressedFilesByWhatTheyHold) {
  Write("site/plain.html", "<p>");
  Write("site/raw.bin", std::string("\0<iframe>", 9));
  Shell("printf '<iframe>' | gzip -c > site/page.html.gz");
  Shell("printf 'ftp://x' | xz -c > site/notes.xz");
  Shell("printf 'x\\000<iframe>' | gzip -c > site/bin.gz");
  // Past the sniffed start, a NUL does not make a file binary.
  Shell(
      "{ head -c 8192 /dev/zero | tr '\\0' a; printf '\\000<iframe>'; } | zstd -q -c "
      "> site/late-nul.zst");
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> outline;
    int skipped;
  } cases[] = {
      {{"site"}, {"site/plain.html"}, 5},
      {{"-z", "site"},
       {"site/late-nul.zst:1", "site/notes.xz:1", "site/page.html.gz:1", "site/plain.html"},
       2},
      {{"-z", "--binary", "site"},
       {"site/bin.gz:1", "site/late-nul.zst:1", "site/notes.xz:1", "site/page.html.gz:1",
        "site/plain.html", "site/raw.bin:1"},
       0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--json", "--stats"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = RunWith(args);
    EXPECT_EQ(Outline(run.out), c.outline) << run.out;
    const auto lines = JsonLines(run.out);
    EXPECT_EQ(lines.back()["skipped"], c.skipped) << run.out;
    // --print-targets passes over the same files.
    args.insert(args.begin(), "--print-targets");
    const auto printed = RunWith(args);
    std::size_t skipped = 0;
    for (std::size_t at = 0;
         (at = printed.out.find(std::string("\0skipped\t", 9), at)) != std::string::npos; ++at) {
      ++skipped;
    }
    EXPECT_EQ(skipped, static_cast<std::size_t>(c.skipped)) << printed.out;
  }
}

}  // namespace
}  // namespace pagesentry
