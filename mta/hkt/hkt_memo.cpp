// Memos hkt puts into mail.box: the standard memo, posting, the Delivery and Trace Reports, and
// the Postmaster Notification to the administrators.
#include <cstdio>
#include <cstring>
#include <string>

#include "mta/hkt/hkt.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/smls.h"
#include "platform/arena/arena.h"
#include "platform/mail/mail.h"
#include "platform/richtext/richtext.h"
#include "platform/time/qtime.h"

namespace {

void trace_error(i32 ctx, QSTATUS st, const char* what, int line) {
  SMLSTraceError(HKT_TRACE_FLAGS, ctx, st, what, line, HKT_SOURCE);
}

// A failed header item is traced and otherwise ignored, so callers carry on with the memo. The
// length passed leaves out the terminating zero.
void header(i32 ctx, QDBNote memo, u16 code, const char* text, const char* what) {
  QSTATUS st = MailAddHeaderItem(memo, code, text, static_cast<u32>(std::strlen(text)));
  if (st != NOERROR) trace_error(ctx, st, what, __LINE__);
}

// Copies an item of the source note to the memo (flags with summary or-ed in).
QSTATUS copy_item(QDBNote source, const char* from, QDBNote memo, const char* to) {
  QDBItemBlock item{};
  QDBItemBlock value{};
  u32 length = 0;
  QSTATUS st = QDBItemInfo(source, from, &item, nullptr, &value, &length);
  // A missing item comes back as an error without a trace; the caller decides whether it matters.
  if (st != NOERROR) return st;
  u16 flags = 0;
  QDBItemQuery(source, item, nullptr, 0, &flags, nullptr, nullptr, nullptr);
  // The value is appended straight from the source's block, so it is never unpacked here and its
  // type does not need to be known.
  return QDBItemAppendByBLOCKID(memo, static_cast<u16>(flags | QDB_ITEM_SUMMARY), to, value, length);
}

// Entries of a text-list item (0 for an empty or unreadable one).
u16 entries(QDBNote note, const char* name) {
  u16 count = 0;
  return QDBItemGetTextListEntries(note, name, &count) == NOERROR ? count : 0;
}

// The notice body as rich text: one paragraph, its lines ended by line breaks.
QSTATUS write_body(QDBNote memo, const char* text) {
  RTWRITER w;
  RTPARADEF def;
  def.id = 1;
  std::string runs(text);
  std::string lines;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    // Only a CR LF pair becomes a line break, written as one zero byte: the 4 characters "a\r\nb"
    // turn into 3. A lone CR or LF is copied as it is, and the length test keeps a CR at the very
    // end from reading past the string.
    if (runs[i] == '\r' && i + 1 < runs.size() && runs[i + 1] == '\n') {
      lines += '\0';
      ++i;
    } else {
      lines += runs[i];
    }
  }
  // Longer notices are cut rather than refused; the limit applies after the line ends have been
  // shortened.
  if (lines.size() > 65000) lines.resize(65000);
  // The order matters: the paragraph definition comes first, then the paragraph, then the
  // reference to the definition by its id, then the text. The first failure ends the chain and
  // nothing is added to the memo.
  if (RTWriteParaDef(&w, def) != RT_OK || RTWriteParagraph(&w) != RT_OK ||
      RTWriteParaDefRef(&w, def.id) != RT_OK ||
      RTWriteText(&w, HKT_FONT_NOTICE, lines.data(), static_cast<u32>(lines.size())) != RT_OK) {
    return ERR_BAD_ARGUMENT;
  }
  return QDBItemAppend(memo, 0, "Body", QDB_TYPE_RICHTEXT, w.bytes.data(), static_cast<u32>(w.bytes.size()));
}

