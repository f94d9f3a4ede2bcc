// Reading a stored queue message: its information, recipient lists and records are copied
// into private blocks when it is opened, after every stored count has been checked against
// what is stored; then closing, updating or deleting it.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "mta/wq/wq_internal.h"
#include "platform/arena/arena.h"

using namespace wq;

namespace wq {

// Frees what one stream holds in memory and touches nothing in the note. hBlock may be the block
// WQSUseFirstBlock handed over, so from then on this is where it is freed. The results of the
// single frees are not reported.
void ReleaseStream(WQSDATASTREAM* s) {
  FreeBlock(&s->hBuffer);
  DestroyArray(&s->pBlockList);
  DestroyArray(&s->pLengths);
  FreeBlock(&s->hBlock);
}

// Shared by the failed open, WQSFreeMsgBuffers and WQSCloseMsg. It releases the private copies and
// the streams but leaves hNote, Queue and Info alone, so the note must be closed separately, and
// the queue handle can still be used after a close, as WQSDeleteMsg does.
QSTATUS ReleaseMessage(WQMSG* msg) {
  bool ok = FreeBlock(&msg->hRecipList);
  // The call stands left of && so that it runs even after an earlier refusal. With ok first, one
  // refused block would leave all later ones allocated.
  ok = FreeBlock(&msg->hNHEList) && ok;
  ok = FreeBlock(&msg->hPOList) && ok;
  // The blocks of the single lists are reachable only through the handles in this array, so they
  // are freed before the array itself is destroyed.
  if (msg->pListCopies != nullptr) {
    for (u32 n = 0; n < msg->pListCopies->count; ++n) {
      auto* copy = static_cast<WQSLISTCOPY*>(DAGetEntry(msg->pListCopies, static_cast<u16>(n)));
      ok = FreeBlock(&copy->hList) && ok;
    }
  }
  ok = DestroyArray(&msg->pListCopies) && ok;
  ok = DestroyArray(&msg->pRecipData) && ok;
  ok = DestroyArray(&msg->pAttachInfo) && ok;
  ok = DestroyArray(&msg->pPending) && ok;
  for (WQSDATASTREAM& s : msg->Streams) ReleaseStream(&s);
  // The sizes belong to the list blocks just freed and are cleared with them, so that no size
  // outlives its list.
  msg->dwRecipListSize = msg->dwNHEListSize = msg->dwPOListSize = 0;
  return ok ? NOERROR : Fail(WQ_ERR_STORE, "WQSFreeMsgBuffers()", "a memory block was refused");
}

}  // namespace wq

