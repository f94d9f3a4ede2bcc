// Inbound queue access: the converter's walk over the inbound queue, and the move of a
// message to the outbound queue.
#include <cstring>

#include "mta/runtime/mtactx.h"
#include "mta/wq/wq_internal.h"

using namespace wq;

namespace {

constexpr WORD kInboundListCapacity = 100;
constexpr const char* kInboundFormula = "((WQMsgStatus = 6) | (WQMsgStatus = 7))";

void close_streams(WQMSG* msg) {
  for (WQSDATASTREAM& s : msg->Streams) WQSCloseDataStream(&s);
}

STATUS pending_index(const WQMSG* msg, WORD pending, WORD* retindex, const char* where) {
  const void* entry = DAGetEntry(msg->pPending, pending);
  if (!IsOpen(msg) || entry == nullptr) {
    return Fail(ERR_WQ_RECIPIENT_INDEX, where, "there is no pending recipient of that index");
  }
  std::memcpy(retindex, entry, sizeof *retindex);
  return NOERROR;
}

const char* read_msg_id(WQMSG* msg, const char** rettext) {
  if (msg == nullptr) return nullptr;
  DWORD length = 0;
  WQSGetText(msg, WQMsgID, msg->szMsgID, sizeof msg->szMsgID, &length);
  msg->szMsgID[length] = 0;
  if (rettext != nullptr) *rettext = msg->szMsgID;
  return msg->szMsgID;
}

}  // namespace

STATUS WQInbCreateMessageList(const WQQUEUE* hWQueue, WQMSGLIST* hMsgList, WORD* wMsgCount) {
  if (hWQueue == nullptr) MTAAssertFailed("hWQueue != NULL", "wqmlist", __LINE__);
  if (hMsgList == nullptr) MTAAssertFailed("hMsgList != NULL", "wqmlist", __LINE__);
  if (wMsgCount == nullptr) MTAAssertFailed("wMsgCount != NULL", "wqmlist", __LINE__);
  STATUS st = WQCreateMessageList(hWQueue, kInboundListCapacity, WQ_LIST_BY_FORMULA,
                                  kInboundFormula, hMsgList, wMsgCount);
  return st == WQ_ERR_NO_MESSAGES ? NOERROR : st;
}

STATUS WQInbFreeMessageList(WQMSGLIST* hMsgList) {
  if (hMsgList == nullptr) MTAAssertFailed("hMsgList != NULL", "wqmlist", __LINE__);
  return WQFreeMessageList(hMsgList);
}

STATUS WQInbOpenMessage(const WQMSGLIST* list, WORD index, WQMSG* msg) {
  const char* where = "WQInbOpenMessage()";
  STATUS st = WQSOpenMsgByIndex(list, index, msg);
  if (st != NOERROR) return st;
  const WORD recipients = msg->Info.State.wRecipients;
  msg->pPending = DACreate(WQ_MEM_PENDING, sizeof(WORD), recipients > 0 ? recipients : 1);
  if (msg->pPending == nullptr)
    st = Fail(WQ_ERR_MEMORY, where, "no memory for the recipient index");
  for (WORD g = 0; st == NOERROR && g < recipients; ++g) {
    WQSRECIPIENT r{};
    st = WQSGetRecipient(msg, g, &r);
    // Recipients in any other state were dealt with before and are not offered again.
    if (st == NOERROR && r.Data.dwStatus == WQ_STATUS_INB_PENDING &&
        DAAddEntry(&msg->pPending, &g) == 0) {
      st = Fail(WQ_ERR_MEMORY, where, "the recipient index cannot grow");
    }
  }
  msg->wFailedRecips = 0;
  const char* names[WQ_STREAMS] = {WQPreHeader, WQBodyHeader, WQBody};
  for (int k = 0; st == NOERROR && k < WQ_STREAMS; ++k) {
    st = WQSOpenDataStream(msg, names[k], &msg->Streams[k]);
  }
  if (st != NOERROR) {
    close_streams(msg);
    DestroyArray(&msg->pPending);
    WQSCloseMsg(msg);
  }
  return st;
}

const char* WQInbGetMsgIDStr(WQMSG* msg, const char** rettext) { return read_msg_id(msg, rettext); }

const char* WQGetMsgIDStr(WQMSG* msg, const char** rettext) { return read_msg_id(msg, rettext); }

WORD WQGetRecipientCount(const WQMSG* msg, WORD* retcount) {
  const WORD count = msg == nullptr ? 0 : static_cast<WORD>(DAGetCount(msg->pPending));
  if (retcount != nullptr) *retcount = count;
  return count;
}

STATUS WQInbGetMessageRecipient(WQMSG* msg, WORD pending, const char** rettext, WORD* retlength) {
  WORD index = 0;
  STATUS st = pending_index(msg, pending, &index, "WQInbGetMessageRecipient()");
  WQSRECIPIENT r{};
  if (st == NOERROR) st = WQSGetRecipient(msg, index, &r);
  if (rettext != nullptr) *rettext = r.pAddress;
  if (retlength != nullptr) *retlength = r.wAddressLength;
  return st;
}

