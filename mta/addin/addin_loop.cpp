/*
 * Runs the controller in passes: console commands, queued messages, supervision of the children,
 * then housekeeping. The loop normally ends once the controller is quitting and no child slot
 * remains. Supervision works on a snapshot of the children and checks an entry again before
 * touching its slot, because serving messages in between can free slots. The quit time kept in
 * MTAAddinState decides when children that still remain are ended.
 */
#include "mta/addin/addin_loop.h"

#include <string>
#include <vector>

#include "mta/addin/addin_console.h"
#include "mta/addin/addin_hk.h"
#include "mta/addin/addin_ipc.h"
#include "mta/addin/addin_state.h"
#include "mta/addin/addin_util.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtactx_parent.h"
#include "mta/runtime/mtatask.h"
#include "mta/runtime/smls.h"
#include "platform/mq/mq.h"

namespace {

constexpr const char* kSource = "mta/addin/addin_loop.cpp";

// Slot numbers are reused, so the name is kept beside the id to recognise the child later.
struct Child {
  i32 id;
  std::string name;
};

// Collects the matches before the caller destroys anything, so the walk does not run over slots
// that are changing. A null test selects every child; id doubles as the walk's cursor, which is
// why the for has no step.
std::vector<Child> children_where(i32 ctx, QBOOL (*test)(i32)) {
  std::vector<Child> found;
  char name[32];
  for (i32 id = NULLTASKCONTEXT; MTAGetNextChildCTX(ctx, name, &id);) {
    if (test == nullptr || test(id)) found.push_back({id, name});
  }
  return found;
}

// Still the same child of ours: a slot freed meanwhile may hold another task by now.
bool same_child(i32 ctx, const Child& c) {
  // The id must be known valid before its slot is read through the pointer.
  if (!MTAIsValidCTX(c.id)) return false;
  const MTATASKCONTEXT* p = MTAGetCTXPtr(c.id);
  return p->parent_ctx == ctx && MTAFieldText(p->task_name, sizeof p->task_name) == c.name;
}

void destroy(i32 ctx, const Child& c) {
  i32 id = c.id;
  QSTATUS s = MTADestroyChildTask(ctx, &id, c.name.c_str());
  if (s != NOERROR) {
    SMLSTraceError(ADDIN_TRACE, ctx, s, "MTADestroyChildTask () failed, continuing...", __LINE__,
                   kSource);
  }
}

void end_stragglers(MTAGLOBCTX* g, i32 ctx) {
  MTAADDINSTATE& st = MTAAddinState();
  if (g->ismta_quiting == 0 || st.quitting_since == 0 || st.stragglers_halted) return;
  if (TimeTickCount() - st.quitting_since < MTAGetWaitLimits().stop_ms) return;
  // Set before the work, so there is one such round per quit, even if ending or destroying a child
  // fails.
  st.stragglers_halted = TRUE;
  for (const Child& c : children_where(ctx, nullptr)) {
    if (!same_child(ctx, c)) continue;
    SMLSQuickLogText(ADDIN_WARNING, SMLS_LEVEL_MINIMAL, ctx, 0, "Task %s did not answer the quit; it is ended",
                     c.name);
    // The process is named by its slot id, so it is ended before the slot is destroyed.
    MTAEndChildProcess(c.id, FALSE);
    destroy(ctx, c);
  }
}

}  // namespace

void MTANoteQuitBegun() {
  MTAADDINSTATE& st = MTAAddinState();
  // A repeated quit command keeps the first time; otherwise it would push the stop limit back.
  if (st.quitting_since != 0) return;
  const u32 now = TimeTickCount();
  // Zero stands for no quit, so a tick count of 0 is stored as 1.
  st.quitting_since = now != 0 ? now : 1;
  st.stragglers_halted = FALSE;
}