// Builds the subject from whatever the caller has; a null pointer leaves its part out. With type
// "X", status 5 and reason "no route" and no ids, the result is "X Error I: 5 no route".
std::string subject(const char* type, const QSTATUS* status, const HKTMSGID* id, const QDBNoteId* note_id,
                    const char* reason) {
  std::string s;
  char part[64];
  if (type != nullptr) s += std::string(type) + " Error ";
  if (status != nullptr) {
    // The mask keeps the low 14 bits, so the flag bits above them don't show: 0x4123 becomes
    // 0x0123 and is printed as 291.
    std::snprintf(part, sizeof part, "I: %u ", static_cast<unsigned>(*status & 0x3FFF));
    s += part;
  }
  if (id != nullptr) {
    // Only the first word of the identifier is shown, as eight hex digits: 0x1A2B gives 00001A2B.
    std::snprintf(part, sizeof part, "Message ID: %08lX ", static_cast<unsigned long>(id->w[0]));
    s += part;
  }
  if (note_id != nullptr) {
    std::snprintf(part, sizeof part, "NOTE ID: %08lX ", static_cast<unsigned long>(*note_id));
    s += part;
  }
  if (reason != nullptr) s += reason;
  // The reason comes last, so it is normally the part that a long subject loses.
  if (s.size() > 255) s.resize(255);
  return s;
}

}  // namespace

// The text by which this server enters itself in RouteServers. The title follows the domain with
// nothing added between them. The cut at 255 keeps the length within the u16 that the callers cast
// it to.
std::string HKTRouteTrailEntry(const HKTCntrl_t* cb) {
  std::string entry = std::string(cb->szServerName) + cb->chDomainSepChar + cb->szFullHostDomain + cb->szMtaTitle;
  if (entry.size() > 255) entry.resize(255);
  return entry;
}

// Returns "Ann@Sales" for From "Ann" and FromDomain "Sales", and just "Ann" without a domain. An
// empty string means that the note names no sender; the report functions then refuse with
// HKT_ERR_NO_ADDRESSEE.
std::string HKTNoteSender(QDBNote note) {
  char from[256] = {};
  u32 length = 0;
  if (QDBItemGetText(note, "From", from, sizeof from, &length) != NOERROR || from[0] == 0) return "";
  std::string sender(from);
  char domain[256] = {};
  if (QDBItemGetText(note, "FromDomain", domain, sizeof domain, &length) == NOERROR && domain[0] != 0) {
    sender += "@";
    sender += domain;
  }
  if (sender.size() > 255) sender.resize(255);
  return sender;
}

// Only a failure to create the message is returned; a header that can't be added is traced and the
// memo is still handed out. On success the caller owns the memo and closes it with
// HKTDestroyQuillonMsg().
QSTATUS HKTCreateQuillonMsg(i32 ctx, QDBDatabase file, const char* form, const char* from, QDBNote* memo) {
  QSTATUS st = MailCreateMessage(file, memo);
  if (st != NOERROR) return st;
  std::string f = form != nullptr ? form : "";
  // A null and an empty form name are treated alike.
  if (f.empty()) {
    SMLSTraceText(HKT_TRACE_FLAGS, ctx, "Unknown FORM = %s, using default FORM = %s", f.c_str(), "Memo");
    f = "Memo";
  }
  // HKTMailMessageType() reads the form into 129 bytes, so 128 characters and the terminator just
  // fit.
  if (f.size() > 128) f.resize(128);
  header(ctx, *memo, MAIL_ITEM_FORM, f.c_str(), "MailAddHeaderItem(Form=Memo) failed, but not message fatal");
  TIMEDATE now{};
  TimeNow(&now);
  st = MailAddHeaderItem(*memo, MAIL_ITEM_COMPOSEDDATE, &now, sizeof now);
  if (st != NOERROR) trace_error(ctx, st, "MailAddHeaderItem(Date) failed, but not message fatal", __LINE__);
  header(ctx, *memo, MAIL_ITEM_CATEGORIES, "", "MailAddHeaderItem(Categories) failed, but not message fatal");
  header(ctx, *memo, MAIL_ITEM_DELIVERYREPORT, "B", "MailAddHeaderItem(DeliveryReport) failed, but not message fatal");
  header(ctx, *memo, MAIL_ITEM_FROM, from != nullptr ? from : "", "MailAddHeaderItem(From) failed, but not message fatal");
  char domain[MAIL_DOMAIN_SIZE] = {};
  if (MailGetDomainName(domain) == NOERROR) {
    header(ctx, *memo, MAIL_ITEM_FROMDOMAIN, domain, "MailAddHeaderItem(FromDomain) failed, but not message fatal");
  }
  header(ctx, *memo, MAIL_ITEM_RETURNRECEIPT, "N", "MailAddHeaderItem(ReturnReceipt) failed, but not message fatal");
  return NOERROR;
}

