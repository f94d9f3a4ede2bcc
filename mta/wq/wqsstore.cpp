// Writing a queue message: a new note with an empty store, recipients gathered in memory,
// and the save that writes the store items and stores the note in one transaction.
#include <cstring>
#include <vector>

#include "mta/wq/wq_internal.h"
#include "platform/arena/arena.h"
#include "platform/env/env.h"

using namespace wq;

namespace {

constexpr u32 kRecordGrowth = 50;

// Adds an entry at the end of a list being written.
QSTATUS add_entry(MEMID list, u32* size, const char* text, u16 length, const char* where) {
  // The present number of entries serves as the index of the new one, which puts it at the end.
  u16 count = 0;
  QSTATUS st = ListCount(list, *size, &count, where);
  if (st != NOERROR) return st;
  return ListAddEntry(list, FALSE, size, count, text == nullptr ? "" : text, length);
}

QSTATUS add_record(WQMSG* msg, const WQSRECIPDATA* data, const char* where) {
  // The array is passed by the address of its pointer, so pointers into it should not be kept
  // across this call.
  if (msg->pRecipData == nullptr || DAAddEntry(&msg->pRecipData, data) == 0) {
    return Fail(WQ_ERR_STORE, where, "the recipient records cannot grow");
  }
  return NOERROR;
}

// Undoes the last successful add_record() by turning the entry back into a free slot. It must not
// be called on an empty array.
void drop_last_record(WQMSG* msg) {
  --msg->pRecipData->count;
  ++msg->pRecipData->free_slots;
}

QSTATUS append_list(QDBNote note, const char* name, MEMID list, u32 size) {
  // The delete makes a repeated save replace the item. On a first save there is nothing to delete,
  // and that must not count as an error here.
  QSTATUS st = DeleteItem(note, name);
  if (st != NOERROR) return st;
  return QDBItemAppend(note, 0, name, QDB_TYPE_TEXT_LIST, OSLockObject(list), size);
}

// The recipient lists and records must hold one entry per recipient counted: a note whose
// items disagree would be refused by every reader, so it is never written.
QSTATUS check_recipients(WQMSG* msg, const char* where) {
  const u32 recipients = msg->Info.State.wRecipients;
  const char* disagree = "the recipient lists and records of the message disagree";
  if (DAGetCount(msg->pRecipData) != recipients) return Fail(WQ_ERR_CORRUPT, where, disagree);
  u16 count = 0;
  QSTATUS st = ListCount(msg->hRecipList, msg->dwRecipListSize, &count, where);
  if (st != NOERROR) return st;
  // The sum over several lists is held in 32 bits, as each list's count is only 16 bits wide.
  u32 listed = count;
  // The lists before the current one are items already.
  for (u16 n = 0; n + 1 < msg->Info.wRecipItems; ++n) {
    char name[32];
    RecipItemName(name, sizeof name, n);
    MEMID copy = MEMID_NONE;
    u32 size = 0;
    st = LoadList(msg->hNote, name, WQ_MEM_RECIPLIST_COPY, &copy, &size, &count, where);
    // The copy is freed before the status is looked at, so a failed load takes the same path.
    FreeBlock(&copy);
    if (st != NOERROR) return Fail(st, where, disagree);
    listed += count;
  }
  if (listed != recipients) return Fail(WQ_ERR_CORRUPT, where, disagree);
  // Outbound messages also carry a next hop and a PO entry for each recipient. This is where an
  // append that failed halfway through its lists is caught.
  if (msg->Info.wStoreType == WQS_STORE_OUTBOUND) {
    u16 nhe = 0;
    u16 po = 0;
    st = ListCount(msg->hNHEList, msg->dwNHEListSize, &nhe, where);
    if (st == NOERROR) st = ListCount(msg->hPOList, msg->dwPOListSize, &po, where);
    if (st != NOERROR) return st;
    if (nhe != recipients || po != recipients) return Fail(WQ_ERR_CORRUPT, where, disagree);
  }
  return NOERROR;
}

}  // namespace

