// outdispatch's task main: the loop over its queue, the messages it acts on, and the refresh
// and dispatch that follow each of them.
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "mta/osc/osc.h"
#include "mta/runtime/mtachild.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtactx_parent.h"
#include "mta/runtime/mtaipc.h"
#include "mta/runtime/mtatask.h"
#include "mta/runtime/smls.h"
#include "platform/mq/mq.h"

namespace {

constexpr u32 kFailedStartWaitMs = 1000;  // waiting for the parent's QCMD_QUIT
constexpr u32 kIgnored1 = 0x001E0000;
constexpr u32 kIgnored2 = 0x001F0000;

u32 code_of(u32 command) { return command & QCMD_MASK; }

bool is_handler(i32 ctx, i32 sender) { return MTAGetParentCTX(sender) == ctx; }

void log_unknown(i32 ctx, i32 sender, u32 sequence, u32 command) {
  const unsigned long seq = sequence;
  const unsigned long code = code_of(command);
  SMLSQuickLog(SMLS_PLAIN, SMLS_LEVEL_NORMAL, ctx, 0, OSC_MSG_UNKNOWN_QCMD, MTAGetTaskName(ctx), seq, code,
               MTAGetTaskName(sender));
}

// A handler that ended on its own (QCMD_QUITTING): a job it still had goes back to the index.
void handler_quitting(OSCBLOCK* block, i32 ctx, i32 sender) {
  const i32 index = OSCSlotOfHandler(block, sender);
  if (index >= 0 && is_handler(ctx, sender)) {
    const auto i = static_cast<u32>(index);
    if (block->slot_busy[i] != 0) {
      OSCReleaseAbandonedDomain(block->slots[i]->msglist_handle);
      OSCHandlerDone(block, i);
    }
    block->handler_ctx[i] = NULLTASKCONTEXT;
  }
  char name[33] = {};
  std::strncpy(name, MTAGetTaskName(sender), sizeof name - 1);
  i32 child = sender;
  if (MTADestroyChildTask(ctx, &child, name) != NOERROR) {
    SMLSTraceText(OSC_TRACE_FLAGS, ctx, "MTADestroyChildTask () failed, continuing...");
  }
}

// Waits of the loop: the configured one, in short slices while a handler works so that one
// that died is noticed soon.
std::uint64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

// Milliseconds until a search put off may run (0: now).
u32 search_wait(const OSCBLOCK* block) {
  const std::uint64_t since = NowMs() - block->last_search_ms;
  return since >= OSC_SEARCH_INTERVAL_MS ? 0 : static_cast<u32>(OSC_SEARCH_INTERVAL_MS - since);
}

// Milliseconds until the sync owed is due (0: now; UINT32_MAX: none is owed).
u32 sync_wait(const OSCBLOCK* block) {
  if (!block->dlist.SyncOwed || block->sync_owed_since_ms == 0) return UINT32_MAX;
  const std::uint64_t since = NowMs() - block->sync_owed_since_ms;
  return since >= OSC_SYNC_DEFER_MS ? 0 : static_cast<u32>(OSC_SYNC_DEFER_MS - since);
}

// Due mail that the last pass could not hand out although a handler was free (a failed
// hand-over, or the smaller records a pass of bigger jobs left): the next pass must not wait
// for an event that may never come.
bool DueLeft(const OSCBLOCK* block) {
  return block->pending_mail != 0 && block->dispatch_state == OSC_DISPATCH_READY &&
         (block->flags & OSC_FLAG_INDEX_BUILT) != 0;
}

// Mail due now that a pass would hand out: left by the last pass, or come due by its time.
bool MailDue(const OSCBLOCK* block) {
  return DueLeft(block) || (block->retry_due_ms != 0 && NowMs() >= block->retry_due_ms);
}

u32 next_wait(const OSCBLOCK* block) {
  u32 wait = block->wait_ms;
  if ((block->busy_count != 0 || DueLeft(block)) && wait > OSC_BUSY_WAIT_MS) wait = OSC_BUSY_WAIT_MS;
  if (block->search_deferred) wait = std::max<u32>(1, std::min(wait, search_wait(block)));
  wait = std::max<u32>(1, std::min(wait, sync_wait(block)));
  if (block->retry_due_ms != 0) {
    const std::uint64_t now = NowMs();
    const std::uint64_t until = block->retry_due_ms > now ? block->retry_due_ms - now : 0;
    wait = std::max<u32>(1, std::min<std::uint64_t>(wait, until));
  }
  return wait;
}

// Milliseconds from now until a time of the index (0 when it has come).
std::uint64_t MsUntil(const TIMEDATE& at) {
  TIMEDATE now{};
  TimeNow(&now);
  if (TimeCompare(&at, &now) <= 0) return 0;
  const std::int64_t hundredths =
      (static_cast<std::int64_t>(at.date) - static_cast<std::int64_t>(now.date)) *
          TIMEDATE_HUNDREDTHS_PER_DAY +
      static_cast<std::int64_t>(at.time) - static_cast<std::int64_t>(now.time);
  return hundredths > 0 ? static_cast<std::uint64_t>(hundredths) * 10u : 0;
}

// The pass that the earliest retry time in the index asks for.
void NoteRetryDue(OSCBLOCK* block) {
  TIMEDATE earliest{};
  block->retry_due_ms =
      WQOutbEarliestRetry(&block->dlist, &earliest) ? NowMs() + MsUntil(earliest) : 0;
}

// Other messages wait in the task queue.
bool MessagesWaiting(i32 ctx) {
  u32 waiting = 0;
  return MQCount(MTAGetOwnMQ(ctx), &waiting) == NOERROR && waiting != 0;
}

// least: the messages a domain record needs to be handed out now (0: every due one); the
// smaller due records stay due for a later pass.
void DispatchWhileDue(OSCBLOCK* block, i32 ctx, u32 least = 0) {
  block->dlist.LeastMessages = least;
  while (block->pending_mail != 0 && block->dispatch_state == OSC_DISPATCH_READY &&
         MTAGetQuitNow(ctx) == 0 && !MQIsQuitPending(MQID_NONE)) {
    if (OSCDispatchList(block, ctx) != 0) {
      SMLSTraceText(OSC_TRACE_FLAGS, ctx, "Error from OSCDispatchList()");
      if (block->ras_entry[0] != 0 && block->dialup_pending != 0) OSCClearTransferRequest(block);
      // A failed hand-over is tried again on the next pass, not at once in a loop.
      break;
    }
    if (least != 0 && block->cur_drec_handle == MEMID_NONE) break;  // none big enough
  }
  block->dlist.LeastMessages = 0;
}

// Only the bigger records go out while the list is still being loaded (see
// OSC_EARLY_JOB_MESSAGES), until OSC_LOADS_PER_DISPATCH updates have passed.
u32 least_for_pass(const OSCBLOCK* block) {
  return WQOutbMoreToLoad(&block->dlist) && block->loads_held + 1 < OSC_LOADS_PER_DISPATCH
             ? OSC_EARLY_JOB_MESSAGES
             : 0;
}

// Messages listed by the last search still wait to be loaded and no message waits: the next
// pass loads on at once instead of leaving them for the next event (a handler's report or the
// end of the wait), so that idle handlers get them.
bool LoadMoreNow(const OSCBLOCK* block, i32 ctx) {
  if ((block->flags & OSC_FLAG_INDEX_BUILT) == 0) return false;
  if (!WQOutbMoreToLoad(&block->dlist) && !block->search_owed &&
      !(block->search_deferred && search_wait(block) == 0)) {
    return false;
  }
  u32 waiting = 0;
  return MQCount(MTAGetOwnMQ(ctx), &waiting) == NOERROR && waiting == 0;
}

// Merged results wait for their sync OSC_SYNC_DEFER_MS at the most, so that one sync covers
// the merges of the reports that come meanwhile: under a trickle of small jobs a sync per
// report would double the disk's syncs of the whole road. Nothing is lost by the wait: the
// commit survives the process, and the handlers' journals keep what their peers took until a
// sync has covered its merge, so they are emptied only then.
bool SyncCanWait(OSCBLOCK* block) {
  if (!block->dlist.SyncOwed) return false;
  const std::uint64_t now = NowMs();
  if (block->sync_owed_since_ms == 0) block->sync_owed_since_ms = now;
  return now - block->sync_owed_since_ms < OSC_SYNC_DEFER_MS;
}

// The sync of what the merges since the last one committed; then the journals of the handlers
// that have reported and whose jobs those merges took in are emptied.
void SyncMerges(OSCBLOCK* block, i32 ctx) {
  block->sync_owed_since_ms = 0;
  if (WQOutbMakeMergesDurable(&block->dlist) != NOERROR) {
    SMLSTraceText(OSC_TRACE_FLAGS, ctx, "WQOutbMakeMergesDurable() failed");
    return;
  }
  if (block->merges_ok) {
    for (std::size_t i = 0; i < block->journal_dirty.size() && i < block->slots.size(); ++i) {
      if (block->journal_dirty[i] == 0 || block->slot_busy[i] != 0) continue;
      OSCEmptySentJournal(&block->dlist.hQueue, block->slots[i]->task_name);
      block->journal_dirty[i] = 0;
    }
  }
  block->merges_ok = true;
}

}  // namespace

