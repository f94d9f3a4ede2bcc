// The header items of a mail note: originator, subject, posted date, the recipient items,
// reply-to, the return-receipt request, $MessageID and $MessageStorage.
#include <cstdio>
#include <cstring>
#include <string>

#include "mta/ich/ich.h"
#include "platform/mail/mail.h"

namespace {

// Returns the first list that has entries, or the last candidate even when it is empty, so the
// result is never null. Without a third list the second is returned unchecked.
const ICRECIPLIST* Pick(const ICMSGSTATE& m, int first, int second, int third = -1) {
  if (m.hdr[first].first != nullptr) return &m.hdr[first];
  if (third < 0 || m.hdr[second].first != nullptr) return &m.hdr[second];
  return &m.hdr[third];
}

const ICRECIPLIST* EffectiveTo(const ICMSGSTATE& m) {
  if (m.hdr[HL_RTO].first != nullptr) return &m.hdr[HL_RTO];
  if (m.hdr[HL_TO].first != nullptr) return &m.hdr[HL_TO];
  return &m.hdr[HL_APPTO];
}

// A null text adds no item and counts as success; an empty one still adds an item of length 0.
QSTATUS PutText(QDBNote note, u16 code, const char* text) {
  if (text == nullptr) return NOERROR;
  return MailAddHeaderItem(note, code, text, static_cast<u32>(std::strlen(text)));
}

// The note's own recipients that no To, Cc or Bcc names: its implicit blind copies. Only the
// note's own: a copy delivered to others never names them.
QSTATUS PutImplicitBcc(ICHSTATE* h, const ICRECIPLIST* recipients) {
  ICMSGSTATE& m = h->m;
  if (m.implicit_bcc == 0 || recipients == nullptr) return NOERROR;
  const ICRECIPLIST* to = EffectiveTo(m);
  const ICRECIPLIST* cc = Pick(m, HL_RCC, HL_CC);
  const ICRECIPLIST* bcc = Pick(m, HL_RBCC, HL_BCC);
  ICRECIPLIST blind;
  for (const ICRECIP* r = recipients->first; r != nullptr; r = r->next) {
    if (ICFindRecipInList(to, r->name) != nullptr || ICFindRecipInList(cc, r->name) != nullptr ||
        ICFindRecipInList(bcc, r->name) != nullptr)
      continue;
    const QSTATUS st = ICAddRecip(&m, &blind, r->name);
    if (st != NOERROR) return st;
  }
  // ICPutHeaders has already written the named blind copies to this item; ICAddHeaderRecips finds
  // it there and appends.
  return ICAddHeaderRecips(h, "BlindCopyTo", &blind);
}

// Sets the request only if one of the receipt addresses is the originator's own; a request naming
// just other addresses is dropped without an error. Both ways out after the comparisons empty the
// scratch pool, so callers must hold nothing in it across this call.
QSTATUS PutReturnReceipt(ICHSTATE* h) {
  ICMSGSTATE& m = h->m;
  const char* originator = ICPickOriginator(&m);
  if (originator == nullptr || m.hdr[HL_RECEIPT].first == nullptr) return NOERROR;
  for (const ICRECIP* r = m.hdr[HL_RECEIPT].first; r != nullptr; r = r->next) {
    const bool same = ICSameAddress(ScratchPool(&m), r->name822, originator) ||
                      (m.convert_originator != 0 && ICSameAddress(ScratchPool(&m), r->name, originator));
    if (same) {
      ICPoolReset(ScratchPool(&m));
      return MailAddHeaderItem(m.note, MAIL_ITEM_RETURNRECEIPT, "1", 1);
    }
  }
  ICPoolReset(ScratchPool(&m));
  return NOERROR;
}

}  // namespace

// Only null moves on to the next source: an empty header value is still chosen over the
// envelope's. The result is null when all four are null.
const char* ICPickOriginator(const ICMSGSTATE* m) {
  if (m->hdr_rfrom != nullptr) return m->hdr_rfrom;
  if (m->hdr_from != nullptr) return m->hdr_from;
  if (m->hdr_afrom != nullptr) return m->hdr_afrom;
  return m->env_from;
}

