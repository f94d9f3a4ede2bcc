// Copies of a queue message, in the same queue or into another one.
#include <cstring>

#include "mta/wq/wq_internal.h"
#include "platform/arena/arena.h"

using namespace wq;

namespace {

constexpr const char* kWhere = "WQSCloneMsgStore()";

// The note to copy from: a private copy of the source's open note, or the stored note.
QSTATUS copy_source_note(const WQMSG* src, QDBNote* retnote) {
  if (src->hNote != 0) return QDBNoteCopy(src->hNote, retnote);
  if (src->Info.State.NoteID == QDB_NO_NOTE) {
    return Fail(ERR_WQ_NOT_OPEN, kWhere, "the source message is neither open nor stored");
  }
  return QDBNoteOpen(src->Queue.hDB, src->Info.State.NoteID, 0, retnote);
}

// Makes the copy a new note of the destination database.
QSTATUS retarget(QDBNote note, QDBDatabase db) {
  QDBNoteIdentity oid{};
  QSTATUS st = QDBDbNewIdentity(db, &oid);
  const QDBNoteId none = QDB_NO_NOTE;
  if (st == NOERROR) st = QDBNoteSetInfo(note, QDB_NOTE_IDENTITY, &oid);
  if (st == NOERROR) st = QDBNoteSetInfo(note, QDB_NOTE_ID, &none);
  if (st == NOERROR) st = QDBNoteSetInfo(note, QDB_NOTE_DATABASE, &db);
  return st;
}

// Keeping recipients: the source's lists and records, from memory while it is being written,
// else from its stored items; the last list becomes the list being written.
QSTATUS keep_recipients(const WQMSG* src, WQMSG* dst) {
  const bool written = src->pListCopies == nullptr && src->hRecipList != MEMID_NONE;
  const bool outbound = dst->Info.wStoreType == WQS_STORE_OUTBOUND;
  const bool srcOutbound = src->Info.wStoreType == WQS_STORE_OUTBOUND;
  QSTATUS st = NOERROR;
  if (written) {
    st = CopyBlock(src->hRecipList, WQ_MEM_RECIPLIST, &dst->hRecipList, kWhere);
    dst->dwRecipListSize = src->dwRecipListSize;
    MEMID records = MEMID_NONE;
    if (st == NOERROR)
      st = CopyBlock(src->pRecipData->handle, WQ_MEM_RECIPDATA_LOADED, &records, kWhere);
    if (st == NOERROR) {
      dst->pRecipData = static_cast<DARRAY*>(OSLockObject(records));
      dst->pRecipData->handle = records;
    }
    if (st == NOERROR && outbound && srcOutbound) {
      st = CopyBlock(src->hNHEList, WQ_MEM_RECIPLIST, &dst->hNHEList, kWhere);
      dst->dwNHEListSize = src->dwNHEListSize;
      if (st == NOERROR) st = CopyBlock(src->hPOList, WQ_MEM_RECIPLIST, &dst->hPOList, kWhere);
      dst->dwPOListSize = src->dwPOListSize;
    }
  } else {
    char name[32];
    RecipItemName(name, sizeof name, dst->Info.wRecipItems - 1u);
    u16 count = 0;
    st = LoadList(dst->hNote, name, WQ_MEM_RECIPLIST, &dst->hRecipList, &dst->dwRecipListSize,
                  &count, kWhere);
    if (st == NOERROR) {
      st = LoadArray(dst->hNote, WQSRecipData, WQ_MEM_RECIPDATA_LOADED, sizeof(WQSRECIPDATA),
                     &dst->pRecipData, kWhere);
    }
    if (st == NOERROR && outbound && srcOutbound) {
      st = LoadList(dst->hNote, WQSNHE, WQ_MEM_RECIPLIST, &dst->hNHEList, &dst->dwNHEListSize,
                    &count, kWhere);
      if (st == NOERROR) {
        st = LoadList(dst->hNote, WQSPO, WQ_MEM_RECIPLIST, &dst->hPOList, &dst->dwPOListSize,
                      &count, kWhere);
      }
    }
    if (st == ERR_NO_SUCH_ITEM)
      st = Fail(st, kWhere, "a recipient item of the source is missing");
  }
  if (st == NOERROR && outbound && !srcOutbound) {
    st = NewList(&dst->hNHEList, &dst->dwNHEListSize, kWhere);
    if (st == NOERROR) st = NewList(&dst->hPOList, &dst->dwPOListSize, kWhere);
  }
  return st;
}

QSTATUS drop_recipients(WQMSG* dst) {
  dst->Info.State.wRecipients = 0;
  QSTATUS st = NOERROR;
  // Every stored list goes, however many the source counted.
  for (u32 n = 0; st == NOERROR; ++n) {
    char name[32];
    RecipItemName(name, sizeof name, n);
    st = QDBItemDelete(dst->hNote, name);
  }
  st = st == ERR_NO_SUCH_ITEM ? NOERROR : st;
  dst->Info.wRecipItems = 1;
  for (const char* item : {WQSRecipData, WQSNHE, WQSPO}) {
    if (st == NOERROR) st = DeleteItem(dst->hNote, item);
  }
  if (st == NOERROR) st = NewList(&dst->hRecipList, &dst->dwRecipListSize, kWhere);
  if (st != NOERROR) return st;
  dst->pRecipData = DACreate(WQ_MEM_RECIPDATA_CLONE, sizeof(WQSRECIPDATA), 50);
  if (dst->pRecipData == nullptr) return Fail(WQ_ERR_STORE, kWhere, "no memory for records");
  if (dst->Info.wStoreType == WQS_STORE_OUTBOUND) {
    st = NewList(&dst->hNHEList, &dst->dwNHEListSize, kWhere);
    if (st == NOERROR) st = NewList(&dst->hPOList, &dst->dwPOListSize, kWhere);
  }
  return st;
}

}  // namespace

