// hkt's task main: the wait loop on its queue, the commands it obeys, and the poll timer.
#include <algorithm>

#include "mta/hkt/hkt.h"
#include "mta/runtime/mtachild.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtactx_parent.h"
#include "mta/runtime/mtaipc.h"
#include "mta/runtime/smls.h"
#include "platform/time/qtime.h"

namespace {

// Drops the bits outside QCMD_MASK. obey() masks both the received command and the constant it
// compares with, so extra bits in a command don't stop it from matching.
u32 code_of(u32 command) { return command & QCMD_MASK; }

void trace_error(i32 ctx, QSTATUS st, const char* what, int line) {
  SMLSTraceError(HKT_TRACE_FLAGS, ctx, st, what, line, HKT_SOURCE);
}

// Counts from the moment of the call. obey() calls it after HKTPoll() has returned, so a long poll
// pushes the next one back instead of running straight into it.
void arm_next_poll(i32 ctx, HKTCntrl_t* cb) {
  TimeNow(&cb->tdNextPoll);
  TimeAdjust(&cb->tdNextPoll, cb->lPollSeconds, 0, 0, 0, 0, 0);
  const long seconds = cb->lPollSeconds;
  SMLSTraceText(HKT_TRACE_FLAGS, ctx, "HKT will wait %ld seconds before polling the queues", seconds);
}

void log_unknown(i32 ctx, i32 sender, u32 sequence, u32 command) {
  const unsigned long seq = sequence;
  const unsigned long code = code_of(command);
  // Only a sender that MTAIsValidCTX() accepts is looked up by name; any other is logged with an
  // empty name.
  const char* from = MTAIsValidCTX(sender) ? MTAGetTaskName(sender) : "";
  SMLSQuickLog(SMLS_WARNING, SMLS_LEVEL_NORMAL, ctx, 0, HKT_MSG_UNKNOWN_QCMD, MTAGetTaskName(ctx), seq,
               code, from);
}

// kEnd makes HKTRunLoop() return the result obey() stored; after kLoop the result is ignored.
enum class Next { kLoop, kEnd };

// One command. *result is the task's result when the loop ends.
Next obey(i32 ctx, i32 sender, u32 sequence, u32 command, QSTATUS* result) {
  const u32 code = code_of(command);
  // Shutdown and quit are tested before the control block is fetched, so they are obeyed even when
  // start-up failed.
  if (code == code_of(QCMD_SHUTDOWN)) {
    SMLSSetStatus(ctx, "", HKT_MSG_SHUTTING_DOWN);
    *result = HKTShutdown(ctx, 1);
    if (*result != NOERROR) trace_error(MTAGetShellCTX(ctx), *result, "Synchronous HKTShutdown", __LINE__);
    return Next::kEnd;
  }
  if (code == code_of(QCMD_QUIT)) {
    SMLSSetStatus(ctx, "", HKT_MSG_OBEYING_QUIT);
    // The parent is told before HKTShutdown() runs, so it hears of the quit even if the shutdown
    // then fails.
    MTAPutMsg(ctx, MTAGetParentMQ(ctx), QCMD_QUITTING, 0, nullptr);
    *result = HKTShutdown(ctx, 0);
    if (*result != NOERROR) trace_error(MTAGetShellCTX(ctx), *result, "Asynchronous HKTShutdown()", __LINE__);
    return Next::kEnd;
  }
  HKTCntrl_t* cb = HKTGetCntrl(ctx);
  const bool started = cb != nullptr && cb->fStarted;
  if (code == code_of(QCMD_REFRESH_CONFIG) || code == code_of(QCMD_HKT_POLL)) {
    // After a failed start-up the control block may be missing or half filled: only the
    // parent's quit is waited for.
    if (!started) return Next::kLoop;
    if (code == code_of(QCMD_HKT_POLL)) {
      QSTATUS st = HKTPoll(ctx);
      if (st != NOERROR) {
        trace_error(ctx, st, "HKTMainLoop()", __LINE__);
        *result = HKTShutdown(ctx, 0);
        return Next::kEnd;
      }
      // Without a new due time HKTWaitBeforePoll() would keep returning 0 and the loop would poll
      // without a pause. A poll asked for through the queue restarts the interval as well.
      arm_next_poll(ctx, cb);
      return Next::kLoop;
    }
    SMLSSetStatus(ctx, "", HKT_MSG_RELOADING);
    SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_INFORMATIONAL, ctx, 0, HKT_MSG_RELOADING);
    // A failed reload is reported to the parent with the same command as a failed start-up, but
    // the task stays in its loop and waits for the parent's answer.
    if (HKTRefreshConfig(ctx) != NOERROR) {
      MTAPutMsg(ctx, MTAGetParentMQ(ctx), QCMD_STARTUP_FAILED, 0, nullptr);
    }
    return Next::kLoop;
  }
  log_unknown(ctx, sender, sequence, command);
  return Next::kLoop;
}

}  // namespace

// Milliseconds until the next poll: 0 when it is due or overdue, otherwise at most HKT_WAIT_MS.
// With 3 seconds left the product is 3000, and the smaller of 3000 and HKT_WAIT_MS is returned.
u32 HKTWaitBeforePoll(const HKTCntrl_t* cb) {
  TIMEDATE now{};
  TimeNow(&now);
  const i32 seconds = TimeDifference(&cb->tdNextPoll, &now);
  if (seconds <= 0) return 0;
  // The product is formed in long long because it can exceed an i32: 3,000,000 seconds would be
  // 3,000,000,000 ms.
  return static_cast<u32>(std::min<long long>(static_cast<long long>(seconds) * 1000, HKT_WAIT_MS));
}

