// outxlat's task: its main routine and command loop, the start-up and shut-down of its services
// in order.
#include <malloc.h>

#include "mta/och/och.h"
#include "mta/runtime/mtachild.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtaipc.h"
#include "mta/runtime/smls.h"
#include "platform/mq/mq.h"

namespace {

// Runs the outxlat task from its registration as a child to its clean-up. OCMain creates the task
// state, starts the services and enters command_loop, which waits on the task's own queue and
// passes each command to handle_command. An expired wait makes the loop post a process command to
// itself, so polling and requests from outside take the same path to OCProcessPendingMsgs. If the
// start fails, the state is null and the loop stays only to receive the command that ends the
// task. After end_task or end_fatal, neither the state nor the context may be used again.
constexpr u32 kFirstWaitMs = 1;
constexpr u32 kWaitMs = 5000;
constexpr u16 kPayloadSize = 256;

// Both sides of a comparison go through this, so bits outside the mask do not affect which command
// is recognised.
u32 code_of(u32 command) { return command & QCMD_MASK; }

// The line and file recorded are those of this helper, so what has to name the call that failed.
void trace(OCTaskState* ts, QSTATUS s, const char* what) {
  SMLSTraceError(OC_TRACE_FLAGS, ts->ctx, s, what, __LINE__, __FILE__);
}

// Ends the task in order: the shut-down, its log lines and the clean-up with `mode`.
void end_task(OCTaskState* ts, i32 ctx, int mode, const char* label) {
  SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_INFORMATIONAL, ctx, 0, OC_MSG_SHUTDOWN_BEGIN);
  // Fetched before the clean-up, because a failure of the clean-up itself is logged to the shell's
  // context.
  const i32 shell = MTAGetShellCTX(ctx);
  // The state is null after a failed start; the log lines and the clean-up still have to run.
  if (ts != nullptr) {
    QSTATUS s = OCShutdown(ts);
    if (s != NOERROR) {
      SMLSTraceText(OC_TRACE_FLAGS, ctx, label);
      SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_NORMAL, shell, s, "%s", label);
    }
  }
  SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_NORMAL, ctx, 0, OC_MSG_SHUTDOWN_COMPLETE);
  QSTATUS s = MTAChildTaskCleanup(ctx, mode);
  if (s != NOERROR) {
    SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_NORMAL, shell, s, "MTAChildTaskCleanup() failed");
  }
}

// Ends the task after an error it cannot continue from. The result of the shut-down is ignored so
// that the log shows the status that caused the end, without its logged bit.
void end_fatal(OCTaskState* ts, i32 ctx, QSTATUS status) {
  OCShutdown(ts);
  SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx, static_cast<QSTATUS>(status & ~OC_LOGGED),
               OC_MSG_FATAL);
  MTAChildTaskCleanup(ctx, 0);
}

// Acts on one command; true when the task has ended.
bool handle_command(OCTaskState* ts, i32 ctx, i32 sender, u32 tick, u32 command) {
  const u32 code = code_of(command);
  if (code == code_of(QCMD_SHUTDOWN)) {
    SMLSSetStatus(ctx, "", OC_STS_SHUTTING_DOWN, MTAGetTaskName(ctx));
    end_task(ts, ctx, 1, "Synchronous OCShutdown failed");
    return true;
  }
  if (code == code_of(QCMD_QUIT)) {
    SMLSSetStatus(ctx, "", OC_STS_QUIT);
    // Posted before end_task, since the post needs a context that has not been cleaned up.
    MTAPutMsg(ctx, MTAGetParentMQ(ctx), QCMD_QUITTING, 0, nullptr);
    end_task(ts, ctx, 0, "Asynchronous OCShutdown() failed");
    return true;
  }
  // Both ending commands are handled above this test, so a task without state can still be
  // stopped.
  if (ts == nullptr) return false;  // a failed start waits for the quit only
  if (code == code_of(QCMD_REFRESH_CONFIG)) {
    SMLSSetStatus(ctx, "", OC_MSG_RELOADING);
    SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_NORMAL, ctx, 0, OC_MSG_RELOADING);
    QSTATUS s = OCLoadMTAConfig(ts, 2);
    // A shut-down noticed during the reload is no fatal error: the task goes back to idle and the
    // loop picks up the quit at its next wait.
    if (s != NOERROR && s != ERR_OC_SHUTTING_DOWN) {
      trace(ts, s, "OCLoadMTAConfig() failed");
      end_fatal(ts, ctx, s);
      return true;
    }
  } else if (code == code_of(QCMD_OCH_PROCESS)) {
    QSTATUS s = OCProcessPendingMsgs(ts);
    if (s != NOERROR && s != ERR_OC_SHUTTING_DOWN) {
      MTAPutMsg(ctx, MTAGetParentMQ(ctx), QCMD_QUITTING, 0, nullptr);
      end_fatal(ts, ctx, s);
      return true;
    }
  } else {
    const unsigned long seq = tick;
    const unsigned long masked = code;
    SMLSQuickLog(SMLS_PLAIN, SMLS_LEVEL_NORMAL, MTAGetShellCTX(ctx), 0, OC_MSG_UNKNOWN_QCMD,
                 MTAGetTaskName(ctx), seq, masked, MTAGetTaskName(sender));
  }
  SMLSSetStatus(ctx, "", OC_STS_IDLE);
  return false;
}

