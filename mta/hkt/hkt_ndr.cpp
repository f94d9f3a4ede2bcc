// What hkt does to and with smtp.box notes: the non-delivery report (a copy of the failed note
// sent back to its sender), dead mail, the automatic-mail test, note identifiers, the tracking
// record, and the item helpers the reports share.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mta/hkt/hkt.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtautil.h"
#include "mta/runtime/smls.h"
#include "platform/arena/arena.h"
#include "platform/mail/mail.h"
#include "platform/time/qtime.h"

namespace {

void trace_error(i32 ctx, QSTATUS st, const char* what, int line) {
  SMLSTraceError(HKT_TRACE_FLAGS, ctx, st, what, line, HKT_SOURCE);
}

// Tests whether text begins with word, ignoring case. A text shorter than the word stops at its
// terminator and gives false, so nothing behind it is read. The casts matter because tolower()
// must not be given a negative char.
bool starts_nocase(const char* text, const char* word) {
  const std::size_t n = std::strlen(word);
  for (std::size_t i = 0; i < n; ++i) {
    if (text[i] == 0 || std::tolower(static_cast<unsigned char>(text[i])) !=
                            std::tolower(static_cast<unsigned char>(word[i]))) {
      return false;
    }
  }
  return true;
}

// Appends a list block (type word first) as an item; the note takes the block over, a block
// that cannot be appended is freed. The caller's handle is cleared either way.
QSTATUS append_list(QDBNote note, const char* name, MEMID* list, u32 size) {
  QSTATUS st = QDBItemAppendObject(note, QDB_ITEM_SUMMARY, name, *list, size);
  if (st != NOERROR) OSMemFree(*list);
  *list = MEMID_NONE;
  return st;
}

void append_trail(i32 ctx, QDBNote note) {
  const std::string entry = HKTRouteTrailEntry(HKTGetCntrl(ctx));
  QSTATUS st = QDBItemAppendTextList(note, "RouteServers", entry.data(), static_cast<u16>(entry.size()), TRUE);
  // A trail that can't be extended is only traced; the report or the dead note goes on without the
  // entry.
  if (st != NOERROR) trace_error(ctx, st, "QDBItemAppendTextList(RouteServers) failed", __LINE__);
}

// Addresses the copy to the failed note's sender. HKT_ERR_NO_ADDRESSEE when it has none.
QSTATUS address_to_sender(i32 ctx, QDBNote copy, std::string* sender) {
  *sender = HKTNoteSender(copy);
  if (sender->empty()) {
    SMLSTraceText(HKT_TRACE_FLAGS, ctx, "QDBItemIsPresent(FROM) failed, the report is not posted");
    return HKT_ERR_NO_ADDRESSEE;
  }
  // The sender has been read by now, so the old items can go; HKTSndQuillonNDR() writes the
  // server's own From and FromDomain afterwards.
  QDBItemDelete(copy, "From");
  if (QDBItemIsPresent(copy, "FromDomain")) QDBItemDelete(copy, "FromDomain");
  const char* one[1] = {sender->c_str()};
  MEMID list = MEMID_NONE;
  u32 size = 0;
  QSTATUS st = MTAStrArray2TextList(one, 1, true, &list, &size);
  if (st != NOERROR) return st;
  // The old recipients are removed only once the new list exists. They must not stay, or the
  // report would go to the addresses that have just failed.
  if (QDBItemIsPresent(copy, "Recipients")) QDBItemDelete(copy, "Recipients");
  return append_list(copy, "Recipients", &list, size);
}

}  // namespace

// Returns 1 in every case. A zero note handle or an unreadable identity shows only as an
// identifier of all zeros.
int HKTGetQuillonMsgId(QDBNote note, HKTMSGID* id) {
  QDBNoteIdentity identity{};
  *id = HKTMSGID{};
  if (note != 0 && QDBNoteGetInfo(note, QDB_NOTE_IDENTITY, &identity) == NOERROR) {
    id->w[0] = identity.note[0];
    id->w[1] = identity.note[1];
  }
  return 1;
}

