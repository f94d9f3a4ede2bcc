// The handler pool: choosing a due destination and an idle handler (or starting one), the
// hand-over through the slot and QCMD_DISPATCH, and the reclaim of handlers that died.
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mta/osc/osc.h"
#include "mta/osc/osc_wq_internal.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtactx_parent.h"
#include "mta/runtime/mtaipc.h"
#include "mta/runtime/mtatask.h"
#include "mta/runtime/smls.h"
#include "platform/proc/proc.h"

namespace {

// A task name may fill its whole field with no terminating zero, so copies used as C strings need
// kName + 1 bytes and comparisons stop at kName.
constexpr std::size_t kName = sizeof(OSCSLOT::task_name);

// The monotonic clock keeps measured intervals right when the wall clock is set. 2 s and 5,000,000
// ns give 2005.
std::uint64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

// The caller's buffer must hold kName + 1 bytes, since the zero is written at name[kName].
void SlotName(const OSCSLOT* slot, char* name) {
  std::memcpy(name, slot->task_name, kName);
  name[kName] = 0;
}

// The chosen domain goes back to the index so that it can be chosen again, unless a dial-up
// request still waits for a handler.
void ReleaseChosenDomain(OSCBLOCK* block) {
  if (block->dialup_pending != 0 || block->cur_drec_handle == MEMID_NONE) return;
  WQDREC* d = oscwq::DRec(block->cur_drec_handle);
  if (d != nullptr) WQDRecSetLock(d, 0);
}

// Cuts the text to size - 1 bytes and clears the rest of the field, so it is terminated and
// nothing of a longer earlier value remains. With size 8, a length of 10 copies 7 bytes and one
// zero, and a length of 3 copies 3 bytes and five zeros. The size must not be 0, because size - 1
// would wrap.
void CopyText(char* field, std::size_t size, const char* text, std::size_t length) {
  const std::size_t n = length < size - 1 ? length : size - 1;
  if (n != 0) std::memcpy(field, text, n);
  std::memset(field + n, 0, size - n);
}

// Writes the whole job into the slot before the handler is told of it. A filled ras_entry makes it
// a dial-up job; otherwise the dial-up fields are cleared, so that a LAN job does not inherit them
// from the slot's previous one. OSCDispatchList and SlotOfLastDestination later read the same
// fields to tell the two kinds apart.
void FillSlot(OSCBLOCK* block, OSCSLOT* slot) {
  slot->msglist_handle = block->cur_drec_handle;
  slot->handler_drec = MEMID_NONE;
  CopyText(slot->domain, sizeof slot->domain, block->cur_domain != nullptr ? block->cur_domain : "",
           block->cur_domain != nullptr ? block->cur_domain_length : 0);
  if (block->ras_entry[0] != 0) {
    CopyText(slot->ras_entry, sizeof slot->ras_entry, block->ras_entry,
             strnlen(block->ras_entry, sizeof block->ras_entry));
    CopyText(slot->connection_name, sizeof slot->connection_name, block->connection_name,
             strnlen(block->connection_name, sizeof block->connection_name));
    slot->linger_seconds = block->linger;
    // For a dial-up job the requested domain replaces the chosen one copied above.
    CopyText(slot->domain, sizeof slot->domain, block->transfer_domain,
             strnlen(block->transfer_domain, sizeof block->transfer_domain));
    // Without a message list the session is marked etrn_only and dialup_pending stays as it is;
    // with one, the request counts as served.
    if (slot->msglist_handle == MEMID_NONE) {
      slot->etrn_only = 1;
    } else {
      slot->etrn_only = 0;
      block->dialup_pending = 0;
    }
    slot->run_local_command = static_cast<i32>(block->run_local_command);
  } else {
    std::memset(slot->ras_entry, 0, sizeof slot->ras_entry);
    std::memset(slot->connection_name, 0, sizeof slot->connection_name);
    slot->linger_seconds = 0;
    slot->etrn_only = 0;
    slot->run_local_command = 0;
  }
}

// An idle handler whose last job went to the chosen destination: it may still hold that
// connection open (outworker keeps a LAN job's connection a short while), so the
// destination's new mail rides it. n when there is none.
u32 SlotOfLastDestination(OSCBLOCK* block, i32 ctx, i32* handler) {
  const u32 n = static_cast<u32>(block->slots.size());
  // Dial-up jobs do not look for an open connection. A domain as long as the field or longer would
  // have been cut in the slot, and the length is used as an index into that field below.
  if (block->ras_entry[0] != 0 || block->cur_domain == nullptr || block->cur_domain_length == 0 ||
      block->cur_domain_length >= sizeof(OSCSLOT::domain)) {
    return n;
  }
  for (u32 i = 0; i < n; ++i) {
    const OSCSLOT* slot = block->slots[i];
    // The comparison covers only the length of the chosen domain, so the byte after it must be
    // zero: "example.com" must not match a slot that holds "example.com.au".
    if (block->slot_busy[i] != 0 || slot->ras_entry[0] != 0 ||
        strncasecmp(slot->domain, block->cur_domain, block->cur_domain_length) != 0 ||
        slot->domain[block->cur_domain_length] != 0) {
      continue;
    }
    const i32 h = OSCHandlerCTX(ctx, block, i);
    if (h != NULLTASKCONTEXT && MTAGetTaskBusyState(h) == OSH_STATE_IDLE) {
      *handler = h;
      return i;
    }
  }
  return n;
}

}  // namespace

