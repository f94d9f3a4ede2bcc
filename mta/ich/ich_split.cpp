// The summary budget: a group's note is written whole, truncated (header recipient items stop
// at the budget) or split into copies that share the envelope recipients. All arithmetic is
// signed with a floor at 0, so a long Subject or originator cannot switch the guard off.
#include <cstring>
#include <vector>

#include "mta/ich/ich.h"
#include "mta/runtime/smls.h"
#include "platform/db/db.h"
#include "platform/mail/mail.h"

namespace {

i64 Length(const char* text) { return text != nullptr ? static_cast<i64>(std::strlen(text)) : 0; }

}  // namespace

QSTATUS CHAssignNoteToDb(QDBNote note, QDBDatabase db) {
  QDBNoteIdentity oid{};
  QSTATUS st = QDBDbNewIdentity(db, &oid);
  if (st != NOERROR) return static_cast<QSTATUS>(st & ICH_CODE_MASK);
  const QDBNoteId none = 0;
  st = QDBNoteSetInfo(note, QDB_NOTE_IDENTITY, &oid);
  if (st == NOERROR) st = QDBNoteSetInfo(note, QDB_NOTE_ID, &none);
  if (st == NOERROR) st = QDBNoteSetInfo(note, QDB_NOTE_DATABASE, &db);
  return st;
}

void ICComputeSummaryBudget(ICMSGSTATE* m) {
  if (m->budget_done == 0) {
    m->budget_done = 1;
    auto drop = [&](int list, bool when) {
      if (when && m->hdr[list].first != nullptr) m->summary_total -= m->hdr[list].total;
    };
    drop(HL_TO, m->hdr[HL_RTO].first != nullptr || m->hdr[HL_APPTO].first != nullptr);
    drop(HL_CC, m->hdr[HL_RCC].first != nullptr);
    drop(HL_BCC, m->hdr[HL_RBCC].first != nullptr);
    drop(HL_REPLYTO, m->hdr[HL_RREPLYTO].first != nullptr);
    if (m->summary_total < 0) m->summary_total = 0;
  }
  i64 budget = ICH_SUMMARY_LIMIT;
  budget -= Length(m->subject);
  budget -= 8;
  const char* from = m->hdr_from != nullptr ? m->hdr_from
                     : m->hdr_afrom != nullptr ? m->hdr_afrom
                                               : m->env_from;
  budget -= Length(from);
  m->summary_budget = budget < 0 ? 0 : budget;
}

void ICSetSplitMode(ICMSGSTATE* m) {
  ICComputeSummaryBudget(m);
  const i64 group_bytes = m->groups[m->current_group].list.total;
  m->split = 0;
  m->truncate = 0;
  if (m->summary_total <= static_cast<i64>(ICH_SUMMARY_LIMIT)) return;
  if (m->summary_budget < group_bytes) {
    m->split = 1;
  } else {
    m->truncate = 1;
    m->header_recip_count = group_bytes;
  }
}

QSTATUS ICNoSplitMsg(ICHSTATE* h, const ICRECIPLIST* recipients) {
  QSTATUS st = ICPutEnvelope(h, recipients);
  if (st == NOERROR) {
    st = ICPutHeaders(h, recipients);
    if (st != NOERROR) ICTrace(h, st, "ICPutHeaders() ");
  } else {
    ICTrace(h, st, "ICPutEnvelope() ");
  }
  if (st != NOERROR) {
    MailCloseMessage(h->m.note);
    for (ICRECIPDESC& g : h->m.groups)
      if (g.note == h->m.note) g.note = QDB_NONE;
    h->m.note = QDB_NONE;
    return st;
  }
  st = ICWriteMsg(h, NOERROR, recipients);
  if (st != NOERROR) ICTrace(h, st, "ICWriteMsg() ");
  return st;
}

QSTATUS ICBuildRecipSets(ICMSGSTATE* m, const ICRECIPLIST* list, i64 budget, ICRECIPLIST** sets,
                         u32* count) {
  *sets = nullptr;
  *count = 0;
  u32 capacity = 0;
  for (const ICRECIP* r = list->first; r != nullptr; r = r->next) ++capacity;
  if (capacity == 0) return NOERROR;
  auto* all = static_cast<ICRECIPLIST*>(ICMalloc(RECIP_ALLOC, sizeof(ICRECIPLIST) * capacity));
  if (all == nullptr) return ICH_ERR_NO_MEMORY;
  for (u32 i = 0; i < capacity; ++i) all[i] = ICRECIPLIST{};
  u32 n = 0;
  i64 sum = 0;
  for (const ICRECIP* r = list->first; r != nullptr; r = r->next) {
    const i64 len = Length(r->name);
    // A recipient that would pass the budget starts the next set; one longer than the budget
    // alone has a set of its own.
    if (n == 0 || (all[n - 1].first != nullptr && sum + len > budget)) {
      ++n;
      sum = 0;
    }
    const QSTATUS st = ICAddEnvRecip(m, &all[n - 1], r->name, r->name822, r->pending);
    if (st != NOERROR) {
      ICFree(all);
      return st;
    }
    all[n - 1].pRecipTail->record = r->record;
    all[n - 1].total += static_cast<u32>(len);
    sum += len;
  }
  *sets = all;
  *count = n;
  return NOERROR;
}

QSTATUS ICSplitMsg(ICHSTATE* h) {
  ICMSGSTATE* m = &h->m;
  ICRECIPLIST* sets = nullptr;
  u32 n = 0;
  QSTATUS st = ICBuildRecipSets(m, &m->groups[m->current_group].list, m->summary_budget, &sets, &n);
  if (st != NOERROR) {
    ICTrace(h, st, "ICAddRecipDesc() ");
    return st;
  }
  // The copies carry the converted body; each becomes a note of its own in mail.box.
  std::vector<QDBNote> notes{m->note};
  QSTATUS copy_status = NOERROR;
  for (u32 i = 1; i < n; ++i) {
    QDBNote copy = QDB_NONE;
    copy_status = QDBNoteCopy(m->note, &copy);
    if (copy_status == NOERROR) {
      copy_status = CHAssignNoteToDb(copy, m->mail_file);
      if (copy_status != NOERROR) QDBNoteClose(copy);
    }
    if (copy_status != NOERROR) {
      ICTrace(h, copy_status, "QDBNoteCopy() ");
      break;
    }
    notes.push_back(copy);
  }
  QSTATUS last = NOERROR;
  for (u32 i = 0; i < n; ++i) {
    if (i >= notes.size()) {
      // No note for this set: its recipients fail with the reason instead of vanishing.
      for (const ICRECIP* r = sets[i].first; r != nullptr; r = r->next)
        ICFailRecipient(h, r->pending, copy_status != NOERROR ? copy_status : ICH_ERR_NO_MEMORY);
      continue;
    }
    m->note = notes[i];
    last = ICNoSplitMsg(h, &sets[i]);
    if (last != NOERROR) ICTrace(h, last, "ICNoSplitMsg() ");
  }
  ICFree(sets);
  m->note = QDB_NONE;
  return copy_status != NOERROR ? static_cast<QSTATUS>(copy_status & ICH_CODE_MASK) : last;
}