void wq::DropCopy(WQMSG* msg) {
  const QDBNoteId id = msg->Info.State.NoteID;
  const QDBDatabase db = msg->Queue.hDB;
  WQSFreeMsgStore(msg);
  if (id != QDB_NO_NOTE) QDBNoteDelete(db, id, QDB_DELETE_NO_STUB);
}

namespace {

// stored_at_once: the copy is stored hidden at once and has its note id; else it is a new
// note in memory only, stored first by its close (nothing of it is in the database before).
QSTATUS clone_store(const WQMSG* src, WQMSG* dst, u16 fKeepRecips, u16 storeType,
                    const WQQUEUE* dstQueue, u16 flags, bool stored_at_once) {
  if (src == nullptr || dst == nullptr || dstQueue == nullptr ||
      (storeType != WQS_STORE_INBOUND && storeType != WQS_STORE_OUTBOUND)) {
    return Fail(ERR_BAD_ARGUMENT, kWhere, "no source, copy or queue, or an unknown store type");
  }
  std::memset(dst, 0, sizeof *dst);
  QDBNote note = 0;
  QSTATUS st = copy_source_note(src, &note);
  if (st != NOERROR) return st;
  st = retarget(note, dstQueue->hDB);
  if (st != NOERROR) {
    QDBNoteClose(note);
    return st;
  }
  dst->Queue = *dstQueue;
  dst->hNote = note;
  dst->Info = src->Info;
  dst->Info.State.NoteID = QDB_NO_NOTE;
  dst->Info.wAttachInfo = 0;
  if (storeType != src->Info.wStoreType) {
    dst->Info.wStoreType = storeType;
    fKeepRecips = 0;
  }
  st = DeleteItem(note, WQSMsgInfo);
  if (st == NOERROR) st = DeleteItem(note, WQSAttachInfo);
  if (st == NOERROR) st = fKeepRecips == 1 ? keep_recipients(src, dst) : drop_recipients(dst);
  if (st == NOERROR && !stored_at_once) {
    // Saved once, whole, by its close. The source's objects are copied then, so the source
    // stays open and unchanged until the copy is closed (its only user, inxlat, does so).
    return WQSSetDWORD(dst, 1, WQMsgStatus, WQ_STATUS_BUILDING);
  }
  // Stored at once, hidden from every task until it is saved with its own status: the copy
  // then owns its blocks (the source may go meanwhile) and has its note id.
  if (st == NOERROR) st = WQSSetDWORD(dst, 1, WQMsgStatus, WQ_STATUS_BUILDING);
  if (st == NOERROR) st = WriteStoreItems(dst, kWhere);
  if (st == NOERROR) st = QDBNoteUpdate(note, flags);
  if (st == NOERROR) st = QDBNoteGetInfo(note, QDB_NOTE_ID, &dst->Info.State.NoteID);
  if (st != NOERROR) WQSFreeMsgStore(dst);
  return st;
}

}  // namespace

QSTATUS WQSCloneMsgStore(const WQMSG* src, WQMSG* dst, u16 fKeepRecips, u16 storeType,
                        const WQQUEUE* dstQueue) {
  return clone_store(src, dst, fKeepRecips, storeType, dstQueue, 0, true);
}

QSTATUS WQSCloneMsgStoreRelaxed(const WQMSG* src, WQMSG* dst, u16 fKeepRecips, u16 storeType,
                               const WQQUEUE* dstQueue) {
  return clone_store(src, dst, fKeepRecips, storeType, dstQueue, QDB_STORE_RELAXED, true);
}

QSTATUS WQSCloneMsgUnstored(const WQMSG* src, WQMSG* dst, u16 fKeepRecips, u16 storeType,
                           const WQQUEUE* dstQueue) {
  return clone_store(src, dst, fKeepRecips, storeType, dstQueue, QDB_STORE_RELAXED, false);
}