// Finds the context of a slot's handler, from the cache if it still holds and otherwise by the
// task name. NULLTASKCONTEXT means that the slot has none, which OSCDispatchList takes as room to
// start one. A handler that has died can still have a context, so OSCReclaimHandlers has to run
// before such a choice.
i32 OSCHandlerCTX(i32 ctx, const OSCBLOCK* block, u32 index) {
  if (index >= block->slots.size()) return NULLTASKCONTEXT;
  const char* name = block->slots[index]->task_name;
  if (block->handler_ctx.size() != block->slots.size()) {
    block->handler_ctx.assign(block->slots.size(), NULLTASKCONTEXT);
  }
  i32& cached = block->handler_ctx[index];
  // A remembered context is used only while it is valid, is still a child of this task and carries
  // the slot's name; a context number alone does not prove that it is the same handler.
  if (cached != NULLTASKCONTEXT && MTAIsValidCTX(cached) && MTAGetParentCTX(cached) == ctx &&
      strncasecmp(MTAGetCTXPtr(cached)->task_name, name, kName) == 0) {
    return cached;
  }
  cached = NULLTASKCONTEXT;
  char text[kName + 1];
  SlotName(block->slots[index], text);
  i32 found = NULLTASKCONTEXT;
  if (MTAFindCTXByName(text, &found) != NOERROR) return NULLTASKCONTEXT;
  if (!MTAIsValidCTX(found) || MTAGetParentCTX(found) != ctx) return NULLTASKCONTEXT;
  cached = found;
  return found;
}

// The digits after the OSC_HANDLER_TASK prefix are the slot index: a suffix of 3 gives 3 if there
// are at least four slots, else -1. It does not check whose child the handler is; the callers in
// the message loop do that with is_handler.
i32 OSCSlotOfHandler(const OSCBLOCK* block, i32 handler) {
  if (!MTAIsValidCTX(handler)) return -1;
  const char* name = MTAGetTaskName(handler);
  const std::size_t prefix = std::strlen(OSC_HANDLER_TASK);
  if (name == nullptr || strncasecmp(name, OSC_HANDLER_TASK, prefix) != 0) return -1;
  const char* digits = name + prefix;
  // strtoul would also accept leading blanks or a sign, so the first character must be a digit;
  // the check of *end below rejects anything after the number.
  if (*digits < '0' || *digits > '9') return -1;
  char* end = nullptr;
  const unsigned long index = std::strtoul(digits, &end, 10);
  if (end == nullptr || *end != 0 || index >= block->slots.size()) return -1;
  return static_cast<i32>(index);
}

// Only a slot still marked busy lowers busy_count, so a second call for the same job does not
// count it down twice. Dispatching is made ready in either case.
void OSCHandlerDone(OSCBLOCK* block, u32 index) {
  if (index < block->slot_busy.size() && block->slot_busy[index] != 0) {
    block->slot_busy[index] = 0;
    if (block->busy_count > 0) --block->busy_count;
  }
  block->dispatch_state = OSC_DISPATCH_READY;
}