void command_loop(OCTaskState* ts, i32 ctx) {
  // A started task waits 1 ms at first, so notes already pending are taken up almost at once. The
  // wait expires, the process command is posted, the next wait receives it, and from then on the
  // timeout is 5000 ms.
  u32 timeout = ts != nullptr ? kFirstWaitMs : kWaitMs;
  for (;;) {
    i32 sender = -1;
    u32 tick = 0;
    u32 command = 0;
    char payload[kPayloadSize] = {};
    u16 size = 0;
    QSTATUS s = MTAMultiWait(timeout, MTAGetOwnMQ(ctx), &sender, &tick, &command, sizeof payload,
                             payload, &size);
    if (s == ERR_MQ_NOTHING) {
      // Without state there is nothing to process, so the loop simply waits again.
      if (ts != nullptr) MTAPutMsg(ctx, MTAGetOwnMQ(ctx), QCMD_OCH_PROCESS, 0, nullptr);
      continue;
    }
    if (s == ERR_MQ_EMPTY_DATA) continue;
    // The queue itself can report the end, with no command delivered; this is treated like a quit.
    if (s == ERR_MQ_QUITTING || s == ERR_NULL_QUEUE) {
      SMLSSetStatus(ctx, "", OC_STS_QUIT);
      end_task(ts, ctx, 0, "OCShutdown()failed");
      return;
    }
    // A truncated payload still comes with a usable command, and the payload is not read here.
    if (s != NOERROR && s != ERR_MTA_DATA_TRUNCATED) {
      SMLSTraceText(OC_TRACE_FLAGS, ctx, "MTAMultiWait()");
      continue;
    }
    timeout = kWaitMs;
    if (handle_command(ts, ctx, sender, tick, command)) return;
  }
}

}  // namespace

// Long work can call this to learn whether to stop: on a quit it marks the current message as
// halted and returns ERR_OC_SHUTTING_DOWN, otherwise it touches the context and returns NOERROR.
QSTATUS OCMTAStatusUpdate(OCTaskState* ts) {
  if (MTAGetQuitNow(ts->ctx) != 0 || MQIsQuitPending(MQID_NONE)) {
    ts->msg.halted = 1;
    return ERR_OC_SHUTTING_DOWN;
  }
  MTATouchCTX(ts->ctx);
  return NOERROR;
}

