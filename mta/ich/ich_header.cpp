// The RFC 822 header section: every header dispatched through a sorted table of names to its
// handler, which routes addresses into the recipient lists, converts dates, decodes the
// Subject, keeps the Message-ID and counts Received headers against the hop limit.
#include <cstring>
#include <string>

#include "address/asroute.h"
#include "mta/ich/ich.h"
#include "mta/runtime/smls.h"
#include "platform/charset/qmcs.h"

namespace {

// Reads the header section of a queued message and fills the message state from it. ICGetHeaders
// rewinds the text and calls ICGetHeaderLines, which finds each line's name in a sorted table and
// calls the handler beside it. Handlers parse in the scratch pool and copy what they keep into the
// text and list pools, so they reset the scratch pool when done. Most errors cost just the header
// concerned; those named in EndsSection stop the reading. Afterwards the read position stands at
// the first byte of the body.
ICMSGSTATE& M(ICHSTATE* h) { return h->m; }

// A header text into the text pool, cut to what one pool block holds at a character boundary:
// a header longer than that is not an allocation failure.
char* DupHeaderText(ICMSGSTATE* m, const std::string& text) {
  std::size_t n = text.size();
  // Shorter text is copied whole; at this size the terminator would no longer fit in the block.
  if (n >= IC_POOL_BLOCK) {
    const u32 room = IC_POOL_BLOCK - 1;
    u32 at = 0;
    for (u32 step = 0; at < room; at += step) {
      step = QMCSNextChar(text.data(), static_cast<u32>(text.size()), at);
      // Stops before a character that would not fit. With room for 9 bytes, a 3-byte character
      // starting at 7 would end at 10, so the cut is at 7. A step of 0 also stops, as the loop
      // would not advance.
      if (step == 0 || at + step > room) break;
    }
    n = at;
  }
  return ICPoolDupN(TextPool(m), text.data(), n);
}

// One address of a list header into a recipient list.
struct ADDCTX {
  ICHSTATE* h;
  ICRECIPLIST* list;
  // Whether the names are added to the summary totals.
  bool count;
  // Whether the address as written is kept beside the routed name.
  bool keep822;
  // Whether the address is reduced to its bare route before routing.
  bool strip;
};

// Called by ICCnvRecips for each address of a header, with the ADDCTX as user. A nonzero return
// reports that the recipient could not be added.
u16 AddHdrRecip(ADRNODE* chain, const char* text, void* user) {
  auto* a = static_cast<ADDCTX*>(user);
  ICMSGSTATE& m = M(a->h);
  std::string address = text;
  if (a->strip) {
    std::string route(address.size() + 10, '\0');
    const std::size_t n = ICBuildRouteAddress(chain, false, route.data(), route.size());
    route.resize(n);
    // An empty route keeps the text as written, so stripping does not lose an address.
    if (!route.empty()) address = route;
  }
  char routed[AS_INB_TEXT_SIZE] = "";
  const QSTATUS st = ASRouteSMTPInbHdrRecipient(a->h->route, address.c_str(), routed);
  if (st != NOERROR) ICTrace(a->h, st, "ICRouteHdrRecip() ");
  // A failed lookup is traced but costs nothing more: the recipient stays in the list under its
  // address.
  const char* name = st == NOERROR && routed[0] != 0 ? routed : address.c_str();
  if (name[0] == 0) return 0;
  const QSTATUS add = a->keep822 ? ICAddEnvRecip(&m, a->list, name, text, ICH_NO_PENDING)
                                 : ICAddRecip(&m, a->list, name);
  if (add != NOERROR) return static_cast<u16>(add | ICH_RETRY);
  if (a->count) ICTallyRecip(&m, a->list, name);
  return 0;
}

// Runs a whole address header through AddHdrRecip. An empty value is no error, and repeated
// headers add to the same list.
QSTATUS CnvHdrAddrs(ICHSTATE* h, const char* value, ICRECIPLIST* list, bool count, bool keep822,
                    bool strip) {
  if (value == nullptr || value[0] == 0) return NOERROR;
  ADDCTX a{h, list, count, keep822, strip};
  const u16 st = ICCnvRecips(ScratchPool(&h->m), value, AddHdrRecip, &a);
  // The added recipients were copied into other pools, so the parse results can go.
  ICPoolReset(ScratchPool(&h->m));
  if (st != 0 && st != ICH_END_OF_DATA) ICTrace(h, st, "ICCnvHdrAddrs() ");
  return (st & ICH_CODE_MASK) == 13125 ? ICH_ERR_NO_MEMORY : st;
}

// The platform form of an originator address.
std::string RouteOriginator(ICHSTATE* h, const std::string& address) {
  char out[AS_INB_TEXT_SIZE] = "";
  // Tries up to three forms in order: the directory lookup if convert_originator is set, then the
  // plain originator routing, then the address itself, cut at AS_ROUTE_TEXT_MAX. So a nonempty
  // address always yields a name.
  if (M(h).convert_originator != 0 &&
      ASRouteSMTPInbHdrRecipient(h->route, address.c_str(), out) == NOERROR && out[0] != 0)
    return out;
  if (ASRouteSMTPInbOriginator(address.c_str(), out) == NOERROR && out[0] != 0) return out;
  return address.substr(0, AS_ROUTE_TEXT_MAX);
}

// Keeps one originator in *slot. A value that does not parse is logged and leaves the slot as it
// was, with NOERROR; a second header of the same name that parses replaces the first.
QSTATUS CnvOriginator(ICHSTATE* h, const char* value, char** slot) {
  if (value == nullptr || value[0] == 0) return NOERROR;
  ICMSGSTATE& m = M(h);
  ADRLIST* parsed = full_parse(ScratchPool(&m), value);
  if (parsed == nullptr) {
    SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ICShellCTX(h->ctx), 0, ICH_MSG_ADDR_SYNTAX, value);
    ICPoolReset(ScratchPool(&m));
    return NOERROR;
  }
  std::string address = parsed->text;
  if (m.strip != 0) {
    std::string route(address.size() + 10, '\0');
    route.resize(ICStripAddress(parsed, route.data(), route.size(), true));
    if (!route.empty()) address = route;
  }
  *slot = ICPoolDup(TextPool(&m), RouteOriginator(h, address).c_str());
  ICPoolReset(ScratchPool(&m));
  return *slot == nullptr ? ICH_ERR_NO_MEMORY : NOERROR;
}