// Sorts a note by its form name, ignoring case. A missing or unknown form counts as an ordinary
// memo, and a Trace Report is put in the same class as a Return Receipt.
u16 HKTMailMessageType(QDBNote note) {
  char form[129] = {};
  u32 length = 0;
  if (QDBItemGetText(note, "Form", form, sizeof form, &length) != NOERROR) return HKT_MAILTYPE_MEMO;
  if (MTAStricmp(form, "Delivery Report") == 0) return HKT_MAILTYPE_DELIVERY_REPORT;
  if (MTAStricmp(form, "NonDelivery Report") == 0) return HKT_MAILTYPE_NDR;
  if (MTAStricmp(form, "Return Receipt") == 0 || MTAStricmp(form, "Trace Report") == 0) {
    return HKT_MAILTYPE_RECEIPT;
  }
  return HKT_MAILTYPE_MEMO;
}

// Tells whether the note behind an smtp.box entry is itself a report or receipt. False can also
// mean that the note could not be opened, so *st has to be checked. Whenever *st is NOERROR the
// note is open, for either answer, and the caller has to close it.
bool HKTIsAutomatedMail(i32, QDBDatabase smtpbox, QDBNoteId id, QDBNote* note, QSTATUS* st) {
  *note = 0;
  if (id == 0) {
    *st = HKT_ERR_NOT_FROM_QUILLON;
    return false;
  }
  *st = QDBNoteOpen(smtpbox, id, 4, note);
  if (*st != NOERROR) {
    *note = 0;
    return false;
  }
  const u16 type = HKTMailMessageType(*note);
  if (type == HKT_MAILTYPE_DELIVERY_REPORT || type == HKT_MAILTYPE_NDR || type == HKT_MAILTYPE_RECEIPT) {
    return true;
  }
  char form[129] = {};
  u32 length = 0;
  if (QDBItemGetText(*note, "Form", form, sizeof form, &length) != NOERROR) return false;
  // Form names may be written in parentheses, so one leading "(" is skipped: "(ReturnNonReceipt)"
  // matches like "ReturnNonReceipt". Only the beginning is compared, so any form that starts with
  // "Trace" counts too.
  const char* p = form[0] == '(' ? form + 1 : form;
  return starts_nocase(p, "Trace") || starts_nocase(p, "ReturnNonReceipt");
}

// Makes a copy in memory that can be changed and stored in mailbox apart from the source. On
// success the caller owns the copy; on failure *copy is 0 and there is nothing to close.
QSTATUS HKTCopyQuillonMsg(i32 ctx, QDBNote source, QDBDatabase mailbox, QDBNote* copy) {
  SMLSTraceText(HKT_TRACE_FLAGS, ctx, "Entering HKTCopyQuillonMsg()");
  *copy = 0;
  QSTATUS st = QDBNoteCopy(source, copy);
  if (st != NOERROR) {
    trace_error(ctx, st, "QDBNoteCopy() failed", __LINE__);
    return st;
  }
  QDBNoteIdentity identity{};
  st = QDBDbNewIdentity(mailbox, &identity);
  if (st != NOERROR) {
    trace_error(ctx, st, "QDBNoteCopy() failed", __LINE__);
    QDBNoteClose(*copy);
    *copy = 0;
    return st;
  }
  const QDBNoteId none = 0;
  // Identity, note id and database are replaced together. With a fresh identity, id 0 and the new
  // database, an update stores the copy as a new note and leaves the source alone.
  QDBNoteSetInfo(*copy, QDB_NOTE_IDENTITY, &identity);
  QDBNoteSetInfo(*copy, QDB_NOTE_ID, &none);
  QDBNoteSetInfo(*copy, QDB_NOTE_DATABASE, &mailbox);
  // These two items describe hkt's progress with the source and do not apply to the copy. Failing
  // to remove them is traced but does not spoil the copy.
  if (QDBItemIsPresent(*copy, HKT_OUTBMSG_STATE) && QDBItemDelete(*copy, HKT_OUTBMSG_STATE) != NOERROR) {
    trace_error(ctx, 0, "QDBItemDelete(HKT_OUTBMSG_STATE) failed", __LINE__);
  }
  if (QDBItemIsPresent(*copy, HKT_OUTBMSG_COPYCNT) && QDBItemDelete(*copy, HKT_OUTBMSG_COPYCNT) != NOERROR) {
    trace_error(ctx, 0, "QDBItemDelete(HKT_OUTBMSG_COPYCNT) failed", __LINE__);
  }
  return NOERROR;
}

