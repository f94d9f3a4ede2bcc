// Undeliverable-mail notifications: a failed message that came in over SMTP is answered with a
// new outbound queue message to its envelope sender, the failure reasons first and the failed
// message after them (a clone of a failed outbound message, or the failed inbound message
// moved into the outbound queue).
#include <cstdio>
#include <cstring>
#include <string>

#include "address/asroute.h"
#include "mta/hkt/hkt.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/smls.h"
#include "platform/env/env.h"
#include "platform/strings/strings.h"
#include "platform/time/qtime.h"

namespace {

void trace_error(i32 ctx, QSTATUS st, const char* what, int line) {
  SMLSTraceError(HKT_TRACE_FLAGS, ctx, st, what, line, HKT_SOURCE);
}

void add_line(std::string* text, const char* line, const HKTCntrl_t* cb) {
  *text += line;
  *text += cb->szCrLf;
}

// The reason line of the whole message (the too-large reason names the limit).
void whole_message_reason(i32 ctx, HKTCntrl_t* cb, u16 reason, std::string* text) {
  char line[1024] = {};
  HKTLoadReason(reason, line, sizeof line);
  HKTStripFormatSpecs(line, static_cast<u32>(std::strlen(line)));
  if ((reason & 0x3FFF) == HKT_ERR_TOO_LARGE) {
    char kb[128] = {};
    HKTLoadReason(HKT_STR_KILOBYTES_MAX, kb, sizeof kb);
    const std::size_t n = std::strlen(line);
    std::snprintf(line + n, sizeof line - n, "; %ld %s", EnvGetNumber("KESTREL_IBMAX_MSG_SIZE"), kb);
  }
  char converted[1024] = {};
  if (HKTi18nConvertMsg(cb, line, static_cast<u32>(std::strlen(line)), converted, sizeof converted,
                        nullptr) != NOERROR) {
    trace_error(ctx, HKT_MSG_INVALID_ARGS, "HKTi18nConvertMsg() failed", __LINE__);
  } else {
    std::snprintf(line, sizeof line, "%s", converted);
  }
  if (text->size() < HKT_UMN_REASON_ROOM) add_line(text, line, cb);
}

void recipient_reasons(i32 ctx, HKTCntrl_t* cb, bool inbound, WQMSG* msg, std::string* text) {
  HKTMSGSTATE state{};
  WQOutbHKGetMessageState(msg, &state);
  for (u16 index : state.FailedRecips) {
    HKTRECIPINFO info{};
    QSTATUS st = inbound ? WInbHKGetRecipientInfo(msg, index, &info) : WOutbHKGetRecipientInfo(msg, index, &info);
    if (st != NOERROR) {
      trace_error(ctx, st, inbound ? "WInbHKGetRecipientInfo() failed" : "WOutbHKGetRecipientInfo() failed",
                  __LINE__);
      continue;
    }
    char reason[1024] = {};
    HKTLoadReason(info.wFailureReason != 0 ? info.wFailureReason : HKT_STR_UNKNOWN_ERROR, reason,
                  sizeof reason);
    HKTStripFormatSpecs(reason, static_cast<u32>(std::strlen(reason)));
    char converted[1024] = {};
    if (HKTi18nConvertMsg(cb, reason, static_cast<u32>(std::strlen(reason)), converted, sizeof converted,
                          nullptr) != NOERROR) {
      trace_error(ctx, HKT_MSG_INVALID_ARGS, "HKTi18nConvertMsg() failed", __LINE__);
      continue;  // a recipient whose reason cannot be converted is left out
    }
    if (text->size() >= HKT_UMN_REASON_ROOM) continue;
    add_line(text, converted, cb);
    const std::string address(info.pszAddress != nullptr ? info.pszAddress : "", info.wAddressLen);
    // Added, not subtracted: an address longer than the block is left out, not cut.
    if (text->size() + address.size() < HKT_UMN_END_ROOM) {
      add_line(text, address.c_str(), cb);
      add_line(text, "", cb);
    }
  }
}

// Discards a notification that could not be stored, with its hidden placeholder note.
void drop_notification(WQMSG* umn, const WQQUEUE* queue) {
  const QDBNoteId placeholder = umn->Info.State.NoteID;
  WQDiscardClonedMessage(umn);
  if (placeholder != 0) QDBNoteDelete(queue->hDB, placeholder, QDB_DELETE_NO_STUB);
}

constexpr u32 kHeaderMax = 65536;
// inxlat's item on a relay copy (ICH_ITEM_RELAY_SOURCE in mta/ich/ich.h).
constexpr const char* kRelaySourceItem = "ICHRelaySource";

bool too_large(const HKTMSGSTATE* state) { return (state->wFailureReason & 0x3FFF) == HKT_ERR_TOO_LARGE; }

// The header of a failed message's text when the text holds it (mail received over SMTP keeps
// header and body in WQBody; the outbound converter keeps its header in WQBodyHeader, which
// a clone takes along): up to and with the empty line that ends it, at most kHeaderMax bytes.
std::string header_of_body(WQMSG* msg) {
  if (WQSGetDSBArraySize(&msg->Streams[WQ_BODYHEADER]) != 0) return "";
  std::string text;
  WQSSeekDataStream(&msg->Streams[WQ_BODY], 0, WQS_SEEK_SET);
  char buf[4096];
  for (u16 state = WQS_STREAM_MORE; state == WQS_STREAM_MORE && text.size() < kHeaderMax;) {
    u32 got = 0;
    if (WQSReadDataStream(msg, &msg->Streams[WQ_BODY], &state, buf, sizeof buf, &got) != NOERROR) break;
    text.append(buf, got);
    if (text.find("\r\n\r\n") != std::string::npos) break;
  }
  const std::size_t end = text.find("\r\n\r\n");
  if (end != std::string::npos) return text.substr(0, end + 4);
  if (text.size() > kHeaderMax) text.resize(kHeaderMax);
  const std::size_t line = text.rfind("\r\n");
  return line == std::string::npos ? std::string() : text.substr(0, line + 2);
}

// A message refused as too large goes back with its header only.
QSTATUS header_only_body(WQMSG* umn, const std::string& header) {
  QSTATUS st = WQSInitDataStream(umn, WQBody, &umn->Streams[WQ_BODY]);
  if (st == NOERROR) {
    st = WQSAppendDataStreamBlock(umn, &umn->Streams[WQ_BODY], WQS_STREAM_CLOSE, header.data(),
                                  static_cast<u32>(header.size()));
  }
  return st;
}

// Steps 7 to 14 on the new notification; a failed store is the result.
QSTATUS complete(i32 ctx, HKTCntrl_t* cb, WQMSG* umn, const HKTMSGSTATE* state, const std::string& text,
                 const std::string& recipient, const char* failed_id, const std::string& header,
                 HKTMSGID* id) {
  bool failed = false;
  QSTATUS st = WQOutbHKAppendNDRHeader(umn, text.data(), static_cast<u32>(text.size()));
  if (st != NOERROR) {
    trace_error(ctx, st, "WQOutbHKAppendNDRHeader() failed", __LINE__);
    failed = true;
  }
  if (too_large(state) && header_only_body(umn, header) != NOERROR) failed = true;
  u32 size = 0;
  WQGetMsgInfo(umn, nullptr, nullptr, nullptr, &size, nullptr, nullptr);
  WQSetMsgStateInfo(umn, 0, 0, 0, size, static_cast<u16>(cb->wRetryAttempts + 1), 0);
  ASRECIPROUTE route{};
  ASRouteSMTPOutbRecipient(cb->hRouting, cb->hNamesDb, cb->szDomainLower, recipient.c_str(), &route);
  // The next hop outdispatch indexes the notification by: the connection's address when one
  // applies, else the sender's domain, looked up by MX (routing value 2); an address that is
  // a host itself (the connection names an IPv4 address) is reached without MX (3).
  const std::string hop = route.connectionKind != AS_CONN_NONE && route.connectionAddress[0] != 0
                              ? std::string(route.connectionAddress)
                              : recipient.substr(recipient.rfind('@') + 1);
  st = WQOutbAppendRecipientsList(umn, recipient.data(), static_cast<u16>(recipient.size()), hop.data(),
                                  static_cast<u16>(hop.size()), recipient.data(),
                                  static_cast<u16>(recipient.size()), route.connectionKind == AS_CONN_IPV4 ? 3 : 2, 0);
  if (st != NOERROR) {
    trace_error(ctx, st, "WQOutbAppendRecipientsList() failed", __LINE__);
    failed = true;
  }
  st = WQOutbAddFromItem(umn, "", 0);
  if (st != NOERROR) {
    trace_error(ctx, st, "WQOutbAddFromItem() failed", __LINE__);
    failed = true;
  }
  WQSetMsgIDFromOID(umn, nullptr);
  HKTGetQuillonMsgId(umn->hNote, id);
  const std::string new_id = WQInbGetMsgIDStr(umn, nullptr);
  if (failed) WQSSetDWORD(umn, 1, WQMsgStatus, WQ_STATUS_DEAD);
  const WQQUEUE queue = umn->Queue;
  st = WQCloseClonedMessage(umn);
  if (st != NOERROR) {
    trace_error(ctx, st, "WQCloseClonedMessage() failed", __LINE__);
    drop_notification(umn, &queue);
    HKTMsgtRecipientActivity(ctx, nullptr, nullptr, nullptr, nullptr, HKT_MSGT_CLEAR);
    return st;
  }
  const char* texts[6] = {cb->szUmnTrackText, new_id.c_str(), failed_id, nullptr, cb->szWQFrom, nullptr};
  const u8 code = 5;
  const u16 fmt = HKT_MSG_TRACK_FORMAT;
  const u16 desc = HKT_MSG_UMN_TRACK;
  HKTMsgtRecipientActivity(ctx, texts, &code, &fmt, &desc, HKT_MSGT_WRITE);
  return NOERROR;
}

QSTATUS send_umn(i32 ctx, WQMSG* msg, const HKTMSGSTATE* state, HKTMSGID* id, bool inbound) {
  SMLSTraceText(HKT_TRACE_FLAGS, ctx,
                inbound ? "Entering HKTSendSmtpUmnFromInb()" : "Entering HKTSendSmtpUmnFromOutb()");
  HKTCntrl_t* cb = HKTGetCntrl(ctx);
  cb->szWQFrom[0] = 0;
  cb->wWQFromLen = 0;
  cb->szUmnTrackText[0] = 0;
  u32 length = 0;
  QSTATUS st = WQInbGetFromItem(msg, cb->szWQFrom, sizeof cb->szWQFrom, &length);
  if (st != NOERROR) {
    trace_error(ctx, st, inbound ? "WQInbGetFromItem() failed" : "WQOutbGetFromItem() failed", __LINE__);
    return inbound ? HKT_ERR_UMN_ADDRESS : st;
  }
  cb->szWQFrom[sizeof cb->szWQFrom - 1] = 0;
  cb->wWQFromLen = static_cast<u16>(std::strlen(cb->szWQFrom));
  // The sender is foreign input: it becomes a header line and a destination only when it is
  // one plain RFC 821 path. A NUL inside it would leave only the text before it to be
  // checked and answered.
  std::string recipient;
  if (cb->wWQFromLen != length || !HKTUsableReversePath(cb->szWQFrom, &recipient)) {
    trace_error(ctx, HKT_ERR_UMN_ADDRESS, "Envelope From is not a usable path", __LINE__);
    return HKT_ERR_UMN_ADDRESS;
  }
  ASRECIPROUTE route{};
  st = ASRouteSMTPOutbRecipient(cb->hRouting, cb->hNamesDb, cb->szDomainLower, recipient.c_str(), &route);
  if (st != NOERROR) {
    trace_error(ctx, st, "ASRouteSMTPOutbRecipient() failed", __LINE__);
    SMLSTraceText(HKT_TRACE_FLAGS, ctx, "%s: %s (%d)", recipient.c_str(), route.errorText,
                  static_cast<int>(route.routerStatus));
    return HKT_ERR_UMN_ADDRESS;
  }
  std::snprintf(cb->szWQFrom, sizeof cb->szWQFrom, "%s", recipient.c_str());
  std::string text;
  st = HKTProcessWQBasedRecips(ctx, inbound, msg, state->wFailureReason, &text);
  if (st != NOERROR) {
    trace_error(ctx, st, "HKTProcessWQBasedErrors() failed", __LINE__);
    return st;
  }
  const std::string failed_id = WQInbGetMsgIDStr(msg, nullptr);
  const std::string header = too_large(state) ? header_of_body(msg) : std::string();
  WQMSG umn{};
  if (inbound) {
    st = WQMoveInbMsgToOutbQueue(&cb->InbQueue, &cb->OutbQueue, msg, &umn);
    // The inbound note stays stored as it was until the notification is saved; this handle
    // of it is done with either way.
    if (msg->hNote != 0) WQHKCloseMessage(msg);
    msg->hNote = 0;
    if (st != NOERROR) {
      trace_error(ctx, st, "WQMoveInbMsgToOutbQueue() failed", __LINE__);
      return st;
    }
  } else {
    // A relay copy names its inbound message for inxlat's recovery after a crash; the
    // notification is a message of its own, which inxlat must never take for a held copy
    // (not even as the placeholder the clone stores at once).
    st = WQSDeleteMsgObject(msg, kRelaySourceItem);
    if (st != NOERROR) {
      trace_error(ctx, st, "WQSDeleteMsgObject() failed", __LINE__);
      return st;
    }
    st = WQCloneOutbMessage(&cb->OutbQueue, msg, &umn);
    if (st != NOERROR) {
      trace_error(ctx, st, "WQCloneOutbMessage() failed", __LINE__);
      return st;
    }
  }
  return complete(ctx, cb, &umn, state, text, recipient, failed_id.c_str(), header, id);
}

}  // namespace