namespace wq {

// Checks the whole message before it writes the first item, so a refusal up to that point leaves
// the note's items as they were. The note itself is not stored here: close_and_save() or
// WQSSaveFinishedMsgs() does that afterwards.
QSTATUS WriteStoreItems(WQMSG* msg, const char* where) {
  if (msg->hRecipList == MEMID_NONE || msg->pRecipData == nullptr ||
      (msg->Info.wStoreType == WQS_STORE_OUTBOUND &&
       (msg->hNHEList == MEMID_NONE || msg->hPOList == MEMID_NONE))) {
    return Fail(ERR_WQ_NOT_OPEN, where, "the message is not open for writing");
  }
  for (const WQSDATASTREAM& s : msg->Streams) {
    if (s.hBuffer != MEMID_NONE) {
      return Fail(ERR_WQ_STREAM_STATE, where, "a data stream is still open for writing");
    }
  }
  QSTATUS st = check_recipients(msg, where);
  // The size is what the stored streams hold, whatever was counted while writing.
  u32 size = 0;
  for (const char* stream : {WQPreHeader, WQBodyHeader, WQBody}) {
    u32 total = 0;
    if (st == NOERROR) st = StoredStreamTotal(msg->hNote, stream, &total);
    // The sum is tested in 64 bits before it is added in 32: 0xFFFFFFF0 plus 0x20 gives
    // 0x100000010 and is refused instead of becoming 0x10.
    if (st == NOERROR && std::uint64_t{size} + total > 0xFFFFFFFFull) {
      st = Fail(ERR_WQ_STREAM_TOO_LONG, where, "the message would pass 4 GB");
    }
    size += total;
  }
  if (st != NOERROR) return st;
  // Set before WQSWriteMsgInfo() so that the information it writes can carry the final size.
  msg->Info.State.dwMsgSize = size;
  // Each item is deleted before it is written, so that saving again writes it once.
  st = WQSWriteMsgInfo(msg);
  char name[32];
  // Item numbers start at 0, so the list in memory takes the number wRecipItems - 1. The earlier
  // ones were written when they filled up.
  RecipItemName(name, sizeof name, msg->Info.wRecipItems - 1u);
  if (st == NOERROR) st = append_list(msg->hNote, name, msg->hRecipList, msg->dwRecipListSize);
  if (st == NOERROR) st = DeleteItem(msg->hNote, WQSRecipData);
  if (st == NOERROR) {
    st = WQSWriteArrayItem(msg->hNote, msg->pRecipData, WQSRecipData, sizeof WQSRecipData,
                           WQS_FORMAT_RECIPDATA, sizeof WQS_FORMAT_RECIPDATA - 1);
  }
  if (st == NOERROR && msg->Info.wStoreType == WQS_STORE_OUTBOUND) {
    st = append_list(msg->hNote, WQSNHE, msg->hNHEList, msg->dwNHEListSize);
    if (st == NOERROR) st = append_list(msg->hNote, WQSPO, msg->hPOList, msg->dwPOListSize);
  }
  // With wAttachInfo at 0 the item is left alone. Otherwise the old one is deleted even when there
  // is no array to replace it.
  if (st == NOERROR && msg->Info.wAttachInfo != 0) {
    st = DeleteItem(msg->hNote, WQSAttachInfo);
    if (st == NOERROR && msg->pAttachInfo != nullptr) {
      st = WQSWriteArrayItem(msg->hNote, msg->pAttachInfo, WQSAttachInfo, sizeof WQSAttachInfo,
                             WQS_FORMAT_ATTACHINFO, sizeof WQS_FORMAT_ATTACHINFO - 1);
    }
  }
  return st;
}

}  // namespace wq

