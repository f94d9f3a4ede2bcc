// Inbound queue access: the converter's walk over the inbound queue, and the move of a
// message to the outbound queue.
#include <cstring>

#include "mta/runtime/mtactx.h"
#include "mta/wq/wq_internal.h"

using namespace wq;

namespace {

// Serves the converter's pass over the inbound queue and moves messages on to the outbound one. A
// list selected by kInboundFormula supplies the index for WQInbOpenMessage, which opens the note
// and its streams and fills pPending with the recipients still to be handled; the recipient calls
// translate their index through it. WQInbSetRecipientStatus counts failures in wFailedRecips, and
// WQInbFinishMessage derives the message status from that count, the mode and the code before the
// message is stored. A move clones the message and can tie the removal of the inbound note to the
// saving of the clone.
constexpr u16 kInboundListCapacity = 100;
constexpr const char* kInboundFormula = "((WQMsgStatus = 6) | (WQMsgStatus = 7))";

void close_streams(WQMSG* msg) {
  for (WQSDATASTREAM& s : msg->Streams) WQSCloseDataStream(&s);
}

QSTATUS pending_index(const WQMSG* msg, u16 pending, u16* retindex, const char* where) {
  const void* entry = DAGetEntry(msg->pPending, pending);
  if (!IsOpen(msg) || entry == nullptr) {
    return Fail(ERR_WQ_RECIPIENT_INDEX, where, "there is no pending recipient of that index");
  }
  std::memcpy(retindex, entry, sizeof *retindex);
  return NOERROR;
}

const char* read_msg_id(WQMSG* msg, const char** rettext) {
  if (msg == nullptr) return nullptr;
  u32 length = 0;
  WQSGetText(msg, WQMsgID, msg->szMsgID, sizeof msg->szMsgID, &length);
  msg->szMsgID[length] = 0;
  if (rettext != nullptr) *rettext = msg->szMsgID;
  // The text lies in the message itself, so it lasts only as long as msg and the next call writes
  // over it.
  return msg->szMsgID;
}

}  // namespace

QSTATUS WQInbCreateMessageListAfter(const WQQUEUE* hWQueue, QDBNoteId after, WQMSGLIST* hMsgList,
                                    u16* wMsgCount) {
  if (hWQueue == nullptr) MTAAssertFailed("hWQueue != NULL", "wqmlist", __LINE__);
  if (hMsgList == nullptr) MTAAssertFailed("hMsgList != NULL", "wqmlist", __LINE__);
  if (wMsgCount == nullptr) MTAAssertFailed("wMsgCount != NULL", "wqmlist", __LINE__);
  QSTATUS st = WQCreateMessageListAfter(hWQueue, kInboundListCapacity, kInboundFormula, after,
                                       hMsgList, wMsgCount);
  // Finding no message is an ordinary result here, so success alone does not mean that there is
  // work to do.
  return st == WQ_ERR_NO_MESSAGES ? NOERROR : st;
}

QSTATUS WQInbCreateMessageList(const WQQUEUE* hWQueue, WQMSGLIST* hMsgList, u16* wMsgCount) {
  return WQInbCreateMessageListAfter(hWQueue, 0, hMsgList, wMsgCount);
}

QSTATUS WQInbFreeMessageList(WQMSGLIST* hMsgList) {
  if (hMsgList == nullptr) MTAAssertFailed("hMsgList != NULL", "wqmlist", __LINE__);
  return WQFreeMessageList(hMsgList);
}

