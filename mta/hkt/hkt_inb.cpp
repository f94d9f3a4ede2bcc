// The inbound handler of the housekeeping pass, the test for automatic senders, and the copy
// count of a smtp.box note that the outbound handler keeps.
#include <cctype>
#include <cstring>
#include <string>

#include "mta/hkt/hkt.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/smls.h"

namespace {

void trace_error(i32 ctx, QSTATUS st, const char* what, int line) {
  SMLSTraceError(HKT_TRACE_FLAGS, ctx, st, what, line, HKT_SOURCE);
}

// Only text is lowered, so word must be passed in lower case or it never matches.
bool contains_nocase(const std::string& text, const char* word) {
  std::string lowered(text);
  // The cast to unsigned char matters for bytes above 127: a negative char is outside the range
  // tolower accepts.
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered.find(word) != std::string::npos;
}

// The notice for an inbound message made dead: the administrators are told where it is.
void notice_dead(i32 ctx, WQMSG* msg, QSTATUS reason, QSTATUS status) {
  HKTCntrl_t* cb = HKTGetCntrl(ctx);
  HKTMSGID id{};
  char reason_text[256] = {};
  char location[256] = {};
  HKTLoadFailureReasons(ctx, msg->hNote, &id, reason, reason_text, sizeof reason_text,
                        HKT_STR_DEAD_IN_INBOUND, location, sizeof location);
  QSTATUS st = HKTSndAdminMsg(ctx, HKT_NOTICE_TYPE, nullptr, &id, nullptr, reason_text, location);
  // Having no administrator to tell is not traced as an error. No failure of the notice reaches
  // the caller, which makes the message dead either way.
  if (st != NOERROR && st != HKT_ERR_NO_ADMIN) trace_error(ctx, st, "HKTSndAdminMsg()", __LINE__);
  const unsigned long first = id.w[0];
  SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_INFORMATIONAL, ctx, status, HKT_MSG_NOW_DEAD, HKT_MTA_ID, first,
               "smtpibwq.qdb", cb->szServerName);
}

// Decides what becomes of a failed message. The order of the tests matters: HKTIsUmnOrRetRcpt
// loads the envelope sender into cb->szWQFrom, which the limit check and its log line then read.
// An action of REQUEUE goes with a value in *new_status.
u16 failed_inbound(i32 ctx, WQMSG* msg, const HKTMSGSTATE& state, u32* new_status) {
  HKTCntrl_t* cb = HKTGetCntrl(ctx);
  QSTATUS s = NOERROR;
  // An automatic sender gets no notification, since answering one could start a loop of
  // notifications. The message is made dead and the administrators are told instead.
  if (HKTIsUmnOrRetRcpt(ctx, msg, &state, &s)) {
    notice_dead(ctx, msg, HKT_ERR_AUTOMATIC, 0);
    *new_status = WQ_STATUS_DEAD;
    return HKT_ACT_REQUEUE;
  }
  // The sender could not be read, so nothing is decided: the message goes back with the status it
  // had.
  if (s != NOERROR) {
    SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_NORMAL, ctx, s, HKT_ERR_WQ_API);
    *new_status = state.wStatus;
    return HKT_ACT_REQUEUE;
  }
  // The call also counts this notification against the sender, so it is made only once the sender
  // is known not to be automatic. A send that fails afterwards has still been counted.
  if (!HKTUmnAllowed(cb, cb->szWQFrom)) {
    // Past the per-sender limit: no more notifications to that address for now.
    SMLSQuickLogText(SMLS_WARNING, SMLS_LEVEL_NORMAL, ctx, 0,
                     "Undeliverable mail notification to %s not sent: too many in the last hour",
                     cb->szWQFrom);
    *new_status = WQ_STATUS_DEAD;
    return HKT_ACT_REQUEUE;
  }
  HKTMSGID id{};
  QSTATUS st = HKTSendSmtpUmnFromInb(ctx, msg, &state, &id);
  if (st == NOERROR) {
    const unsigned long first = id.w[0];
    SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_INFORMATIONAL, ctx, 0, HKT_MSG_UMN_ROUTED, HKT_MTA_ID, first,
                 cb->szServerName);
    HKTStatUpdate("Smtp.TransferFailures", 1, false);
    ++cb->dwUmnQueued;
    return HKT_ACT_MOVED;
  }
  // After a failed send the note may no longer be open. notice_dead reads its reasons from the
  // note, so this case leaves first, without setting *new_status.
  if (msg->hNote == 0) return HKT_ACT_DEAD;
  notice_dead(ctx, msg, HKT_ERR_UMN_ADDRESS, HKT_ERR_UMN_ADDRESS);
  HKTMsgtRecipientActivity(ctx, nullptr, nullptr, nullptr, nullptr, HKT_MSGT_CLEAR);
  *new_status = WQ_STATUS_DEAD;
  return HKT_ACT_REQUEUE;
}

}  // namespace