// Unlike CnvOriginator it takes several addresses and returns ICH_ERR_SYNTAX if the list as a
// whole does not parse. ICGetHeaderLines logs that and reads on.
QSTATUS CnvReplyList(ICHSTATE* h, const char* value, ICRECIPLIST* list) {
  if (value == nullptr || value[0] == 0) return NOERROR;
  ICMSGSTATE& m = M(h);
  ADRLIST* parsed = ICParseAddrList(ScratchPool(&m), value);
  if (parsed == nullptr) {
    SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ICShellCTX(h->ctx), 0, ICH_MSG_ADDR_SYNTAX, value);
    ICPoolReset(ScratchPool(&m));
    return ICH_ERR_SYNTAX;
  }
  QSTATUS st = NOERROR;
  for (ADRLIST* e = parsed; e != nullptr && st == NOERROR; e = e->next) {
    if (e->chain == nullptr || e->text == nullptr || e->text[0] == 0) {
      SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ICShellCTX(h->ctx), 0, ICH_MSG_ADDR_SYNTAX,
                   e->text != nullptr ? e->text : "");
      // A single bad entry is skipped and the rest of the list is kept.
      continue;
    }
    std::string address = e->text;
    if (m.strip != 0) {
      std::string route(address.size() + 10, '\0');
      route.resize(ICStripAddress(e, route.data(), route.size(), true));
      if (!route.empty()) address = route;
    }
    const std::string name = RouteOriginator(h, address);
    st = ICAddRecip(&m, list, name.c_str());
    if (st == NOERROR) ICTallyRecip(&m, list, name.c_str());
  }
  ICPoolReset(ScratchPool(&m));
  return st;
}

