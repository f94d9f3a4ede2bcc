// Safe-store: each accepted message becomes one inbound work-queue message, created at MAIL,
// given its recipients at RCPT and its Received line and text during DATA. It is saved (one
// committed, synced transaction) before the client hears "250"; until then nothing of it is
// visible in the queue.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "mta/isc/ish_trace.h"
#include "mta/runtime/mtautil.h"
#include "platform/strings/strings.h"
#include "platform/time/qtime.h"

namespace {

// Logs a work-queue failure with its repair hint, keeps its text as the reason the client
// hears, and traces it.
void store_failure(ISHBLOCK* b, const char* call, QSTATUS status) {
  std::snprintf(b->reason, sizeof b->reason, "%s returned error=%d", call,
                static_cast<int>(status));
  SMLSQuickLogText(SMLS_PLAIN, SMLS_LEVEL_MINIMAL, b->ctx, 0, "%s", b->reason);
  WQLogError(b->ctx, status);
  ish_trace(b, "%s", b->reason);
}

}  // namespace

void ISHDiscardMessage(ISHBLOCK* b) {
  if (b->msg_open == 0) return;
  b->msg_open = 0;
  QSTATUS st = WQOutbDiscardMessage(&b->msg);
  if (st != NOERROR) {
    SMLSQuickLogText(SMLS_PLAIN, SMLS_LEVEL_MINIMAL, b->ctx, 0, "WQInbDiscardMessage() returned error=%d",
                     static_cast<int>(st));
    WQLogError(b->ctx, st);
  }
  b->msg = WQMSG{};
  b->body_fill = 0;
}

int smtp_encode_originator(ISHBLOCK* b, const char* sender) {
  ISHDiscardMessage(b);
  b->msg = WQMSG{};
  QSTATUS st = WQCreateMessage(&b->queue, WQS_STORE_INBOUND, WQ_ORIGINATOR_SMTP,
                              WQ_STATUS_INB_PENDING, &b->msg);
  if (st != NOERROR) {
    store_failure(b, "WQInbCreateMessage()", st);
    return ISH_FAILED;
  }
  b->msg_open = 1;
  const char* id = nullptr;
  b->msg_id[0] = 0;
  st = WQOutbSetMsgIDStr(&b->msg, &id);
  if (st != NOERROR) {
    SMLSQuickLogText(SMLS_PLAIN, SMLS_LEVEL_MINIMAL, b->ctx, 0, "WQInbSetMsgIDStr() failed, rcode=%lu.",
                     static_cast<unsigned long>(st));
    WQLogError(b->ctx, st);
  } else if (id != nullptr) {
    std::snprintf(b->msg_id, sizeof b->msg_id, "%s", id);
  }
  ISHMTrkGetMsgIdStr(b, b->msg_id);
  ISHMTrkGetOrig(b, sender);
  if (sender[0] != 0) {
    st = WQOutbAddFromItem(&b->msg, sender, static_cast<u32>(std::strlen(sender)));
    if (st != NOERROR) {
      store_failure(b, "WQInbAddFromItem()", st);
      ISHDiscardMessage(b);
      return ISH_FAILED;
    }
  }
  return ISH_OK;
}

int smtp_encode_recipient(ISHBLOCK* b, const char* recipient, u32 value) {
  if (b->msg_open == 0) return ISH_FAILED;
  WQSRECIPIENT r{};
  r.pAddress = recipient;
  r.wAddressLength = static_cast<u16>(std::strlen(recipient));
  r.Data.dwStatus = WQ_STATUS_INB_PENDING;
  r.Data.dwValue = value;
  QSTATUS st = WQSAppendRecipient(&b->msg, &r);
  if (st != NOERROR) {
    store_failure(b, "WQInbAppendRecipientsList()", st);
    ISHDiscardMessage(b);
    return ISH_FAILED;
  }
  return ISH_OK;
}

int smtp_encode_reset(ISHBLOCK* b) {
  ISHDiscardMessage(b);
  return ISH_OK;
}