bool HKTIsAutomaticSender(const char* from) {
  if (from == nullptr || from[0] == 0) return true;
  const std::string text(from);
  // Brackets and blanks are dropped before the test for emptiness, so the null reverse path "<>"
  // counts as automatic just as an empty string does.
  std::string trimmed;
  for (char c : text) {
    if (c != '<' && c != '>' && c != ' ' && c != '\t') trimmed += c;
  }
  if (trimmed.empty()) return true;
  // These are substring tests: "MAILER-DAEMON@host" matches, and so does any longer address that
  // contains one of the words.
  return contains_nocase(text, "mailer-daemon") || contains_nocase(text, "postmaster");
}

// False has two meanings: with *status 0 the sender is an ordinary one, otherwise the sender could
// not be read. Callers must look at *status before they act on false.
bool HKTIsUmnOrRetRcpt(i32 ctx, WQMSG* msg, const HKTMSGSTATE*, QSTATUS* status) {
  SMLSTraceText(HKT_TRACE_FLAGS, ctx, "Entering HKTIsUmnOrRetRcpt()");
  HKTCntrl_t* cb = HKTGetCntrl(ctx);
  *status = NOERROR;
  // The task's state is shared by all messages of a pass, so the previous message's sender is
  // cleared before the read can fail.
  cb->szWQFrom[0] = 0;
  cb->wWQFromLen = 0;
  cb->szUmnTrackText[0] = 0;
  u32 length = 0;
  QSTATUS st = WQInbGetFromItem(msg, cb->szWQFrom, sizeof cb->szWQFrom, &length);
  if (st != NOERROR) {
    trace_error(ctx, st, "WQInbGetFromItem()", __LINE__);
    *status = st;
    return false;
  }
  // Terminates the text even if the item filled the buffer. The length is then at most 4095 and
  // fits the u16.
  cb->szWQFrom[sizeof cb->szWQFrom - 1] = 0;
  cb->wWQFromLen = static_cast<u16>(std::strlen(cb->szWQFrom));
  return HKTIsAutomaticSender(cb->szWQFrom);
}