void OSCReleaseAbandonedDomain(MEMID drec_handle) {
  WQDREC* d = oscwq::DRec(drec_handle);
  if (d == nullptr || WQDRecGetLock(d) == 0) return;
  for (WQMREC* m = oscwq::MRec(d->hFirstMsg); m != nullptr; m = oscwq::MRec(m->hNext)) {
    // The message the handler was in counts as attempted: its recipients that were not
    // marked are retried (and the attempt is counted), never taken as transmitted.
    if (WQMRecGetLock(m) != 0) {
      WQMRecSetDone(m, 1);
      WQMRecSetLock(m, 0);
    }
  }
  // The domain is unlocked last, after its messages are settled, because from here on it can be
  // chosen again.
  WQDRecSetLock(d, 0);
}

u32 OSCFreeStrayHandlers(i32 ctx) {
  const std::size_t prefix = std::strlen(OSC_HANDLER_TASK);
  u32 freed = 0;
  for (i32 id = MTANextCTX(NULLTASKCONTEXT); id != NULLTASKCONTEXT; id = MTANextCTX(id)) {
    // Contexts with a child pid are left to the slot loop in OSCReclaimHandlers.
    if (id == ctx || !MTAIsValidCTX(id) || MTAGetChildPid(id) > 0) continue;
    const MTATASKCONTEXT* p = MTAGetCTXPtr(id);
    const u16 type = p->setup.task_type;
    // Both the type and the name must fit. The types run from OSC_HANDLER_TASK_CODE to that plus
    // OSC_MAX_HANDLERS - 1, the numbering LaunchHandler gives out.
    if (type < OSC_HANDLER_TASK_CODE || static_cast<u32>(type - OSC_HANDLER_TASK_CODE) >= OSC_MAX_HANDLERS ||
        strncasecmp(p->task_name, OSC_HANDLER_TASK, prefix) != 0) {
      continue;
    }
    const pid_t pid = static_cast<pid_t>(p->setup.thread_or_process_id);
    if (OSProcessAlive(pid)) continue;
    char name[sizeof p->task_name + 1] = {};
    // Copied before the context is freed, because the log line below still needs the name.
    std::memcpy(name, p->task_name, sizeof p->task_name);
    if (MTAFreeStrayCTX(id) != NOERROR) continue;
    SMLSQuickLogText(SMLS_NORMAL, SMLS_LEVEL_NORMAL, ctx, 0,
                     "The slot of %s, a handler left by an earlier outdispatch, is free again", name);
    ++freed;
  }
  return freed;
}

// Returns how many contexts were freed, strays included. The main loop uses that during its short
// waits to decide whether a dispatch pass is worth making.
u32 OSCReclaimHandlers(OSCBLOCK* block, i32 ctx) {
  const std::uint64_t now = NowMs();
  // A scan runs when a child has ended, or when 1000 ms have passed since the last scan, whichever
  // caused that one. Calls in between return 0 at once, so this can be called on every slice of
  // the wait.
  bool scan = MTAAnyChildEnded() || now - block->full_reclaim_ms >= 1000;
  if (!scan) return 0;
  block->full_reclaim_ms = now;
  u32 freed = OSCFreeStrayHandlers(ctx);
  for (u32 i = 0; i < block->slots.size(); ++i) {
    i32 handler = OSCHandlerCTX(ctx, block, i);
    if (handler == NULLTASKCONTEXT || !MTAChildStopped(handler)) continue;
    OSCSLOT* slot = block->slots[i];
    char name[kName + 1];
    SlotName(slot, name);
    const bool busy = i < block->slot_busy.size() && block->slot_busy[i] != 0;
    if (busy) {
      // Its job ended with it: the domain goes back to the index with its results so far.
      OSCReleaseAbandonedDomain(slot->msglist_handle);
      OSCHandlerDone(block, i);
      SMLSQuickLogText(SMLS_WARNING, SMLS_LEVEL_MINIMAL, ctx, 0,
                       "Outbound session handler %s has ended during its session with [%s]; "
                       "its messages will be retried",
                       name, slot->domain);
    }
    QSTATUS s = MTADestroyChildTask(ctx, &handler, name);
    // The job was already taken back above and the slot is no longer busy, so a later attempt to
    // free this handler does not release the domain twice.
    if (s != NOERROR) {
      SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx, s, "Unable to free the slot of the ended handler %s",
                       name);
      continue;
    }
    block->handler_ctx[i] = NULLTASKCONTEXT;
    ++freed;
  }
  return freed;
}

