// A point in time with the UTC offset it was recorded in, written as RFC 3339.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velk {

struct Time {
  // Seconds since the Unix epoch; the zero value is 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroSec = -62135596800;
  int64_t sec = kZeroSec;
  int32_t nsec = 0;
  int32_t offset = 0;  // seconds east of UTC

  bool IsZero() const { return sec == kZeroSec && nsec == 0; }
  // Nanoseconds since the epoch (comparisons, durations).
  __int128 Nanos() const { return static_cast<__int128>(sec) * 1000000000 + nsec; }
  bool operator==(const Time& o) const { return sec == o.sec && nsec == o.nsec; }
  auto operator<=>(const Time& o) const { return Nanos() <=> o.Nanos(); }
  bool SameAs(const Time& o) const { return *this == o && offset == o.offset; }
};

// The current time in the local zone.
Time Now();
// RFC 3339 with up to nine fractional digits (trailing zeros dropped), "Z" for UTC.
std::string FormatRFC3339(const Time& t);
// Parses RFC 3339 (fraction optional, "Z" or ±hh:mm), keeping the offset.
Result<Time> ParseRFC3339(std::string_view s);
// "15:04:05" of the local time of day, for log lines.
std::string LocalClock();

}  // namespace velk
