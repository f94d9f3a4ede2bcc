// MX and address lookup: a destination becomes the list of IPv4 addresses to try, in order.
// The MX query goes through libresolv on a resolver state of its own per lookup; the answer
// (up to 64 KB, so a long answer that came over TCP fits whole) is walked with ns_parserr,
// which bounds every read by the answer's length.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <resolv.h>
#include <strings.h>
// The resolver's compatibility names would shadow the platform's status type and codes.
#undef QSTATUS
#undef NOERROR
#undef FORMERR
#undef SERVFAIL
#undef NXDOMAIN
#undef NOTIMP
#undef REFUSED
#undef DELETE
#undef ADD

#include <cstdio>
#include <cstring>
#include <memory>

#include "mta/osc/osh_smtp.h"
#include "mta/runtime/smls.h"
#include "platform/strings/strings.h"

namespace {

// gethp answers a dotted IPv4 literal at once, sends the DNS modes to ns_gethost, and uses the
// system's host lookup for other modes or, where the mode allows it, after DNS has failed.
// ns_gethost repeats query_mx and walk_answer until no CNAME asks for another query;
// exchanger_addresses then turns the sorted MXLIST into addresses in the caller's OSHHOSTENT. A
// failure comes back as an SM_ result, usually with a text in errtext. Some failures leave *reason
// untouched, so the caller has to initialise it.
i32 ctx() { return pp_state().context; }

template <typename... A>
void trace(const char* format, const A&... a) {
  SMLSTraceText(OSH_TRACE_FLAGS, ctx(), format, a...);
}

template <typename... A>
void log10(QSTATUS msgid, const A&... a) {
  SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx(), 0, msgid, a...);
}

template <typename... A>
void log10_text(const char* format, const A&... a) {
  SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx(), 0, format, a...);
}

struct Exchanger {
  char name[OSH_NAME_SIZE + 1];
  u16 preference;
};

// The first count entries are sorted by ascending preference; the rest of the array is
// uninitialised. Once has_cutoff is set, every listed preference is below cutoff.
struct MXLIST {
  Exchanger entry[OSH_MAX_MX];
  u32 count = 0;
  bool has_cutoff = false;
  u16 cutoff = 0;
};

void copy_text(char* to, std::size_t size, const char* from) {
  if (size == 0) return;
  std::size_t n = from != nullptr ? strnlen(from, size - 1) : 0;
  std::memcpy(to, from, n);
  to[n] = 0;
}

// inet_pton takes just the full four-part form, so "10.1" is treated as a name and looked up.
// *addr is in network byte order and is written on success only.
bool dotted_address(const char* name, in_addr_t* addr) {
  in_addr a{};
  if (inet_pton(AF_INET, name, &a) != 1) return false;
  *addr = a.s_addr;
  return true;
}

// An exchanger of an answer goes into the list by the classic rules: this server cuts the
// list at its own preference; others are kept sorted, equal preferences in arrival order.
void add_exchanger(MXLIST* list, const char* name, u16 preference) {
  const char* self = pp_host_name();
  if (self[0] != 0 && strcasecmp(name, self) == 0) {
    // If this server is listed more than once, its lowest preference is the one that counts.
    if (!list->has_cutoff || preference < list->cutoff) {
      list->has_cutoff = true;
      list->cutoff = preference;
      // Mail must not go to an exchanger ranked equal to or behind this server, or it could loop.
      // With 10, 20 and 30 listed and this server at 20, the entries 20 and 30 go and 10 stays;
      // the sort order makes popping from the end enough.
      while (list->count > 0 && list->entry[list->count - 1].preference >= preference)
        --list->count;
    }
    return;
  }
  if (list->has_cutoff && preference >= list->cutoff) return;
  u32 at = 0;
  while (at < list->count && list->entry[at].preference <= preference) ++at;
  // The list is full and nothing in it ranks behind the newcomer, so the newcomer is dropped.
  if (at >= OSH_MAX_MX) return;
  // A full list gives up its last, least preferred entry; this also keeps the shift below inside
  // the array.
  if (list->count == OSH_MAX_MX) --list->count;
  std::memmove(&list->entry[at + 1], &list->entry[at], (list->count - at) * sizeof(Exchanger));
  copy_text(list->entry[at].name, sizeof list->entry[at].name, name);
  list->entry[at].preference = preference;
  ++list->count;
}

// The host lookup of the system: 0 and the addresses, or the sockets error (11001-11004).
int host_lookup(const char* name, hostent* result, char* buf, std::size_t size) {
  hostent* found = nullptr;
  int herr = 0;
  // On success the pointers in result lead into buf, so buf has to outlive them. The resolver's
  // codes 1 to 4 become 11001 to 11004; a failure without a positive code, such as a buffer that
  // is too small, becomes 11003.
  if (gethostbyname2_r(name, AF_INET, result, buf, size, &found, &herr) != 0 ||
      found == nullptr) {
    return 11000 + (herr > 0 ? herr : 3);
  }
  return 0;
}

