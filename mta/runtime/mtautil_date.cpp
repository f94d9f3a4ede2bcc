// RFC 822 date texts, and the trace hook of the utilities.
#include <cstdint>
#include <cstdio>

#include "mta/runtime/mtaglob.h"
#include "mta/runtime/mtautil.h"
#include "mta/runtime/smls.h"

namespace {

MTAUtilTraceHook g_trace_hook = nullptr;

constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kWeekdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

void Trace(const char* format, const LogArg& arg = LogArg()) {
  SMLSTraceText(MTAUTIL_TRACE_FLAGS, NULLTASKCONTEXT, format, arg);
  if (g_trace_hook != nullptr)
    g_trace_hook(MTAUTIL_TRACE_FLAGS, LogFormat(format, &arg, 1).c_str());
}

int Fail(const char* format, const LogArg& arg = LogArg()) {
  Trace(format, arg);
  Trace("<== Exiting function -- %s", "UTC2rfc()");
  return -1;
}

// Gregorian weekday, 0 = Sunday (Sakamoto). Truncating arithmetic: dates before year 1 or
// with a day below 1 can fall outside 0-6, which the caller refuses.
std::int64_t Weekday(std::int64_t year, int month, std::int64_t day) {
  static constexpr int kOffsets[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  if (month < 3) --year;
  return (year + year / 4 - year / 100 + year / 400 + kOffsets[month - 1] + day) % 7;
}

}  // namespace

void MTAUtilSetTraceHook(MTAUtilTraceHook hook) { g_trace_hook = hook; }

int UTC2rfc(const UTCTIME* time, char* out, std::size_t outsize) {
  if (out == nullptr || outsize == 0) return -1;
  out[0] = '\0';
  if (time == nullptr) return Fail("NULL UTC Time");
  if (time->month < 1 || time->month > 12) return Fail("Lib/UTC2rfc zero UTC specified");

  // The weekday belongs to the year as written, so the 1900 is added first.
  const std::int64_t year = time->year < 100 ? std::int64_t{time->year} + 1900 : time->year;
  const std::int64_t weekday = Weekday(year, time->month, time->day);
  if (weekday < 0 || weekday > 6)
    return Fail("Bad Weekday calculated %d", static_cast<long long>(weekday));

  char zone[16] = "+0000";
  if (time->flags & UTC_ZONE_GIVEN) {
    const std::int64_t offset = time->zone;
    const std::int64_t magnitude = offset < 0 ? -offset : offset;
    std::snprintf(zone, sizeof zone, "%c%02lld%02lld", offset >= 0 ? '+' : '-',
                  static_cast<long long>(magnitude / 60), static_cast<long long>(magnitude % 60));
  }
  char seconds[16] = "";
  if (time->flags & UTC_SECONDS_GIVEN)
    std::snprintf(seconds, sizeof seconds, ":%02d", static_cast<int>(time->second));

  const int n = std::snprintf(out, outsize, "%s, %d %s %lld %02d:%02d%s %s",
                              kWeekdays[weekday], static_cast<int>(time->day),
                              kMonths[time->month - 1], static_cast<long long>(year),
                              static_cast<int>(time->hour), static_cast<int>(time->minute),
                              seconds, zone);
  if (n < 0 || static_cast<std::size_t>(n) >= outsize) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}