void MTASuperviseChildren(MTAGLOBCTX* g) {
  const i32 ctx = g->controller_ctx;
  const std::vector<Child> stopped = children_where(ctx, MTAChildStopped);
  if (!stopped.empty()) {
    // A stopped child sends nothing more, so once the queue is drained no message of its
    // can outlive its slot and reach a task that takes the slot over.
    MTAServiceIPCsWait(g, 1);
    for (const Child& c : stopped) {
      if (!same_child(ctx, c)) continue;  // its QCMD_QUITTING came and was handled
      if (g->ismta_quiting == 0) {
        SMLSQuickLogText(ADDIN_WARNING, SMLS_LEVEL_MINIMAL, ctx, 0,
                         "Task %s has ended without being told to; its slot is freed", c.name);
      } else {
        SMLSTraceText(ADDIN_TRACE, ctx, "Task %s stopped without QCMD_QUITTING", c.name);
      }
      // Read while the slot still exists; the restart below needs it after destroy.
      const u16 type = MTAGetCTXPtr(c.id)->setup.task_type;
      destroy(ctx, c);
      // Inbound mail must not stay down until someone notices: the listener is started again.
      if (g->ismta_quiting == 0 && c.name == "indispatch") {
        SMLSQuickLogText(ADDIN_WARNING, SMLS_LEVEL_MINIMAL, ctx, 0, "Starting %s again", c.name);
        SMTPStartChildTask(ctx, c.name.c_str(), "", type);
      }
    }
  }
  // Runs on every call, also when nothing had stopped, and after the stopped children were dealt
  // with.
  end_stragglers(g, ctx);
}

// The step is n/2 milliseconds, at least 1: n = 10 waits 10000 ms in steps of 5 ms, n = 1 in steps
// of 1 ms, and n = 0 returns without a delay. n must not exceed 4294967, or the product does not
// fit in 32 bits.
QSTATUS MTASleepSecs(u32 n) {
  const u32 start = TimeTickCount();
  const u32 total = n * 1000;
  const u32 step = n / 2 > 0 ? n / 2 : 1;
  while (TimeTickCount() - start < total) {
    if (MTAIdleDelay(step)) break;
  }
  return NOERROR;
}

QSTATUS MTAMainLoop(MTAGLOBCTX* g) {
  const i32 ctx = g->controller_ctx;
  SMLSTraceText(ADDIN_TRACE, ctx, "Entering MTAMainLoop()");
  SMLSSetStatus(ctx, "", ADDIN_MSG_IDLE);
  auto may_end = [&] { return g->ismta_quiting != 0 && !MTAHasChildTasks(ctx); };
  for (;;) {
    QSTATUS s = MTARunConCmnds(g);
    // This status ends the loop at once, without asking may_end.
    if (s == ADDIN_STS_ALL_TASKS_DOWN) break;
    if (s != NOERROR && s != ERR_NULL_QUEUE && s != ERR_MQ_QUITTING && s != ADDIN_STS_QUIT_ALL) {
      MTALogFailure(ctx, s, "MTARunConCmds()", __LINE__, kSource);
    }
    s = MTAServiceIPCs(g);
    // These statuses mean no message is left to serve, so the controller can leave here before
    // supervision. NOERROR means that the pass used up its time, and the loop goes on.
    if (s == ERR_NULL_QUEUE || s == ERR_MQ_NOTHING || s == ERR_MQ_EMPTY_DATA ||
        s == ERR_MQ_QUITTING) {
      if (may_end()) break;
    } else if (s != NOERROR) {
      MTALogFailure(ctx, s, "MTAServiceIPCs()", __LINE__, kSource);
    }
    MTASuperviseChildren(g);
    // Asked again because supervision may just have freed the last child's slot.
    if (may_end()) break;
    if (!MQIsQuitPending(g->public_mq)) MTARunScheduledHK(g, ctx);
    SMLSSetStatus(ctx, "", ADDIN_MSG_IDLE);
  }
  return NOERROR;
}
