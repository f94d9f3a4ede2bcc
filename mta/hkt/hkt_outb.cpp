// The outbound handler of the housekeeping pass: what becomes of each transmitted or failed
// outbound queue message, of the smtp.box note it was made from, and of the reports it owes.
#include <cstdio>
#include <cstring>
#include <string>

#include "mta/hkt/hkt.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/smls.h"
#include "platform/arena/arena.h"
#include "platform/strings/strings.h"

namespace {

// Compared only with a status 9 note in report_failure, where this state means there is no copy
// count left to wait for.
constexpr i32 kOchFailed = 3;  // $KESTRELOCHState: the converter failed the note

// $KESTRELOCHState of a note, -1 when absent.
i32 och_state(QDBNote note) {
  // A failed read also yields -1, so an unreadable state never equals kOchFailed and the note is
  // treated as not given up.
  i32 state = -1;
  return QDBItemGetLong(note, HKT_OUTBMSG_STATE, &state) == NOERROR ? state : -1;
}

// Platform statuses taken as final for a source note or an originator that cannot be read.
bool final_status(QSTATUS st) { return st == 532 || st == 549 || st == 551; }

// Working state of one HKTProcessOutbMsg call, handed by reference to each rule. The rules return
// an HKT_ACT_ code and leave their other results through new_status and the two id tables, which
// belong to the caller and are emptied into deletions only after its message loop.
struct Outb {
  i32 ctx;
  HKTCntrl_t* cb;
  WQMSG* msg;
  HKTMSGSTATE state;
  QDBNoteId note_id;
  u32 size;
  HKTMSGID qid;  // the queue note's identifier
  QDBIdTable obwq;
  QDBIdTable smtpbox;
  u32* new_status;
};

void trace_error(const Outb& o, QSTATUS st, const char* what, int line) {
  SMLSTraceError(HKT_TRACE_FLAGS, o.ctx, st, what, line, HKT_SOURCE);
}

// Requeues the message with the status it already had, so a later pass meets the same case again.
// Use it only where nothing has been counted or reported yet, or that work would be repeated.
u16 keep(Outb& o) {
  *o.new_status = o.state.wStatus;
  return HKT_ACT_REQUEUE;
}
u16 dead(Outb& o) {
  *o.new_status = WQ_STATUS_DEAD;
  return HKT_ACT_REQUEUE;
}
// The id goes into the table and the action makes the caller set the purging status. Both are
// needed: the table drives the deletion after the loop, and the status lets a later pass find the
// message if that deletion fails.
u16 purge(Outb& o) {
  QDBIdTableInsert(o.obwq, o.note_id, nullptr);
  return HKT_ACT_PURGE;
}
void count_transferred(const Outb& o) {
  HKTStatUpdate("Smtp.Transferred", 1, false);
  // Rounds to the nearest KB: 511 bytes give 1023 / 1024 = 0, 512 give 1, 1535 still give 1 and
  // 1536 give 2.
  HKTStatUpdate("Smtp.TotalKBTransferred", static_cast<i32>((o.size + 512) / 1024), false);
}
void count_failure() { HKTStatUpdate("Smtp.TransferFailures", 1, false); }

// Accepts 0, so callers need not test a note that was not opened.
void close_note(const Outb& o, QDBNote note) {
  if (note != 0) HKTDestroyQuillonMsg(o.ctx, note);
}

// Which fields a notice carries besides its reason and location.
struct Fields {
  bool status = false;
  bool id = false;
  bool note_id = false;
};

// A Postmaster Notification. Identifier of `note` (the source note, or the queue note when
// null); guarded: not sent when the open source note is itself such a notification.
QSTATUS notice(const Outb& o, QDBNote note, QSTATUS reason, QSTATUS location, Fields f,
               QSTATUS status, QDBNote guard) {
  // Stops a notification about a notification from looping. Callers see the same status as when no
  // administrator could be told, so log lines that depend on NOERROR are skipped too.
  if (guard != 0 && QDBItemIsPresent(guard, HKT_ADMINNOTE_LOOPSTOP)) return HKT_ERR_NO_ADMIN;
  HKTMSGID id{};
  char reason_text[256] = {};
  char location_text[256] = {};
  HKTLoadFailureReasons(o.ctx, note != 0 ? note : o.msg->hNote, &id, reason, reason_text,
                        sizeof reason_text, location, location_text, sizeof location_text);
  const QDBNoteId source = o.state.dwSourceNoteId;
  // A null pointer leaves the field out of the notice. The source id is copied to a local first
  // because the call wants an address.
  QSTATUS st = HKTSndAdminMsg(o.ctx, HKT_NOTICE_TYPE, f.status ? &status : nullptr, f.id ? &id : nullptr,
                              f.note_id ? &source : nullptr, reason_text, location_text);
  // HKT_ERR_NO_ADMIN is an expected outcome and is not traced; it is still returned to the caller.
  if (st != NOERROR && st != HKT_ERR_NO_ADMIN) trace_error(o, st, "HKTSndAdminMsg()", __LINE__);
  return st;
}

// Turns the smtp.box note into dead mail and logs it only if that worked. The note stays open: the
// caller closes it afterwards.
void kill(const Outb& o, QDBNote note, QSTATUS status) {
  HKTMSGID id{};
  QSTATUS st = HKTMakeQuillonMsgDead(o.ctx, note, &id);
  if (st != NOERROR) {
    trace_error(o, st, "HKTMakeQuillonMsgDead()", __LINE__);
    return;
  }
  const unsigned long first = id.w[0];
  SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_INFORMATIONAL, o.ctx, status, HKT_MSG_NOW_DEAD, HKT_QUILLON_ID, first,
               "smtp.box", o.cb->szServerName);
}