// Turns the copy into the report and posts it; the caller still has to close it, also after an
// error. The blocks in *recips and *reasons change hands only when they are used, and
// append_list() then clears the handle. A handle that is not cleared on return still belongs to
// the caller.
QSTATUS HKTSndQuillonNDR(i32 ctx, QDBNote source, QDBNote copy, MEMID* recips, u32 recips_size,
                        const char* reason, MEMID* reasons, u32* reasons_size) {
  SMLSTraceText(HKT_TRACE_FLAGS, ctx, "Entering HKTSndQuillonNDR()");
  HKTCntrl_t* cb = HKTGetCntrl(ctx);
  // The report goes to the sender only: a failed message without one is not sent back to
  // its (failed) recipients.
  if (HKTNoteSender(copy).empty()) {
    SMLSTraceText(HKT_TRACE_FLAGS, ctx, "QDBItemIsPresent(FROM) failed, the report is not posted");
    return HKT_ERR_NO_ADDRESSEE;
  }
  if (QDBItemIsPresent(copy, "RouteServers")) append_trail(ctx, copy);
  QSTATUS st = NOERROR;
  // One reason for all recipients wins over the list of reasons; the list is then not touched.
  if (reason != nullptr && reason[0] != 0) {
    st = MailAddHeaderItem(copy, MAIL_ITEM_FAILUREREASON, reason, static_cast<u32>(std::strlen(reason)));
    if (st != NOERROR) trace_error(ctx, st, "MailAddHeaderItem(FailureReason) failed", __LINE__);
  } else if (reasons != nullptr && *reasons != MEMID_NONE) {
    // The new item is appended, not written over the old one, so an earlier FailureReason has to
    // go first.
    if (QDBItemIsPresent(copy, "FailureReason")) QDBItemDelete(copy, "FailureReason");
    st = append_list(copy, "FailureReason", reasons, *reasons_size);
    if (st != NOERROR) trace_error(ctx, st, "QDBItemAppendByBLOCKID(FailureReason) failed", __LINE__);
  }
  // A list from the caller names just the recipients that failed. Without one the whole Recipients
  // item of the source is taken over, and an empty one ends the report.
  if (recips != nullptr && *recips != MEMID_NONE && recips_size != 0) {
    st = append_list(copy, "IntendedRecipient", recips, recips_size);
    if (st != NOERROR) trace_error(ctx, st, "QDBItemAppendByBLOCKID(IntendedRecipient) failed", __LINE__);
  } else {
    QDBItemBlock item{};
    QDBItemBlock value{};
    u32 length = 0;
    st = QDBItemInfo(source, "Recipients", &item, nullptr, &value, &length);
    if (st != NOERROR) return st;
    u16 count = 0;
    if (QDBItemGetTextListEntries(source, "Recipients", &count) != NOERROR || count == 0) {
      return HKT_ERR_MISSING_ITEM;
    }
    u16 flags = 0;
    QDBItemQuery(source, item, nullptr, 0, &flags, nullptr, nullptr, nullptr);
    st = QDBItemAppendByBLOCKID(copy, static_cast<u16>(flags | QDB_ITEM_SUMMARY), "IntendedRecipient", value, length);
    if (st != NOERROR) return st;
  }
  // Kept for the tracking record below, which names one recipient only. If the entry can't be read
  // the text stays empty.
  char first[256] = {};
  u32 got = 0;
  QDBItemGetTextListEntry(copy, "IntendedRecipient", 0, first, sizeof first, &got);
  char form[64] = {};
  // The form is saved before the next step replaces it, so a "Memo" can still be recognised as one
  // from SavedForm.
  if (QDBItemGetText(copy, "Form", form, sizeof form, &got) == NOERROR) {
    MailAddHeaderItem(copy, MAIL_ITEM_SAVEDFORM, form, static_cast<u32>(std::strlen(form)));
  }
  const char* ndr = "NonDelivery Report";
  MailAddHeaderItem(copy, MAIL_ITEM_FORM, ndr, static_cast<u32>(std::strlen(ndr)));
  std::string sender;
  // This has to come before From is rewritten, because the addressee is taken from the copy's
  // From. In the other order the report would be addressed to the server itself.
  st = address_to_sender(ctx, copy, &sender);
  if (st != NOERROR) return st;
  QDBItemSetText(copy, "From", cb->szServerName, static_cast<u32>(std::strlen(cb->szServerName)));
  QDBItemSetText(copy, "FromDomain", cb->szDomain, static_cast<u32>(std::strlen(cb->szDomain)));
  QDBItemBlock subject{};
  QDBItemBlock value{};
  u16 type = 0;
  u32 length = 0;
  if (QDBItemInfo(copy, "Subject", &subject, &type, &value, &length) == NOERROR) {
    u16 flags = 0;
    QDBItemQuery(copy, subject, nullptr, 0, &flags, nullptr, nullptr, nullptr);
    // The same value is added again under a second name, so Subject stays in place. A copy without
    // a subject is posted without OriginalSubject.
    QDBItemAppendByBLOCKID(copy, static_cast<u16>(flags & ~1u), "OriginalSubject", value, length);
  } else {
    SMLSTraceText(HKT_TRACE_FLAGS, ctx, "MTAItemInfo() failed, no Subject, continuing");
  }
  MTAItemAppendTDRange(copy, "RouteTimes", nullptr, nullptr);
  HKTMSGID id{};
  st = HKTPostQuillonMsg(ctx, copy, &id);
  if (st != NOERROR) {
    SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_NORMAL, ctx, st, HKT_ERR_NDR_POST);
    return st;
  }
  const unsigned long nid = id.w[0];
  SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_INFORMATIONAL, ctx, 0, HKT_MSG_ROUTED_AS, HKT_QUILLON_ID, nid,
               cb->szServerName, ndr);
  // Slot 0 is the server, slot 3 the first failed recipient and slot 4 the sender. A null slot is
  // not blanked: HKTMsgtRecipientActivity() then keeps what an earlier call collected there.
  const char* texts[6] = {cb->szServerName, nullptr, nullptr, first, sender.c_str(), nullptr};
  const u8 code = 5;
  const u16 fmt = HKT_MSG_TRACK_FORMAT;
  const u16 desc = HKT_MSG_NDR_TRACK;
  QSTATUS tracked = HKTMsgtRecipientActivity(ctx, texts, &code, &fmt, &desc, HKT_MSGT_WRITE);
  if (tracked != NOERROR) {
    SMLSQuickLogText(SMLS_NORMAL, SMLS_LEVEL_NORMAL, ctx, tracked, "%s", "SMLSMsgtRecipientActivity()");
    HKTMsgtRecipientActivity(ctx, nullptr, nullptr, nullptr, nullptr, HKT_MSGT_CLEAR);
  }
  // The report has been posted by now, so a tracking record that can't be written does not make
  // the call fail.
  return NOERROR;
}

