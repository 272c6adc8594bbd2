/*
 * Tests pin down the text forms and arithmetic of Time and Duration: RFC 3339 formatting and
 * parsing, saturating differences, and the duration grammar with its exact error messages.
 * Accepted inputs are checked by formatting them back and comparing the text.
 */
#include "internal/base/time.h"

#include <gtest/gtest.h>

#include <limits>

namespace zskill::base {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Time, FormatDropsTrailingZeros) {
  // The pre-epoch case checks the borrow into the previous day, and the 2000-02-29 case checks the
  // 400-year leap rule.
  const std::pair<Time, std::string> cases[] = {
      {Time::fromUnix(1787215437, 123456789), "2026-08-20T08:43:57.123456789Z"},
      {Time::fromUnix(1787215437, 120000000), "2026-08-20T08:43:57.12Z"},
      {Time::fromUnix(1787215437, 0), "2026-08-20T08:43:57Z"},
      {Time::fromUnix(0, 1), "1970-01-01T00:00:00.000000001Z"},
      {Time::fromUnix(-1, 0), "1969-12-31T23:59:59Z"},
      {Time::fromUnix(951782400, 0), "2000-02-29T00:00:00Z"},
      {Time{}, "0001-01-01T00:00:00Z"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(formatRFC3339Nano(t), want);
  // formatRFC3339 drops the fraction instead of rounding it, so .999999999 still prints as :57.
  EXPECT_EQ(formatRFC3339(Time::fromUnix(1787215437, 999999999)), "2026-08-20T08:43:57Z");
  EXPECT_TRUE(Time{}.isZero());
  EXPECT_FALSE(Time::fromUnix(0, 0).isZero());
}

TEST(Time, ParseAccepts) {
  // A tenth fraction digit is dropped. A negative offset such as -01:15 is added back, moving
  // 00:30 local time to 01:45 UTC.
  const std::pair<std::string, std::string> cases[] = {
      {"2026-08-20T08:43:57Z", "2026-08-20T08:43:57Z"},
      {"2026-08-20T08:43:57.5Z", "2026-08-20T08:43:57.5Z"},
      {"2026-08-20T08:43:57.123456789Z", "2026-08-20T08:43:57.123456789Z"},
      {"2026-08-20T08:43:57.1234567891Z", "2026-08-20T08:43:57.123456789Z"},
      {"2026-08-20T10:43:57+02:00", "2026-08-20T08:43:57Z"},
      {"2026-01-01T00:30:00-01:15", "2026-01-01T01:45:00Z"},
      {"2024-02-29T23:59:59.000Z", "2024-02-29T23:59:59Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& [in, want] : cases) {
    auto t = parseRFC3339(in);
    ASSERT_TRUE(t) << in << ": " << t.error().message();
    EXPECT_EQ(formatRFC3339Nano(*t), want) << in;
  }
  EXPECT_TRUE(parseRFC3339("0001-01-01T00:00:00Z")->isZero());
}

TEST(Time, ParseRejects) {
  // Each rejected input breaks one rule: a lower-case t or z, a missing zone, an out-of-range
  // field (including 29 February 2025), an empty fraction, an offset without its colon, trailing
  // text, or a date field that is too short.
  const std::string cases[] = {
      "",
      "2026-08-20",
      "2026-08-20 08:43:57Z",
      "2026-08-20t08:43:57Z",
      "2026-08-20T08:43:57",
      "2026-08-20T08:43:57z",
      "2026-13-01T00:00:00Z",
      "2026-00-01T00:00:00Z",
      "2026-01-32T00:00:00Z",
      "2026-04-31T00:00:00Z",
      "2025-02-29T00:00:00Z",
      "2026-01-01T24:00:00Z",
      "2026-01-01T00:60:00Z",
      "2026-01-01T00:00:60Z",
      "2026-01-01T00:00:00.Z",
      "2026-01-01T00:00:00+24:00",
      "2026-01-01T00:00:00+0200",
      "2026-01-01T00:00:00Z ",
      "26-01-01T00:00:00Z",
      "2026-1-01T00:00:00Z",
  };
  for (const auto& in : cases) {
    auto t = parseRFC3339(in);
    EXPECT_FALSE(t) << in;
    if (!t) {
      // Every failure, whatever its cause, starts with the same "parsing time" prefix followed by
      // the quoted input.
      EXPECT_TRUE(t.error().message().starts_with("parsing time \"")) << t.error().message();
    }
  }
}

TEST(Time, Arithmetic) {
  const Time a = Time::fromUnix(100, 500);
  const Time b = Time::fromUnix(99, 999999999);
  // a - b is 100.000000500 minus 99.999999999, which is 501 ns. Adding that back to b must give a
  // exactly, which depends on fromUnix carrying into the seconds.
  EXPECT_EQ((a - b).count(), 501);
  EXPECT_EQ((b - a).count(), -501);
  EXPECT_EQ(b + nanoseconds(501), a);
  EXPECT_EQ(a - nanoseconds(501), b);
  EXPECT_LT(b, a);
  // 2^40 seconds after the zero instant is far beyond what int64 nanoseconds can hold, so the
  // difference saturates at the maximum.
  EXPECT_EQ((Time::fromUnix(1LL << 40, 0) - Time{}).count(), std::numeric_limits<int64_t>::max());
  // 2345678 ns truncates to 2 ms, so 1 s plus that gives 1002.
  EXPECT_EQ(Time::fromUnix(1, 2345678).unixMilli(), 1002);
}

TEST(Duration, Format) {
  // The int64 limits check that the most negative value formats without overflow, since its
  // magnitude is one more than the maximum.
  const std::pair<nanoseconds, std::string> cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\xC2\xB5s"},
      {milliseconds(500), "500ms"},
      {nanoseconds(2200000), "2.2ms"},
      {milliseconds(1500), "1.5s"},
      {minutes(5), "5m0s"},
      {hours(1), "1h0m0s"},
      {hours(720), "720h0m0s"},
      {hours(1) + minutes(30) + milliseconds(1), "1h30m0.001s"},
      {-minutes(5), "-5m0s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(formatDuration(d), want);
}

TEST(Duration, Parse) {
  // "0.0000000001s" has a fraction smaller than one nanosecond, so it truncates to zero. The two
  // int64 limits in nanoseconds mark the edges of the accepted range.
  const std::pair<std::string, nanoseconds> ok[] = {
      {"0", nanoseconds(0)},
      {"+0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"0s", nanoseconds(0)},
      {"24h", hours(24)},
      {"720h", hours(720)},
      {"1h30m", hours(1) + minutes(30)},
      {"1.5h", hours(1) + minutes(30)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"-1.5s", -milliseconds(1500)},
      {"300ms", milliseconds(300)},
      {"1us", nanoseconds(1000)},
      {"1\xC2\xB5s", nanoseconds(1000)},
      {"1\xCE\xBCs", nanoseconds(1000)},
      {"10ns", nanoseconds(10)},
      {"1h1m1s1ms1us1ns", nanoseconds(3661001001001)},
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<int64_t>::min())},
      {"0.0000000001s", nanoseconds(0)},
  };
  for (const auto& [in, want] : ok) {
    auto d = parseDuration(in);
    ASSERT_TRUE(d) << in << ": " << d.error().message();
    EXPECT_EQ(*d, want) << in;
  }
  // "9223372036854775808ns" is accepted only with a minus sign, and "3000000h" overflows when
  // multiplied by its unit. "1h 30m" and "1e3s" show the unit running up to the next digit.
  const std::pair<std::string, std::string> bad[] = {
      {"", R"(invalid duration "")"},
      {"-", R"(invalid duration "-")"},
      {"1", R"(missing unit in duration "1")"},
      {"1d", R"(unknown unit "d" in duration "1d")"},
      {".s", R"(invalid duration ".s")"},
      {"s", R"(invalid duration "s")"},
      {"1h 30m", R"(unknown unit "h " in duration "1h 30m")"},
      {"9223372036854775808ns", R"(invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(invalid duration "3000000h")"},
      {"1e3s", R"(unknown unit "e" in duration "1e3s")"},
  };
  for (const auto& [in, want] : bad) {
    auto d = parseDuration(in);
    ASSERT_FALSE(d) << in;
    EXPECT_EQ(d.error().message(), want);
  }
}

}  // namespace
}  // namespace zskill::base
