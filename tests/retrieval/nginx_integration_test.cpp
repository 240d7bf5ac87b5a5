// The HTTP client against a real nginx on loopback: pages byte for byte under both body
// framings, failing statuses with their status lines, and one keep-alive connection carrying
// a run of checks, successful and failing, as nginx's access log records it.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/failures.h"
#include "base/memory_stream.h"
#include "retrieval/http_client.h"
#include "tests/retrieval/nginx_server.h"

namespace pagesentry {
namespace {

using namespace std::string_view_literals;
using tests::AccessLogEntry;
using tests::NginxServer;

// Bytes the checked pages hold: capitals, code page 932 text ("日本語" and a
// half-width katakana), a NUL, and all three line ends. None of it may be touched in transit.
constexpr std::string_view kPlainPage =
    "<HTML><HEAD><TITLE>plain</TITLE></HEAD>\r\n<BODY>\x93\xfa\x96\x7b\x8c\xea \xb1\n"
    "nul:\0:end\r</BODY></HTML>\r\n"sv;

// Large enough that the body arrives in many reads and outgrows any fixed buffer.
constexpr std::size_t kLargePageSize = 32u << 20;

// Deterministic HTML-like text of `size` bytes, lines of varying length. It holds no "<!--",
// so the SSI filter in front of /chunked/ passes it through unchanged.
std::string LargePage(std::size_t size) {
  std::string page;
  page.reserve(size);
  std::uint32_t state = 12345;
  while (page.size() < size) {
    state = state * 1664525u + 1013904223u;
    const std::uint32_t r = state >> 8;
    if (r % 61 == 0) {
      page += "\r\n";
    } else if (r % 17 == 0) {
      page += "<p class=\"x\">";
    } else {
      page += static_cast<char>('a' + r % 26);
    }
  }
  page.resize(size);
  return page;
}

// "" when equal; otherwise where they part (never the bytes: they may be tens of MB).
std::string Difference(std::string_view got, std::string_view want) {
  if (got == want) return "";
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return "got " + std::to_string(got.size()) + " bytes, want " + std::to_string(want.size()) +
         ", first difference at offset " + std::to_string(at);
}

class NginxIntegrationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      large_page_ = std::make_unique<std::string>(LargePage(kLargePageSize));
      server_ = std::make_unique<NginxServer>();
      server_->WritePage("plain.html", kPlainPage);
      server_->WritePage("large.html", *large_page_);
    } catch (const std::exception& e) {
      server_.reset();
      start_failure_ = e.what();
    }
  }
  // Stops nginx whatever the tests did: a failed assertion or an exception inside a test
  // ends only that test, and this still runs.
  static void TearDownTestSuite() {
    server_.reset();
    large_page_.reset();
  }
  // A missing nginx fails every test, loudly: CI installs it, so its absence is a fault.
  void SetUp() override {
    if (!server_) FAIL() << "cannot start nginx: " << start_failure_;
  }

  static std::unique_ptr<NginxServer> server_;
  static std::unique_ptr<std::string> large_page_;
  static std::string start_failure_;
};

std::unique_ptr<NginxServer> NginxIntegrationTest::server_;
std::unique_ptr<std::string> NginxIntegrationTest::large_page_;
std::string NginxIntegrationTest::start_failure_;

// How nginx framed a body, as its access log shows it.
enum class Framing { kContentLength, kChunked };

void ExpectFraming(const AccessLogEntry& entry, Framing framing, std::size_t size) {
  if (framing == Framing::kChunked) {
    EXPECT_EQ(entry.transfer_encoding, "chunked");
    EXPECT_EQ(entry.content_length, "-");
  } else {
    EXPECT_EQ(entry.transfer_encoding, "-");
    EXPECT_EQ(entry.content_length, std::to_string(size));
  }
}

TEST_F(NginxIntegrationTest, PagesArriveByteForByte) {
  struct Case {
    const char* name;
    const char* target;
    bool large;
    Framing framing;
  };
  const Case cases[] = {
      {"plain page", "/plain.html?case=plain", false, Framing::kContentLength},
      {"large page, Content-Length", "/large.html?case=length", true, Framing::kContentLength},
      {"large page, chunked", "/chunked/large.html?case=chunked", true, Framing::kChunked},
      {"plain page, chunked", "/chunked/plain.html?case=chunked", false, Framing::kChunked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string_view want = c.large ? std::string_view(*large_page_) : kPlainPage;
    HttpClient client(HttpClientOptions{});
    MemoryStream buffer;
    client.FetchPage(server_->Url(c.target), buffer);
    EXPECT_EQ(Difference(buffer.View(), want), "");
    EXPECT_EQ(buffer.Position(), buffer.Size());
    ExpectFraming(server_->WaitForLogEntry(c.target), c.framing, want.size());
  }
}

TEST_F(NginxIntegrationTest, FailingStatusesFailWithTheStatusLine) {
  struct Case {
    const char* target;
    int status;
    const char* status_line;
  };
  const Case cases[] = {
      {"/missing.html", 404, "HTTP/1.1 404 Not Found"},
      {"/redirect", 301, "HTTP/1.1 301 Moved Permanently"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpClient client(HttpClientOptions{});
    MemoryStream buffer;
    try {
      client.FetchPage(server_->Url(c.target), buffer);
      ADD_FAILURE() << "fetch succeeded";
    } catch (const EIdHTTPProtocolException& e) {
      EXPECT_EQ(e.Message(), c.status_line);
      EXPECT_EQ(e.ErrorCode(), c.status);
      EXPECT_STREQ(e.Kind(), "EIdHTTPProtocolException");
    }
  }
}

// Each exchange must leave the connection exactly at the next response: a failing status's
// body and a chunked body's last chunk and trailer read to the end, nothing read beyond.
TEST_F(NginxIntegrationTest, ChecksInARowShareOneKeepAliveConnection) {
  struct Step {
    const char* target;
    const char* failure;  // the status line, or nullptr for a page
  };
  const Step steps[] = {
      {"/plain.html?step=1", nullptr},
      {"/plain.html?step=2", nullptr},
      {"/missing.html?step=3", "HTTP/1.1 404 Not Found"},
      {"/chunked/large.html?step=4", nullptr},
      {"/redirect?step=5", "HTTP/1.1 301 Moved Permanently"},
      {"/large.html?step=6", nullptr},
      {"/plain.html?step=7", nullptr},
  };
  HttpClient client(HttpClientOptions{});
  long connection = -1;
  long request_number = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.target);
    MemoryStream buffer;
    if (s.failure == nullptr) {
      client.FetchPage(server_->Url(s.target), buffer);
      const std::string_view target = s.target;
      const std::string_view want =
          target.find("large") == target.npos ? kPlainPage : std::string_view(*large_page_);
      EXPECT_EQ(Difference(buffer.View(), want), "");
    } else {
      try {
        client.FetchPage(server_->Url(s.target), buffer);
        ADD_FAILURE() << "fetch succeeded";
      } catch (const EIdHTTPProtocolException& e) {
        EXPECT_EQ(e.Message(), s.failure);
      }
    }
    const AccessLogEntry entry = server_->WaitForLogEntry(s.target);
    if (connection < 0) connection = entry.connection;
    EXPECT_EQ(entry.connection, connection) << "a new connection was opened";
    EXPECT_EQ(entry.connection_requests, ++request_number);
  }
}

}  // namespace
}  // namespace pagesentry