QSTATUS HKTPoll(i32 ctx) {
  QSTATUS st = HKTOpenAllDbs(ctx);
  if (st != NOERROR) {
    SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx, 0, HKT_MSG_OPEN_FAILED);
    // An open failure is logged but reported as success, because obey() ends the task on an error
    // from here. This way the next poll tries again.
    return NOERROR;
  }
  HKTCntrl_t* cb = HKTGetCntrl(ctx);
  // Reset so that the test after the two passes sees only what this poll queued.
  cb->dwUmnQueued = 0;
  st = HKTMainLoop(ctx, QCMD_HKT_OUTBOUND, nullptr, 0);
  // The inbound pass is skipped when the outbound pass failed; that status is returned further
  // down and ends the task.
  if (st == NOERROR) st = HKTMainLoop(ctx, QCMD_HKT_INBOUND, nullptr, 0);
  // Tested before the error return, so mail queued ahead of a failure is still announced.
  if (cb->dwUmnQueued != 0) {
    // New outbound mail: the controller passes the news on to outdispatch, which would
    // otherwise find the notifications only at its next search.
    MTAPutMsg(ctx, MTAGetParentMQ(ctx), QCMD_OUTB_PENDING, 0, nullptr);
    cb->dwUmnQueued = 0;
  }
  if (st != NOERROR) return st;
  QSTATUS closed = HKTCloseAllDbs(ctx);
  if (closed != NOERROR) trace_error(ctx, closed, "HKTCloseAllDbs()", __LINE__);
  return NOERROR;
}

QSTATUS HKTRunLoop(i32 ctx, QSTATUS start_status) {
  for (;;) {
    SMLSSetStatus(ctx, "", HKT_MSG_IDLE);
    HKTCntrl_t* cb = HKTGetCntrl(ctx);
    // While this is false no poll is started and the loop just waits HKT_WAIT_MS at a time for
    // commands.
    const bool started = start_status == NOERROR && cb != nullptr && cb->fStarted;
    // The due time is looked at before every wait, so that commands arriving more often than
    // the wait cannot put the poll off.
    u32 wait = HKT_WAIT_MS;
    if (started) {
      wait = HKTWaitBeforePoll(cb);
      if (wait == 0) {
        QSTATUS result = NOERROR;
        // A due poll takes the same path as a QCMD_HKT_POLL from the queue, with no sender and
        // sequence 0.
        if (obey(ctx, NULLTASKCONTEXT, 0, QCMD_HKT_POLL, &result) == Next::kEnd) return result;
        continue;
      }
    }
    i32 sender = NULLTASKCONTEXT;
    u32 sequence = 0;
    u32 command = 0;
    char data[HKT_MSG_BUFFER] = {};
    u16 size = 0;
    QSTATUS s = MTAMultiWait(wait, MTAGetOwnMQ(ctx), &sender, &sequence, &command, sizeof data, data, &size);
    // A truncated message is still obeyed, since obey() uses the command and never the data.
    if (s == NOERROR || s == ERR_MTA_DATA_TRUNCATED) {
      QSTATUS result = NOERROR;
      if (obey(ctx, sender, sequence, command, &result) == Next::kEnd) return result;
    } else if (s == ERR_MQ_NOTHING || s == ERR_MQ_EMPTY_DATA) {
      continue;
    } else if (s == ERR_NULL_QUEUE || s == ERR_MQ_QUITTING) {
      SMLSSetStatus(ctx, "", HKT_MSG_SHUTTING_DOWN);
      const i32 shell = MTAGetShellCTX(ctx);
      QSTATUS result = HKTShutdown(ctx, 1);
      if (result != NOERROR) trace_error(shell, result, "Synchronous HKTShutdown()", __LINE__);
      return result;
    } else {
      trace_error(ctx, s, "HKTMain() MTAMultiWait error", __LINE__);
    }
  }
}

QSTATUS HKTMain(const char* cmdline) {
  i32 ctx = NULLTASKCONTEXT;
  QSTATUS s = MTAChildTaskInit(cmdline, &ctx);
  if (ERR(s) != 0) {
    trace_error(ctx, s, "HKTMain() called MTAChildTaskInit()", __LINE__);
    return s;
  }
  SMLSTraceText(HKT_TRACE_FLAGS, ctx, "Entering HKTMain()");
  SMLSSetStatus(ctx, "", HKT_MSG_INITIALIZING);
  s = HKTStartup(ctx);
  if (s != NOERROR) {
    SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx, s, "%s", "HKTStartup()");
    MTAPutMsg(ctx, MTAGetParentMQ(ctx), QCMD_STARTUP_FAILED, 0, nullptr);
  } else {
    SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_NORMAL, ctx, 0, HKT_MSG_STARTUP_COMPLETE);
    SMLSSetStatus(ctx, "", HKT_MSG_IDLE);
    const long seconds = HKTGetCntrl(ctx)->lPollSeconds;
    SMLSTraceText(HKT_TRACE_FLAGS, ctx, "HKT will wait %ld seconds before polling the queues", seconds);
  }
  // The loop is entered after a failed start-up too: the status passed in keeps it from polling,
  // and it stays to obey the parent's quit.
  return HKTRunLoop(ctx, s);
}

QSTATUS HKTTaskEntry(int argc, char** argv) {
  QSTATUS result = NOERROR;
  return MTATaskEntry(argc, argv, HKTMain, &result);
}
