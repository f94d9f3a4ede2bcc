// The handler pool: handing an accepted connection to an idle handler, starting handlers on
// demand, and freeing the slots of handlers that died.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "mta/isc/isc.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtactx_parent.h"
#include "mta/runtime/mtaipc.h"
#include "mta/runtime/mtatask.h"
#include "mta/runtime/smls.h"
#include "platform/mq/mq.h"

namespace {

// Tells a client that no handler can take it before its connection is closed.
void refuse(const ISCBLOCK* block, NTIEP ep, const char* why = "Service not available") {
  char line[300];
  int n = std::snprintf(line, sizeof line, "421 %s %s\r\n", block->pd.host_name, why);
  if (n <= 0) return;
  NTIREQUEST req{};
  nti_clearreq(&req, sizeof req, 0);
  req.ep = ep;
  req.buffer = line;
  req.length = static_cast<u16>(n < static_cast<int>(sizeof line) ? n : sizeof line - 1);
  req.timeout = ISC_REFUSAL_SEND_MS;
  if (nti_snd(&req) != NOERROR) return;
  u32 bytes = 0;
  QSTATUS status = 0;
  nti_wait(&req, &bytes, &status);
}

// Gives up the accepted connection before its hand-over.
void drop(ISCBLOCK* block) {
  if (block->endpoint == NTI_NOENDPOINT) return;
  NtiClose(block->endpoint);
  block->endpoint = NTI_NOENDPOINT;
}

void clear_connection(ISCSLOT* slot) {
  std::memset(slot->peer_host, 0, sizeof slot->peer_host);
  std::memset(slot->peer_address, 0, sizeof slot->peer_address);
  slot->peer_port = 0;
  slot->connection = 0;
  std::memset(slot->peer_sockaddr, 0, sizeof slot->peer_sockaddr);
}

// The handlers of this controller that serve clients of the address of peer_sockaddr.
u32 sessions_of_address(i32 ctx, const ISCBLOCK* block, const u8* peer_sockaddr) {
  sockaddr_in peer{};
  std::memcpy(&peer, peer_sockaddr, sizeof peer);
  u32 n = 0;
  for (u32 i = 0; i < block->handlers && i < block->slots.size(); ++i) {
    i32 h = ISCHandlerCTX(ctx, block, i);
    if (h == NULLTASKCONTEXT || MTAGetTaskBusyState(h) != ISH_STATE_CONNECTED) continue;
    sockaddr_in held{};
    std::memcpy(&held, block->slots[i]->peer_sockaddr, sizeof held);
    if (held.sin_addr.s_addr == peer.sin_addr.s_addr) ++n;
  }
  return n;
}

// Whether the process of a task slot has ended (a zombie has).
bool process_gone(pid_t pid) {
  if (pid <= 0 || kill(pid, 0) != 0) return true;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return true;
  char buf[512] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const char* close = std::strrchr(buf, ')');
  return n == 0 || close == nullptr || close[1] == 0 || close[2] == 'Z' || close[2] == 'X';
}

}  // namespace

// Only a context this process started for the slot, and still holds, is the slot's handler:
// a handler left by an indispatch that died may carry the same name and even this context's
// id as its parent, and must never be handed a connection.
i32 ISCHandlerCTX(i32 ctx, const ISCBLOCK* block, u32 index) {
  if (index >= block->slots.size()) return NULLTASKCONTEXT;
  const char* name = block->slots[index]->task_name;
  constexpr std::size_t kName = sizeof(ISCSLOT::task_name);
  if (block->handler_ctx.size() != block->slots.size()) {
    block->handler_ctx.assign(block->slots.size(), NULLTASKCONTEXT);
  }
  i32& cached = block->handler_ctx[index];
  if (cached != NULLTASKCONTEXT && MTAIsValidCTX(cached) && MTAGetParentCTX(cached) == ctx &&
      MTAGetChildPid(cached) > 0 &&
      strncasecmp(MTAGetCTXPtr(cached)->task_name, name, kName) == 0) {
    return cached;
  }
  cached = NULLTASKCONTEXT;
  return NULLTASKCONTEXT;
}

