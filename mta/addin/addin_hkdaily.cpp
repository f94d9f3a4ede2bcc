// The time of the next daily compaction and the activity of the tasks.
#include "mta/addin/addin_hk.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtactx_parent.h"

namespace {

constexpr u32 kHundredthsPerHour = 360000;
constexpr u32 kHundredthsPerMinute = 6000;

// Local wall-clock time of day of the setting, in hundredths of a second.
u32 time_of_day(const TIMEDATE* at) {
  if (at->date == TIMEDATE_NO_DATE && at->time < TIMEDATE_HUNDREDTHS_PER_DAY) {
    return at->time;
  }
  if (TimeIsFull(at)) {
    TimeParts t{};
    t.gmt = *at;
    if (TimeGmtToLocal(&t) == NOERROR) {
      return static_cast<u32>(t.hour) * kHundredthsPerHour +
             static_cast<u32>(t.minute) * kHundredthsPerMinute +
             static_cast<u32>(t.second) * 100 + static_cast<u32>(t.hundredth);
    }
  }
  // No setting (no item in the server record): midnight.
  return 0;
}

}  // namespace

QSTATUS MTANextDailyTime(const TIMEDATE* daily_at, const TIMEDATE* now, TIMEDATE* next) {
  if (daily_at == nullptr || now == nullptr || next == nullptr) return ERR_BAD_ARGUMENT;
  const u32 tod = time_of_day(daily_at);
  TimeParts t{};
  t.gmt = *now;
  QSTATUS s = TimeGmtToLocal(&t);
  if (s != NOERROR) return s;
  t.hour = static_cast<int>(tod / kHundredthsPerHour);
  t.minute = static_cast<int>(tod / kHundredthsPerMinute % 60);
  t.second = static_cast<int>(tod / 100 % 60);
  t.hundredth = static_cast<int>(tod % 100);
  s = TimeLocalToGmtSystem(&t);
  if (s != NOERROR) return s;
  TIMEDATE at = t.gmt;
  if (TimeDifference(&at, now) < 0) {
    // Tomorrow at the same local time, also across a change of daylight-saving time.
    s = TimeAdjust(&at, 0, 0, 0, 1, 0, 0);
    if (s != NOERROR) return s;
  }
  *next = at;
  return NOERROR;
}

QBOOL MTAIsTaskResponsive(i32 ctx, i32 seconds) {
  TIMEDATE now{};
  TimeNow(&now);
  const TIMEDATE last = MTAGetCTXPtr(ctx)->last_activity;
  return TimeDifference(&now, &last) <= seconds ? TRUE : FALSE;
}

int MTAFindUnresponsiveTask(i32 seconds, i32* ctx) {
  if (ctx != nullptr) *ctx = NULLTASKCONTEXT;
  if (seconds <= 0) seconds = 300;
  const MTAGLOBCTX* g = MTAReturnGlobal(NULLTASKCONTEXT);
  if (g == nullptr) return 1;
  for (i32 id = MTANextCTX(g->controller_ctx); id != NULLTASKCONTEXT; id = MTANextCTX(id)) {
    if (!MTAIsValidCTX(id) || MTAIsTaskResponsive(id, seconds)) continue;
    if (ctx != nullptr) *ctx = id;
    return 0;
  }
  return 1;
}
