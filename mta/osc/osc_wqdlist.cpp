// Building the domain index: its creation and destruction, the requeue of held messages, and
// the load of new queue messages into domain and message records.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "mta/osc/osc_wq_internal.h"
#include "mta/runtime/smls.h"
#include "platform/db/db.h"
#include "platform/db/idtable.h"
#include "platform/db/note.h"

namespace {

using namespace oscwq;

constexpr char kHeldFormula[] = "(WQMsgStatus = 12)";
// New messages, and those still being built, which become new later (the lowest of them is
// where the next search starts).
constexpr char kOpenFormula[] = "((WQMsgStatus = 1) | (WQMsgStatus = 2) | (WQMsgStatus = 14))";

bool Indexable(u32 state) { return state == WQ_STATUS_OUTB_PENDING || state == WQ_STATUS_OUTB_RETRY; }

// A listed note the load leaves as it is: the next search must look at it again.
void LeftOpen(WQDOMAINLIST* list, QDBNoteId id) {
  if (list->ListedOpen == 0 || id < list->ListedOpen) list->ListedOpen = id;
}

// Every recipient needs an address and a next hop; otherwise every reason becomes 13301.
// 0 valid, WQ_MSG_INVALID invalid (reasons set), or a reader's status.
QSTATUS ValidateMessage(WQMSG* msg) {
  OSC_ASSERT(msg != nullptr);
  const u16 count = msg->Info.State.wRecipients;
  bool valid = true;
  for (u16 i = 0; i < count && valid; ++i) {
    WQSRECIPIENT r{};
    QSTATUS st = WQSGetRecipient(msg, i, &r);
    if (st != NOERROR) return st;
    valid = r.wAddressLength != 0 && r.wNextHopLength != 0 && r.pNextHop != nullptr;
  }
  if (valid) return NOERROR;
  for (u16 i = 0; i < count; ++i) {
    WQSRECIPDATA* data = nullptr;
    if (WQSGetRecipientData(msg, i, &data) == NOERROR && data != nullptr) {
      data->dwReason = WQ_MSG_INVALID;
    }
  }
  msg->fChanged = 1;
  return WQ_MSG_INVALID;
}

WQDREC* NewDomainRecord(WQDOMAINLIST* list, const char* text, u16 length, u32 hash,
                        u32 flags) {
  auto* d = static_cast<WQDREC*>(Alloc(sizeof(WQDREC), WQ_MEM_DREC));
  if (d == nullptr) return nullptr;
  auto* name = static_cast<char*>(Alloc(length, WQ_MEM_DREC_NAME));
  if (name == nullptr) {
    Free(d);
    return nullptr;
  }
  for (u16 i = 0; i < length; ++i) {
    name[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
  }
  d->Handle = MTAGetGSMHandle(d);
  d->hDomainName = MTAGetGSMHandle(name);
  d->DomainName = d->hDomainName;
  d->NameLength = length;
  d->Flags = flags;
  d->HashValue = hash;
  d->Next = list->Buckets[hash];
  d->Prepended = d->Next != MEMID_NONE ? 1 : 0;
  list->Buckets[hash] = d->Handle;
  ++list->DomainCount;
  list->RecordMessages[d->Handle] = 0;  // a handle of a freed record may come back
  return d;
}

WQMREC* NewMessageRecord(WQDREC* d, u32 msgid, u16 retries) {
  auto* m = static_cast<WQMREC*>(Alloc(sizeof(WQMREC), WQ_MEM_MREC));
  if (m == nullptr) return nullptr;
  DARRAY* recips = DACreate(WQ_MEM_MREC_RECIPS, sizeof(WQMRECRECIP), 20);
  if (recips == nullptr) {
    Free(m);
    return nullptr;
  }
  m->Handle = MTAGetGSMHandle(m);
  m->TryXmit = 1;
  m->MsgID = msgid;
  m->Retries = retries;
  m->hRecipArray = recips->handle;
  m->RecipArray = recips->handle;
  m->hNext = d->hFirstMsg;
  m->Next = d->hFirstMsg;
  MsgLink{d}.Set(m->Handle);
  return m;
}

// Adds one recipient (its entry copy already made "not tried") under its next-hop text.
QSTATUS AddRecipToDomain(WQDOMAINLIST* list, u32 msgid, u16 index, const WQSRECIPIENT& r,
                        const WQMRECRECIPDATA& copy) {
  const u32 hash = WQDomainHash(r.pNextHop, r.wNextHopLength);
  WQDREC* d = nullptr;
  for (WQDREC* at = DRec(list->Buckets[hash]); at != nullptr; at = DRec(at->Next)) {
    // A record a handler holds is never extended, nor a full one: new mail for it starts a
    // record of its own.
    if (WQDRecGetLock(at) == 0 && list->RecordMessages[at->Handle] < WQ_DREC_MAX_MESSAGES &&
        SameName(Name(at), at->NameLength, r.pNextHop, r.wNextHopLength)) {
      d = at;
      break;
    }
  }
  if (d == nullptr) {
    d = NewDomainRecord(list, r.pNextHop, r.wNextHopLength, hash, r.Data.dwValue);
    if (d == nullptr) return WQ_ERR_INTERNAL_MEM;
  }
  // The message's record in this domain record, if its earlier recipients made one, is the
  // first of the chain: a message is indexed in one go, and new records go in front. (A walk
  // of the whole chain per recipient would cost the square of the record's size.)
  WQMREC* m = MRec(d->hFirstMsg);
  if (m == nullptr || m->MsgID != msgid) {
    m = NewMessageRecord(d, msgid, r.Data.wRetriesLeft);
    if (m == nullptr) return WQ_ERR_INTERNAL_MEM;
    ++list->RecordMessages[d->Handle];
  }
  WQMRECRECIP entry{};
  entry.RecipIndex = index;
  entry.Data = copy;
  entry.wRetriesLeft = r.Data.wRetriesLeft;
  DARRAY* recips = Recips(m->hRecipArray);
  if (recips == nullptr || DAAddEntry(&recips, &entry) == 0) return WQ_ERR_INTERNAL_MEM;
  return NOERROR;
}

struct IndexResult {
  u16 indexed = 0;
  bool all_final_transmitted = true;  // every recipient not indexed is transmitted
};

QSTATUS IndexMessage(WQDOMAINLIST* list, WQMSG* msg, IndexResult* result) {
  OSC_ASSERT(msg != nullptr);
  const u16 count = msg->Info.State.wRecipients;
  for (u16 i = 0; i < count; ++i) {
    WQSRECIPIENT r{};
    QSTATUS st = WQSGetRecipient(msg, i, &r);
    if (st != NOERROR) return st;
    if (!Indexable(r.Data.dwStatus)) {
      if (r.Data.dwStatus != WQ_STATUS_OUTB_DELIVERED) result->all_final_transmitted = false;
      continue;
    }
    WQMRECRECIPDATA copy{};
    copy.dwValue = r.Data.dwValue;
    copy.dwReason = 0;
    copy.tdNextTry = r.Data.tdNextTry;
    copy.dwStatus = WQ_RECIP_NOT_TRIED;
    st = AddRecipToDomain(list, msg->Info.State.NoteID, i, r, copy);
    if (st != NOERROR) return st;
    ++result->indexed;
  }
  return NOERROR;
}

// Takes a message out of the index again (its load failed after it was indexed): every
// message record of it, and the domain records left empty. They were all made by this load,
// so no handler holds any of them.
void RemoveMessage(WQDOMAINLIST* list, u32 msgid) {
  for (u32 b = 0; b < WQ_DOMAIN_BUCKETS; ++b) {
    DomLink link{&list->Buckets[b]};
    for (WQDREC* d = DRec(link.Get()); d != nullptr; d = DRec(link.Get())) {
      if (WQDRecGetLock(d) == 0) {
        MsgLink mlink{d};
        for (WQMREC* m = MRec(mlink.Get()); m != nullptr; m = MRec(mlink.Get())) {
          if (m->MsgID != msgid) {
            mlink.prev = m;
            continue;
          }
          mlink.Set(m->hNext);
          FreeMRec(m);
        }
        if (d->hFirstMsg == MEMID_NONE) {
          link.Set(d->Next);
          list->RecordMessages.erase(d->Handle);
          FreeDRec(d);
          continue;
        }
      }
      link.prev = d;
    }
  }
}

// Takes a loaded message out of the index and the table again: it is not held in the queue,
// and the next load would otherwise index it a second time.
void Unload(WQDOMAINLIST* list, u32 msgid) {
  RemoveMessage(list, msgid);
  const u32 entries = DAGetCount(list->LockedMsgTable);
  for (u32 k = 0; k < entries; ++k) {
    auto* entry = static_cast<WQLOCKEDMSG*>(DAGetEntry(list->LockedMsgTable, static_cast<u16>(k)));
    if (entry != nullptr && entry->MsgID == msgid) entry->Outstanding = 0;  // skipped, compacted
  }
}

// One listed note: validated and indexed (its id added to `held` for the status change of the
// whole load), or stored as invalid or finished.
QSTATUS LoadOne(WQDOMAINLIST* list, QDBNoteId id, std::vector<QDBNoteId>* held) {
  WQMSG msg{};
  WQMSGLIST ml = ListOf(list->hQueue);
  QSTATUS st = WQSOpenMsg(&ml, id, &msg);
  if (st != NOERROR) return st;
  // Listed a few updates ago: it may have moved on since; one still being built is looked at
  // again by the next search.
  u32 status = 0;
  if (WQSGetDWORD(&msg, WQMsgStatus, &status) != NOERROR || !Indexable(status)) {
    if (status == WQ_STATUS_BUILDING) LeftOpen(list, id);
    WQSCloseMsg(&msg);
    return NOERROR;
  }
  st = ValidateMessage(&msg);
  if (st == WQ_MSG_INVALID) return SetStatusAndSave(&msg, WQ_STATUS_OUTB_LOAD_FAILED);
  if (st != NOERROR) {
    WQSCloseMsg(&msg);
    return st;
  }
  IndexResult result;
  const u32 msgid = msg.Info.State.NoteID;
  st = IndexMessage(list, &msg, &result);
  if (st != NOERROR) {
    RemoveMessage(list, msgid);
    WQSCloseMsg(&msg);
    return st;
  }
  if (result.indexed == 0) {
    // Nothing left to send (every recipient already has its outcome): the message ends at
    // once instead of being held with nothing that could ever finish it.
    return SetStatusAndSave(&msg, result.all_final_transmitted ? WQ_STATUS_OUTB_DELIVERED
                                                               : WQ_STATUS_OUTB_LOAD_FAILED);
  }
  WQLOCKEDMSG locked{};
  locked.MsgID = msgid;
  locked.Outstanding = result.indexed;
  locked.AllTransmitted = result.all_final_transmitted ? 1 : 0;
  if (DAAddEntry(&list->LockedMsgTable, &locked) == 0) {
    RemoveMessage(list, msgid);
    WQSCloseMsg(&msg);
    return WQ_ERR_INTERNAL_MEM;
  }
  WQSCloseMsg(&msg);
  held->push_back(msgid);
  return NOERROR;
}

// Status 12 for every message the load indexed, in one transaction: nothing else of a held
// message changes. When that fails (a note was deleted or changed meanwhile), each is stored
// on its own, and one that cannot be is taken out of the index again.
void HoldLoaded(WQDOMAINLIST* list, const std::vector<QDBNoteId>& held) {
  if (held.empty()) return;
  QDBIdTable table = 0;
  QSTATUS st = QDBIdTableCreate(&table);
  for (std::size_t i = 0; st == NOERROR && i < held.size(); ++i) {
    st = QDBIdTableInsert(table, held[i], nullptr);
  }
  const double status = WQ_STATUS_OUTB_HELD;
  if (st == NOERROR) {
    st = QDBDbStampNotesRelaxed(list->hQueue.hDB, table, WQMsgStatus, QDB_TYPE_NUMBER, &status,
                                sizeof status);
  }
  if (table != 0) QDBIdTableDestroy(table);
  if (st == NOERROR) return;
  WQMSGLIST ml = ListOf(list->hQueue);
  for (QDBNoteId id : held) {
    WQMSG msg{};
    st = WQSOpenMsg(&ml, id, &msg);
    if (st == NOERROR) st = SetStatusAndSave(&msg, WQ_STATUS_OUTB_HELD);
    if (st != NOERROR) {
      Unload(list, id);
      LeftOpen(list, id);
    }
  }
}

}  // namespace

QSTATUS WQOutbRequeueHeldMessages(WQDOMAINLIST* list) {
  OSC_ASSERT(list != nullptr);
  for (;;) {
    WQMSGLIST ml{};
    u16 count = 0;
    QSTATUS st = WQCreateMessageList(&list->hQueue, WQ_REQUEUE_CAPACITY, WQ_LIST_BY_FORMULA,
                                    kHeldFormula, &ml, &count);
    if (st == WQ_ERR_NO_MESSAGES || (st == NOERROR && count == 0)) {
      WQFreeMessageList(&ml);
      return NOERROR;
    }
    if (st != NOERROR) return st;
    for (u16 i = 0; i < count && st == NOERROR; ++i) {
      WQMSG msg{};
      st = WQSOpenMsgByIndex(&ml, i, &msg);
      if (st == NOERROR) st = SetStatusAndSave(&msg, WQ_STATUS_OUTB_PENDING);
    }
    WQFreeMessageList(&ml);
    if (st != NOERROR) return st;
  }
}

QSTATUS WQOutbLoadNewMessages(WQDOMAINLIST* list) {
  OSC_ASSERT(list != nullptr);
  list->Searched = false;
  if (list->PendingNext >= list->Pending.size() && list->SearchAllowed) {
    list->Searched = true;
    // One search lists every new message, and the updates take them from this list
    // WQ_LOAD_CAPACITY at a time: a search reads the summaries of the notes it looks at, so
    // one per 100 messages would cost more than the loads themselves once the queue is long.
    // It looks only after the notes the last list has settled: up to the lowest one that list
    // left open, else up to its last note.
    if (!list->Pending.empty()) {
      const QDBNoteId settled = list->ListedOpen != 0 ? list->ListedOpen - 1 : list->ListedTop;
      list->SearchFrom = std::max(list->SearchFrom, settled);
    }
    if (list->FullSearch) list->SearchFrom = 0;
    list->FullSearch = false;
    list->SearchedFull = list->SearchFrom == 0;
    list->Pending.clear();
    list->PendingNext = 0;
    list->ListedOpen = 0;
    list->ListedTop = 0;
    WQMSGLIST ml{};
    u16 count = 0;
    QSTATUS st = WQCreateMessageListAfter(&list->hQueue, WQ_LIST_CAPACITY, kOpenFormula,
                                         list->SearchFrom, &ml, &count);
    if (st != NOERROR && st != WQ_ERR_NO_MESSAGES) return st;
    for (u16 i = 0; st == NOERROR && i < count; ++i) {
      list->Pending.push_back(WQGetMessageListEntry(&ml, i));
    }
    WQFreeMessageList(&ml);
    // A full list ends before the notes it had no room for: the next search starts at them.
    if (!list->Pending.empty()) list->ListedTop = list->Pending.back();
  }
  const std::size_t end = std::min(list->Pending.size(), list->PendingNext + WQ_LOAD_CAPACITY);
  std::vector<QDBNoteId> held;
  held.reserve(end - list->PendingNext);
  QSTATUS result = NOERROR;
  while (list->PendingNext < end) {
    // A note that cannot be opened or stored now (logged by the store layer) stays as it is
    // and is listed again by a later search; it must not keep every other message out.
    const QDBNoteId id = list->Pending[list->PendingNext++];
    const QSTATUS st = LoadOne(list, id, &held);
    if (st != NOERROR) LeftOpen(list, id);
    if (st == WQ_ERR_INTERNAL_MEM) {
      result = st;
      break;
    }
  }
  HoldLoaded(list, held);
  return result;
}

bool WQOutbMoreToLoad(const WQDOMAINLIST* list) {
  return list->PendingNext < list->Pending.size();
}

QSTATUS WQOutbInitDomainList(const WQQUEUE* queue, WQDOMAINLIST* list) {
  OSC_ASSERT(queue != nullptr);
  OSC_ASSERT(list != nullptr);
  *list = WQDOMAINLIST{};
  list->hQueue = *queue;
  // The checkpoints the queue's commits owe run once the due domains are handed out
  // (WQOutbMakeMergesDurable), not inside a store while handlers wait.
  QDBDbDeferCheckpoints(queue->hDB, TRUE);
  // What the handlers of an outdispatch that died had their peers take is in their journals.
  // A journal that cannot be stored now (logged where it failed) stays for the next start.
  WQOutbReplaySentJournals(list);
  QSTATUS st = WQOutbRequeueHeldMessages(list);
  if (st != NOERROR) return st;
  auto* buckets = static_cast<MEMID*>(Alloc(WQ_DOMAIN_BUCKETS * sizeof(MEMID), WQ_MEM_BUCKETS));
  if (buckets == nullptr) return WQ_ERR_LOCK_SEGMENT;
  list->Buckets = buckets;
  list->hBuckets = MTAGetGSMHandle(buckets);
  list->DomainCount = 0;
  list->LockedMsgTable = DACreate(WQ_MEM_LOCKED_TABLE, sizeof(WQLOCKEDMSG), 100);
  if (list->LockedMsgTable == nullptr) {
    Free(buckets);
    list->Buckets = nullptr;
    list->hBuckets = MEMID_NONE;
    return WQ_ERR_INTERNAL_MEM;
  }
  return NOERROR;
}

QSTATUS WQOutbTermDomainList(WQDOMAINLIST* list) {
  OSC_ASSERT(list != nullptr);
  QSTATUS first = WQOutbMergeHandlerResults(list);
  const QSTATUS synced = WQOutbMakeMergesDurable(list);
  if (first == NOERROR) first = synced;
  if (list->LockedMsgTable != nullptr && DADestroy(list->LockedMsgTable) == 0 && first == NOERROR) {
    first = WQ_ERR_INTERNAL_MEM;
  }
  list->LockedMsgTable = nullptr;
  QSTATUS st = WQOutbRequeueHeldMessages(list);
  if (first == NOERROR) first = st;
  for (u32 b = 0; list->Buckets != nullptr && b < WQ_DOMAIN_BUCKETS; ++b) {
    for (WQDREC* d = DRec(list->Buckets[b]); d != nullptr;) {
      WQDREC* next = DRec(d->Next);
      for (WQMREC* m = MRec(d->hFirstMsg); m != nullptr;) {
        WQMREC* mnext = MRec(m->hNext);
        FreeMRec(m);
        m = mnext;
      }
      FreeDRec(d);
      d = next;
    }
    list->Buckets[b] = MEMID_NONE;
  }
  if (list->Buckets != nullptr) Free(list->Buckets);
  list->RecordMessages.clear();
  list->HandedOut.clear();
  list->SelfRecorded.clear();
  list->StoredEarly.clear();
  list->Buckets = nullptr;
  list->hBuckets = MEMID_NONE;
  return first;
}

QSTATUS WQOutbUpdateDomainList(WQDOMAINLIST* list) {
  OSC_ASSERT(list != nullptr);
  QSTATUS st = WQOutbMergeHandlerResults(list);
  if (st != NOERROR) return st;
  WQOutbCompactLockedMsgTable(list);
  st = WQOutbLoadNewMessages(list);
  if (st != NOERROR) return st;
  if (WQDebugEnabled()) WQOutbDumpDomainList(list);
  for (u32 b = 0; b < WQ_DOMAIN_BUCKETS; ++b) {
    for (WQDREC* d = DRec(list->Buckets[b]); d != nullptr; d = DRec(d->Next)) {
      if (WQDomainNeedsProc(d, false)) return WQ_NEW_MESSAGES;
    }
  }
  return WQ_NO_NEW_MESSAGES;
}