void OSCHandlerFinished(OSCBLOCK* block, i32 ctx, i32 sender, bool completed) {
  OSCUpdateDomainList(block, ctx);
  const i32 index = is_handler(ctx, sender) ? OSCSlotOfHandler(block, sender) : -1;
  if (index >= 0) {
    const auto i = static_cast<u32>(index);
    const OSCSLOT* slot = block->slots[i];
    if (completed) {
      if (slot->ras_entry[0] != 0 && block->dialup_pending == 0) {
        // More due mail of that dial-up destination goes out at once.
        std::memcpy(block->transfer_domain, slot->domain, sizeof block->transfer_domain);
        std::memcpy(block->ras_entry, slot->ras_entry, sizeof block->ras_entry);
        block->linger = slot->linger_seconds;
      } else {
        block->linger = 0;
      }
    } else {
      block->transfer_domain[0] = 0;
      block->ras_entry[0] = 0;
      block->linger = 0;
      block->run_local_command = 0;
    }
    block->dialup_pending = 0;
    OSCHandlerDone(block, i);
    MTASetTaskBusyState(sender, OSH_STATE_IDLE);
  }
  block->dispatch_state = OSC_DISPATCH_READY;
  const QSTATUS msg = completed ? OSC_MSG_SESSION_COMPLETED : OSC_MSG_SESSION_FAILED;
  SMLSQuickLog(completed ? SMLS_NORMAL : SMLS_FAILURE,
                 completed ? SMLS_LEVEL_NORMAL : SMLS_LEVEL_MINIMAL, ctx, 0, msg,
               MTAGetTaskName(sender));
  SMLSTraceMsg(OSC_TRACE_FLAGS, ctx, msg, MTAGetTaskName(sender));
}

