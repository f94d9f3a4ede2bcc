// Relaying: the message moves to the outbound queue for its relay recipients, within the hop
// limit. A relay recipient is marked done only once its outbound message is saved; when the
// relay cannot be made, it fails with the reason.
#include <cstring>
#include <set>
#include <string>

#include "address/asroute.h"
#include "mta/ich/ich.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtaipc.h"
#include "mta/runtime/smls.h"

namespace {

constexpr u32 kRoutingMx = 2;     // the next hop is found by MX lookup
constexpr u32 kRoutingHost = 3;   // the next hop names a host

// The outcome of one relay recipient, on its record (the pending index is gone after a move).
void SetRecord(WQMSG* msg, u16 record, QSTATUS code) {
  WQSRECIPDATA* data = nullptr;
  if (record == ICH_NO_PENDING || WQSGetRecipientData(msg, record, &data) != NOERROR) return;
  data->dwStatus = code == NOERROR ? WQ_STATUS_INB_CONVERTED : WQ_STATUS_FAILED_REASON;
  data->dwReason = static_cast<u32>(code & ICH_CODE_MASK);
  if (code != NOERROR) ++msg->wFailedRecips;
  msg->fChanged = 1;
}

void FailAll(ICHSTATE* h, QSTATUS code) {
  for (ICRECIP* r = h->m.relays.first; r != nullptr; r = r->next) SetRecord(h->m.msg, r->record, code);
  if (code != NOERROR) ICSaveOriginatorRoute(h);
}

// The hop count over the whole header section when no header pass has counted it.
QSTATUS CountHops(ICHSTATE* h) {
  ICMSGSTATE* m = &h->m;
  if (m->headers_read != 0 || m->hop_count > m->max_hops) return NOERROR;
  WQInbBodySeek(m->msg, 0, WQS_SEEK_SET);
  int count = 0;
  const ICHDRENTRY* table = ICReceivedTable(&count);
  const QSTATUS st = ICGetHeaderLines(h, table, count);
  return st == ICH_END_OF_DATA ? NOERROR : st;
}

QSTATUS AppendRelay(ICHSTATE* h, WQMSG* out, const ICRECIP* r) {
  const char* address = r->name;
  ASRECIPROUTE route;
  std::string hop;
  u32 value = kRoutingMx;
  if (ASRouteSMTPOutbRecipient(h->route.router, h->directory, h->mail_domain, address, &route) ==
          NOERROR &&
      route.connectionAddress[0] != 0) {
    hop = route.connectionAddress;
    value = route.nextHopKind == 1 ? kRoutingHost : kRoutingMx;
  } else {
    // An Internet recipient without a connection of its own: its domain, by MX lookup.
    const char* at = std::strrchr(address, '@');
    hop = at != nullptr ? at + 1 : "";
  }
  if (hop.empty()) return ERR_AS_ADDRESS;
  const auto length = static_cast<u16>(std::strlen(address));
  return WQOutbAppendRecipientsList(out, address, length, hop.c_str(),
                                    static_cast<u16>(hop.size()), address, length, value, 0);
}

// Every relay source named in the outbound queue, read once per process: copies made by this
// process that were not booked are remembered (ICEndBatch), so only an earlier inxlat's can
// be there unknown.
void ReadHandedOn(ICHSTATE* h, const WQQUEUE& outq) {
  if (h->handed_on_read) return;
  h->handed_on_read = true;
  const char* names[] = {ICH_ITEM_RELAY_SOURCE};
  QDBDbScanSummaryItems(
      outq.hDB, QDB_CLASS_DOCUMENT, names, 1,
      [](void* ctx, const QDBSummary* note) -> QSTATUS {
        const QDBSummaryItem* item = QDBSummaryFind(note, ICH_ITEM_RELAY_SOURCE);
        if (item != nullptr && item->type == QDB_TYPE_TEXT && item->length > 0) {
          static_cast<std::set<std::string>*>(ctx)->emplace(reinterpret_cast<const char*>(item->data),
                                                            item->length);
        }
        return NOERROR;
      },
      &h->handed_on);
}

}  // namespace

