/*
 * Decides by the clock which upkeep is due and posts it as console text. MTARunScheduledHKAt lets
 * tick() set due flags in the shared MTAHKSTATE at most every 30 seconds, then runs the step
 * behind each flag, which clears it and sets its next time. Posting only queues the work:
 * MTARunConCmnds carries it out on a later read. The compaction clears bits of pending_mask there,
 * and tick() reads what is left to decide on a retry. Dial-up connections are checked within the
 * tick itself, without a flag.
 */
#include "mta/addin/addin_hk.h"

#include <cstring>
#include <string>

#include "mta/runtime/mtacf.h"
#include "mta/addin/addin_console.h"
#include "mta/addin/addin_state.h"
#include "mta/addin/addin_util.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtatask.h"
#include "mta/runtime/mtautil.h"
#include "platform/rlan/rlan.h"
#include "mta/runtime/smls.h"
#include "platform/env/env.h"

namespace {

constexpr const char* kSource = "mta/addin/addin_hk.cpp";
constexpr QSTATUS kLessFrequent = 13091;
constexpr QSTATUS kFrequent = 13092;
constexpr QSTATUS kUnresponsive = 13095;

TIMEDATE later(const TIMEDATE& t, i32 seconds) {
  TIMEDATE r = t;
  // TimeDateIncrement counts in hundredths of a second, so 30 seconds become 3000.
  TimeDateIncrement(&r, seconds * 100);
  return r;
}

// The exact moment counts as reached.
bool reached(const TIMEDATE* now, const TIMEDATE& t) { return TimeCompare(now, &t) >= 0; }

std::string time_text(const TIMEDATE& t) {
  char text[TIMEDATE_TEXT_MAX + 1] = {};
  TimeToText(&t, text, sizeof text, nullptr);
  return text;
}

void post(MTAGLOBCTX* g, i32 ctx, const char* text) {
  // A failed post is logged and not repeated. The callers move their schedule on regardless, so
  // the action waits for its next due time.
  MTALogFailure(ctx, MTAPostConsoleText(g, text), "MQPut()", __LINE__, kSource);
}

// FALSE, with 13095 logged under `status`, when a task has not been heard of for 30 minutes.
bool all_responsive(i32 ctx, QSTATUS status) {
  i32 id = NULLTASKCONTEXT;
  // The search returns 0 when it has found a silent task, so any other result means that all are
  // responsive.
  if (MTAFindUnresponsiveTask(ADDIN_UNRESPONSIVE_SECS, &id) != 0) return true;
  SMLSQuickLog(ADDIN_FAILURE, SMLS_LEVEL_MINIMAL, ctx, status, kUnresponsive, MTAGetTaskName(id),
               ADDIN_UNRESPONSIVE_SECS / 60);
  return false;
}

void log_retry_time(i32 ctx, const MTAHKSTATE& hk) {
  SMLSQuickLogText(ADDIN_NORMAL, SMLS_LEVEL_VERBOSE, ctx, 0, "Next Compaction Retry at:%s",
                   time_text(hk.retry_time));
}

void change_test(MTAGLOBCTX* g, i32 ctx, const TIMEDATE* now, MTAHKSTATE& hk) {
  SMLSSetStatus(ctx, "", kFrequent);
  SMLSTraceMsg(ADDIN_TRACE, ctx, kFrequent);
  if (MTACFChkConfigChanged() != 0) post(g, ctx, "Refresh Config");
  // Counted from now and not from the missed time, so tests do not pile up after a long pass.
  hk.next_change_test = later(*now, ADDIN_CHANGE_TEST_SECS);
  hk.change_due = 0;
}

void task_check(MTAGLOBCTX* g, i32 ctx, const TIMEDATE* now, MTAHKSTATE& hk) {
  SMLSSetStatus(ctx, "", kLessFrequent);
  SMLSQuickLog(ADDIN_NORMAL, SMLS_LEVEL_VERBOSE, ctx, 0, kLessFrequent);
  // The result is ignored: a silent task is only logged here, while daily_compaction and
  // compaction_retry hold back because of it.
  all_responsive(ctx, kLessFrequent);
  char value[ENV_MAX_VALUE + 1];
  char missing[32];
  // Exactly "1": other spellings of yes do not switch it on.
  if (MTAGetControllerIni(g, "_ENABLE_STARTUPCHECK", value, sizeof value) &&
      std::strcmp(value, "1") == 0 && MTAFindMissingDefaultTask(missing, sizeof missing) == 0) {
    SMLSQuickLogText(ADDIN_FAILURE, SMLS_LEVEL_MINIMAL, ctx, 0, "Restarting default tasks, including: %s", missing);
    post(g, ctx, "Start");
  }
  hk.next_task_check = later(*now, ADDIN_TASK_CHECK_SECS);
  hk.task_check_due = 0;
}

void daily_compaction(MTAGLOBCTX* g, i32 ctx, const TIMEDATE* now, MTAHKSTATE& hk) {
  // Marks all databases as outstanding before the request goes out. The compaction clears the bit
  // of each success, and bits still set make tick() consider a retry.
  hk.pending_mask = ADDIN_PENDING_ALL;
  SMLSSetStatus(ctx, "", ADDIN_MSG_DAILY_HK);
  // A compaction halts every child, so it is put off while a task does not respond.
  if (all_responsive(ctx, ADDIN_MSG_DAILY_HK)) {
    post(g, ctx, "Compact All");
  } else {
    hk.retry_time = later(*now, ADDIN_RETRY_SECS);
    log_retry_time(ctx, hk);
    hk.retries_left = ADDIN_COMPACT_RETRIES;
  }
  hk.daily_due = 0;
  // Moves on by one day from the planned time, not from now, so a late pass does not shift the
  // hour.
  TimeAdjust(&hk.next_daily, 0, 0, 0, 1, 0, 0);
  SMLSQuickLogText(ADDIN_NORMAL, SMLS_LEVEL_VERBOSE, ctx, 0, "Next Daily Compaction at:%s",
                   time_text(hk.next_daily));
}

void compaction_retry(MTAGLOBCTX* g, i32 ctx, MTAHKSTATE& hk) {
  // tick() has already counted this attempt, so it is used up even when a silent task keeps the
  // request from being posted.
  if (all_responsive(ctx, ADDIN_MSG_DAILY_HK)) {
    SMLSSetStatus(ctx, "", ADDIN_MSG_DAILY_HK);
    post(g, ctx, "Compact All");
  }
  hk.retry_time = later(hk.retry_time, ADDIN_RETRY_SECS);
  hk.retry_due = 0;
  log_retry_time(ctx, hk);
}

// The due tests of one tick.
void tick(MTAGLOBCTX* g, i32 ctx, const TIMEDATE* now, MTAHKSTATE& hk) {
  if (reached(now, hk.next_change_test)) hk.change_due = 1;
  if (reached(now, hk.next_task_check)) hk.task_check_due = 1;
  const MTACFDATA& cf = g->cfdata;
  if (cf.SMTPEnableHK != 0) {
    const TIMEDATE at = cf.SMTPDailyHKAt;
    // A configuration refresh can change the hour, so the next run is worked out anew, and before
    // the due test so that the old time does not fire. If 02:00 becomes 04:00 and this is seen at
    // 03:00, the next run is at 04:00 the same day.
    if (at.time != hk.daily_at_word) {
      MTANextDailyTime(&at, now, &hk.next_daily);
      hk.daily_at_word = at.time;
    }
    if (reached(now, hk.next_daily)) hk.daily_due = 1;
    if (reached(now, hk.retry_time) && (hk.pending_mask & ADDIN_PENDING_ALL) != 0) {
      // Starting from 3, the attempts are logged as 3, 2 and 1. The next time round finds 0 and
      // clears the mask, which ends the retries until daily_compaction sets it again.
      if (hk.retries_left > 0) {
        SMLSQuickLogText(ADDIN_FAILURE, SMLS_LEVEL_MINIMAL, ctx, ADDIN_MSG_DAILY_HK,
                         "Retry: %d : ", hk.retries_left);
        --hk.retries_left;
        hk.retry_due = 1;
      } else {
        SMLSQuickLogText(ADDIN_FAILURE, SMLS_LEVEL_MINIMAL, ctx, ADDIN_MSG_DAILY_HK,
                         "Done retrying: %d : ", hk.retries_left);
        hk.pending_mask = 0;
      }
    }
  }
  if (cf.dialup_enabled != 0) MTACheckConnectionSchedules(g, ADDIN_SCHEDULE_TASK);
  hk.next_tick = later(*now, ADDIN_TICK_SECS);
}

}  // namespace

