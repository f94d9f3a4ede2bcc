// The message conversion driver: one list of inbound queue messages into mail notes, and each
// queue message's final status.
#include <cstdio>
#include <cstring>
#include <string>

#include "address/asroute.h"
#include "mta/ich/ich.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/smls.h"
#include "platform/env/env.h"
#include "platform/mail/mail.h"

namespace {

// Takes a list of queued inbound messages through conversion one at a time and then finishes each
// in the queue with a status. ICConvertMsgs opens a message with ICInitMsg, lets ICConvertMsg turn
// envelope, headers and body into one mail note per storage group, and closes it with ICTermMsg.
// They share h->m, whose strings and lists live in pools that ICClearMsgState empties before and
// after a message. Stored notes and finished messages are gathered in a batch, so a run ends in
// ICEndBatch even when the loop stops early.
constexpr u16 kMsgConversionFormat = 13066;
constexpr u16 kMsgConversionLegend = 13067;

// message_id is null until the headers are read, so a failure in the envelope is logged under the
// queue ID.
const char* MessageName(const ICMSGSTATE& m) {
  if (m.message_id != nullptr && m.message_id[0] != 0) return m.message_id;
  if (m.queue_id != nullptr && m.queue_id[0] != 0) return m.queue_id;
  return "(No ID found)";
}

// Adds two records for one stored note to the batch's held text: one ties the Message-ID to the
// note, the other ties the queue ID to it. Nothing is written here; ICTermMsg does that through
// ICWriteTracking. Just the first recipient is named, and a note whose identity can't be read gets
// no records but stays stored.
void TrackWrittenNote(ICHSTATE* h, QDBNote note, const ICRECIPLIST* recipients) {
  QDBNoteIdentity oid{};
  if (QDBNoteGetInfo(note, QDB_NOTE_IDENTITY, &oid) != NOERROR) return;
  u32 words[4] = {};
  // Copies no more than the smaller of the two sizes; a shorter identity leaves zeros in the last
  // words.
  std::memcpy(words, &oid, sizeof oid < sizeof words ? sizeof oid : sizeof words);
  // Four groups of 8 hex digits and 3 colons are 35 characters, 36 with the terminator.
  char id[40];
  std::snprintf(id, sizeof id, "%08lx:%08lx:%08lx:%08lx", static_cast<unsigned long>(words[0]),
                static_cast<unsigned long>(words[1]), static_cast<unsigned long>(words[2]),
                static_cast<unsigned long>(words[3]));
  const ICRECIP* first = recipients != nullptr ? recipients->first : nullptr;
  const char* name = first != nullptr && first->name != nullptr ? first->name : "";
  const char* name822 = first != nullptr && first->name822 != nullptr ? first->name822 : "";
  const ICMSGSTATE& m = h->m;
  std::string* held = &h->batch.tracking;
  SMLSMsgtRecipientActivityHeld(held, h->cf->SMTPFullHostDomain, id,
                                m.message_id != nullptr ? m.message_id : "", name822, name,
                                "CONVERSION", kMsgConversionFormat, kMsgConversionLegend);
  SMLSMsgtRecipientActivityHeld(held, h->server_name, id, m.queue_id != nullptr ? m.queue_id : "",
                                name822, name, "TRANSFERRED", kMsgConversionFormat,
                                kMsgConversionLegend);
}

// Closes the notes of the groups that were not written.
void CloseUnwritten(ICMSGSTATE* m) {
  // ICWriteMsg and the body failure path set a group's handle to QDB_NONE after closing it, so a
  // note is not closed twice here.
  for (ICRECIPDESC& g : m->groups) {
    if (g.note != QDB_NONE) MailCloseMessage(g.note);
    g.note = QDB_NONE;
  }
  m->note = QDB_NONE;
}

}  // namespace

