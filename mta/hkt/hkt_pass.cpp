// The two queue passes of a poll: list, hand each message to its queue's handler, carry out
// the action, delete what was collected for purging, publish the waiting and dead counts.
#include "mta/hkt/hkt.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtaipc.h"
#include "mta/runtime/smls.h"
#include "platform/log/log.h"

namespace {

void trace_error(i32 ctx, QSTATUS st, const char* what, int line) {
  SMLSTraceError(HKT_TRACE_FLAGS, ctx, st, what, line, HKT_SOURCE);
}

using ListFn = QSTATUS (*)(const WQQUEUE*, WQMSGLIST*, u16*);

// Everything that differs between the two directions as data, so that run_pass has a single flow.
// The three list functions share one signature, which lets publish_count take either counting
// list.
struct PassKind {
  bool outbound;
  ListFn list;
  ListFn waiting;
  ListFn dead;
  QSTATUS (*free_list)(WQMSGLIST*);
  QSTATUS processing;
  const char* entering;
};

const PassKind kOutbound = {true,
                            WQOutbHKCreateMsgList,
                            WQOutbHKCreateWaitingMsgList,
                            WQOutbHKCreateDeadMsgList,
                            WQOutbHKFreeMsgList,
                            HKT_MSG_PROCESSING_OUTBOUND,
                            "Entering HKTMainLoop(OUTBOUND)"};
const PassKind kInbound = {false,
                           WQInbHKCreateMessageList,
                           WQInbHKCreateWaitingMsgList,
                           WQInbHKCreateDeadMsgList,
                           WQInbHKFreeMessageList,
                           HKT_MSG_PROCESSING_INBOUND,
                           "Entering HKTMainLoop(INBOUND)"};

// The count of a counting list into a statistic (set for the outbound pass, which comes
// first, added for the inbound one).
QSTATUS publish_count(i32 ctx, const WQQUEUE* q, ListFn make, const char* what, const char* stat,
                      bool set) {
  WQMSGLIST list{};
  u16 count = 0;
  QSTATUS st = make(q, &list, &count);
  if (st != NOERROR) {
    trace_error(ctx, st, what, __LINE__);
    return st;
  }
  // The list is built only for its count. If building it fails, the statistic keeps its old value
  // and the error goes back to run_pass.
  HKTStatUpdate(stat, count, set);
  return WQFreeMessageList(&list);
}

// Deletes the notes of a purge table; the first failure stops it (the rest stay in status 13
// and are selected again at the next pass).
QSTATUS delete_all(i32 ctx, QDBDatabase db, QDBIdTable table, u16 flags, const char* what) {
  QDBNoteId id = 0;
  // TRUE starts the scan at the beginning of the table, FALSE continues after the id just
  // returned.
  for (QBOOL more = QDBIdTableScan(table, TRUE, &id); more; more = QDBIdTableScan(table, FALSE, &id)) {
    const unsigned long nid = id;
    SMLSTraceText(HKT_TRACE_FLAGS, ctx, "%s: %08lX Purged", HKT_MTA_ID, nid);
    QSTATUS st = QDBNoteDelete(db, id, flags);
    // A note that is already gone is as good as deleted, so these two statuses do not stop the
    // loop.
    if (st != NOERROR && st != ERR_INVALID_NOTE && st != ERR_DELETED_NOTE) {
      trace_error(ctx, st, what, __LINE__);
      return st;
    }
  }
  return NOERROR;
}

// Carries out a handler's action on the open message.
void act(i32 ctx, WQMSG* msg, u16 action, u32 new_status, QDBNoteId note_id, bool outbound) {
  const unsigned long nid = note_id;
  const char* requeue_failed =
      outbound ? "WQOutbHKReQueueMessage() failed" : "WQInbHKReQueueMessage() failed";
  QSTATUS st = NOERROR;
  switch (action) {
    case HKT_ACT_DEAD:
      // Without a note handle there is nothing to requeue or close, so the error is traced and the
      // message left.
      if (msg->hNote == 0) {
        trace_error(ctx, 0, outbound ? "Interal WQ Error, continuing"
                                     : "Internal WQ Error, invalid Note Handle, continuing",
                    __LINE__);
        return;
      }
      st = WQOutbHKReQueueMessage(msg, WQ_STATUS_DEAD);
      break;
    case HKT_ACT_PURGE:
      st = WQOutbHKReQueueMessage(msg, WQ_STATUS_PURGING);
      break;
    case HKT_ACT_REQUEUE:
      // The status comes from the handler: either the one the message had, which brings it back
      // unchanged, or the dead status.
      st = WQOutbHKReQueueMessage(msg, new_status);
      SMLSTraceText(HKT_TRACE_FLAGS, ctx, "%s: %08lX Requeued", HKT_MTA_ID, nid);
      break;
    case HKT_ACT_MOVED:
      // Only an inbound message can be moved to the other queue, and it then just needs closing.
      // From the outbound handler this action is unexpected and falls into the error case.
      if (!outbound) {
        SMLSTraceText(HKT_TRACE_FLAGS, ctx, "%s: %08lX Moved to %s", HKT_MTA_ID, nid, "smtpobwq.qdb");
        WQHKCloseMessage(msg);
        return;
      }
      [[fallthrough]];
    default:
      trace_error(ctx, action, outbound ? "HKTProcessOutbMsg() failed" : "HKTProcessInbMsg() failed",
                  __LINE__);
      // An unknown action makes the message dead instead of leaving its status alone, so it is not
      // handed to the same handler again as if new.
      st = msg->hNote != 0 ? WQOutbHKReQueueMessage(msg, WQ_STATUS_DEAD) : NOERROR;
      SMLSTraceText(HKT_TRACE_FLAGS, ctx, "%s: %08lX Requeued as DEAD", HKT_MTA_ID, nid);
      break;
  }
  if (st != NOERROR) {
    trace_error(ctx, st, requeue_failed, __LINE__);
    // When the requeue failed the message has to be closed here, as no later step of the loop does
    // it.
    WQHKCloseMessage(msg);
  }
}

// One pass over a queue: list, process, free the list, then publish the counts. The counts come
// last so that they reflect the statuses the handlers have just set.
QSTATUS run_pass(i32 ctx, const PassKind& kind) {
  SMLSTraceText(HKT_TRACE_FLAGS, ctx, kind.entering);
  HKTCntrl_t* cb = HKTGetCntrl(ctx);
  const WQQUEUE* q = kind.outbound ? &cb->OutbQueue : &cb->InbQueue;
  WQMSGLIST list{};
  u16 count = 0;
  QSTATUS st = kind.list(q, &list, &count);
  if (st != NOERROR) {
    trace_error(ctx, st, kind.outbound ? "WQOutbHKCreateMsgList() failed" : "WQInbHKCreateMessageList() failed",
                __LINE__);
    return st;
  }
  int processed = 0;
  if (count != 0) {
    SMLSSetStatus(ctx, "", kind.processing);
    SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_INFORMATIONAL, ctx, 0, kind.processing);
    // Fails for the outbound queue only when an id table cannot be created; trouble with single
    // messages is traced inside and does not show up here.
    st = kind.outbound ? HKTProcessOutbMsgList(ctx, &list, count) : HKTProcessInbMsgList(ctx, &list, count);
    if (st != NOERROR) {
      SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx, st, "%s",
                       kind.outbound ? "HKTProcessOutbMsgList()" : "HKTProcessInbMsgList()");
    } else {
      processed = count;
    }
  }
  // Runs whether or not the processing worked, and even for an empty list; a failure is traced and
  // the counts are still published.
  st = kind.free_list(&list);
  if (st != NOERROR) trace_error(ctx, st, "WQOutbHKFreeMsgList() failed", __LINE__);
  if (processed != 0) {
    SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_INFORMATIONAL, ctx, 0, HKT_MSG_PROCESSED, processed);
  }
  // The outbound pass must run before the inbound one in each poll. With 5 outbound and 3 inbound
  // messages waiting, it sets Smtp.Waiting to 5 and the inbound pass raises it to 8.
  st = publish_count(ctx, q, kind.waiting,
                     kind.outbound ? "WQOutbHKCreateWaitingMsgList() failed" : "WQInbHKCreateWaitingMsgList() failed",
                     "Smtp.Waiting", kind.outbound);
  // A failure here also skips the dead count, which then keeps its previous value.
  if (st != NOERROR) return st;
  return publish_count(ctx, q, kind.dead,
                       kind.outbound ? "WQOutbHKCreateDeadMsgList() failed" : "WQInbHKCreateDeadMsgList() failed",
                       "Smtp.Dead", kind.outbound);
}

}  // namespace