// Adds up to four addresses of a found host; the first host fixes the entry's type and length.
void add_addresses(OSHHOSTENT* host, const hostent* h) {
  if (host->count == 0) {
    host->addrtype = static_cast<u16>(h->h_addrtype);
    host->length = static_cast<u16>(h->h_length);
  }
  u32 taken = 0;
  // Both limits apply: with 28 of 30 addresses held, a host that has four adds two.
  for (char** a = h->h_addr_list; *a != nullptr && taken < OSH_MAX_ADDRS_PER_HOST &&
                                  host->count < OSH_MAX_ADDRS;
       ++a, ++taken) {
    std::memcpy(&host->addr[host->count++], *a, sizeof(in_addr_t));
  }
  // The zero terminator lies outside count, so addr needs one slot more than OSH_MAX_ADDRS.
  host->addr[host->count] = 0;
}

void reset_host(OSHHOSTENT* host, const char* name) {
  std::memset(host, 0, sizeof *host);
  copy_text(host->name, sizeof host->name, name);
  host->addrtype = AF_INET;
  host->length = 4;
}

// The resolver of one lookup, closed whatever path the lookup takes.
struct Resolver {
  struct __res_state state {};
  bool ready = false;
  Resolver() { ready = res_ninit(&state) == 0; }
  ~Resolver() {
    if (ready) res_nclose(&state);
  }
  // A copy would close the same resolver state a second time.
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
};

// kDone means the list stands as collected, even if the walk stopped early; kRequery means
// next_name holds the name to query next; kFailed means the domain refuses mail.
enum class Walk { kDone, kRequery, kFailed };

// Walks the answer records into the exchanger list; a CNAME of the name asks for a new query
// of its target (one at most).
Walk walk_answer(ns_msg* msg, const unsigned char* answer, const char* looked_up,
                 bool* followed_cname, char* next_name, MXLIST* list) {
  const int count = ns_msg_count(*msg, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr rr;
    // An unreadable record ends the walk, but the exchangers found before it are kept.
    if (ns_parserr(msg, ns_s_an, i, &rr) != 0) return Walk::kDone;
    const int type = ns_rr_type(rr);
    const unsigned char* rdata = ns_rr_rdata(rr);
    const unsigned char* eom = ns_msg_end(*msg);
    if (type == ns_t_cname) {
      // The flag belongs to ns_gethost and outlives a single answer, so aliases that point at each
      // other end here instead of causing endless queries.
      if (*followed_cname) {
        log10(OSH_MSG_RECURSIVE_CNAME, looked_up);
        return Walk::kDone;
      }
      char target[OSH_NAME_SIZE] = "";
      if (dn_expand(answer, eom, rdata, target, sizeof target) < 0) continue;
      trace("New query from dn_expand, `%s` -> `%s` (new query)", looked_up, target);
      *followed_cname = true;
      copy_text(next_name, OSH_NAME_SIZE + 1, target);
      return Walk::kRequery;
    }
    if (type != ns_t_mx) {
      trace("RR of type %d in respons", type);
      continue;
    }
    // The smallest usable MX record has two bytes of preference and one byte of name.
    if (ns_rr_rdlen(rr) < 3) return Walk::kDone;
    // The preference is in network byte order: bytes 1 and 10 give 266.
    const u16 preference = static_cast<u16>((rdata[0] << 8) | rdata[1]);
    char exchanger[OSH_NAME_SIZE] = "";
    // Compressed names refer back to the start of the message, which is why the whole answer is
    // passed along with the position of the name.
    if (dn_expand(answer, eom, rdata + 2, exchanger, sizeof exchanger) < 0) return Walk::kDone;
    if (exchanger[0] == 0 || std::strcmp(exchanger, ".") == 0) {
      // A null MX (RFC 7505): the domain takes no mail.
      return Walk::kFailed;
    }
    add_exchanger(list, exchanger, preference);
  }
  return Walk::kDone;
}

int dns_error(int rcode, const char* name, char* errtext, QSTATUS* reason) {
  char text[64];
  prcode(rcode, reason, text, sizeof text);
  trace("DNS name server error: %s", text);
  // A server failure may pass, so it is temporary and leaves errtext as it was. The other codes,
  // NXDOMAIN among them, are permanent.
  if (rcode == ns_r_servfail) {
    trace("Nameserver failed");
    return SM_DNS_TEMP;
  }
  std::snprintf(errtext, OSH_ERRTEXT_SIZE, "Nameserver error for %s: %s", name, text);
  return SM_PERM;
}