// Runs once per list, before the first message. ICClearMsgState leaves these fields alone, so the
// values hold for the whole list.
void ICReadMsgSwitches(ICMSGSTATE* m) {
  const long hops = EnvGetNumber("KESTREL_MAXHOPS");
  m->max_hops = hops > 0 ? static_cast<u32>(hops) : ICH_DEFAULT_MAXHOPS;
  char mac[16] = "";
  // Only the exact text "0" turns this off; an unset variable or a value such as "00" leaves it
  // on.
  m->mac_support = EnvGetString("SMTP_ENABLE_MAC", mac, sizeof mac) != FALSE && std::strcmp(mac, "0") == 0 ? 0 : 1;
  m->keep_text_attachments = EnvGetNumber("KESTREL_INLINE_TEXT_ATTACHMENTS") == 0 ? 1 : 0;
  m->resent_ignored = EnvGetNumber("KESTREL_IBIGNORE_RESENT") == 0 ? 1 : 0;
  m->strip = EnvGetNumber("KESTREL_STRIPADDRESS") != 0 ? 1 : 0;
  m->reject_relays = EnvGetNumber("KESTREL_REJECT_RELAYS") != 0 ? 1 : 0;
  m->convert_originator = EnvGetNumber("KESTREL_CONVERT_ORIGINATOR") != 0 ? 1 : 0;
  // Implicit blind copies name recipients the sender did not show: off unless asked for.
  m->implicit_bcc = EnvGetNumber("KESTREL_IMPLICIT_BCC") != 0 &&
                            EnvGetNumber("KESTREL_NO_IMPLICIT_BCC") == 0
                        ? 1
                        : 0;
  const long size = EnvGetNumber("KESTREL_IBMAX_MSG_SIZE");
  // Zero means no limit to ICCheckMsgSize, and a negative setting is taken the same way.
  m->max_size_kb = size > 0 ? static_cast<u32>(size) : 0;
  m->alignment = EnvGetNumber("KESTREL_IB_TEXT_ALIGNMENT") != 0 ? 4 : 0;
  ICReadBodySettings(m);
}

// Runs after a message is opened and again when it is finished. The switches, the list, m->msg and
// the set of tried entries are kept, as they outlive one message or are set by the loop.
void ICClearMsgState(ICHSTATE* h) {
  ICMSGSTATE* m = &h->m;
  ICEndBodyConversion(h);
  // These strings lie in the text pool, so the pointers must go together with the pool reset
  // below.
  m->env_from = m->hdr_from = m->hdr_afrom = m->hdr_rfrom = nullptr;
  m->subject = m->message_id = m->queue_id = nullptr;
  for (ICPOOL& pool : m->pools) ICPoolReset(&pool);
  // The note handles are overwritten, not closed: notes have to be closed before this point, which
  // ICConvertMsg does through CloseUnwritten.
  for (u16 g = 0; g < 3; ++g) {
    m->groups[g] = ICRECIPDESC{};
    m->groups[g].group = g;
    m->group_present[g] = 0;
  }
  for (ICRECIPLIST& l : m->hdr) ICClearRecipList(&l);
  ICClearRecipList(&m->relays);
  m->date = m->posted_date = m->resent_date = ICDATE{};
  m->local_count = m->relay_count = m->hop_count = 0;
  m->relay_copy = 0;
  m->summary_total = m->header_recip_count = m->summary_budget = 0;
  m->split = m->truncate = m->budget_done = 0;
  m->originator_invalid = m->recipients_dropped = 0;
  m->headers_read = m->body_start = m->header_length = 0;
  m->note = QDB_NONE;
  m->current_group = 0;
  // Note numbers start at 0 again for the next message, as ICWriteMsg builds its note sources from
  // them.
  m->notes_written = 0;
  m->note_sources.clear();
  m->relayed = false;
  h->route_memo.entries.clear();
  ICLeakSetTag(nullptr);
}

QSTATUS ICInitMsg(ICHSTATE* h) {
  ICMSGSTATE* m = &h->m;
  QSTATUS st = WQInbOpenMessage(m->list, m->index, m->msg);
  if (st != NOERROR) {
    if (st != ICH_END_OF_DATA) ICTrace(h, st, "WQInbOpenMessage() ");
    SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, h->ctx, st, static_cast<QSTATUS>(st & ICH_CODE_MASK));
    return static_cast<QSTATUS>(st | STS_REPORTED);
  }
  // Must come before the queue ID is copied, because it resets the text pool the copy goes into.
  ICClearMsgState(h);
  const char* id = WQInbGetMsgIDStr(m->msg, nullptr);
  // A missing ID is stored as an empty string, so after success queue_id is not null and
  // ICConvertMsgs can read its first character.
  m->queue_id = ICPoolDup(TextPool(m), id != nullptr ? id : "");
  if (m->queue_id == nullptr) {
    ICTrace(h, ICH_ERR_NO_MEMORY, "MTAMalloc() ");
    // The caller skips ICTermMsg when this method fails, so the message opened above is given up
    // here.
    WQInbPurgeMessage(m->msg, 0, 13125, nullptr);
    return ICH_ERR_NO_MEMORY;
  }
  WQGetRecipientCount(m->msg, &m->recipient_count);
  SMLSQuickLogText(SMLS_NORMAL, SMLS_LEVEL_VERBOSE, h->ctx, 0,
                   m->mac_support != 0 ? "Mac support enabled" : "Mac support disabled");
  return NOERROR;
}

