// Carrying the handlers' results into the queue: the merge of finished message records into
// their queue messages, the final statuses, and the compaction of the table of held messages.
//
// Attempts are counted in three places: each recipient entry's retries-left word (lowered by
// the handler for a counted retry), each message record's Retries (lowered here for every
// retry booked), and the message's own retries-left word, which follows the message record
// that has used the most attempts: one retry round of a message costs it one attempt however
// many destinations it has.
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mta/osc/osc_wq_internal.h"
#include "platform/db/db.h"

namespace {

using namespace oscwq;

// Reason of a recipient the handler never got to (the session ended or the handler died).
constexpr u32 kNotTriedReason = 13225;  // "SMTP Connection Closed"
// Reads of a merged message that a handler stored meanwhile, before its merge gives up.
constexpr int kStoreAttempts = 8;

struct ApplyResult {
  bool retry = false;
  TIMEDATE time = {};
  u16 not_transmitted = 0;
};

// One recipient record as a merge stored it.
struct RecipWrite {
  u16 index;
  WQSRECIPDATA data;
};

// What a merge wrote into one queue message, kept so that it can be written again into a
// fresh copy when another writer (a handler recording what its peer took) stored the message
// after the merge had read it.
struct MergedMessage {
  u32 id = 0;
  std::vector<RecipWrite> writes;
  u32 status = 0;  // the final status, 0 while the message stays held
  bool lower_retries = false;
  u16 retries = 0;
};

// Writes the results of one finished message record into the open message's recipient
// records (each also into `writes`). A retry is booked only when both the message and the
// record have attempts left; otherwise a recipient waiting for one is stored as failed. A
// recipient stored as transmitted already (its handler recorded it the moment the peer took
// it) stays transmitted whatever the record says: it is never sent again.
ApplyResult ApplyRecipientResults(WQMSG* msg, WQMREC* m, bool retry_possible,
                                  std::vector<RecipWrite>* writes) {
  OSC_ASSERT(msg != nullptr);
  OSC_ASSERT(m != nullptr);
  ApplyResult result;
  DARRAY* recips = Recips(m->hRecipArray);
  const u32 count = DAGetCount(recips);
  TIMEDATE now{};
  TimeNow(&now);
  for (u32 k = 0; k < count; ++k) {
    auto* entry = static_cast<WQMRECRECIP*>(DAGetEntry(recips, static_cast<u16>(k)));
    WQSRECIPDATA* stored = nullptr;
    if (entry == nullptr || WQSGetRecipientData(msg, entry->RecipIndex, &stored) != NOERROR ||
        stored == nullptr) {
      ++result.not_transmitted;
      continue;
    }
    if (stored->dwStatus == WQ_RECIP_SENT) {
      entry->Data.dwStatus = WQ_RECIP_SENT;
      entry->Data.dwReason = 0;
      continue;
    }
    msg->fChanged = 1;
    if (m->ErrorCode != 0) {
      stored->dwStatus = WQ_RECIP_FAILED;
      stored->dwReason = m->ErrorCode;
      stored->wRetriesLeft = 0;
      entry->Data.dwStatus = WQ_RECIP_FAILED;
      writes->push_back({entry->RecipIndex, *stored});
      ++result.not_transmitted;
      continue;
    }
    if (entry->Data.dwStatus == WQ_RECIP_NOT_TRIED) {
      // Never tried: a retry at once, never "transmitted".
      entry->Data.dwStatus = WQ_RECIP_RETRY;
      if (entry->Data.dwReason == 0) entry->Data.dwReason = kNotTriedReason;
      entry->Data.tdNextTry = now;
    }
    std::memcpy(stored, &entry->Data, sizeof entry->Data);
    stored->wRetriesLeft = entry->wRetriesLeft;
    const u32 state = entry->Data.dwStatus;
    if (state != WQ_RECIP_SENT) ++result.not_transmitted;
    if (state == WQ_RECIP_RETRY && retry_possible) {
      entry->Data.dwStatus = WQ_RECIP_NOT_TRIED;  // the next attempt marks it again
      result.retry = true;
      result.time = entry->Data.tdNextTry;
    } else if (state != WQ_RECIP_SENT) {
      stored->dwStatus = WQ_RECIP_FAILED;
      entry->Data.dwStatus = WQ_RECIP_FAILED;
    }
    writes->push_back({entry->RecipIndex, *stored});
  }
  return result;
}

// The merge's writes into a fresh copy of its message, read after another writer stored it:
// every recipient the merge decided, except one stored as transmitted meanwhile, then the
// status and the attempts left.
QSTATUS ApplyMergeAgain(WQMSG* msg, const MergedMessage& merged) {
  for (const RecipWrite& w : merged.writes) {
    WQSRECIPDATA* stored = nullptr;
    if (WQSGetRecipientData(msg, w.index, &stored) != NOERROR || stored == nullptr) continue;
    if (stored->dwStatus == WQ_RECIP_SENT) continue;
    *stored = w.data;
  }
  msg->fChanged = 1;
  if (merged.lower_retries && merged.retries < msg->Info.State.wRetriesLeft) {
    msg->Info.State.wRetriesLeft = merged.retries;
  }
  return merged.status != 0 ? WQSSetDWORD(msg, 1, WQMsgStatus, merged.status) : NOERROR;
}

// Stores again, each on its own, the merged messages that another writer stored after the
// merge had read them: read afresh, the merge's writes made again, stored; a few times over
// while the other writer is still at it. The first failure that is not such a conflict.
QSTATUS StoreConflictedMerges(WQDOMAINLIST* list, const std::vector<MergedMessage>& conflicted) {
  QSTATUS first = NOERROR;
  WQMSGLIST ml = ListOf(list->hQueue);
  for (const MergedMessage& merged : conflicted) {
    QSTATUS st = ERR_NOTE_CONFLICT;
    for (int attempt = 0; attempt < kStoreAttempts && st == ERR_NOTE_CONFLICT; ++attempt) {
      WQMSG msg{};
      st = WQSOpenMsg(&ml, merged.id, &msg);
      if (st != NOERROR) break;
      st = ApplyMergeAgain(&msg, merged);
      if (st == NOERROR) st = WQSSaveAndCloseMsgRelaxed(&msg);
      if (st != NOERROR) WQSCloseMsg(&msg);
    }
    if (st == NOERROR) list->SyncOwed = true;
    if (st != NOERROR && first == NOERROR) first = st;
  }
  return first;
}

// A record kept for another attempt keeps only the recipients waiting for it: those already
// transmitted or failed for good are not sent to again. Returns how many were dropped; any
// failed one clears *all_transmitted.
u16 DropFinishedRecipients(WQMREC* m, u32* all_transmitted) {
  DARRAY* recips = Recips(m->hRecipArray);
  const u32 count = DAGetCount(recips);
  u32 kept = 0;
  for (u32 k = 0; k < count; ++k) {
    auto* entry = static_cast<WQMRECRECIP*>(DAGetEntry(recips, static_cast<u16>(k)));
    const u32 state = entry->Data.dwStatus;
    if (state == WQ_RECIP_SENT || state == WQ_RECIP_FAILED) {
      if (state == WQ_RECIP_FAILED) *all_transmitted = 0;
      continue;
    }
    if (kept != k) DASetEntry(recips, static_cast<u16>(kept), entry);
    ++kept;
  }
  recips->free_slots += count - kept;
  recips->count = kept;
  return static_cast<u16>(count - kept);
}

std::uint64_t EarlyKey(const WQMREC* m) {
  return (static_cast<std::uint64_t>(m->Handle) << 32) | m->MsgID;
}

// The recipients a handler still holding its domain has transmitted so far are stored at
// once in their queue messages (which stay held): should outdispatch die before the session
// ends, the next one takes the held messages up again, and a recipient the peer already took
// must not be sent a second copy. Only transmitted recipients are stored early; everything
// else waits for the merge. The handler writes a message record's entries before it sets its
// Done word (a release store) and never again after, so a record found done may be read.
// A record held by an outworker is passed over: that handler has kept each recipient its peer
// took already (its journal, which a new outdispatch stores before it takes anything up), and
// storing them again here cost a note read and store per message while the handlers waited.
QSTATUS StoreTransmittedOfHeldDomains(WQDOMAINLIST* list) {
  std::unordered_map<u32, std::vector<u16>> sent;  // message id -> recipient indexes
  for (u32 b = 0; b < WQ_DOMAIN_BUCKETS; ++b) {
    for (WQDREC* d = DRec(list->Buckets[b]); d != nullptr; d = DRec(d->Next)) {
      if (WQDRecGetLock(d) == 0 || list->SelfRecorded.count(d->Handle) != 0) continue;
      for (WQMREC* m = MRec(d->hFirstMsg); m != nullptr; m = MRec(m->hNext)) {
        if (WQMRecGetDone(m) == 0 || !list->StoredEarly.insert(EarlyKey(m)).second) continue;
        DARRAY* recips = Recips(m->hRecipArray);
        const u32 count = DAGetCount(recips);
        for (u32 k = 0; k < count; ++k) {
          const auto* e = static_cast<const WQMRECRECIP*>(DAGetEntry(recips, static_cast<u16>(k)));
          if (e != nullptr && e->Data.dwStatus == WQ_RECIP_SENT) sent[m->MsgID].push_back(e->RecipIndex);
        }
      }
    }
  }
  if (sent.empty()) return NOERROR;
  std::vector<WQMSG> stored;
  WQMSGLIST ml = ListOf(list->hQueue);
  for (const auto& [id, indexes] : sent) {
    WQMSG msg{};
    if (WQSOpenMsg(&ml, id, &msg) != NOERROR) continue;  // logged; the merge stores it later
    for (u16 index : indexes) {
      WQSRECIPDATA* data = nullptr;
      if (WQSGetRecipientData(&msg, index, &data) != NOERROR || data == nullptr) continue;
      if (data->dwStatus == WQ_RECIP_SENT && data->dwReason == 0) continue;
      data->dwStatus = WQ_RECIP_SENT;
      data->dwReason = 0;
      msg.fChanged = 1;
    }
    // Its handler has mostly stored them itself already (WQOutbRecordSent).
    if (msg.fChanged == 0) {
      WQSCloseMsg(&msg);
      continue;
    }
    stored.push_back(msg);
  }
  const QSTATUS st = WQSSaveAndCloseMsgs(stored.data(), static_cast<u32>(stored.size()), TRUE);
  if (!stored.empty()) list->SyncOwed = true;
  return st;
}

struct MergeState {
  WQLOCKEDMSG* entry;
  WQMSG msg = {};
  bool opened = false;
  bool retry_booked = false;
  u16 fewest_retries = 0xFFFF;
  MergedMessage merged;
};

// One domain record for one held message. Returns false when the message cannot be opened
// now (its records stay for the next merge).
bool MergeDomainRecord(WQDOMAINLIST* list, const DomLink& link, WQDREC* d, MergeState* s) {
  MsgLink mlink{d};
  WQMREC* m = MRec(mlink.Get());
  for (; m != nullptr; mlink.prev = m, m = MRec(mlink.Get())) {
    if (m->MsgID == s->entry->MsgID && WQMRecGetDone(m) != 0) break;
  }
  if (m == nullptr) return true;
  if (!s->opened) {
    WQMSGLIST ml = ListOf(list->hQueue);
    if (WQSOpenMsg(&ml, s->entry->MsgID, &s->msg) != NOERROR) return false;
    s->opened = true;
  }
  const bool retry_possible = s->msg.Info.State.wRetriesLeft != 0 && m->Retries != 0;
  ApplyResult r = ApplyRecipientResults(&s->msg, m, retry_possible, &s->merged.writes);
  if (r.retry) {
    m->Retries = static_cast<u16>(m->Retries - 1);
    m->RetryTimeSet = 1;
    m->NextRetry = r.time;
    m->TryXmit = 1;
    WQMRecSetLock(m, 0);
    WQMRecSetDone(m, 0);
    list->StoredEarly.erase(EarlyKey(m));  // its next attempt's results are new
    m->ErrorCode = 0;
    u32 all = s->entry->AllTransmitted;
    const u16 dropped = DropFinishedRecipients(m, &all);
    s->entry->AllTransmitted = all;
    s->entry->Outstanding =
        static_cast<u16>(s->entry->Outstanding > dropped ? s->entry->Outstanding - dropped : 0);
    s->retry_booked = true;
    if (m->Retries < s->fewest_retries) s->fewest_retries = m->Retries;
  } else {
    list->StoredEarly.erase(EarlyKey(m));
    const u32 recipients = DAGetCount(Recips(m->hRecipArray));
    s->entry->Outstanding = static_cast<u16>(
        s->entry->Outstanding > recipients ? s->entry->Outstanding - recipients : 0);
    if (r.not_transmitted != 0) s->entry->AllTransmitted = 0;
    mlink.Set(m->hNext);
    FreeMRec(m);
  }
  if (d->hFirstMsg == MEMID_NONE) {
    link.Set(d->Next);
    list->RecordMessages.erase(d->Handle);
    FreeDRec(d);
  }
  return true;
}

// Sets in the open message what the merge found for it: its final status once nothing is
// outstanding, and the attempts it has left. The message is closed unsaved on a failure.
QSTATUS FinishMerge(MergeState* s) {
  msg_state_block_t& state = s->msg.Info.State;
  if (s->entry->Outstanding == 0) {
    const u32 status = s->entry->AllTransmitted != 0 ? WQ_STATUS_OUTB_DELIVERED
                                                       : WQ_STATUS_OUTB_LOAD_FAILED;
    QSTATUS st = WQSSetDWORD(&s->msg, 1, WQMsgStatus, status);
    if (st != NOERROR) {
      WQSCloseMsg(&s->msg);
      return st;
    }
    s->merged.status = status;
  }
  if (s->retry_booked) {
    s->merged.lower_retries = true;
    s->merged.retries = s->fewest_retries;
    if (s->fewest_retries < state.wRetriesLeft) state.wRetriesLeft = s->fewest_retries;
  }
  return NOERROR;
}

}  // namespace