// One MX query of name: SM_OK with the answer parsed into msg, else a failure result.
int query_mx(Resolver* res, const char* name, unsigned char* answer, ns_msg* msg, char* errtext,
             QSTATUS* reason) {
  unsigned char query[NS_PACKETSZ];
  // A resolver that failed to initialise takes the same path as a query that could not be built.
  int qlen = res->ready ? res_nmkquery(&res->state, ns_o_query, name, ns_c_in, ns_t_mx, nullptr, 0,
                                       nullptr, query, sizeof query)
                        : -1;
  if (qlen < 0) {
    std::snprintf(errtext, OSH_ERRTEXT_SIZE, "Unable to send query");
    return SM_PERM;
  }
  int alen = res_nsend(&res->state, query, qlen, answer, static_cast<int>(OSH_DNS_ANSWER_SIZE));
  if (alen < 0) {
    std::snprintf(errtext, OSH_ERRTEXT_SIZE, "res_send: Unable to contact the DNS");
    log10(OSH_MSG_DNS_SEND);
    log10(OSH_R_DNS_UNREACHABLE);
    *reason = OSH_R_DNS_UNREACHABLE;
    return SM_DNS_TEMP;
  }
  // res_nsend can report the full length of an answer that was cut to the buffer; without this cap
  // the parser would read past the end.
  if (alen > static_cast<int>(OSH_DNS_ANSWER_SIZE)) alen = static_cast<int>(OSH_DNS_ANSWER_SIZE);
  if (ns_initparse(answer, alen, msg) != 0) {
    std::snprintf(errtext, OSH_ERRTEXT_SIZE, "No useful answers to query of %s", name);
    log10(OSH_MSG_NO_USEFUL, name);
    return SM_DNS_TEMP;
  }
  const int rcode = ns_msg_getflag(*msg, ns_f_rcode);
  if (rcode != ns_r_noerror) return dns_error(rcode, name, errtext, reason);
  return SM_OK;
}

// The addresses of the exchangers in list order, at most 30 in all.
int exchanger_addresses(const MXLIST& list, bool no_answers, OSHHOSTENT* host, char* errtext) {
  trace("using %d mx hosts", static_cast<int>(list.count));
  auto buf = std::make_unique<char[]>(8192);
  for (u32 i = 0; i < list.count && host->count < OSH_MAX_ADDRS; ++i) {
    hostent h{};
    // Every lookup reuses buf, so the addresses must be copied out before the next round.
    int err = host_lookup(list.entry[i].name, &h, buf.get(), 8192);
    if (err == 0) {
      u32 before = host->count;
      add_addresses(host, &h);
      trace("%d addresses saved for %s", static_cast<int>(host->count - before), list.entry[i].name);
      continue;
    }
    trace("no host address for %s", list.entry[i].name);
    // With no MX records the name itself is the sole candidate, so its definite failure is final.
    // A "try again" (11002) passes through and ends as SM_DNS_TEMP in ns_gethost. When real MX
    // records exist, a host without an address is merely skipped.
    if (no_answers && err != 11002) {
      std::snprintf(errtext, OSH_ERRTEXT_SIZE, "no nameserver address for %s", list.entry[i].name);
      return SM_PERM;
    }
  }
  return SM_OK;
}

}  // namespace

void osh_reason_text(QSTATUS reason, char* out, std::size_t size) {
  if (size == 0) return;
  char text[OSH_REASON_TEXT_SIZE + 1] = "";
  OSLoadString(MTAProgramModule(), reason, text, sizeof text);
  copy_text(out, size, text);
}

const char* prcode(int rcode, QSTATUS* reason, char* buf, std::size_t size) {
  struct Row {
    int code;
    const char* text;
    QSTATUS reason;
  };
  static constexpr Row kRows[] = {
      {0, "No Error (NOERROR)", 0},
      {1, "Format Error (FORMERR)", OSH_R_DNS_FORMERR},
      {2, "Server Failure (SERVFAIL)", OSH_R_DNS_SERVFAIL},
      {3, "Non existant host/domain (NXDOMAIN)", OSH_R_DNS_NXDOMAIN},
      {4, "Not implemented (NOTIMP)", OSH_R_DNS_NOTIMP},
      {5, "Query Refused (REFUSED)", OSH_R_DNS_REFUSED},
  };
  for (const Row& row : kRows) {
    if (row.code != rcode) continue;
    // Code 0 leaves *reason unchanged; reason itself may be null.
    if (row.reason != 0 && reason != nullptr) *reason = row.reason;
    copy_text(buf, size, row.text);
    return buf;
  }
  if (reason != nullptr) *reason = OSH_R_DNS_UNKNOWN;
  std::snprintf(buf, size, "Unknown code %d", rcode);
  return buf;
}