// Starts the services one after another. Each failure is traced, the services already started are
// released, and the original error is returned, so the caller has only the task memory left to
// free. A service added here needs its release in every later failure branch and in OCShutdown.
QSTATUS OCStartup(OCTaskState* ts) {
  // Every note allocates and frees the same large buffers: the memory is kept for the next
  // note instead of going back to the system and being faulted in again page by page.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // With glibc, blocks below 8 MiB now come from the heap, where the 64 MiB trim threshold can
  // keep them; larger ones may still be mapped separately.
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  QSTATUS s = OCLoadMTAConfig(ts, 1);
  if (s != NOERROR) return trace(ts, s, "OCLoadMTAConfig"), s;
  s = OCInitMTS(ts);
  if (s != NOERROR) return trace(ts, s, "OCInitMTS"), s;
  s = OCInitSMTPBOX(ts);
  if (s != NOERROR) {
    trace(ts, s, "OCInitSMTPBOX");
    OCFreeMTS(ts);
    return s;
  }
  s = OCInitWQ(ts);
  if (s != NOERROR) {
    trace(ts, s, "OCInitWQ");
    OCFreeSMTPBOX(ts);
    OCFreeMTS(ts);
    return s;
  }
  s = OCInitFormsRendering(ts);
  if (s != NOERROR) {
    trace(ts, s, "OCInitFormsRendering");
    // Unlike the other services, rendering is also terminated when its own start failed.
    OCTermFormsRendering(ts);
    OCFreeSMTPBOX(ts);
    OCFreeWQ(ts);
    OCFreeMTS(ts);
    return s;
  }
  s = OCInitCVSSession(ts);
  if (s != NOERROR) {
    trace(ts, s, "OCInitCVSSession");
    OCTermFormsRendering(ts);
    OCFreeSMTPBOX(ts);
    OCFreeWQ(ts);
    OCFreeMTS(ts);
    return s;
  }
  s = OCInitAS(ts);
  if (s != NOERROR) {
    trace(ts, s, "OCInitAS");
    OCFreeCVSSession(ts);
    OCTermFormsRendering(ts);
    OCFreeSMTPBOX(ts);
    OCFreeWQ(ts);
    OCFreeMTS(ts);
    return s;
  }
  // Queue messages an interrupted run left half-built go before anything is converted.
  ts->leftoverScanNeeded = 1;
  return NOERROR;
}

// Releases the services in table order, then the task memory, which the steps still need. The
// first failure returns at once, so the later steps and OCMemTerm do not run. A null state is
// accepted.
QSTATUS OCShutdown(OCTaskState* ts) {
  if (ts == nullptr) return NOERROR;
  QSTATUS (*const steps[])(OCTaskState*) = {OCFreeSMTPBOX, OCFreeWQ, OCFreeAS, OCFreeMTS,
                                            OCFreeCVSSession, OCTermFormsRendering};
  // Must stay in the same order as steps, since one index serves both.
  const char* const labels[] = {"OCFreeSMTPBOX", "OCFreeWQ", "OCFreeAS", "OCFreeMTS",
                                "OCFreeCVSSession", "OCTermFormsRendering"};
  for (std::size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
    QSTATUS s = steps[i](ts);
    if (s != NOERROR) return trace(ts, s, labels[i]), s;
  }
  return OCMemTerm(ts);
}

QSTATUS OCMain(const char* cmdline) {
  i32 ctx = -1;
  QSTATUS s = MTAChildTaskInit(cmdline, &ctx);
  if (ERR(s) != 0) {
    SMLSTraceError(OC_TRACE_FLAGS, ctx, s, "MTAChildTaskInit() failed", __LINE__, __FILE__);
    return s;
  }
  SMLSSetStatus(ctx, "", OC_STS_INITIALIZING);
  SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_NORMAL, ctx, 0, OC_MSG_STARTING);
  OCTaskState* ts = nullptr;
  s = OCMemInit(ctx, &ts);
  if (s == NOERROR) {
    s = OCStartup(ts);
    if (s != NOERROR) {
      // OCStartup has already released its services, so only the memory remains; the null state
      // then tells the loop that the start failed.
      OCMemTerm(ts);
      ts = nullptr;
    }
  }
  if (s != NOERROR) {
    SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_NORMAL, ctx, static_cast<QSTATUS>(s & ~OC_LOGGED),
                     "OCStartup() failed");
    // The parent is told of the failure, but the task stays in its loop until it is told to end.
    MTAPutMsg(ctx, MTAGetParentMQ(ctx), QCMD_STARTUP_FAILED, 0, nullptr);
  } else {
    SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_NORMAL, ctx, 0, OC_MSG_STARTUP_COMPLETE);
  }
  SMLSSetStatus(ctx, "", OC_STS_IDLE);
  if (ts != nullptr) {
    // Runs before the loop so that leftovers are dealt with ahead of the first process command; an
    // error is traced and does not stop the task.
    QSTATUS left = OCScanWQForBCCLeftMsgs(ts);
    if (left != NOERROR) trace(ts, left, "OCScanWQForBCCLeftMsgs");
  }
  command_loop(ts, ctx);
  return NOERROR;
}
