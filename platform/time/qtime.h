// Platform time: the 8-byte time value TIMEDATE, broken-down time, text conversion, the
// millisecond tick count.
//
// TIMEDATE format (our own; it is stored as-is in shared records and in time items):
//   time  time of day in hundredths of a second since midnight, 0..8639999,
//               or TIMEDATE_NO_TIME (0xFFFFFFFF): no time, the value is a date only.
//   date  date as a Julian day number (JDN 2440588 = 1970-01-01, JDN 2451545 =
//               2000-01-01; proleptic Gregorian calendar), or TIMEDATE_NO_DATE (0xFFFFFFFF): no date,
//               the value is a time of day only.
// A full value (both words set) is an instant in UTC: date is the UTC date and
// time the time since UTC midnight. So Unix seconds = (date - 2440588) * 86400 +
// time / 100. Full values compare chronologically by (date, time).
// Wildcard values float: a time-only value is a wall-clock time of day (as in the setting
// "daily at 02:00") and a date-only value a calendar date; neither is moved by a time zone.
// Dates run from 0001-01-01 (JDN 1721426) to 9999-12-31 (JDN 5373484) in UTC; a value with
// both words wildcard, a word out of range or an all-zero value is not a valid time.
//
// Local time is that of the system's tz database for the TZ environment variable, re-read by
// every local conversion (tzset), so a change of TZ takes effect at the next call.
//
// Every function checks its arguments: a null pointer or a missing argument gives
// ERR_BAD_ARGUMENT; an invalid value, text or field, a wildcard value where a full time is
// needed, or a result outside the range gives ERR_TIME_CONVERT. On failure outputs are left
// unchanged (except text buffers, which then hold the empty text). All functions are
// thread-safe (localtime_r-style calls, no static buffers).
#pragma once

#include <ctime>

#include "platform/common/qtypes.h"
#include "platform/common/status.h"

#pragma pack(push, 1)
struct TIMEDATE {
  u32 time;  // hundredths of a second since midnight, or TIMEDATE_NO_TIME
  u32 date;  // Julian day number, or TIMEDATE_NO_DATE
};
#pragma pack(pop)
static_assert(sizeof(TIMEDATE) == 8, "TIMEDATE is 8 bytes");

inline constexpr u32 TIMEDATE_NO_TIME = 0xFFFFFFFF;  // time: no time of day (date-only value)
inline constexpr u32 TIMEDATE_NO_DATE = 0xFFFFFFFF;  // date: no date (time-only value)
inline constexpr u32 TIMEDATE_HUNDREDTHS_PER_DAY = 8640000;
inline constexpr u32 TIMEDATE_JDN_1970 = 2440588;     // 1970-01-01
inline constexpr u32 TIMEDATE_JDN_MIN = 1721426;      // 0001-01-01
inline constexpr u32 TIMEDATE_JDN_MAX = 5373484;      // 9999-12-31
// The earliest and the latest full time: 0001-01-01 00:00:00.00 and 9999-12-31 23:59:59.99 UTC.
inline constexpr TIMEDATE TIMEDATE_EARLIEST{0, TIMEDATE_JDN_MIN};
inline constexpr TIMEDATE TIMEDATE_LATEST{TIMEDATE_HUNDREDTHS_PER_DAY - 1, TIMEDATE_JDN_MAX};
// Longest text of TimeToText, without the terminating NUL.
inline constexpr u16 TIMEDATE_TEXT_MAX = 80;

// Broken-down time and its platform value.
//   year (full, e.g. 2026), month 1-12, day 1-31, weekday 1 = Sunday .. 7 = Saturday,
//   hour 0-23, minute 0-59, second 0-59, hundredth 0-99.
//   dst: 1 when daylight-saving time is in effect, else 0.
//   zone: the platform zone value, counted WEST of UTC and packed as hours + 100 x minutes
//     of the standard (non-DST) offset: with m = standard offset in minutes east of UTC,
//     zone = -(m / 60 + (m % 60) * 100) (truncating division). Examples: UTC 0, Berlin -1,
//     New York 5, India (+05:30) -3005, Newfoundland (-03:30) 3003.
//   The actual offset east of UTC in minutes is
//     sign(-zone) * ((|zone| % 100) * 60 + |zone| / 100) + 60 * dst.
//   Conversions from the tz database set zone = (actual offset - 60 * dst), so zone and dst
//   always give back the actual offset (also in zones whose DST shift is not one hour).
//   Offsets with seconds (local mean time before ~1900) are truncated to the minute in zone.
//   GM: the platform value (UTC).
struct TimeParts {
  int year;
  int month;
  int day;
  int weekday;
  int hour;
  int minute;
  int second;
  int hundredth;
  int dst;
  int zone;
  TIMEDATE gmt;
};

// Current time (UTC, to the hundredth). A null pointer is ignored.
void TimeNow(TIMEDATE* retTime);
// The earliest and latest time (TIMEDATE_EARLIEST, TIMEDATE_LATEST).
TIMEDATE TimeEarliest();
TIMEDATE TimeLatest();
// True when the value is valid (full, time-only or date-only).
bool TimeIsValid(const TIMEDATE* td);
// True for a valid full value (a date and a time).
bool TimeIsFull(const TIMEDATE* td);

