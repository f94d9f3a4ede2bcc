// Start-up, configuration and shutdown of indispatch.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "mta/isc/isc.h"
#include "mta/isc/isc_denied.h"
#include "mta/runtime/mtachild.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtactx_parent.h"
#include "mta/runtime/mtaipc.h"
#include "mta/runtime/mtatask.h"
#include "mta/runtime/mtautil.h"
#include "mta/runtime/smls.h"
#include "platform/env/env.h"

namespace {



// Undoes allocate_slots, also after a partial run: slots holds just the blocks that were obtained,
// and the table may still be null. Clearing the vector and both table fields leaves nothing to
// free twice if it is called again.
void free_slots(ISCBLOCK* block, i32 ctx) {
  for (ISCSLOT* slot : block->slots) MTAFreeGSM(slot, ctx);
  block->slots.clear();
  if (block->slot_table != nullptr) MTAFreeGSM(block->slot_table, ctx);
  block->slot_table = nullptr;
  block->slot_table_handle = MEMID_NONE;
}

// Builds one shared block per handler plus a table of their handles. Index i ties the three
// together: slot_table[i], slots[i] and the task name ending in i belong to the same handler. On
// failure nothing is released here; what was obtained stays recorded in the block, where
// free_slots finds it.
QSTATUS allocate_slots(ISCBLOCK* block, i32 ctx) {
  const u32 n = block->handlers;
  block->slot_table =
      static_cast<MEMID*>(pp_alloc_gsm(n * sizeof(MEMID), ISCSLOT_TABLE_BLOCK_TYPE));
  if (block->slot_table == nullptr) {
    SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx, 0, ISC_MSG_ALLOC_FAILED);
    return static_cast<QSTATUS>(ISC_MSG_ALLOC_FAILED | STS_REPORTED);
  }
  block->slot_table_handle = MTAGetGSMHandle(block->slot_table);
  for (u32 i = 0; i < n; ++i) {
    auto* slot = static_cast<ISCSLOT*>(pp_alloc_gsm(sizeof(ISCSLOT), ISCSLOT_BLOCK_TYPE));
    if (slot == nullptr) {
      SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx, 0, ISC_MSG_ALLOC_FAILED);
      return static_cast<QSTATUS>(ISC_MSG_ALLOC_FAILED | STS_REPORTED);
    }
    slot->slot_handle = MTAGetGSMHandle(slot);
    std::snprintf(slot->task_name, sizeof slot->task_name, "%s%u", ISC_HANDLER_TASK,
                  static_cast<unsigned>(i));
    block->slot_table[i] = slot->slot_handle;
    block->slots.push_back(slot);
  }
  return NOERROR;
}

}  // namespace

// Milliseconds on the monotonic clock, so setting the wall clock does not disturb intervals. Only
// differences between two readings mean anything. For example, 12 s and 345678901 ns give 12345.
std::uint64_t ISCNowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

// Mode 1 reads everything at start-up; mode 2 rereads the local domain and the client limit, then
// passes the refresh on to the children. The denied list, host name and handler count are left
// alone outside mode 1.
void ISCGetConfigData(ISCBLOCK* block, i32 ctx, int mode) {
  MTAGLOBCTX* g = MTAReturnGlobal(ctx);
  MTACFDATA* cf = &g->cfdata;
  MTAUtilCopyText(block->pd.local_domain, sizeof block->pd.local_domain, cf->Domain, sizeof cf->Domain);
  if (mode == 1) {
    char path[ISC_DENIED_PATH_MAX + 1] = "";
    if (EnvGetString("KESTREL_DENIED_DOMAINS", path, sizeof path) && path[0] != 0) {
      ISCLoadDeniedList(block, ctx, path);
      ISCResolveDeniedList(block, ctx);
    }
  }
  // The controller clears the handle whenever it rebuilds the record: publish it again.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // The fence above keeps the list entries written before the handle that leads to them.
  cf->denied_domain_list = static_cast<i32>(block->denied_head);
  if (mode == 1) {
    MTAUtilCopyText(block->pd.host_name, sizeof block->pd.host_name, cf->SMTPFullHostDomain,
              sizeof cf->SMTPFullHostDomain);
    // Read in mode 1 only, because allocate_slots sizes the table and the slots by this count.
    block->handlers =
        MTAConfiguredHandlers(ctx, cf->SMTPMaxInbTasks, ISC_MAX_HANDLERS, "SMTPMaxInbTasks");
  }
  const long client_max = EnvGetNumber("KESTREL_MAX_CLIENT_SESSIONS");
  // A setting of zero or less falls back to half the handlers: 25 handlers give 12. A single
  // handler would give 0, which the next line raises to 1.
  block->client_max = client_max > 0 ? static_cast<u32>(client_max) : block->handlers / 2;
  if (block->client_max == 0) block->client_max = 1;
  if (mode == 2) {
    char name[32];
    // The cookie starts at NULLTASKCONTEXT and then carries the current child's context. A failed
    // send is only traced, so the remaining children still get their refresh.
    for (i32 cookie = NULLTASKCONTEXT; MTAGetNextChildCTX(ctx, name, &cookie);) {
      QSTATUS s = MTAPutMsg(ctx, MTAGetChildQueue(cookie), QCMD_REFRESH_CONFIG, 0, nullptr);
      if (s != NOERROR) SMLSTraceError(ISC_TRACE_FLAGS, ctx, s, "MTAPutMsg()", __LINE__, __FILE__);
    }
  }
  SMLSTraceText(ISC_TRACE_FLAGS, ctx,
                "Config Data: Max INB Task Process=%lu, SMTP local domain = %s, host name = %s",
                static_cast<unsigned long>(block->handlers), block->pd.local_domain,
                block->pd.host_name);
}