bool OSCHandleMessage(OSCBLOCK* block, i32 ctx, i32 sender, u32 sequence, u32 command,
                      const char* data, u16 size, bool* refresh) {
  *refresh = true;
  if (!MTAIsValidCTX(sender)) {
    *refresh = false;
    return false;
  }
  const u32 code = code_of(command);
  if (code == code_of(QCMD_SHUTDOWN)) {
    OSCShutdown(ctx, block, 1);
    return true;
  }
  if (code == code_of(QCMD_QUIT)) {
    MTAPutMsg(ctx, MTAGetParentMQ(ctx), QCMD_QUITTING, 0, nullptr);
    OSCShutdown(ctx, block, 0);
    return true;
  }
  if (code == code_of(QCMD_STARTUP_FAILED)) {
    if (!is_handler(ctx, sender)) return false;
    MTAPutMsg(ctx, MTAGetChildQueue(sender), QCMD_QUIT, 0, nullptr);
    MTASetQuitNow(sender, 1);
    SMLSSetStatus(ctx, "", OSC_MSG_TELL_QUIT, MTAGetTaskName(sender));
    SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_NORMAL, ctx, 0, OSC_MSG_TELL_QUIT, MTAGetTaskName(sender));
    return false;
  }
  if (code == code_of(QCMD_QUITTING)) {
    if (is_handler(ctx, sender)) handler_quitting(block, ctx, sender);
    return false;
  }
  if (code == code_of(QCMD_REFRESH_CONFIG)) {
    SMLSSetStatus(ctx, "", OSC_MSG_RELOADING);
    SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_NORMAL, ctx, 0, OSC_MSG_RELOADING);
    OSCGetConfigData(block, ctx, 2);
    return false;
  }
  if (code == code_of(QCMD_TEXT_CMD)) {
    OSCTransferRequest(block, ctx, data, size);
    return false;
  }
  if (code == code_of(QCMD_OUTB_PENDING)) {
    SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_NORMAL, ctx, 0, OSC_MSG_NOTIFICATION);
    block->got_notification = 1;
    block->wait_ms = OSC_WAIT_MS;
    block->last_search_ms = 0;  // announced new mail is searched for at once
    // ... once the messages that wait behind the notice are taken: a burst of notices (one
    // per converted batch) would otherwise cost a search of the whole queue each, and the
    // handlers' reports behind them would wait for all of those searches.
    block->search_owed = true;
    if (MessagesWaiting(ctx)) *refresh = false;
    return false;
  }
  if (code == kIgnored1 || code == kIgnored2) return false;
  if (code == code_of(QCMD_XMIT_COMPLETE) || code == code_of(QCMD_XMIT_FAILED)) {
    OSCHandlerFinished(block, ctx, sender, code == code_of(QCMD_XMIT_COMPLETE));
    return false;
  }
  if (code == code_of(QCMD_DIALUP_QUERY)) {
    i32 busy = NULLTASKCONTEXT;
    const u32 answer =
        OSCDialupBusy(ctx, block, &busy) != 0 ? QCMD_DIALUP_BUSY : QCMD_DIALUP_IDLE;
    QSTATUS s = MTAPutMsg(ctx, MTAGetOwnMQ(sender), answer, 0, nullptr);
    if (s != NOERROR) SMLSTraceError(OSC_TRACE_FLAGS, ctx, s, "MTAPutMsg()", __LINE__, __FILE__);
    return false;
  }
  if (code == code_of(QCMD_HUNG_UP)) {
    if (block->dialup_enabled != 0) {
      if (is_handler(ctx, sender)) MTASetTaskBusyState(sender, OSH_STATE_IDLE);
      SMLSQuickLogText(SMLS_PLAIN, SMLS_LEVEL_MINIMAL, ctx, 0, "%s has hung up the phone", MTAGetTaskName(sender));
    }
    return false;
  }
  if (code == code_of(QCMD_REMOTE_PICKUP)) {
    if (is_handler(ctx, sender)) OSCRemotePickup(block, ctx, sender);
    return false;
  }
  log_unknown(ctx, sender, sequence, command);
  return false;
}