QSTATUS WQOutbMergeHandlerResults(WQDOMAINLIST* list) {
  OSC_ASSERT(list != nullptr);
  DARRAY* table = list->LockedMsgTable;
  OSC_ASSERT(table != nullptr);
  // The domain records handed out and given back since their last merge are the only ones
  // that can hold a finished message record (a handler or the reclaim of a dead one marks
  // them): one walk over those finds the records of each message; the table is then taken in
  // its order as before. A domain record listed for a message still holds that message's
  // record when its turn comes, so it cannot have been freed by the merge of an earlier
  // message. Each given-back record leaves the set here; a record that stays for a retry
  // joins it again when it is handed out again.
  std::unordered_map<u32, std::vector<MEMID>> finished;
  for (auto it = list->HandedOut.begin(); it != list->HandedOut.end();) {
    WQDREC* d = DRec(*it);
    if (d != nullptr && WQDRecGetLock(d) != 0) {
      ++it;
      continue;
    }
    for (WQMREC* m = d != nullptr ? MRec(d->hFirstMsg) : nullptr; m != nullptr; m = MRec(m->hNext)) {
      if (WQMRecGetDone(m) != 0) finished[m->MsgID].push_back(d->Handle);
    }
    list->SelfRecorded.erase(*it);
    it = list->HandedOut.erase(it);
  }
  if (finished.empty()) return StoreTransmittedOfHeldDomains(list);
  // Every merged message is stored in one transaction: a store of its own per message cost
  // most of a merge.
  std::vector<WQMSG> merged;
  std::vector<MergedMessage> what;  // what was written into each of `merged`
  QSTATUS first = NOERROR;
  const u32 entries = DAGetCount(table);
  for (u32 k = 0; k < entries; ++k) {
    auto* entry = static_cast<WQLOCKEDMSG*>(DAGetEntry(table, static_cast<u16>(k)));
    if (entry == nullptr || entry->Outstanding == 0) continue;
    auto found = finished.find(entry->MsgID);
    if (found == finished.end()) continue;
    MergeState s{entry};
    s.merged.id = entry->MsgID;
    for (MEMID handle : found->second) {
      WQDREC* d = DRec(handle);
      if (d == nullptr) continue;
      DomLink link{&list->Buckets[d->HashValue % WQ_DOMAIN_BUCKETS]};
      while (link.Get() != MEMID_NONE && link.Get() != handle) link.prev = DRec(link.Get());
      if (link.Get() != handle) continue;
      // A message that cannot be opened now (logged by the store layer) keeps its records
      // for the next merge instead of stopping the merge of every other message.
      if (!MergeDomainRecord(list, link, d, &s)) break;
    }
    if (!s.opened) continue;
    const QSTATUS st = FinishMerge(&s);
    if (st == NOERROR) {
      merged.push_back(s.msg);
      what.push_back(std::move(s.merged));
    } else if (first == NOERROR) {
      first = st;
    }
  }
  if (list->MergeStoreHook) list->MergeStoreHook();
  std::vector<QSTATUS> each(merged.size(), NOERROR);
  WQSSaveAndCloseMsgs(merged.data(), static_cast<u32>(merged.size()), TRUE, each.data());
  if (!merged.empty()) list->SyncOwed = true;
  // The index has taken these results already: a message a handler stored meanwhile gets
  // them written again, or they would be lost until outdispatch starts anew.
  QSTATUS stored = NOERROR;
  std::vector<MergedMessage> conflicted;
  for (std::size_t i = 0; i < each.size(); ++i) {
    if (each[i] == ERR_NOTE_CONFLICT) {
      conflicted.push_back(std::move(what[i]));
    } else if (each[i] != NOERROR && stored == NOERROR) {
      stored = each[i];
    }
  }
  if (!conflicted.empty()) {
    const QSTATUS again = StoreConflictedMerges(list, conflicted);
    if (stored == NOERROR) stored = again;
  }
  // After the merge's own store: a message with recipients in several domains is read again
  // with what the merge wrote.
  const QSTATUS early = StoreTransmittedOfHeldDomains(list);
  if (first == NOERROR) first = stored;
  return first != NOERROR ? first : early;
}