QSTATUS WQInbOpenMessage(const WQMSGLIST* list, u16 index, WQMSG* msg) {
  const char* where = "WQInbOpenMessage()";
  // The body's first block comes with the note: one read transaction instead of two.
  MEMID first = MEMID_NONE;
  u32 first_size = 0;
  u32 first_listed = 0;
  QSTATUS st = WQSOpenMsgByIndexWithFirstBlock(list, index, msg, WQBody, &first, &first_size,
                                               &first_listed);
  if (st != NOERROR) return st;
  const u16 recipients = msg->Info.State.wRecipients;
  // Room for at least one entry is asked for, so a message without recipients still gets an array.
  msg->pPending = DACreate(WQ_MEM_PENDING, sizeof(u16), recipients > 0 ? recipients : 1);
  if (msg->pPending == nullptr)
    st = Fail(WQ_ERR_MEMORY, where, "no memory for the recipient index");
  // Keeps stored indexes, not recipients: if only recipients 1 and 3 are pending, pPending holds 1
  // and 3, and pending index 1 stands for recipient 3.
  for (u16 g = 0; st == NOERROR && g < recipients; ++g) {
    WQSRECIPIENT r{};
    st = WQSGetRecipient(msg, g, &r);
    // Recipients in any other state were dealt with before and are not offered again.
    if (st == NOERROR && r.Data.dwStatus == WQ_STATUS_INB_PENDING &&
        DAAddEntry(&msg->pPending, &g) == 0) {
      st = Fail(WQ_ERR_MEMORY, where, "the recipient index cannot grow");
    }
  }
  msg->wFailedRecips = 0;
  // The order must follow the stream indexes, because the body is later reached as
  // Streams[WQ_BODY].
  const char* names[WQ_STREAMS] = {WQPreHeader, WQBodyHeader, WQBody};
  for (int k = 0; st == NOERROR && k < WQ_STREAMS; ++k) {
    st = WQSOpenDataStream(msg, names[k], &msg->Streams[k]);
  }
  // Comes after the loop because the block is handed to the body stream, which must be open by
  // then.
  if (st == NOERROR) WQSUseFirstBlock(msg, &msg->Streams[WQ_BODY], &first, first_size, first_listed);
  // Runs on success and failure alike and frees the block if first still names one; MEMID_NONE is
  // accepted.
  FreeBlock(&first);
  if (st != NOERROR) {
    // Takes back a partial open, streams and index before the note. The results of these calls are
    // ignored, so the caller sees the error that caused it.
    close_streams(msg);
    DestroyArray(&msg->pPending);
    WQSCloseMsg(msg);
  }
  return st;
}

const char* WQInbGetMsgIDStr(WQMSG* msg, const char** rettext) { return read_msg_id(msg, rettext); }

const char* WQGetMsgIDStr(WQMSG* msg, const char** rettext) { return read_msg_id(msg, rettext); }

u16 WQGetRecipientCount(const WQMSG* msg, u16* retcount) {
  // Counts the recipients that were pending when the message was opened, not all that are stored.
  // The number does not fall as they are given a status.
  const u16 count = msg == nullptr ? 0 : static_cast<u16>(DAGetCount(msg->pPending));
  if (retcount != nullptr) *retcount = count;
  return count;
}

QSTATUS WQInbGetMessageRecipient(WQMSG* msg, u16 pending, const char** rettext, u16* retlength) {
  u16 index = 0;
  QSTATUS st = pending_index(msg, pending, &index, "WQInbGetMessageRecipient()");
  // Starts out empty, so after a bad index the caller gets a null address and length 0 along with
  // the status.
  WQSRECIPIENT r{};
  if (st == NOERROR) st = WQSGetRecipient(msg, index, &r);
  if (rettext != nullptr) *rettext = r.pAddress;
  if (retlength != nullptr) *retlength = r.wAddressLength;
  return st;
}

QSTATUS WQInbSetRecipientStatus(WQMSG* msg, u16 pending, QSTATUS code) {
  u16 index = 0;
  QSTATUS st = pending_index(msg, pending, &index, "WQInbSetRecipientStatus()");
  WQSRECIPDATA* data = nullptr;
  if (st == NOERROR) st = WQSGetRecipientData(msg, index, &data);
  if (st != NOERROR) return st;
  if (code == NOERROR) {
    data->dwStatus = WQ_STATUS_INB_CONVERTED;
  } else {
    data->dwStatus = WQ_STATUS_FAILED_REASON;
    // Counts calls, not recipients: failing the same one twice adds 2. WQInbFinishMessage only
    // asks whether the count is above 0.
    ++msg->wFailedRecips;
  }
  // Written on success as well, so a reason left from an earlier failure is replaced by NOERROR.
  data->dwReason = code;
  return NOERROR;
}