QSTATUS HKTProcessWQBasedRecips(i32 ctx, bool inbound, WQMSG* msg, u16 reason, std::string* text) {
  SMLSTraceText(HKT_TRACE_FLAGS, ctx, "Entering HKTProcessWQBasedRecips()");
  HKTCntrl_t* cb = HKTGetCntrl(ctx);
  text->clear();
  add_line(text, (std::string("From: ") + cb->szPostmaster).c_str(), cb);
  add_line(text, (std::string("To: ") + cb->szWQFrom).c_str(), cb);
  TIMEDATE now{};
  TimeNow(&now);
  cb->szUmnDate[0] = 0;
  if (HKTConvertTIMEDATEtoRFCStr(ctx, &now, cb->szUmnDate, sizeof cb->szUmnDate, nullptr) != NOERROR) {
    trace_error(ctx, HKT_ERR_DATE, "HKTConvertTIMEDATEtoRFCStr() failed", __LINE__);
  }
  add_line(text, (std::string("Date: ") + cb->szUmnDate).c_str(), cb);
  add_line(text, cb->szUmnSubject, cb);
  if (cb->lMimeHeaders == 1) {
    add_line(text, "MIME-Version: 1.0", cb);
    char charset[80] = {};
    if (HKTi18nGetCharsetName(cb, charset, sizeof charset) != NOERROR) {
      trace_error(ctx, HKT_MSG_INVALID_ARGS, "HKTi18nGetCharsetName() failed", __LINE__);
    }
    add_line(text, (std::string("Content-Type: text/plain; charset=") + charset).c_str(), cb);
  }
  add_line(text, "", cb);
  add_line(text, cb->szFailureReasonsLine, cb);
  add_line(text, "", cb);
  if ((reason & 0x3FFF) != 0) {
    whole_message_reason(ctx, cb, reason, text);
  } else {
    recipient_reasons(ctx, cb, inbound, msg, text);
  }
  if (text->size() < HKT_UMN_END_ROOM - std::strlen(cb->szReturnedMessageLine)) {
    add_line(text, "", cb);
    add_line(text, cb->szReturnedMessageLine, cb);
  }
  if (text->size() >= HKT_UMN_BLOCK) text->resize(HKT_UMN_BLOCK - 1);
  return NOERROR;
}

QSTATUS HKTSendSmtpUmnFromOutb(i32 ctx, WQMSG* msg, const HKTMSGSTATE* state, HKTMSGID* id) {
  return send_umn(ctx, msg, state, id, false);
}

QSTATUS HKTSendSmtpUmnFromInb(i32 ctx, WQMSG* msg, const HKTMSGSTATE* state, HKTMSGID* id) {
  return send_umn(ctx, msg, state, id, true);
}
