// Web archives that other programs wrote: small files shipped by WARC readers on npm and an
// excerpt of a public crawl (tests/data/warc/README.md says where each comes from and
// what it shows), and archives Debian's wget writes of a loopback nginx in the test. Every
// record must be read, none damaged, and every page record must give its page.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/failures.h"
#include "retrieval/byte_source.h"
#include "tests/retrieval/nginx_server.h"
#include "tests/support/warc_writer.h"
#include "warc/archive_reader.h"
#include "warc/record_page.h"

namespace pagesentry {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The unpacked bytes of a gzip file of any number of members, as gzip -dc gives them.
std::string Gunzip(const std::string& bytes) {
  std::string out;
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, 15 + 32), Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  char room[65536];
  while (stream.avail_in > 0) {
    stream.next_out = reinterpret_cast<Bytef*>(room);
    stream.avail_out = sizeof room;
    const int result = inflate(&stream, Z_NO_FLUSH);
    out.append(room, sizeof room - stream.avail_out);
    if (result == Z_STREAM_END) {
      inflateReset(&stream);
    } else if (result != Z_OK) {
      ADD_FAILURE() << "not gzip";
      break;
    }
  }
  inflateEnd(&stream);
  return out;
}

// One entry per record in file order: "TYPE URI", and for a record that gives a page
// " ok" (with " ignored=CODINGS" when the head declared codings the bytes lack) or
// " !KIND" for its failure; "!KIND" alone for a damaged record. `pages` gets each page.
std::vector<std::string> Outline(const std::string& name, const std::string& bytes,
                                 std::vector<std::string>* pages = nullptr) {
  MemorySource source(bytes);
  ArchiveReader reader(name, source);
  std::vector<std::string> outline;
  while (std::optional<ArchiveRecord> record = reader.Next()) {
    if (record->failure) {
      try {
        std::rethrow_exception(record->failure);
      } catch (const Exception& e) {
        outline.push_back(std::string("!") + e.Kind());
      }
      continue;
    }
    std::string entry = record->type + " " + record->target_uri;
    if (IsCheckedRecordType(record->type)) {
      MemoryStream page;
      try {
        const std::string ignored = FillRecordPage(*record, page);
        entry += " ok";
        if (!ignored.empty()) entry += " ignored=" + ignored;
        if (pages != nullptr) pages->emplace_back(page.View());
      } catch (const Exception& e) {
        entry += std::string(" !") + e.Kind();
      }
    }
    outline.push_back(entry);
  }
  return outline;
}

// Records in a file: the lines "WARC/1." starts in its unpacked bytes.
std::size_t RecordStarts(const std::string& unpacked) {
  std::size_t count = unpacked.starts_with("WARC/1.") ? 1 : 0;
  for (std::size_t at = 0; (at = unpacked.find("\nWARC/1.", at)) != std::string::npos; ++at) {
    ++count;
  }
  return count;
}

// A record as a crawler writes it, byte for byte: `head` (WARC fields, lines ended by
// `eol`) with Content-Length added, the block, and the record's end.
std::string Raw(const std::string& head, const std::string& block,
                const std::string& eol = "\r\n") {
  return head + "Content-Length: " + std::to_string(block.size()) + eol + eol + block + eol + eol;
}