// With set the value replaces the statistic; without it the value is added to the current one, so
// 41 and a value of 1 give 42. A statistic that cannot be read counts as 0, which lets the first
// update create it.
void HKTStatUpdate(const char* name, i32 value, bool set) {
  long long now = 0;
  if (!set && StatGet("MTA", name, &now) != NOERROR) now = 0;
  const i32 v = set ? value : static_cast<i32>(now + value);
  StatSet("MTA", name, 0, STAT_NUMBER, &v);
}

// Only the bits under QCMD_MASK select the pass. An unknown command is traced with its full
// selector and still answered with NOERROR.
QSTATUS HKTMainLoop(i32 ctx, u32 selector, const void*, u32) {
  const u32 code = selector & QCMD_MASK;
  if (code == (QCMD_HKT_OUTBOUND & QCMD_MASK)) return run_pass(ctx, kOutbound);
  if (code == (QCMD_HKT_INBOUND & QCMD_MASK)) return run_pass(ctx, kInbound);
  if (code == 0x00390000) return NOERROR;
  const unsigned long value = selector;
  SMLSTraceText(HKT_TRACE_FLAGS, ctx, "Unknown HKT QCMD: %08lX", value);
  return NOERROR;
}

QSTATUS HKTProcessOutbMsgList(i32 ctx, const WQMSGLIST* list, u16 count) {
  SMLSTraceText(HKT_TRACE_FLAGS, ctx, "Entering HKTProcessOutbMsgList()");
  HKTCntrl_t* cb = HKTGetCntrl(ctx);
  QDBIdTable obwq = 0;
  QDBIdTable smtpbox = 0;
  QSTATUS st = QDBIdTableCreate(&obwq);
  if (st != NOERROR) return st;
  st = QDBIdTableCreate(&smtpbox);
  if (st != NOERROR) {
    // The first table already exists when the second cannot be created, so it is destroyed before
    // leaving.
    QDBIdTableDestroy(obwq);
    return st;
  }
  // A quit request stops further messages from being opened, but what was collected so far is
  // still deleted below.
  for (u16 i = 0; i < count && MTAGetQuitNow(ctx) == 0; ++i) {
    WQMSG msg{};
    st = WQOutbHKOpenMessage(list, i, &msg);
    if (st != NOERROR || msg.hNote == 0) {
      trace_error(ctx, st, "WQOutbHKOpenMessage() failed", __LINE__);
      // A message that cannot be opened is passed over; its status is not changed here, and the
      // rest of the list goes on.
      continue;
    }
    u32 new_status = 0;
    QDBNoteId note_id = 0;
    // The mask drops the two highest bits before the action is compared, so 0xC001 would be
    // handled as 0x0001.
    const u16 action = HKTProcessOutbMsg(ctx, &msg, &new_status, &note_id, obwq, smtpbox) & 0x3FFF;
    // Has to run before delete_all: it gives a purged message its purging status, which is how a
    // later pass finds it if the deletion fails.
    act(ctx, &msg, action, new_status, note_id, true);
  }
  st = delete_all(ctx, cb->OutbQueue.hDB, obwq, QDB_DELETE_NO_STUB, "QDBNoteDelete() failed");
  // Attempted even when the queue deletion failed, since the two tables refer to different
  // databases.
  QSTATUS st2 = delete_all(ctx, cb->hSmtpBox, smtpbox, 0, "QDBDbDeleteVozuz() failed");
  if (st == NOERROR) st = st2;
  if (QDBIdTableDestroy(obwq) != NOERROR) trace_error(ctx, 0, "IDDestroyTable(hObwqIds) failed", __LINE__);
  if (QDBIdTableDestroy(smtpbox) != NOERROR) trace_error(ctx, 0, "IDDestroyTable(hSmtpBoxIds) failed", __LINE__);
  // A failed deletion is traced; the notes stay in status 13 for the next pass.
  return NOERROR;
}

