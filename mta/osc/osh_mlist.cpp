// outworker's side of the domain index: the list of one job, its messages, their recipients and
// text, and the outcome of each recipient.
#include "mta/osc/osh_mlist.h"

#include <cstring>
#include <vector>

#include "mta/pp/pp.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtagsm.h"
#include "mta/runtime/smls.h"
#include "mta/wq/wq.h"
#include "platform/arena/arena.h"
#include "platform/env/env.h"

namespace {

// The order matters twice: position k is the stream's slot in Msg.Streams and the value wStream
// takes, and the text reader goes through the slots in ascending order. Swapping entries would
// change the order of the transmitted text.
constexpr const char* kStreams[WQ_STREAMS] = {WQPreHeader, WQBodyHeader, WQBody};

bool Debug() { return EnvGetNumber("KESTREL_DEBUG_WQ") == 1; }


// Undoes an open that failed half way: every message record locked so far, then the domain
// record, which is released so that outdispatch can choose it again.
void UnwindOpen(WQOUTBLIST* list, MEMID first_unlocked) {
  WQDREC* d = list->drec;
  // first_unlocked is the record whose lock failed: with A, B, C in the chain and C failing, only
  // A and B are undone. MEMID_NONE undoes the whole chain. Done is not set here, unlike in the
  // regular close, so the messages stay due as they were.
  for (MEMID h = d->hFirstMsg; h != MEMID_NONE && h != first_unlocked;) {
    auto* m = static_cast<WQMREC*>(WQIndexAddr(h));
    if (m == nullptr) break;
    // Read while the record is still locked, as it must not be relied on after the unlock.
    const MEMID next = m->hNext;
    WQMRecSetLock(m, 0);
    OSUnlockObject(h);
    h = next;
  }
  const MEMID handle = d->Handle;
  OSUnlockObject(handle);
  WQDRecSetLock(d, 0);
  list->drec = nullptr;
  list->slot->handler_drec = MEMID_NONE;
}

// Null when there is no locked recipient array. Closing a message clears pRecipArray, so an
// outcome writer called after the close changes nothing.
WQMRECRECIP* Entry(WQOUTBMSG* msg, u16 i) {
  if (msg == nullptr || msg->pRecipArray == nullptr) return nullptr;
  return static_cast<WQMRECRECIP*>(DAGetEntry(msg->pRecipArray, i));
}

}  // namespace

QSTATUS WQOutbOpenMessageList(WQOUTBLIST* list, u16* retcount, const char** retname,
                             u16* retlength, u32* retflags) {
  MTA_ASSERT(list != nullptr);
  MTA_ASSERT(retcount != nullptr);
  *retcount = 0;
  if (retname != nullptr) *retname = nullptr;
  if (retlength != nullptr) *retlength = 0;
  if (retflags != nullptr) *retflags = 0;
  // Cleared before any check, so that a list whose open failed counts as not open and closing it
  // does nothing.
  list->drec = nullptr;
  list->next = MEMID_NONE;
  if (list->slot == nullptr || list->slot->msglist_handle == MEMID_NONE) return ERR_BAD_ARGUMENT;
  const MEMID handle = list->slot->msglist_handle;
  auto* d = static_cast<WQDREC*>(MTALockGSM(handle));
  if (d == nullptr) {
    list->slot->handler_drec = MEMID_NONE;
    return WQ_ERR_LOCK_SEGMENT;
  }
  list->drec = d;
  list->slot->handler_drec = handle;
  if (d->hFirstMsg == MEMID_NONE) {
    UnwindOpen(list, MEMID_NONE);
    return WQ_ERR_INTERNAL_MEM;
  }
  u16 count = 0;
  // The place where the next handle is to be written. It starts at the domain's OSHFirstMsg and
  // moves on to OSHNext of each record: for A, B the result is OSHFirstMsg = A, A.OSHNext = B,
  // B.OSHNext = MEMID_NONE.
  WQLINK handler_field = WQLinkAt(d, offsetof(WQDREC, OSHFirstMsg));
  for (MEMID h = d->hFirstMsg; h != MEMID_NONE;) {
    auto* m = static_cast<WQMREC*>(MTALockGSM(h));
    if (m == nullptr) {
      UnwindOpen(list, h);
      return WQ_ERR_LOCK_SEGMENT;
    }
    handler_field.Set(h);
    handler_field = WQLinkAt(m, offsetof(WQMREC, OSHNext));
    // Every record is locked and linked, but only those still to send are counted: three records
    // with one already Done give 2. The search in WQOutbOpenIndexedMessage uses the same test, and
    // the two must stay alike or the count no longer matches the messages handed out.
    if (m->TryXmit == 1 && WQMRecGetDone(m) == 0) ++count;
    h = m->hNext;
  }
  handler_field.Set(MEMID_NONE);
  // This lock is kept until WQOutbCloseMessageList, which is what keeps the returned name valid.
  // UnwindOpen does not unlock it, since no failure can follow once it is held.
  const char* name = static_cast<const char*>(MTALockGSM(d->hDomainName));
  if (name == nullptr) {
    UnwindOpen(list, MEMID_NONE);
    return WQ_ERR_LOCK_SEGMENT;
  }
  *retcount = count;
  list->next = d->hFirstMsg;
  if (retname != nullptr) *retname = name;
  if (retlength != nullptr) *retlength = d->NameLength;
  if (retflags != nullptr) *retflags = d->Flags;
  if (Debug()) {
    SMLSQuickLogText(SMLS_PLAIN, SMLS_LEVEL_MINIMAL, pp_state().context, 0,
                     "<DEBUG> WQ:OpenMsgList HANDLE: %lu, MsgCount: %d",
                     static_cast<unsigned long>(handle), static_cast<int>(count));
  }
  return NOERROR;
}

