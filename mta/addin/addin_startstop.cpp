// The Start and Stop commands: which default tasks an argument means, and in which order.
#include <initializer_list>

#include "mta/addin/addin_cmdtab.h"
#include "mta/addin/addin_console.h"
#include "mta/addin/addin_loop.h"
#include "mta/addin/addin_util.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtactx_parent.h"
#include "mta/runtime/mtatask.h"
#include "mta/runtime/smls.h"

namespace {

constexpr const char* kSource = "mta/addin/addin_startstop.cpp";

QSTATUS start(i32 ctx, const char* task) {
  // A task whose process has ended but whose slot the supervision has not freed yet is started
  // again, not taken for running.
  i32 existing = NULLTASKCONTEXT;
  if (MTAFindCTXByName(task, &existing) == NOERROR && MTAChildStopped(existing)) {
    MTASuperviseChildren(MTAReturnGlobal(ctx));
  }
  return SMTPStartChildTask(ctx, task, "", MTADefaultTaskType(task));
}

// The first failure ends the run; the tasks started before it keep running.
QSTATUS start_in_order(i32 ctx, std::initializer_list<const char*> tasks) {
  for (const char* task : tasks) {
    QSTATUS s = start(ctx, task);
    if (s != NOERROR) return s;
  }
  return NOERROR;
}

void completed(i32 ctx, const char* what) {
  SMLSQuickLog(ADDIN_NORMAL, SMLS_LEVEL_MINIMAL, ctx, 0, ADDIN_MSG_STARTUP_COMPLETED, what);
}

QSTATUS start_failed(i32 ctx, QSTATUS s, int line) {
  MTALogFailure(ctx, s, "MTAStartChildTask()", line, kSource);
  return s;
}

// Inbound or Outbound: both tasks of the side, or the one the second word names. The side is
// reported started in any case; a failure follows it.
QSTATUS start_side(i32 ctx, const char* text, int arg2, const char* conversion,
                  const char* transport, const char* side) {
  QSTATUS s = NOERROR;
  switch (arg2) {
    case MTA_ARG_NONE:
      s = start_in_order(ctx, {conversion, transport});
      break;
    case MTA_ARG_TRANSPORT:
      s = start(ctx, transport);
      break;
    case MTA_ARG_CONVERSION:
      s = start(ctx, conversion);
      break;
    default:
      MTALogUnknownRequest(ctx, text, ADDIN_NORMAL);
      break;
  }
  completed(ctx, side);
  return start_failed(ctx, s, __LINE__);
}

// Both tasks, reported when both started.
QSTATUS start_pair(i32 ctx, const char* first, const char* second, const char* what) {
  QSTATUS s = start_in_order(ctx, {first, second});
  if (s == NOERROR) completed(ctx, what);
  return start_failed(ctx, s, __LINE__);
}

// A task that does not run counts as halted.
QSTATUS halt(i32 ctx, const char* task) {
  QSTATUS s = MTAHaltChildTask(ctx, nullptr, task);
  return ERR(s) == ERR_MTA_BAD_TASKNAME ? NOERROR : s;
}

QSTATUS halt_in_order(i32 ctx, std::initializer_list<const char*> tasks) {
  QSTATUS s = NOERROR;
  for (const char* task : tasks) {
    s = halt(ctx, task);
    if (s != NOERROR) break;
  }
  MTALogFailure(ctx, s, "MTAHaltChildTask()", __LINE__, kSource);
  return s;
}

QSTATUS halt_side(i32 ctx, const char* text, int arg2, const char* conversion,
                 const char* transport) {
  switch (arg2) {
    case MTA_ARG_NONE:
      return halt_in_order(ctx, {conversion, transport});
    case MTA_ARG_TRANSPORT:
      return halt_in_order(ctx, {transport});
    case MTA_ARG_CONVERSION:
      return halt_in_order(ctx, {conversion});
    default:
      MTALogUnknownRequest(ctx, text, ADDIN_NORMAL);
      return NOERROR;
  }
}

// Every child, one after the other; a child that cannot be halted is passed over.
QSTATUS halt_all(i32 ctx) {
  SMLSSetStatus(ctx, "", ADDIN_STS_ALL_TASKS_DOWN);
  SMLSQuickLog(ADDIN_FAILURE, SMLS_LEVEL_MINIMAL, ctx, 0, ADDIN_STS_ALL_TASKS_DOWN);
  QSTATUS last = NOERROR;
  char name[32];
  for (i32 child = NULLTASKCONTEXT; MTAGetNextChildCTX(ctx, name, &child);) {
    SMLSSetStatus(ctx, "", 13107, name);
    i32 id = child;
    last = MTAHaltChildTask(ctx, &id, name);
    if (last == NOERROR) {
      SMLSSetStatus(ctx, "", ADDIN_MSG_IDLE);
      child = NULLTASKCONTEXT;  // the walk is by slot: start again
    }
  }
  MTALogFailure(ctx, last, "MTAHaltChildTask()", __LINE__, kSource);
  return last;
}

}  // namespace

QSTATUS MTAConStart(i32 ctx, const char* text, int arg1, int arg2) {
  switch (arg1) {
    case MTA_ARG_NONE: {
      QSTATUS s = NOERROR;
      for (const MTADEFAULTTASK& t : MTA_DEFAULT_TASK_TABLE) {
        s = start(ctx, t.name);
        if (s != NOERROR) break;
      }
      if (s == NOERROR) completed(ctx, "MTA");
      return start_failed(ctx, s, __LINE__);
    }
    case MTA_ARG_INBOUND:
      return start_side(ctx, text, arg2, "inxlat", "indispatch", "Inbound");
    case MTA_ARG_OUTBOUND:
      return start_side(ctx, text, arg2, "outxlat", "outdispatch", "Outbound");
    case MTA_ARG_TRANSPORT:
      return start_pair(ctx, "outdispatch", "indispatch", "Transport");
    case MTA_ARG_CONVERSION:
      return start_pair(ctx, "outxlat", "inxlat", "Conversion");
    case MTA_ARG_HKTASK:
      return start_failed(ctx, start(ctx, "hkt"), __LINE__);
    default:
      MTALogUnknownRequest(ctx, text, ADDIN_NORMAL);
      return NOERROR;
  }
}

QSTATUS MTAConStop(i32 ctx, const char* text, int arg1, int arg2) {
  switch (arg1) {
    case MTA_ARG_NONE:
      return halt_all(ctx);
    case MTA_ARG_INBOUND:
      return halt_side(ctx, text, arg2, "inxlat", "indispatch");
    case MTA_ARG_OUTBOUND:
      return halt_side(ctx, text, arg2, "outxlat", "outdispatch");
    case MTA_ARG_TRANSPORT:
      return halt_in_order(ctx, {"indispatch", "outdispatch"});
    case MTA_ARG_CONVERSION:
      return halt_in_order(ctx, {"inxlat", "outxlat"});
    case MTA_ARG_HKTASK:
      return halt_in_order(ctx, {"hkt"});
    default:
      MTALogUnknownRequest(ctx, text, ADDIN_NORMAL);
      return NOERROR;
  }
}