QSTATUS WQSInitMsgStore(const WQQUEUE* queue, u16 storeType, WQMSG* msg) {
  const char* where = "WQSInitMsgStore()";
  if (queue == nullptr || msg == nullptr ||
      (storeType != WQS_STORE_INBOUND && storeType != WQS_STORE_OUTBOUND)) {
    return Fail(ERR_BAD_ARGUMENT, where, "no queue or message, or an unknown store type");
  }
  // The structure is cleared without releasing anything, so a message that still holds a note or
  // memory must be freed before it is passed here.
  std::memset(msg, 0, sizeof *msg);
  msg->Queue = *queue;
  SetInfoHead(&msg->Info);
  msg->Info.dwStoreVersion = WQS_STORE_VERSION;
  msg->Info.wStoreType = storeType;
  // The count includes the list still in memory, so it starts at 1 and that list's item number is
  // 0.
  msg->Info.wRecipItems = 1;
  QSTATUS st = QDBNoteCreate(queue->hDB, &msg->hNote);
  if (st != NOERROR) {
    msg->hNote = 0;
    return st;
  }
  st = WQSAddDWORD(msg, 0, WQVerWQS, WQS_STORE_VERSION);
  if (st == NOERROR) st = NewList(&msg->hRecipList, &msg->dwRecipListSize, where);
  if (st == NOERROR) {
    msg->pRecipData = DACreate(WQ_MEM_RECIPDATA, sizeof(WQSRECIPDATA), kRecordGrowth);
    if (msg->pRecipData == nullptr)
      st = Fail(WQ_ERR_STORE, where, "no memory for recipient records");
  }
  if (st == NOERROR && storeType == WQS_STORE_OUTBOUND) {
    st = NewList(&msg->hNHEList, &msg->dwNHEListSize, where);
    if (st == NOERROR) st = NewList(&msg->hPOList, &msg->dwPOListSize, where);
  }
  // Whatever was created before the failure, the note included, is released here; the caller gets
  // back a message that is not open.
  if (st != NOERROR) WQSFreeMsgStore(msg);
  return st;
}

// The common entry for both store types: it checks the arguments, lets the append for the type do
// the work, and counts the recipient only if that succeeded.
QSTATUS WQSAppendRecipient(WQMSG* msg, const WQSRECIPIENT* recip) {
  const char* where = "WQSAppendRecipient()";
  if (!IsOpen(msg) || msg->hRecipList == MEMID_NONE) {
    return Fail(ERR_WQ_NOT_OPEN, where, "the message is not open for writing");
  }
  if (recip == nullptr || (recip->pAddress == nullptr && recip->wAddressLength != 0)) {
    return Fail(ERR_BAD_ARGUMENT, where, "no recipient");
  }
  // The count is compared with its 16-bit limit before anything is added; one more would wrap it
  // to 0.
  if (msg->Info.State.wRecipients == 0xFFFF) {
    return Fail(ERR_WQ_TOO_MANY_RECIPIENTS, where, "the message holds 65535 recipients");
  }
  QSTATUS st = msg->Info.wStoreType == WQS_STORE_INBOUND ? WQSAppendInbRecipient(msg, recip)
                                                        : WQSAppendOutbRecipient(msg, recip);
  if (st != NOERROR) return st;
  msg->fChanged = 1;
  ++msg->Info.State.wRecipients;
  return NOERROR;
}

// Adds the record and the address but does not count the recipient. WQSAppendRecipient() does
// that, and without it check_recipients() would refuse the message at the save.
QSTATUS WQSAppendInbRecipient(WQMSG* msg, const WQSRECIPIENT* recip) {
  const char* where = "WQSAppendInbRecipient()";
  QSTATUS st = add_record(msg, &recip->Data, where);
  if (st != NOERROR) return st;
  u16 count = 0;
  st = ListCount(msg->hRecipList, msg->dwRecipListSize, &count, where);
  // Were the limit 1000, a list of 980 bytes would not take an address of 30, and a new list would
  // begin. An empty list takes its first address whatever the length, as splitting would only
  // store an empty list.
  const bool next = count > 0 && msg->dwRecipListSize + recip->wAddressLength > WQS_RECIPLIST_LIMIT;
  if (st == NOERROR && next) {
    // The full list becomes WQSRecip<n>; a new one starts with this address.
    MEMID list = MEMID_NONE;
    u32 size = 0;
    char name[32];
    RecipItemName(name, sizeof name, msg->Info.wRecipItems - 1u);
    // The new list is completed before the full one is written to the note. If any of these steps
    // fails, the full list stays current and only the new one is freed.
    st = NewList(&list, &size, where);
    if (st == NOERROR) st = add_entry(list, &size, recip->pAddress, recip->wAddressLength, where);
    if (st == NOERROR) st = append_list(msg->hNote, name, msg->hRecipList, msg->dwRecipListSize);
    if (st != NOERROR) {
      FreeBlock(&list);
    } else {
      // The full list is in the note by now, so its memory can go. Raising the item count gives
      // the new list the next number.
      FreeBlock(&msg->hRecipList);
      msg->hRecipList = list;
      msg->dwRecipListSize = size;
      ++msg->Info.wRecipItems;
    }
  } else if (st == NOERROR) {
    st = add_entry(msg->hRecipList, &msg->dwRecipListSize, recip->pAddress, recip->wAddressLength,
                   where);
  }
  // The record went in first, so it is taken out again to keep the records in step with the
  // addresses.
  if (st != NOERROR) drop_last_record(msg);
  return st;
}