u32 ISCFreeStrayHandlers(i32 ctx) {
  const std::size_t prefix = std::strlen(ISC_HANDLER_TASK);
  u32 freed = 0;
  for (i32 id = MTANextCTX(NULLTASKCONTEXT); id != NULLTASKCONTEXT; id = MTANextCTX(id)) {
    if (id == ctx || !MTAIsValidCTX(id) || MTAGetChildPid(id) > 0) continue;
    const MTATASKCONTEXT* p = MTAGetCTXPtr(id);
    if (p->setup.task_type != ISC_TASK_TYPE ||
        strncasecmp(p->task_name, ISC_HANDLER_TASK, prefix) != 0) {
      continue;
    }
    const pid_t pid = static_cast<pid_t>(p->setup.thread_or_process_id);
    if (!process_gone(pid)) continue;  // it ends with its parent: freed on a later turn
    char name[sizeof(ISCSLOT::task_name) + 1] = {};
    std::memcpy(name, p->task_name, sizeof(ISCSLOT::task_name));
    if (MTAFreeStrayCTX(id) != NOERROR) continue;
    SMLSQuickLogText(SMLS_NORMAL, SMLS_LEVEL_NORMAL, ctx, 0,
                     "The slot of %s, a handler left by an earlier indispatch, is free again",
                     name);
    ++freed;
  }
  return freed;
}

void ISCWatchBusyPeriod(ISCBLOCK* block, i32 ctx) {
  const u32 state = MTAGetTaskBusyState(ctx);
  if (block->state != ISC_STATE_ALL_BUSY) {
    block->busy_logged = false;
    if ((state & ISC_WORK_STRESSED) != 0) MTASetTaskBusyState(ctx, state & ~ISC_WORK_STRESSED);
    return;
  }
  if (!block->busy_logged) {
    SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_NORMAL, ctx, 0, ISC_MSG_ALL_BUSY);
    SMLSTraceMsg(ISC_TRACE_FLAGS, ctx, ISC_MSG_ALL_BUSY);
    block->busy_logged = true;
  }
  u32 event = 0;
  const ISCLISTENER& l = smtp_listener();
  const bool waiting = l.initialised != 0 && nti_look(l.ep, &event) == NOERROR &&
                       (event & NTI_EV_CONNECT) != 0;
  const u32 wanted = waiting ? (state | ISC_WORK_STRESSED) : (state & ~ISC_WORK_STRESSED);
  if (wanted != state) MTASetTaskBusyState(ctx, wanted);
  block->wait_ms = ISC_BUSY_SLICE_MS;
}

int ISCHandlerBusy(i32 ctx, ISCBLOCK* block) {
  for (u32 i = 0; i < block->slots.size(); ++i) {
    i32 handler = ISCHandlerCTX(ctx, block, i);
    if (handler != NULLTASKCONTEXT && (MTAGetTaskBusyState(handler) & 3) != 0) return 1;
  }
  return 0;
}

u32 ISCReclaimHandlers(ISCBLOCK* block, i32 ctx) {
  // A full scan asks every handler's process; it is needed only when a child has ended or a
  // handler stopped on its own, and once a second for children reaped by someone else.
  const std::uint64_t now = ISCNowMs();
  bool scan = MTAAnyChildEnded() || now - block->full_reclaim_ms >= ISC_FULL_RECLAIM_MS;
  for (u32 i = 0; i < block->slots.size() && !scan; ++i) {
    i32 handler = ISCHandlerCTX(ctx, block, i);
    scan = handler != NULLTASKCONTEXT && MTAGetCTXPtr(handler)->shutdown != 0;
  }
  if (!scan) return 0;
  block->full_reclaim_ms = now;
  ISCFreeStrayHandlers(ctx);
  u32 freed = 0;
  for (u32 i = 0; i < block->slots.size(); ++i) {
    i32 handler = ISCHandlerCTX(ctx, block, i);
    if (handler == NULLTASKCONTEXT || !MTAChildStopped(handler)) continue;
    const u32 state = MTAGetTaskBusyState(handler);
    char name[sizeof(ISCSLOT::task_name) + 1] = {};
    std::memcpy(name, block->slots[i]->task_name, sizeof(ISCSLOT::task_name));
    QSTATUS s = MTADestroyChildTask(ctx, &handler, name);
    if (s != NOERROR) {
      SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx, s, "Unable to free the slot of the ended handler %s",
                       name);
      continue;
    }
    SMLSQuickLogText(
        SMLS_WARNING, SMLS_LEVEL_MINIMAL, ctx, 0,
        "Inbound session handler %s has ended (work state %lu); its slot is free again", name,
        static_cast<unsigned long>(state));
    clear_connection(block->slots[i]);
    block->handler_ctx[i] = NULLTASKCONTEXT;
    ++freed;
  }
  if (freed != 0 && block->state == ISC_STATE_ALL_BUSY) {
    block->state = ISC_STATE_LISTENING;
    block->wait_ms = ISC_LOOP_WAIT_MS;
  }
  return freed;
}