QSTATUS HKTProcessInbMsgList(i32 ctx, const WQMSGLIST* list, u16 count) {
  SMLSTraceText(HKT_TRACE_FLAGS, ctx, "Entering HKTProcessInbMsgList()");
  HKTCntrl_t* cb = HKTGetCntrl(ctx);
  // One table is enough here: the inbound handler collects notes of its own queue only, and
  // nothing is deleted from smtp.box.
  QDBIdTable ibwq = 0;
  QSTATUS st = QDBIdTableCreate(&ibwq);
  if (st != NOERROR) return st;
  for (u16 i = 0; i < count && MTAGetQuitNow(ctx) == 0; ++i) {
    WQMSG msg{};
    st = WQInbHKOpenMessage(list, i, &msg);
    if (st != NOERROR || msg.hNote == 0) {
      trace_error(ctx, st, "WQInbHKOpenMessage() failed", __LINE__);
      continue;
    }
    u32 new_status = 0;
    QDBNoteId note_id = 0;
    const u16 action = HKTProcessInbMsg(ctx, &msg, &new_status, &note_id, ibwq) & 0x3FFF;
    act(ctx, &msg, action, new_status, note_id, false);
  }
  st = delete_all(ctx, cb->InbQueue.hDB, ibwq, QDB_DELETE_NO_STUB, "QDBNoteDelete() failed");
  if (st != NOERROR) {
    // The deletion status is only logged. What the caller gets is the result of destroying the
    // table.
    SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx, 0, "'%s' line %d file '%s' I:%d",
                     "QDBNoteDelete() failed", __LINE__, HKT_SOURCE, static_cast<int>(st));
  }
  return QDBIdTableDestroy(ibwq);
}