int ns_gethost(const char* name, OSHHOSTENT* host, char* errtext, QSTATUS* reason) {
  trace("DNS resolve host %s", name);
  reset_host(host, name);
  auto answer = std::make_unique<unsigned char[]>(OSH_DNS_ANSWER_SIZE);
  MXLIST list;
  bool followed_cname = false;
  bool no_answers = false;
  char looked_up[OSH_NAME_SIZE + 1];
  copy_text(looked_up, sizeof looked_up, name);
  Resolver res;
  for (;;) {
    ns_msg msg;
    int rc = query_mx(&res, looked_up, answer.get(), &msg, errtext, reason);
    if (rc != SM_OK) return rc;
    if (ns_msg_count(msg, ns_s_an) == 0) {
      // No MX: the name itself is the exchanger.
      no_answers = true;
      list.count = 0;
      // After a CNAME this is the alias target, not the original name. If it is this server's own
      // name, add_exchanger sets a cutoff of 0 and the list stays empty.
      add_exchanger(&list, looked_up, 0);
      break;
    }
    char next[OSH_NAME_SIZE + 1] = "";
    Walk w = walk_answer(&msg, answer.get(), looked_up, &followed_cname, next, &list);
    if (w == Walk::kRequery) {
      copy_text(looked_up, sizeof looked_up, next);
      continue;
    }
    if (w == Walk::kFailed) {
      std::snprintf(errtext, OSH_ERRTEXT_SIZE, "Domain %s accepts no mail (null MX)", name);
      *reason = OSH_R_HOST_NO_DATA;
      log10_text("Nameserver lookup of %s: null MX, the domain accepts no mail", name);
      return SM_PERM;
    }
    break;
  }
  int rc = exchanger_addresses(list, no_answers, host, errtext);
  if (rc != SM_OK) return rc;
  if (host->count > 0) {
    trace("DNS resolves %s to %d address(es)", name, static_cast<int>(host->count));
    return SM_OK;
  }
  std::snprintf(errtext, OSH_ERRTEXT_SIZE, "Nameserver lookup of %s: No address found", name);
  // Without any address the result is permanent if this server is among the exchangers, otherwise
  // temporary. *reason is not set here.
  return list.has_cutoff ? SM_PERM : SM_DNS_TEMP;
}

int gethp(int mode, const char* name, OSHHOSTENT* host, char* errtext, QSTATUS* reason) {
  errtext[0] = 0;
  in_addr_t literal = 0;
  if (dotted_address(name, &literal)) {
    reset_host(host, name);
    host->addr[0] = literal;
    host->count = 1;
    trace("valid address/name [%s]", name);
    return SM_OK;
  }
  int mx_result = 0;
  if (mode == OSH_LOOKUP_DNS || mode == OSH_LOOKUP_DNS_THEN_LOCAL) {
    mx_result = ns_gethost(name, host, errtext, reason);
    if (mx_result == SM_OK || mode == OSH_LOOKUP_DNS) return mx_result;
  }
  pp_sock_init();
  // Clears whatever a failed DNS lookup left in host.
  reset_host(host, name);
  auto buf = std::make_unique<char[]>(8192);
  hostent h{};
  int err = host_lookup(name, &h, buf.get(), 8192);
  if (err == 0) {
    add_addresses(host, &h);
    return SM_OK;
  }
  // Stays the result for 11002 and for codes outside the known four.
  int result = SM_NOREPLY;
  switch (err) {
    case 11001: *reason = OSH_R_HOST_NOT_FOUND; break;
    case 11002: *reason = OSH_R_HOST_TRYAGAIN; break;
    case 11003: *reason = OSH_R_HOST_NO_RECOVERY; break;
    case 11004: *reason = OSH_R_HOST_NO_DATA; break;
    default: *reason = OSH_R_HOST_LOOKUP; break;
  }
  if (err == 11001 || err == 11003 || err == 11004) {
    // A local miss is final only if DNS was not asked or also failed for good. If ns_gethost gave
    // SM_DNS_TEMP and the local lookup gives 11001, the result is SM_TEMP, since DNS may still
    // answer later.
    result = (mode == OSH_LOOKUP_DNS_THEN_LOCAL && mx_result != SM_PERM) ? SM_TEMP : SM_PERM;
  }
  char why[OSH_REASON_TEXT_SIZE + 1];
  osh_reason_text(*reason, why, sizeof why);
  std::snprintf(errtext, OSH_ERRTEXT_SIZE, "Host lookup of name [%s] failed: %s", name, why);
  return result;
}