void OSCRefreshAndDispatch(OSCBLOCK* block, i32 ctx) {
  if ((block->flags & OSC_FLAG_INDEX_BUILT) == 0) return;
  OSCReclaimHandlers(block, ctx);
  // A handler that has just reported takes the next due domain before the merge and the load,
  // which would otherwise keep it idle (a plain LAN pass only: a transfer request is served
  // after the refresh, which may find its domain's mail).
  const bool lan = block->transfer_domain[0] == 0 && block->ras_entry[0] == 0 && block->dialup_pending == 0;
  if (lan) DispatchWhileDue(block, ctx, block->loads_held == 0 ? 0 : least_for_pass(block));
  block->dlist.SearchAllowed = search_wait(block) == 0;
  if (NowMs() - block->full_search_ms >= OSC_FULL_SEARCH_MS) block->dlist.FullSearch = true;
  const QSTATUS refreshed = OSCRefreshDomainList(block, ctx);
  if (block->dlist.Searched) {
    block->last_search_ms = NowMs();
    if (block->dlist.SearchedFull) block->full_search_ms = block->last_search_ms;
    block->search_owed = false;
  }
  block->search_deferred = !block->dlist.SearchAllowed && !WQOutbMoreToLoad(&block->dlist);
  if (block->pending_mail == 0 && block->dialup_pending != 0) block->pending_mail = 1;
  // A long list is loaded on for a few updates before its smaller domains are handed out, so
  // that each job carries a destination's share of it (the next pass comes at once:
  // LoadMoreNow).
  const u32 least = lan ? least_for_pass(block) : 0;
  if (least != 0) {
    ++block->loads_held;
    DispatchWhileDue(block, ctx, least);
  } else {
    block->loads_held = 0;
    DispatchWhileDue(block, ctx);
  }
  NoteRetryDue(block);
  // A handler that has reported had its job merged by this refresh unless it failed; the
  // journals wait for a sync after merges that all went through.
  if (refreshed != WQ_NEW_MESSAGES && refreshed != WQ_NO_NEW_MESSAGES) block->merges_ok = false;
  // The merged results reach the disk only now, with the handlers already at work again.
  if (!SyncCanWait(block)) SyncMerges(block, ctx);
  SMLSSetStatus(ctx, "", OSC_MSG_IDLE);
}