namespace {

// Launches slot index's handler without waiting for it to start; NULLTASKCONTEXT on failure
// (logged here).
i32 LaunchHandler(i32 ctx, OSCBLOCK* block, u32 index) {
  MTATASKSETUP setup;
  // The slot index is added to the task code, so slot 2 gets OSC_HANDLER_TASK_CODE + 2.
  // OSCFreeStrayHandlers recognises handlers by this range.
  QSTATUS s = MTAFillTaskSetup(&setup, MTA_RUN_PROCESS, 0, 0, OSC_HANDLER_TASK, 0, 0,
                              static_cast<u16>(OSC_HANDLER_TASK_CODE + index));
  if (s != NOERROR) {
    SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx, 0, "MtaFillTaskSetup() failed, rcode=%d(decimal)",
                     static_cast<int>(s));
    SMLSTraceText(OSC_TRACE_FLAGS, ctx, "MtaFillTaskSetup() failed, rcode=%d(decimal)",
                  static_cast<int>(s));
    return NULLTASKCONTEXT;
  }
  char name[kName + 1];
  // The handler must run under its slot's name: OSCHandlerCTX looks it up by that name and
  // OSCSlotOfHandler reads the index back from it.
  SlotName(block->slots[index], name);
  i32 child = NULLTASKCONTEXT;
  s = MTALaunchChildTask(ctx, &child, name, "", &setup);
  if (s != NOERROR) {
    SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx, 0, "MtaCreateChildTask() failed, rcode=%d(decimal)",
                     static_cast<int>(ERR(s)));
    SMLSTraceText(OSC_TRACE_FLAGS, ctx, "MtaCreateChildTask() failed, rcode=%d(decimal)",
                  static_cast<int>(ERR(s)));
    return NULLTASKCONTEXT;
  }
  return MTAIsValidCTX(child) ? child : NULLTASKCONTEXT;
}

// Waits until a launched handler has started (or has failed to: its slot is free again).
bool FinishHandler(i32 ctx, i32* child, std::uint64_t launched_ms) {
  while (MTAChildTaskStarting(*child, static_cast<u32>(NowMs() - launched_ms)) != FALSE) usleep(1000);
  if (MTAFinishChildTask(ctx, child) != NOERROR || !MTAIsValidCTX(*child)) {
    *child = NULLTASKCONTEXT;
    return false;
  }
  return true;
}

// Spare handlers come here with OSH_STATE_IDLE, which lets the next search pick them. The needed
// one gets OSH_STATE_STARTED until its job is handed over. Remembering the context spares
// OSCHandlerCTX the search by name.
void HandlerStarted(i32 ctx, OSCBLOCK* block, u32 index, i32 child, u32 state) {
  MTASetTaskBusyState(child, state);
  if (block->handler_ctx.size() != block->slots.size()) {
    block->handler_ctx.assign(block->slots.size(), NULLTASKCONTEXT);
  }
  block->handler_ctx[index] = child;
  char name[kName + 1];
  SlotName(block->slots[index], name);
  SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_NORMAL, ctx, 0, OSC_MSG_HANDLER_STARTED, name);
  SMLSTraceMsg(OSC_TRACE_FLAGS, ctx, OSC_MSG_HANDLER_STARTED, name);
}

}  // namespace

