// Revisit records: each gives a line of its own, with the verdict of the record it refers
// to when the run read that record before it (in the same archive or an earlier one), and
// a failure of its own kind otherwise; resolution follows file order whatever the pool
// does; the exit status and --stats; and the dedup archives Debian's wget writes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/retrieval/python_http_server.h"
#include "tests/support/cli_run.h"
#include "tests/support/warc_writer.h"

namespace pagesentry {
namespace {

using Json = nlohmann::json;
using testing::CliRun;
using testing::JsonLines;
using testing::Outline;
using testing::Packing;
using testing::RunWith;
using testing::WarcFile;
using testing::WarcOffsets;
using testing::WarcRecord;

class RevisitCliTest : public testing::InScratchFolder {
 protected:
  RevisitCliTest() : InScratchFolder("pagesentry-revisit-cli-") {}
};

std::string Id(const std::string& name) { return "<urn:uuid:" + name + ">"; }

// A response record of `uri` with `body`, its ID and payload digest named after `name`.
std::string Response(const std::string& uri, const std::string& name, const std::string& body,
                     const std::string& status = "HTTP/1.1 200 OK") {
  return WarcRecord({.target_uri = uri,
                     .block = testing::HttpResponse(status, {{"Content-Type", "text/html"}}, body),
                     .fields = {{"WARC-Payload-Digest", "sha1:" + name}},
                     .record_id = Id(name)});
}

// A revisit record of `uri` (its ID `name`) with the given reference fields.
std::string Revisit(const std::string& uri, const std::string& name,
                    std::vector<std::pair<std::string, std::string>> fields) {
  fields.emplace_back("WARC-Profile",
                      "http://netpreserve.org/warc/1.1/revisit/identical-payload-digest");
  return WarcRecord({.type = "revisit",
                     .target_uri = uri,
                     .block = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n",
                     .fields = std::move(fields),
                     .record_id = Id(name)});
}

// Each line's "revisit_of" as "record_id@file:offset", or "" without one.
std::vector<std::string> RevisitsOf(const std::string& out) {
  std::vector<std::string> places;
  for (const Json& line : JsonLines(out)) {
    if (line["type"] != "result") continue;
    if (!line.contains("revisit_of")) {
      places.emplace_back();
      continue;
    }
    const Json& of = line["revisit_of"];
    places.push_back(of["record_id"].get<std::string>() + "@" + of["file"].get<std::string>() +
                     ":" + std::to_string(of["offset"].get<std::uint64_t>()));
  }
  return places;
}

TEST_F(RevisitCliTest, ARevisitTakesTheVerdictOfAnEarlierRecordOnly) {
  const std::vector<std::string> first = {
      Response("http://a.test/", "A", "<iframe src=x>"),
      Response("http://b.test/", "B", "clean"),
      Response("http://c.test/", "C", "", "HTTP/1.1 404 Not Found"),
      Revisit("http://a.test/?again", "v1", {{"WARC-Refers-To", Id("A")}}),
      // By digest: with the referred URI, or its own URI when it names none.
      Revisit("http://b.test/", "v2", {{"WARC-Payload-Digest", "sha1:B"}}),
      Revisit("http://x.test/", "v3",
              {{"WARC-Payload-Digest", "sha1:B"}, {"WARC-Refers-To-Target-URI", "http://b.test/"}}),
      // The same digest under another URI is another page's capture.
      Revisit("http://y.test/", "v4", {{"WARC-Payload-Digest", "sha1:B"}}),
      Revisit("http://c.test/", "v5", {{"WARC-Refers-To", Id("C")}}),
      // D comes later in the file: a reader going record by record has not seen it.
      Revisit("http://d.test/", "v6", {{"WARC-Refers-To", Id("D")}}),
      Response("http://d.test/", "D", "<iframe>"),
  };
  const std::vector<std::string> second = {
      Revisit("http://a.test/", "w1", {{"WARC-Refers-To", Id("A")}}),
      Revisit("http://d.test/", "w2", {{"WARC-Refers-To", Id("D")}}),
      Revisit("http://e.test/", "w3", {{"WARC-Refers-To", Id("E")}}),
  };
  Write("one.warc", WarcFile(first, Packing::kPlain));
  Write("two.warc.gz", WarcFile(second, Packing::kGzipPerRecord));
  const std::vector<std::uint64_t> at = WarcOffsets(first, Packing::kPlain);
  const std::vector<std::uint64_t> at2 = WarcOffsets(second, Packing::kGzipPerRecord);
  const auto in_one = [&](std::size_t i) { return "@one.warc:" + std::to_string(at[i]); };
  const auto in_two = [&](std::size_t i) { return "@two.warc.gz:" + std::to_string(at2[i]); };

  const CliRun run = RunWith({"--json", "--stats", "one.warc", "two.warc.gz"});
  EXPECT_EQ(Outline(run.out), (std::vector<std::string>{
                                  "http://a.test/" + in_one(0) + ":1",
                                  "http://b.test/" + in_one(1),
                                  "http://c.test/" + in_one(2) + "!EIdHTTPProtocolException",
                                  "http://a.test/?again" + in_one(3) + ":1",
                                  "http://b.test/" + in_one(4),
                                  "http://x.test/" + in_one(5),
                                  "http://y.test/" + in_one(6) + "!EWarcRevisit",
                                  "http://c.test/" + in_one(7) + "!EIdHTTPProtocolException",
                                  "http://d.test/" + in_one(8) + "!EWarcRevisit",
                                  "http://d.test/" + in_one(9) + ":1",
                                  "http://a.test/" + in_two(0) + ":1",
                                  "http://d.test/" + in_two(1) + ":1",
                                  "http://e.test/" + in_two(2) + "!EWarcRevisit",
                              }));
  const std::string a = Id("A") + "@one.warc:" + std::to_string(at[0]);
  const std::string b = Id("B") + "@one.warc:" + std::to_string(at[1]);
  const std::string c = Id("C") + "@one.warc:" + std::to_string(at[2]);
  const std::string d = Id("D") + "@one.warc:" + std::to_string(at[9]);
  EXPECT_EQ(RevisitsOf(run.out),
            (std::vector<std::string>{"", "", "", a, b, b, "", c, "", "", a, d, ""}));

  const std::vector<Json> lines = JsonLines(run.out);
  // The page's verdict whole: the warning with its patterns, the sizes, how it was loaded.
  for (const char* key : {"warnings", "bytes", "loaded_as"}) {
    EXPECT_EQ(lines[3][key], lines[0][key]) << key;
  }
  EXPECT_EQ(lines[7]["error"], lines[2]["error"]);
  // An unresolved revisit names what it refers by, and carries it for a later join.
  EXPECT_EQ(lines[8]["error"]["message"], "payload not in this run: " + Id("D"));
  EXPECT_EQ(lines[6]["error"]["message"], "payload not in this run: sha1:B");
  EXPECT_EQ(lines[8]["warc"]["refers_to"], Id("D"));
  EXPECT_EQ(lines[6]["warc"]["payload_digest"], "sha1:B");
  EXPECT_EQ(lines[5]["warc"]["refers_to_target_uri"], "http://b.test/");
  EXPECT_EQ(lines[3]["warc"]["type"], "revisit");
  const Json& summary = lines.back();
  EXPECT_EQ(summary["failed"], 5);
  EXPECT_EQ(summary["revisits_unresolved"], 3);
  EXPECT_EQ(summary["warc_records"], Json::parse(R"({"response":4,"revisit":9})"));
  EXPECT_EQ(run.status, 2);  // the 404 and its revisit failed as pages do

  const CliRun text = RunWith({"--stats", "one.warc", "two.warc.gz"});
  EXPECT_NE(text.out.find("http://a.test/?again  (one.warc@" + std::to_string(at[3]) +
                          ")\n  note: a revisit: the verdict of " + Id("A") + " (one.warc@" +
                          std::to_string(at[0]) + "), which holds its payload\n  [注意]iframe"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.err.find("http://c.test/  (one.warc@" + std::to_string(at[7]) +
                          "): HTTP/1.1 404 Not Found (a revisit of " + Id("C")),
            std::string::npos)
      << text.err;
  EXPECT_NE(text.err.find("; 3 revisits unresolved\n"), std::string::npos) << text.err;
}

// Unresolved revisits alone are no failure of the run: they leave status 1, which
// --exit-zero waives; a clean revisit of a clean page leaves 0.
TEST_F(RevisitCliTest, UnresolvedRevisitsGiveStatusOne) {
  Write("clean.warc", WarcFile({Response("http://b.test/", "B", "clean"),
                                Revisit("http://b.test/", "v", {{"WARC-Refers-To", Id("B")}})},
                               Packing::kPlain));
  Write("lone.warc",
        WarcFile({Revisit("http://b.test/", "v", {{"WARC-Refers-To", Id("B")}})}, Packing::kPlain));
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"clean.warc"}, 0},
      {{"lone.warc"}, 1},
      {{"--exit-zero", "lone.warc"}, 0},
      {{"lone.warc", "clean.warc"}, 1},  // only an earlier record resolves
      {{"clean.warc", "lone.warc"}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunWith(c.args).status, c.status) << ::testing::PrintToString(c.args);
  }
}