// Each quirk of real archives in a small record, read from every packing.
TEST(RealArchivesTest, CrawlerQuirksReadAsMeant) {
  const std::string fields = "WARC-Type: response\r\nWARC-Target-URI: http://q.test/\r\n";
  const std::string ok = "HTTP/1.1 200 OK\r\n\r\n<iframe>";
  const struct {
    const char* name;
    std::string record;
    std::string outline;
  } cases[] = {
      {"WARC head and record end in LF alone",
       Raw("WARC/1.0\nWARC-Type: response\nWARC-Target-URI: http://q.test/\n",
           "HTTP/1.1 200 OK\n\n<iframe>", "\n"),
       "response http://q.test/ ok"},
      {"WARC/1.0 target URI in angle brackets",
       Raw("WARC/1.0\r\nWARC-Type: response\r\nWARC-Target-URI: <http://q.test/>\r\n", ok),
       "response http://q.test/ ok"},
      {"no Content-Type", Raw("WARC/1.1\r\n" + fields, ok), "response http://q.test/ ok"},
      {"msgtype without a blank",
       Raw("WARC/1.1\r\n" + fields + "Content-Type: application/http;msgtype=response\r\n", ok),
       "response http://q.test/ ok"},
      {"msgtype quoted, in capitals",
       Raw("WARC/1.1\r\n" + fields + "CONTENT-TYPE: Application/HTTP; MsgType=\"response\"\r\n",
           ok),
       "response http://q.test/ ok"},
      {"HTTP/1.0 without a reason phrase, head in LF alone",
       Raw("WARC/1.1\r\n" + fields, "HTTP/1.0 200\nServer: old\n\n<iframe>"),
       "response http://q.test/ ok"},
      {"HTTP head cut, length right", Raw("WARC/1.1\r\n" + fields, "HTTP/1.1 200 OK\r\nServ"),
       "response http://q.test/ !EWarcError"},
      {"gzip declared over a decoded page",
       Raw("WARC/1.1\r\n" + fields, "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n<p>"),
       "response http://q.test/ ok ignored=gzip"},
      {"chunked declared over a de-chunked page",
       Raw("WARC/1.1\r\n" + fields, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n<p>\r\n"),
       "response http://q.test/ ok ignored=chunked"},
  };
  for (const auto& c : cases) {
    for (const testing::Packing packing :
         {testing::Packing::kPlain, testing::Packing::kGzipPerRecord,
          testing::Packing::kGzipStream}) {
      const std::string file = testing::WarcFile({c.record, c.record}, packing);
      EXPECT_EQ(Outline("q.warc", file), (std::vector<std::string>{c.outline, c.outline}))
          << c.name << ", packing " << static_cast<int>(packing);
    }
  }
}

TEST(RealArchivesTest, FilesOtherReadersShipReadWhole) {
  const std::string cc = "http://0x20.be/Special:WhatLinksHere/Thread:Talk:Gentse_feesten/foo";
  const struct {
    const char* file;
    std::vector<std::string> outline;
  } cases[] = {
      // A recording tool's WARC/1.0: a gzip payload kept coded, a revisit of it.
      {"warcio-example.warc",
       {"warcinfo ", "warcinfo ", "response http://example.com/ ok", "request http://example.com/",
        "revisit http://example.com/", "request http://example.com/"}},
      {"warcio-example.warc.gz",
       {"warcinfo ", "warcinfo ", "response http://example.com/ ok", "request http://example.com/",
        "revisit http://example.com/", "request http://example.com/"}},
      // wget's WARC/1.0: target URIs in angle brackets, msgtype without a blank, its log
      // and arguments as resource records.
      {"warcio-example-wget-bad-target-uri.warc.gz",
       {"warcinfo ", "request http://example.com/", "response http://example.com/ ok",
        "metadata metadata://gnu.org/software/wget/warc/MANIFEST.txt",
        "resource metadata://gnu.org/software/wget/warc/wget_arguments.txt ok",
        "resource metadata://gnu.org/software/wget/warc/wget.log ok"}},
      {"warcio-example-resource.warc.gz", {"resource http://some.example.com:8080/ ok"}},
      // A public crawl: request, response and metadata per page, the last page truncated
      // and stored decoded under the server's Content-Encoding: gzip.
      {"commoncrawl-2014-excerpt.warc",
       {"warcinfo ",
        "request "
        "http://0.r.msn.com/"
        "?ld=7v7Pf0o6dfvcggjmXvvsEKhzVUCUxwxRmKzEhcbUqMsh2Ubu9FZw1vPvSOUQKjNaf9lLFIpVKW3sQMR6aOgbPh"
        "wm9WR843zZRpT1jbKN7YgaGETlBJG5fdKcfifIi9WSQu9hAx6A&u=www.sportsmanias.com%2Frumors",
        "response "
        "http://0.r.msn.com/"
        "?ld=7v7Pf0o6dfvcggjmXvvsEKhzVUCUxwxRmKzEhcbUqMsh2Ubu9FZw1vPvSOUQKjNaf9lLFIpVKW3sQMR6aOgbPh"
        "wm9WR843zZRpT1jbKN7YgaGETlBJG5fdKcfifIi9WSQu9hAx6A&u=www.sportsmanias.com%2Frumors ok",
        "metadata "
        "http://0.r.msn.com/"
        "?ld=7v7Pf0o6dfvcggjmXvvsEKhzVUCUxwxRmKzEhcbUqMsh2Ubu9FZw1vPvSOUQKjNaf9lLFIpVKW3sQMR6aOgbPh"
        "wm9WR843zZRpT1jbKN7YgaGETlBJG5fdKcfifIi9WSQu9hAx6A&u=www.sportsmanias.com%2Frumors",
        "request http://0pointer.de/photos/?gallery=Australia&photo=496",
        "response http://0pointer.de/photos/?gallery=Australia&photo=496 ok",
        "metadata http://0pointer.de/photos/?gallery=Australia&photo=496", "request " + cc,
        "response " + cc + " ok ignored=gzip", "metadata " + cc}},
  };
  for (const auto& c : cases) {
    const std::string bytes = Slurp(fs::path(PAGESENTRY_TEST_DATA) / "warc" / c.file);
    ASSERT_FALSE(bytes.empty()) << c.file;
    EXPECT_EQ(Outline(c.file, bytes), c.outline) << c.file;
    const std::string unpacked = std::string_view(c.file).ends_with(".gz") ? Gunzip(bytes) : bytes;
    EXPECT_EQ(RecordStarts(unpacked), c.outline.size()) << c.file;
  }
}

// Debian's wget crawling a loopback nginx, as a user would archive a site: compressed
// record by record (its default) and plain, pages sent whole and chunked, then again with
// --warc-dedup against the first crawl's CDX index.
class WgetArchivesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pagesentry-wget-warc-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    previous_dir_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(previous_dir_);
    fs::remove_all(dir_);
  }

  // Runs wget over `url` and its links, one level deep, writing `warc` (a name without
  // quotes); `more` holds further options. The archive's bytes.
  static std::string Crawl(const std::string& url, const std::string& warc,
                           const std::string& more) {
    const std::string command =
        "wget --quiet --recursive --level=1 --execute robots=off "
        "--delete-after --no-directories --warc-file=" +
        warc + " " + more + " '" + url + "' >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    // wget exits with 8 for a 404 among the links; the archive is whole all the same.
    EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 8))
        << command;
    const bool plain = more.find("--no-warc-compression") != std::string::npos;
    return Slurp(warc + (plain ? ".warc" : ".warc.gz"));
  }

 private:
  fs::path dir_, previous_dir_;
};

