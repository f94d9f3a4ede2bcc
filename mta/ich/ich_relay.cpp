// Relaying: the message moves to the outbound queue for its relay recipients, within the hop
// limit. A relay recipient is marked done only once its outbound message is saved; when the
// relay cannot be made, it fails with the reason.
#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "address/asroute.h"
#include "mta/ich/ich.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtactx_parent.h"
#include "mta/runtime/mtaipc.h"
#include "mta/runtime/smls.h"
#include "platform/db/idtable.h"
#include "platform/db/note.h"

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

// Every relay source named by a handed-on copy of the outbound queue, read once per process:
// an earlier inxlat that died before it booked the message may have handed it on. Held copies
// do not count: they are settled by the stored status of their message (ICResolveRelayCopies,
// ICFinishRelayCopies), which converts the message again when the copy is dropped.
void ReadHandedOn(ICHSTATE* h, const WQQUEUE& outq) {
  if (h->handed_on_read) return;
  h->handed_on_read = true;
  const char* names[] = {ICH_ITEM_RELAY_SOURCE, WQMsgStatus};
  QDBDbScanSummaryItems(
      outq.hDB, QDB_CLASS_DOCUMENT, names, 2,
      [](void* ctx, const QDBSummary* note) -> QSTATUS {
        const QDBSummaryItem* item = QDBSummaryFind(note, ICH_ITEM_RELAY_SOURCE);
        const QDBSummaryItem* status = QDBSummaryFind(note, WQMsgStatus);
        double value = 0;
        if (status != nullptr && status->type == QDB_TYPE_NUMBER && status->length >= sizeof value)
          std::memcpy(&value, status->data, sizeof value);
        if (value == WQ_STATUS_BUILDING) return NOERROR;
        if (item != nullptr && item->type == QDB_TYPE_TEXT && item->length > 0) {
          static_cast<std::set<std::string>*>(ctx)->emplace(reinterpret_cast<const char*>(item->data),
                                                            item->length);
        }
        return NOERROR;
      },
      &h->handed_on);
}

// The status word of outbound notes, as one transaction (relaxed: a copy whose hand-on is
// lost with the disk's cache is handed on by the next process's ICResolveRelayCopies).
QSTATUS StampStatus(const WQQUEUE& outq, const std::vector<QDBNoteId>& ids, u32 status, bool relaxed) {
  QDBIdTable table = 0;
  QSTATUS st = QDBIdTableCreate(&table);
  for (std::size_t i = 0; st == NOERROR && i < ids.size(); ++i) st = QDBIdTableInsert(table, ids[i], nullptr);
  const double value = status;
  if (st == NOERROR) {
    st = relaxed ? QDBDbStampNotesRelaxed(outq.hDB, table, WQMsgStatus, QDB_TYPE_NUMBER, &value, sizeof value)
                 : QDBDbStampNotes(outq.hDB, table, WQMsgStatus, QDB_TYPE_NUMBER, &value, sizeof value);
  }
  if (table != 0) QDBIdTableDestroy(table);
  return st;
}

enum class Source { Waiting, Done, Unknown };

// Whether the inbound message of a queue id still waits for conversion (status 6 or 7).
Source SourceState(ICHSTATE* h, const WQQUEUE* inbound, const std::string& id) {
  for (char c : id) {
    // Only our own ids (hexadecimal words and a dot) go into the formula.
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0 && c != '.') return Source::Done;
  }
  const std::string formula =
      "(WQMsgID = \"" + id + "\") & ((WQMsgStatus = 6) | (WQMsgStatus = 7))";
  WQMSGLIST list{};
  u16 count = 0;
  const QSTATUS st = WQCreateMessageList(inbound, 1, WQ_LIST_BY_FORMULA, formula.c_str(), &list, &count);
  WQFreeMessageList(&list);
  if (st == WQ_ERR_NO_MESSAGES || (st == NOERROR && count == 0)) return Source::Done;
  if (st != NOERROR) {
    ICTrace(h, st, "WQCreateMessageList() ");
    return Source::Unknown;
  }
  return Source::Waiting;
}

