// The cookie store: storing (domain fit, attributes, replacing, what a hostile server may
// not set, the bounds and eviction) and choosing (expiry, domain match, path prefix,
// order), and the HTTP date forms.
#include "retrieval/cookies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pagesentry {
namespace {

using std::chrono::sys_days;
using namespace std::chrono;
using namespace std::string_literals;

// Stores Set-Cookie values in a CookieStore, then checks either the Cookie value chosen for a
// request or the list of cookies held, and tests the date parser by itself. Time is passed into
// each call and counted from this fixed noon, so no result depends on the real clock. Choose
// changes the store: it removes expired cookies and marks those it sends as used, which later
// decides who is evicted. The order of calls within a test therefore matters.
const Seconds kNow = sys_days{year{2026} / 12 / 15} + hours{12};

TEST(CookieStore, StoresWhatFitsAndChoosesWhatMatches) {
  struct Row {
    const char* name;
    // Held as std::string so that a value can contain a NUL byte; the row with control bytes needs
    // the s suffix for this, as a plain literal would end at the NUL.
    std::vector<std::string> set_cookies;  // received from `set_host`, in order
    const char* set_host;
    const char* host;  // then a request to host/target
    const char* target;
    const char* header;  // the Cookie value chosen
  };
  // For the target /dir/page?x=/y/ the query is cut off and the directory is /dir/. The paths /d
  // and /dir/ are prefixes of it, /dir/page is not, and /Dir/ differs in letter case; the deeper
  // path goes first, giving "b=2; a=1". Letter case counts when a path is matched, but not when
  // names are compared for replacing.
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

      // What a hostile server may not set.
      {"control bytes in a name or value ignore the cookie",
       {"a=1\rX-Injected: yes\0z; path=/"s, "b\x01=2; path=/", "c=\x7f; path=/", "d=\n; path=/",
        "e=1\t2; path=/", "\x1f=5; path=/", "f=\x80\x81 ok; path=/"},
       "h",
       "h",
       "/",
       "f=\x80\x81 ok"},
      {"control bytes in attributes are no name or value",
       {"a=1; path=/; x=\r\n"},
       "h",
       "h",
       "/",
       "a=1"},
      {"public suffix of two labels",
       {"a=1; path=/; domain=.co.jp", "b=2; path=/; domain=.example.co.jp"},
       "evil.co.jp",
       "bank.co.jp",
       "/",
       ""},
      {"public suffix is judged without regard to case or a trailing dot",
       {"a=1; path=/; domain=.CO.JP", "b=2; path=/; domain=.co.jp."},
       "evil.CO.JP",
       "bank.co.jp",
       "/",
       ""},
      {"top-level and private suffixes",
       {"a=1; path=/; domain=.com", "b=2; path=/; domain=.github.io"},
       "example.com",
       "other.com",
       "/",
       ""},
      {"an unknown top-level name is a suffix too",
       {"a=1; path=/; domain=.internal"},
       "www.internal",
       "mail.internal",
       "/",
       ""},
      {"a registrable domain below a suffix is fine",
       {"a=1; path=/; domain=.example.co.jp"},
       "www.example.co.jp",
       "img.example.co.jp",
       "/",
       "a=1"},
      {"a suffix that is the host itself stays with the host",
       {"a=1; path=/; domain=github.io", "b=2; path=/"},
       "github.io",
       "github.io",
       "/",
       "a=1; b=2"},
      {"address written short: no dot domain",
       {"a=1; path=/; domain=.1", "b=2; path=/"},
       "127.1",
       "127.0.1",
       "/",
       ""},
      {"address written in octal and hexadecimal: no dot domain",
       {"a=1; path=/; domain=.0.0.1", "b=2; path=/; domain=.1"},
       "0177.0.0.1",
       "0x7f.0.0.1",
       "/",
       ""},
      {"an address domain-matches nothing but itself",
       {"a=1; path=/; domain=.0.1"},
       "x.0.1",
       "127.0.1",
       "/",
       ""},
      {"an address in any form may name itself",
       {"a=1; path=/; domain=0x7f.1"},
       "0x7f.1",
       "0X7F.1",
       "/",
       "a=1"},
  };
  for (const Row& row : rows) {
    // A new store for each row, so that cookies of one row can neither replace nor join those of
    // another.
    CookieStore store;
    for (const std::string& value : row.set_cookies) store.Store(value, row.set_host, kNow);
    EXPECT_EQ(store.Choose(row.host, row.target, kNow), row.header) << row.name;
  }
}