// When this is false, the Resent handlers return NOERROR and leave their fields and lists empty.
bool Resent(ICHSTATE* h) { return M(h).resent_ignored == 0; }

QSTATUS HApparentlyFrom(ICHSTATE* h, const char* v) { return CnvOriginator(h, v, &M(h).hdr_afrom); }
QSTATUS HApparentlyTo(ICHSTATE* h, const char* v) {
  return CnvHdrAddrs(h, v, &M(h).hdr[HL_APPTO], true, false, M(h).strip != 0);
}
QSTATUS HBcc(ICHSTATE* h, const char* v) {
  return CnvHdrAddrs(h, v, &M(h).hdr[HL_BCC], true, false, M(h).strip != 0);
}
QSTATUS HCc(ICHSTATE* h, const char* v) {
  return CnvHdrAddrs(h, v, &M(h).hdr[HL_CC], true, false, M(h).strip != 0);
}
// The MIME fields are kept for the body conversion, which parses them itself.
QSTATUS HMime(ICHSTATE*, const char*) { return NOERROR; }
QSTATUS HDate(ICHSTATE* h, const char* v) { ICCnvDate(h, v, &M(h).date); return NOERROR; }
// Serves both receipt headers, which share one list. The names are not tallied, the original text
// is kept, and stripping is on whatever m.strip says.
QSTATUS HReceipt(ICHSTATE* h, const char* v) {
  if (h->cf->SMTPReturnReceipts == 0) return NOERROR;
  return CnvHdrAddrs(h, v, &M(h).hdr[HL_RECEIPT], false, true, true);
}
QSTATUS HFrom(ICHSTATE* h, const char* v) { return CnvOriginator(h, v, &M(h).hdr_from); }
// A value that does not parse leaves message_id unset, and MessageName then falls back to the
// queue ID.
QSTATUS HMessageId(ICHSTATE* h, const char* v) {
  ICMSGSTATE& m = M(h);
  ADRLIST* parsed = full_parse(ScratchPool(&m), v);
  if (parsed != nullptr) {
    std::string id = parsed->text;
    const std::size_t b = id.find_first_not_of(" \t");
    const std::size_t e = id.find_last_not_of(" \t");
    // Trims blanks at both ends; an ID of blanks alone becomes an empty string.
    id = b == std::string::npos ? "" : id.substr(b, e - b + 1);
    m.message_id = DupHeaderText(&m, id);
    if (m.message_id == nullptr) return ICH_ERR_NO_MEMORY;
    ICLeakSetTag(m.message_id);
    SMLSQuickLogText(SMLS_NORMAL, SMLS_LEVEL_NORMAL, h->ctx, 0, "Converting (Message-ID): %s",
                     m.message_id);
  }
  ICPoolReset(ScratchPool(&m));
  return NOERROR;
}
QSTATUS HPostedDate(ICHSTATE* h, const char* v) { ICCnvDate(h, v, &M(h).posted_date); return NOERROR; }
QSTATUS HReceived(ICHSTATE* h, const char*) {
  // The limit itself is still allowed: with max_hops at 25, the 25th Received header passes and
  // the 26th returns ICH_ERR_HOPS.
  return ++M(h).hop_count > M(h).max_hops ? ICH_ERR_HOPS : NOERROR;
}
QSTATUS HReplyTo(ICHSTATE* h, const char* v) { return CnvReplyList(h, v, &M(h).hdr[HL_REPLYTO]); }
QSTATUS HResentBcc(ICHSTATE* h, const char* v) {
  return Resent(h) ? CnvHdrAddrs(h, v, &M(h).hdr[HL_RBCC], true, false, M(h).strip != 0) : NOERROR;
}
QSTATUS HResentCc(ICHSTATE* h, const char* v) {
  return Resent(h) ? CnvHdrAddrs(h, v, &M(h).hdr[HL_RCC], true, false, M(h).strip != 0) : NOERROR;
}
QSTATUS HResentDate(ICHSTATE* h, const char* v) {
  if (Resent(h)) ICCnvDate(h, v, &M(h).resent_date);
  return NOERROR;
}
QSTATUS HResentFrom(ICHSTATE* h, const char* v) {
  return Resent(h) ? CnvOriginator(h, v, &M(h).hdr_rfrom) : NOERROR;
}
QSTATUS HResentReplyTo(ICHSTATE* h, const char* v) {
  return Resent(h) ? CnvReplyList(h, v, &M(h).hdr[HL_RREPLYTO]) : NOERROR;
}
QSTATUS HResentTo(ICHSTATE* h, const char* v) {
  return Resent(h) ? CnvHdrAddrs(h, v, &M(h).hdr[HL_RTO], true, false, M(h).strip != 0) : NOERROR;
}
QSTATUS HSubject(ICHSTATE* h, const char* v) {
  ICMSGSTATE& m = M(h);
  const std::string decoded = ICDecodeHeaderText(h, v);
  m.subject = DupHeaderText(&m, decoded);
  if (m.subject == nullptr) return ICH_ERR_NO_MEMORY;
  // The null list makes the Subject count in the message total but in no list.
  ICTallyRecip(&m, nullptr, m.subject);
  return NOERROR;
}
QSTATUS HTo(ICHSTATE* h, const char* v) {
  return CnvHdrAddrs(h, v, &M(h).hdr[HL_TO], true, false, M(h).strip != 0);
}