// Marks a note as dead in its own database instead of sending a report about it. The changes are
// made in memory first, so an error before the update leaves the stored note as it was.
QSTATUS HKTMakeQuillonMsgDead(i32 ctx, QDBNote note, HKTMSGID* id) {
  SMLSTraceText(HKT_TRACE_FLAGS, ctx, "Entering HKTMakeQuillonMsgDead()");
  QSTATUS st = NOERROR;
  if (QDBItemIsPresent(note, "RoutingState")) {
    st = QDBItemDelete(note, "RoutingState");
    if (st != NOERROR) return st;
  }
  st = MailAddHeaderItem(note, MAIL_ITEM_ROUTINGSTATE, "Dead", 4);
  if (st != NOERROR) return st;
  // A reason that is already there is more exact and is kept; otherwise the text for
  // HKT_ERR_AUTOMATIC is put in.
  if (!QDBItemIsPresent(note, "FailureReason")) {
    char reason[256] = {};
    HKTLoadReason(HKT_ERR_AUTOMATIC, reason, sizeof reason);
    MailAddHeaderItem(note, MAIL_ITEM_FAILUREREASON, reason, static_cast<u32>(std::strlen(reason)));
  }
  append_trail(ctx, note);
  MTAItemAppendTDRange(note, "RouteTimes", nullptr, nullptr);
  st = QDBNoteUpdate(note, QDB_STORE_FORCE);
  if (st != NOERROR) return st;
  // Passing null for id is allowed when the caller has no use for the identifier.
  if (id != nullptr) HKTGetQuillonMsgId(note, id);
  return NOERROR;
}