u16 HKTProcessInbMsg(i32 ctx, WQMSG* msg, u32* new_status, QDBNoteId* note_id, QDBIdTable ibwq) {
  SMLSTraceText(HKT_TRACE_FLAGS, ctx, "Entering HKTProcessInbMsg()");
  HKTMSGSTATE state{};
  // Without a state there is nothing to choose by. Neither *note_id nor *new_status is set on this
  // path.
  if (msg->hNote == 0 || WQInbHKGetMessageState(msg, &state) != NOERROR) {
    trace_error(ctx, 0, "WQInbKHGetMessageState() failed, requeuing DEAD message", __LINE__);
    return HKT_ACT_DEAD;
  }
  QDBNoteGetInfo(msg->hNote, QDB_NOTE_ID, note_id);
  u32 size = 0;
  WQInbGetMsgSize(msg, &size);
  const unsigned long nid = *note_id;
  const unsigned long status = state.wStatus;
  switch (state.wStatus) {
    case WQ_STATUS_INB_PENDING:
    case WQ_STATUS_INB_RETRY:
      SMLSTraceText(HKT_TRACE_FLAGS, ctx, "Why am I being asked to process PENDING and RETRY???");
      *new_status = state.wStatus;
      return HKT_ACT_REQUEUE;
    case WQ_STATUS_INB_CONVERTED:
      SMLSTraceText(HKT_TRACE_FLAGS, ctx, "Inbound Work Queue Message NID: %08lX will be purged", nid);
      QDBIdTableInsert(ibwq, *note_id, nullptr);
      HKTStatUpdate("Smtp.Transferred", 1, false);
      // Rounds to the nearest kilobyte: 1535 bytes count as 1, 1536 as 2, and anything below 512
      // as 0.
      HKTStatUpdate("Smtp.TotalKBTransferred", static_cast<i32>((size + 512) / 1024), false);
      return HKT_ACT_PURGE;
    case WQ_STATUS_PURGING:
      // A deletion that failed at an earlier pass: delete it now, counted already.
      QDBIdTableInsert(ibwq, *note_id, nullptr);
      return HKT_ACT_PURGE;
    case WQ_STATUS_FAILED_REASON:
    case WQ_STATUS_FAILED:
      return failed_inbound(ctx, msg, state, new_status);
    case WQ_STATUS_DEAD:
      SMLSTraceText(HKT_TRACE_FLAGS, ctx, "DEAD MESSAGE State: %08lX NID: %08lX Work Queue error ...",
                    status, nid);
      *new_status = WQ_STATUS_DEAD;
      return HKT_ACT_REQUEUE;
    default:
      SMLSTraceText(HKT_TRACE_FLAGS, ctx, "Invalid Message State: %08lX NID: %08lX continuing ...", status,
                    nid);
      *new_status = state.wStatus;
      return HKT_ACT_REQUEUE;
  }
}

bool HKTOchDoneWith(QDBNote note) {
  i32 state = 0;
  // Both conditions are needed: state 4 without a copy count is not done, and a state item that
  // cannot be read counts as not done.
  return QDBItemGetLong(note, HKT_OUTBMSG_STATE, &state) == NOERROR && state == HKT_OCH_CONVERTED &&
         QDBItemIsPresent(note, HKT_OUTBMSG_COPYCNT);
}

// Takes one from the note's copy count and stores the note. *copies is the new count on success
// and -1 when no count was read.
QSTATUS HKTDecrementOutbMsgCopyCnt(i32 ctx, QDBNote note, i32* copies) {
  SMLSTraceText(HKT_TRACE_FLAGS, ctx, "Entering HKTDecrementOutbMsgCopyCnt()");
  *copies = -1;
  if (!HKTOchDoneWith(note)) {
    // This is the one path that closes the note, so after HKT_ERR_OCH_WORKING the caller must not
    // use the handle again. The other returns leave it open.
    QSTATUS st = QDBNoteClose(note);
    if (st != NOERROR) trace_error(ctx, st, "QDBNoteClose() failed", __LINE__);
    return HKT_ERR_OCH_WORKING;
  }
  i32 count = 0;
  QSTATUS st = QDBItemGetLong(note, HKT_OUTBMSG_COPYCNT, &count);
  if (st != NOERROR) return st;
  *copies = count;
  // A count below 1 is left as it is in the note, and *copies reports the value found.
  if (count < 1) {
    const long value = count;
    SMLSTraceText(HKT_TRACE_FLAGS, ctx, "ERROR: QDBItemGetNumber() returned OCHQueueMsgCopies = %ld", value);
    return HKT_ERR_COPY_COUNT;
  }
  st = QDBItemDelete(note, HKT_OUTBMSG_COPYCNT);
  if (st != NOERROR) trace_error(ctx, st, "QDBItemDelete() failed", __LINE__);
  *copies -= 1;
  const double number = *copies;
  st = QDBItemSetNumber(note, HKT_OUTBMSG_COPYCNT, &number);
  if (st != NOERROR) {
    trace_error(ctx, st, "QDBItemSetNumber() failed", __LINE__);
    *copies += 1;
    return st;
  }
  // The lower count reaches the database only here. If the update fails, *copies goes back to the
  // stored value: with 3 stored it becomes 2, then 3 again.
  st = QDBNoteUpdate(note, 0);
  if (st != NOERROR) {
    trace_error(ctx, st, "QDBNoteUpdate() failed", __LINE__);
    *copies += 1;
  }
  return st;
}