TEST_F(WgetArchivesTest, PagesOfEveryCrawlAreReadAsServed) {
  tests::NginxServer nginx;
  const std::string a = "<p>a</p><iframe src=x></iframe>\n" + std::string(3000, 'a');
  const std::string b = "<p>b</p>" + std::string(70000, 'b') + "<script>\n";
  nginx.WritePage("index.html", "<a href=\"a.html\">a</a> <a href=\"/chunked/b.html\">b</a>");
  nginx.WritePage("a.html", a);
  nginx.WritePage("b.html", b);
  const std::string root = nginx.Url("/index.html");
  const std::string index_page = "<a href=\"a.html\">a</a> <a href=\"/chunked/b.html\">b</a>";

  const auto responses = [](const std::vector<std::string>& outline) {
    std::vector<std::string> found;
    for (const std::string& entry : outline) {
      if (entry.starts_with("response ")) found.push_back(entry);
      EXPECT_FALSE(entry.starts_with("!")) << entry;
    }
    return found;
  };
  const std::vector<std::string> crawled = {"response " + root + " ok",
                                            "response " + nginx.Url("/a.html") + " ok",
                                            "response " + nginx.Url("/chunked/b.html") + " ok"};
  for (const std::string more : {"--warc-cdx", "--no-warc-compression"}) {
    const std::string name = more == "--warc-cdx" ? "crawl" : "plain";
    std::vector<std::string> pages;
    const std::string bytes = Crawl(root, name, more);
    const std::vector<std::string> outline = Outline(name, bytes, &pages);
    EXPECT_EQ(responses(outline), crawled) << more;
    // The pages, then wget's log and arguments (resource records).
    ASSERT_GE(pages.size(), 3u) << more;
    EXPECT_EQ(pages[0], index_page) << more;
    EXPECT_EQ(pages[1], a) << more;
    EXPECT_EQ(pages[2], b) << more;  // sent chunked, stored with its chunks
  }

  // Unchanged pages come back as revisits of the first crawl; a changed one as a response.
  nginx.WritePage("a.html", a + "changed");
  std::vector<std::string> pages;
  const std::string again = Crawl(root, "again", "--warc-dedup=crawl.cdx");
  const std::vector<std::string> outline = Outline("again", again, &pages);
  EXPECT_EQ(responses(outline),
            std::vector<std::string>{"response " + nginx.Url("/a.html") + " ok"});
  ASSERT_FALSE(pages.empty());
  EXPECT_EQ(pages[0], a + "changed");
  std::size_t revisits = 0;
  for (const std::string& entry : outline) revisits += entry.starts_with("revisit ");
  EXPECT_EQ(revisits, 2u);
}

}  // namespace
}  // namespace pagesentry
