// The SMTP envelope: the originator and every recipient parsed, routed and filed as local (by
// storage group), relay or failed; the recipient-list primitives; the envelope into a note.
#include <cstring>
#include <string>

#include "mta/ich/ich.h"
#include "mta/runtime/smls.h"
#include "platform/arena/arena.h"
#include "platform/db/textlist.h"
#include "platform/mail/mail.h"

namespace {

// Turns the SMTP envelope of a queued message into recipient lists and later writes it into a mail
// note. ICConvertEnvelope stores the sender, then parses and routes the recipients one by one:
// local ones go to one of three group lists, relays to their own list, and failed ones get a
// status in the queue. The lists keep list order, and their nodes and texts come from the
// message's pools, so they last until ICClearMsgState resets those. ICPutEnvelope works on
// m->note, which must be set first.
constexpr u16 kListBlockType = 14320;

// The stored record of a pending recipient; null when there is none.
WQSRECIPDATA* RecordOf(WQMSG* msg, u16 pending) {
  // The lookup has two steps: pPending maps the recipient's position to a record index, and that
  // index fetches the record.
  if (msg == nullptr || msg->pPending == nullptr) return nullptr;
  const auto* index = static_cast<const u16*>(DAGetEntry(static_cast<const DARRAY*>(msg->pPending), pending));
  if (index == nullptr) return nullptr;
  WQSRECIPDATA* data = nullptr;
  return WQSGetRecipientData(msg, *index, &data) == NOERROR ? data : nullptr;
}

// Parses one recipient into its routing form; *failed when it does not parse.
QSTATUS ParseRecip(ICHSTATE* h, const char* address, u16 index, std::string* result,
                   bool* failed) {
  // A syntax error is reported through *failed with a NOERROR return, so the caller drops this one
  // recipient and goes on with the next.
  ICMSGSTATE* m = &h->m;
  *failed = false;
  ADRLIST* parsed = full_parse(ScratchPool(m), address);
  if (parsed == nullptr) {
    SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ICShellCTX(h->ctx), 0, ICH_MSG_ADDR_SYNTAX,
                 address);
    SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, h->ctx, 0,
                     "Error processing recipient # %d: %s", static_cast<int>(index + 1), address);
    ICFailRecipient(h, index, ICH_ERR_SYNTAX);
    *failed = true;
    return NOERROR;
  }
  std::string route(std::strlen(address) + 10, '\0');
  ICStripAddress(parsed, route.data(), route.size(), false);
  // Cuts the buffer back to the text actually written; without this the padding zeros would count
  // as part of the address.
  route.resize(std::strlen(route.c_str()));
  const bool has_domain = route.find('@') != std::string::npos;
  if (!has_domain) {
    *result = (m->strip != 0 && !route.empty() ? route : std::string(address)) + "@" +
              h->cf->SMTPFullHostDomain;
    return NOERROR;
  }
  *result = m->strip != 0 ? route : std::string(address);
  return NOERROR;
}

// Puts a routed recipient into the relay list or a group list. It returns nothing: a refused or
// failed recipient gets its status here, and a refused relay is also counted in *rejected, from
// which the caller picks the error for the whole message.
void FileRoutedRecip(ICHSTATE* h, u16 index, QSTATUS routed, const char* address,
                     const ASINBROUTE& route, u32* rejected) {
  ICMSGSTATE* m = &h->m;
  // The routed name is what the lists carry; the address stands in if routing gave none.
  const char* name = route.platformName[0] != 0 ? route.platformName : address;
  SMLSQuickLogText(SMLS_NORMAL, SMLS_LEVEL_VERBOSE, h->ctx, 0, "Recipient # %d: %s",
                   static_cast<int>(index + 1), name);
  QSTATUS st = NOERROR;
  if (routed == ERR_AS_RELAYING) {
    // Relayed only when inworker took it from a client allowed to relay, or when the
    // directory forwards the person.
    const WQSRECIPDATA* record = RecordOf(m->msg, index);
    const bool allowed = route.forwarded != 0 ||
                         (record != nullptr && record->dwValue == ICH_RECIP_RELAY_ALLOWED);
    // reject_relays wins over both permissions: with it set, even a forwarded person's relay is
    // refused.
    if (m->reject_relays != 0 || !allowed) {
      ++*rejected;
      SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, h->ctx, ICH_ERR_RELAY,
                       "Rejecting relay recipient # %d: %s", static_cast<int>(index + 1), name);
      ICFailRecipient(h, index, ICH_ERR_RELAY);
      m->recipients_dropped = 1;
      return;
    }
    st = ICAddEnvRecip(m, &m->relays, name, address, index);
    if (st == NOERROR) ++m->relay_count;
  } else {
    // Storage 1 and 2 select the group of the same number; any other value, say 5, goes to group
    // 0.
    const u16 g = route.messageStorage == 1 || route.messageStorage == 2 ? route.messageStorage : 0;
    st = ICAddEnvRecip(m, &m->groups[g].list, name, address, index);
    if (st == NOERROR) {
      ++m->local_count;
      // Relays are not tallied, as the totals describe names bound for the notes.
      ICTallyRecip(m, &m->groups[g].list, name);
    }
  }
  if (st != NOERROR) {
    ICTrace(h, st, "ICAddEnvRecip() ");
    SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, h->ctx, 0,
                     "Error processing recipient # %d: %s", static_cast<int>(index + 1), name);
    ICFailRecipient(h, index, st);
  }
}

}  // namespace