QSTATUS MTARunScheduledHK(MTAGLOBCTX* g, i32 ctx) {
  TIMEDATE now{};
  TimeNow(&now);
  // One reading of the clock serves the whole pass, so all tests in it compare with the same
  // moment.
  return MTARunScheduledHKAt(g, ctx, &now);
}

QSTATUS MTARunScheduledHKAt(MTAGLOBCTX* g, i32 ctx, const TIMEDATE* now) {
  SMLSTraceText(ADDIN_TRACE, ctx, "Entering MTARunScheduledHK()");
  MTAHKSTATE& hk = MTAAddinState().hk;
  // The first call only sets the schedules, counted from its own time: configuration test after 2
  // minutes, task check after 4. Keeping the daily setting in daily_at_word spares tick() from
  // working out next_daily again.
  if (hk.first_call) {
    hk.first_call = FALSE;
    hk.next_tick = later(*now, ADDIN_TICK_SECS);
    hk.next_change_test = later(*now, ADDIN_FIRST_CHANGE_TEST_SECS);
    hk.next_task_check = later(*now, ADDIN_FIRST_TASK_CHECK_SECS);
    const TIMEDATE at = g->cfdata.SMTPDailyHKAt;
    MTANextDailyTime(&at, now, &hk.next_daily);
    hk.daily_at_word = at.time;
    hk.retry_time = TimeEarliest();
    hk.retries_left = ADDIN_COMPACT_RETRIES;
  }
  // Runs before the flag tests so that what it finds due is handled in this same pass. The steps
  // then post in a fixed order, a configuration refresh ahead of a start or a compaction.
  if (reached(now, hk.next_tick)) tick(g, ctx, now, hk);
  if (hk.change_due != 0) change_test(g, ctx, now, hk);
  if (hk.task_check_due != 0) task_check(g, ctx, now, hk);
  if (hk.daily_due != 0) daily_compaction(g, ctx, now, hk);
  if (hk.retry_due != 0) compaction_retry(g, ctx, hk);
  return NOERROR;
}

