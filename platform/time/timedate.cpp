// The platform time value: validation, calendar arithmetic, current time, adjust, compare,
// difference, Unix time and the tick count.
#include <time.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/time/qtime.h"
#include "platform/time/time_internal.h"

namespace qtime {

// Converts, moves and compares time values held as a Julian day number plus hundredths of a second
// since midnight. Arithmetic on a full value runs in signed 64-bit seconds or hundredths, and the
// result is range-checked before it is narrowed to the unsigned fields. Calendar steps are taken
// in local time, going from UTC to local through system_offset and back through
// system_local_to_utc. Both depend on process-wide tz state, so zone_setup has to run before them.
Kind classify(const TIMEDATE& td) {
  u32 t = td.time;
  u32 d = td.date;
  bool time_ok = t < TIMEDATE_HUNDREDTHS_PER_DAY;
  bool date_ok = d >= TIMEDATE_JDN_MIN && d <= TIMEDATE_JDN_MAX;
  // A part that is out of range is accepted only when it equals the marker for a missing part;
  // with any other bad date, a good time is still Invalid.
  if (time_ok && date_ok) return Kind::Full;
  if (time_ok && d == TIMEDATE_NO_DATE) return Kind::TimeOnly;
  if (t == TIMEDATE_NO_TIME && date_ok) return Kind::DateOnly;
  return Kind::Invalid;
}

bool leap_year(i64 y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(i64 y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Returning 0 keeps the table index within 0..11 and leaves a bad month without a single valid
  // day.
  if (m < 1 || m > 12) return 0;
  return (m == 2 && leap_year(y)) ? 29 : kDays[m - 1];
}

bool valid_ymd(i64 y, int m, int d) {
  return m >= 1 && m <= 12 && d >= 1 && d <= days_in_month(y, m);
}

i64 julian_day(i64 y, int m, int d) {
  // Fliegel & Van Flandern with floor division, valid for any year.
  i64 a = (14 - m) / 12;
  // The year is counted from March: January and February become months 10 and 11 of the year
  // before. The leap day then comes last and the month term needs no leap case. For 1970-01-01, a
  // = 1, yy = 6769 and mm = 10, which gives 2440588.
  i64 yy = y + 4800 - a;
  i64 mm = m + 12 * a - 3;
  return d + (153 * mm + 2) / 5 + 365 * yy + floor_div(yy, 4) - floor_div(yy, 100) +
         floor_div(yy, 400) - 32045;
}

void civil_from_julian(i64 jdn, i64* y, int* m, int* d) {
  i64 a = jdn + 32044;
  // Peels off centuries (146097 days in 400 years), then years (1461 days in 4), then months (153
  // days in 5), again with March as month 0. Months 10 and 11 therefore belong to the next civil
  // year, which the last two assignments correct.
  i64 b = floor_div(4 * a + 3, 146097);
  i64 c = a - floor_div(146097 * b, 4);
  i64 dd = floor_div(4 * c + 3, 1461);
  i64 e = c - floor_div(1461 * dd, 4);
  i64 mm = floor_div(5 * e + 2, 153);
  *d = static_cast<int>(e - floor_div(153 * mm + 2, 5) + 1);
  *m = static_cast<int>(mm + 3 - 12 * floor_div(mm, 10));
  *y = 100 * b + dd - 4800 + floor_div(mm, 10);
}

bool from_unix_seconds(i64 secs, int hundredth, TIMEDATE* out) {
  // The range test must precede the casts to u32. On failure out is left untouched, which
  // TimeAdjust relies on to keep its input unchanged.
  if (secs < MIN_UNIX || secs > MAX_UNIX || hundredth < 0 || hundredth > 99) return false;
  // Floor division matters before 1970: -1 second is day -1 at 23:59:59, not day 0 with a negative
  // time.
  out->date = static_cast<u32>(floor_div(secs, SECS_PER_DAY) + TIMEDATE_JDN_1970);
  out->time = static_cast<u32>(floor_mod(secs, SECS_PER_DAY) * 100 + hundredth);
  return true;
}

void zone_setup() {
  // The lock guards the remembered TZ and the tzset call, so threads arriving together do not both
  // reload the zone.
  static std::mutex lock;
  static bool done = false;
  static bool had_tz = false;
  static std::string last_tz;
  std::lock_guard<std::mutex> hold(lock);
  const char* tz = std::getenv("TZ");
  // had_tz tells an unset TZ apart from one that is set, whatever its text.
  if (done && had_tz == (tz != nullptr) && (tz == nullptr || last_tz == tz)) return;
  tzset();
  done = true;
  had_tz = tz != nullptr;
  last_tz = tz != nullptr ? tz : "";
}

bool system_offset(i64 utc, long* gmtoff, int* isdst) {
  time_t t = static_cast<time_t>(utc);
  struct tm tmv {};
  // localtime_r is not required to look at TZ itself, hence the need for an earlier zone_setup.
  if (localtime_r(&t, &tmv) == nullptr) return false;
  *gmtoff = tmv.tm_gmtoff;
  *isdst = tmv.tm_isdst > 0 ? 1 : 0;
  return true;
}

bool system_local_to_utc(i64 local, int prefer_dst, i64* utc) {
  // Every offset in effect within two days of the local time is a candidate; a candidate
  // offset o holds when the instant local - o really has offset o.
  long offs[5];
  int n = 0;
  // The five probes run from 24 hours before to 24 hours after in 12-hour steps, treating the
  // local seconds as if they were UTC. Each adds at most one offset, so offs cannot overflow. One
  // failed lookup fails the whole call.
  for (int k = -2; k <= 2; ++k) {
    long g;
    int dst;
    if (!system_offset(local + k * (SECS_PER_DAY / 2), &g, &dst)) return false;
    bool seen = false;
    for (int i = 0; i < n; ++i) seen = seen || offs[i] == g;
    if (!seen) offs[n++] = g;
  }
  bool found = false;
  i64 best = 0;
  int best_dst = 0;
  for (int i = 0; i < n; ++i) {
    i64 u = local - offs[i];
    long g;
    int dst;
    // When clocks go back from UTC-4 to UTC-5, local 01:30 passes this test twice, as 05:30 UTC
    // with DST and 06:30 UTC without. A prefer_dst of 0 picks 06:30; 1 or -1 picks 05:30.
    if (!system_offset(u, &g, &dst) || g != offs[i]) continue;
    bool better;
    if (!found) {
      better = true;
    } else if (prefer_dst == 0 || prefer_dst == 1) {
      if ((dst == prefer_dst) != (best_dst == prefer_dst)) {
        better = dst == prefer_dst;
      } else {
        better = u < best;
      }
    } else {
      better = u < best;
    }
    if (better) {
      best = u;
      best_dst = dst;
      found = true;
    }
  }
  if (!found) {
    // A gap (the clock jumped forward): read the time with the offset before the jump.
    long g;
    int dst;
    // With a jump from UTC-5 to UTC-4 at 02:00, local 02:30 matches no candidate. The offset a day
    // earlier is -5 hours, so the result is 07:30 UTC, which shows as 03:30 local.
    if (!system_offset(local - SECS_PER_DAY, &g, &dst)) return false;
    best = local - g;
  }
  *utc = best;
  return true;
}

void split_local(i64 local, TimeParts* t) {
  i64 jdn = floor_div(local, SECS_PER_DAY) + TIMEDATE_JDN_1970;
  i64 sod = floor_mod(local, SECS_PER_DAY);
  i64 y;
  int m;
  int d;
  civil_from_julian(jdn, &y, &m, &d);
  t->year = static_cast<int>(y);
  t->month = m;
  t->day = d;
  t->weekday = weekday_of(jdn);
  t->hour = static_cast<int>(sod / 3600);
  t->minute = static_cast<int>(sod / 60 % 60);
  t->second = static_cast<int>(sod % 60);
}

int pack_zone(long std_offset_seconds) {
  long m = std_offset_seconds / 60;  // truncating
  // The sign is positive west of UTC, with minutes in the hundreds and hours below them: 19800
  // seconds east is 330 minutes and packs to -3005.
  return static_cast<int>(-(m / 60 + (m % 60) * 100));
}

bool unpack_zone(int zone, int* east_minutes) {
  // 5923 is 59 minutes and 23 hours, the largest well-formed value. The check also makes the
  // negation below safe from overflow.
  if (zone < -5923 || zone > 5923) return false;
  int a = zone < 0 ? -zone : zone;
  int hours = a % 100;
  int mins = a / 100;
  if (hours > 23 || mins > 59) return false;
  int v = hours * 60 + mins;
  *east_minutes = zone < 0 ? v : -v;
  return true;
}

}  // namespace qtime

using namespace qtime;

void TimeNow(TIMEDATE* retTime) {
  if (retTime == nullptr) return;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The hundredth is in 0..99 here, so failure means the clock lies outside the range, and its
  // sign tells which end to clamp to.
  if (!from_unix_seconds(ts.tv_sec, static_cast<int>(ts.tv_nsec / 10000000), retTime)) {
    *retTime = ts.tv_sec < 0 ? TIMEDATE_EARLIEST : TIMEDATE_LATEST;
  }
}

TIMEDATE TimeEarliest() { return TIMEDATE_EARLIEST; }
TIMEDATE TimeLatest() { return TIMEDATE_LATEST; }

bool TimeIsValid(const TIMEDATE* td) { return td != nullptr && classify(*td) != Kind::Invalid; }
bool TimeIsFull(const TIMEDATE* td) { return td != nullptr && classify(*td) == Kind::Full; }

QSTATUS TimeAdjust(TIMEDATE* td, int seconds, int minutes, int hours, int days, int months,
                      int years) {
  if (td == nullptr) return ERR_BAD_ARGUMENT;
  Kind kind = classify(*td);
  bool calendar = days != 0 || months != 0 || years != 0;
  bool clock = seconds != 0 || minutes != 0 || hours != 0;
  i64 clock_secs = i64{seconds} + i64{minutes} * 60 + i64{hours} * 3600;

  // Moves a date by whole months (clamping the day) and then by days; false when out of range.
  auto move_date = [&](i64 jdn, i64* out) {
    i64 y;
    int m;
    int d;
    civil_from_julian(jdn, &y, &m, &d);
    // Months are counted from year 0, so carries work both ways: December 2024 plus one month is
    // 24300, which is year 2025, month 1.
    i64 total = y * 12 + (m - 1) + i64{months} + i64{years} * 12;
    i64 ny = floor_div(total, 12);
    int nm = static_cast<int>(floor_mod(total, 12)) + 1;
    if (ny < -10000 || ny > 20000) return false;
    // The day is clamped before days are added: January 31 plus one month and one day in a common
    // year goes to February 28, then March 1.
    int nd = d <= days_in_month(ny, nm) ? d : days_in_month(ny, nm);
    *out = julian_day(ny, nm, nd) + days;
    return true;
  };

  switch (kind) {
    case Kind::Invalid:
      return ERR_TIME_CONVERT;
    case Kind::TimeOnly: {
      if (calendar) return ERR_TIME_CONVERT;
      // Time-only values wrap at midnight with no carry, so 23:00 plus two hours is 01:00.
      i64 hs = floor_mod(i64{td->time} + floor_mod(clock_secs, SECS_PER_DAY) * 100,
                         TIMEDATE_HUNDREDTHS_PER_DAY);
      td->time = static_cast<u32>(hs);
      return NOERROR;
    }
    case Kind::DateOnly: {
      if (clock) return ERR_TIME_CONVERT;
      i64 jdn;
      if (!move_date(td->date, &jdn)) return ERR_TIME_CONVERT;
      if (jdn < TIMEDATE_JDN_MIN || jdn > TIMEDATE_JDN_MAX) return ERR_TIME_CONVERT;
      td->date = static_cast<u32>(jdn);
      return NOERROR;
    }
    case Kind::Full:
      break;
  }

  i64 u = unix_seconds(*td);
  int hundredth = static_cast<int>(td->time % 100);
  // Calendar steps keep the local clock reading, while clock steps add elapsed seconds afterwards.
  // Across a DST change, one day and 24 hours therefore give different results.
  if (calendar) {
    zone_setup();
    long g;
    int dst;
    if (!system_offset(u, &g, &dst)) return ERR_TIME_CONVERT;
    i64 local = u + g;
    i64 jdn;
    if (!move_date(floor_div(local, SECS_PER_DAY) + TIMEDATE_JDN_1970, &jdn)) {
      return ERR_TIME_CONVERT;
    }
    // The local date may lie slightly outside the range while the UTC instant is inside it;
    // from_unix_seconds makes the exact check.
    if (jdn < TIMEDATE_JDN_MIN - 2 || jdn > TIMEDATE_JDN_MAX + 2) return ERR_TIME_CONVERT;
    i64 nlocal = (jdn - TIMEDATE_JDN_1970) * SECS_PER_DAY + floor_mod(local, SECS_PER_DAY);
    // Passing the starting DST flag keeps a repeated local hour on the same side of the change
    // where possible.
    if (!system_local_to_utc(nlocal, dst, &u)) return ERR_TIME_CONVERT;
  }
  TIMEDATE out;
  if (!from_unix_seconds(u + clock_secs, hundredth, &out)) return ERR_TIME_CONVERT;
  *td = out;
  return NOERROR;
}

QSTATUS TimeDateIncrement(TIMEDATE* td, i32 hundredths) {
  if (td == nullptr) return ERR_BAD_ARGUMENT;
  switch (classify(*td)) {
    case Kind::Full: {
      // The day count times hundredths per day exceeds 32 bits. Flooring the total lets a negative
      // step borrow from the date: midnight minus 1 becomes the last hundredth of the day before.
      i64 total = i64{td->date} * TIMEDATE_HUNDREDTHS_PER_DAY + td->time + hundredths;
      i64 jdn = floor_div(total, TIMEDATE_HUNDREDTHS_PER_DAY);
      if (jdn < TIMEDATE_JDN_MIN || jdn > TIMEDATE_JDN_MAX) return ERR_TIME_CONVERT;
      td->date = static_cast<u32>(jdn);
      td->time = static_cast<u32>(floor_mod(total, TIMEDATE_HUNDREDTHS_PER_DAY));
      return NOERROR;
    }
    case Kind::TimeOnly:
      td->time = static_cast<u32>(
          floor_mod(i64{td->time} + hundredths, TIMEDATE_HUNDREDTHS_PER_DAY));
      return NOERROR;
    default:
      return ERR_TIME_CONVERT;
  }
}

int TimeCompare(const TIMEDATE* t1, const TIMEDATE* t2) {
  // Null sorts before a value, and two nulls are equal.
  if (t1 == nullptr || t2 == nullptr) {
    if (t1 == t2) return 0;
    return t1 == nullptr ? -1 : 1;
  }
  // Fields are compared raw, without classify, so the markers for missing parts sort by their
  // numeric value.
  if (t1->date != t2->date) return t1->date < t2->date ? -1 : 1;
  if (t1->time != t2->time) return t1->time < t2->time ? -1 : 1;
  return 0;
}

i32 TimeDifference(const TIMEDATE* t1, const TIMEDATE* t2) {
  if (t1 == nullptr || t2 == nullptr) return 0;
  Kind k1 = classify(*t1);
  // Zero also stands for values that cannot be compared, so callers cannot tell that from equal
  // times.
  if (k1 == Kind::Invalid || k1 != classify(*t2)) return 0;
  i64 h;
  switch (k1) {
    case Kind::Full:
      h = (i64{t1->date} - t2->date) * TIMEDATE_HUNDREDTHS_PER_DAY +
          (i64{t1->time} - t2->time);
      break;
    case Kind::TimeOnly:
      h = i64{t1->time} - t2->time;
      break;
    default:
      // The time fields hold only the no-time marker here, so whole days are counted.
      h = (i64{t1->date} - t2->date) * TIMEDATE_HUNDREDTHS_PER_DAY;
      break;
  }
  i64 s = h / 100;  // truncating toward zero
  // The limit is reached at about 68 years; longer spans saturate instead of wrapping.
  if (s > i32{INT32_MAX}) return INT32_MAX;
  if (s < i32{INT32_MIN}) return INT32_MIN;
  return static_cast<i32>(s);
}

QSTATUS TimeFromTimeT(std::time_t t, TIMEDATE* retTime) {
  if (retTime == nullptr) return ERR_BAD_ARGUMENT;
  TIMEDATE out;
  if (!from_unix_seconds(static_cast<i64>(t), 0, &out)) return ERR_TIME_CONVERT;
  *retTime = out;
  return NOERROR;
}

QSTATUS TimeToTimeT(const TIMEDATE* td, std::time_t* rett) {
  if (td == nullptr || rett == nullptr) return ERR_BAD_ARGUMENT;
  if (classify(*td) != Kind::Full) return ERR_TIME_CONVERT;
  *rett = static_cast<std::time_t>(unix_seconds(*td));
  return NOERROR;
}

u32 TimeTickCount() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                     static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  // Keeps the low 32 bits, so the count wraps about every 49.7 days; unsigned subtraction of two
  // counts stays right across one wrap.
  return static_cast<u32>(ms);
}