void log_now_dead_in_queue(const Outb& o) {
  const unsigned long first = o.qid.w[0];
  SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_INFORMATIONAL, o.ctx, 0, HKT_MSG_NOW_DEAD, HKT_MTA_ID, first,
               "smtpobwq.qdb", o.cb->szServerName);
}

// Nothing has been counted or reported when this is reached, so keeping the message simply repeats
// the whole decision at a later pass.
u16 still_working(Outb& o) {
  SMLSTraceMsg(HKT_TRACE_FLAGS, o.ctx, HKT_ERR_OCH_WORKING);
  SMLSTraceText(HKT_TRACE_FLAGS, o.ctx, "OCH still working on message in smtp.box, skipping to next");
  return keep(o);
}

// After a report: the source note's copy count, and the note deleted with its last copy.
u16 after_report_copy_count(Outb& o, QDBNote note) {
  // Starts at -1 so that only a count of 0 actually delivered by the decrement leads to the note's
  // deletion.
  i32 remaining = -1;
  QSTATUS s = HKTDecrementOutbMsgCopyCnt(o.ctx, note, &remaining);
  if (s == NOERROR) {
    close_note(o, note);
    // Only collected here; the deletion from smtp.box follows after the caller's loop, when this
    // handle has been closed.
    if (remaining == 0) QDBIdTableInsert(o.smtpbox, o.state.dwSourceNoteId, nullptr);
    return purge(o);
  }
  if (s == HKT_ERR_OCH_WORKING) {
    // The report has gone out: the message is not kept for another one.
    SMLSTraceText(HKT_TRACE_FLAGS, o.ctx, "OCH still working on message in smtp.box, reported message purged");
    return purge(o);
  }
  // The count could not be lowered for another reason. The report is already out, so the queue
  // message goes, while the source note is kept as dead mail and the administrators are told.
  notice(o, note, s, HKT_STR_DEAD_IN_SMTPBOX, Fields{true, true, false}, s, note);
  kill(o, note, s);
  close_note(o, note);
  return purge(o);
}

