// How outdispatch's main loop and dispatcher call the domain index: each wrapper traces its
// entry and exit and logs a failure once.
#include "mta/osc/osc_wq_internal.h"
#include "mta/runtime/smls.h"

namespace {

// Each wrapper passes the queue or domain list inside the caller's OSCBLOCK to one WQOutb call and
// hands its status back unchanged. The block is the shared state: the queue given to the open call
// is the one the domain list is then built from, and the current-domain fields are refilled by
// each OSCWQGetSafeListHandle. A local Traced brackets the body, and Failed reports statuses that
// are real errors.
struct Traced {
  i32 ctx;
  const char* name;
  Traced(i32 c, const char* n) : ctx(c), name(n) {
    SMLSTraceText(OSC_TRACE_FLAGS, ctx, "==> Entering function -- %s", name);
  }
  // Runs after the return value is computed, so the exit line follows any failure trace from
  // Failed on every path.
  ~Traced() { SMLSTraceText(OSC_TRACE_FLAGS, ctx, "<== Exiting function -- %s", name); }
};

// trace is used as the format string and must hold exactly one %d. Only the trace gets
// ERR(status); the log and the caller get the full status.
QSTATUS Failed(i32 ctx, QSTATUS status, const char* trace) {
  SMLSTraceText(OSC_TRACE_FLAGS, ctx, trace, static_cast<int>(ERR(status)));
  WQLogError(ctx, status);
  return status;
}

}  // namespace

QSTATUS OSCWQOpenMessageQueue(OSCBLOCK* block, i32 ctx) {
  Traced t(ctx, "OSCWQOpenMessageQueue");
  QSTATUS st = WQOutbOpenMessageQueue(&block->queue);
  if (st != NOERROR) return Failed(ctx, st, "WQOutbOpenMessageQueue() failed, rcode=%d(decimal)");
  return NOERROR;
}

QSTATUS OSCWQInitDomainList(OSCBLOCK* block, i32 ctx) {
  Traced t(ctx, "OSCWQInitDomainList");
  QSTATUS st = WQOutbInitDomainList(&block->queue, &block->dlist);
  if (st != NOERROR) return Failed(ctx, st, "WQOutbInitDomainList() failed, rcode = %d(decimal)");
  return NOERROR;
}

QSTATUS OSCWQTermDomainList(OSCBLOCK* block, i32 ctx) {
  Traced t(ctx, "OSCWQTermDomainList");
  QSTATUS st = WQOutbTermDomainList(&block->dlist);
  if (st != NOERROR) return Failed(ctx, st, "WQOutbTermDomainList() failed, rcode = %d(decimal)");
  return NOERROR;
}

QSTATUS OSCWQCloseMessageQueue(OSCBLOCK* block, i32 ctx) {
  Traced t(ctx, "OSCWQCloseMessageQueue");
  QSTATUS st = WQOutbCloseMessageQueue(&block->queue);
  if (st != NOERROR) {
    return Failed(ctx, st, "WQOutbCloseMessageQueue() failed, rcode=%d(decimal)");
  }
  return NOERROR;
}

QSTATUS OSCWQRefreshDomainList(OSCBLOCK* block, i32 ctx) {
  Traced t(ctx, "OSCWQRefreshDomainList");
  QSTATUS st = WQOutbUpdateDomainList(&block->dlist);
  // Both WQ_ statuses are normal answers that differ from NOERROR; without this test every refresh
  // would be logged as a failure.
  if (st != NOERROR && st != WQ_NO_NEW_MESSAGES && st != WQ_NEW_MESSAGES) {
    return Failed(ctx, st, "WQOutbUpdateDomainList failed, rcode = %d(decimal)");
  }
  return st;
}

QSTATUS OSCWQGetSafeListHandle(OSCBLOCK* block, i32 ctx) {
  Traced t(ctx, "OSCWQGetSafeListHandle");
  MEMID handle = MEMID_NONE;
  const char* domain = nullptr;
  u16 length = 0;
  QSTATUS st = WQOutbGetSafeMessageListHandle(block, &block->dlist, &handle, &domain, &length);
  // Stored before the status is checked, so no result leaves the previous call's domain in the
  // block.
  block->cur_drec_handle = handle;
  block->cur_drec = handle != MEMID_NONE ? oscwq::DRec(handle) : nullptr;
  block->cur_domain = domain;
  block->cur_domain_length = length;
  if (st != NOERROR && st != WQ_NO_MORE_HANDLES) {
    return Failed(ctx, st, "WQOutbGetSafeMessageListHandle failed, rcode = %d(decimal)");
  }
  return st;
}

QSTATUS OSCLogFatalError(i32 ctx, const char* function, QSTATUS status) {
  SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_NORMAL, ctx, 0, OSC_MSG_FATAL_ERROR, function, static_cast<int>(status));
  SMLSTraceMsg(OSC_TRACE_FLAGS, ctx, OSC_MSG_FATAL_ERROR, function, static_cast<int>(status));
  return status;
}