QSTATUS HKTPostQuillonMsg(i32, QDBNote memo, HKTMSGID* id) {
  QSTATUS st = NOERROR;
  // An existing date is kept, so a copied note that is posted again, such as a non-delivery
  // report, still shows its original posting time.
  if (!QDBItemIsPresent(memo, "PostedDate")) {
    TIMEDATE now{};
    TimeNow(&now);
    st = MailAddHeaderItem(memo, MAIL_ITEM_POSTEDDATE, &now, sizeof now);
    if (st != NOERROR) return st;
  }
  // A note may bring a state along from earlier handling, such as the "Dead" that
  // HKTMakeQuillonMsgDead() writes; it must not be posted with the note.
  if (QDBItemIsPresent(memo, "RoutingState")) {
    st = QDBItemDelete(memo, "RoutingState");
    if (st != NOERROR) return st;
  }
  st = QDBNoteUpdate(memo, QDB_STORE_FORCE);
  if (st != NOERROR) return st;
  // The identifier is read only after the note has been stored. On an earlier error *id is left
  // untouched.
  if (id != nullptr) HKTGetQuillonMsgId(memo, id);
  return NOERROR;
}

QSTATUS HKTDestroyQuillonMsg(i32 ctx, QDBNote note) {
  // A zero handle counts as already closed, so clean-up code can call this without a test of its
  // own.
  if (note == 0) return NOERROR;
  QSTATUS st = MailCloseMessage(note);
  if (st != NOERROR) trace_error(ctx, st, "MailCloseMessage() failed", __LINE__);
  return st;
}