namespace {

QSTATUS corrupt(const char* what) { return Fail(WQ_ERR_CORRUPT, "WQSOpenMsg()", what); }

// WQSMsgInfo of either version into the version-4 image.
QSTATUS load_info(WQMSG* msg) {
  const char* where = "WQSOpenMsg()";
  QDBItemBlock value{};
  u32 length = 0;
  u16 type = 0;
  QSTATUS st = QDBItemInfo(msg->hNote, WQSMsgInfo, nullptr, &type, &value, &length);
  if (st != NOERROR) return Fail(st, where, "the note has no WQSMsgInfo");
  const auto* p = static_cast<const u8*>(OSLockBlock(value));
  if (p == nullptr) return Fail(WQ_ERR_STORE, where, "WQSMsgInfo cannot be locked");
  u32 version = 0;
  // This reads through msg->hNote, which open_note sets before it calls load_info. The version has
  // to be known before the length is judged, because the two layouts differ only by the four bytes
  // of dwStoreVersion.
  st = WQSGetDWORD(msg, WQVerWQS, &version);
  if (st != NOERROR) return Fail(st, where, "the store version WQVerWQS cannot be read");
  auto* image = reinterpret_cast<u8*>(&msg->Info);
  if (version == WQS_STORE_VERSION3) {
    // The item length includes the two-byte type word, so a version 3 value is 88 bytes in all and
    // a version 4 value 92. An exact match is required, which keeps the copies below inside the
    // value.
    if (type != QDB_TYPE_USER_DATA || length != 2 + WQS_MSGINFO3_SIZE) {
      return corrupt("WQSMsgInfo of store version 3 is not 86 bytes");
    }
    // Version 3 lacks dwStoreVersion, so the record is copied in two parts around that gap. Bytes
    // 0 to 31 go to the same place, and the remaining 86 - 32 = 54 bytes go to offset 36 of the
    // image, ending at 36 + 54 = 90, its full size.
    constexpr std::size_t kHead = offsetof(WQSMSGINFO, dwStoreVersion);
    std::memcpy(image, p + 2, kHead);
    std::memcpy(image + offsetof(WQSMSGINFO, wStoreType), p + 2 + kHead, WQS_MSGINFO3_SIZE - kHead);
  } else if (version == WQS_STORE_VERSION) {
    if (type != QDB_TYPE_USER_DATA || length != 2 + WQS_MSGINFO_SIZE) {
      return corrupt("WQSMsgInfo of store version 4 is not 90 bytes");
    }
    std::memcpy(image, p + 2, WQS_MSGINFO_SIZE);
  } else {
    char what[80];
    std::snprintf(what, sizeof what, "store version %lu is neither 3 nor 4",
                  static_cast<unsigned long>(version));
    return Fail(WQ_ERR_STORE, where, what);
  }
  // Fills the gap left by a version 3 record. For version 4 it replaces the number stored inside
  // WQSMsgInfo, so the item WQVerWQS decides. WQSUseFirstBlock later tests this field to tell the
  // two formats apart.
  msg->Info.dwStoreVersion = version;
  const u16 storeType = msg->Info.wStoreType;
  if (storeType != WQS_STORE_INBOUND && storeType != WQS_STORE_OUTBOUND) {
    return corrupt("the store type is neither inbound nor outbound");
  }
  // At least one list must exist, even for a message without recipients. An outbound message has
  // exactly one, which is why WQSGetOutbRecipient may look at list copy 0 alone, while an inbound
  // one may be spread over several.
  if (msg->Info.wRecipItems == 0 ||
      (storeType == WQS_STORE_OUTBOUND && msg->Info.wRecipItems != 1)) {
    return corrupt("the number of recipient lists does not fit the store type");
  }
  return NOERROR;
}

// The recipient records, the lists and, outbound, WQSNHE and WQSPO; each must hold exactly
// one entry per recipient counted in the state block.
QSTATUS load_recipients(WQMSG* msg) {
  const char* where = "WQSOpenMsg()";
  const u16 recipients = msg->Info.State.wRecipients;
  QSTATUS st = LoadArray(msg->hNote, WQSRecipData, WQ_MEM_RECIPDATA_COPY, sizeof(WQSRECIPDATA),
                        &msg->pRecipData, where);
  if (st == ERR_NO_SUCH_ITEM) return Fail(WQ_ERR_STORE, where, "the note has no WQSRecipData");
  if (st != NOERROR) return st;
  // The getters check an index against this array only. Because the records and the lists are both
  // compared with wRecipients here, an index that passes that check also has its entry in the
  // lists.
  if (msg->pRecipData->count != recipients) {
    return corrupt("WQSRecipData holds another number of records than the message has recipients");
  }
  const u16 items = msg->Info.wRecipItems;
  msg->pListCopies = DACreate(WQ_MEM_LIST_COPIES, sizeof(WQSLISTCOPY), items);
  if (msg->pListCopies == nullptr) return Fail(WQ_ERR_STORE, where, "no memory for list copies");
  // Kept in 32 bits because the sum of several 16-bit counts can exceed 65535. Even 65535 lists of
  // 65535 entries give 4294836225, which still fits, so a wrapped sum cannot match wRecipients by
  // accident.
  u32 listed = 0;
  for (u16 n = 0; n < items; ++n) {
    char name[32];
    RecipItemName(name, sizeof name, n);
    WQSLISTCOPY copy{};
    u16 count = 0;
    st =
        LoadList(msg->hNote, name, WQ_MEM_RECIPLIST_COPY, &copy.hList, &copy.dwSize, &count, where);
    if (st == ERR_NO_SUCH_ITEM) st = Fail(st, where, "a recipient list WQSRecip<n> is missing");
    if (st != NOERROR) return st;
    // Once the entry is in the array, ReleaseMessage finds the block there and frees it. When the
    // array cannot grow, the handle is known only to this local copy and must be freed here.
    // Failures elsewhere in this function need no cleanup of their own, since open_note releases
    // the whole message.
    if (DAAddEntry(&msg->pListCopies, &copy) == 0) {
      FreeBlock(&copy.hList);
      return Fail(WQ_ERR_STORE, where, "the list copies cannot grow");
    }
    listed += count;
  }
  if (listed != recipients) {
    return corrupt(
        "the recipient lists hold another number of entries than the message has recipients");
  }
  if (msg->Info.wStoreType == WQS_STORE_OUTBOUND) {
    // The four arrays run in parallel: position 0 describes WQSNHE and position 1 WQSPO. A change
    // to the order of one has to be made in all of them.
    const char* names[] = {WQSNHE, WQSPO};
    MEMID* lists[] = {&msg->hNHEList, &msg->hPOList};
    u32* sizes[] = {&msg->dwNHEListSize, &msg->dwPOListSize};
    const u16 types[] = {WQ_MEM_NHE_COPY, WQ_MEM_PO_COPY};
    for (int i = 0; i < 2; ++i) {
      u16 count = 0;
      st = LoadList(msg->hNote, names[i], types[i], lists[i], sizes[i], &count, where);
      if (st == ERR_NO_SUCH_ITEM) st = Fail(st, where, "WQSNHE or WQSPO is missing");
      if (st != NOERROR) return st;
      // Entry g of both lists belongs to recipient g, so a shorter or longer list would pair a
      // recipient with the wrong texts or with none.
      if (count != recipients)
        return corrupt("WQSNHE or WQSPO does not hold one entry per recipient");
    }
  }
  if (msg->Info.wAttachInfo != 0) {
    st = LoadArray(msg->hNote, WQSAttachInfo, WQ_MEM_ATTACHINFO_COPY, 0, &msg->pAttachInfo, where);
    if (st == ERR_NO_SUCH_ITEM) st = Fail(st, where, "the note has no WQSAttachInfo");
    if (st != NOERROR) return st;
  }
  return NOERROR;
}

// The common entry check of the recipient getters. A message being open is not enough: its records
// must be loaded too, and the index must lie below their count, so with 5 records the indexes 0 to
// 4 pass.
QSTATUS need_read(WQMSG* msg, u16 index, const char* where) {
  if (!IsOpen(msg) || msg->pRecipData == nullptr) {
    return Fail(ERR_WQ_NOT_OPEN, where, "the message is not open");
  }
  if (index >= msg->pRecipData->count) {
    return Fail(ERR_WQ_RECIPIENT_INDEX, where, "there is no recipient of that index");
  }
  return NOERROR;
}

// The entry number counts within this one list, not within the message. A missing entry is
// reported as corruption rather than as a bad index, because need_read has already accepted the
// recipient.
QSTATUS list_text(MEMID list, u32 size, u16 entry, const char** rettext, u16* retlength,
                 const char* where) {
  const void* p = OSLockObject(list);
  if (p == nullptr || ListGetText(p, FALSE, size, entry, rettext, retlength) != NOERROR) {
    return Fail(WQ_ERR_CORRUPT, where, "a recipient list has no entry for the recipient");
  }
  return NOERROR;
}

}  // namespace

