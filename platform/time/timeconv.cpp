// Broken-down time: GM to local (system tz or a given zone) and back.
#include <time.h>

#include "platform/time/qtime.h"
#include "platform/time/time_internal.h"

using namespace qtime;

namespace {

// Local seconds (Unix scale) of the date and time fields of t; false when a field is out of
// range. Years 0..10000 are taken: a local time at the ends of the range may lie there.
bool local_seconds(const TimeParts& t, i64* out) {
  if (t.year < 0 || t.year > 10000 || !valid_ymd(t.year, t.month, t.day)) return false;
  if (t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59 || t.second < 0 ||
      t.second > 59 || t.hundredth < 0 || t.hundredth > 99) {
    return false;
  }
  *out = (julian_day(t.year, t.month, t.day) - TIMEDATE_JDN_1970) * SECS_PER_DAY +
         t.hour * 3600 + t.minute * 60 + t.second;
  return true;
}

bool time_only_fields(const TimeParts& t) { return t.year == 0 && t.month == 0 && t.day == 0; }

bool valid_clock(const TimeParts& t) {
  return t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 && t.second >= 0 &&
         t.second <= 59 && t.hundredth >= 0 && t.hundredth <= 99;
}

// Fields of t from a full GM at a given offset (seconds east).
void fill_fields(TimeParts* t, long offset_seconds) {
  split_local(unix_seconds(t->gmt) + offset_seconds, t);
  t->hundredth = static_cast<int>(t->gmt.time % 100);
}

void fill_from_system(TimeParts* t, long gmtoff, int dst) {
  fill_fields(t, gmtoff);
  t->dst = dst;
  t->zone = pack_zone(gmtoff - 3600L * dst);
}

}  // namespace

QSTATUS TimeGmtToLocal(TimeParts* t) {
  if (t == nullptr) return ERR_BAD_ARGUMENT;
  Kind kind = classify(t->gmt);
  if (kind != Kind::Full && kind != Kind::TimeOnly) return ERR_TIME_CONVERT;
  zone_setup();
  if (kind == Kind::Full) {
    long g;
    int dst;
    if (!system_offset(unix_seconds(t->gmt), &g, &dst)) return ERR_TIME_CONVERT;
    fill_from_system(t, g, dst);
    return NOERROR;
  }
  // Time-only: that wall-clock time on today's local date.
  TIMEDATE now;
  TimeNow(&now);
  long g;
  int dst;
  i64 u = unix_seconds(now);
  if (!system_offset(u, &g, &dst)) return ERR_TIME_CONVERT;
  i64 today = floor_div(u + g, SECS_PER_DAY);
  i64 local = today * SECS_PER_DAY + t->gmt.time / 100;
  i64 inst;
  if (!system_local_to_utc(local, -1, &inst) || !system_offset(inst, &g, &dst)) {
    return ERR_TIME_CONVERT;
  }
  // In a DST gap the time is read with the offset before it, as system_local_to_utc does.
  if (inst + g != local && !system_offset(local - SECS_PER_DAY, &g, &dst)) {
    return ERR_TIME_CONVERT;
  }
  split_local(local, t);
  t->hundredth = static_cast<int>(t->gmt.time % 100);
  t->dst = dst;
  t->zone = pack_zone(g - 3600L * dst);
  return NOERROR;
}

QSTATUS TimeGmtToLocalZone(TimeParts* t) {
  if (t == nullptr) return ERR_BAD_ARGUMENT;
  if (classify(t->gmt) != Kind::Full) return ERR_TIME_CONVERT;
  int east;
  if (!unpack_zone(t->zone, &east) || (t->dst != 0 && t->dst != 1)) return ERR_TIME_CONVERT;
  fill_fields(t, (east + 60L * t->dst) * 60);
  return NOERROR;
}

QSTATUS TimeGmtToParts(TimeParts* t) {
  if (t == nullptr) return ERR_BAD_ARGUMENT;
  if (classify(t->gmt) != Kind::Full) return ERR_TIME_CONVERT;
  t->zone = 0;
  t->dst = 0;
  fill_fields(t, 0);
  return NOERROR;
}

QSTATUS TimeLocalToGmt(TimeParts* t) {
  if (t == nullptr) return ERR_BAD_ARGUMENT;
  if (time_only_fields(*t)) {
    if (!valid_clock(*t)) return ERR_TIME_CONVERT;
    t->gmt.time = static_cast<u32>(
        ((t->hour * 60 + t->minute) * 60 + t->second) * 100 + t->hundredth);
    t->gmt.date = TIMEDATE_NO_DATE;
    return NOERROR;
  }
  i64 local;
  int east;
  if (!local_seconds(*t, &local)) return ERR_TIME_CONVERT;
  if (!unpack_zone(t->zone, &east) || (t->dst != 0 && t->dst != 1)) return ERR_TIME_CONVERT;
  TIMEDATE out;
  if (!from_unix_seconds(local - (east + 60L * t->dst) * 60, t->hundredth, &out)) {
    return ERR_TIME_CONVERT;
  }
  t->gmt = out;
  t->weekday = weekday_of(julian_day(t->year, t->month, t->day));
  return NOERROR;
}

QSTATUS TimeLocalToGmtSystem(TimeParts* t) {
  if (t == nullptr) return ERR_BAD_ARGUMENT;
  i64 local;
  if (!local_seconds(*t, &local) || (t->dst != 0 && t->dst != 1)) return ERR_TIME_CONVERT;
  zone_setup();
  i64 u;
  long g;
  int dst;
  if (!system_local_to_utc(local, t->dst, &u) || !system_offset(u, &g, &dst)) {
    return ERR_TIME_CONVERT;
  }
  TIMEDATE out;
  if (!from_unix_seconds(u, t->hundredth, &out)) return ERR_TIME_CONVERT;
  t->gmt = out;
  fill_from_system(t, g, dst);
  return NOERROR;
}