QSTATUS ICCheckMsgSize(ICHSTATE* h) {
  const ICMSGSTATE& m = h->m;
  if (m.max_size_kb == 0) return NOERROR;
  u32 size = 0;
  WQGetMsgInfo(m.msg, nullptr, nullptr, nullptr, &size, nullptr, nullptr);
  // A KB is 1000 bytes here: a limit of 2000 allows 2,000,000 bytes, and 2,000,001 is too large.
  // The product is formed in 64 bits because a large setting would overflow 32.
  const unsigned long long limit = static_cast<unsigned long long>(m.max_size_kb) * 1000ULL;
  if (size <= limit) return NOERROR;
  SMLSQuickLogText(SMLS_NORMAL, SMLS_LEVEL_VERBOSE, h->ctx, 0, "Message is too large, %ld bytes Max",
                   static_cast<long>(limit));
  return ICH_ERR_TOO_LARGE;
}

// Needs group_present from ICConvertEnvelope. A message with relay recipients alone gets no note.
// It is all or nothing: if one creation fails, the notes made for earlier groups are closed.
QSTATUS ICCreateMailMessage(ICHSTATE* h) {
  ICMSGSTATE* m = &h->m;
  for (u16 g = 0; g < 3; ++g) {
    if (m->group_present[g] == 0) continue;
    QDBNote note = QDB_NONE;
    const QSTATUS st = MailCreateMessage(m->mail_file, &note);
    if (st != NOERROR) {
      ICTrace(h, st, "MailCreateMessage() ");
      CloseUnwritten(m);
      return st;
    }
    m->groups[g].note = note;
  }
  return NOERROR;
}

// Stores in the queued message the next hop that leads back to the envelope sender; it is called
// when a recipient or the message fails. An empty sender has no way back and is skipped, and a
// failed lookup leaves the message as it was.
void ICSaveOriginatorRoute(ICHSTATE* h) {
  ICMSGSTATE* m = &h->m;
  if (m->env_from == nullptr || m->env_from[0] == 0) return;
  ASRECIPROUTE route;
  const QSTATUS st = ASRouteSMTPOutbRecipient(h->route.router, h->directory, h->mail_domain,
                                              m->env_from, &route);
  if (st != NOERROR) {
    if (st != ICH_END_OF_DATA) ICTrace(h, st, "ASRouteSMTPOutbRecipient() ");
    return;
  }
  const char* hop = route.connectionAddress[0] != 0 ? route.connectionAddress : route.nextHopHost;
  if (hop[0] != 0) WQInbSetNHEItem(m->msg, hop, static_cast<u32>(std::strlen(hop)));
}