namespace {

// The name of slot index's handler ("inworker<index>").
std::string handler_name(const ISCBLOCK* block, u32 index) {
  const ISCSLOT* slot = block->slots[index];
  return std::string(slot->task_name, strnlen(slot->task_name, sizeof(ISCSLOT::task_name)));
}

// A handler that has started takes its slot, first in the state "started".
void handler_started(ISCBLOCK* block, i32 ctx, u32 index, i32 child, u32 state) {
  MTASetTaskBusyState(child, state);
  if (block->handler_ctx.size() != block->slots.size()) {
    block->handler_ctx.assign(block->slots.size(), NULLTASKCONTEXT);
  }
  block->handler_ctx[index] = child;
  const std::string name = handler_name(block, index);
  SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_NORMAL, ctx, 0, ISC_MSG_HANDLER_STARTED, name.c_str());
  SMLSTraceMsg(ISC_TRACE_FLAGS, ctx, ISC_MSG_HANDLER_STARTED, name.c_str());
}

// Starts slot index's handler; with wait, until it has started (MTACreateChildTask).
u16 launch_handler(i32 ctx, ISCBLOCK* block, u32 index, bool wait, i32* child) {
  *child = NULLTASKCONTEXT;
  MTATASKSETUP setup;
  QSTATUS s = MTAFillTaskSetup(&setup, MTA_RUN_PROCESS, 0, 0, ISC_HANDLER_TASK, 0, 0, ISC_TASK_TYPE);
  if (s != NOERROR) {
    SMLSTraceError(ISC_TRACE_FLAGS, ctx, s, "MtaFillTaskSetup()", __LINE__, __FILE__);
    return 0xFFFF;
  }
  const std::string name = handler_name(block, index);
  s = wait ? MTACreateChildTask(ctx, child, name.c_str(), "", &setup)
           : MTALaunchChildTask(ctx, child, name.c_str(), "", &setup);
  if (s != NOERROR) {
    SMLSTraceError(ISC_TRACE_FLAGS, ctx, s, "MtaCreateChildTask()", __LINE__, __FILE__);
    return 0xFFFF;
  }
  return MTAIsValidCTX(*child) ? 0 : 0xFFFF;
}

}  // namespace

u16 ISCStartHandler(i32 ctx, i32* handler, ISCBLOCK* block, u32 index) {
  u16 rc = launch_handler(ctx, block, index, true, handler);
  if (rc == 0) handler_started(block, ctx, index, *handler, ISH_STATE_STARTED);
  return rc;
}

void ISCCheckSpareHandlers(ISCBLOCK* block, i32 ctx, int wait) {
  for (;;) {
    bool ready = false;
    for (std::size_t k = 0; k < block->spares.size();) {
      const ISCSPARE spare = block->spares[k];
      const std::uint64_t waited = ISCNowMs() - spare.launched_ms;
      if (MTAChildTaskStarting(spare.ctx, static_cast<u32>(waited)) != FALSE) {
        ++k;
        continue;
      }
      block->spares.erase(block->spares.begin() + static_cast<std::ptrdiff_t>(k));
      i32 child = spare.ctx;
      if (MTAFinishChildTask(ctx, &child) != NOERROR) {
        // Its slot is free again; the next connection starts one as usual.
        SMLSTraceText(ISC_TRACE_FLAGS, ctx, "A spare handler failed to start");
        continue;
      }
      handler_started(block, ctx, spare.index, child, ISH_STATE_IDLE);
      ready = true;
    }
    if (block->spares.empty() || wait == ISC_SPARES_NO_WAIT) return;
    if (wait == ISC_SPARES_ONE && ready) return;
    usleep(1000);
  }
}

