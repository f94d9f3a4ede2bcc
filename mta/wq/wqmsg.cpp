// Creating, closing, discarding and cloning queue messages, and what the outbound converter
// writes into them.
#include <cstdio>
#include <cstring>

#include "mta/runtime/mtautil.h"
#include "mta/wq/wq_internal.h"

using namespace wq;

namespace {

// Takes queue messages from creation to saving or dropping. A new message gets its store, its
// first items and three streams; callers then append header and body text, and closing ends the
// streams before the store is saved. Clones restart only the pre-header, so only that stream is
// closed for them. The finish functions stop before saving, which
// WQOutbSaveFinishedMessagesRelaxed then does for several messages at once. The order of the names
// here must match the indexes WQ_PREHEADER, WQ_BODYHEADER and WQ_BODY.
constexpr const char* kStreamNames[WQ_STREAMS] = {WQPreHeader, WQBodyHeader, WQBody};

// Applies one mode to all streams and returns the first error. Closing stops at that error, since
// the message will not be saved; discarding carries on, so that one bad stream does not keep the
// others from being released.
QSTATUS each_stream(WQMSG* msg, u16 mode) {
  QSTATUS first = NOERROR;
  for (WQSDATASTREAM& s : msg->Streams) {
    QSTATUS st = WQSAppendDataStreamBlock(msg, &s, mode, nullptr, 0);
    if (st != NOERROR && first == NOERROR) first = st;
    if (first != NOERROR && mode != WQS_STREAM_DISCARD) break;
  }
  return first;
}

}  // namespace

QSTATUS WQCreateMessage(const WQQUEUE* queue, u16 storeType, u32 originator, u32 status,
                       WQMSG* msg) {
  QSTATUS st = WQSInitMsgStore(queue, storeType, msg);
  if (st != NOERROR) return st;
  msg->Info.State.wOriginator = originator;
  TIMEDATE now{};
  TimeNow(&now);
  st = WQSAddDWORD(msg, 0, WQVerWQ, WQ_MSG_VERSION);
  if (st == NOERROR) st = WQSAddDWORD(msg, 1, WQMsgStatus, status);
  if (st == NOERROR) st = WQSAddTimeDate(msg, 1, WQMsgNextEventTime, &now);
  // The loop tests st as well, so no stream is started after a failed item.
  for (int k = 0; st == NOERROR && k < WQ_STREAMS; ++k) {
    st = WQSInitDataStream(msg, kStreamNames[k], &msg->Streams[k]);
  }
  // A failed creation frees the store itself, leaving the caller nothing to discard.
  if (st != NOERROR) WQSFreeMsgStore(msg);
  return st;
}

QSTATUS WQOutbCreateMessage(const WQQUEUE* queue, WQMSG* msg) {
  return WQCreateMessage(queue, WQS_STORE_OUTBOUND, WQ_ORIGINATOR_OUTXLAT, WQ_STATUS_OUTB_PENDING,
                         msg);
}

QSTATUS WQCloseMessage(WQMSG* msg) {
  if (!IsOpen(msg)) return Fail(ERR_WQ_NOT_OPEN, "WQCloseMessage()", "the message is not open");
  QSTATUS st = each_stream(msg, WQS_STREAM_CLOSE);
  // When a stream fails to close, the store is neither saved nor freed; the caller still has to
  // discard the message.
  return st != NOERROR ? st : WQSCloseAndSaveMsg(msg);
}

QSTATUS WQOutbCloseMessage(WQMSG* msg) { return WQCloseMessage(msg); }

QSTATUS WQOutbCloseMessageRelaxed(WQMSG* msg) {
  if (!IsOpen(msg)) {
    return Fail(ERR_WQ_NOT_OPEN, "WQOutbCloseMessageRelaxed()", "the message is not open");
  }
  QSTATUS st = each_stream(msg, WQS_STREAM_CLOSE);
  return st != NOERROR ? st : WQSCloseAndSaveMsgRelaxed(msg);
}

QSTATUS WQOutbFinishMessage(WQMSG* msg) {
  if (!IsOpen(msg)) {
    return Fail(ERR_WQ_NOT_OPEN, "WQOutbFinishMessage()", "the message is not open");
  }
  QSTATUS st = each_stream(msg, WQS_STREAM_CLOSE);
  return st != NOERROR ? st : WQSFinishMsgStore(msg);
}

// Each message must first have gone through WQOutbFinishMessage or WQFinishClonedMessage, because
// no streams are closed here.
QSTATUS WQOutbSaveFinishedMessagesRelaxed(WQMSG* const* msgs, u32 count) {
  return WQSSaveFinishedMsgs(msgs, count, QDB_STORE_RELAXED);
}

QSTATUS WQDiscardMessage(WQMSG* msg) {
  // Without an open note there are no streams to drop, but the store is still handed over for
  // freeing.
  if (!IsOpen(msg)) return WQSFreeMsgStore(msg);
  QSTATUS st = each_stream(msg, WQS_STREAM_DISCARD);
  // Freed even if a stream failed to drop; the stream's error is then the one reported.
  QSTATUS freed = WQSFreeMsgStore(msg);
  return st != NOERROR ? st : freed;
}