// Rule A: status 3, transmitted.
u16 transmitted(Outb& o) {
  // Mail that came in over SMTP has no smtp.box note behind it here: no copy count to lower and no
  // report to send, just the statistics.
  if (o.state.wOriginator == WQ_ORIGINATOR_SMTP) {
    count_transferred(o);
    return purge(o);
  }
  QDBNote note = 0;
  QSTATUS st = NOERROR;
  // Also opens the source note. A zero handle means it could not be read, with the cause in st;
  // otherwise this function has to close it.
  const bool automatic = HKTIsAutomatedMail(o.ctx, o.cb->hSmtpBox, o.state.dwSourceNoteId, &note, &st);
  const unsigned long source = o.state.dwSourceNoteId;
  if (note == 0) {
    SMLSTraceMsg(HKT_TRACE_FLAGS, o.ctx, st);
    // The message has already been transmitted, so when the source can never be read again the
    // copy is counted and dropped. Other statuses may pass, and the message is kept uncounted for
    // another try.
    if (final_status(st) || st == HKT_ERR_NOT_FROM_QUILLON || st == ERR_INVALID_NOTE || st == ERR_DELETED_NOTE) {
      SMLSTraceText(HKT_TRACE_FLAGS, o.ctx,
                    "Disposing of successfully transmitted msg copy, NID: %08lX, because of internal error", source);
      count_transferred(o);
      return purge(o);
    }
    SMLSTraceText(HKT_TRACE_FLAGS, o.ctx, "Could not Open message in smtp.box, skipping to next");
    return keep(o);
  }
  if (automatic) {
    HKTMSGID id{};
    HKTGetQuillonMsgId(note, &id);
    const unsigned long first = id.w[0];
    SMLSTraceText(HKT_TRACE_FLAGS, o.ctx,
                  "%s: %08lX is an automatically generated message and confirmation or trace requests will be ignored",
                  HKT_QUILLON_ID, first);
  }
  i32 remaining = -1;
  QSTATUS s = HKTDecrementOutbMsgCopyCnt(o.ctx, note, &remaining);
  // Must come before the reports and the counting, since the message returns at a later pass and
  // would otherwise be reported and counted twice.
  if (s == HKT_ERR_OCH_WORKING) return still_working(o);
  if (s == NOERROR) {
    // A report that fails is only traced. The copy count has already been lowered, so keeping the
    // message for a retry would lower it again for the same copy.
    if (!automatic && o.state.fDeliveryReport != 0 && HKTSndTraceReport(o.ctx, note, 0) != NOERROR) {
      trace_error(o, 0, "HKTSndDeliveryReport(DELIVERY) failed", __LINE__);
    }
    if (!automatic && o.state.fTraceReport != 0 && HKTSndTraceReport(o.ctx, note, 1) != NOERROR) {
      trace_error(o, 0, "HKTSndDeliveryReport(TRACE) failed", __LINE__);
    }
    close_note(o, note);
    if (remaining == 0) QDBIdTableInsert(o.smtpbox, o.state.dwSourceNoteId, nullptr);
    count_transferred(o);
    return purge(o);
  }
  notice(o, note, s, HKT_STR_DEAD_IN_SMTPBOX, Fields{false, true, false}, s, note);
  kill(o, note, s);
  close_note(o, note);
  if (!automatic) count_transferred(o);
  return purge(o);
}

// Rule B: statuses 4 and 5 of mail that came in over SMTP.
u16 smtp_originated(Outb& o) {
  QSTATUS s = NOERROR;
  const Fields id_only{false, true, false};
  // A true result means the failed mail is itself a notification or receipt, and answering it
  // could start a loop. It ends as dead mail in the queue, with a notice to the administrators
  // instead.
  if (HKTIsUmnOrRetRcpt(o.ctx, o.msg, &o.state, &s)) {
    SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_INFORMATIONAL, o.ctx, 0, HKT_ERR_AUTOMATIC);
    if (notice(o, 0, HKT_ERR_AUTOMATIC, HKT_STR_DEAD_IN_OUTBOUND, id_only, 0, 0) == NOERROR) {
      log_now_dead_in_queue(o);
    }
    return dead(o);
  }
  // A false result can also mean the check failed. Final statuses make the message dead; with
  // others it is kept unchanged and checked again later.
  if (s != NOERROR) {
    if (o.state.wStatus == WQ_STATUS_OUTB_FAILED) trace_error(o, s, "HKTIsUmnOrRetRcpt()", __LINE__);
    if (!final_status(s)) return keep(o);
    SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_NORMAL, o.ctx, s, HKT_ERR_WQ_API);
    if (notice(o, 0, s, HKT_STR_DEAD_IN_OUTBOUND, id_only, s, 0) == NOERROR) log_now_dead_in_queue(o);
    return dead(o);
  }
  // The limit applies per hour according to the logged text. A refused notification is not
  // postponed: the message goes dead at once and the sender gets nothing.
  if (!HKTUmnAllowed(o.cb, o.cb->szWQFrom)) {
    SMLSQuickLogText(SMLS_WARNING, SMLS_LEVEL_NORMAL, o.ctx, 0,
                     "Undeliverable mail notification to %s not sent: too many in the last hour",
                     o.cb->szWQFrom);
    return dead(o);
  }
  HKTMSGID id{};
  QSTATUS st = HKTSendSmtpUmnFromOutb(o.ctx, o.msg, &o.state, &id);
  if (st != NOERROR) {
    trace_error(o, st, o.state.wStatus == WQ_STATUS_OUTB_FAILED ? "HKTSendSmtpUmnFromOutb()" : "HKTSendSmtpUmn()",
                __LINE__);
    // Drops the recipient activity gathered for the notification that was not sent, so it does not
    // carry over to the next message.
    HKTMsgtRecipientActivity(o.ctx, nullptr, nullptr, nullptr, nullptr, HKT_MSGT_CLEAR);
    notice(o, 0, st, HKT_STR_DEAD_IN_OUTBOUND, id_only, st, 0);
    return dead(o);
  }
  const unsigned long first = id.w[0];
  SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_INFORMATIONAL, o.ctx, 0, HKT_MSG_UMN_ROUTED, HKT_MTA_ID, first,
               o.cb->szServerName);
  count_failure();
  ++o.cb->dwUmnQueued;
  return purge(o);
}

