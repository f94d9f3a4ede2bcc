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
#include <vector>

#include "mta/osc/osc_wq_internal.h"
#include "platform/db/db.h"

namespace {

using namespace oscwq;

// Reason of a recipient the handler never got to (the session ended or the handler died).
constexpr u32 kNotTriedReason = 13225;  // "SMTP Connection Closed"

struct ApplyResult {
  bool retry = false;
  TIMEDATE time = {};
  u16 not_transmitted = 0;
};

// Writes the results of one finished message record into the open message's recipient
// records. A retry is booked only when both the message and the record have attempts left;
// otherwise a recipient waiting for one is stored as failed.
ApplyResult ApplyRecipientResults(WQMSG* msg, WQMREC* m, bool retry_possible) {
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
    msg->fChanged = 1;
    if (m->ErrorCode != 0) {
      stored->dwStatus = WQ_RECIP_FAILED;
      stored->dwReason = m->ErrorCode;
      stored->wRetriesLeft = 0;
      entry->Data.dwStatus = WQ_RECIP_FAILED;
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
    if (state == WQ_RECIP_SENT) continue;
    ++result.not_transmitted;
    if (state == WQ_RECIP_RETRY && retry_possible) {
      entry->Data.dwStatus = WQ_RECIP_NOT_TRIED;  // the next attempt marks it again
      result.retry = true;
      result.time = entry->Data.tdNextTry;
      continue;
    }
    stored->dwStatus = WQ_RECIP_FAILED;
    entry->Data.dwStatus = WQ_RECIP_FAILED;
  }
  return result;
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
QSTATUS StoreTransmittedOfHeldDomains(WQDOMAINLIST* list) {
  std::unordered_map<u32, std::vector<u16>> sent;  // message id -> recipient indexes
  for (u32 b = 0; b < WQ_DOMAIN_BUCKETS; ++b) {
    for (WQDREC* d = DRec(list->Buckets[b]); d != nullptr; d = DRec(d->Next)) {
      if (WQDRecGetLock(d) == 0) continue;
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
      data->dwStatus = WQ_RECIP_SENT;
      data->dwReason = 0;
      msg.fChanged = 1;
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
  ApplyResult r = ApplyRecipientResults(&s->msg, m, retry_possible);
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
  }
  if (s->retry_booked && s->fewest_retries < state.wRetriesLeft) {
    state.wRetriesLeft = s->fewest_retries;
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
    it = list->HandedOut.erase(it);
  }
  if (finished.empty()) return StoreTransmittedOfHeldDomains(list);
  // Every merged message is stored in one transaction: a store of its own per message cost
  // most of a merge.
  std::vector<WQMSG> merged;
  QSTATUS first = NOERROR;
  const u32 entries = DAGetCount(table);
  for (u32 k = 0; k < entries; ++k) {
    auto* entry = static_cast<WQLOCKEDMSG*>(DAGetEntry(table, static_cast<u16>(k)));
    if (entry == nullptr || entry->Outstanding == 0) continue;
    auto found = finished.find(entry->MsgID);
    if (found == finished.end()) continue;
    MergeState s{entry};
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
    } else if (first == NOERROR) {
      first = st;
    }
  }
  const QSTATUS stored = WQSSaveAndCloseMsgs(merged.data(), static_cast<u32>(merged.size()), TRUE);
  if (!merged.empty()) list->SyncOwed = true;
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