// Gathers the fields of one tracking record in the control block, over several calls if need be.
// Null arguments leave a field alone: collecting slot 0 first and then writing with only slot 3
// logs both. HKT_MSGT_COLLECT stores, HKT_MSGT_WRITE stores and logs, HKT_MSGT_CLEAR discards.
QSTATUS HKTMsgtRecipientActivity(i32 ctx, const char* const texts[6], const u8* code, const u16* fmt,
                                const u16* desc, int mode) {
  HKTCntrl_t* cb = HKTGetCntrl(ctx);
  auto clear = [cb] {
    for (auto& t : cb->szMsgtText) t[0] = 0;
    cb->bMsgtCode = 0;
    cb->wMsgtFmtId = 0;
    cb->wMsgtDescId = 0;
  };
  if (mode == HKT_MSGT_CLEAR) {
    clear();
    return NOERROR;
  }
  MTA_ASSERT(mode == HKT_MSGT_COLLECT || mode == HKT_MSGT_WRITE);
  for (int i = 0; i < 6 && texts != nullptr; ++i) {
    // Texts that don't fit into HKT_TEXT bytes are cut and still terminated.
    if (texts[i] != nullptr) std::snprintf(cb->szMsgtText[i], HKT_TEXT, "%s", texts[i]);
  }
  if (code != nullptr) cb->bMsgtCode = *code;
  if (fmt != nullptr) cb->wMsgtFmtId = *fmt;
  if (desc != nullptr) cb->wMsgtDescId = *desc;
  if (mode == HKT_MSGT_COLLECT) return NOERROR;
  QSTATUS st = SMLSMsgtRecipientActivity(cb->szMsgtText[0], cb->szMsgtText[1], cb->szMsgtText[2],
                                         cb->szMsgtText[3], cb->szMsgtText[4], cb->szMsgtText[5],
                                         cb->bMsgtCode, cb->wMsgtFmtId, cb->wMsgtDescId);
  // Cleared after a failed write too, so fields of one message can't turn up in the record of the
  // next.
  clear();
  return st;
}

// Copies length bytes into a new block that the caller has to free. On each error path the locks
// are undone, *out is MEMID_NONE and *outlength is 0.
QSTATUS MTACopyBid2Bid(i32 ctx, QDBItemBlock source, u32 length, MEMID* out, u32* outlength) {
  *out = MEMID_NONE;
  *outlength = 0;
  const void* from = OSLockBlock(source);
  if (from == nullptr) return HKT_MSG_LOCK_FAILED;
  QSTATUS st = OSMemAlloc(static_cast<u16>(MTAGetCTXTaskType(ctx) + 2), length, out);
  if (st != NOERROR) {
    OSUnlockBlock(source);
    *out = MEMID_NONE;
    return st;
  }
  void* to = OSLockObject(*out);
  if (to == nullptr) {
    OSUnlockBlock(source);
    OSMemFree(*out);
    *out = MEMID_NONE;
    return HKT_MSG_LOCK_FAILED;
  }
  std::memcpy(to, from, length);
  OSUnlockObject(*out);
  OSUnlockBlock(source);
  *outlength = length;
  return NOERROR;
}