// Adjusts a value. The calendar parts (years, months, days) are applied first, in local
// time: the local date moves and the local time of day stays (so "+1 day" over a DST change
// is 23 or 25 hours). Years and months move the month; a day beyond the end of the new month
// is clamped to its last day (Jan 31 + 1 month = Feb 28/29; Feb 29 + 1 year = Feb 28). A
// local time that does not exist on the new date (in a DST gap) moves forward by the gap; an
// ambiguous one keeps the DST flag the value had. Then the clock parts (hours, minutes,
// seconds) are added as elapsed time. All amounts may be negative.
// A date-only value takes only calendar parts (local time is not involved); a time-only
// value only clock parts, wrapping round midnight. Other combinations give ERR_TIME_CONVERT.
QSTATUS TimeAdjust(TIMEDATE* td, int seconds, int minutes, int hours, int days, int months,
                      int years);
// Adds elapsed hundredths of a second (negative allowed). A time-only value wraps round
// midnight; a date-only value gives ERR_TIME_CONVERT.
QSTATUS TimeDateIncrement(TIMEDATE* td, i32 hundredths);
// -1, 0 or 1 as t1 is before, equal to or after t2, by (date, time) as unsigned
// numbers: chronological for full values; time-only values (TIMEDATE_NO_DATE) sort after every date and
// among themselves by time; a date-only value after every time of its day. A null pointer
// sorts before every value (two nulls are equal). Invalid values are compared the same way.
int TimeCompare(const TIMEDATE* t1, const TIMEDATE* t2);
// t1 - t2 in whole seconds (truncated toward zero), clamped to the i32 range (the full
// range of TIMEDATE spans more than 68 years). Both time-only: difference of the times of day;
// both date-only: of the dates. A null, invalid or mixed pair gives 0.
i32 TimeDifference(const TIMEDATE* t1, const TIMEDATE* t2);

// Fills year .. zone with the local time (system tz) of GM. A time-only GM stands for that
// wall-clock time today: the date fields get today's local date and dst/zone those in effect
// then, GM itself is left unchanged (TimeLocalToGmt then gives the full value of today at that
// local time). A date-only GM gives ERR_TIME_CONVERT.
QSTATUS TimeGmtToLocal(TimeParts* t);
// Fills year .. hundredth and weekday from GM in the zone and dst given in t (zone 0 and dst 0
// give UTC). GM must be full.
QSTATUS TimeGmtToLocalZone(TimeParts* t);
// GMT broken-down: sets zone and dst to 0 and fills the fields from GM. GM must be full.
QSTATUS TimeGmtToParts(TimeParts* t);
// Fills GM (and weekday) from year .. hundredth in the zone and dst given in t (the tz
// database is not consulted: pass the zone and dst that TimeGmtToLocal gave, or an explicit
// zone such as one read from a mail header). year 0..10000 is accepted when the UTC result
// is in range. year, month and day all 0 make a time-only value (zone and dst ignored).
QSTATUS TimeLocalToGmt(TimeParts* t);
// Like TimeLocalToGmt but the zone and DST come from the system tz for that local time: dst
// on input only chooses between the two instants of an ambiguous local time (the DST one for
// 1); a local time in a DST gap moves forward by the gap. On return GM, dst, zone and all
// fields describe the instant found. Needs a full date (no time-only form here).
QSTATUS TimeLocalToGmtSystem(TimeParts* t);

// Text of a value in local time (system tz), at most TIMEDATE_TEXT_MAX characters:
//   full       "MM/DD/YYYY hh:mm:ss AM +hhmm"  e.g. "12/27/2026 02:52:23 PM +0100"
//              (12-hour clock, the actual UTC offset in effect; a local year may be 0000 or
//              10000 at the ends of the range)
//   time-only  "hh:mm:ss AM"                   e.g. "02:00:00 AM"
//   date-only  "MM/DD/YYYY"                    e.g. "12/27/2026"
// Hundredths are not written. The text and its NUL must fit bufsize: otherwise buf gets the
// empty text and ERR_BAD_ARGUMENT is returned. retlen (may be null) gets the length.
QSTATUS TimeToText(const TIMEDATE* td, char* buf, u16 bufsize, u16* retlen);
// Reads a value. Accepted (blanks around, AM/PM and zone letters in any case):
//   M/D/YYYY [H:MM[:SS[.ff]] [AM|PM] [zone]]    what TimeToText writes
//   YYYY-MM-DD [(T|blank) H:MM[:SS[.ff]] [zone]] ISO
//   H:MM[:SS[.ff]] [AM|PM]                       time-only (wildcard date), no zone
// zone: Z, UTC, GMT, +hh, +hhmm or +hh:mm (or -). Without a zone the time is local (system
// tz; of an ambiguous local time the earlier instant). A date without time is date-only.
// The year has 1 to 5 digits, 12-hour times with AM/PM take hours 1-12, fractions give
// hundredths. The round trip with TimeToText is exact to the second (also for
// the repeated hour of a DST change and for local-mean-time offsets with seconds).
QSTATUS TimeFromText(const char* text, TIMEDATE* retTime);

// Unix time to and from a full value (seconds; the hundredths of a value are dropped).
QSTATUS TimeFromTimeT(std::time_t t, TIMEDATE* retTime);
QSTATUS TimeToTimeT(const TIMEDATE* td, std::time_t* rett);

// Milliseconds of CLOCK_MONOTONIC, wrapping at 2^32 (about 49.7 days).
u32 TimeTickCount();
