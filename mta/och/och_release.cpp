// The release of a batch of converted notes, in the order that survives a crash at any point
// (och.h): their queue messages durable first, then the notes marked converted, then the
// messages released. And the scan that finishes what a crash left: hidden copies of notes not
// converted are deleted, those of converted notes released.
#include <map>

#include "mta/och/och.h"
#include "mta/runtime/smls.h"
#include "mta/wq/wqs.h"

namespace {

QSTATUS trace(OCTaskState* ts, QSTATUS s, const char* what) {
  SMLSTraceError(OC_TRACE_FLAGS, ts->ctx, s, what, __LINE__, __FILE__);
  return s;
}

bool note_gone(QSTATUS s) { return s == ERR_INVALID_NOTE || s == ERR_DELETED_NOTE; }

// One number item stamped over the notes of ids, in one synced transaction.
QSTATUS stamp(QDBDatabase db, const std::vector<QDBNoteId>& ids, const char* item, double value) {
  QDBIdTable table = 0;
  QSTATUS s = QDBIdTableCreate(&table);
  for (std::size_t i = 0; s == NOERROR && i < ids.size(); ++i) {
    s = QDBIdTableInsert(table, ids[i], nullptr);
  }
  if (s == NOERROR) s = QDBDbStampNotes(db, table, item, QDB_TYPE_NUMBER, &value, sizeof value);
  if (table != 0) QDBIdTableDestroy(table);
  return s;
}

// Stores the batch's notes, their state and copy count set, in one synced commit; a note
// deleted from smtp.box meanwhile is left out (its copies stay hidden and go with the next
// leftover scan). *marked gets the notes stored.
QSTATUS mark_batch(OCTaskState* ts, std::vector<const OCConvertedNote*>* marked) {
  marked->clear();
  std::vector<QDBNote> notes;
  for (const OCConvertedNote& n : ts->converted) {
    if (n.note == 0) {
      // Not marked: a failure came between its save and its mark. Its copies stay hidden.
      ts->leftoverScanNeeded = 1;
      continue;
    }
    notes.push_back(n.note);
    marked->push_back(&n);
  }
  if (notes.empty()) return NOERROR;
  QSTATUS s = QDBNoteUpdateSeveral(notes.data(), static_cast<u32>(notes.size()), QDB_STORE_FORCE);
  if (s == NOERROR) return NOERROR;
  if (!note_gone(s)) return trace(ts, s, "QDBNoteUpdateSeveral");
  // One note is gone: the others one by one.
  std::vector<const OCConvertedNote*> all;
  all.swap(*marked);
  for (const OCConvertedNote* n : all) {
    s = QDBNoteUpdate(n->note, QDB_STORE_FORCE);
    if (note_gone(s)) {
      ts->leftoverScanNeeded = 1;
      continue;
    }
    if (s != NOERROR) return trace(ts, s, "QDBNoteUpdate");
    marked->push_back(n);
  }
  return NOERROR;
}

// Saves the queue messages the batch's notes keep in memory, in one transaction. A note not
// to be marked has its message dropped instead; on a failure none is saved.
QSTATUS save_unsaved(OCTaskState* ts) {
  std::vector<WQMSG*> msgs;
  for (OCConvertedNote& n : ts->converted) {
    for (WQMSG& msg : n.unsaved) {
      if (n.note == 0) {
        WQOutbDiscardMessage(&msg);
      } else {
        msgs.push_back(&msg);
      }
    }
  }
  if (msgs.empty()) return NOERROR;
  QSTATUS s = WQOutbSaveFinishedMessagesRelaxed(msgs.data(), static_cast<u32>(msgs.size()));
  if (s != NOERROR) return trace(ts, s, "WQOutbSaveFinishedMessagesRelaxed");
  for (OCConvertedNote& n : ts->converted) {
    for (const WQMSG& msg : n.unsaved) n.queueMsgs.push_back(msg.Info.State.NoteID);
    n.unsaved.clear();
  }
  return NOERROR;
}

QSTATUS release_batch(OCTaskState* ts) {
  // 1. Every queue message of the batch on the disk.
  QSTATUS s = save_unsaved(ts);
  if (s != NOERROR) return s;
  s = QDBDbSync(ts->queue.hDB);
  if (s != NOERROR) return trace(ts, s, "QDBDbSync");
  // 2. The notes converted: from here a crash releases their copies at the next start.
  std::vector<const OCConvertedNote*> marked;
  s = mark_batch(ts, &marked);
  if (s != NOERROR) return s;
  // 3. Their copies released at once.
  std::vector<QDBNoteId> msgs;
  for (const OCConvertedNote* n : marked) {
    msgs.insert(msgs.end(), n->queueMsgs.begin(), n->queueMsgs.end());
  }
  if (!msgs.empty()) {
    s = stamp(ts->queue.hDB, msgs, WQMsgStatus, WQ_STATUS_OUTB_PENDING);
    if (s != NOERROR) return trace(ts, s, "QDBDbStampNotes");
  }
  for (std::size_t i = 0; s == NOERROR && i < marked.size(); ++i) {
    s = OCIPCIssueCnvMsgsPending(ts, false);
  }
  return s;
}

// The queue message's state block; false when it cannot be read (a copy not finished).
bool read_state(const WQMSGLIST* list, QDBNoteId id, msg_state_block_t* state) {
  WQMSG msg{};
  if (WQSOpenMsg(list, id, &msg) != NOERROR) return false;
  *state = msg.Info.State;
  WQSCloseMsg(&msg);
  return true;
}

// Whether a hidden copy is outxlat's finished copy of a note marked converted. Copies made by
// others (a relay is the SMTP side's; a clone being built has no recipients yet) never are.
bool copy_of_converted(OCTaskState* ts, const WQMSGLIST* list, QDBNoteId id,
                       std::map<QDBNoteId, bool>* converted) {
  msg_state_block_t state{};
  if (!read_state(list, id, &state) || state.wOriginator != WQ_ORIGINATOR_OUTXLAT ||
      state.wRecipients == 0 || state.SourceNoteID == QDB_NO_NOTE) {
    return false;
  }
  auto known = converted->find(state.SourceNoteID);
  if (known != converted->end()) return known->second;
  bool done = false;
  QDBNote note = 0;
  if (QDBNoteOpen(ts->smtpBox, state.SourceNoteID, 0, &note) == NOERROR) {
    i32 value = 0;
    done = QDBItemGetLong(note, OC_ITEM_STATE, &value) == NOERROR && value == 4;
    QDBNoteClose(note);
  }
  (*converted)[state.SourceNoteID] = done;
  return done;
}

}  // namespace