QSTATUS WQOutbDiscardMessage(WQMSG* msg) { return WQDiscardMessage(msg); }

namespace {

// Selects how the copy is made: Synced and Relaxed both store something in the queue at once and
// differ in waiting for the disk, while Unstored keeps the copy in memory.
enum class CloneStore { Synced, Relaxed, Unstored };

QSTATUS clone_outb(const WQQUEUE* queue, const WQMSG* src, WQMSG* dst, CloneStore how) {
  QSTATUS st = how == CloneStore::Synced
                   ? WQSCloneMsgStore(src, dst, 0, WQS_STORE_OUTBOUND, queue)
               : how == CloneStore::Relaxed
                   ? WQSCloneMsgStoreRelaxed(src, dst, 0, WQS_STORE_OUTBOUND, queue)
                   : WQSCloneMsgUnstored(src, dst, 0, WQS_STORE_OUTBOUND, queue);
  if (st != NOERROR) return st;
  // Only the pre-header starts afresh; the header and body streams keep what was cloned from the
  // source.
  st = WQSInitDataStream(dst, WQPreHeader, &dst->Streams[WQ_PREHEADER]);
  // Set rather than added, because the clone brought along the source's own WQMsgStatus.
  if (st == NOERROR) st = WQSSetDWORD(dst, 1, WQMsgStatus, WQ_STATUS_OUTB_PENDING);
  if (st == NOERROR) st = WQSDeleteMsgObject(dst, WQFrom);
  // A half-prepared copy is dropped here, so on failure the caller has no clone to clean up.
  if (st != NOERROR) DropCopy(dst);
  return st;
}

QSTATUS close_cloned(WQMSG* msg, const char* where, bool relaxed) {
  if (!IsOpen(msg)) return Fail(ERR_WQ_NOT_OPEN, where, "the message is not open");
  // The other two streams came finished from the source and were not reopened, so closing the
  // pre-header is enough.
  QSTATUS st =
      WQSAppendDataStreamBlock(msg, &msg->Streams[WQ_PREHEADER], WQS_STREAM_CLOSE, nullptr, 0);
  if (st != NOERROR) return st;
  return relaxed ? WQSCloseAndSaveMsgRelaxed(msg) : WQSCloseAndSaveMsg(msg);
}

}  // namespace

QSTATUS WQCloneOutbMessage(const WQQUEUE* queue, const WQMSG* src, WQMSG* dst) {
  return clone_outb(queue, src, dst, CloneStore::Synced);
}

QSTATUS WQCloneOutbMessageRelaxed(const WQQUEUE* queue, const WQMSG* src, WQMSG* dst) {
  return clone_outb(queue, src, dst, CloneStore::Relaxed);
}

QSTATUS WQCloneOutbMessageUnstored(const WQQUEUE* queue, const WQMSG* src, WQMSG* dst) {
  return clone_outb(queue, src, dst, CloneStore::Unstored);
}

QSTATUS WQFinishClonedMessage(WQMSG* msg) {
  const char* where = "WQFinishClonedMessage()";
  if (!IsOpen(msg)) return Fail(ERR_WQ_NOT_OPEN, where, "the message is not open");
  QSTATUS st =
      WQSAppendDataStreamBlock(msg, &msg->Streams[WQ_PREHEADER], WQS_STREAM_CLOSE, nullptr, 0);
  return st != NOERROR ? st : WQSFinishMsgStore(msg);
}

QSTATUS WQCloseClonedMessage(WQMSG* msg) {
  return close_cloned(msg, "WQCloseClonedMessage()", false);
}

QSTATUS WQCloseClonedMessageRelaxed(WQMSG* msg) {
  return close_cloned(msg, "WQCloseClonedMessageRelaxed()", true);
}

// Runs the discard over all three streams, including the two taken over from the source.
QSTATUS WQDiscardClonedMessage(WQMSG* msg) { return WQDiscardMessage(msg); }

// Changes the open message only; the caller still has to save it. It replaces the source id and
// report flags that an earlier WQSetMsgStateInfo set, so the order of the two calls matters.
QSTATUS WQOutbSetNDRInfo(WQMSG* msg, QDBNoteId source, u16 reason, const char* text, u16 fReason) {
  if (!IsOpen(msg)) return Fail(ERR_WQ_NOT_OPEN, "WQOutbSetNDRInfo()", "the message is not open");
  msg_state_block_t& s = msg->Info.State;
  s.SourceNoteID = source;
  s.dwReportFlags = 0;
  s.dwFailReason = reason;
  s.wOriginator = WQ_ORIGINATOR_OUTXLAT;
  QSTATUS st = NOERROR;
  // A null text keeps an existing WQErrStr, whereas an empty one replaces it.
  if (text != nullptr) {
    st = WQSDeleteMsgObject(msg, WQErrStr);
    if (st == NOERROR)
      st = WQSAddText(msg, 0, WQErrStr, text, static_cast<u32>(std::strlen(text)));
  }
  // Only exactly 1 selects WQ_STATUS_FAILED_REASON; 0 or 2 both give WQ_STATUS_FAILED.
  const u32 status = fReason == 1 ? WQ_STATUS_FAILED_REASON : WQ_STATUS_FAILED;
  return st != NOERROR ? st : WQSSetDWORD(msg, 1, WQMsgStatus, status);
}