STATUS WQInbSetRecipientStatus(WQMSG* msg, WORD pending, STATUS code) {
  WORD index = 0;
  STATUS st = pending_index(msg, pending, &index, "WQInbSetRecipientStatus()");
  WQSRECIPDATA* data = nullptr;
  if (st == NOERROR) st = WQSGetRecipientData(msg, index, &data);
  if (st != NOERROR) return st;
  if (code == NOERROR) {
    data->dwStatus = WQ_STATUS_INB_CONVERTED;
  } else {
    data->dwStatus = WQ_STATUS_FAILED_REASON;
    ++msg->wFailedRecips;
  }
  data->dwReason = code;
  return NOERROR;
}

STATUS WQInbGetFromItem(WQMSG* msg, char* buf, DWORD bufsize, DWORD* retlength) {
  return WQSGetText(msg, WQFrom, buf, bufsize, retlength);
}

DWORD WQInbGetBodyReadPos(const WQMSG* msg) {
  return msg == nullptr ? 0 : WQSGetDataStreamPos(&msg->Streams[WQ_BODY]);
}

void WQInbBodySeek(WQMSG* msg, DWORD value, WORD mode) {
  if (msg != nullptr) WQSSeekDataStream(&msg->Streams[WQ_BODY], value, mode);
}

STATUS WQInbGetSMTPBody(WQMSG* msg, WORD* retstate, void* buf, DWORD wanted, DWORD* retgot) {
  if (msg == nullptr) return Fail(ERR_WQ_NOT_OPEN, "WQInbGetSMTPBody()", "no message");
  return WQSReadDataStream(msg, &msg->Streams[WQ_BODY], retstate, buf, wanted, retgot);
}

STATUS WQInbSetNHEItem(WQMSG* msg, const char* text, DWORD length) {
  STATUS st = WQSDeleteMsgObject(msg, WQIBNHE);
  return st != NOERROR ? st : WQSAddText(msg, 0, WQIBNHE, text, length);
}

STATUS WQInbPurgeMessage(WQMSG* msg, WORD mode, STATUS code, const char* errtext) {
  const char* where = "WQInbPurgeMessage()";
  if (!IsOpen(msg)) return Fail(ERR_WQ_NOT_OPEN, where, "the message is not open");
  STATUS st = NOERROR;
  if (errtext != nullptr) {
    st = WQSDeleteMsgObject(msg, WQErrStr);
    if (st == NOERROR) {
      st = WQSAddText(msg, 0, WQErrStr, errtext, static_cast<DWORD>(std::strlen(errtext)));
    }
    if (st != NOERROR) return st;
  }
  for (WQSDATASTREAM& s : msg->Streams) {
    st = WQSCloseDataStream(&s);
    if (st != NOERROR) return st;
  }
  if (!DestroyArray(&msg->pPending)) {
    return Fail(WQ_ERR_MEMORY, where, "the recipient index cannot be freed");
  }
  DWORD status = WQ_STATUS_INB_CONVERTED;
  if (mode == 0) {
    status = msg->Info.State.wRetriesLeft != 0 ? WQ_STATUS_INB_PENDING : WQ_STATUS_FAILED;
  } else if (msg->wFailedRecips > 0) {
    status = WQ_STATUS_FAILED;
  } else if (code != NOERROR || errtext != nullptr) {
    status = WQ_STATUS_FAILED_REASON;
    msg->Info.State.dwFailReason = code;
  }
  st = WQSSetDWORD(msg, 1, WQMsgStatus, status);
  return st != NOERROR ? st : WQSUpdateAndCloseMsg(msg);
}

STATUS WQMoveInbMsgToOutbQueueExt(const WQQUEUE* inQueue, const WQQUEUE* outQueue, WQMSG* inMsg,
                                  WORD fDelete, WORD fCopyRecips, WQMSG* newMsg) {
  const char* where = "WQMoveInbMsgToOutbQueueExt()";
  if (inQueue == nullptr || outQueue == nullptr || !IsOpen(inMsg) || newMsg == nullptr) {
    return Fail(ERR_BAD_ARGUMENT, where, "no queue, no open message or no new message");
  }
  STATUS st = WQSDeleteMsgObject(inMsg, WQMsgStatus);
  if (st == NOERROR)
    st = WQSCloneMsgStore(inMsg, newMsg, fCopyRecips, WQS_STORE_OUTBOUND, outQueue);
  if (st != NOERROR) return st;
  if (!DestroyArray(&inMsg->pPending)) {
    st = Fail(WQ_ERR_MEMORY, where, "the recipient index cannot be freed");
  }
  if (st == NOERROR && fDelete == 1) {
    // The inbound note goes when the new message is saved, never before.
    newMsg->hSourceDB = inQueue->hDB;
    newMsg->SourceNoteID = inMsg->Info.State.NoteID;
    st = WQSCloseMsg(inMsg);
  }
  if (st == NOERROR) st = WQSInitDataStream(newMsg, WQPreHeader, &newMsg->Streams[WQ_PREHEADER]);
  if (st == NOERROR) st = WQSDeleteMsgObject(newMsg, WQFrom);
  if (st == NOERROR) st = WQSSetDWORD(newMsg, 1, WQMsgStatus, WQ_STATUS_OUTB_PENDING);
  if (st != NOERROR) DropCopy(newMsg);
  return st;
}