// Stores m->note if the conversion went well and there are local recipients, and closes it in
// either case, so the caller must not use the handle afterwards.
QSTATUS ICWriteMsg(ICHSTATE* h, QSTATUS status, const ICRECIPLIST* recipients) {
  ICMSGSTATE* m = &h->m;
  QDBNote note = m->note;
  if ((status == NOERROR || status == ICH_END_OF_DATA) && m->local_count > 0) {
    // The source names a note by queue ID and number: for queue ID Q7 the first note is Q7#0 and
    // the second Q7#1. Without a queue ID it stays empty and the check for an earlier copy is
    // skipped.
    std::string source;
    if (m->queue_id != nullptr && m->queue_id[0] != 0)
      source = std::string(m->queue_id) + "#" + std::to_string(m->notes_written);
    // Counts a note even if it is then skipped or fails to store; otherwise a repeated conversion
    // would give the later notes other numbers and not recognise them.
    ++m->notes_written;
    QSTATUS st = NOERROR;
    if (!source.empty() && h->stored_before.count(source) != 0) {
      // Stored by a conversion of this message that was not booked: once is enough.
      SMLSQuickLogText(SMLS_NORMAL, SMLS_LEVEL_NORMAL, h->ctx, 0,
                       "Message %s: its mail note %s was stored before", MessageName(*m),
                       source.c_str());
      m->note_sources.push_back(source);
    } else {
      if (!source.empty())
        st = QDBItemSetText(note, ICH_ITEM_NOTE_SOURCE, source.data(),
                            static_cast<u32>(source.size()));
      // Durable at the batch end, before the message is booked (ICEndBatch).
      if (st == NOERROR) st = QDBNoteUpdate(note, QDB_STORE_FORCE | QDB_STORE_RELAXED);
      if (st == NOERROR) {
        h->batch.mail_owed = true;
        if (!source.empty()) m->note_sources.push_back(source);
        TrackWrittenNote(h, note, recipients);
      } else {
        ICTrace(h, st, "QDBNoteUpdate() ");
        status = static_cast<QSTATUS>(st | ICH_RETRY);
      }
    }
  }
  if (MailCloseMessage(note) != NOERROR) ICTrace(h, ICH_ERR_CLOSE_DOC, "MailCloseMessage() ");
  // The group holds the same handle, and CloseUnwritten would close it again if it stayed.
  for (ICRECIPDESC& g : m->groups)
    if (g.note == note) g.note = QDB_NONE;
  m->note = QDB_NONE;
  return status == ICH_END_OF_DATA ? NOERROR : status;
}

// The order matters: the envelope yields the groups and relays, the size check can then fail
// relays singly, notes are created per group, and headers are read once before the body is
// converted for each group.
QSTATUS ICConvertMsg(ICHSTATE* h) {
  ICMSGSTATE* m = &h->m;
  QSTATUS st = ICConvertEnvelope(h);
  if (st != NOERROR) {
    if (st != ICH_END_OF_DATA) ICTrace(h, st, "ICConvertEnvelope() ");
    return st;
  }
  st = ICCheckMsgSize(h);
  if (st != NOERROR) {
    ICSaveOriginatorRoute(h);
    for (ICRECIP* r = m->relays.first; r != nullptr; r = r->next) ICFailRecipient(h, r->pending, st);
    ICClearRecipList(&m->relays);
    return static_cast<QSTATUS>(st & ICH_CODE_MASK);
  }
  st = ICCreateMailMessage(h);
  if (st != NOERROR) {
    ICTrace(h, st, "MailCreateMessage() ");
    SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, h->ctx, st, static_cast<QSTATUS>(st & ICH_CODE_MASK));
    // The retry flag makes ICTermMsg finish the message in mode 0 instead of 1.
    return static_cast<QSTATUS>(st | ICH_RETRY);
  }
  QSTATUS last = NOERROR;
  bool any_group = false;
  // With relays alone there is no note to fill, so headers and body are not converted.
  for (u32 g : m->group_present) any_group = any_group || g != 0;
  if (any_group) {
    last = ICGetHeaders(h);
    if (last != NOERROR && last != ICH_END_OF_DATA) {
      if ((last & ICH_CODE_MASK) != ICH_ERR_HOPS) ICTrace(h, last, "ICGetHeaders() ");
    } else {
      for (u16 g = 0; g < 3; ++g) {
        if (m->group_present[g] == 0) continue;
        // The current note and group are passed on through m: ICPutEnvelope and ICWriteMsg work on
        // m->note.
        m->current_group = g;
        m->note = m->groups[g].note;
        ICSetSplitMode(m);
        last = ICConvertBody(h, m->msg, m->note);
        if (last != NOERROR && last != ICH_END_OF_DATA) {
          ICTrace(h, last, "ICConvertBody() ");
          ICSaveOriginatorRoute(h);
          MailCloseMessage(m->note);
          m->groups[g].note = QDB_NONE;
          m->note = QDB_NONE;
          // A body that fails for one group does not keep the next group from being converted.
          continue;
        }
        last = m->split != 0 ? ICSplitMsg(h) : ICNoSplitMsg(h, &m->groups[g].list);
        if (last != NOERROR) ICTrace(h, last, m->split != 0 ? "ICSplitMsg() " : "ICNoSplitMsg() ");
      }
    }
  }
  // Catches the notes that were created but not reached, for instance after a header error.
  CloseUnwritten(m);
  QSTATUS relayed = NOERROR;
  if (m->relays.first != nullptr) {
    relayed = ICPutRelays(h);
    if (relayed != NOERROR) ICTrace(h, relayed, "ICPutRelays() ");
  }
  const QSTATUS s = static_cast<QSTATUS>(last & ICH_CODE_MASK);
  // A conversion error takes precedence; the relay result counts only if the local part ended
  // well.
  if (s == NOERROR || s == ICH_END_OF_DATA) return relayed;
  return s;
}