// Recipient n is entry n in the records and in all three lists, so each append must reach all
// four. Outbound lists are not split, and wRecipItems stays as it was.
QSTATUS WQSAppendOutbRecipient(WQMSG* msg, const WQSRECIPIENT* recip) {
  const char* where = "WQSAppendOutbRecipient()";
  if (msg->hNHEList == MEMID_NONE || msg->hPOList == MEMID_NONE) {
    return Fail(ERR_WQ_NOT_OPEN, where, "the message is not open for outbound recipients");
  }
  QSTATUS st = add_record(msg, &recip->Data, where);
  if (st != NOERROR) return st;
  st = add_entry(msg->hRecipList, &msg->dwRecipListSize, recip->pAddress, recip->wAddressLength,
                 where);
  // Only the record has been added so far, so removing it restores the message.
  if (st != NOERROR) {
    drop_last_record(msg);
    return st;
  }
  // A failure from here on leaves the lists uneven; the save refuses such a message.
  st = add_entry(msg->hNHEList, &msg->dwNHEListSize, recip->pNextHop, recip->wNextHopLength, where);
  if (st == NOERROR) {
    st = add_entry(msg->hPOList, &msg->dwPOListSize, recip->pPO, recip->wPOLength, where);
  }
  return st;
}

namespace {

// A stored message closed: the state block keeps its note id, nothing else stays open.
QSTATUS close_stored(WQMSG* msg) {
  // The id has to be read while the note is still open. It stays QDB_NO_NOTE if it cannot be had.
  QDBNoteId id = QDB_NO_NOTE;
  QDBNoteGetInfo(msg->hNote, QDB_NOTE_ID, &id);
  msg->Info.State.NoteID = id;
  QSTATUS st = ReleaseMessage(msg);
  // The note is closed even if releasing the message failed; the earlier error is the one
  // returned.
  const QSTATUS closed = QDBNoteClose(msg->hNote);
  msg->hNote = 0;
  return st != NOERROR ? st : closed;
}

QSTATUS close_and_save(WQMSG* msg, const char* where, u16 flags) {
  if (!IsOpen(msg)) return Fail(ERR_WQ_NOT_OPEN, where, "the message is not open");
  QSTATUS st = WriteStoreItems(msg, where);
  if (st == NOERROR) st = QDBNoteUpdate(msg->hNote, flags);
  // After a failed save the message is still open and keeps its memory, so the caller must release
  // it with WQSFreeMsgStore() or try again.
  if (st != NOERROR) {
    if (EnvGetNumber("KESTREL_DUMP_BADNOTES") != 0) MTADumpNoteItems(msg->hNote);
    return st;
  }
  st = close_stored(msg);
  // A moved message's source goes only now that its copy is stored, and on the disk.
  if (msg->SourceNoteID != QDB_NO_NOTE) {
    // A relaxed store may not have reached the disk yet. The sync comes before the delete, since a
    // crash between them could otherwise lose both the copy and the source. If the sync fails, the
    // source is kept.
    QSTATUS deleted = (flags & QDB_STORE_RELAXED) != 0 ? QDBDbSync(msg->Queue.hDB) : NOERROR;
    if (deleted == NOERROR)
      deleted = QDBNoteDelete(msg->hSourceDB, msg->SourceNoteID, QDB_DELETE_NO_STUB);
    // A source that is already gone is the result wanted, so it counts as success.
    if (deleted == ERR_INVALID_NOTE || deleted == ERR_DELETED_NOTE) deleted = NOERROR;
    msg->hSourceDB = QDB_NONE;
    msg->SourceNoteID = QDB_NO_NOTE;
    // An error from closing the message takes precedence over one from the delete. The delete is
    // tried in either case, because the copy has been stored.
    if (st == NOERROR) st = deleted;
  }
  return st;
}

}  // namespace