namespace {

bool is_spare_slot(const ISCBLOCK* block, u32 index) {
  for (const ISCSPARE& spare : block->spares) {
    if (spare.index == index) return true;
  }
  return false;
}

bool any_idle_handler(const ISCBLOCK* block, i32 ctx) {
  for (u32 i = 0; i < block->handlers && i < block->slots.size(); ++i) {
    i32 h = ISCHandlerCTX(ctx, block, i);
    if (h != NULLTASKCONTEXT && MTAGetTaskBusyState(h) == ISH_STATE_IDLE) return true;
  }
  return false;
}

// A cold pool grows ahead of need: handlers are launched without waiting for them until the
// idle and starting ones are half as many as the busy ones (at least one), so that under a
// burst the pool doubles at each step while the clients are served, instead of each new
// client waiting in the listen queue for the start of one process.
void start_spare_handlers(ISCBLOCK* block, i32 ctx) {
  const u32 n = block->handlers;
  u32 connected = 0;
  u32 ready = static_cast<u32>(block->spares.size());
  std::vector<u32> free;
  for (u32 i = 0; i < n && i < block->slots.size(); ++i) {
    i32 h = ISCHandlerCTX(ctx, block, i);
    if (h == NULLTASKCONTEXT) {
      if (!is_spare_slot(block, i)) free.push_back(i);
    } else if (MTAGetTaskBusyState(h) == ISH_STATE_CONNECTED) {
      ++connected;
    } else {
      ++ready;
    }
  }
  const u32 wanted = connected / 2 > 1 ? connected / 2 : 1;
  for (u32 index : free) {
    if (ready >= wanted) return;
    ISCSPARE spare;
    if (launch_handler(ctx, block, index, false, &spare.ctx) != 0) return;
    spare.index = index;
    spare.launched_ms = ISCNowMs();
    block->spares.push_back(spare);
    ++ready;
  }
}

}  // namespace

u16 ISCDispatchConnectReq(ISCBLOCK* block, i32 ctx) {
  const u32 n = block->handlers;
  // A handler that died is no longer counted as busy, and its index can be started again.
  ISCReclaimHandlers(block, ctx);
  ISCCheckSpareHandlers(block, ctx, ISC_SPARES_NO_WAIT);

  // One client address holds at most its share of the pool, so that it cannot keep every
  // other client out.
  if (sessions_of_address(ctx, block, block->peer_sockaddr) >= block->client_max) {
    SMLSTraceText(ISC_TRACE_FLAGS, ctx, "The client's address holds %lu handlers already",
                  static_cast<unsigned long>(block->client_max));
    refuse(block, block->endpoint, "Too many sessions from your address, try again later");
    drop(block);
    return 0xFFFF;
  }

  // No handler is idle, but spares are on their way: one is ready sooner than a new one.
  if (!block->spares.empty() && !any_idle_handler(block, ctx)) {
    ISCCheckSpareHandlers(block, ctx, ISC_SPARES_ONE);
  }

  u32 running = 0;
  u32 busy = 0;
  i32 handler = NULLTASKCONTEXT;
  u32 index = n;
  u32 first_free = n;
  for (u32 i = 0; i < n && i < block->slots.size(); ++i) {
    i32 h = ISCHandlerCTX(ctx, block, i);
    if (h == NULLTASKCONTEXT) {
      const bool spare = is_spare_slot(block, i);
      if (first_free == n && !spare) first_free = i;
      if (spare) ++running;
      continue;
    }
    ++running;
    if (MTAGetTaskBusyState(h) != ISH_STATE_IDLE) {
      ++busy;
    } else if (handler == NULLTASKCONTEXT) {
      handler = h;
      index = i;
    }
  }

  if (handler == NULLTASKCONTEXT) {
    if (first_free == n) {
      block->state = ISC_STATE_ALL_BUSY;
      SMLSQuickLog(SMLS_PLAIN, SMLS_LEVEL_INFORMATIONAL, ctx, 0, ISC_MSG_ALL_CONFIGURED_BUSY, static_cast<int>(n));
      SMLSTraceMsg(ISC_TRACE_FLAGS, ctx, ISC_MSG_ALL_CONFIGURED_BUSY, static_cast<int>(n));
      refuse(block, block->endpoint);
      drop(block);
      return 0xFFFF;
    }
    u16 started = ISCStartHandler(ctx, &handler, block, first_free);
    if (started != 0) {
      SMLSQuickLogText(SMLS_PLAIN, SMLS_LEVEL_MINIMAL, ctx, 0, "ISCStartHandler() failed, rcode=%d",
                       static_cast<int>(started));
      SMLSTraceText(ISC_TRACE_FLAGS, ctx, "ISCStartHandler() failed, rcode=%d",
                    static_cast<int>(started));
      refuse(block, block->endpoint);
      drop(block);
      return 0xFFFF;
    }
    index = first_free;
    ++running;
    block->state = running >= n ? ISC_STATE_ALL_BUSY : ISC_STATE_LISTENING;
    SMLSTraceText(ISC_TRACE_FLAGS, ctx, "ISC starts a handler sucessfully");
  }
  // With this connection every handler is busy: stop polling until one reports.
  if (running >= n && busy + 1 >= n) block->state = ISC_STATE_ALL_BUSY;

  ISCSLOT* slot = block->slots[index];
  clear_connection(slot);
  std::memcpy(slot->peer_sockaddr, block->peer_sockaddr, sizeof slot->peer_sockaddr);
  slot->connection = block->endpoint;
  const MEMID handle = slot->slot_handle;
  QSTATUS s = MTAPutMsg(ctx, MTAGetChildQueue(handler), QCMD_CONNECT_REQ, sizeof handle, &handle);
  if (s != NOERROR) {
    SMLSQuickLogText(SMLS_PLAIN, SMLS_LEVEL_NORMAL, ctx, s,
                     "Send the Connection Request IPC, MTAPutMsg() error, rcode=%d",
                     static_cast<int>(s));
    SMLSTraceText(ISC_TRACE_FLAGS, ctx,
                  "Send the Connection Request IPC, MTAPutMsg() error, rcode=%d",
                  static_cast<int>(s));
    // The handler never got the request: it is idle, not busy, and can take the next one.
    MTASetTaskBusyState(handler, ISH_STATE_IDLE);
    block->state = ISC_STATE_LISTENING;
    clear_connection(slot);
    refuse(block, block->endpoint);
    drop(block);
    return 0xFFFF;
  }
  MTASetTaskBusyState(handler, ISH_STATE_CONNECTED);

  // Only the process started for this slot may take the connection (a handler run under a
  // debugging tool is a process of the tool's making: any process of this user then).
  const MTATASKCONTEXT* hctx = MTAGetCTXPtr(handler);
  const pid_t taker = hctx->debugged != 0 ? 0 : MTAGetChildPid(handler);
  QSTATUS code = nti_externalize(block->endpoint, ISC_HANDOVER_WAIT_MS, taker);
  if (code != NOERROR) {
    // The handler's take-over fails in turn and it reports QCMD_RECV_FAILED, which frees it;
    // one that died instead is freed by the reclaim.
    NtiError(block->endpoint, &code, "nti_externalize");
    QSTATUS closed = nti_close(block->endpoint);
    if (closed != NOERROR) NtiError(block->endpoint, &closed, "nti_close");
    block->endpoint = NTI_NOENDPOINT;
    return 0xFFFF;
  }
  code = nti_close(block->endpoint);
  block->endpoint = NTI_NOENDPOINT;
  if (code != NOERROR) {
    NtiError(NTI_NOENDPOINT, &code, "nti_externalize ok, nti_close error");
    return 0xFFFF;
  }
  start_spare_handlers(block, ctx);
  return 0;
}