QSTATUS ICPutRelays(ICHSTATE* h) {
  ICMSGSTATE* m = &h->m;
  QSTATUS st = CountHops(h);
  if (st == NOERROR && m->hop_count > m->max_hops) st = ICH_ERR_HOPS;
  if (st != NOERROR) {
    ICTrace(h, st, "ICGetHeaderLines() ");
    FailAll(h, st);
    return st;
  }
  if (!h->outq_open) {
    // Open until the run ends: the batch end syncs it (ICEndBatch).
    st = WQOutbOpenMessageQueue(&h->outq);
    if (st != NOERROR) {
      ICTrace(h, st, "WQOutbOpenMessageQueue() ");
      FailAll(h, st);
      return static_cast<QSTATUS>(st & ICH_CODE_MASK);
    }
    h->outq_open = true;
  }
  WQQUEUE& outq = h->outq;
  ReadHandedOn(h, outq);
  const std::string source = m->queue_id != nullptr ? m->queue_id : "";
  if (!source.empty() && h->handed_on.count(source) != 0) {
    // Handed on by a conversion that was not booked (an inxlat that died, a batch whose
    // booking failed): once is enough.
    FailAll(h, NOERROR);
    SMLSQuickLogText(SMLS_NORMAL, SMLS_LEVEL_NORMAL, h->ctx, 0,
                     "Message %s: its relay recipients were handed on before", source.c_str());
    return NOERROR;
  }
  WQMSG out{};
  // Committed now, durable at the batch end, before the message is booked.
  st = WQMoveInbMsgToOutbQueueRelaxed(m->queue, &outq, m->msg, 1, &out);
  h->batch.outq_owed = true;
  if (st == NOERROR && !source.empty()) {
    st = WQSAddText(&out, 1, ICH_ITEM_RELAY_SOURCE, source.c_str(), static_cast<u32>(source.size()));
    if (st != NOERROR) {
      ICTrace(h, st, "WQSAddText() ");
      WQDiscardClonedMessage(&out);
    }
  }
  if (st != NOERROR) {
    ICTrace(h, st, "WQMoveInbMsgToOutbQueueExt() ");
  } else {
    if (m->env_from != nullptr && m->env_from[0] != 0)
      st = WQOutbAddFromItem(&out, m->env_from, static_cast<u32>(std::strlen(m->env_from)));
    msg_state_block_t* state = nullptr;
    WQSGetMsgStateBlock(&out, &state);
    if (state != nullptr) {
      const i32 retries = h->cf->SMTPRetryAttempts < 0 ? 0 : h->cf->SMTPRetryAttempts;
      state->wRetriesLeft = static_cast<u16>(retries + 1);
    }
    for (const ICRECIP* r = m->relays.first; st == NOERROR && r != nullptr; r = r->next) {
      st = AppendRelay(h, &out, r);
      if (st != NOERROR) ICTrace(h, st, "WQOutbAppendRecipientsList() ");
    }
    if (st == NOERROR) {
      st = WQCloseClonedMessageRelaxed(&out);
      if (st != NOERROR) ICTrace(h, st, "WQCloseMovedMessage() ");
    }
    if (st != NOERROR) WQDiscardClonedMessage(&out);
  }
  if (st != NOERROR) {
    // Nothing was handed on: the recipients fail with the reason (the sender is told).
    FailAll(h, st);
    return static_cast<QSTATUS>(st & ICH_CODE_MASK);
  }
  FailAll(h, NOERROR);
  m->relayed = true;
  // The controller hands the notice to outdispatch, which sends the copy at once instead of at
  // its next refresh.
  if (h->ctx != NULLTASKCONTEXT) MTAPutMsg(h->ctx, MTAGetParentMQ(h->ctx), QCMD_OUTB_PENDING, 0, nullptr);
  SMLSQuickLogText(SMLS_NORMAL, SMLS_LEVEL_NORMAL, h->ctx, 0,
                   "Message %s: %d recipients handed on for relaying",
                   m->queue_id != nullptr ? m->queue_id : "", static_cast<int>(m->relay_count));
  return NOERROR;
}
