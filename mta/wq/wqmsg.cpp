// Creating, closing, discarding and cloning queue messages, and what the outbound converter
// writes into them.
#include <cstdio>
#include <cstring>

#include "mta/wq/wq_internal.h"

using namespace wq;

namespace {

constexpr const char* kStreamNames[WQ_STREAMS] = {WQPreHeader, WQBodyHeader, WQBody};

STATUS each_stream(WQMSG* msg, WORD mode) {
  STATUS first = NOERROR;
  for (WQSDATASTREAM& s : msg->Streams) {
    STATUS st = WQSAppendDataStreamBlock(msg, &s, mode, nullptr, 0);
    if (st != NOERROR && first == NOERROR) first = st;
    if (first != NOERROR && mode != WQS_STREAM_DISCARD) break;
  }
  return first;
}

}  // namespace

STATUS WQCreateMessage(const WQQUEUE* queue, WORD storeType, DWORD originator, DWORD status,
                       WQMSG* msg) {
  STATUS st = WQSInitMsgStore(queue, storeType, msg);
  if (st != NOERROR) return st;
  msg->Info.State.wOriginator = originator;
  TIMEDATE now{};
  OSCurrentTIMEDATE(&now);
  st = WQSAddDWORD(msg, 0, WQVerWQ, WQ_MSG_VERSION);
  if (st == NOERROR) st = WQSAddDWORD(msg, 1, WQMsgStatus, status);
  if (st == NOERROR) st = WQSAddTimeDate(msg, 1, WQMsgNextEventTime, &now);
  for (int k = 0; st == NOERROR && k < WQ_STREAMS; ++k) {
    st = WQSInitDataStream(msg, kStreamNames[k], &msg->Streams[k]);
  }
  if (st != NOERROR) WQSFreeMsgStore(msg);
  return st;
}

STATUS WQOutbCreateMessage(const WQQUEUE* queue, WQMSG* msg) {
  return WQCreateMessage(queue, WQS_STORE_OUTBOUND, WQ_ORIGINATOR_OUTXLAT, WQ_STATUS_OUTB_PENDING,
                         msg);
}

STATUS WQCloseMessage(WQMSG* msg) {
  if (!IsOpen(msg)) return Fail(ERR_WQ_NOT_OPEN, "WQCloseMessage()", "the message is not open");
  STATUS st = each_stream(msg, WQS_STREAM_CLOSE);
  return st != NOERROR ? st : WQSCloseAndSaveMsg(msg);
}

STATUS WQOutbCloseMessage(WQMSG* msg) { return WQCloseMessage(msg); }

STATUS WQDiscardMessage(WQMSG* msg) {
  if (!IsOpen(msg)) return WQSFreeMsgStore(msg);
  STATUS st = each_stream(msg, WQS_STREAM_DISCARD);
  STATUS freed = WQSFreeMsgStore(msg);
  return st != NOERROR ? st : freed;
}

STATUS WQOutbDiscardMessage(WQMSG* msg) { return WQDiscardMessage(msg); }

STATUS WQCloneOutbMessage(const WQQUEUE* queue, const WQMSG* src, WQMSG* dst) {
  STATUS st = WQSCloneMsgStore(src, dst, 0, WQS_STORE_OUTBOUND, queue);
  if (st != NOERROR) return st;
  st = WQSInitDataStream(dst, WQPreHeader, &dst->Streams[WQ_PREHEADER]);
  if (st == NOERROR) st = WQSSetDWORD(dst, 1, WQMsgStatus, WQ_STATUS_OUTB_PENDING);
  if (st == NOERROR) st = WQSDeleteMsgObject(dst, WQFrom);
  if (st != NOERROR) DropCopy(dst);
  return st;
}

STATUS WQCloseClonedMessage(WQMSG* msg) {
  if (!IsOpen(msg))
    return Fail(ERR_WQ_NOT_OPEN, "WQCloseClonedMessage()", "the message is not open");
  STATUS st =
      WQSAppendDataStreamBlock(msg, &msg->Streams[WQ_PREHEADER], WQS_STREAM_CLOSE, nullptr, 0);
  return st != NOERROR ? st : WQSCloseAndSaveMsg(msg);
}

STATUS WQDiscardClonedMessage(WQMSG* msg) { return WQDiscardMessage(msg); }

