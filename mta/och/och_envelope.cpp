// The envelope: every recipient routed and placed in its unique message (one queue message
// per distinct recipient set; each Bcc recipient a copy of its own), the envelope originator,
// and the checks that refuse a note for where it comes from.
#include <cctype>
#include <new>

#include "mta/och/och.h"
#include "mta/runtime/smls.h"
#include "platform/names/names.h"

namespace {

// Hands the status back unchanged, so that a caller can trace and return in one statement.
QSTATUS trace(OCTaskState* ts, QSTATUS s, const char* what) {
  SMLSTraceError(OC_TRACE_FLAGS, ts->ctx, s, what, __LINE__, __FILE__);
  return s;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The match is exact against names that OCMakeCFQuillonDomainsLower has already put in lower case.
// The domain is cut to 33 characters before it is compared.
bool is_platform_domain(OCTaskState* ts, const std::string& domain) {
  const std::string d = lower(domain.substr(0, 33));
  const MTACFDATA* cf = ts->config;
  for (i32 i = 0; i < cf->domain_list_count && i < static_cast<i32>(MTACF_MAX_DOMAINS); ++i) {
    if (d == cf->domain_list[i].left) return true;
  }
  return false;
}

}  // namespace

// The key ends before the second @ that stands outside quotes. "Ann/Org@Dom@Net" gives
// "Ann/Org@Dom", while an @ inside quotes is not counted; an entry with fewer than two such signs
// is returned whole.
std::string OCBccKey(const std::string& entry) {
  bool quoted = false;
  int ats = 0;
  for (std::size_t i = 0; i < entry.size(); ++i) {
    if (entry[i] == '"') quoted = !quoted;
    if (entry[i] == '@' && !quoted && ++ats == 2) return entry.substr(0, i);
  }
  return entry;
}

// Each key is stored with its position in bccList. That position comes back from the lookup as the
// recipient's bccIndex, and convert_bcc uses it to find the entry for the Bcc line. After a failed
// add the partly filled table stays in m.bccHash, where OCClearBCCHashTable finds it.
QSTATUS OCHashBCCList(OCTaskState* ts) {
  OCMsgState& m = ts->msg;
  QSTATUS s = OCCreateHashTable(OC_BCC_BUCKETS, &m.bccHash);
  if (s != NOERROR) return trace(ts, s, "OCCreateHashTable");
  for (std::size_t j = 0; j < m.bccList.size(); ++j) {
    s = OCAddHashTable(m.bccHash, OCBccKey(m.bccList[j]), static_cast<u16>(j));
    if (s != NOERROR) return trace(ts, s, "OCAddHashTable");
  }
  return NOERROR;
}

QSTATUS OCClearBCCHashTable(OCTaskState* ts) {
  OCMsgState& m = ts->msg;
  if (m.bccHash == nullptr) return NOERROR;
  OCClearHashTable(m.bccHash);
  OCDestroyHashTable(m.bccHash);
  // Clearing the pointer makes a second call a no-op.
  m.bccHash = nullptr;
  return NOERROR;
}

// Walks the messages that have a queue message and passes over those that hold only pending
// routes. The position is kept in m.uniqueCursor, so there can be one scan at a time: starting
// another inside a scan loop moves the outer one. At the end the cursor is null, and asking for
// the next again gives null.
OCUniqueMsg* OCScanUniqueMsgList(OCTaskState* ts, bool first) {
  OCMsgState& m = ts->msg;
  OCUniqueMsg* u = first ? m.uniqueList : (m.uniqueCursor != nullptr ? m.uniqueCursor->next : nullptr);
  while (u != nullptr && u->hasQueueMsg == 0) u = u->next;
  m.uniqueCursor = u;
  return u;
}

// The first message of a note gets its queue message at once; later ones are only linked as nodes,
// and their recipients wait in pendingRoutes. When the first one fails, the list is empty again
// and *out stays null.
QSTATUS OCCreateUniqueMsg(OCTaskState* ts, const OCRoute& r, OCUniqueMsg** out) {
  OCMsgState& m = ts->msg;
  *out = nullptr;
  void* block = OCMemAlloc(ts, OC_TAG_UNIQUE_MSG, sizeof(OCUniqueMsg));
  if (block == nullptr) {
    SMLSTraceText(OC_TRACE_FLAGS, ts->ctx, "NULL ptr on alloc for unique msg node");
    return ERR_OC_GSM_ALLOC;
  }
  auto* u = new (block) OCUniqueMsg;
  // New nodes go to the front, so the head has the highest index. Three messages are numbered 0,
  // 1, 2 and listed 2, 1, 0; the number becomes part of the Message-ID.
  u->uniqueIndex = m.uniqueList != nullptr ? m.uniqueList->uniqueIndex + 1 : 0;
  u->firstRecipient = r;
  if (u->firstRecipient.rfc822.size() > OC_TEXT_MAX) u->firstRecipient.rfc822.resize(OC_TEXT_MAX);
  if (m.uniqueList == nullptr) {
    QSTATUS s = WQOutbCreateMessage(&ts->queue, &u->msg);
    if (s == NOERROR) {
      u->hasQueueMsg = 1;
      // Linked first so that the writes below, which count sizes, see it.
      m.uniqueList = u;
      ++m.uniqueCount;
      s = OCWriteUniqueMsgInfoToWQ(ts, u);
      if (s != NOERROR) {
        WQOutbDiscardMessage(&u->msg);
        m.uniqueList = nullptr;
        --m.uniqueCount;
      }
    }
    if (s != NOERROR) {
      // The node was built with placement new in a block from OCMemAlloc, so its destructor must
      // be run by hand before the block is given back.
      u->~OCUniqueMsg();
      OCMemFree(ts, u);
      return trace(ts, s, "WQOutbCreateMessage");
    }
  } else {
    u->next = m.uniqueList;
    m.uniqueList = u;
    ++m.uniqueCount;
  }
  *out = u;
  return NOERROR;
}

QSTATUS OCFreeUniqueMsgs(OCTaskState* ts) {
  OCMsgState& m = ts->msg;
  QSTATUS s = NOERROR;
  while (m.uniqueList != nullptr) {
    OCUniqueMsg* next = m.uniqueList->next;
    m.uniqueList->~OCUniqueMsg();
    // A failed free is remembered but does not stop the loop, so the remaining nodes are still
    // released.
    if (OCMemFree(ts, m.uniqueList) != NOERROR) s = ERR_OC_GSM_FREE;
    m.uniqueList = next;
  }
  // The cursor and the two shared pointers refer to nodes just freed. A shared pointer left set
  // would make OCLoadRecipientToMsg add the next recipient to a dead node.
  m.uniqueCursor = nullptr;
  m.sharedInternet = m.sharedServer = nullptr;
  return s;
}

// Recipients who are not Bcc share one message for serverFlag 0 and another for the rest, each
// made when its first recipient arrives. Two recipients with flag 0, one with flag 1 and one Bcc
// thus give three messages. A Bcc copy is never stored in a shared slot, so no one else joins it.
QSTATUS OCLoadRecipientToMsg(OCTaskState* ts, const OCRoute& r, u16 index, bool isBcc,
                            u16 bccIndex) {
  OCMsgState& m = ts->msg;
  OCUniqueMsg* u = nullptr;
  OCUniqueMsg** shared = r.serverFlag == 0 ? &m.sharedInternet : &m.sharedServer;
  if (isBcc || *shared == nullptr) {
    QSTATUS s = OCCreateUniqueMsg(ts, r, &u);
    if (s != NOERROR) return trace(ts, s, "OCCreateUniqueMsg");
    u->isBccCopy = isBcc ? 1 : 0;
    u->bccIndex = bccIndex;
    u->firstRecipientIndex = index;
    if (!isBcc) *shared = u;
  } else {
    u = *shared;
  }
  u->recipientIndexes.push_back(index);
  // Without a queue message there is nothing to append to yet, so the route is kept with the node.
  if (u->hasQueueMsg == 0) {
    u->pendingRoutes.push_back(r);
    return NOERROR;
  }
  QSTATUS s = WQOutbAppendRecipientsList(
      &u->msg, r.rfc822.data(), static_cast<u16>(r.rfc822.size()), r.nextHop.data(),
      static_cast<u16>(r.nextHop.size()), r.noteAddress.data(),
      static_cast<u16>(r.noteAddress.size()), r.recipientFlag, 0);
  if (s != NOERROR) trace(ts, s, "WQOutbAppendRecipientsList");
  return s;
}

// A recipient that cannot be converted or placed is counted and reported, and the loop goes on; an
// empty entry ends the whole note. The note also fails when the failures equal the number of
// recipients, which covers a note with no recipients, since 0 equals 0.
QSTATUS OCConvEnvRecipientList(OCTaskState* ts) {
  OCMsgState& m = ts->msg;
  if (m.hasBcc != 0) {
    QSTATUS s = OCHashBCCList(ts);
    if (s != NOERROR) return s;
  }
  std::size_t failed = 0;
  for (std::size_t i = 0; i < m.recipients.size(); ++i) {
    const std::string& entry = m.recipients[i];
    if (entry.empty()) {
      trace(ts, ERR_OC_ADDRESS_DATA, "ListGetText");
      return static_cast<QSTATUS>(ERR_OC_ADDRESS_DATA | OC_MSG_FAILURE);
    }
    const auto index = static_cast<u16>(i);
    u16 bcc_index = 0;
    const bool is_bcc =
        m.hasBcc != 0 && OCQueryHashTable(m.bccHash, entry.substr(0, OC_TEXT_MAX), &bcc_index);
    OCRoute r;
    r.noteAddress = entry;
    QSTATUS s = OCConvertRecipientAddress(ts, &r);
    if ((s & OC_REASON_MASK) == 0) s = OCLoadRecipientToMsg(ts, r, index, is_bcc, bcc_index);
    // The router's own status, when there is one, is reported in place of the general
    // ERR_OC_BAD_RECIPIENT.
    if ((s & OC_REASON_MASK) != 0) {
      // Refused, or not placed: either way the recipient is reported, never dropped.
      const u16 reason = static_cast<u16>(
          (s == ERR_OC_BAD_RECIPIENT && r.routerStatus != 0 ? r.routerStatus : s) & OC_REASON_MASK);
      QSTATUS rec = OCNDRRecipient(ts, index, reason, r.detail);
      if (rec != NOERROR) trace(ts, rec, "OCNDRRecipient");
      ++failed;
    }
  }
  if (failed == m.recipients.size()) return static_cast<QSTATUS>(ERR_OC_ADDRESS_DATA | OC_MSG_FAILURE);
  // A recipient refused last is reported with the others; the note goes on with those loaded.
  return NOERROR;
}

QSTATUS OCConvEnvFrom(OCTaskState* ts) {
  OCMsgState& m = ts->msg;
  // A report returns here with envelopeFrom untouched.
  if (m.isReport != 0) return NOERROR;
  std::vector<std::string> from;
  QSTATUS s = OCReadTextList(m.noteHandle, "From", &from);
  if (s != NOERROR || from.size() != 1) {
    SMLSTraceText(OC_TRACE_FLAGS, ts->ctx, "Expected valid 'From' item");
    return static_cast<QSTATUS>(ERR_OC_ADDRESS_DATA | OC_MSG_FAILURE);
  }
  m.noteOriginator = from[0].substr(0, OC_TEXT_MAX);
  s = OCFixupOriginatorAddress(ts, m.noteOriginator, &m.envelopeFrom);
  if (s != NOERROR) return trace(ts, s, "OCFixupOriginatorAddress");
  // Reaches the messages that have a queue message at this point.
  for (OCUniqueMsg* u = OCScanUniqueMsgList(ts, true); u != nullptr;
       u = OCScanUniqueMsgList(ts, false)) {
    s = WQOutbAddFromItem(&u->msg, m.envelopeFrom.data(), static_cast<u32>(m.envelopeFrom.size()));
    if (s != NOERROR) return trace(ts, s, "WQOutbAddFromItem");
  }
  return NOERROR;
}

QSTATUS OCConvEnvelope(OCTaskState* ts) {
  // Recipients come first because loading them creates the queue messages that OCConvEnvFrom
  // writes the originator to.
  QSTATUS s = OCConvEnvRecipientList(ts);
  if (s != NOERROR) return trace(ts, s, "OCConvEnvRecipientList");
  s = OCConvEnvFrom(ts);
  if (s != NOERROR) return trace(ts, s, "OCConvEnvFrom");
  return NOERROR;
}

// Reports are let through even when they carry the item. The reason is stored without the failure
// bit, while the returned status has it.
QSTATUS OCValidateSMTPOrigin(OCTaskState* ts) {
  if (ts->rejectSmtpOriginated == 1 &&
      OCNoteItemPresent(ts, "SMTPOriginator") && ts->msg.isReport == 0) {
    ts->msg.ndrReason = ERR_OC_SMTP_ORIGIN;
    return static_cast<QSTATUS>(ERR_OC_SMTP_ORIGIN | OC_MSG_FAILURE);
  }
  return NOERROR;
}

// Each round tests the domain part and carries on with what is left of it, until the rest no
// longer splits and is tested as a domain itself. For "A@B" both names must be in the configured
// list; one that is not refuses the path.
bool OCCheckFromDomainPath(OCTaskState* ts, const std::string& path) {
  std::string rest = path;
  for (;;) {
    char left[AS_SPLIT_DOMAIN_MAX + 1] = {};
    char domain[AS_SPLIT_DOMAIN_MAX + 1] = {};
    const bool split = NAMESplitAddress(rest.c_str(), left, static_cast<u16>(sizeof left), domain,
                                        static_cast<u16>(sizeof domain)) ==
                           NOERROR &&
                       domain[0] != 0;
    // Blanks are trimmed because the list is compared exactly.
    std::string d = split ? std::string(domain) : rest;
    while (!d.empty() && d.front() == ' ') d.erase(0, 1);
    while (!d.empty() && d.back() == ' ') d.pop_back();
    if (!is_platform_domain(ts, d)) return false;
    if (!split) return true;
    rest = left;
  }
}

QSTATUS OCValidateGlobalDomainRestrictions(OCTaskState* ts) {
  if (!OCNoteItemPresent(ts, "FromDomain")) return NOERROR;
  const std::string path = OCGetItemText(ts, "FromDomain", 1023);
  // A note without a FromDomain, or with an empty one, is not restricted.
  if (path.empty() || OCCheckFromDomainPath(ts, path)) return NOERROR;
  return static_cast<QSTATUS>(ERR_OC_GLOBAL_DOMAIN | OC_MSG_FAILURE);
}