void ISCListenAndDispatch(ISCBLOCK* block, i32 ctx) {
  if (MTAGetQuitNow(ctx) != 0 || MQIsQuitPending(MQID_NONE)) return;
  SMLSSetStatus(ctx, "", ISC_MSG_LISTENING, static_cast<int>(smtp_port()));
  // Clients that are already queued are taken at once, a bounded number per pass, so that a
  // burst does not wait a task-loop turn for each connection; the handlers' reports are read
  // between passes.
  u32 wait_ms = block->listen_wait_ms;
  for (int taken = 0; taken < ISC_CONNECTIONS_PER_PASS; ++taken) {
    NTIEP ep = NTI_NOENDPOINT;
    // The listener is polled in slices: a message for the dispatcher (a handler's report, a
    // notice for inxlat) is read within a slice, not after the whole wait.
    for (u32 waited = 0;;) {
      const u32 slice = std::min(wait_ms - waited, ISC_LISTEN_SLICE_MS);
      if (smtp_listen(block->peer_sockaddr, &ep, slice) == 0) break;
      waited += slice;
      u32 queued = 0;
      if (waited >= wait_ms || MQCount(MTAGetOwnMQ(ctx), &queued) != NOERROR || queued != 0) {
        return;
      }
    }
    block->endpoint = ep;
    if (ISCDispatchConnectReq(block, ctx) != 0) {
      SMLSTraceText(ISC_TRACE_FLAGS, ctx, "ISCDispatchConnectReq() failed");
      return;
    }
    if (block->state != ISC_STATE_LISTENING || MTAGetQuitNow(ctx) != 0) return;
    u32 waiting = 0;
    if (MQCount(MTAGetOwnMQ(ctx), &waiting) != NOERROR || waiting != 0) return;
    wait_ms = 0;
  }
}