// Builds a text list from an array that may contain null pointers. If no string is left, the call
// succeeds with MEMID_NONE and size 0, so callers must test the handle before using it. After a
// success the caller owns the block.
QSTATUS MTAStrArray2TextList(const char* const* strings, i32 count, bool prefix, MEMID* list, u32* size) {
  *list = MEMID_NONE;
  *size = 0;
  QSTATUS st = ListAllocate(HKT_TASK_TYPE + 1, prefix ? TRUE : FALSE, list, size);
  if (st != NOERROR) return st;
  u16 added = 0;
  for (i32 i = 0; i < count; ++i) {
    // The entry number is counted separately from i, so a null leaves no gap: "a", null, "b"
    // become entries 0 and 1.
    if (strings[i] == nullptr) continue;
    const std::size_t n = std::strlen(strings[i]);
    // An entry's length is a u16, so a longer string is cut at 65535 bytes instead of wrapping
    // round to a small length.
    st = ListAddEntry(*list, prefix ? TRUE : FALSE, size, added, strings[i], static_cast<u16>(n > 0xFFFF ? 0xFFFF : n));
    if (st != NOERROR) {
      OSMemFree(*list);
      *list = MEMID_NONE;
      *size = 0;
      return st;
    }
    ++added;
  }
  if (added == 0) {
    OSMemFree(*list);
    *list = MEMID_NONE;
    *size = 0;
  }
  return NOERROR;
}

// Adds one time range to the item, creating it if needed. A null upper means now. A null lower
// means the end of the last stored range, so that successive ranges join up, or now when there is
// none.
QSTATUS MTAItemAppendTDRange(QDBNote note, const char* name, const TIMEDATE* lower, const TIMEDATE* upper) {
  TIMEDATE now{};
  TimeNow(&now);
  std::vector<u8> value;
  QDBItemBlock item{};
  QDBItemBlock block{};
  u16 type = 0;
  u32 length = 0;
  u16 ranges = 0;
  TIMEDATE low = lower != nullptr ? *lower : now;
  if (QDBItemInfo(note, name, &item, &type, &block, &length) == NOERROR) {
    const auto* p = static_cast<const u8*>(OSLockBlock(block));
    // An item of another type, or one too short for its header, is refused and left in the note as
    // it was.
    if (p == nullptr || type != QDB_TYPE_TIME_RANGE || length < 6) {
      if (p != nullptr) OSUnlockBlock(block);
      return HKT_MSG_INVALID_ARGS;
    }
    u16 singles = 0;
    std::memcpy(&singles, p + 2, 2);
    std::memcpy(&ranges, p + 4, 2);
    // After the type word come two u16 counts, single times and ranges, then 16 bytes for each
    // range. Two ranges therefore need 6 + 32 = 38 bytes. Single times are refused because they
    // would shift the ranges.
    if (singles != 0 || length < 6u + 16u * ranges) {
      OSUnlockBlock(block);
      SMLSTraceText(HKT_TRACE_FLAGS, NULLTASKCONTEXT, "MTAItemAppendTDRange() was given a list of TIMEDATEs!");
      return HKT_MSG_INVALID_ARGS;
    }
    // The type word is left out here, since QDBItemAppend() is given the type separately; offsets
    // into value are 2 less than in the block.
    value.assign(p + 2, p + 6 + 16u * ranges);
    OSUnlockBlock(block);
    // Picks the upper end of the last range. With two ranges that is offset 4 + 16 + 8 = 28, the
    // last 8 of the 36 bytes.
    if (lower == nullptr && ranges > 0) std::memcpy(&low, value.data() + 4 + 16u * (ranges - 1) + 8, 8);
    // Deleted only after its contents are copied and the block is unlocked; the extended value is
    // appended as a new item below.
    QDBItemDelete(note, name);
  } else {
    // Four zero bytes are the two counts of an empty list. With the range added below, a new item
    // comes to 20 bytes.
    value.assign(4, 0);
  }
  const TIMEDATE high = upper != nullptr ? *upper : now;
  const u16 count = static_cast<u16>(ranges + 1);
  // Offset 2 is the number of ranges; the count of single times before it stays 0.
  std::memcpy(value.data() + 2, &count, 2);
  const auto* l = reinterpret_cast<const u8*>(&low);
  const auto* h = reinterpret_cast<const u8*>(&high);
  value.insert(value.end(), l, l + 8);
  value.insert(value.end(), h, h + 8);
  return QDBItemAppend(note, QDB_ITEM_SUMMARY, name, QDB_TYPE_TIME_RANGE, value.data(),
                       static_cast<u32>(value.size()));
}