STATUS WQOutbSetNDRInfo(WQMSG* msg, NOTEID source, WORD reason, const char* text, WORD fReason) {
  if (!IsOpen(msg)) return Fail(ERR_WQ_NOT_OPEN, "WQOutbSetNDRInfo()", "the message is not open");
  msg_state_block_t& s = msg->Info.State;
  s.SourceNoteID = source;
  s.dwReportFlags = 0;
  s.dwFailReason = reason;
  s.wOriginator = WQ_ORIGINATOR_OUTXLAT;
  STATUS st = NOERROR;
  if (text != nullptr) {
    st = WQSDeleteMsgObject(msg, WQErrStr);
    if (st == NOERROR)
      st = WQSAddText(msg, 0, WQErrStr, text, static_cast<DWORD>(std::strlen(text)));
  }
  const DWORD status = fReason == 1 ? WQ_STATUS_FAILED_REASON : WQ_STATUS_FAILED;
  return st != NOERROR ? st : WQSSetDWORD(msg, 1, WQMsgStatus, status);
}

STATUS WQFormatMsgID(WQMSG* msg, char* buf, WORD bufsize) {
  if (!IsOpen(msg)) return Fail(ERR_WQ_NOT_OPEN, "WQFormatMsgID()", "the message is not open");
  if (buf == nullptr || bufsize == 0) return Fail(ERR_BAD_ARGUMENT, "WQFormatMsgID()", "no buffer");
  buf[0] = 0;
  ORIGINATORID oid{};
  STATUS st = QDBNoteGetInfo(msg->hNote, NOTE_INFO_OID, &oid);
  if (st != NOERROR) return st;
  // Words 3 and 2 of the originator id: unique per note in its database.
  std::snprintf(buf, bufsize, "%08lX.%08lX", static_cast<unsigned long>(oid.Note[1]),
                static_cast<unsigned long>(oid.Note[0]));
  return NOERROR;
}

STATUS WQSetMsgIDFromOID(WQMSG* msg, const char** retid) {
  if (retid != nullptr) *retid = nullptr;
  STATUS st = WQFormatMsgID(msg, msg == nullptr ? nullptr : msg->szMsgID, sizeof msg->szMsgID);
  if (st == NOERROR) st = WQSDeleteMsgObject(msg, WQMsgID);
  if (st == NOERROR) {
    st = WQSAddText(msg, 1, WQMsgID, msg->szMsgID, static_cast<DWORD>(std::strlen(msg->szMsgID)));
  }
  if (st == NOERROR && retid != nullptr) *retid = msg->szMsgID;
  return st;
}

STATUS WQOutbSetMsgIDStr(WQMSG* msg, const char** retid) { return WQSetMsgIDFromOID(msg, retid); }

STATUS WQOutbAddFromItem(WQMSG* msg, const char* text, DWORD length) {
  STATUS st = WQSDeleteMsgObject(msg, WQFrom);
  return st != NOERROR ? st : WQSAddText(msg, 0, WQFrom, text, length);
}

STATUS WQOutbAppendRecipientsList(WQMSG* msg, const char* address, WORD addressLength,
                                  const char* nextHop, WORD nextHopLength, const char* po,
                                  WORD poLength, DWORD value, DWORD reason) {
  if (!IsOpen(msg)) {
    return Fail(ERR_WQ_NOT_OPEN, "WQOutbAppendRecipientsList()", "the message is not open");
  }
  WQSRECIPIENT r{};
  r.pAddress = address;
  r.wAddressLength = addressLength;
  r.pNextHop = nextHop;
  r.wNextHopLength = nextHopLength;
  r.pPO = po;
  r.wPOLength = poLength;
  r.Data.dwValue = value;
  r.Data.dwReason = reason;
  r.Data.dwStatus = reason != 0 ? WQ_STATUS_FAILED_REASON : WQ_STATUS_OUTB_PENDING;
  r.Data.wRetriesLeft = msg->Info.State.wRetriesLeft;
  return WQSAppendRecipient(msg, &r);
}

STATUS WQAppendSMTPHeader(WQMSG* msg, const void* text, DWORD length) {
  if (msg == nullptr) return Fail(ERR_BAD_ARGUMENT, "WQAppendSMTPHeader()", "no message");
  return WQSAppendDataStreamBlock(msg, &msg->Streams[WQ_BODYHEADER], WQS_STREAM_APPEND, text,
                                  length);
}

STATUS WQAppendSMTPBody(WQMSG* msg, const void* text, DWORD length) {
  if (msg == nullptr) return Fail(ERR_BAD_ARGUMENT, "WQAppendSMTPBody()", "no message");
  return WQSAppendDataStreamBlock(msg, &msg->Streams[WQ_BODY], WQS_STREAM_APPEND, text, length);
}