// The pool is started side by side: with the handler the job needs, free slots are launched
// for the other jobs the waiting mail makes, and all are waited for together, so that a burst
// does not wait for one process start after another. The others start idle, ready for those
// jobs.
u16 OSCStartHandler(i32 ctx, i32* handler, OSCBLOCK* block, u32 index) {
  *handler = NULLTASKCONTEXT;
  const u32 n = static_cast<u32>(block->slots.size());
  const bool lan = block->ras_entry[0] == 0 && block->transfer_domain[0] == 0;
  // One slot goes to the needed handler, so with four slots at most three spares are asked for. A
  // dial-up or transfer job starts none.
  u32 spares = lan && n > 1 ? WQOutbJobsWaiting(block, &block->dlist, n - 1) : 0;
  const std::uint64_t needed_ms = NowMs();
  i32 needed = LaunchHandler(ctx, block, index);
  if (needed == NULLTASKCONTEXT) return 0xFFFF;
  struct Launched {
    u32 index;
    i32 child;
    std::uint64_t launched_ms;
  };
  std::vector<Launched> others;
  for (u32 i = 0; spares != 0 && i < n; ++i) {
    // Slots that already have a handler are passed over without using up a spare. A launch that
    // fails does use one up and is not made up for in another slot.
    if (i == index || OSCHandlerCTX(ctx, block, i) != NULLTASKCONTEXT) continue;
    --spares;
    const std::uint64_t launched_ms = NowMs();
    const i32 child = LaunchHandler(ctx, block, i);
    if (child != NULLTASKCONTEXT) others.push_back({i, child, launched_ms});
  }
  // The result is kept and returned only after the loop, because the spares are already launched
  // and must be waited for even when the needed handler failed.
  const bool started = FinishHandler(ctx, &needed, needed_ms);
  if (started) HandlerStarted(ctx, block, index, needed, OSH_STATE_STARTED);
  for (Launched& other : others) {
    if (FinishHandler(ctx, &other.child, other.launched_ms)) {
      HandlerStarted(ctx, block, other.index, other.child, OSH_STATE_IDLE);
    }
  }
  if (!started) return 0xFFFF;
  *handler = needed;
  return 0;
}

