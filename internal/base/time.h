// Instants written and read as RFC 3339 text, and durations written and read as decimal numbers with unit suffixes
// ("1h30m", "1.5s", "500ms", "720h0m0s").
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace zskill::base {

using Duration = std::chrono::nanoseconds;

// An instant with nanosecond precision. The default value is the zero instant, 0001-01-01T00:00:00Z, which callers
// use for "no time".
struct Time {
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z in Unix seconds

  int64_t unixSec = kZeroUnix;
  int32_t nsec = 0;  // 0 .. 999999999

  // Normalises nsec into 0 .. 999999999.
  static Time fromUnix(int64_t sec, int64_t nsec);
  // The current wall-clock time.
  static Time now();

  bool isZero() const { return unixSec == kZeroUnix && nsec == 0; }
  // Milliseconds and nanoseconds since the Unix epoch (the latter saturates outside about 1678..2262).
  int64_t unixMilli() const;
  int64_t unixNano() const;

  friend auto operator<=>(const Time&, const Time&) = default;
};

// a - b, saturating at the limits of Duration.
Duration operator-(const Time& a, const Time& b);
Time operator+(const Time& t, Duration d);
inline Time operator-(const Time& t, Duration d) { return t + Duration(-d.count()); }

// UTC, "2026-08-20T08:43:57.123456789Z": up to nine fraction digits, trailing zeros dropped, no fraction when zero.
std::string formatRFC3339Nano(const Time& t);
// UTC to the second, "2026-08-20T08:43:57Z".
std::string formatRFC3339(const Time& t);

// "YYYY-MM-DDTHH:MM:SS", an optional fraction ("." and one or more digits; digits past the ninth are dropped), then
// "Z" or a numeric offset "+hh:mm"/"-hh:mm". Every field is range-checked (month 13, day 31 of April, hour 24,
// second 60 and offsets beyond 23:59 fail).
Result<Time> parseRFC3339(std::string_view text);

// Hours, minutes and seconds with the larger units left out when zero ("5m0s", "720h0m0s", "1.5s"); below one
// second the largest fitting unit of ms, µs and ns ("500ms", "1.2µs"); zero is "0s".
std::string formatDuration(Duration d);

// A signed sequence of decimal numbers, each with an optional fraction and a unit (ns, us, µs, μs, ms, s, m, h),
// such as "300ms", "-1.5h" or "2h45m"; "0" alone needs no unit. Values beyond the range of Duration fail.
Result<Duration> parseDuration(std::string_view text);

}  // namespace zskill::base