// Forgets the nodes without freeing them; their memory belongs to the list pool.
void ICClearRecipList(ICRECIPLIST* list) { *list = ICRECIPLIST{}; }

// Appends a recipient, with copies of both texts, at the end of a list. pending ties it to its
// queue entry; names from headers pass ICH_NO_PENDING.
QSTATUS ICAddEnvRecip(ICMSGSTATE* m, ICRECIPLIST* list, const char* name, const char* name822,
                      u16 pending) {
  if (list == nullptr || name == nullptr) return ERR_BAD_ARGUMENT;
  auto* node = static_cast<ICRECIP*>(ICPoolAlloc(ListPool(m), sizeof(ICRECIP)));
  char* copy = ICPoolDup(TextPool(m), name);
  char* copy822 = name822 != nullptr ? ICPoolDup(TextPool(m), name822) : nullptr;
  // The list has not been touched yet, so a failed allocation leaves it whole. Whatever was
  // allocated stays in the pools until they are reset.
  if (node == nullptr || copy == nullptr || (name822 != nullptr && copy822 == nullptr))
    return ICH_ERR_NO_MEMORY;
  node->name = copy;
  node->name822 = copy822;
  node->pending = pending;
  node->record = ICH_NO_PENDING;
  if (pending != ICH_NO_PENDING && m->msg != nullptr && m->msg->pPending != nullptr) {
    const auto* index =
        static_cast<const u16*>(DAGetEntry(static_cast<const DARRAY*>(m->msg->pPending), pending));
    // The record index is kept beside the position; it stays ICH_NO_PENDING when there is no queue
    // entry to look up.
    if (index != nullptr) node->record = *index;
  }
  // The tail pointer saves a walk through the list on each append; a null tail means the list is
  // empty.
  if (list->pRecipTail != nullptr) list->pRecipTail->next = node; else list->first = node;
  list->pRecipTail = node;
  ++list->count;
  return NOERROR;
}

// Recipients added this way have no queue entry, so ICFailRecipient does nothing for them.
QSTATUS ICAddRecip(ICMSGSTATE* m, ICRECIPLIST* list, const char* name) {
  return ICAddEnvRecip(m, list, name, nullptr, ICH_NO_PENDING);
}

// Adds a name's length in bytes to the message total and to its list. Names of 12 and 20 bytes
// give a list total of 32 and a longest of 20. A null list adds to the message total alone, as the
// Subject does; a null name counts as 0.
void ICTallyRecip(ICMSGSTATE* m, ICRECIPLIST* list, const char* name) {
  const u32 n = name != nullptr ? static_cast<u32>(std::strlen(name)) : 0;
  m->summary_total += n;
  if (list == nullptr) return;
  list->total += n;
  if (n > list->longest) list->longest = n;
}

// Compares without regard to case and returns the first match, or null.
ICRECIP* ICFindRecipInList(const ICRECIPLIST* list, const char* name) {
  for (ICRECIP* r = list->first; r != nullptr; r = r->next)
    if (MTAStrICmp(r->name, name) == 0) return r;
  return nullptr;
}

// Sets one recipient's status in the queue. Before an error is set, the way back to the sender is
// saved with the message. Flags such as ICH_RETRY are masked off, leaving the bare code.
void ICFailRecipient(ICHSTATE* h, u16 pending, QSTATUS code) {
  if (pending == ICH_NO_PENDING || h->m.msg == nullptr) return;
  if (code != NOERROR) ICSaveOriginatorRoute(h);
  WQInbSetRecipientStatus(h->m.msg, pending, static_cast<QSTATUS>(code & ICH_CODE_MASK));
}