// Sorted by name in byte order.
const ICHDRENTRY kHeaders[] = {
    {"apparently-from:", HApparentlyFrom},
    {"apparently-to:", HApparentlyTo},
    {"bcc:", HBcc},
    {"cc:", HCc},
    {"content-description:", HMime},
    {"content-disposition:", HMime},
    {"content-id:", HMime},
    {"content-transfer-encoding:", HMime},
    {"content-type:", HMime},
    {"date:", HDate},
    {"disposition-notification-to:", HReceipt},
    {"from:", HFrom},
    {"message-id:", HMessageId},
    {"mime-version:", HMime},
    {"posted-date:", HPostedDate},
    {"received:", HReceived},
    {"reply-to:", HReplyTo},
    {"resent-bcc:", HResentBcc},
    {"resent-cc:", HResentCc},
    {"resent-date:", HResentDate},
    {"resent-from:", HResentFrom},
    {"resent-reply-to:", HResentReplyTo},
    {"resent-to:", HResentTo},
    {"return-receipt-to:", HReceipt},
    {"subject:", HSubject},
    {"to:", HTo},
};
// Lets the same reading loop count hops and skip all other headers.
const ICHDRENTRY kReceived[] = {{"received:", HReceived}};

// Compares the first n bytes of a line with a table name, for the binary search. Only the line is
// turned to lower case, so table names must be written in lower case.
int CompareName(const char* line, std::size_t n, const char* name) {
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char a = static_cast<unsigned char>(line[i]);
    const unsigned char b = static_cast<unsigned char>(name[i]);
    if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
    if (b == 0) return 1;
    if (a != b) return a < b ? -1 : 1;
  }
  // The line's part is used up: they are equal only if the name ends here too.
  return name[n] == 0 ? 0 : -1;
}

// These errors make further reading pointless; after others the next header is still worth
// reading.
bool EndsSection(QSTATUS st) {
  const QSTATUS code = static_cast<QSTATUS>(st & ICH_CODE_MASK);
  return code == ICH_ERR_HOPS || code == 13125;
}

}  // namespace

const ICHDRENTRY* ICHeaderTable(int* count) {
  *count = static_cast<int>(sizeof kHeaders / sizeof kHeaders[0]);
  return kHeaders;
}
const ICHDRENTRY* ICReceivedTable(int* count) {
  *count = 1;
  return kReceived;
}