// Statuses 5 and 10 take their reasons from the failed recipients; 4 and 9 have the single code in
// wFailureReason.
bool per_recipient(u16 status) { return status == WQ_STATUS_OUTB_LOAD_FAILED || status == WQ_STATUS_FAILED; }

// C1: the failed message is itself automatic mail: never answered by a report.
u16 automatic_failed(Outb& o, QDBNote note) {
  const Fields f{true, true, false};
  // The status decides which copy survives as dead mail. For 4 both the smtp.box note and the
  // queue message do; for 5 and 9 only the note, and the queue message is purged; for 10 only the
  // queue message, with the note left as it was.
  switch (o.state.wStatus) {
    case WQ_STATUS_OUTB_FAILED:
      notice(o, 0, HKT_ERR_AUTOMATIC, HKT_STR_DEAD_IN_OUTBOUND, f, 0, note);
      kill(o, note, 0);
      close_note(o, note);
      return dead(o);
    case WQ_STATUS_OUTB_LOAD_FAILED:
    case WQ_STATUS_FAILED_REASON:
      notice(o, note, HKT_ERR_AUTOMATIC, HKT_STR_DEAD_IN_SMTPBOX, f, 0, note);
      kill(o, note, 0);
      close_note(o, note);
      return purge(o);
    default:
      notice(o, 0, HKT_ERR_AUTOMATIC, HKT_STR_DEAD_IN_OUTBOUND, f, 0, note);
      close_note(o, note);
      return dead(o);
  }
}

// The copy's Recipients must name somebody (status 5); false after the note was made dead.
bool recipients_usable(Outb& o, QDBNote note, QDBNote copy, u16* action) {
  u16 count = 0;
  QSTATUS s = QDBItemGetTextListEntries(copy, "Recipients", &count);
  if (s == NOERROR && count != 0) return true;
  // An unreadable item and an empty list end alike, but the empty list has no error status of its
  // own, so one is assigned for the notice and the log line of the dead note.
  if (s != NOERROR) {
    SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_INFORMATIONAL, o.ctx, s, HKT_ERR_MISSING_ITEM, "Recipients");
  } else {
    SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_NORMAL, o.ctx, 0, HKT_MSG_EMPTY_ITEM, "Recipients");
    s = HKT_MSG_EMPTY_ITEM;
  }
  // From here both notes get closed and the action is set, so the caller must return at once and
  // not touch either handle.
  notice(o, 0, s, HKT_STR_DEAD_IN_OUTBOUND, Fields{true, true, false}, s, note);
  close_note(o, copy);
  kill(o, note, s);
  close_note(o, note);
  *action = dead(o);
  return false;
}

// Resets the handle after freeing, so a second call on the same block does nothing. The size may
// be null where the caller no longer needs it.
void free_block(MEMID* list, u32* size) {
  if (*list != MEMID_NONE) OSMemFree(*list);
  *list = MEMID_NONE;
  if (size != nullptr) *size = 0;
}