QSTATUS WQOutbCloseMessageList(WQOUTBLIST* list) {
  if (list == nullptr || list->drec == nullptr) return NOERROR;
  WQDREC* d = list->drec;
  for (MEMID h = d->hFirstMsg; h != MEMID_NONE;) {
    auto* m = static_cast<WQMREC*>(WQIndexAddr(h));
    if (m == nullptr) break;
    const MEMID next = m->hNext;
    // Both fields are written before the unlock, while this process still holds the record.
    WQMRecSetLock(m, 0);
    WQMRecSetDone(m, 1);
    OSUnlockObject(h);
    h = next;
  }
  OSUnlockObject(d->hDomainName);
  OSUnlockObject(d->Handle);
  // Last: from here on outdispatch may merge and free the records.
  WQDRecSetLock(d, 0);
  list->drec = nullptr;
  list->next = MEMID_NONE;
  return NOERROR;
}

// Works from the slot alone. The message records are not touched, because without an open this
// handler has neither locked nor marked them.
QSTATUS WQOutbReleaseMessageList(const OSCSLOT* slot) {
  if (slot == nullptr || slot->msglist_handle == MEMID_NONE) return NOERROR;
  auto* d = WQIndexBlock<WQDREC>(slot->msglist_handle);
  if (d != nullptr) WQDRecSetLock(d, 0);
  return NOERROR;
}

QSTATUS WQOutbOpenIndexedMessage(const WQQUEUE* queue, WQOUTBLIST* list, u16 index,
                                WQOUTBMSG* msg) {
  MTA_ASSERT(queue != nullptr);
  MTA_ASSERT(list != nullptr);
  MTA_ASSERT(msg != nullptr);
  *msg = WQOUTBMSG{};
  if (list->drec == nullptr) return ERR_BAD_ARGUMENT;
  WQMREC* m = nullptr;
  // From where the last search ended, not from the head: a search from the head for each
  // message would cost the square of the list's length.
  for (MEMID h = list->next; h != MEMID_NONE;) {
    auto* at = static_cast<WQMREC*>(WQIndexAddr(h));
    if (at == nullptr) break;
    if (at->TryXmit == 1 && WQMRecGetDone(at) == 0) {
      m = at;
      // The search start is the record found, not the one after it, so only Done moves the search
      // on. With A done and B, C due, B is found; once B is closed, the next call starts at B,
      // sees it Done and takes C. After a failed open, or without a close, the next call finds B
      // again.
      list->next = h;
      break;
    }
    h = at->hNext;
  }
  if (m == nullptr) {
    list->next = MEMID_NONE;
    return WQ_ERR_NO_MESSAGES;
  }
  msg->hRecipArray = m->hRecipArray;
  msg->pRecipArray = static_cast<DARRAY*>(OSLockObject(m->hRecipArray));
  if (msg->pRecipArray == nullptr) {
    *msg = WQOUTBMSG{};
    return WQ_ERR_LOCK_SEGMENT;
  }
  WQMSGLIST ml{};
  ml.Queue = *queue;
  QSTATUS st = WQSOpenMsg(&ml, m->MsgID, &msg->Msg);
  // If the note itself did not open, the loop body never runs and only the recipient array is left
  // to undo. If stream 2 fails, streams 0 and 1 are closed, then the note.
  for (int k = 0; st == NOERROR && k < WQ_STREAMS; ++k) {
    st = WQSOpenDataStream(&msg->Msg, kStreams[k], &msg->Msg.Streams[k]);
    if (st != NOERROR) {
      for (int j = 0; j < k; ++j) WQSCloseDataStream(&msg->Msg.Streams[j]);
      WQSCloseMsg(&msg->Msg);
    }
  }
  if (st != NOERROR) {
    // Must come before the reset below, which drops the handle.
    OSUnlockObject(msg->hRecipArray);
    *msg = WQOUTBMSG{};
    return st;
  }
  // In progress: should the handler die now, outdispatch counts this message as attempted.
  WQMRecSetLock(m, 1);
  // Set only after everything is open: the other functions take a non-null pMRec as the sign of an
  // open message.
  msg->pMRec = m;
  msg->wStream = WQ_PREHEADER;
  if (Debug()) {
    SMLSQuickLogText(SMLS_PLAIN, SMLS_LEVEL_MINIMAL, pp_state().context, 0,
                     "<DEBUG> WQ:OpenMsg: hDRec: %lu, Idx: %d, WQID: %lu",
                     static_cast<unsigned long>(list->drec->Handle), static_cast<int>(index),
                     static_cast<unsigned long>(m->MsgID));
  }
  return NOERROR;
}