// Sends a report on the source note back to its sender: kind 0 is a Delivery Report, any other
// value a Trace Report. The source is only read. The memo is created and closed here, so each
// return after its creation has to destroy it.
QSTATUS HKTSndTraceReport(i32 ctx, QDBNote source, int kind) {
  SMLSTraceText(HKT_TRACE_FLAGS, ctx, "Entering HKTSndTraceReport()");
  HKTCntrl_t* cb = HKTGetCntrl(ctx);
  const char* form = kind == 0 ? "Delivery Report" : "Trace Report";
  // A report nobody can be told of is not posted; the administrators hear of it instead.
  const std::string sender = HKTNoteSender(source);
  if (sender.empty()) {
    SMLSTraceText(HKT_TRACE_FLAGS, ctx, "QDBItemIsPresent(FROM) failed, %s not sent", form);
    HKTMSGID id{};
    HKTGetQuillonMsgId(source, &id);
    char reason[256] = {};
    std::snprintf(reason, sizeof reason, "%s not sent: the message has no From", form);
    char location[256] = {};
    std::snprintf(location, sizeof location, "%s", cb->szServerName);
    HKTSndAdminMsg(ctx, HKT_NOTICE_TYPE, nullptr, &id, nullptr, reason, location);
    // Returned whether or not the administrators could be notified; the status of HKTSndAdminMsg()
    // is not passed on.
    return HKT_ERR_NO_ADDRESSEE;
  }
  QDBNote memo = 0;
  QSTATUS st = HKTCreateQuillonMsg(ctx, cb->hMailBox, form, cb->szServerName, &memo);
  if (st != NOERROR) return st;
  char text[256] = {};
  u32 length = 0;
  if (QDBItemGetText(source, "Subject", text, sizeof text, &length) == NOERROR) {
    header(ctx, memo, MAIL_ITEM_SUBJECT, text, "MailAddHeaderItem(Subject) failed");
  }
  // A report has to say whom the message was for, so an absent or empty recipient list ends it
  // before anything is posted.
  if (!QDBItemIsPresent(source, "Recipients") || entries(source, "Recipients") == 0) {
    HKTDestroyQuillonMsg(ctx, memo);
    return HKT_ERR_MISSING_ITEM;
  }
  st = copy_item(source, "Recipients", memo, "IntendedRecipient");
  if (st != NOERROR) {
    trace_error(ctx, st, "MTACopyBid2Bid() failed", __LINE__);
    HKTDestroyQuillonMsg(ctx, memo);
    return st;
  }
  TIMEDATE now{};
  TimeNow(&now);
  st = QDBItemSetTime(memo, "DeliveryDate", &now);
  if (st != NOERROR) trace_error(ctx, st, "QDBItemSetTime(DeliveryDate) failed", __LINE__);
  // The report's only recipient is the sender of the source; the source's own recipients appear
  // just as information in IntendedRecipient.
  const char* addressee[1] = {sender.c_str()};
  MEMID list = MEMID_NONE;
  u32 size = 0;
  st = MTAStrArray2TextList(addressee, 1, true, &list, &size);
  if (st == NOERROR && list != MEMID_NONE) {
    st = MailAddRecipientsItem(memo, list, size);
    if (st != NOERROR) {
      trace_error(ctx, st, "MailAddRecipientsItem() failed", __LINE__);
      // The block is freed here only when the call failed; after a success it belongs to the memo.
      OSMemFree(list);
    }
  }
  if (QDBItemIsPresent(source, "RouteTimes")) {
    if (copy_item(source, "RouteTimes", memo, "RouteTimes") == NOERROR) {
      // The copied times are extended by one range, which starts where the last copied one ends
      // and runs until now. A source without RouteTimes gets none in its report.
      MTAItemAppendTDRange(memo, "RouteTimes", nullptr, nullptr);
    }
  }
  if (QDBItemIsPresent(source, "RouteServers")) copy_item(source, "RouteServers", memo, "RouteServers");
  // This server's own entry goes behind the copied trail, and is added even when the source had no
  // trail at all.
  const std::string entry = HKTRouteTrailEntry(cb);
  st = QDBItemAppendTextList(memo, "RouteServers", entry.data(), static_cast<u16>(entry.size()), TRUE);
  if (st != NOERROR) trace_error(ctx, st, "QDBItemAppendTextList(RouteServers) failed", __LINE__);
  // Only a Trace Report names the server that produced it; the text is the same as the last trail
  // entry.
  if (kind != 0) {
    st = QDBItemSetText(memo, "MailServer", entry.data(), static_cast<u32>(entry.size()));
    if (st != NOERROR) trace_error(ctx, st, "QDBItemSetText(MailServer) failed", __LINE__);
  }
  HKTMSGID id{};
  st = HKTPostQuillonMsg(ctx, memo, &id);
  if (st == NOERROR) {
    const unsigned long first = id.w[0];
    SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_INFORMATIONAL, ctx, 0, HKT_MSG_ROUTED_AS, HKT_QUILLON_ID, first,
                 cb->szServerName, form);
  } else {
    trace_error(ctx, st, "HKTPostQuillonMsg() failed", __LINE__);
  }
  QSTATUS closed = HKTDestroyQuillonMsg(ctx, memo);
  // The memo is closed whether or not it was posted, and a posting error takes precedence over a
  // closing error.
  return st != NOERROR ? st : closed;
}