QSTATUS ICConvEnvFrom(ICHSTATE* h) {
  ICMSGSTATE* m = &h->m;
  char from[ICH_FROM_MAX + 1] = "";
  u32 length = 0;
  QSTATUS st = WQInbGetFromItem(m->msg, from, sizeof from, &length);
  if (st != NOERROR) {
    if (st != ICH_END_OF_DATA) ICTrace(h, st, "WQInbGetFromItem() ");
    return st;
  }
  // The reported length may reach past the buffer, so the terminator is placed at the last byte at
  // the latest.
  from[length < sizeof from ? length : sizeof from - 1] = 0;
  // An empty sender is valid, as in delivery reports; env_from stays null, which later code reads
  // as no originator.
  if (from[0] == 0) return NOERROR;
  m->env_from = ICPoolDup(TextPool(m), from);
  if (m->env_from == nullptr) return ICH_ERR_NO_MEMORY;
  // A sender that does not parse is flagged but kept in env_from, and the message goes on.
  if (full_parse(ScratchPool(m), from) == nullptr) {
    m->originator_invalid = 1;
    ICTrace(h, ICH_ERR_SYNTAX, "full_parse() ");
    SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ICShellCTX(h->ctx), 0, ICH_MSG_ADDR_SYNTAX,
                 from);
  } else {
    SMLSQuickLogText(SMLS_NORMAL, SMLS_LEVEL_VERBOSE, h->ctx, 0, "Internet Originator Address: %s",
                     from);
  }
  ICPoolReset(ScratchPool(m));
  return NOERROR;
}

// One bad recipient does not stop the others. The scratch pool is reset for each, so a long
// recipient list needs no more parsing memory than its largest address.
QSTATUS ICConvEnvRecips(ICHSTATE* h) {
  ICMSGSTATE* m = &h->m;
  const u16 n = m->recipient_count;
  SMLSQuickLogText(SMLS_NORMAL, SMLS_LEVEL_VERBOSE, h->ctx, 0, "Number of Recipients: %d",
                   static_cast<int>(n));
  u32 rejected = 0;
  for (u16 i = 0; i < n; ++i) {
    ICPoolReset(ScratchPool(m));
    const char* text = nullptr;
    u16 length = 0;
    QSTATUS st = WQInbGetMessageRecipient(m->msg, i, &text, &length);
    if (st != NOERROR) {
      if (st != ICH_END_OF_DATA) ICTrace(h, st, "WQInbGetMessageRecipient() ");
      ICFailRecipient(h, i, st);
      m->recipients_dropped = 1;
      continue;
    }
    // Copied by length, which also gives the terminated text the parser needs.
    const std::string address(text, length);
    std::string routing;
    bool failed = false;
    st = ParseRecip(h, address.c_str(), i, &routing, &failed);
    if (st != NOERROR) return st;
    if (failed) {
      m->recipients_dropped = 1;
      continue;
    }
    ASINBROUTE route;
    const QSTATUS routed = ASRouteSMTPInbRecipient(h->route, true, routing.c_str(), &route);
    // ERR_AS_RELAYING is an outcome and not a failure here: the address belongs elsewhere, and
    // FileRoutedRecip decides whether it may pass.
    if (routed == NOERROR || routed == ERR_AS_RELAYING) {
      FileRoutedRecip(h, i, routed, routing.c_str(), route, &rejected);
      continue;
    }
    m->recipients_dropped = 1;
    // The platform's own status is preferred because it tells more than the general routing code.
    const QSTATUS err = route.platformStatus != NOERROR || routed == ERR_AS_PLATFORM
                            ? static_cast<QSTATUS>(route.platformStatus & ICH_CODE_MASK)
                            : routed;
    ICTrace(h, routed, "ASRouteSMTPInbRecipient() ");
    SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, h->ctx, 0,
                     "Error processing recipient # %d: %s", static_cast<int>(i + 1),
                     routing.c_str());
    if (route.reason[0] != 0)
      SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, h->ctx, 0, "Error Reason: %s",
                       route.reason);
    // With ERR_AS_PLATFORM and a platform status of 0, err would be NOERROR and mark the recipient
    // as done; the routing code is used instead.
    ICFailRecipient(h, i, err != NOERROR ? err : routed);
  }
  ICPoolReset(ScratchPool(m));
  SMLSQuickLogText(SMLS_NORMAL, SMLS_LEVEL_VERBOSE, h->ctx, 0,
                   "Processed %d recipients and %d relays out of %d total",
                   static_cast<int>(m->local_count), static_cast<int>(m->relay_count),
                   static_cast<int>(n));
  // Covers all that were not filed, not just refused relays: 5 recipients with 3 local and 1 relay
  // give 1.
  SMLSQuickLogText(SMLS_NORMAL, SMLS_LEVEL_VERBOSE, h->ctx, 0, "Rejected %d recipients out of %d total",
                   static_cast<int>(n - m->local_count - m->relay_count), static_cast<int>(n));
  // One filed recipient is enough to go on. With none, a single refused relay makes the result
  // ICH_ERR_RELAY; otherwise it is ICH_ERR_SYNTAX, also for a message with no recipients at all.
  if (m->local_count + m->relay_count > 0) return NOERROR;
  return rejected > 0 ? ICH_ERR_RELAY : ICH_ERR_SYNTAX;
}

