// Calendar arithmetic and tz helpers shared by the time sources.
#pragma once

#include <cstdint>

#include "platform/time/qtime.h"

namespace qtime {

using i64 = std::int64_t;

inline constexpr i64 SECS_PER_DAY = 86400;
inline constexpr i64 MIN_UNIX = (i64{TIMEDATE_JDN_MIN} - TIMEDATE_JDN_1970) * SECS_PER_DAY;
inline constexpr i64 MAX_UNIX =
    (i64{TIMEDATE_JDN_MAX} - TIMEDATE_JDN_1970) * SECS_PER_DAY + SECS_PER_DAY - 1;

enum class Kind { Invalid, Full, TimeOnly, DateOnly };
Kind classify(const TIMEDATE& td);

// Floor division and modulo (divisor > 0).
inline i64 floor_div(i64 a, i64 b) { return a / b - ((a % b != 0) && (a < 0)); }
inline i64 floor_mod(i64 a, i64 b) { return a - floor_div(a, b) * b; }

bool leap_year(i64 y);
int days_in_month(i64 y, int m);
bool valid_ymd(i64 y, int m, int d);
// Julian day number of a proleptic Gregorian date (|y| below a few million).
i64 julian_day(i64 y, int m, int d);
void civil_from_julian(i64 jdn, i64* y, int* m, int* d);
// 1 = Sunday .. 7 = Saturday.
inline int weekday_of(i64 jdn) { return static_cast<int>(floor_mod(jdn + 1, 7)) + 1; }

// Seconds of the Unix time scale of a full value (hundredths dropped) and back.
inline i64 unix_seconds(const TIMEDATE& td) {
  return (i64{td.date} - TIMEDATE_JDN_1970) * SECS_PER_DAY + td.time / 100;
}
// False when out of range. hundredth 0..99.
bool from_unix_seconds(i64 secs, int hundredth, TIMEDATE* out);

// Sets up the system tz for the calls below: once, and again only when TZ has changed since.
// (tzset itself reads the zone file again on every call.)
void zone_setup();
// UTC offset (seconds east) and DST flag of the system tz at a Unix time.
bool system_offset(i64 utc, long* gmtoff, int* isdst);
// UTC instant of a local time (local seconds on the Unix scale) in the system tz. Of two
// instants prefer the one whose DST flag is prefer_dst (0/1), else (or with -1) the earlier;
// in a gap take the offset in effect before it.
bool system_local_to_utc(i64 local, int prefer_dst, i64* utc);

// Fills year .. second and weekday of t from local seconds.
void split_local(i64 local, TimeParts* t);
// Platform zone value of a standard offset (seconds east; truncated to minutes) and back
// (minutes east). unpack_zone fails for a malformed value.
int pack_zone(long std_offset_seconds);
bool unpack_zone(int zone, int* east_minutes);

}  // namespace qtime