QSTATUS WQOutbMakeMergesDurable(WQDOMAINLIST* list) {
  OSC_ASSERT(list != nullptr);
  QSTATUS st = NOERROR;
  if (list->SyncOwed) {
    list->SyncOwed = false;
    st = QDBDbSync(list->hQueue.hDB);
  }
  QDBDbRunOwedCheckpoint(list->hQueue.hDB);
  return st;
}

void WQOutbCompactLockedMsgTable(WQDOMAINLIST* list) {
  OSC_ASSERT(list != nullptr);
  DARRAY* old = list->LockedMsgTable;
  OSC_ASSERT(old != nullptr);
  const u32 count = DAGetCount(old);
  if (count < WQ_LOCKED_COMPACT_AT) return;
  DARRAY* fresh = DACreate(WQ_MEM_LOCKED_TABLE, old->entry_size, old->growth);
  if (fresh == nullptr) return;
  for (u32 k = 0; k < count; ++k) {
    const auto* entry = static_cast<const WQLOCKEDMSG*>(DAGetEntry(old, static_cast<u16>(k)));
    if (entry == nullptr || (entry->Outstanding != 0 && DAAddEntry(&fresh, entry) == 0)) {
      if (fresh != nullptr) DADestroy(fresh);
      return;
    }
  }
  DADestroy(old);
  list->LockedMsgTable = fresh;
}