// Records checked side by side, revisits finishing long before the pages they refer to:
// each resolves exactly as in file order, for every thread count.
TEST_F(RevisitCliTest, ResolutionFollowsFileOrderWhateverThePoolDoes) {
  std::vector<std::string> records;
  std::vector<std::string> expected;
  for (int i = 0; i < 300; ++i) {
    const std::string n = std::to_string(i);
    // Large pages, slow to check, each followed by revisits of itself and of the next.
    records.push_back(
        Response("http://p.test/" + n, "P" + n,
                 std::string(static_cast<std::size_t>(20000 + (i * 7919) % 60000), 'x') +
                     (i % 2 == 0 ? "<iframe>" : "")));
    records.push_back(Revisit("http://p.test/" + n, "r" + n, {{"WARC-Refers-To", Id("P" + n)}}));
    records.push_back(Revisit("http://q.test/" + n, "s" + n,
                              {{"WARC-Refers-To", Id("P" + std::to_string(i + 1))}}));
    const std::string verdict = i % 2 == 0 ? ":1" : "";
    expected.insert(expected.end(), {"P" + verdict, "P" + verdict, "Q!EWarcRevisit"});
  }
  Write("crawl.warc.gz", WarcFile(records, Packing::kGzipPerRecord));
  for (const char* threads : {"1", "4"}) {
    const CliRun run = RunWith({"--json", "--threads", threads, "crawl.warc.gz"});
    std::vector<std::string> got;
    for (const std::string& line : Outline(run.out)) {
      const std::size_t at = line.find('@');
      const std::size_t verdict = line.find_first_of(":!", line.find(':', at) + 1);
      got.push_back((line.starts_with("http://p.test/") ? "P" : "Q") +
                    (verdict == std::string::npos ? "" : line.substr(verdict)));
    }
    EXPECT_EQ(got, expected) << threads << " threads";
  }
}