namespace {

// The rest of an open once the note is: its information and recipients.
QSTATUS open_note(const WQMSGLIST* list, QDBNoteId id, QDBNote note, WQMSG* msg) {
  // The handle and queue are set first because both loaders read the items through msg->hNote.
  // From here on this function owns the note: on a failure it releases the buffers, closes the
  // note and clears the handle, so a caller has nothing to undo.
  msg->hNote = note;
  msg->Queue = list->Queue;
  QSTATUS st = load_info(msg);
  if (st == NOERROR) st = load_recipients(msg);
  if (st != NOERROR) {
    ReleaseMessage(msg);
    QDBNoteClose(note);
    msg->hNote = 0;
    return st;
  }
  msg->fChanged = 0;
  // This must follow load_info, which copies the stored state block over the whole image,
  // including whatever note id was stored in it. Set earlier, the id would be overwritten, and
  // WQSDeleteMsg would delete by the wrong one.
  msg->Info.State.NoteID = id;
  return NOERROR;
}

// Turns a list position into a note id for both ways of opening by index. An empty list is refused
// before its block is locked, since no index is below a count of 0.
QSTATUS note_id_at(const WQMSGLIST* list, u16 index, QDBNoteId* retid) {
  if (list == nullptr || index >= list->wCount || list->hIds == MEMID_NONE) {
    return Fail(ERR_WQ_LIST_INDEX, "WQSOpenMsgByIndex()", "the list has no entry of that index");
  }
  const auto* ids = static_cast<const QDBNoteId*>(OSLockObject(list->hIds));
  if (ids == nullptr) return Fail(WQ_ERR_STORE, "WQSOpenMsgByIndex()", "the list cannot be locked");
  *retid = ids[index];
  return NOERROR;
}

}  // namespace