QSTATUS ICConvertEnvelope(ICHSTATE* h) {
  ICMSGSTATE* m = &h->m;
  SMLSQuickLogText(SMLS_NORMAL, SMLS_LEVEL_VERBOSE, h->ctx, 0, "Converting SMTP Envelope");
  QSTATUS st = ICConvEnvFrom(h);
  if (st == NOERROR) st = ICConvEnvRecips(h);
  if (st != NOERROR) {
    if (st != ICH_END_OF_DATA) ICTrace(h, st, st == ICH_ERR_NO_MEMORY ? "ICConvEnvFrom() " : "ICConvEnvRecips() ");
    ICLogMsg(h, SMLS_LEVEL_MINIMAL, ICH_ERR_HEADER);
    return st;
  }
  // ICCreateMailMessage and ICConvertMsg go by these flags, so they are set once all recipients
  // are filed.
  for (int g = 0; g < 3; ++g) m->group_present[g] = m->groups[g].list.first != nullptr ? 1 : 0;
  return NOERROR;
}

// Adds the sender and the given recipients to m->note. A missing sender or an empty list just
// leaves out its item.
QSTATUS ICPutEnvelope(ICHSTATE* h, const ICRECIPLIST* recipients) {
  ICMSGSTATE* m = &h->m;
  if (m->env_from != nullptr && m->env_from[0] != 0) {
    const QSTATUS st = QDBItemAppend(m->note, QDB_ITEM_NAMES, "SMTPOriginator", QDB_TYPE_TEXT,
                                     m->env_from, static_cast<u32>(std::strlen(m->env_from)));
    if (st != NOERROR) {
      ICTrace(h, st, "ICPutEnvFrom() ");
      ICLogMsg(h, SMLS_LEVEL_MINIMAL, ICH_ERR_HEADER);
      return st;
    }
  }
  if (recipients == nullptr || recipients->first == nullptr) return NOERROR;
  MEMID list = MEMID_NONE;
  u32 size = 0;
  QSTATUS st = ListAllocate(kListBlockType, TRUE, &list, &size);
  if (st != NOERROR) {
    ICTrace(h, st, "ListAllocate() ");
    return st;
  }
  u16 entry = 0;
  for (const ICRECIP* r = recipients->first; r != nullptr; r = r->next, ++entry) {
    const std::size_t len = std::strlen(r->name);
    // An entry's length is 16 bits wide, so a longer name is cut at 65535 bytes.
    if (ListAddEntry(list, TRUE, &size, entry, r->name, static_cast<u16>(len > 0xFFFF ? 0xFFFF : len)) !=
        NOERROR) {
      SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, h->ctx, 0,
                       "Error processing recipient # %d: %s", static_cast<int>(entry + 1), r->name);
      // Makes up for the loop's increment, so the next name takes the same position. At entry 0
      // the value wraps to 65535 and the increment brings it back to 0.
      --entry;  // the failed entry is not in the list
    }
  }
  st = MailAddHeaderItemByHandle(m->note, MAIL_ITEM_RECIPIENTS, list, size);
  if (st != NOERROR) {
    // The list was not attached to the note, so it still has to be freed here.
    OSMemFree(list);
    ICTrace(h, st, "ICPutEnvRecips() ");
    ICLogMsg(h, SMLS_LEVEL_MINIMAL, ICH_ERR_HEADER);
  }
  return st;
}