void OSCSyncMergesWhenDue(OSCBLOCK* block, i32 ctx) {
  if (sync_wait(block) == 0) SyncMerges(block, ctx);
}

QSTATUS SMTPOSCThread(const char* cmdline) {
  i32 ctx = NULLTASKCONTEXT;
  QSTATUS s = MTAChildTaskInit(cmdline, &ctx);
  if (ERR(s) != 0) {
    SMLSTraceError(OSC_TRACE_FLAGS, ctx, s, "MTAChildTaskInit()", __LINE__, __FILE__);
    return s;
  }
  OSCBLOCK block;
  s = OSCStartup(ctx, &block);
  if (s != NOERROR) {
    SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx, static_cast<QSTATUS>(ERR(s)), OSC_MSG_START_FAILED);
    SMLSTraceMsg(OSC_TRACE_FLAGS, ctx, OSC_MSG_START_FAILED);
    MTAPutMsg(ctx, MTAGetParentMQ(ctx), QCMD_STARTUP_FAILED, 0, nullptr);
    block.wait_ms = kFailedStartWaitMs;
  } else {
    SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_NORMAL, ctx, 0, OSC_MSG_STARTUP_COMPLETE);
    SMLSSetStatus(ctx, "", OSC_MSG_IDLE);
    OSCRefreshAndDispatch(&block, ctx);
  }

  u32 waited = 0;  // of the configured wait, while it goes by in short slices
  for (;;) {
    OSCClearTransferRequest(&block);
    i32 sender = NULLTASKCONTEXT;
    u32 sequence = 0;
    u32 command = 0;
    char data[OSC_MSG_BUFFER] = {};
    u16 size = 0;
    OSCSyncMergesWhenDue(&block, ctx);
    if (LoadMoreNow(&block, ctx)) {
      OSCRefreshAndDispatch(&block, ctx);
      continue;
    }
    const u32 wait = next_wait(&block);
    s = MTAMultiWait(wait, MTAGetOwnMQ(ctx), &sender, &sequence, &command, sizeof data, data,
                     &size);
    if (s == NOERROR || s == ERR_MTA_DATA_TRUNCATED) {
      waited = 0;
      bool refresh = true;
      if (OSCHandleMessage(&block, ctx, sender, sequence, command, data, size, &refresh)) {
        return NOERROR;
      }
      if (!refresh) continue;
    } else if (s == ERR_MQ_NOTHING || s == ERR_MQ_EMPTY_DATA) {
      waited += wait;
      if (waited < block.wait_ms) {
        // A slice only: look for handlers that died, and pass on only when that freed one or
        // mail has become due meanwhile.
        if (OSCReclaimHandlers(&block, ctx) == 0 && !MailDue(&block)) continue;
      } else {
        waited = 0;
        if (block.dispatch_state == OSC_DISPATCH_ALL_BUSY) {
          SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_NORMAL, ctx, 0, OSC_MSG_ALL_BUSY);
          SMLSTraceMsg(OSC_TRACE_FLAGS, ctx, OSC_MSG_ALL_BUSY);
        }
      }
    } else {
      if (s == ERR_NULL_QUEUE) {
        SMLSTraceText(OSC_TRACE_FLAGS, ctx, "MTAMultiWait() returned ERR_CANCEL");
      } else if (s == ERR_MQ_QUITTING) {
        SMLSTraceText(OSC_TRACE_FLAGS, ctx, "MTAMultiWait() returned ERR_MQ_QUITTING");
      } else {
        SMLSTraceText(OSC_TRACE_FLAGS, ctx, "MTAMultiWait() returned error code=%d",
                      static_cast<int>(s));
      }
      SMLSTraceText(OSC_TRACE_FLAGS, ctx, "Call OSCShutdown()");
      const i32 shell = MTAGetShellCTX(ctx);
      if (OSCShutdown(ctx, &block, 0) != NOERROR) {
        SMLSTraceText(OSC_TRACE_FLAGS, shell, "Synchronous Controller Shutdown");
      }
      return NOERROR;
    }
    OSCRefreshAndDispatch(&block, ctx);
  }
}