// C3: a report for a failed note that is not automatic.
u16 report_failure(Outb& o, QDBNote note) {
  const u16 status = o.state.wStatus;
  // One report per failure: a note the outbound converter still owns is not reported until it
  // is done with it, since the queue message would then be kept and reported again.
  // A status-9 note the converter gave up on (state 3) has no copy count to wait for.
  const bool done = HKTOchDoneWith(note);
  const bool given_up = status == WQ_STATUS_FAILED_REASON && och_state(note) == kOchFailed;
  // Status 10 never waits for the converter. For example, status 9 with converter state 3 goes on
  // although done is false, while status 4 with done false is kept for later.
  if (status != WQ_STATUS_FAILED && !done && !given_up) {
    close_note(o, note);
    return still_working(o);
  }
  QDBNote copy = 0;
  // The report is built from a copy made in hMailBox. Nothing has been sent yet, so a failure just
  // keeps the message for another attempt.
  QSTATUS st = HKTCopyQuillonMsg(o.ctx, note, o.cb->hMailBox, &copy);
  if (st != NOERROR) {
    trace_error(o, st, "HKTCopyQuillonMsg() failed", __LINE__);
    close_note(o, note);
    return keep(o);
  }
  u16 action = 0;
  if (status == WQ_STATUS_OUTB_LOAD_FAILED && !recipients_usable(o, note, copy, &action)) return action;
  char reason[256] = {};
  MEMID recips = MEMID_NONE;
  MEMID reasons = MEMID_NONE;
  u32 recips_size = 0;
  u32 reasons_size = 0;
  // A single reason serves the whole message here; code 0 is replaced by the unknown error text so
  // that the report does not go out without a reason.
  if (!per_recipient(status)) {
    HKTLoadReason(o.state.wFailureReason != 0 ? o.state.wFailureReason : HKT_STR_UNKNOWN_ERROR, reason,
                  sizeof reason);
  } else {
    st = HKTProcessOutbXmitRecips(o.ctx, o.msg, &o.state, &recips, &recips_size, reason, &reasons, &reasons_size);
    if (st != NOERROR) {
      trace_error(o, st, "HKTProcessOutbFailedRecips() failed", __LINE__);
      const unsigned long source = o.state.dwSourceNoteId;
      if (st == HKT_ERR_NO_FAILED_RECIPS) {
        SMLSTraceText(HKT_TRACE_FLAGS, o.ctx, "SMTPOBWQ Message NID: %08lX missing failed recipients", source);
      }
      // Status 5 is identified by message id and status 10 by the source note id. Likewise only
      // status 5 makes the source note dead below.
      const Fields f{true, status == WQ_STATUS_OUTB_LOAD_FAILED, status == WQ_STATUS_FAILED};
      notice(o, 0, HKT_ERR_WQ_API, HKT_STR_DEAD_IN_OUTBOUND, f, st, note);
      close_note(o, copy);
      if (status == WQ_STATUS_OUTB_LOAD_FAILED) kill(o, note, st);
      close_note(o, note);
      return dead(o);
    }
    const u32 first_length = static_cast<u32>(std::strlen(reason));
    // The list is worth sending only if it holds more than the first reason and both lists fit the
    // limit together. With a first reason of 20 characters, a reasons_size of 20 frees the list
    // and sends the single text; 45 keeps the list and blanks the text, if recips_size + 45 is
    // within the limit.
    if (first_length < reasons_size && recips_size + reasons_size <= HKT_NDR_LIST_MAX) {
      reason[0] = 0;
    } else {
      free_block(&reasons, &reasons_size);
    }
  }
  HKTMSGID copy_id{};
  HKTGetQuillonMsgId(copy, &copy_id);
  char copy_text[19] = {};
  MTAFormatMsgId(&copy_id, copy_text, 0, sizeof copy_text);
  const std::string queue_id = WQInbGetMsgIDStr(o.msg, nullptr);
  // The array points into queue_id and copy_text, so both must stay alive until the collecting
  // call below returns.
  const char* texts[6] = {nullptr, copy_text, queue_id.c_str(), nullptr, nullptr, nullptr};
  HKTMsgtRecipientActivity(o.ctx, texts, nullptr, nullptr, nullptr, HKT_MSGT_COLLECT);
  st = HKTSndQuillonNDR(o.ctx, note, copy, &recips, recips_size, reason, &reasons, &reasons_size);
  // The handles went to the report by address; free_block releases whichever still holds a block,
  // on success and failure alike.
  free_block(&recips, nullptr);
  free_block(&reasons, &reasons_size);
  close_note(o, copy);
  if (st != NOERROR) {
    HKTMsgtRecipientActivity(o.ctx, nullptr, nullptr, nullptr, nullptr, HKT_MSGT_CLEAR);
    if (st == HKT_ERR_NO_ADDRESSEE) {
      // Nobody to send the report to: the failed note becomes dead mail and the
      // administrators are told, instead of a report to the failed recipients.
      notice(o, note, HKT_ERR_NO_ADDRESSEE, HKT_STR_DEAD_IN_SMTPBOX, Fields{true, true, false}, st, note);
      kill(o, note, st);
      close_note(o, note);
      return dead(o);
    }
    // Other failures are taken as passing: the source note is untouched and the message keeps its
    // status, so the report is tried again later.
    trace_error(o, st, "HKTSndQuillonNDR() failed", __LINE__);
    close_note(o, note);
    return keep(o);
  }
  count_failure();
  if (status == WQ_STATUS_FAILED) {
    close_note(o, note);
    return purge(o);
  }
  // Only a status 9 note the converter gave up on gets here with done false. It has no copy count
  // to lower, so the note is deleted directly.
  if (!done) {
    close_note(o, note);
    QDBIdTableInsert(o.smtpbox, o.state.dwSourceNoteId, nullptr);
    return purge(o);
  }
  return after_report_copy_count(o, note);
}