QSTATUS WQSCloseAndSaveMsg(WQMSG* msg) { return close_and_save(msg, "WQSCloseAndSaveMsg()", 0); }

QSTATUS WQSCloseAndSaveMsgRelaxed(WQMSG* msg) {
  return close_and_save(msg, "WQSCloseAndSaveMsgRelaxed()", QDB_STORE_RELAXED);
}

// First half of a batch save: the items are written, but the note stays open and unstored until
// WQSSaveFinishedMsgs(). Moves are refused because the batch has no step that deletes a source
// note.
QSTATUS WQSFinishMsgStore(WQMSG* msg) {
  const char* where = "WQSFinishMsgStore()";
  if (!IsOpen(msg)) return Fail(ERR_WQ_NOT_OPEN, where, "the message is not open");
  if (msg->SourceNoteID != QDB_NO_NOTE) {
    return Fail(ERR_BAD_ARGUMENT, where, "a moved message is saved on its own");
  }
  return WriteStoreItems(msg, where);
}

// Stores the notes of several messages in one call. It writes no items itself, so
// WQSFinishMsgStore() must have succeeded for each message first.
QSTATUS WQSSaveFinishedMsgs(WQMSG* const* msgs, u32 count, u16 flags) {
  const char* where = "WQSSaveFinishedMsgs()";
  if (count == 0) return NOERROR;
  if (msgs == nullptr) return Fail(ERR_BAD_ARGUMENT, where, "no messages");
  std::vector<QDBNote> notes;
  notes.reserve(count);
  for (u32 i = 0; i < count; ++i) {
    // All messages are checked before any is stored, so one bad entry leaves the whole batch open
    // and unchanged.
    if (msgs[i] == nullptr || !IsOpen(msgs[i]) || msgs[i]->SourceNoteID != QDB_NO_NOTE) {
      return Fail(ERR_BAD_ARGUMENT, where, "a message is not open, or is a move");
    }
    notes.push_back(msgs[i]->hNote);
  }
  QSTATUS st = QDBNoteUpdateSeveral(notes.data(), count, flags);
  // ERR_DB_NOT_DURABLE is handled as stored: the messages are closed, yet the caller still
  // receives that status. After any other error they all stay open and remain the caller's to
  // free.
  if (st != NOERROR && st != ERR_DB_NOT_DURABLE) return st;
  for (u32 i = 0; i < count; ++i) {
    const QSTATUS closed = close_stored(msgs[i]);
    // The first error is kept, and the loop goes on so that every message is closed.
    if (st == NOERROR) st = closed;
  }
  return st;
}

// Gives up a message without saving: the note is closed with no update, so changes not yet stored
// are dropped. A null message is accepted, and one without a note skips the close.
QSTATUS WQSFreeMsgStore(WQMSG* msg) {
  if (msg == nullptr) return NOERROR;
  QSTATUS st = ReleaseMessage(msg);
  for (WQSDATASTREAM& s : msg->Streams) s.fClosed = 0;
  if (msg->hNote != 0) {
    const QSTATUS closed = QDBNoteClose(msg->hNote);
    if (st == NOERROR) st = closed;
    msg->hNote = 0;
  }
  // A move that is not completed leaves its source where it is.
  msg->hSourceDB = QDB_NONE;
  msg->SourceNoteID = QDB_NO_NOTE;
  return st;
}
