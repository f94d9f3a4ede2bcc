// RFC 822 date texts, and the trace hook of the utilities.
#include <cstdint>
#include <cstdio>
#include <cstring>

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

// Decimal digits of a value that is not negative, at least min_digits of them (zero-padded).
char* PutNumber(char* at, std::uint64_t value, int min_digits) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n < min_digits) digits[n++] = '0';
  while (n > 0) *at++ = digits[--n];
  return at;
}

char* PutText(char* at, const char* text) {
  while (*text != '\0') *at++ = *text++;
  return at;
}

// "Www, D Mmm YYYY HH:MM[:SS] +ZZZZ" with no field negative: the bytes printf would give.
int PlainDate(const UTCTIME& time, std::int64_t year, std::int64_t weekday, char* out,
              std::size_t outsize) {
  char text[128];
  char* at = PutText(text, kWeekdays[weekday]);
  *at++ = ',';
  *at++ = ' ';
  at = PutNumber(at, static_cast<std::uint64_t>(time.day), 1);
  *at++ = ' ';
  at = PutText(at, kMonths[time.month - 1]);
  *at++ = ' ';
  at = PutNumber(at, static_cast<std::uint64_t>(year), 1);
  *at++ = ' ';
  at = PutNumber(at, static_cast<std::uint64_t>(time.hour), 2);
  *at++ = ':';
  at = PutNumber(at, static_cast<std::uint64_t>(time.minute), 2);
  if (time.flags & UTC_SECONDS_GIVEN) {
    *at++ = ':';
    at = PutNumber(at, static_cast<std::uint64_t>(time.second), 2);
  }
  *at++ = ' ';
  std::int64_t offset = (time.flags & UTC_ZONE_GIVEN) ? time.zone : 0;
  *at++ = offset >= 0 ? '+' : '-';
  if (offset < 0) offset = -offset;
  at = PutNumber(at, static_cast<std::uint64_t>(offset / 60), 2);
  at = PutNumber(at, static_cast<std::uint64_t>(offset % 60), 2);
  const auto n = static_cast<std::size_t>(at - text);
  if (n >= outsize) {
    out[0] = '\0';
    return -1;
  }
  std::memcpy(out, text, n);
  out[n] = '\0';
  return 0;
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

  // The usual date is written by hand; printf's parsing of its format cost more than the rest
  // of the header put together. Anything out of the ordinary takes the general path.
  if (year >= 0 && time->day >= 0 && time->hour >= 0 && time->minute >= 0 && time->second >= 0)
    return PlainDate(*time, year, weekday, out, outsize);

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