TEST(CookieStore, ExpiryIsJudgedWhenChoosing) {
  CookieStore store;
  // Lapses at kNow + 10 s, ten seconds before the second cookie, whose date is kNow + 20 s.
  store.Store("a=1; path=/; max-age=10", "h", kNow);
  store.Store("b=2; path=/; expires=Tue, 15 Dec 2026 12:00:20 GMT", "h", kNow);
  EXPECT_EQ(store.Choose("h", "/", kNow + seconds{9}), "a=1; b=2");
  // The moment of expiry already counts as expired: at 9 s the cookie is sent, at exactly 10 s it
  // is not.
  EXPECT_EQ(store.Choose("h", "/", kNow + seconds{10}), "b=2");
  EXPECT_EQ(store.Cookies().size(), 1u);  // expired ones are removed
  EXPECT_EQ(store.Choose("h", "/", kNow + seconds{20}), "");
  EXPECT_TRUE(store.Cookies().empty());
}

// "c<i>=<i>; path=/n/" for i in [from, to), set by `host`.
void StoreNumbered(CookieStore& store, int from, int to, const std::string& host, Seconds now) {
  for (int i = from; i < to; ++i) {
    // The path /n/ keeps these cookies out of requests for other paths, so such a request does not
    // mark them as used.
    store.Store("c" + std::to_string(i) + "=" + std::to_string(i) + "; path=/n/", host, now);
  }
}

// Lists names in the store's own order, in which a replaced cookie keeps its place and a new one
// goes to the end.
std::vector<std::string> Names(const CookieStore& store) {
  std::vector<std::string> names;
  for (const Cookie& c : store.Cookies()) names.push_back(c.name);
  return names;
}

// Takes the same half-open range as StoreNumbered, so equal arguments give the names that call
// stored.
std::vector<std::string> Numbered(int from, int to) {
  std::vector<std::string> names;
  for (int i = from; i < to; ++i) names.push_back("c" + std::to_string(i));
  return names;
}

TEST(CookieStore, HoldsAtMostFiftyADomainTheLeastRecentlyUsedGoingFirst) {
  CookieStore store;
  // Fills the domain exactly to its limit without evicting anything.
  StoreNumbered(store, 0, kMaxCookiesPerDomain, "h", kNow);
  // Replacing adds nothing; a cookie sent with a request counts as used.
  store.Store("C0=new; path=/n/", "H", kNow);  // name and domain compared A-Z folded
  // Replaces the earlier c1 although the path differs, and so moves it to a path none of the
  // others match.
  store.Store("c1=x; path=/only/", "h", kNow);
  // Only c1 is sent and counts as used. All calls happen at kNow, so recency has to come from the
  // order of calls, not from the clock.
  EXPECT_EQ(store.Choose("h", "/only/", kNow), "c1=x");
  ASSERT_EQ(store.Cookies().size(), kMaxCookiesPerDomain);
  EXPECT_EQ(store.Cookies().front().value, "new");  // replaced in place

  // Two more: c2 and c3 were used least recently.
  StoreNumbered(store, 100, 102, "h", kNow);
  // c0 is now listed as C0, since replacing took over the new spelling of the name. With c4 to c49
  // and the two new cookies the list is again 50 long.
  std::vector<std::string> expected = {"C0", "c1"};
  for (const std::string& name : Numbered(4, kMaxCookiesPerDomain)) expected.push_back(name);
  expected.push_back("c100");
  expected.push_back("c101");
  EXPECT_EQ(Names(store), expected);

  // Another domain has a count of its own.
  store.Store("a=1; path=/", "other", kNow);
  // One more than the limit in total: the cookie for "other" pushed out none of those held for
  // "h".
  EXPECT_EQ(store.Cookies().size(), kMaxCookiesPerDomain + 1);
}

