/*
 * Converts between Unix seconds with a UTC offset and RFC 3339 text by its own calendar
 * arithmetic, asking the C library only for the current time and zone. Formatting adds the offset,
 * splits the sum into days and seconds of the day and turns the days into a date; parsing runs the
 * same steps backwards and subtracts the offset.
 */
#include "base/time.h"

#include <cstdio>
#include <ctime>

namespace velk {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as part of the year before, so a year starts in March and the leap
  // day is its last. For 1970-01-01 y is 1969, doy 306 and doe 135080; 4 * 146097 + 135080 -
  // 719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reverses daysFromCivil; the divisions in yoe take out the leap days, so that a plain division by
// 365 finds the year.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Rounds down rather than toward zero, so times before 1970 get the earlier day: second -1 is day
// -1 with 86399 seconds left, 23:59:59.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

Time Now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm lt;
  time_t secs = ts.tv_sec;
  localtime_r(&secs, &lt);
  return Time{ts.tv_sec, static_cast<int32_t>(ts.tv_nsec), static_cast<int32_t>(lt.tm_gmtoff)};
}

std::string FormatRFC3339(const Time& t) {
  int64_t local = t.sec + t.offset;
  int64_t days = floorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  int64_t y;
  unsigned mo, d;
  civilFromDays(days, y, mo, d);
  char buf[64];
  snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), mo,
           d, static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
           static_cast<long long>(rem % 60));
  std::string out = buf;
  if (t.nsec) {
    char frac[16];
    // The zero padding keeps the place value: 5000000 ns is ".005000000", trimmed to ".005". As
    // nsec isn't 0 here, the trimming stops at a digit.
    snprintf(frac, sizeof frac, ".%09d", t.nsec);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (t.offset == 0) {
    out += 'Z';
  } else {
    int off = t.offset < 0 ? -t.offset : t.offset;
    snprintf(buf, sizeof buf, "%c%02d:%02d", t.offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
    out += buf;
  }
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return Err(ErrorKind::kInvalid,
               "parsing time \"" + std::string(s) + "\": invalid RFC 3339 time");
  };
  auto num = [&](size_t pos, size_t len, int64_t& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int64_t y, mo, d, h, mi, se;
  // The length test comes first because the separators are indexed directly; 20 is the 19
  // characters up to the seconds plus at least one for the zone.
  if (s.size() < 20 || !num(0, 4, y) || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' ||
      !num(8, 2, d) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' ||
      !num(14, 2, mi) || s[16] != ':' || !num(17, 2, se))
    return bad();
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return bad();
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read but dropped, not rounded. Shorter fractions are scaled up
      // below: ".5" becomes 500000000.
      if (digits < 9) nsec = nsec * 10 + (s[pos] - '0');
      ++digits, ++pos;
    }
    if (digits == 0) return bad();
    for (size_t k = digits; k < 9; ++k) nsec *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh, om;
    if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om))
      return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Text after the zone makes the whole input invalid.
  if (pos != s.size()) return bad();
  int64_t local = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                  h * 3600 + mi * 60 + se;
  return Time{local - offset, static_cast<int32_t>(nsec), static_cast<int32_t>(offset)};
}

std::string LocalClock() {
  time_t now = time(nullptr);
  struct tm lt;
  localtime_r(&now, &lt);
  char buf[16];
  snprintf(buf, sizeof buf, "%02d:%02d:%02d", lt.tm_hour, lt.tm_min, lt.tm_sec);
  return buf;
}

}  // namespace velk