// With note[1] 0x1A2B and note[0] 0x3C the id is "00001A2B.0000003C": 17 characters, so a buffer
// needs 18 bytes to hold it with its zero.
QSTATUS WQFormatMsgID(WQMSG* msg, char* buf, u16 bufsize) {
  if (!IsOpen(msg)) return Fail(ERR_WQ_NOT_OPEN, "WQFormatMsgID()", "the message is not open");
  if (buf == nullptr || bufsize == 0) return Fail(ERR_BAD_ARGUMENT, "WQFormatMsgID()", "no buffer");
  buf[0] = 0;
  QDBNoteIdentity oid{};
  QSTATUS st = QDBNoteGetInfo(msg->hNote, QDB_NOTE_IDENTITY, &oid);
  if (st != NOERROR) return st;
  // Words 3 and 2 of the originator id: unique per note in its database.
  MTAUtilFormatHexPair(buf, bufsize, oid.note[1], oid.note[0]);
  return NOERROR;
}

QSTATUS WQSetMsgIDFromOID(WQMSG* msg, const char** retid) {
  if (retid != nullptr) *retid = nullptr;
  // sizeof does not evaluate msg, so a null message is merely passed on for WQFormatMsgID to
  // refuse.
  QSTATUS st = WQFormatMsgID(msg, msg == nullptr ? nullptr : msg->szMsgID, sizeof msg->szMsgID);
  // WQSAddText only appends, so the old item goes first; calling this twice leaves one WQMsgID.
  if (st == NOERROR) st = WQSDeleteMsgObject(msg, WQMsgID);
  if (st == NOERROR) {
    st = WQSAddText(msg, 1, WQMsgID, msg->szMsgID, static_cast<u32>(std::strlen(msg->szMsgID)));
  }
  // Points into the message, so it must not be used once msg is gone. After a failure *retid stays
  // null.
  if (st == NOERROR && retid != nullptr) *retid = msg->szMsgID;
  return st;
}

QSTATUS WQOutbSetMsgIDStr(WQMSG* msg, const char** retid) { return WQSetMsgIDFromOID(msg, retid); }

QSTATUS WQOutbAddFromItem(WQMSG* msg, const char* text, u32 length) {
  // Deleting first makes a second call replace the sender instead of adding another; it also
  // checks that the message is open.
  QSTATUS st = WQSDeleteMsgObject(msg, WQFrom);
  return st != NOERROR ? st : WQSAddText(msg, 0, WQFrom, text, length);
}

// A recipient with a reason is still appended, but is marked failed from the start. The message's
// own WQMsgStatus is not changed by this.
QSTATUS WQOutbAppendRecipientsList(WQMSG* msg, const char* address, u16 addressLength,
                                  const char* nextHop, u16 nextHopLength, const char* po,
                                  u16 poLength, u32 value, u32 reason) {
  if (!IsOpen(msg)) {
    return Fail(ERR_WQ_NOT_OPEN, "WQOutbAppendRecipientsList()", "the message is not open");
  }
  WQSRECIPIENT r{};
  // Only pointers are stored in r, so the three texts must stay valid until WQSAppendRecipient
  // returns.
  r.pAddress = address;
  r.wAddressLength = addressLength;
  r.pNextHop = nextHop;
  r.wNextHopLength = nextHopLength;
  r.pPO = po;
  r.wPOLength = poLength;
  r.Data.dwValue = value;
  r.Data.dwReason = reason;
  r.Data.dwStatus = reason != 0 ? WQ_STATUS_FAILED_REASON : WQ_STATUS_OUTB_PENDING;
  // Read at the time of the call, so WQSetMsgStateInfo has to come before the recipients: raising
  // the retries from 0 to 5 afterwards does not reach records already appended.
  r.Data.wRetriesLeft = msg->Info.State.wRetriesLeft;
  return WQSAppendRecipient(msg, &r);
}

QSTATUS WQAppendSMTPHeader(WQMSG* msg, const void* text, u32 length) {
  // Checked here because the address of a stream inside msg is taken next.
  if (msg == nullptr) return Fail(ERR_BAD_ARGUMENT, "WQAppendSMTPHeader()", "no message");
  return WQSAppendDataStreamBlock(msg, &msg->Streams[WQ_BODYHEADER], WQS_STREAM_APPEND, text,
                                  length);
}

// May be called repeatedly with pieces of the body; they are appended in the order of the calls,
// so the caller must deliver them in sequence.
QSTATUS WQAppendSMTPBody(WQMSG* msg, const void* text, u32 length) {
  if (msg == nullptr) return Fail(ERR_BAD_ARGUMENT, "WQAppendSMTPBody()", "no message");
  return WQSAppendDataStreamBlock(msg, &msg->Streams[WQ_BODY], WQS_STREAM_APPEND, text, length);
}