TEST(CookieStore, EvictsExpiredCookiesBeforeLiveOnes) {
  CookieStore store;
  store.Store("short=1; path=/n/; max-age=5", "h", kNow);
  // Starts at 1 because "short" already takes one place: 1 + 49 fills the domain.
  StoreNumbered(store, 1, kMaxCookiesPerDomain, "h", kNow);
  // At kNow + 5 s "short" has just expired and gives up its place, so c1 to c49 all stay beside
  // c100.
  store.Store("c100=1; path=/", "h", kNow + seconds{5});
  std::vector<std::string> expected = Numbered(1, kMaxCookiesPerDomain);
  expected.push_back("c100");
  EXPECT_EQ(Names(store), expected);

  // A cookie that arrives expired removes its kind and takes no room.
  store.Store("c1=gone; path=/; max-age=0", "h", kNow + seconds{5});
  store.Store("c2=gone; path=/; expires=Sun, 06 Nov 1994 08:49:37 GMT", "h", kNow);
  store.Store("new=1; path=/; max-age=0", "h", kNow);
  // c1 and c2 are gone, although the removing cookies named another path, and "new" was never
  // held: 50 - 2 = 48.
  EXPECT_EQ(store.Cookies().size(), kMaxCookiesPerDomain - 2);
  EXPECT_EQ(store.Cookies().front().name, "c3");
}

TEST(CookieStore, HoldsAtMostThreeThousandInAll) {
  CookieStore store;
  // Two hosts more than fit: 3000 / 50 + 2 = 62 hosts, setting 3100 cookies.
  constexpr int kHosts = static_cast<int>(kMaxCookies / kMaxCookiesPerDomain) + 2;
  // Each host stays within its own limit, so what is evicted here goes because of the total alone.
  for (int host = 0; host < kHosts; ++host) {
    StoreNumbered(store, 0, kMaxCookiesPerDomain, "h" + std::to_string(host), kNow);
  }
  const std::vector<Cookie> held = store.Cookies();
  // Stops the test on a wrong size before the first and last cookies are looked at.
  ASSERT_EQ(held.size(), kMaxCookies);
  // The two hosts that set theirs first have lost them all.
  EXPECT_EQ(held.front().domain, "h2");
  EXPECT_EQ(held.back().domain, "h" + std::to_string(kHosts - 1));
  // Asks the store itself as well as the list: h0 has nothing left to send, while h2, the oldest
  // host still held, does.
  EXPECT_EQ(store.Choose("h0", "/n/", kNow), "");
  EXPECT_NE(store.Choose("h2", "/n/", kNow), "");
}

TEST(CookieStore, IgnoresCookiesOverFourKibibytes) {
  // Builds a cookie of exactly the given size by padding its value. The text around the value is
  // 10 bytes, so a size below 10 would wrap the unsigned subtraction.
  const auto cookie = [](std::size_t size) {
    std::string value = "a=; path=/";
    value.insert(2, size - value.size(), 'v');
    return value;
  };
  CookieStore store;
  store.Store(cookie(kMaxCookieBytes), "h", kNow);
  // One byte too long, and renamed from a to b at the same length. Under the name a, a wrongly
  // accepted cookie would replace the first and the count would still be one.
  store.Store("b" + cookie(kMaxCookieBytes + 1).substr(1), "h", kNow);
  ASSERT_EQ(store.Cookies().size(), 1u);
  EXPECT_EQ(store.Cookies()[0].name, "a");
  // The limit covers the whole text with its attributes, so the longest value here is 10 bytes
  // shorter.
  EXPECT_EQ(store.Cookies()[0].value.size(), kMaxCookieBytes - 10);
}

TEST(ParseHttpDate, ReadsTheUsualForms) {
  // The one moment that the first five rows write in different forms.
  const Seconds kSample = sys_days{year{1994} / 11 / 6} + hours{8} + minutes{49} + seconds{37};
  struct Row {
    const char* text;
    // No value means that the text is refused as a date.
    std::optional<Seconds> expected;
  };
  // Years of two digits land in either century: 94 and 70 become 1994 and 1970, 30 becomes 2030.
  // Days and hours may have one digit, and letter case does not matter. 31 Feb is refused, not
  // carried over into March, and a zone such as PST is refused, not converted.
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
  // The date text itself labels a failure, so these rows need no name.
  for (const Row& row : rows) EXPECT_EQ(ParseHttpDate(row.text), row.expected) << row.text;
}

}  // namespace
}  // namespace pagesentry