QSTATUS WQInbGetFromItem(WQMSG* msg, char* buf, u32 bufsize, u32* retlength) {
  return WQSGetText(msg, WQFrom, buf, bufsize, retlength);
}

u32 WQInbGetBodyReadPos(const WQMSG* msg) {
  return msg == nullptr ? 0 : WQSGetDataStreamPos(&msg->Streams[WQ_BODY]);
}

void WQInbBodySeek(WQMSG* msg, u32 value, u16 mode) {
  if (msg != nullptr) WQSSeekDataStream(&msg->Streams[WQ_BODY], value, mode);
}

QSTATUS WQInbGetSMTPBody(WQMSG* msg, u16* retstate, void* buf, u32 wanted, u32* retgot) {
  if (msg == nullptr) return Fail(ERR_WQ_NOT_OPEN, "WQInbGetSMTPBody()", "no message");
  return WQSReadDataStream(msg, &msg->Streams[WQ_BODY], retstate, buf, wanted, retgot);
}

QSTATUS WQInbSetNHEItem(WQMSG* msg, const char* text, u32 length) {
  // Removing the old item first lets a repeated call replace the text instead of adding a second
  // item of the name.
  QSTATUS st = WQSDeleteMsgObject(msg, WQIBNHE);
  return st != NOERROR ? st : WQSAddText(msg, 0, WQIBNHE, text, length);
}

QSTATUS WQInbFinishMessage(WQMSG* msg, u16 mode, QSTATUS code, const char* errtext) {
  const char* where = "WQInbFinishMessage()";
  if (!IsOpen(msg)) return Fail(ERR_WQ_NOT_OPEN, where, "the message is not open");
  QSTATUS st = NOERROR;
  if (errtext != nullptr) {
    st = WQSDeleteMsgObject(msg, WQErrStr);
    if (st == NOERROR) {
      st = WQSAddText(msg, 0, WQErrStr, errtext, static_cast<u32>(std::strlen(errtext)));
    }
    if (st != NOERROR) return st;
  }
  // The first stream that fails to close ends the call before the status is set and before the
  // attempt is counted.
  for (WQSDATASTREAM& s : msg->Streams) {
    st = WQSCloseDataStream(&s);
    if (st != NOERROR) return st;
  }
  if (!DestroyArray(&msg->pPending)) {
    return Fail(WQ_ERR_MEMORY, where, "the recipient index cannot be freed");
  }
  u32 status = WQ_STATUS_INB_CONVERTED;
  // Mode 0 puts the message back for another attempt while retries remain. In other modes a failed
  // recipient outranks the code: with wFailedRecips 2 and a code set, the status is
  // WQ_STATUS_FAILED and dwFailReason stays as it was.
  if (mode == 0) {
    // The count is tested before it is lowered below: with 1 left the message goes back as pending
    // and is stored with 0, and the next mode 0 finish makes it WQ_STATUS_FAILED.
    status = msg->Info.State.wRetriesLeft != 0 ? WQ_STATUS_INB_PENDING : WQ_STATUS_FAILED;
  } else if (msg->wFailedRecips > 0) {
    status = WQ_STATUS_FAILED;
  } else if (code != NOERROR || errtext != nullptr) {
    status = WQ_STATUS_FAILED_REASON;
    msg->Info.State.dwFailReason = code;
  }
  st = WQSSetDWORD(msg, 1, WQMsgStatus, status);
  if (st != NOERROR) return st;
  // The attempt is counted here, so that the message is stored as it is (WQInbStoreMessages).
  if (msg->Info.State.wRetriesLeft > 0) --msg->Info.State.wRetriesLeft;
  return NOERROR;
}

QSTATUS WQInbStoreMessages(WQMSG* msgs, u32 count) { return WQSSaveAndCloseMsgs(msgs, count, FALSE); }