// The list supplies only the queue; the id need not be one of its entries.
QSTATUS WQSOpenMsg(const WQMSGLIST* list, QDBNoteId id, WQMSG* msg) {
  if (list == nullptr || msg == nullptr) {
    return Fail(ERR_BAD_ARGUMENT, "WQSOpenMsg()", "no list or no message");
  }
  // Clearing drops every handle the structure held without freeing it, so a message that is still
  // open would lose its note and its blocks here.
  std::memset(msg, 0, sizeof *msg);
  QDBNote note = 0;
  QSTATUS st = QDBNoteOpen(list->Queue.hDB, id, 0, &note);
  return st != NOERROR ? st : open_note(list, id, note, msg);
}

QSTATUS WQSOpenMsgByIndexWithFirstBlock(const WQMSGLIST* list, u16 index, WQMSG* msg,
                                        const char* stream, MEMID* retblock, u32* retsize,
                                        u32* retfilesize) {
  *retblock = MEMID_NONE;
  *retsize = *retfilesize = 0;
  // The three results are already empty at this point, so each early return leaves the caller with
  // no block to free.
  if (msg == nullptr || stream == nullptr) {
    return Fail(ERR_BAD_ARGUMENT, "WQSOpenMsg()", "no message or no stream");
  }
  QDBNoteId id = 0;
  QSTATUS st = note_id_at(list, index, &id);
  if (st != NOERROR) return st;
  std::memset(msg, 0, sizeof *msg);
  char name[kItemNameSize];
  BlockName(name, sizeof name, stream, 0);
  // Read into private memory first: a shared block of the bytes' own size follows.
  std::unique_ptr<u8[]> bytes(new (std::nothrow) u8[WQS_FIRST_BLOCK_READ]);
  // Checked before the note is opened, so this failure has nothing to close.
  if (bytes == nullptr) return Fail(WQ_ERR_STORE, "WQSOpenMsg()", "no memory for a stream block");
  QDBNote note = 0;
  st = QDBNoteOpenWithFile(list->Queue.hDB, id, name, bytes.get(), WQS_FIRST_BLOCK_READ, retsize,
                           retfilesize, &note);
  if (st == NOERROR) st = open_note(list, id, note, msg);
  MEMID block = MEMID_NONE;
  // Two outcomes share this exit. If the open failed, st carries its status. If the open succeeded
  // but the block was absent, too large or could not be allocated, st is still NOERROR and the
  // message stays open: the early block only saves a later read.
  if (st != NOERROR || *retsize == 0 || *retsize > WQS_FIRST_BLOCK_READ ||
      OSMemAlloc(WQ_MEM_ITEM_READ, *retsize, &block) != NOERROR) {
    // Without it the stream reads the block itself, as for any other.
    *retsize = *retfilesize = 0;
    return st;
  }
  std::memcpy(OSLockObject(block), bytes.get(), *retsize);
  *retblock = block;
  return NOERROR;
}