// Rule C: statuses 4, 5, 9 and 10 of mail from smtp.box.
u16 from_smtpbox(Outb& o) {
  QDBNote note = 0;
  QSTATUS st = NOERROR;
  const bool automatic = HKTIsAutomatedMail(o.ctx, o.cb->hSmtpBox, o.state.dwSourceNoteId, &note, &st);
  if (note != 0 && automatic) return automatic_failed(o, note);
  if (note == 0) {
    SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_NORMAL, o.ctx, st, HKT_ERR_WQ_API);
    // The source note could not be opened, so there is nothing in smtp.box to mark dead. Status 9
    // is reported by its source note id and the others by the queue note's identifier.
    const bool by_note_id = o.state.wStatus == WQ_STATUS_FAILED_REASON;
    notice(o, 0, st, HKT_STR_DEAD_IN_OUTBOUND, Fields{true, !by_note_id, by_note_id}, st, 0);
    return dead(o);
  }
  return report_failure(o, note);
}

}  // namespace

// Decides the fate of one open queue message but does not requeue or close it; the caller does
// that from the returned action. new_status is written only with HKT_ACT_REQUEUE, and note_id only
// once the message state has been read.
u16 HKTProcessOutbMsg(i32 ctx, WQMSG* msg, u32* new_status, QDBNoteId* note_id, QDBIdTable obwq,
                      QDBIdTable smtpbox) {
  SMLSTraceText(HKT_TRACE_FLAGS, ctx, "Entering HKTProcessOutbMsg()");
  Outb o{ctx, HKTGetCntrl(ctx), msg, HKTMSGSTATE{}, 0, 0, HKTMSGID{}, obwq, smtpbox, new_status};
  // Both outputs keep the caller's values here. That is enough, because the dead action brings its
  // own status and, without a note handle, only traces.
  if (msg->hNote == 0 || WQOutbHKGetMessageState(msg, &o.state) != NOERROR) {
    SMLSTraceText(HKT_TRACE_FLAGS, ctx, "WQOutbHKGetMessageState() failed, requeuing message");
    return HKT_ACT_DEAD;
  }
  QDBNoteGetInfo(msg->hNote, QDB_NOTE_ID, &o.note_id);
  *note_id = o.note_id;
  WQOutbGetMsgSize(msg, &o.size);
  HKTGetQuillonMsgId(msg->hNote, &o.qid);
  const unsigned status = o.state.wStatus;
  const unsigned long first = o.qid.w[0];
  switch (o.state.wStatus) {
    case WQ_STATUS_OUTB_PENDING:
    case WQ_STATUS_OUTB_RETRY:
      SMLSTraceText(HKT_TRACE_FLAGS, ctx, "Why am I being asked to process PENDING and RETRY???");
      return keep(o);
    case WQ_STATUS_OUTB_DELIVERED:
      return transmitted(o);
    case WQ_STATUS_OUTB_FAILED:
    case WQ_STATUS_OUTB_LOAD_FAILED:
      // Only statuses 4 and 5 are split by originator; 9 and 10 below go to the smtp.box rule
      // whatever the originator is.
      return o.state.wOriginator == WQ_ORIGINATOR_SMTP ? smtp_originated(o) : from_smtpbox(o);
    case WQ_STATUS_FAILED_REASON:
    case WQ_STATUS_FAILED:
      return from_smtpbox(o);
    case WQ_STATUS_PURGING:
      // A deletion that failed at an earlier pass: deleted now, counted already.
      return purge(o);
    case WQ_STATUS_DEAD:
      SMLSTraceText(HKT_TRACE_FLAGS, ctx, "DEAD MESSAGE State: %04X Msg ID: %08lX continuing ...", status, first);
      return keep(o);
    default:
      SMLSTraceText(HKT_TRACE_FLAGS, ctx, "Invalid Message State: %04X Msg ID: %08lX continuing ...", status, first);
      return keep(o);
  }
}