// Hands out one job: choose a domain, find or start a handler, fill its slot, send it the slot's
// handle, and only then count it busy. It returns 0 also when nothing is due, and DispatchWhileDue
// then stops on pending_mail or on the empty cur_drec_handle. A return of 0xFFFF ends the pass,
// and the job is tried again on a later one.
u16 OSCDispatchList(OSCBLOCK* block, i32 ctx) {
  // Cleared first so that ReleaseChosenDomain cannot unlock the domain of the previous job, which
  // may still be in work.
  block->cur_drec_handle = MEMID_NONE;
  block->cur_drec = nullptr;
  QSTATUS st = OSCWQGetSafeListHandle(block, ctx);
  if (st == WQ_NO_MORE_HANDLES) {
    // A choice of bigger jobs only (a list still being loaded) leaves the smaller ones due.
    if (block->dlist.LeastMessages == 0) block->pending_mail = 0;
    // With no list to send, the pass goes on only for a waiting dial-up request that has an entry
    // to call; FillSlot then makes it an etrn_only job.
    if (block->dialup_pending == 0 || block->ras_entry[0] == 0) {
      block->transfer_domain[0] = 0;
      block->connection_name[0] = 0;
      return 0;
    }
  } else if (st != NOERROR) {
    return OSCLogFatalError(ctx, "OSCWQGetSafeListHandle", st);
  } else {
    // Once a list is chosen the request no longer counts as waiting, so ReleaseChosenDomain gives
    // the domain back if a later step fails.
    block->dialup_pending = 0;
  }

  // Handlers that died are no longer counted busy, and their slots can be started again.
  OSCReclaimHandlers(block, ctx);
  const u32 n = static_cast<u32>(block->slots.size());
  i32 handler = NULLTASKCONTEXT;
  u32 index = SlotOfLastDestination(block, ctx, &handler);
  // Takes the lowest slot that is either without a handler or idle, unless the last destination's
  // handler was found above. An empty slot 0 is therefore started even if slot 1 is idle. The
  // state and slot_busy must both say free.
  for (u32 i = 0; index == n && i < n; ++i) {
    const i32 h = OSCHandlerCTX(ctx, block, i);
    if (h == NULLTASKCONTEXT || (MTAGetTaskBusyState(h) == OSH_STATE_IDLE && block->slot_busy[i] == 0)) {
      index = i;
      handler = h;
      break;
    }
  }
  if (index == n) {
    // This stops DispatchWhileDue until OSCHandlerDone or a handler's report sets the state to
    // ready again.
    block->dispatch_state = OSC_DISPATCH_ALL_BUSY;
    SMLSTraceText(OSC_TRACE_FLAGS, ctx, "OSCStartHandler() failed, rcode=%d", 0xFFFF);
    ReleaseChosenDomain(block);
    return 0xFFFF;
  }
  if (handler == NULLTASKCONTEXT) {
    u16 started = OSCStartHandler(ctx, &handler, block, index);
    if (started != 0) {
      SMLSTraceText(OSC_TRACE_FLAGS, ctx, "OSCStartHandler() failed, rcode=%d",
                    static_cast<int>(started));
      ReleaseChosenDomain(block);
      return 0xFFFF;
    }
    SMLSTraceText(OSC_TRACE_FLAGS, ctx, "OSCStartHandler(), started a new handler");
  }

  OSCSLOT* slot = block->slots[index];
  // The slot has to be complete before the message goes out, since the message carries only the
  // slot's handle and not the job.
  FillSlot(block, slot);
  const MEMID handle = slot->slot_handle;
  st = MTAPutMsg(ctx, MTAGetOwnMQ(handler), QCMD_DISPATCH, sizeof handle, &handle);
  if (st != NOERROR) {
    SMLSQuickLogText(SMLS_PLAIN, SMLS_LEVEL_NORMAL, ctx, st, "MTAPutMsg() error, rcode=%d", static_cast<int>(st));
    SMLSTraceText(OSC_TRACE_FLAGS, ctx, "MTAPutMsg() error, rcode=%d", static_cast<int>(st));
    // It never got the job: it is free for the next one.
    MTASetTaskBusyState(handler, OSH_STATE_IDLE);
    // The domain is about to be given back, so the slot must not go on naming it.
    slot->msglist_handle = MEMID_NONE;
    ReleaseChosenDomain(block);
    return 0xFFFF;
  }
  // Counted busy only now that it has its job.
  MTASetTaskBusyState(handler, slot->ras_entry[0] != 0 ? OSH_STATE_DIALUP : OSH_STATE_LAN);
  block->slot_busy[index] = 1;
  if (block->journal_dirty.size() != block->slots.size()) block->journal_dirty.assign(block->slots.size(), 0);
  // Notes that this handler's journal will need emptying. SyncMerges does that after a successful
  // sync, once the slot is no longer busy and the merges went through.
  block->journal_dirty[index] = 1;
  if (block->cur_drec_handle != MEMID_NONE) block->dlist.SelfRecorded.insert(block->cur_drec_handle);
  ++block->busy_count;
  // With three slots the third job sets this, so the dispatch loop stops without choosing a domain
  // it would have to give back.
  if (block->busy_count >= n) block->dispatch_state = OSC_DISPATCH_ALL_BUSY;
  SMLSTraceText(OSC_TRACE_FLAGS, ctx, "OSCDispatchList(), success");
  return 0;
}

// Turns the outcome of the refresh into pending_mail. An error also clears it, so a failed refresh
// by itself starts no jobs. The status is passed back because OSCRefreshAndDispatch clears
// merges_ok on anything but the two normal results.
QSTATUS OSCRefreshDomainList(OSCBLOCK* block, i32 ctx) {
  QSTATUS st = OSCWQRefreshDomainList(block, ctx);
  if (st == WQ_NEW_MESSAGES) {
    block->pending_mail = 1;
    SMLSTraceText(OSC_TRACE_FLAGS, ctx, "The updated domain list has pending mail.");
  } else if (st == WQ_NO_NEW_MESSAGES) {
    block->pending_mail = 0;
    SMLSTraceText(OSC_TRACE_FLAGS, ctx, "No outbound mail pending in work queue.");
  } else {
    block->pending_mail = 0;
  }
  return st;
}

// Forgets the current domain and the transfer target; the index itself is not touched.
// OSCHandlerFinished calls this first and may then fill transfer_domain and ras_entry again from a
// finished dial-up slot, so the order matters there.
void OSCUpdateDomainList(OSCBLOCK* block, i32 /*ctx*/) {
  block->cur_domain_length = 0;
  block->cur_domain = nullptr;
  block->transfer_domain[0] = 0;
  block->ras_entry[0] = 0;
}