// Released copies to send: the notice goes straight to outdispatch while it runs, as the
// controller would pass it on, but without waiting for the controller's next turn to its
// queue (it waits for console commands meanwhile); through the controller otherwise.
void NoticeOfRelayedMail(ICHSTATE* h) {
  if (h->ctx == NULLTASKCONTEXT) return;
  i32 outdispatch = NULLTASKCONTEXT;
  if (MTAFindCTXByName("outdispatch", &outdispatch) == NOERROR && MTAIsValidCTX(outdispatch) &&
      MTAPutMsg(h->ctx, MTAGetOwnMQ(outdispatch), QCMD_OUTB_PENDING, 0, nullptr) == NOERROR) {
    return;
  }
  MTAPutMsg(h->ctx, MTAGetParentMQ(h->ctx), QCMD_OUTB_PENDING, 0, nullptr);
}

}  // namespace

void ICFinishRelayCopies(ICHSTATE* h, const std::vector<ICBATCHENTRY>& entries, bool booked,
                         const WQQUEUE* given) {
  std::vector<QDBNoteId> release;
  std::vector<QDBNoteId> drop;
  for (const ICBATCHENTRY& e : entries) {
    if (e.relay_copy == 0) continue;
    // A failed booking may still have been committed: the stored status decides.
    const Source state = booked ? Source::Done
                         : h->m.queue != nullptr && !e.queue_id.empty() ? SourceState(h, h->m.queue, e.queue_id)
                                                                        : Source::Unknown;
    if (state == Source::Unknown) {
      h->relay_copies_resolved = false;  // left held: settled before the next run converts
    } else {
      (state == Source::Done ? release : drop).push_back(e.relay_copy);
    }
  }
  if (release.empty() && drop.empty()) return;
  WQQUEUE own{};
  const WQQUEUE* outq = given != nullptr ? given : &h->outq;
  if (given == nullptr && !h->outq_open) {
    const QSTATUS st = WQOutbOpenMessageQueue(&own);
    if (st != NOERROR) {
      ICTrace(h, st, "WQOutbOpenMessageQueue() ");
      h->relay_copies_resolved = false;  // left held: the next run settles them
      return;
    }
    outq = &own;
  }
  QSTATUS st = release.empty() ? NOERROR : StampStatus(*outq, release, WQ_STATUS_OUTB_PENDING, true);
  if (st != NOERROR) {
    ICTrace(h, st, "QDBDbStampNotesRelaxed() ");
    h->relay_copies_resolved = false;
  }
  for (QDBNoteId copy : drop) {
    // Its message stays waiting and is converted again, with a copy of its own then.
    const QSTATUS d = QDBNoteDelete(outq->hDB, copy, QDB_DELETE_NO_STUB);
    if (d != NOERROR) {
      ICTrace(h, d, "QDBNoteDelete() ");
      h->relay_copies_resolved = false;
    }
  }
  if (outq == &own) WQOutbCloseMessageQueue(&own);
  // outdispatch sends the copies at once instead of at its next refresh.
  if (!release.empty() && st == NOERROR) NoticeOfRelayedMail(h);
}