QSTATUS WQOutbCloseIndexedMessage(WQOUTBMSG* msg) {
  if (msg == nullptr || msg->pMRec == nullptr) return NOERROR;
  OSUnlockObject(msg->hRecipArray);
  // A failing close does not stop the others; the first bad status is kept and returned at the
  // end.
  QSTATUS first = NOERROR;
  for (int k = 0; k < WQ_STREAMS; ++k) {
    QSTATUS st = WQSCloseDataStream(&msg->Msg.Streams[k]);
    if (first == NOERROR) first = st;
  }
  QSTATUS st = WQSCloseMsg(&msg->Msg);
  if (first == NOERROR) first = st;
  // Set even when a close failed, otherwise the next open would pick the same record again. The
  // record's OSHLock stays set until the list is closed.
  WQMRecSetDone(msg->pMRec, 1);
  msg->pMRec = nullptr;
  msg->pRecipArray = nullptr;
  msg->hRecipArray = MEMID_NONE;
  return first;
}

u16 WQGetRecipientCount(const WQOUTBMSG* msg, u16* retcount) {
  const u16 count =
      msg == nullptr || msg->pMRec == nullptr ? 0 : static_cast<u16>(DAGetCount(msg->pRecipArray));
  if (retcount != nullptr) *retcount = count;
  return count;
}

QSTATUS WQOutbGetMessageRecipient(WQOUTBMSG* msg, u16 i, const char** retaddress,
                                 u16* retlength, WQSRECIPDATA* retrecord) {
  const WQMRECRECIP* e = Entry(msg, i);
  if (e == nullptr) return ERR_BAD_ARGUMENT;
  WQSRECIPIENT r{};
  // i counts this destination's entries, while RecipIndex is the position in the queue message. If
  // entries 0 and 1 hold RecipIndex 2 and 5, i = 1 reads recipient 5.
  QSTATUS st = WQSGetRecipient(&msg->Msg, e->RecipIndex, &r);
  if (st != NOERROR) return st;
  if (retaddress != nullptr) *retaddress = r.pAddress;
  if (retlength != nullptr) *retlength = r.wAddressLength;
  if (retrecord != nullptr) *retrecord = r.Data;
  return NOERROR;
}

QSTATUS WQOutbGetSMTPBody(WQOUTBMSG* msg, u16* state, void* buf, u32 wanted, u32* retgot) {
  MTA_ASSERT(msg != nullptr);
  MTA_ASSERT(state != nullptr);
  MTA_ASSERT(retgot != nullptr);
  *retgot = 0;
  if (msg->pMRec == nullptr) return ERR_BAD_ARGUMENT;
  // Any other state goes on in the stream where the last call stopped.
  if (*state == WQOUTB_BODY_FIRST) msg->wStream = WQ_PREHEADER;
  for (;;) {
    if (msg->wStream >= WQ_STREAMS) {
      *state = WQS_STREAM_END;
      return NOERROR;
    }
    u16 got_state = 0;
    u32 got = 0;
    QSTATUS st = WQSReadDataStream(&msg->Msg, &msg->Msg.Streams[msg->wStream], &got_state, buf,
                                  wanted, &got);
    // The caller's *state is unchanged and *retgot is 0 here, as the results are still in locals.
    if (st != NOERROR) return st;
    // The end of a stream can arrive together with its last bytes. If the pre-header ends with 120
    // bytes, they are returned as WQS_STREAM_MORE and the next call starts on the header. Reads
    // are not filled up across streams, so a short result does not mean the end; only *state does.
    if (got_state == WQS_STREAM_END) {
      ++msg->wStream;
      if (msg->wStream >= WQ_STREAMS) {
        *state = WQS_STREAM_END;
        *retgot = got;
        return NOERROR;
      }
      // An empty stream, or an end without bytes, is passed over so that the caller never gets
      // WQS_STREAM_MORE with nothing in the buffer.
      if (got == 0) continue;
    }
    *state = WQS_STREAM_MORE;
    *retgot = got;
    if (got != 0) return NOERROR;
  }
}

