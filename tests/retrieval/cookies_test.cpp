// The cookie store: storing (domain fit, attributes, replacing) and choosing (expiry,
// domain match, path prefix, order), and the HTTP date forms.
#include "retrieval/cookies.h"

#include <gtest/gtest.h>

#include <vector>

namespace pagesentry {
namespace {

using std::chrono::sys_days;
using namespace std::chrono;

const Seconds kNow = sys_days{year{2026} / 12 / 15} + hours{12};

TEST(CookieStore, StoresWhatFitsAndChoosesWhatMatches) {
  struct Row {
    const char* name;
    std::vector<const char*> set_cookies;  // received from `set_host`, in order
    const char* set_host;
    const char* host;  // then a request to host/target
    const char* target;
    const char* header;  // the Cookie value chosen
  };
  const Row rows[] = {
      {"no domain: the host as written",
       {"a=1; path=/"},
       "www.example.com",
       "WWW.Example.com",
       "/",
       "a=1"},
      {"no domain: not for other hosts",
       {"a=1; path=/"},
       "www.example.com",
       "example.com",
       "/",
       ""},
      {"dot domain fits the host without its first label",
       {"a=1; path=/; domain=.example.com"},
       "www.example.com",
       "img.example.com",
       "/",
       "a=1"},
      {"dot domain matches deeper names",
       {"a=1; path=/; domain=.example.com"},
       "www.example.com",
       "a.b.example.com",
       "/",
       "a=1"},
      {"dot domain never matches the bare name",
       {"a=1; path=/; domain=.example.com"},
       "www.example.com",
       "example.com",
       "/",
       ""},
      {"dot domain of two labels up is dropped",
       {"a=1; path=/; domain=.example.com"},
       "a.www.example.com",
       "a.www.example.com",
       "/",
       ""},
      {"domain without a dot must equal the host",
       {"a=1; path=/; domain=example.com"},
       "www.example.com",
       "www.example.com",
       "/",
       ""},
      {"domain fit is byte for byte",
       {"a=1; path=/; domain=WWW.example.com"},
       "www.example.com",
       "www.example.com",
       "/",
       ""},
      {"address host needs an equal domain",
       {"a=1; path=/; domain=.0.0.1", "b=2; path=/; domain=127.0.0.1"},
       "127.0.0.1",
       "127.0.0.1",
       "/",
       "b=2"},
      {"empty attribute values are ignored", {"a=1; path=/; domain="}, "h", "h", "/", "a=1"},
      {"no path: stored, never sent", {"a=1", "b=2; path="}, "h", "h", "/", ""},
      {"path is a prefix of the directory",
       {"a=1; path=/d", "b=2; path=/dir/", "c=3; path=/dir/page", "d=4; path=/Dir/"},
       "h",
       "h",
       "/dir/page?x=/y/",
       "b=2; a=1"},
      {"order by path, letter case ignored, ties in store order",
       {"a=1; path=/", "b=2; path=/B/", "c=3; path=/b/", "d=4; path=/"},
       "h",
       "h",
       "/b/",
       "c=3; a=1; d=4"},
      {"same name and domain replaces, whatever the path",
       {"a=1; path=/", "b=2; path=/", "A=3; path=/x/"},
       "h",
       "h",
       "/x/",
       "A=3; b=2"},
      {"empty values and secure cookies stay home",
       {"a=; path=/", "b=2; path=/; Secure"},
       "h",
       "h",
       "/",
       ""},
      {"blanks around items are dropped",
       {"  a = 1 ;  PATH = / ; Max-Age = 60 "},
       "h",
       "h",
       "/",
       "a=1"},
      {"expires in the past removes",
       {"a=1; path=/; expires=Sun, 06 Nov 1994 08:49:37 GMT"},
       "h",
       "h",
       "/",
       ""},
      {"expires wins over max-age",
       {"a=1; path=/; max-age=100; expires=Sun, 06 Nov 1994 08:49:37 GMT"},
       "h",
       "h",
       "/",
       ""},
      {"unreadable expires leaves max-age",
       {"a=1; path=/; expires=soon; max-age=100"},
       "h",
       "h",
       "/",
       "a=1"},
      {"max-age 0 removes", {"a=1; path=/; max-age=0"}, "h", "h", "/", ""},
      {"negative max-age is ignored", {"a=1; path=/; max-age=-1"}, "h", "h", "/", "a=1"},
      {"huge max-age does not wrap",
       {"a=1; path=/; max-age=99999999999999999999999"},
       "h",
       "h",
       "/",
       "a=1"},
  };
  for (const Row& row : rows) {
    CookieStore store;
    for (const char* value : row.set_cookies) store.Store(value, row.set_host, kNow);
    EXPECT_EQ(store.Choose(row.host, row.target, kNow), row.header) << row.name;
  }
}

TEST(CookieStore, ExpiryIsJudgedWhenChoosing) {
  CookieStore store;
  store.Store("a=1; path=/; max-age=10", "h", kNow);
  store.Store("b=2; path=/; expires=Tue, 15 Dec 2026 12:00:20 GMT", "h", kNow);
  EXPECT_EQ(store.Choose("h", "/", kNow + seconds{9}), "a=1; b=2");
  EXPECT_EQ(store.Choose("h", "/", kNow + seconds{10}), "b=2");
  EXPECT_EQ(store.Cookies().size(), 1u);  // expired ones are removed
  EXPECT_EQ(store.Choose("h", "/", kNow + seconds{20}), "");
  EXPECT_TRUE(store.Cookies().empty());
}

TEST(CookieStore, ReplacesByIdentityAmongManyAndAfterExpiry) {
  // A hostile server may set tens of thousands of cookies; each must still replace its
  // own kind, also once expired ones have been removed before it.
  CookieStore store;
  store.Store("short=1; path=/; max-age=5", "h", kNow);
  for (int i = 0; i < 20000; ++i) {
    store.Store("c" + std::to_string(i) + "=old; path=/", "h", kNow);
  }
  EXPECT_EQ(store.Choose("h", "/", kNow + seconds{5}).find("short="), std::string::npos);
  store.Store("C19999=new; path=/x/", "H", kNow);  // name and domain compared A-Z folded
  store.Store("c0=new; path=/", "h", kNow);
  ASSERT_EQ(store.Cookies().size(), 20000u);
  EXPECT_EQ(store.Cookies().front().value, "new");
  EXPECT_EQ(store.Cookies().back().name, "C19999");
  EXPECT_EQ(store.Cookies().back().path, "/x/");
}

TEST(ParseHttpDate, ReadsTheUsualForms) {
  const Seconds kSample = sys_days{year{1994} / 11 / 6} + hours{8} + minutes{49} + seconds{37};
  struct Row {
    const char* text;
    std::optional<Seconds> expected;
  };
  const Row rows[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kSample},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kSample},
      {"Sun Nov  6 08:49:37 1994", kSample},
      {"Sun, 06-Nov-1994 08:49:37 GMT", kSample},
      {"sun, 6 NOV 1994 8:49:37 utc", kSample},
      {"Thu, 01-Jan-70 00:00:00 GMT", sys_days{year{1970} / 1 / 1}},
      {"Fri, 01 Jan 2049 00:00:00 GMT", sys_days{year{2049} / 1 / 1}},
      {"Tue, 01-Jan-30 00:00:00 GMT", sys_days{year{2030} / 1 / 1}},
      {"Fri, 31 Dec 9999 23:59:59 GMT",
       sys_days{year{9999} / 12 / 31} + hours{23} + minutes{59} + seconds{59}},
      {"Mon, 31 Feb 2025 00:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 PST", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(ParseHttpDate(row.text), row.expected) << row.text;
}

}  // namespace
}  // namespace pagesentry