void ICResolveRelayCopies(ICHSTATE* h, const WQQUEUE* inbound) {
  if (h->relay_copies_resolved) return;
  h->relay_copies_resolved = true;
  WQQUEUE outq{};
  QSTATUS st = WQOutbOpenMessageQueue(&outq);
  if (st != NOERROR) {
    ICTrace(h, st, "WQOutbOpenMessageQueue() ");
    return;
  }
  struct Held {
    QDBNoteId id;
    std::string source;
    bool unfinished;  // the clone's placeholder: the copy was never completed
  };
  std::vector<Held> held;
  WQMSGLIST list{};
  u16 count = 0;
  st = WQCreateMessageList(&outq, 1000, WQ_LIST_BY_FORMULA,
                           "(WQMsgStatus = 14) & @IsAvailable(ICHRelaySource)", &list, &count);
  for (u16 i = 0; st == NOERROR && i < count; ++i) {
    WQMSG msg{};
    if (WQSOpenMsgByIndex(&list, i, &msg) != NOERROR) continue;
    char source[WQ_MSGID_MAX + 1] = "";
    u32 length = 0;
    if (WQSGetText(&msg, ICH_ITEM_RELAY_SOURCE, source, sizeof source, &length) == NOERROR && length > 0)
      held.push_back({msg.Info.State.NoteID, std::string(source, length), msg.Info.State.wRecipients == 0});
    WQSCloseMsg(&msg);
  }
  WQFreeMessageList(&list);
  for (const Held& c : held) {
    // An unfinished copy's message was not booked by it: it is converted again, or was
    // relayed by a later copy.
    const Source state = c.unfinished ? Source::Waiting : SourceState(h, inbound, c.source);
    if (state == Source::Unknown) continue;  // left held for the next process
    if (state == Source::Waiting) {
      st = QDBNoteDelete(outq.hDB, c.id, QDB_DELETE_NO_STUB);
      if (st != NOERROR) ICTrace(h, st, "QDBNoteDelete() ");
    } else {
      st = StampStatus(outq, {c.id}, WQ_STATUS_OUTB_PENDING, false);
      if (st != NOERROR) ICTrace(h, st, "QDBDbStampNotes() ");
    }
    if (st == NOERROR) {
      SMLSQuickLogText(SMLS_NORMAL, SMLS_LEVEL_NORMAL, h->ctx, 0,
                       state == Source::Waiting
                           ? "Message %s: the relay copy an earlier inxlat left unfinished is dropped; the message is converted again"
                           : "Message %s: the relay copy an earlier inxlat left unfinished is handed on",
                       c.source.c_str());
    }
  }
  WQOutbCloseMessageQueue(&outq);
  if (!held.empty()) NoticeOfRelayedMail(h);
}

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
    // The checkpoints its copies owe wait for the batch end (ICEndBatch), where outdispatch,
    // which checkpoints the queue after each of its own passes, has mostly run them already.
    QDBDbDeferCheckpoints(h->outq.hDB, TRUE);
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
  // The source goes on the inbound note in memory first, so that the copy carries it. The
  // inbound note itself keeps none. The copy is stored once, whole and held, at its close (a
  // crash before leaves nothing of it), and made durable at the batch end, before its message
  // is booked.
  st = source.empty() ? NOERROR
                      : WQSAddText(m->msg, 1, ICH_ITEM_RELAY_SOURCE, source.c_str(),
                                   static_cast<u32>(source.size()));
  if (st != NOERROR) ICTrace(h, st, "WQSAddText() ");
  if (st == NOERROR) {
    st = WQMoveInbMsgToOutbQueueRelaxed(m->queue, &outq, m->msg, 1, &out);
    h->batch.outq_owed = true;
  }
  if (!source.empty()) WQSDeleteMsgObject(m->msg, ICH_ITEM_RELAY_SOURCE);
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
    // Held until the inbound message is booked (ICFinishRelayCopies, at the batch end).
    if (st == NOERROR) st = WQSSetDWORD(&out, 1, WQMsgStatus, WQ_STATUS_BUILDING);
    if (st == NOERROR) {
      st = WQCloseClonedMessageRelaxed(&out);
      if (st != NOERROR) ICTrace(h, st, "WQCloseMovedMessage() ");
    }
    if (st != NOERROR) {
      WQDiscardClonedMessage(&out);
    } else {
      m->relay_copy = out.Info.State.NoteID;
    }
  }
  if (st != NOERROR) {
    // Nothing was handed on: the recipients fail with the reason (the sender is told).
    FailAll(h, st);
    return static_cast<QSTATUS>(st & ICH_CODE_MASK);
  }
  FailAll(h, NOERROR);
  m->relayed = true;
  SMLSQuickLogText(SMLS_NORMAL, SMLS_LEVEL_NORMAL, h->ctx, 0,
                   "Message %s: %d recipients handed on for relaying",
                   m->queue_id != nullptr ? m->queue_id : "", static_cast<int>(m->relay_count));
  return NOERROR;
}
