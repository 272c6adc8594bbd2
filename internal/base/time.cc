/*
 * Converts between Time values, RFC 3339 text and duration text using explicit integer calendar
 * arithmetic. fromUnix keeps nsec in the range 0..999999999, and formatting and subtraction rely
 * on that. formatUTC splits Unix seconds into a day number and a second of the day, then converts
 * the day with civilFromDays; parseRFC3339 goes the other way with daysFromCivil. Duration parsing
 * and formatting check every step against overflowing 64-bit nanoseconds.
 */
#include "internal/base/time.h"

#include <time.h>

#include <algorithm>
#include <limits>

#include "internal/base/quote.h"

namespace zskill::base {

namespace {

constexpr int64_t kNanosPerSec = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day is the last day of each year; an era is 400
  // years, or 146097 days. For 1970-01-01: y becomes 1969, era is 4, yoe is 369, doy is 306 and
  // doe is 135080, and 4*146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day;
};

Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // yoe counts the whole years within the era, and the three corrections remove the leap days.
  // Month and day then follow from the March-based day of the year, and the year goes up by one
  // for January and February.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned daysIn(unsigned month, int64_t year) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeap(year)) return 29;
  return kDays[month - 1];
}

void appendPadded(std::string& out, int64_t v, int width) {
  std::string digits = std::to_string(v < 0 ? -v : v);
  if (v < 0) out.push_back('-');
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

std::string formatUTC(const Time& t, bool withFraction) {
  // Integer division truncates toward zero, so a negative second count is moved into the previous
  // day. For example, -1 first gives days 0 and secs -1, then days -1 and secs 86399, which is
  // 1969-12-31T23:59:59.
  int64_t days = t.unixSec / 86400;
  int64_t secs = t.unixSec % 86400;
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  const Civil c = civilFromDays(days);
  std::string out;
  out.reserve(32);
  appendPadded(out, c.year, 4);
  out.push_back('-');
  appendPadded(out, c.month, 2);
  out.push_back('-');
  appendPadded(out, c.day, 2);
  out.push_back('T');
  appendPadded(out, secs / 3600, 2);
  out.push_back(':');
  appendPadded(out, secs / 60 % 60, 2);
  out.push_back(':');
  appendPadded(out, secs % 60, 2);
  if (withFraction && t.nsec != 0) {
    // All nine digits are filled from the right with leading zeros kept, then trailing zeros are
    // dropped. For example, 120000000 becomes "12".
    std::string frac(9, '0');
    int32_t n = t.nsec;
    for (int i = 8; i >= 0; --i, n /= 10) frac[i] = static_cast<char>('0' + n % 10);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out += frac;
  }
  out.push_back('Z');
  return out;
}

}  // namespace

Time Time::fromUnix(int64_t sec, int64_t nsec) {
  // Whole seconds held in nsec are moved into sec first, then a negative remainder borrows one
  // second. For example, (5, -1) becomes (4, 999999999).
  sec += nsec / kNanosPerSec;
  nsec %= kNanosPerSec;
  if (nsec < 0) {
    nsec += kNanosPerSec;
    sec -= 1;
  }
  return Time{sec, static_cast<int32_t>(nsec)};
}

Time Time::now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return fromUnix(ts.tv_sec, ts.tv_nsec);
}

int64_t Time::unixMilli() const { return unixSec * 1000 + nsec / 1'000'000; }

int64_t Time::unixNano() const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The bounds leave one second of headroom, so adding nsec (always below one second) to unixSec *
  // 10^9 cannot overflow. Outside these bounds the result saturates.
  if (unixSec > kMax / kNanosPerSec - 1) return kMax;
  if (unixSec < kMin / kNanosPerSec + 1) return kMin;
  return unixSec * kNanosPerSec + nsec;
}

Duration operator-(const Time& a, const Time& b) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The difference is computed in 128 bits, where the seconds term cannot overflow, and is then
  // clamped to the int64 range of Duration.
  const __int128 d = (static_cast<__int128>(a.unixSec) - b.unixSec) * kNanosPerSec + (a.nsec - b.nsec);
  if (d > kMax) return Duration(kMax);
  if (d < kMin) return Duration(kMin);
  return Duration(static_cast<int64_t>(d));
}

Time operator+(const Time& t, Duration d) {
  const int64_t n = d.count();
  return Time::fromUnix(t.unixSec + n / kNanosPerSec, static_cast<int64_t>(t.nsec) + n % kNanosPerSec);
}

std::string formatRFC3339Nano(const Time& t) { return formatUTC(t, true); }
std::string formatRFC3339(const Time& t) { return formatUTC(t, false); }