// Debian's wget: a first crawl with a CDX index, then a second that writes revisits for
// the unchanged pages (WARC/1.0, URIs in angle brackets, WARC-Truncated on the revisit).
TEST_F(RevisitCliTest, WgetDedupArchivesResolveAcrossTheRun) {
  tests::PythonHttpServer server;
  server.WritePage("a.html", "<p><iframe src=x></iframe></p>");
  server.WritePage("c.html", "clean page");
  const std::string a = server.Url("/a.html");
  const std::string c = server.Url("/c.html");
  const auto wget = [&](const std::string& args) {
    const std::string command = "wget -q -O /dev/null " + args + " " + a + " " + c;
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
  };
  wget("--warc-file=one --warc-cdx");
  wget("--warc-file=two --warc-dedup=one.cdx");

  const CliRun both = RunWith({"--json", "--stats", "one.warc.gz", "two.warc.gz"});
  // The pages' lines; wget also stores its arguments and log as resource records.
  std::vector<Json> lines;
  for (Json& line : JsonLines(both.out)) {
    if (line["type"] == "result" && line["target"].get<std::string>().starts_with("http:")) {
      lines.push_back(std::move(line));
    }
  }
  std::vector<std::string> outline;
  for (const Json& line : lines) {
    const std::string type = line["warc"]["type"];
    outline.push_back(type + " " + line["target"].get<std::string>() +
                      (line["ok"] ? ":" + std::to_string(line["warnings"].size())
                                  : "!" + line["error"]["kind"].get<std::string>()));
  }
  EXPECT_EQ(outline, (std::vector<std::string>{"response " + a + ":1", "response " + c + ":0",
                                               "revisit " + a + ":1", "revisit " + c + ":0"}))
      << both.out;
  EXPECT_EQ(lines[2]["revisit_of"]["record_id"], lines[0]["warc"]["record_id"]);
  EXPECT_EQ(lines[2]["revisit_of"]["file"], "one.warc.gz");
  EXPECT_EQ(lines[3]["revisit_of"]["offset"], lines[1]["warc"]["offset"]);
  EXPECT_EQ(both.status, 1);

  const CliRun alone = RunWith({"--json", "--stats", "two.warc.gz"});
  EXPECT_EQ(JsonLines(alone.out).back()["revisits_unresolved"], 2);
  EXPECT_EQ(alone.status, 1);
}

}  // namespace
}  // namespace pagesentry
