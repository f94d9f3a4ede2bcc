// Which destination is due: the chain index, the due test and the choice of the next domain.
#include <cstring>

#include "mta/osc/osc_wq_internal.h"
#include "mta/runtime/mtautil.h"
#include "mta/runtime/smls.h"
#include "platform/env/env.h"

namespace {

using namespace oscwq;

bool Eligible(const OSCBLOCK* block, const WQDREC* d) {
  const char* name = Name(d);
  if (name == nullptr) return false;
  if (block->transfer_domain[0] != 0) {
    return MTAStrnicmp(block->transfer_domain, name, d->NameLength) == 0;
  }
  // Dial-up destinations are served only on request, and only while dial-up is on: with it
  // off nothing ever asks for them, so they go over the LAN like any other.
  return block->dialup_enabled == 0 || OSCFindConnectionRecord(block, name, d->NameLength) < 0;
}

// The choice wants bigger jobs than this record makes (a list still being loaded).
bool Smaller(const WQDOMAINLIST* list, const WQDREC* d) {
  if (list->LeastMessages == 0) return false;
  const auto made = list->RecordMessages.find(d->Handle);
  return made == list->RecordMessages.end() || made->second < list->LeastMessages;
}

}  // namespace

u32 WQDomainHash(const char* text, u16 length) {
  u32 sum = 0;
  for (u16 i = 0; i < length; ++i) sum += static_cast<u32>(static_cast<signed char>(text[i]));
  return sum % WQ_DOMAIN_BUCKETS;
}

bool WQDebugEnabled() { return EnvGetNumber("KESTREL_DEBUG_WQ") == 1; }

bool WQDomainNeedsProc(WQDREC* drec, bool ignore_time) {
  OSC_ASSERT(drec != nullptr);
  if (WQDRecGetLock(drec) != 0) return false;
  TIMEDATE now{};
  TimeNow(&now);
  bool due = false;
  for (WQMREC* m = MRec(drec->hFirstMsg); m != nullptr; m = MRec(m->hNext)) {
    if (WQMRecGetDone(m) != 0 || WQMRecGetLock(m) != 0) continue;
    if (m->RetryTimeSet != 0) {
      TIMEDATE next = m->NextRetry;
      if (TimeCompare(&next, &now) > 0) {
        if (!ignore_time) {
          // Waiting for its time: the handler that serves the domain for another message
          // must not send this one early.
          m->TryXmit = 0;
          continue;
        }
        m->NextRetry = now;
      }
    }
    m->TryXmit = 1;
    due = true;
  }
  return due;
}

bool WQOutbEarliestRetry(const WQDOMAINLIST* list, TIMEDATE* earliest) {
  OSC_ASSERT(list != nullptr);
  OSC_ASSERT(earliest != nullptr);
  TIMEDATE now{};
  TimeNow(&now);
  bool found = false;
  for (u32 b = 0; list->Buckets != nullptr && b < WQ_DOMAIN_BUCKETS; ++b) {
    for (const WQDREC* d = DRec(list->Buckets[b]); d != nullptr; d = DRec(d->Next)) {
      if (WQDRecGetLock(d) != 0) continue;  // its handler's report brings a pass anyway
      for (const WQMREC* m = MRec(d->hFirstMsg); m != nullptr; m = MRec(m->hNext)) {
        if (WQMRecGetDone(m) != 0 || WQMRecGetLock(m) != 0 || m->RetryTimeSet == 0) continue;
        const TIMEDATE next = m->NextRetry;
        // A time that has come and is still in the index waits for something else (a free
        // handler, whose report brings a pass; a dial-up request).
        if (TimeCompare(&next, &now) <= 0) continue;
        if (!found || TimeCompare(&next, earliest) < 0) *earliest = next;
        found = true;
      }
    }
  }
  return found;
}

i32 OSCFindConnectionRecord(const OSCBLOCK* block, const char* name, u16 length) {
  OSC_ASSERT(block != nullptr);
  OSC_ASSERT(name != nullptr);
  for (std::size_t i = 0; i < block->connections.size(); ++i) {
    const MTACFCONNECTION& c = block->connections[i];
    char destination[sizeof c.OptionalNetworkAddress + 1] = {};
    std::memcpy(destination, c.OptionalNetworkAddress, sizeof c.OptionalNetworkAddress);
    if (destination[0] == 0) continue;
    char text[OSC_DOMAIN_SIZE + 1] = {};
    const u16 n = length < OSC_DOMAIN_SIZE ? length : static_cast<u16>(OSC_DOMAIN_SIZE);
    std::memcpy(text, name, n);
    if (MTAStrnicmp(destination, text, n) == 0) return static_cast<i32>(i);
  }
  return -1;
}

QSTATUS WQOutbGetSafeMessageListHandle(OSCBLOCK* block, WQDOMAINLIST* list, MEMID* rethandle,
                                      const char** retdomain, u16* retlength) {
  OSC_ASSERT(block != nullptr);
  OSC_ASSERT(list != nullptr);
  OSC_ASSERT(rethandle != nullptr);
  OSC_ASSERT(retdomain != nullptr);
  OSC_ASSERT(retlength != nullptr);
  *rethandle = MEMID_NONE;
  *retdomain = nullptr;
  *retlength = 0;
  const bool ignore_time = block->ras_entry[0] != 0;
  const bool debug = WQDebugEnabled();
  for (u32 b = 0; list->Buckets != nullptr && b < WQ_DOMAIN_BUCKETS; ++b) {
    for (WQDREC* d = DRec(list->Buckets[b]); d != nullptr; d = DRec(d->Next)) {
      if (!Eligible(block, d) || Smaller(list, d) || !WQDomainNeedsProc(d, ignore_time)) continue;
      if (debug) {
        SMLSQuickLogText(SMLS_PLAIN, SMLS_LEVEL_MINIMAL, pp_state().context, 0,
                         "<DEBUG> WQ:DomainNeedsProc: hDRec: %lu",
                         static_cast<unsigned long>(d->Handle));
      }
      WQDRecSetLock(d, 1);
      list->HandedOut.insert(d->Handle);
      *rethandle = d->Handle;
      *retdomain = Name(d);
      *retlength = d->NameLength;
      return NOERROR;
    }
  }
  return WQ_NO_MORE_HANDLES;
}

u32 WQOutbJobsWaiting(OSCBLOCK* block, WQDOMAINLIST* list, u32 most) {
  OSC_ASSERT(block != nullptr);
  OSC_ASSERT(list != nullptr);
  const std::size_t unloaded = WQOutbMoreToLoad(list) ? list->Pending.size() - list->PendingNext : 0;
  std::size_t jobs = (unloaded + OSC_EARLY_JOB_MESSAGES - 1) / OSC_EARLY_JOB_MESSAGES;
  for (u32 b = 0; jobs < most && list->Buckets != nullptr && b < WQ_DOMAIN_BUCKETS; ++b) {
    for (WQDREC* d = DRec(list->Buckets[b]); jobs < most && d != nullptr; d = DRec(d->Next)) {
      if (Eligible(block, d) && WQDomainNeedsProc(d, false)) ++jobs;
    }
  }
  return jobs < most ? static_cast<u32>(jobs) : most;
}