Result<Time> parseRFC3339(std::string_view s) {
  const std::string_view orig = s;
  auto bad = [&](std::string_view why) -> Result<Time> {
    return failf("parsing time {}: {}", quote(orig), why);
  };
  auto digitsAt = [&](std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length check comes first so that the fixed-position reads from s[4] through s[17] stay in
  // bounds. The year must be exactly four digits.
  if (s.size() < 19 || !digitsAt(0, 4, year) || s[4] != '-' || !digitsAt(5, 2, month) || s[7] != '-' ||
      !digitsAt(8, 2, day) || s[10] != 'T' || !digitsAt(11, 2, hour) || s[13] != ':' || !digitsAt(14, 2, minute) ||
      s[16] != ':' || !digitsAt(17, 2, second))
    return bad("want YYYY-MM-DDTHH:MM:SS followed by Z or an offset");
  if (month < 1 || month > 12) return bad("month out of range");
  if (day < 1 || static_cast<unsigned>(day) > daysIn(month, year)) return bad("day out of range");
  if (hour > 23) return bad("hour out of range");
  if (minute > 59) return bad("minute out of range");
  if (second > 59) return bad("second out of range");
  s.remove_prefix(19);

  int64_t nsec = 0;
  if (!s.empty() && s[0] == '.') {
    std::size_t n = 1;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    if (n == 1) return bad("fraction of a second without digits");
    int scale = 9;
    // At most nine digits are used and the rest are ignored; the value is then scaled up to
    // nanoseconds. For example, ".5" gives 5, then 500000000.
    for (std::size_t i = 1; i < n && scale > 0; ++i, --scale) nsec = nsec * 10 + (s[i] - '0');
    for (; scale > 0; --scale) nsec *= 10;
    s.remove_prefix(n);
  }

  int64_t offset = 0;
  if (s == "Z") {
    // UTC
  } else {
    int oh = 0, om = 0;
    if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || !digitsAt(1, 2, oh) || s[3] != ':' || !digitsAt(4, 2, om))
      return bad("want Z or a numeric offset such as +02:00 after the time of day");
    if (oh > 23 || om > 59) return bad("time zone offset out of range");
    offset = (oh * 60 + om) * 60;
    if (s[0] == '-') offset = -offset;
  }
  const int64_t days = daysFromCivil(year, month, day);
  // The offset is subtracted to reach UTC. For example, 10:43:57+02:00 loses 7200 seconds and
  // becomes 08:43:57Z.
  return Time::fromUnix(days * 86400 + hour * 3600 + minute * 60 + second - offset, nsec);
}

std::string formatDuration(Duration d) {
  const int64_t v = d.count();
  const bool neg = v < 0;
  // The magnitude is taken in unsigned arithmetic, so the most negative Duration can be negated
  // without overflow.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string rev;  // built backwards
  // fmtFrac takes prec low-order digits off u and writes them only from the first non-zero digit,
  // so trailing zeros disappear. It adds the point only when some digit was written, and whatever
  // is left in u is the whole part.
  auto fmtFrac = [&](int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const uint64_t digit = u % 10;
      print = print || digit != 0;
      if (print) rev.push_back(static_cast<char>('0' + digit));
      u /= 10;
    }
    if (print) rev.push_back('.');
  };
  auto fmtInt = [&](uint64_t x) {
    if (x == 0) {
      rev.push_back('0');
      return;
    }
    for (; x > 0; x /= 10) rev.push_back(static_cast<char>('0' + x % 10));
  };
  if (u < 1'000'000'000) {
    if (u == 0) return "0s";
    int prec = 0;
    rev.push_back('s');
    // Below one second the unit is the largest that fits. For example, 1100 ns uses µs: the three
    // fraction digits 100 become ".1", 1 is left as the whole part, and the reversed text reads
    // "1.1µs".
    if (u < 1'000) {
      rev.push_back('n');
    } else if (u < 1'000'000) {
      prec = 3;
      rev += "\xB5\xC2";  // "µ" backwards
    } else {
      prec = 6;
      rev.push_back('m');
    }
    fmtFrac(prec);
    fmtInt(u);
  } else {
    rev.push_back('s');
    // Nine fraction digits leave whole seconds in u. Seconds and minutes are then taken modulo 60,
    // and the hours keep whatever remains, with no upper limit.
    fmtFrac(9);
    fmtInt(u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      fmtInt(u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        fmtInt(u);
      }
    }
  }
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

Result<Duration> parseDuration(std::string_view text) {
  std::string_view s = text;
  auto invalid = [&]() -> Result<Duration> { return failf("invalid duration {}", quote(text)); };
  // The limit is 2^63, which is the magnitude of the most negative Duration. Positive results are
  // rejected at the end if they exceed 2^63 - 1.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Whole part.
    uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        if (overflow) continue;
        // Fraction digits that would overflow are still consumed but ignored. scale grows only
        // with the digits that are kept, so f / scale stays equal to the kept fraction.
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Each number needs at least one digit before or after the point, so ".s" fails.
    if (!pre && !post) return invalid();
    // Unit.
    std::size_t k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) ++k;
    // The unit runs up to the next digit or point, so "1h 30m" reads the unit "h " and "1e3s"
    // reads "e". An empty unit means the number ended the text or was followed directly by another
    // point.
    if (k == 0) return failf("missing unit in duration {}", quote(text));
    const std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = 0;
    if (u == "ns") unit = 1;
    else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") unit = 1'000;
    else if (u == "ms") unit = 1'000'000;
    else if (u == "s") unit = 1'000'000'000;
    else if (u == "m") unit = 60'000'000'000;
    else if (u == "h") unit = 3'600'000'000'000;
    else return failf("unknown unit {} in duration {}", quote(u), quote(text));
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // The fraction adds f * unit / scale in double precision. For example, "1.5h" gives
      // 3600000000000 + 5 * 360000000000 = 5400000000000.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  // Negating total in unsigned arithmetic and then casting gives the negative value. total may be
  // exactly 2^63 here, which becomes the most negative Duration.
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

}  // namespace zskill::base