QSTATUS OCReleaseConvertedMsgs(OCTaskState* ts) {
  if (ts->converted.empty()) return NOERROR;
  QSTATUS s = release_batch(ts);
  // A failure leaves hidden copies for the leftover scan to delete or release.
  if (s != NOERROR) ts->leftoverScanNeeded = 1;
  for (OCConvertedNote& n : ts->converted) {
    for (WQMSG& msg : n.unsaved) WQOutbDiscardMessage(&msg);  // not saved: a failure came first
    if (n.note != 0) QDBNoteClose(n.note);
  }
  ts->converted.clear();
  ts->convertedBytes = 0;
  return s;
}

QSTATUS OCScanWQForBCCLeftMsgs(OCTaskState* ts) {
  WQMSGLIST list{};
  u16 count = 0;
  QSTATUS s = WQCreateMessageList(&ts->queue, OC_LEFTOVER_MAX, WQ_LIST_BY_FORMULA,
                                  OC_LEFTOVER_FORMULA, &list, &count);
  if (s == WQ_ERR_NO_MESSAGES) {
    ts->leftoverScanNeeded = 0;
    return NOERROR;
  }
  if (s != NOERROR) return s;
  std::map<QDBNoteId, bool> converted;
  std::vector<QDBNoteId> release;
  u16 i = 0;
  for (; i < count && OCMTAStatusUpdate(ts) == NOERROR; ++i) {
    const QDBNoteId id = WQGetMessageListEntry(&list, i);
    // Only this task's own leftovers: the other tasks that copy into the queue (inxlat's relay
    // copies, held until their inbound message is booked; housekeeping's notifications) keep
    // theirs at status 14 while they build them, and settle what their own crash left.
    msg_state_block_t state{};
    if (read_state(&list, id, &state) && state.wOriginator != WQ_ORIGINATOR_OUTXLAT) continue;
    if (copy_of_converted(ts, &list, id, &converted)) {
      release.push_back(id);
      continue;
    }
    s = QDBNoteDelete(ts->queue.hDB, id, QDB_DELETE_NO_STUB);
    if (note_gone(s)) s = NOERROR;
    if (s != NOERROR) {
      WQFreeMessageList(&list);
      return trace(ts, s, "QDBNoteDelete");
    }
  }
  WQFreeMessageList(&list);
  if (!release.empty()) {
    s = stamp(ts->queue.hDB, release, WQMsgStatus, WQ_STATUS_OUTB_PENDING);
    if (s != NOERROR) return trace(ts, s, "QDBDbStampNotes");
  }
  if (i == count) ts->leftoverScanNeeded = 0;  // a quit stopped it short: the next start goes on
  return NOERROR;
}