// Finishes the queue entry, also for a failed conversion, and hands it to the batch. End of data
// counts as success here.
QSTATUS ICTermMsg(ICHSTATE* h, QSTATUS status) {
  ICMSGSTATE* m = &h->m;
  if ((status & ICH_CODE_MASK) == ICH_END_OF_DATA) status = NOERROR;
  const u16 mode = (status & ICH_RETRY) != 0 ? 0 : 1;
  ICWriteTracking(h);  // the records of every note of the message in one write
  const QSTATUS st =
      WQInbFinishMessage(m->msg, mode, static_cast<QSTATUS>(status & ICH_CODE_MASK), nullptr);
  if (st == NOERROR) {
    ICBatchAdd(h);  // booked at the batch end
  } else {
    if (st != ICH_END_OF_DATA) ICTrace(h, st, "WQInbFinishMessage() ");
    ICLogMsg(h, SMLS_LEVEL_MINIMAL, ICH_ERR_CLOSE_DOC);
    ICBatchForget(h);
  }
  // Empties the pools and note_sources, so nothing of this message can be read from m afterwards.
  ICClearMsgState(h);
  return st;
}

QSTATUS ICConvertMsgs(ICHSTATE* h) {
  ICMSGSTATE* m = &h->m;
  QSTATUS last = NOERROR;
  ICReadMsgSwitches(m);
  for (u16 i = 0; i < m->count; ++i) {
    // Both early exits leave the remaining entries unopened and still reach ICEndBatch for the
    // messages already finished.
    if (h->ctx != NULLTASKCONTEXT && MTAGetQuitNow(h->ctx) != 0) break;
    ICPollBooking(h);  // the list before's relay copies go out as soon as it is booked
    if (h->booking_failed) break;
    if (h->ctx != NULLTASKCONTEXT) MTATouchCTX(h->ctx);
    SMLSQuickLogText(SMLS_NORMAL, SMLS_LEVEL_VERBOSE, h->ctx, 0, "Converting Message #: %d",
                     static_cast<int>(i + 1));
    m->index = i;
    // insert reports false for an entry that was tried before, so an entry listed twice is
    // converted once.
    if (!m->tried.insert(WQGetMessageListEntry(m->list, i)).second) continue;
    // Lives for one pass of the loop, which is why m->msg is set to null on both ways out.
    WQMSG msg{};
    m->msg = &msg;
    last = ICInitMsg(h);
    if (last != NOERROR) {
      m->msg = nullptr;
      continue;
    }
    SMLSQuickLogText(SMLS_NORMAL, SMLS_LEVEL_NORMAL, h->ctx, 0, "Converting (Internal ID): %s",
                     m->queue_id[0] != 0 ? m->queue_id : "<>");
    const QSTATUS r = ICConvertMsg(h);
    if (r != NOERROR && r != ICH_END_OF_DATA) {
      SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, h->ctx, 0,
                       "Message %s was not converted successfully (%d)", MessageName(*m),
                       static_cast<int>(r & ICH_CODE_MASK));
      ICTrace(h, r, "ICConvertMsg() ");
    } else {
      SMLSQuickLogText(SMLS_NORMAL, SMLS_LEVEL_NORMAL, h->ctx, 0,
                       "Message %s was converted successfully", MessageName(*m));
    }
    last = ICTermMsg(h, r);
    m->msg = nullptr;
  }
  const QSTATUS booked = ICEndBatch(h);
  // A booking error hides the last message's status, because it concerns the whole batch.
  return booked != NOERROR ? booked : last;
}
