/*
 * Takes messages off the controller's own queue one at a time and turns their commands into
 * actions on child tasks. The wait's status picks the path: an empty queue ends the pass, a
 * quitting or missing queue halts the children, and a received command goes to act. There the
 * sender's slot number is checked before the slot is used, since it comes with the message.
 */
#include "mta/addin/addin_ipc.h"

#include <string>

#include "mta/addin/addin_util.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtactx_parent.h"
#include "mta/runtime/mtaipc.h"
#include "mta/runtime/mtatask.h"
#include "mta/runtime/smls.h"
#include "platform/mq/mq.h"
#include "platform/time/qtime.h"

namespace {

constexpr const char* kSource = "mta/addin/addin_ipc.cpp";

// Drops the bits outside QCMD_MASK, so they play no part in the comparison; constexpr because the
// case labels in act use it too.
constexpr u32 code(u32 command) { return command & QCMD_MASK; }

// Every child is halted synchronously, one after the other.
void halt_all(i32 ctx) {
  SMLSTraceText(ADDIN_TRACE, ctx, "MTAServiceIPCs received quit or exit");
  char name[32];
  i32 child = NULLTASKCONTEXT;
  while (MTAGetNextChildCTX(ctx, name, &child)) {
    // The halt gets a copy, so child keeps its place in the walk. After a failure the walk goes on
    // from there to the next slot.
    i32 id = child;
    QSTATUS s = MTAHaltChildTask(ctx, &id, name);
    if (s == NOERROR) {
      child = NULLTASKCONTEXT;  // the walk is by slot: start again
    } else {
      SMLSTraceError(ADDIN_TRACE, ctx, s, "MTAHaltChildTask () failed, continuing...", __LINE__,
                     kSource);
    }
    MTAIdleDelay(0);
  }
}

void relay(i32 ctx, const char* target, u32 command) {
  i32 id = NULLTASKCONTEXT;
  if (MTAFindCTXByName(target, &id) != NOERROR) {
    SMLSTraceError(ADDIN_TRACE, ctx, ERR_MTA_BAD_TASKNAME,
                   "MTAFindCTXByName () failed, continuing...", __LINE__, kSource);
    return;
  }
  // Sent on the queue the target recorded in its slot; a failed put is traced by MTAPutMsg.
  MTAPutMsg(ctx, MTAGetOwnMQ(id), command, 0, nullptr);
}

// A child that failed to start is just told to quit here; its slot is freed later, when its
// QCMD_QUITTING arrives or MTASuperviseChildren finds it stopped.
void act(i32 ctx, i32 sender, u32 command) {
  const bool valid = MTAIsValidCTX(sender) != FALSE;
  switch (code(command)) {
    case code(QCMD_STARTUP_FAILED):
      if (valid) MTAPutMsg(ctx, MTAGetOwnMQ(sender), QCMD_QUIT, 0, nullptr);
      return;
    case code(QCMD_QUITTING): {
      // Only our own children: a handler's slot belongs to its session controller.
      if (!valid || MTAGetParentCTX(sender) != ctx || sender == ctx) return;
      // Copied out of the slot first, so the name stays readable while that slot is being
      // destroyed.
      const std::string name = MTAFieldText(MTAGetTaskName(sender), 32);
      i32 id = sender;
      QSTATUS s = MTADestroyChildTask(ctx, &id, name.c_str());
      if (s != NOERROR) {
        SMLSTraceError(ADDIN_TRACE, ctx, s, "MTADestroyChildTask () failed, continuing...",
                       __LINE__, kSource);
      }
      return;
    }
    case code(QCMD_OUTB_PENDING):
      relay(ctx, "outdispatch", QCMD_OUTB_PENDING);
      return;
    case code(QCMD_INB_PENDING):
      relay(ctx, "inxlat", QCMD_INB_PENDING);
      return;
    default:
      if (valid) {
        SMLSTraceText(ADDIN_TRACE, ctx, "MTAServiceIPCs received UNKNOWN QCMD: %08X from Task: %s",
                      command, MTAGetTaskName(sender));
      }
  }
}

}  // namespace

QSTATUS MTAServiceIPCs(MTAGLOBCTX* g) { return MTAServiceIPCsWait(g, ADDIN_IPC_WAIT_MS); }

QSTATUS MTAServiceIPCsWait(MTAGLOBCTX* g, u32 wait_ms) {
  const i32 ctx = g->controller_ctx;
  SMLSTraceText(ADDIN_TRACE, ctx, "Entering MTAServiceIPCs()");
  u8 buffer[ADDIN_IPC_BUFSIZE];
  const u32 began = TimeTickCount();
  u32 queued = 0;
  MQCount(MTAGetOwnMQ(ctx), &queued);
  for (u32 served = 0;; ++served) {
    // Both conditions must hold. With 3 messages queued at the start, those 3 are served however
    // long they take; from the fourth round on, 500 ms elapsed ends the pass. The test comes
    // before the wait, so a pass can overrun by one wait and one action.
    if (served >= queued && TimeTickCount() - began >= ADDIN_IPC_PASS_MS) return NOERROR;
    i32 sender = NULLTASKCONTEXT;
    // Cleared on every round, because the failure path below reads a zero command as no message.
    u32 command = 0;
    u16 size = 0;
    QSTATUS s = MTAMultiWait(wait_ms, MTAGetOwnMQ(ctx), &sender, nullptr, &command, sizeof buffer,
                            buffer, &size);
    if (s == ERR_MQ_NOTHING || s == ERR_MQ_EMPTY_DATA) return s;
    // Both statuses leave as ERR_NULL_QUEUE, which makes MTAMainLoop test whether it may end.
    if (s == ERR_MQ_QUITTING || s == ERR_NULL_QUEUE) {
      halt_all(ctx);
      return ERR_NULL_QUEUE;
    }
    if (s != NOERROR) {
      MTALogFailure(ctx, s, "MTAServiceIPC ()", __LINE__, kSource);
      // Nothing was received: a queue that keeps failing must not hold the loop here.
      if (command == 0) return s;
    }
    act(ctx, sender, command);
  }
}