QSTATUS WQInbPurgeMessage(WQMSG* msg, u16 mode, QSTATUS code, const char* errtext) {
  // Remembered because WQInbFinishMessage lowers the count before the save. If the save then fails
  // and the message is still open, the old count is put back and a repeated purge does not use up
  // a second attempt.
  const u16 retries = IsOpen(msg) ? msg->Info.State.wRetriesLeft : 0;
  QSTATUS st = WQInbFinishMessage(msg, mode, code, errtext);
  if (st == NOERROR) st = WQSSaveAndCloseMsg(msg);
  if (st != NOERROR && IsOpen(msg)) msg->Info.State.wRetriesLeft = retries;  // lowered once only
  return st;
}

namespace {

QSTATUS move_to_outbound(const WQQUEUE* inQueue, const WQQUEUE* outQueue, WQMSG* inMsg,
                         u16 fDelete, u16 fCopyRecips, WQMSG* newMsg, bool relaxed) {
  const char* where = "WQMoveInbMsgToOutbQueueExt()";
  if (inQueue == nullptr || outQueue == nullptr || !IsOpen(inMsg) || newMsg == nullptr) {
    return Fail(ERR_BAD_ARGUMENT, where, "no queue, no open message or no new message");
  }
  // Removed before the clone so that the copy does not take over the inbound status; it gets
  // WQ_STATUS_OUTB_PENDING further down.
  QSTATUS st = WQSDeleteMsgObject(inMsg, WQMsgStatus);
  if (st == NOERROR)
    st = relaxed ? WQSCloneMsgUnstored(inMsg, newMsg, fCopyRecips, WQS_STORE_OUTBOUND, outQueue)
                 : WQSCloneMsgStore(inMsg, newMsg, fCopyRecips, WQS_STORE_OUTBOUND, outQueue);
  if (st != NOERROR) return st;
  // Done whatever fDelete says, so after a move the calls that take a pending index no longer work
  // on inMsg.
  if (!DestroyArray(&inMsg->pPending)) {
    st = Fail(WQ_ERR_MEMORY, where, "the recipient index cannot be freed");
  }
  if (st == NOERROR && fDelete == 1) {
    // The inbound note goes when the new message is saved, never before.
    newMsg->hSourceDB = inQueue->hDB;
    // Taken before WQSCloseMsg, while inMsg still holds its state. With fDelete other than 1
    // nothing is noted and inMsg stays open for the caller.
    newMsg->SourceNoteID = inMsg->Info.State.NoteID;
    st = WQSCloseMsg(inMsg);
  }
  if (st == NOERROR) st = WQSInitDataStream(newMsg, WQPreHeader, &newMsg->Streams[WQ_PREHEADER]);
  if (st == NOERROR) st = WQSDeleteMsgObject(newMsg, WQFrom);
  if (st == NOERROR) st = WQSSetDWORD(newMsg, 1, WQMsgStatus, WQ_STATUS_OUTB_PENDING);
  // A failure in any step since the clone ends here, so no half-prepared copy stays in the
  // outbound queue. inMsg may already be closed by then.
  if (st != NOERROR) DropCopy(newMsg);
  return st;
}

}  // namespace

QSTATUS WQMoveInbMsgToOutbQueueExt(const WQQUEUE* inQueue, const WQQUEUE* outQueue, WQMSG* inMsg,
                                  u16 fDelete, u16 fCopyRecips, WQMSG* newMsg) {
  return move_to_outbound(inQueue, outQueue, inMsg, fDelete, fCopyRecips, newMsg, false);
}

QSTATUS WQMoveInbMsgToOutbQueueRelaxed(const WQQUEUE* inQueue, const WQQUEUE* outQueue,
                                      WQMSG* inMsg, u16 fCopyRecips, WQMSG* newMsg) {
  // Passes 0 for fDelete: the inbound note is not tied to the new message, and inMsg is left open
  // for the caller to finish.
  return move_to_outbound(inQueue, outQueue, inMsg, 0, fCopyRecips, newMsg, true);
}