// Returns the table index for a header line, or -1 if it has no colon or an unknown name. *value
// points into the line, so it is good only until the line changes.
int ICFindHeader(const ICHDRENTRY* table, int count, const char* line, const char** value) {
  const char* colon = std::strchr(line, ':');
  if (colon == nullptr) return -1;
  // The colon is part of the compared name, as in the table, so "Subject :" with a blank before
  // the colon is not found.
  const std::size_t n = static_cast<std::size_t>(colon - line) + 1;
  int low = 0;
  int high = count - 1;
  while (low <= high) {
    // Relies on the table's order. For "From:" among the 26 names, mid goes 12, 5, 8, 10 and then
    // 11, which matches.
    const int mid = (low + high) / 2;
    const int c = CompareName(line, n, table[mid].name);
    if (c == 0) {
      const char* v = colon + 1;
      while (*v == ' ' || *v == '\t') ++v;
      *value = v;
      return mid;
    }
    if (c < 0) high = mid - 1; else low = mid + 1;
  }
  return -1;
}

QSTATUS ICGetHeaderLines(ICHSTATE* h, const ICHDRENTRY* table, int count) {
  ICMSGSTATE& m = h->m;
  ICHDRREADER reader;
  reader.msg = m.msg;
  // Taken before reading, as the reader fetches text in large pieces and moves the position past
  // the headers.
  const u32 start = WQInbGetBodyReadPos(m.msg);
  std::string line;
  QSTATUS last = NOERROR;
  int piece_of = -1;  // the entry a long header's further pieces go to
  for (;;) {
    bool more = false;
    QSTATUS st = ICReadHeaderLine(&reader, &line, &more);
    if (st != NOERROR) {
      if (st != ICH_END_OF_DATA) ICTrace(h, st, "ICReadLine() err");
      last = st;
      break;
    }
    // The blank line ends the section, but an empty piece of a long header does not, hence the
    // test of piece_of.
    if (line.empty() && piece_of < 0) {
      m.headers_read = 1;
      // Errors from single headers that did not stop the loop are dropped once the section is
      // complete.
      last = NOERROR;
      break;
    }
    const char* value = nullptr;
    int index = piece_of;
    // A further piece has no header name, so all of it is value and goes to the same handler.
    if (index >= 0) value = line.c_str(); else index = ICFindHeader(table, count, line.c_str(), &value);
    piece_of = more && index >= 0 ? index : -1;
    if (index < 0) continue;
    st = table[index].fn(h, value);
    if (st != NOERROR) {
      if (st != ICH_END_OF_DATA) {
        SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ICShellCTX(h->ctx), 0,
                     static_cast<QSTATUS>(st & ICH_CODE_MASK), ICTaskName(h->ctx));
      }
      last = st;
      if (EndsSection(st)) break;
    }
  }
  m.body_start = start + reader.consumed;
  m.header_length = reader.consumed;
  // Goes back from the reader's position to the body. If 1200 bytes from offset 0 were used, blank
  // line included, the body starts at 1200 although a whole piece was already fetched.
  WQInbBodySeek(m.msg, m.body_start, WQS_SEEK_SET);
  return last;
}

QSTATUS ICGetHeaders(ICHSTATE* h) {
  SMLSQuickLogText(SMLS_NORMAL, SMLS_LEVEL_VERBOSE, h->ctx, 0, "Converting SMTP Headers");
  int count = 0;
  const ICHDRENTRY* table = ICHeaderTable(&count);
  // Starts from the top whatever was read before, so body_start counts from offset 0.
  WQInbBodySeek(h->m.msg, 0, WQS_SEEK_SET);
  QSTATUS st = ICGetHeaderLines(h, table, count);
  // Text that ends without a blank line is a message of headers alone, not an error.
  if (st == ICH_END_OF_DATA) st = NOERROR;
  if (st != NOERROR && EndsSection(st)) {
    ICTrace(h, st, "ICGetHeaderLines() ");
    return st;
  }
  // Other header errors were already logged in the loop and do not fail the message.
  return NOERROR;
}