QSTATUS MTAConnectionScheduleDue(const MTAGLOBCTX* g, const char* task, i32 index, QBOOL* due) {
  if (due == nullptr) return ERR_BAD_ARGUMENT;
  *due = FALSE;
  if (g == nullptr || g->cfdata.dialup_enabled == 0) return NOERROR;
  // The bound is the size of the array, not connection_count; limiting the loop to records in use
  // is left to MTACheckConnectionSchedules.
  if (index < 0 || index >= static_cast<i32>(MTACF_MAX_CONNECTIONS)) return ERR_BAD_ARGUMENT;
  const MTACFCONNECTION& c = g->cfdata.connections[index];
  const std::string destination = MTAFieldText(c.Destination, sizeof c.Destination);
  u8 result[1098] = {};
  QSTATUS s = SchedConnectionDue(task, destination.c_str(), result);
  if (s == NOERROR) *due = (result[0] & SCHED_DUE_NOW) != 0 ? TRUE : FALSE;
  return s;
}

QSTATUS mtaCheckServerSchedule(MTAGLOBCTX* g, const char* task, i32 index) {
  // Tested here as well, because MTAConnectionScheduleDue returns NOERROR for any index while
  // dial-up is off.
  if (index < 0 || index >= static_cast<i32>(MTACF_MAX_CONNECTIONS)) return ERR_BAD_ARGUMENT;
  QBOOL due = FALSE;
  QSTATUS s = MTAConnectionScheduleDue(g, task, index, &due);
  if (s != NOERROR || !due) return s;
  const MTACFCONNECTION& c = g->cfdata.connections[index];
  if (MTAStricmp(MTAFieldText(c.ConnectionMode, sizeof c.ConnectionMode).c_str(), "1") != 0) {
    return s;
  }
  // Holds the 255 characters of the longest console text and the terminator.
  char request[256];
  const std::string destination = MTAFieldText(c.Destination, sizeof c.Destination);
  // The record is looked up again by its Destination, so of two with the same name the first with
  // mode "1" supplies the fields. When no request can be built nothing is posted, and the status
  // stays that of the schedule check.
  if (MTABuildTransferRequest(g, destination.c_str(), request, sizeof request) == 1) {
    post(g, g->controller_ctx, request);
  }
  return s;
}

QSTATUS MTACheckConnectionSchedules(MTAGLOBCTX* g, const char* task) {
  i32 count = g->cfdata.connection_count;
  // The count is held within the array, so a negative or too large value cannot lead to an index
  // outside it.
  if (count < 0) count = 0;
  if (count > static_cast<i32>(MTACF_MAX_CONNECTIONS)) count = MTACF_MAX_CONNECTIONS;
  QSTATUS last = NOERROR;
  for (i32 i = 0; i < count; ++i) {
    QSTATUS s = mtaCheckServerSchedule(g, task, i);
    // A failing connection does not keep the later ones from being checked. Its status is logged
    // with its name, and the last such status is returned.
    if (s == NOERROR) continue;
    const MTACFCONNECTION& c = g->cfdata.connections[i];
    SMLSQuickLogText(ADDIN_NORMAL, SMLS_LEVEL_MINIMAL, g->controller_ctx, s,
                     "mtaCheckServerSchedule for connection: %s failed ",
                     MTAFieldText(c.Destination, sizeof c.Destination));
    last = s;
  }
  return last;
}