// Ownership of *block ends here in either case: it goes to the stream or is freed. A call with
// MEMID_NONE does nothing, so the result of the open can be passed on unchecked.
void WQSUseFirstBlock(WQMSG* msg, WQSDATASTREAM* stream, MEMID* block, u32 size, u32 filesize) {
  if (*block == MEMID_NONE) return;
  // Version 3 keeps its blocks in items, read by the stream itself.
  const bool fits = msg != nullptr && stream != nullptr && stream->pLengths != nullptr &&
                    msg->Info.dwStoreVersion != WQS_STORE_VERSION3 &&
                    stream->pLengths->count >= 2 && stream->hBlock == MEMID_NONE;
  u32 listed = 0;
  if (fits) {
    // The length compared is the second 32-bit value behind the array header, hence the demand for
    // at least two entries. Copying the bytes avoids relying on the alignment of that position.
    std::memcpy(&listed, reinterpret_cast<const u8*>(stream->pLengths) + DARRAY_HEADER_SIZE + 4,
                sizeof listed);
  }
  // All three sizes must agree: the bytes read, the size in the $FILE record and the length in the
  // stream's own list. With 5000 bytes read but 5200 listed, the block is dropped.
  if (!fits || listed != size || filesize != size) {
    // The stream reads block 0 itself and reports what does not hold.
    FreeBlock(block);
    return;
  }
  // Clearing *block right after this leaves the stream as sole owner, so ReleaseStream frees it
  // once. The three fields that follow describe the loaded block as number 0, starting at stream
  // position 0.
  stream->hBlock = *block;
  *block = MEMID_NONE;
  stream->dwBlockNo = 0;
  stream->dwBlockStart = 0;
  stream->dwBlockLength = size;
}

QSTATUS WQSOpenMsgByIndex(const WQMSGLIST* list, u16 index, WQMSG* msg) {
  QDBNoteId id = 0;
  QSTATUS st = note_id_at(list, index, &id);
  return st != NOERROR ? st : WQSOpenMsg(list, id, msg);
}

QSTATUS WQSFreeMsgBuffers(WQMSG* msg) { return msg == nullptr ? NOERROR : ReleaseMessage(msg); }

// The note is closed even when a buffer could not be released, and the first failure is the one
// returned. Clearing hNote keeps a second call from closing the same handle again, which
// WQSSaveAndCloseMsgs may do after a failed close.
QSTATUS WQSCloseMsg(WQMSG* msg) {
  if (msg == nullptr) return NOERROR;
  QSTATUS st = ReleaseMessage(msg);
  if (msg->hNote != 0) {
    QSTATUS closed = QDBNoteClose(msg->hNote);
    if (st == NOERROR) st = closed;
    msg->hNote = 0;
  }
  return st;
}

QSTATUS WQSDeleteMsg(WQMSG* msg) {
  if (!IsOpen(msg)) return Fail(ERR_WQ_NOT_OPEN, "WQSDeleteMsg()", "the message is not open");
  // The note is closed before it is deleted, so its id is taken from the state block first. The
  // delete is tried even if the close reported a failure, and that earlier failure is then the
  // answer.
  const QDBNoteId id = msg->Info.State.NoteID;
  QSTATUS st = WQSCloseMsg(msg);
  QSTATUS deleted = QDBNoteDelete(msg->Queue.hDB, id, QDB_DELETE_NO_STUB);
  return st != NOERROR ? st : deleted;
}

namespace {

// WQSMsgInfo, WQSMsgSize and WQSRecipData written into the open note again.
QSTATUS write_state_items(WQMSG* msg, const char* where) {
  if (!IsOpen(msg) || msg->pRecipData == nullptr) {
    return Fail(ERR_WQ_NOT_OPEN, where, "the message is not open");
  }
  // These writes change only the open note; its stored form changes with the caller's
  // QDBNoteUpdate. Changes made through WQSGetRecipientData reach the note here, because the whole
  // record array is written, not single entries.
  QSTATUS st = WQSWriteMsgInfo(msg);
  if (st == NOERROR) {
    st = AppendUserData(msg->hNote, WQSRecipData, WQS_FORMAT_RECIPDATA, sizeof WQS_FORMAT_RECIPDATA - 1,
                        msg->pRecipData, DAGetSize(msg->pRecipData), true);
  }
  return st;
}

// Closes the message only after the store succeeded. On a failure it stays open with its changes
// in memory, and the caller must try again or close it.
QSTATUS store_and_close(WQMSG* msg, bool count_attempt, const char* where, u16 note_flags = 0) {
  if (!IsOpen(msg) || msg->pRecipData == nullptr) {
    return Fail(ERR_WQ_NOT_OPEN, where, "the message is not open");
  }
  const u16 retries = msg->Info.State.wRetriesLeft;
  // The counter is unsigned 16-bit, so 0 must stay 0: lowering it once more would give 65535
  // retries. A value of 3 is stored as 2.
  if (count_attempt && retries > 0) msg->Info.State.wRetriesLeft = static_cast<u16>(retries - 1);
  QSTATUS st = write_state_items(msg, where);
  if (st == NOERROR) st = QDBNoteUpdate(msg->hNote, note_flags);
  if (st != NOERROR) {
    msg->Info.State.wRetriesLeft = retries;  // trying again lowers them once only
    return st;
  }
  return WQSCloseMsg(msg);
}

}  // namespace