QSTATUS ICAddHeaderRecips(ICHSTATE* h, const char* item, const ICRECIPLIST* list) {
  ICMSGSTATE& m = h->m;
  if (m.split != 0 || list == nullptr) return NOERROR;
  // Looked up once, so that a second call for the same item extends its list instead of creating
  // it anew.
  bool exists = QDBItemInfo(m.note, item, nullptr, nullptr, nullptr, nullptr) == NOERROR;
  for (const ICRECIP* r = list->first; r != nullptr; r = r->next) {
    const std::size_t len = std::strlen(r->name);
    if (m.truncate != 0) {
      // The count lives in the message state and runs on across the items, so lists written
      // earlier use up the budget first. With a budget of 100 and 90 used, a name of 12 bytes
      // makes 102: it is left out and the call still succeeds. The count is not taken back, so
      // later lists get nothing either.
      m.header_recip_count += static_cast<i64>(len);
      if (m.header_recip_count > m.summary_budget) return NOERROR;
    }
    // The list calls take a 16-bit length; a longer name is cut to 65,534 bytes instead of
    // wrapping round to a small number.
    const u16 n = static_cast<u16>(len > 0xFFFE ? 0xFFFE : len);
    const QSTATUS st = exists ? QDBItemAppendTextList(m.note, item, r->name, n, TRUE)
                              : QDBItemCreateTextList(m.note, item, r->name, n);
    if (st != NOERROR) return st;
    exists = true;
  }
  return NOERROR;
}

// The steps run in order and each one only while all before it succeeded. Items already added stay
// on the note after a failure, so the caller must treat the note as incomplete.
QSTATUS ICPutHeaders(ICHSTATE* h, const ICRECIPLIST* recipients) {
  ICMSGSTATE& m = h->m;
  QDBNote note = m.note;
  QSTATUS st = PutText(note, MAIL_ITEM_FROM, ICPickOriginator(&m));
  if (st == NOERROR) st = PutText(note, MAIL_ITEM_SUBJECT, m.subject);
  if (st == NOERROR) {
    // With no valid date at all, the current time goes into m.date while its valid flag stays 0.
    // The choice below then falls through to its last branch, which reads that same field.
    if (m.resent_date.valid == 0 && m.date.valid == 0 && m.posted_date.valid == 0) {
      TimeNow(&m.date.time);
    }
    const TIMEDATE& posted = m.resent_date.valid != 0 ? m.resent_date.time
                             : m.date.valid != 0      ? m.date.time
                             : m.posted_date.valid != 0 ? m.posted_date.time
                                                        : m.date.time;
    st = MailAddHeaderItem(note, MAIL_ITEM_POSTEDDATE, &posted, sizeof posted);
  }
  if (st == NOERROR) st = ICAddHeaderRecips(h, "SendTo", EffectiveTo(m));
  if (st == NOERROR) st = ICAddHeaderRecips(h, "CopyTo", Pick(m, HL_RCC, HL_CC));
  if (st == NOERROR) st = ICAddHeaderRecips(h, "BlindCopyTo", Pick(m, HL_RBCC, HL_BCC));
  // Comes after the lists from the headers, so under a summary budget the implicit blind copies
  // get only what those left.
  if (st == NOERROR) st = PutImplicitBcc(h, recipients);
  if (st == NOERROR) st = ICAddHeaderRecips(h, "ReplyTo", Pick(m, HL_RREPLYTO, HL_REPLYTO));
  if (st == NOERROR) st = PutReturnReceipt(h);
  if (st == NOERROR && m.message_id != nullptr && m.message_id[0] != 0) {
    st = QDBItemAppend(note, QDB_ITEM_SUMMARY, MAIL_MESSAGEID_ITEM, QDB_TYPE_TEXT, m.message_id,
                       static_cast<u32>(std::strlen(m.message_id)));
  }
  if (st != NOERROR) {
    // The trace text is the same for every step above; only the status tells what failed.
    ICTrace(h, st, "(*aHdrs[i].pfPutHdrFunc) ");
    return st;
  }
  // The group number is stored as decimal text, so group 3 becomes "3".
  char group[8];
  std::snprintf(group, sizeof group, "%d", static_cast<int>(m.current_group));
  st = QDBItemAppend(note, QDB_ITEM_SUMMARY, "$MessageStorage", QDB_TYPE_TEXT, group,
                     static_cast<u32>(std::strlen(group)));
  if (st != NOERROR) ICTrace(h, st, "QDBItemAppend() ");
  return st;
}