// Configuration has to come first, since it supplies the handler count that allocate_slots needs.
// Each failure returns at once and leaves the block as far as it was filled.
QSTATUS ISCStartup(i32 ctx, ISCBLOCK* block) {
  MTASetTaskBusyState(ctx, 0);
  *block = ISCBLOCK{};
  block->state = ISC_STATE_LISTENING;
  block->listen_wait_ms = ISC_LISTEN_WAIT_MS;
  ISCGetConfigData(block, ctx, 1);
  // Nothing has been logged for this case, so the code goes back without STS_REPORTED, unlike the
  // failures below. ISCShutdown tests the same zero count to skip the network teardown.
  if (block->handlers == 0) return ISC_MSG_ZERO_HANDLERS;
  smtp_pd_init(&block->pd);
  pp_set_context(ctx);
  QSTATUS s = allocate_slots(block, ctx);
  if (s != NOERROR) return s;
  // Handlers of an indispatch that died before this one hold task slots nobody else frees.
  ISCFreeStrayHandlers(ctx);
  s = smtp_initialize(ctx);
  if (s != NOERROR) {
    SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx, 0, ISC_MSG_STACK_FAILED);
    SMLSTraceMsg(ISC_TRACE_FLAGS, ctx, ISC_MSG_STACK_FAILED);
    return static_cast<QSTATUS>(ISC_MSG_STACK_FAILED | STS_REPORTED);
  }
  SMLSSetStatus(ctx, "", ISC_MSG_SIGNALLING, "");
  SMLSTraceMsg(ISC_TRACE_FLAGS, ctx, ISC_MSG_SIGNALLING, "");
  return NOERROR;
}

// Uses the same MTAHaltChildren call as ISCHaltChildrenAsync; the two differ in the status line
// they show.
QSTATUS ISCHaltChildrenSync(i32 ctx) {
  SMLSSetStatus(ctx, "", ISC_MSG_TASK_SHUTTING_DOWN, MTAGetTaskName(ctx));
  return MTAHaltChildren(ctx, ISC_TRACE_FLAGS, "MTAHaltChildTask()");
}

QSTATUS ISCHaltChildrenAsync(i32 ctx) {
  SMLSSetStatus(ctx, "", ISC_MSG_OBEYING_QUIT);
  return MTAHaltChildren(ctx, ISC_TRACE_FLAGS, "MTAHaltChildTask()");
}

// The order matters: the network goes first, then the children are halted, and only then is the
// shared memory they read released. Mode 1 selects the status shown while halting and the severity
// of a cleanup failure, and is handed on to MTAChildTaskCleanup.
QSTATUS ISCShutdown(i32 ctx, ISCBLOCK* block, int mode) {
  SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_NORMAL, ctx, 0, ISC_MSG_SHUTTING_DOWN);
  if (block->handlers != 0) {
    NtiCleanup();
    smtp_listener_reset();
    block->endpoint = NTI_NOENDPOINT;
  }
  ISCCheckSpareHandlers(block, ctx, ISC_SPARES_ALL);  // a halt needs the queue of every child
  if (mode == 1) {
    ISCHaltChildrenSync(ctx);
  } else {
    ISCHaltChildrenAsync(ctx);
  }
  ISCCheckRLANRelease(block, ctx, true);
  // The handlers are gone: nobody follows the slots or the denied list any more.
  free_slots(block, ctx);
  ISCFreeDeniedList(block, ctx);
  SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_NORMAL, ctx, 0, ISC_MSG_SHUTDOWN_COMPLETE);
  // Fetched before the cleanup of ctx, because a failure of that cleanup is logged and traced
  // against the shell's context instead.
  const i32 shell = MTAGetShellCTX(ctx);
  QSTATUS s = MTAChildTaskCleanup(ctx, mode);
  if (s != NOERROR) {
    if (mode == 1) {
      SMLSQuickLogText(SMLS_PLAIN, SMLS_LEVEL_NORMAL, shell, s, "MTAChildTaskCleanup() failed, rcode=%d",
                       static_cast<int>(s));
    } else {
      SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, shell, s, "MTAChildTaskCleanup() failed, rcode=%d",
                       static_cast<int>(s));
    }
    SMLSTraceError(ISC_TRACE_FLAGS, shell, s, "MTAChildTaskCleanup()", __LINE__, __FILE__);
    return static_cast<QSTATUS>(s | STS_REPORTED);
  }
  return NOERROR;
}
