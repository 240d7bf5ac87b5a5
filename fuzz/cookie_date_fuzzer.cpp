// The HTTP date reader of cookie expiry from any bytes. A date it reads must be a real
// moment of the years 0-9999 and must read back the same when written in each of the
// forms the reader accepts; letter case and a further "GMT" never change what it reads.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "retrieval/cookies.h"

namespace pagesentry {
namespace {

using namespace std::chrono;

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Parts {
  int year, month, day, weekday, hour, minute, second;
};

Parts Split(Seconds t) {
  const sys_days day_point = floor<days>(t);
  const year_month_day date{day_point};
  const hh_mm_ss<seconds> time{t - day_point};
  return {static_cast<int>(date.year()),
          static_cast<int>(static_cast<unsigned>(date.month())),
          static_cast<int>(static_cast<unsigned>(date.day())),
          static_cast<int>(weekday{day_point}.c_encoding()),
          static_cast<int>(time.hours().count()),
          static_cast<int>(time.minutes().count()),
          static_cast<int>(time.seconds().count())};
}

std::string Format(const char* format, const Parts& p, bool long_day, int year_value) {
  char text[96];
  const char* day_name = long_day ? kLongDays[p.weekday] : kDays[p.weekday];
  std::snprintf(text, sizeof text, format, day_name, p.day, kMonths[p.month - 1], year_value,
                p.hour, p.minute, p.second);
  return text;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

}  // namespace
}  // namespace pagesentry

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pagesentry;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<Seconds> date = ParseHttpDate(text);
  FUZZ_CHECK(ParseHttpDate(Upper(text)) == date);
  if (!date) return 0;
  FUZZ_CHECK(ParseHttpDate(std::string(text) + " GMT") == date);

  const Parts p = Split(*date);
  FUZZ_CHECK(p.year >= 0 && p.year <= 9999);
  // RFC 1123, the Netscape cookie form, asctime and, for the years it can write, RFC 850.
  FUZZ_CHECK(ParseHttpDate(Format("%s, %02d %s %04d %02d:%02d:%02d GMT", p, false, p.year)) ==
             date);
  FUZZ_CHECK(ParseHttpDate(Format("%s, %02d-%s-%04d %02d:%02d:%02d GMT", p, false, p.year)) ==
             date);
  char asctime_form[64];
  std::snprintf(asctime_form, sizeof asctime_form, "%s %s %2d %02d:%02d:%02d %04d",
                kDays[p.weekday], kMonths[p.month - 1], p.day, p.hour, p.minute, p.second, p.year);
  FUZZ_CHECK(ParseHttpDate(asctime_form) == date);
  if (p.year >= 1970 && p.year <= 2069) {
    FUZZ_CHECK(ParseHttpDate(
                   Format("%s, %02d-%s-%02d %02d:%02d:%02d GMT", p, true, p.year % 100)) == date);
  }
  return 0;
}
