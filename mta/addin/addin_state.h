// The controller's private state in its own process: the name of its trace variable, when it
// began to quit, and the schedules of its housekeeping. Tests reset it between cases.
#pragma once

#include "platform/common/qtypes.h"
#include "platform/time/qtime.h"

// Bits of the compaction-pending mask.
inline constexpr u16 ADDIN_PENDING_MAILBOX = 0x1;
inline constexpr u16 ADDIN_PENDING_OUTBOUND = 0x2;
inline constexpr u16 ADDIN_PENDING_INBOUND = 0x4;
inline constexpr u16 ADDIN_PENDING_ALL = 0x7;

struct MTAHKSTATE {
  QBOOL first_call = TRUE;
  TIMEDATE next_tick{};
  TIMEDATE next_change_test{};
  TIMEDATE next_task_check{};
  TIMEDATE next_daily{};
  TIMEDATE retry_time{};
  i32 retries_left = 3;
  u32 daily_at_word = 0;  // first 32 bits of `SMTPDailyHKAt` when next_daily was computed
  u32 change_due = 0;
  u32 task_check_due = 0;
  u32 daily_due = 0;
  u32 retry_due = 0;
  u16 pending_mask = 0;
};

struct MTAADDINSTATE {
  char trace_variable[256] = {};   // controller name + "_TRACE_LEVEL"
  u32 quitting_since = 0;        // tick count when the quit began, 0 before
  QBOOL stragglers_halted = FALSE;  // children that outlived the quit were halted
  MTAHKSTATE hk;
};

MTAADDINSTATE& MTAAddinState();
void MTAAddinResetState();
