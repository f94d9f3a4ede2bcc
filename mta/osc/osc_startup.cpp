// Start-up and shut-down of outdispatch, the halt of its handlers, and the dial-up line test.
#include <cstdio>
#include <cstring>

#include "mta/osc/osc.h"
#include "mta/runtime/mtachild.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtactx_parent.h"
#include "mta/runtime/mtagsm.h"
#include "mta/runtime/mtaipc.h"
#include "mta/runtime/mtatask.h"
#include "mta/runtime/smls.h"

namespace {

void FreeSlots(OSCBLOCK* block, i32 ctx) {
  for (OSCSLOT* slot : block->slots) MTAFreeGSM(slot, ctx);
  block->slots.clear();
  block->slot_busy.clear();
  block->handler_ctx.clear();
  if (block->slot_table != nullptr) MTAFreeGSM(block->slot_table, ctx);
  block->slot_table = nullptr;
  block->slot_table_handle = MEMID_NONE;
}

QSTATUS AllocateSlots(OSCBLOCK* block, i32 ctx) {
  const u32 n = block->handlers;
  block->slot_table =
      static_cast<MEMID*>(pp_alloc_gsm(n * sizeof(MEMID), OSCSLOT_TABLE_BLOCK_TYPE));
  if (block->slot_table == nullptr) {
    SMLSTraceMsg(OSC_TRACE_FLAGS, ctx, OSC_MSG_GSM_FAILURE);
    return 0xFFFF;
  }
  block->slot_table_handle = MTAGetGSMHandle(block->slot_table);
  for (u32 i = 0; i < n; ++i) {
    auto* slot = static_cast<OSCSLOT*>(pp_alloc_gsm(sizeof(OSCSLOT), OSCSLOT_BLOCK_TYPE));
    if (slot == nullptr) {
      SMLSTraceMsg(OSC_TRACE_FLAGS, ctx, OSC_MSG_GSM_FAILURE);
      return static_cast<QSTATUS>(OSC_MSG_GSM_FAILURE);
    }
    slot->slot_handle = MTAGetGSMHandle(slot);
    std::snprintf(slot->task_name, sizeof slot->task_name, "%s%u", OSC_HANDLER_TASK,
                  static_cast<unsigned>(i));
    block->slot_table[i] = slot->slot_handle;
    block->slots.push_back(slot);
  }
  block->slot_busy.assign(n, 0);
  block->handler_ctx.assign(n, NULLTASKCONTEXT);
  return NOERROR;
}

}  // namespace

QSTATUS OSCStartup(i32 ctx, OSCBLOCK* block) {
  SMLSTraceText(OSC_TRACE_FLAGS, ctx, "==> Entering function -- %s", "OSCStartup");
  MTASetTaskBusyState(ctx, 1);
  *block = OSCBLOCK{};
  block->dispatch_state = OSC_DISPATCH_READY;
  block->pending_mail = 1;
  OSCGetConfigData(block, ctx, 1);
  if (block->handlers == 0) return OSC_MSG_ZERO_HANDLERS;
  pp_set_context(ctx);
  QSTATUS s = OSCWQOpenMessageQueue(block, ctx);
  if (s != NOERROR) return s;
  block->flags |= OSC_FLAG_QUEUE_OPEN;
  s = OSCWQInitDomainList(block, ctx);
  if (s != NOERROR) return s;
  block->flags |= OSC_FLAG_INDEX_BUILT;
  s = AllocateSlots(block, ctx);
  if (s != NOERROR) return s;
  // Handlers of an outdispatch that died before this one hold task slots nobody else frees.
  OSCFreeStrayHandlers(ctx);
  SMLSSetStatus(ctx, "", OSC_MSG_SIGNALLING, "");
  SMLSTraceMsg(OSC_TRACE_FLAGS, ctx, OSC_MSG_SIGNALLING, "");
  return NOERROR;
}

QSTATUS OSCHaltChildrenSync(i32 ctx) {
  return MTAHaltChildren(ctx, OSC_TRACE_FLAGS, "MTAHaltChildTask()");
}

QSTATUS OSCHaltChildrenAsync(i32 ctx) {
  SMLSSetStatus(ctx, "", OSC_MSG_TELL_ALL_QUIT);
  return MTAHaltChildren(ctx, OSC_TRACE_FLAGS, "MTAHChildTask()");
}

QSTATUS OSCShutdown(i32 ctx, OSCBLOCK* block, int mode) {
  SMLSSetStatus(ctx, "", OSC_MSG_SHUTTING_DOWN);
  SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_MINIMAL, ctx, 0, OSC_MSG_SHUTTING_DOWN);
  if (mode == 1) {
    OSCHaltChildrenSync(ctx);
  } else {
    OSCHaltChildrenAsync(ctx);
  }
  // The handlers are gone: a domain one of them still held goes back with its results so
  // far, so that the merge below stores them before the held messages are requeued.
  for (u32 i = 0; i < block->slots.size(); ++i) {
    if (block->slot_busy[i] != 0) OSCReleaseAbandonedDomain(block->slots[i]->msglist_handle);
  }
  if ((block->flags & OSC_FLAG_INDEX_BUILT) != 0 && OSCWQTermDomainList(block, ctx) == NOERROR) {
    // Every job is merged and synced: the handlers' journals hold nothing the queue lacks.
    for (OSCSLOT* slot : block->slots) OSCEmptySentJournal(&block->dlist.hQueue, slot->task_name);
  }
  if ((block->flags & OSC_FLAG_QUEUE_OPEN) != 0) OSCWQCloseMessageQueue(block, ctx);
  block->flags = 0;
  FreeSlots(block, ctx);
  SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_NORMAL, ctx, 0, OSC_MSG_SHUTDOWN_COMPLETE);
  const i32 shell = MTAGetShellCTX(ctx);
  QSTATUS s = MTAChildTaskCleanup(ctx, mode);
  if (s != NOERROR) {
    SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, shell, s, "MTAChildTaskCleanup() failed, rcode=%d",
                     static_cast<int>(s));
    return static_cast<QSTATUS>(s | STS_REPORTED);
  }
  return NOERROR;
}

int OSCDialupBusy(i32 ctx, OSCBLOCK* block, i32* handler) {
  *handler = NULLTASKCONTEXT;
  for (u32 i = 0; i < block->slots.size(); ++i) {
    const i32 h = OSCHandlerCTX(ctx, block, i);
    // The slot tells as well as the state word: a dial-up job handed over and not reported.
    const bool dialup_job = block->slot_busy[i] != 0 && block->slots[i]->ras_entry[0] != 0;
    if (h != NULLTASKCONTEXT && (MTAGetTaskBusyState(h) == OSH_STATE_DIALUP || dialup_job)) {
      *handler = h;
      return 1;
    }
  }
  return 0;
}
