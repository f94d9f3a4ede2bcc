// The time of the next daily compaction and the activity of the tasks.
#include "mta/addin/addin_hk.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtactx_parent.h"

namespace {

constexpr DWORD kHundredthsPerHour = 360000;
constexpr DWORD kHundredthsPerMinute = 6000;

// Local wall-clock time of day of the setting, in hundredths of a second.
DWORD time_of_day(const TIMEDATE* at) {
  if (at->Innards[1] == ANYDAY && at->Innards[0] < TIMEDATE_HUNDREDTHS_PER_DAY) {
    return at->Innards[0];
  }
  if (TimeDateIsFull(at)) {
    TIME t{};
    t.GM = *at;
    if (TimeGMToLocal(&t) == NOERROR) {
      return static_cast<DWORD>(t.hour) * kHundredthsPerHour +
             static_cast<DWORD>(t.minute) * kHundredthsPerMinute +
             static_cast<DWORD>(t.second) * 100 + static_cast<DWORD>(t.hundredth);
    }
  }
  // No setting (no item in the server record): midnight.
  return 0;
}

}  // namespace

STATUS MTANextDailyTime(const TIMEDATE* daily_at, const TIMEDATE* now, TIMEDATE* next) {
  if (daily_at == nullptr || now == nullptr || next == nullptr) return ERR_BAD_ARGUMENT;
  const DWORD tod = time_of_day(daily_at);
  TIME t{};
  t.GM = *now;
  STATUS s = TimeGMToLocal(&t);
  if (s != NOERROR) return s;
  t.hour = static_cast<int>(tod / kHundredthsPerHour);
  t.minute = static_cast<int>(tod / kHundredthsPerMinute % 60);
  t.second = static_cast<int>(tod / 100 % 60);
  t.hundredth = static_cast<int>(tod % 100);
  s = TimeLocalToGMSystem(&t);
  if (s != NOERROR) return s;
  TIMEDATE at = t.GM;
  if (TimeDateDifference(&at, now) < 0) {
    // Tomorrow at the same local time, also across a change of daylight-saving time.
    s = TimeDateAdjust(&at, 0, 0, 0, 1, 0, 0);
    if (s != NOERROR) return s;
  }
  *next = at;
  return NOERROR;
}

BOOL MTAIsTaskResponsive(LONG ctx, LONG seconds) {
  TIMEDATE now{};
  OSCurrentTIMEDATE(&now);
  const TIMEDATE last = MTAGetCTXPtr(ctx)->last_activity;
  return TimeDateDifference(&now, &last) <= seconds ? TRUE : FALSE;
}

int MTAFindUnresponsiveTask(LONG seconds, LONG* ctx) {
  if (ctx != nullptr) *ctx = NULLTASKCONTEXT;
  if (seconds <= 0) seconds = 300;
  const MTAGLOBCTX* g = MTAReturnGlobal(NULLTASKCONTEXT);
  if (g == nullptr) return 1;
  for (LONG id = MTANextCTX(g->controller_ctx); id != NULLTASKCONTEXT; id = MTANextCTX(id)) {
    if (!MTAIsValidCTX(id) || MTAIsTaskResponsive(id, seconds)) continue;
    if (ctx != nullptr) *ctx = id;
    return 0;
  }
  return 1;
}