void WQOutbSetRecipSent(WQOUTBMSG* msg, u16 i) {
  WQMRECRECIP* e = Entry(msg, i);
  if (e == nullptr) return;
  e->Data.dwStatus = WQ_RECIP_SENT;
  e->Data.dwReason = 0;
}

void WQOutbSetRecipFailed(WQOUTBMSG* msg, u16 i, u32 reason) {
  WQMRECRECIP* e = Entry(msg, i);
  if (e == nullptr) return;
  e->Data.dwStatus = WQ_RECIP_FAILED;
  e->Data.dwReason = reason;
  // With no retries left, a later WQOutbSetRecipRetry keeps the entry failed, though it replaces
  // the reason.
  e->wRetriesLeft = 0;
}

void WQOutbSetRecipRetry(WQOUTBMSG* msg, u16 i, const TIMEDATE* time, u32 reason,
                         QBOOL counted) {
  WQMRECRECIP* e = Entry(msg, i);
  if (e == nullptr) return;
  // Counted, 3 left becomes 2 and a retry, while 1 left becomes 0 and a failure. Uncounted, 1
  // stays 1 and is retried, but 0 still fails. The test above 0 keeps the u16 from wrapping to
  // 65535.
  if (counted && e->wRetriesLeft > 0) e->wRetriesLeft = static_cast<u16>(e->wRetriesLeft - 1);
  e->Data.dwStatus = e->wRetriesLeft > 0 ? WQ_RECIP_RETRY : WQ_RECIP_FAILED;
  e->Data.dwReason = reason;
  if (time != nullptr) e->Data.tdNextTry = *time;
}

u16 WQOutbSetListRetry(WQOUTBMSG* msg, const TIMEDATE* time, u32 reason, QBOOL counted) {
  const u16 count = WQGetRecipientCount(msg, nullptr);
  for (u16 i = 0; i < count; ++i) {
    // A recipient the peer already took is not sent to again.
    if (Entry(msg, i)->Data.dwStatus == WQ_RECIP_SENT) continue;
    WQOutbSetRecipRetry(msg, i, time, reason, counted);
  }
  // Includes the entries skipped as sent, so this is not the number of retries booked.
  return count;
}

void WQOutbSetMsgReason(WQOUTBMSG* msg, u32 reason) {
  // The recipient entries keep their own status; only the message record carries this reason.
  if (msg != nullptr && msg->pMRec != nullptr) msg->pMRec->ErrorCode = reason;
}

QSTATUS WQOutbRecordSent(const WQQUEUE* queue, WQOUTBMSG* msg) {
  MTA_ASSERT(queue != nullptr);
  if (msg == nullptr || msg->pMRec == nullptr) return ERR_BAD_ARGUMENT;
  std::vector<u16> sent;  // recipient indexes in the queue message
  const u16 count = WQGetRecipientCount(msg, nullptr);
  // Collects every entry marked sent so far, not just the newest, so a repeated call passes the
  // earlier ones again.
  for (u16 i = 0; i < count; ++i) {
    const WQMRECRECIP* e = Entry(msg, i);
    if (e != nullptr && e->Data.dwStatus == WQ_RECIP_SENT) sent.push_back(e->RecipIndex);
  }
  // The note as the message was opened first: it is read again only when another writer
  // stored it since. It is closed unsaved with the message.
  return WQSStoreRecipientsSent(queue, msg->Msg.hNote, msg->pMRec->MsgID, sent.data(),
                                static_cast<u32>(sent.size()));
}

void OSHWQGetMsgIdStr(i32 ctx, WQOUTBMSG* msg, char* text, u16 size) {
  if (text == nullptr || size == 0) return;
  text[0] = 0;
  if (msg == nullptr || msg->pMRec == nullptr) {
    SMLSTraceText(0x10000020, ctx, "WQOutbGetMsgIDStr() failed, rcode=%lu.",
                  static_cast<unsigned long>(ERR_BAD_ARGUMENT));
    return;
  }
  const char* id = WQInbGetMsgIDStr(&msg->Msg, nullptr);
  if (id == nullptr) return;
  // One byte is kept for the terminator: with size 16, at most 15 characters are copied and a
  // longer id is cut.
  const std::size_t n = strnlen(id, size - 1u);
  std::memcpy(text, id, n);
  text[n] = 0;
}