QSTATUS WQSUpdateAndCloseMsg(WQMSG* msg) {
  return store_and_close(msg, true, "WQSUpdateAndCloseMsg()");
}

QSTATUS WQSSaveAndCloseMsg(WQMSG* msg) { return store_and_close(msg, false, "WQSSaveAndCloseMsg()"); }

QSTATUS WQSSaveAndCloseMsgRelaxed(WQMSG* msg) {
  return store_and_close(msg, false, "WQSSaveAndCloseMsgRelaxed()", QDB_STORE_RELAXED);
}

QSTATUS WQSSaveAndCloseMsgs(WQMSG* msgs, u32 count, QBOOL relaxed, QSTATUS* retstatus) {
  const char* where = "WQSSaveAndCloseMsgs()";
  if (count == 0) return NOERROR;
  if (msgs == nullptr) return Fail(ERR_BAD_ARGUMENT, where, "no messages");
  QSTATUS ignored = NOERROR;
  // Lets the loops below record a status whether or not the caller gave an array. Without one,
  // every status goes into the same unused variable.
  auto status_of = [&](u32 i) -> QSTATUS& { return retstatus != nullptr ? retstatus[i] : ignored; };
  std::vector<QDBNote> notes;
  notes.reserve(count);
  QSTATUS st = NOERROR;
  // Stops at the first message whose items cannot be written. The notes gathered are then fewer
  // than count, but they are used only when all writes succeeded.
  for (u32 i = 0; st == NOERROR && i < count; ++i) {
    st = write_state_items(&msgs[i], where);
    notes.push_back(msgs[i].hNote);
  }
  // One transaction for all: each message's items are written again by its own store below
  // when this fails, which is harmless (they are deleted before they are written).
  const u16 flags = relaxed != FALSE ? QDB_STORE_RELAXED : 0;
  if (st == NOERROR) st = QDBNoteUpdateSeveral(notes.data(), count, flags);
  if (st == NOERROR) {
    // The store has already succeeded for all messages, so a status set here can only come from
    // closing. The remaining messages are still closed after a failure.
    for (u32 i = 0; i < count; ++i) {
      const QSTATUS closed = WQSCloseMsg(&msgs[i]);
      status_of(i) = closed;
      if (st == NOERROR) st = closed;
    }
    return st;
  }
  QSTATUS first = NOERROR;
  for (u32 i = 0; i < count; ++i) {
    // One message that cannot be stored makes the joint store fail for all, so each gets its own
    // transaction here and the others can still succeed. Those that succeed are closed by the call
    // itself.
    QSTATUS one = relaxed != FALSE ? WQSSaveAndCloseMsgRelaxed(&msgs[i]) : WQSSaveAndCloseMsg(&msgs[i]);
    // A failed store leaves its message open for another try, but this function promises that all
    // are closed, so the unsaved changes are given up here.
    if (one != NOERROR) WQSCloseMsg(&msgs[i]);
    status_of(i) = one;
    if (first == NOERROR) first = one;
  }
  return first;
}