int ISHGenerateRecvLine(const ISHBLOCK* b, char* out, std::size_t outsize) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return -1;
  UTCTIME t{};
  t.year = local.tm_year + 1900;
  t.month = local.tm_mon + 1;
  t.day = local.tm_mday;
  t.hour = local.tm_hour;
  t.minute = local.tm_min;
  t.second = local.tm_sec;
  t.zone = static_cast<i32>(local.tm_gmtoff / 60);
  t.flags = UTC_ZONE_GIVEN | UTC_SECONDS_GIVEN;
  char date[UTC2RFC_BUFSIZE];
  if (UTC2rfc(&t, date, sizeof date) != 0) return -1;
  char version[128] = "";
  OSLoadString(MTAProgramModule(), ISH_MSG_VERSION, version, sizeof version);
  const char* address = b->slot != nullptr ? b->slot->peer_address : "";
  std::snprintf(out, outsize, "Received: from %s ([%s]) by %s (%s) with %s id %s; %s\r\n",
                b->helo_name, address, pp_host_name(), version, "SMTP", b->msg_id, date);
  return 0;
}

int ISHBufferToWQ(ISHBLOCK* b, const char* bytes, u32 len) {
  while (len > 0) {
    u32 room = ISH_BODYBUF_SIZE - b->body_fill;
    u32 take = len < room ? len : room;
    std::memcpy(b->body + b->body_fill, bytes, take);
    b->body_fill += take;
    bytes += take;
    len -= take;
    if (b->body_fill == ISH_BODYBUF_SIZE) {
      QSTATUS st = WQAppendSMTPBody(&b->msg, b->body, b->body_fill);
      b->body_fill = 0;
      if (st != NOERROR) {
        store_failure(b, "WQInbAppendSMTPBody()", st);
        return ISH_FAILED;
      }
    }
  }
  return ISH_OK;
}

int store_message_init(ISHBLOCK* b) {
  b->body_fill = 0;
  if (b->msg_open == 0) return ISH_FAILED;
  char line[1024];
  if (ISHGenerateRecvLine(b, line, sizeof line) != 0) {
    ish_trace(b, "UTC2rfc failed (internal error)");
    ish_trace(b, "ISHGenerateRecvLine() returned error=%d", -1);
    ISHDiscardMessage(b);
    return ISH_FAILED;
  }
  if (ISHBufferToWQ(b, line, static_cast<u32>(std::strlen(line))) != ISH_OK) {
    ish_trace(b, "ISHBufferToWQ() returned error=%d", ISH_FAILED);
    ISHDiscardMessage(b);
    return ISH_FAILED;
  }
  return ISH_OK;
}

int store_message_data(ISHBLOCK* b, const char* bytes, u32 len) {
  if (b->msg_open == 0) return ISH_FAILED;
  if (ISHBufferToWQ(b, bytes, len) != ISH_OK) {
    ish_trace(b, "ISHBufferToWQ() returned error=%d", ISH_FAILED);
    ISHDiscardMessage(b);
    return ISH_FAILED;
  }
  return ISH_OK;
}

int store_message_end(ISHBLOCK* b) {
  if (b->msg_open == 0) return ISH_FAILED;
  QSTATUS st = NOERROR;
  if (b->body_fill > 0) {
    st = WQAppendSMTPBody(&b->msg, b->body, b->body_fill);
    b->body_fill = 0;
    if (st != NOERROR) {
      store_failure(b, "WQInbAppendSMTPBody()", st);
      ISHDiscardMessage(b);
      return ISH_FAILED;
    }
  }
  TIMEDATE now{};
  TimeNow(&now);
  st = WQSAddTimeDate(&b->msg, 0, WQPostedDate, &now);
  if (st != NOERROR) {
    store_failure(b, "WQInbStampPostedDateItem()", st);
    ISHDiscardMessage(b);
    return ISH_FAILED;
  }
  // The safe-store: one committed, synced transaction. Only after it may "250" be sent.
  st = WQOutbCloseMessage(&b->msg);
  if (st != NOERROR) {
    store_failure(b, "WQInbCloseMessage()", st);
    ISHDiscardMessage(b);
    return ISH_FAILED;
  }
  b->msg_open = 0;
  const char* host = b->slot != nullptr ? b->slot->peer_host : "";
  SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_NORMAL, b->ctx, 0, ISH_MSG_SAFE_STORED, host);
  SMLSTraceMsg(ISH_TRACE_FLAGS, b->ctx, ISH_MSG_SAFE_STORED, host);
  ISHSendInbNotify(b);
  u32 size = 0;
  WQGetMsgInfo(&b->msg, nullptr, nullptr, nullptr, &size, nullptr, nullptr);
  if (b->mtrk != nullptr) b->mtrk->size = size;
  ISHMtrkLog(b);
  ISHMtrkReset(b);
  b->msg = WQMSG{};
  return ISH_OK;
}
