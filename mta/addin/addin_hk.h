// The controller's clock-driven housekeeping, run after each main-loop pass: a 30-second
// tick, the configuration-change test, the check of the running tasks, the daily compaction
// with its deferral and retries, and the dial-up connection schedules. The actions are
// console texts posted to the controller's own public queue.
#pragma once

#include "mta/runtime/mtaglob.h"
#include "platform/common/status.h"
#include "platform/time/qtime.h"

inline constexpr i32 ADDIN_TICK_SECS = 30;
inline constexpr i32 ADDIN_FIRST_CHANGE_TEST_SECS = 2 * 60;
inline constexpr i32 ADDIN_CHANGE_TEST_SECS = 60 + 59;
inline constexpr i32 ADDIN_FIRST_TASK_CHECK_SECS = 4 * 60;
inline constexpr i32 ADDIN_TASK_CHECK_SECS = 29 * 60;
inline constexpr i32 ADDIN_RETRY_SECS = 59 * 60;
inline constexpr i32 ADDIN_UNRESPONSIVE_SECS = 1800;
inline constexpr i32 ADDIN_COMPACT_RETRIES = 3;
inline constexpr const char* ADDIN_SCHEDULE_TASK = "SMTP Mail Routing";

// Runs the schedules at the current time; 0.
QSTATUS MTARunScheduledHK(MTAGLOBCTX* global, i32 ctx);
// The same at a given time (the schedules' clock).
QSTATUS MTARunScheduledHKAt(MTAGLOBCTX* global, i32 ctx, const TIMEDATE* now);

// The first moment at or after now whose local time of day is that of `daily_at` (a
// time-only value; a full value gives its local time of day, an invalid one midnight).
QSTATUS MTANextDailyTime(const TIMEDATE* daily_at, const TIMEDATE* now, TIMEDATE* next);

// 1 when the task's last activity is at most n seconds old.
QBOOL MTAIsTaskResponsive(i32 ctx, i32 seconds);
// 0 with the first task after the controller (children and handlers alike) whose activity is
// older than n seconds (300 when n is not positive); 1 with -1 when there is none.
int MTAFindUnresponsiveTask(i32 seconds, i32* ctx);

// Checks the schedule of every connection record; the last failing status (each logged).
QSTATUS MTACheckConnectionSchedules(MTAGLOBCTX* global, const char* task);
// Posts the Transfer request of a record whose connection is due and whose ConnectionMode is
// "1"; the status of the schedule check.
QSTATUS mtaCheckServerSchedule(MTAGLOBCTX* global, const char* task, i32 index);
// Whether the connection of a record is due now for the task. This platform has no remote-LAN
// schedule service yet: without dial-up support, and until one exists, nothing is due.
QSTATUS MTAConnectionScheduleDue(const MTAGLOBCTX* global, const char* task, i32 index, QBOOL* due);