namespace {

// Reads of a note that another writer stored meanwhile, before a store of transmitted
// recipients gives up (each writer holds the note for one short store only).
constexpr int kSentStoreAttempts = 8;

// State 3 and reason 0 in the records `indexes` of the note's WQSRecipData, in the item's
// value itself; *changed tells whether one was not so already.
QSTATUS mark_sent_in_place(QDBNote note, const u16* indexes, u32 count, bool* changed,
                           const char* where) {
  *changed = false;
  QDBItemBlock value{};
  u32 length = 0;
  u16 type = 0;
  QSTATUS st = QDBItemInfo(note, WQSRecipData, nullptr, &type, &value, &length);
  if (st == ERR_NO_SUCH_ITEM) return Fail(WQ_ERR_STORE, where, "the note has no WQSRecipData");
  if (st != NOERROR) return st;
  auto* p = static_cast<u8*>(OSLockBlock(value));
  if (p == nullptr) return Fail(WQ_ERR_STORE, where, "WQSRecipData cannot be locked");
  // The length is tested before p[2] is read, so a value too short to hold the format head is
  // refused without looking past its end. Byte 2, just behind the type word, is the head's own
  // length byte and must be 32.
  if (type != QDB_TYPE_USER_DATA || length < WQS_USERDATA_PREFIX + DARRAY_HEADER_SIZE ||
      p[2] != WQS_USERDATA_HEAD) {
    return Fail(WQ_ERR_CORRUPT, where, "WQSRecipData is not an array");
  }
  DARRAY head{};
  std::memcpy(&head, p + WQS_USERDATA_PREFIX, sizeof head);
  const u32 bytes = length - WQS_USERDATA_PREFIX;
  // The entry size and total size come from stored data and are checked before any offset is built
  // from them. The count is widened to 64 bits so that the product cannot wrap to a small number
  // that would pass.
  if (head.entry_size != sizeof(WQSRECIPDATA) || head.size != bytes ||
      DARRAY_HEADER_SIZE + std::uint64_t{head.count} * head.entry_size > bytes) {
    return Fail(WQ_ERR_CORRUPT, where, "the array of WQSRecipData does not fit its value");
  }
  for (u32 k = 0; k < count; ++k) {
    // An index is checked only when its turn comes, so earlier records may already be changed in
    // the open note when this fails. Nothing of that is stored, because the caller updates the
    // note only on NOERROR.
    if (indexes[k] >= head.count) {
      return Fail(WQ_ERR_CORRUPT, where, "WQSRecipData holds no record of that index");
    }
    // The type word and head take 34 bytes, then comes the array header, then records of 22 bytes.
    // Record 3 therefore starts 34 + 66 = 100 bytes plus the array header into the value.
    u8* at = p + WQS_USERDATA_PREFIX + DARRAY_HEADER_SIZE + std::size_t{indexes[k]} * head.entry_size;
    WQSRECIPDATA record{};
    std::memcpy(&record, at, sizeof record);
    // A recipient state is numbered like WQMsgStatus: 3 is transmitted.
    if (record.dwStatus == WQ_STATUS_OUTB_DELIVERED && record.dwReason == 0) continue;
    // Only the state and reason change; the creator's value, the next retry time and the retries
    // left go back as they were read. An index given twice is harmless, since the second pass
    // finds the record already marked and skips it.
    record.dwStatus = WQ_STATUS_OUTB_DELIVERED;
    record.dwReason = 0;
    std::memcpy(at, &record, sizeof record);
    *changed = true;
  }
  return NOERROR;
}

}  // namespace

QSTATUS WQSStoreRecipientsSent(const WQQUEUE* queue, QDBNote open, QDBNoteId id,
                               const u16* indexes, u32 count) {
  const char* where = "WQSStoreRecipientsSent()";
  if (queue == nullptr || (indexes == nullptr && count != 0)) {
    return Fail(ERR_BAD_ARGUMENT, where, "no queue or no recipients");
  }
  if (count == 0) return NOERROR;
  // The caller's handle serves the first attempt only and is not closed here. Handles opened by
  // the loop itself are closed at the end of their attempt.
  QDBNote note = open;
  QSTATUS st = NOERROR;
  for (int attempt = 0; attempt < kSentStoreAttempts; ++attempt) {
    const bool own = note == 0;
    if (own) {
      st = QDBNoteOpen(queue->hDB, id, 0, &note);
      if (st != NOERROR) return st;
    }
    bool changed = false;
    st = mark_sent_in_place(note, indexes, count, &changed, where);
    // When every record was already marked, the store is skipped and NOERROR returned, so
    // repeating a call costs one read.
    if (st == NOERROR && changed) st = QDBNoteUpdate(note, QDB_STORE_RELAXED);
    if (own) QDBNoteClose(note);
    // After a conflict the copy just changed is out of date. Clearing the handle makes the next
    // attempt open the note afresh and mark the records in what the other writer stored.
    note = 0;
    // A conflict is the one status worth another attempt; success and all other failures return at
    // once. After the eighth conflict in a row the caller receives ERR_NOTE_CONFLICT.
    if (st != ERR_NOTE_CONFLICT) return st;
  }
  return st;
}