// Posts a notification to the configured administrators. The pointers type, status, id, note_id,
// reason and body may each be null, and their part is then left out. The memo is created, filled
// by HKTComposeAdminMsg(), posted and closed within this call.
QSTATUS HKTSndAdminMsg(i32 ctx, const char* type, const QSTATUS* status, const HKTMSGID* id,
                      const QDBNoteId* note_id, const char* reason, const char* body) {
  SMLSTraceText(HKT_TRACE_FLAGS, ctx, "Entering HKTSndAdminMsg()");
  HKTCntrl_t* cb = HKTGetCntrl(ctx);
  // With no administrators configured nothing is created; the error is logged and returned.
  if (cb->lAdminCount < 1) {
    SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_NORMAL, ctx, 0, HKT_ERR_NO_ADMIN);
    return HKT_ERR_NO_ADMIN;
  }
  QDBNote memo = 0;
  QSTATUS st = HKTCreateQuillonMsg(ctx, cb->hMailBox, "Memo", cb->szServerName, &memo);
  if (st != NOERROR) return st;
  st = HKTComposeAdminMsg(ctx, memo, cb->pszAdmins, cb->lAdminCount, type, status, id, note_id, reason, body);
  if (st != NOERROR) {
    trace_error(ctx, st, "HKTComposeAdminMsg() failed", __LINE__);
    HKTDestroyQuillonMsg(ctx, memo);
    return st;
  }
  // The marker is added after composing and before posting, so it is stored with the note. If it
  // can't be set the notification is still posted.
  if (!QDBItemIsPresent(memo, HKT_ADMINNOTE_LOOPSTOP)) {
    st = QDBItemSetText(memo, HKT_ADMINNOTE_LOOPSTOP, "1", 1);
    if (st != NOERROR) trace_error(ctx, st, "QDBItemSetText(HKT_ADMINNOTE_LOOPSTOP) failed", __LINE__);
  }
  HKTMSGID posted{};
  st = HKTPostQuillonMsg(ctx, memo, &posted);
  if (st == NOERROR) {
    const unsigned long first = posted.w[0];
    SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_INFORMATIONAL, ctx, 0, HKT_MSG_ROUTED_AS, HKT_QUILLON_ID, first,
                 cb->szServerName, "Postmaster Notification");
  } else {
    trace_error(ctx, st, "HKTPostQuillonMsg() failed", __LINE__);
  }
  QSTATUS closed = HKTDestroyQuillonMsg(ctx, memo);
  return st != NOERROR ? st : closed;
}

// Fills a memo that the caller has created and still has to post and close. Only a failure with
// the recipients is returned, since the memo could then reach nobody; trouble with SendTo, Logo or
// the body is traced and the rest is kept.
QSTATUS HKTComposeAdminMsg(i32 ctx, QDBNote memo, const char* const* admins, i32 count, const char* type,
                          const QSTATUS* status, const HKTMSGID* id, const QDBNoteId* note_id,
                          const char* reason, const char* body) {
  MEMID list = MEMID_NONE;
  u32 size = 0;
  QSTATUS st = MTAStrArray2TextList(admins, count, true, &list, &size);
  if (st != NOERROR) {
    trace_error(ctx, st, "MTAStrArray2TextList() failed", __LINE__);
    return st;
  }
  // MTAStrArray2TextList() succeeds without a block when it finds no usable name, so the handle
  // has to be tested as well as the status.
  if (list != MEMID_NONE) {
    st = MailAddRecipientsItem(memo, list, size);
    if (st != NOERROR) {
      trace_error(ctx, st, "MailAddRecipientsItem() failed", __LINE__);
      OSMemFree(list);
      return st;
    }
  }
  // The list is built a second time because the first block now belongs to the recipients item;
  // SendTo needs a block of its own.
  if (MTAStrArray2TextList(admins, count, true, &list, &size) == NOERROR && list != MEMID_NONE) {
    st = MailAddHeaderItemByHandle(memo, MAIL_ITEM_SENDTO, list, size);
    if (st != NOERROR) {
      trace_error(ctx, st, "MailAddHeaderItemByHandle() failed", __LINE__);
      OSMemFree(list);
    }
  }
  const std::string s = subject(type, status, id, note_id, reason);
  header(ctx, memo, MAIL_ITEM_SUBJECT, s.c_str(), "MailAddHeaderItem(Subject) failed");
  // 20 is the length of the name without its terminator and has to change with it.
  st = QDBItemSetText(memo, "Logo", "StdQuillonLtrGateway", 20);
  if (st != NOERROR) trace_error(ctx, st, "QDBItemSetText(Logo) failed", __LINE__);
  if (body != nullptr) {
    st = write_body(memo, body);
    if (st != NOERROR) trace_error(ctx, st, "CompoundTextClose() failed", __LINE__);
  }
  return NOERROR;
}