QSTATUS WQSGetRecipient(WQMSG* msg, u16 index, WQSRECIPIENT* retrecip) {
  if (msg != nullptr && msg->Info.wStoreType == WQS_STORE_INBOUND) {
    return WQSGetInbRecipient(msg, index, retrecip);
  }
  return WQSGetOutbRecipient(msg, index, retrecip);
}

QSTATUS WQSGetInbRecipient(WQMSG* msg, u16 index, WQSRECIPIENT* retrecip) {
  const char* where = "WQSGetInbRecipient()";
  QSTATUS st = need_read(msg, index, where);
  if (st != NOERROR) return st;
  // Clears the fields an inbound recipient does not have, so the next hop and PO texts are null
  // with length 0.
  std::memset(retrecip, 0, sizeof *retrecip);
  // The lists are consecutive: recipient g is in the first list whose running count passes g.
  u32 before = 0;
  for (u16 n = 0; msg->pListCopies != nullptr && n < msg->pListCopies->count; ++n) {
    const auto* copy = static_cast<const WQSLISTCOPY*>(DAGetEntry(msg->pListCopies, n));
    u16 count = 0;
    st = ListCount(copy->hList, copy->dwSize, &count, where);
    if (st != NOERROR) return st;
    // With lists of 3 and 2 entries, index 4 is not below 3, so before becomes 3; then 4 is below
    // 5 and the entry is 4 - 3 = 1 of the second list. The record, in contrast, is taken by the
    // message-wide index, because WQSRecipData is not split.
    if (index < before + count) {
      st = list_text(copy->hList, copy->dwSize, static_cast<u16>(index - before),
                     &retrecip->pAddress, &retrecip->wAddressLength, where);
      if (st != NOERROR) return st;
      std::memcpy(&retrecip->Data, DAGetEntry(msg->pRecipData, index), sizeof retrecip->Data);
      return NOERROR;
    }
    before += count;
  }
  return Fail(WQ_ERR_CORRUPT, where, "no recipient list holds the recipient");
}

QSTATUS WQSGetOutbRecipient(WQMSG* msg, u16 index, WQSRECIPIENT* retrecip) {
  const char* where = "WQSGetOutbRecipient()";
  QSTATUS st = need_read(msg, index, where);
  if (st != NOERROR) return st;
  std::memset(retrecip, 0, sizeof *retrecip);
  // The message-wide index serves unchanged for all three lists and the records, as an outbound
  // message has a single recipient list.
  const auto* copy = static_cast<const WQSLISTCOPY*>(DAGetEntry(msg->pListCopies, 0));
  if (copy == nullptr) return Fail(WQ_ERR_CORRUPT, where, "the message has no recipient list");
  st = list_text(copy->hList, copy->dwSize, index, &retrecip->pAddress, &retrecip->wAddressLength,
                 where);
  if (st == NOERROR) {
    st = list_text(msg->hNHEList, msg->dwNHEListSize, index, &retrecip->pNextHop,
                   &retrecip->wNextHopLength, where);
  }
  if (st == NOERROR) {
    st = list_text(msg->hPOList, msg->dwPOListSize, index, &retrecip->pPO, &retrecip->wPOLength,
                   where);
  }
  // The record is copied only when all three texts were found, so on a failure the result may hold
  // some texts but its Data stays zero.
  if (st == NOERROR) {
    std::memcpy(&retrecip->Data, DAGetEntry(msg->pRecipData, index), sizeof retrecip->Data);
  }
  return st;
}

QSTATUS WQSGetRecipientData(WQMSG* msg, u16 index, WQSRECIPDATA** retdata) {
  *retdata = nullptr;
  QSTATUS st = need_read(msg, index, "WQSGetRecipientData()");
  if (st != NOERROR) return st;
  *retdata = static_cast<WQSRECIPDATA*>(DAGetEntry(msg->pRecipData, index));
  // Set as soon as the pointer is given out, whether or not the caller writes through it. The
  // pointer leads into the message's own record array and is valid only until ReleaseMessage
  // destroys that array, so it must not be used after a close.
  msg->fChanged = 1;
  return NOERROR;
}
