// Routing of outbound recipients: the routing lookup's start and stop, next hops (the
// router's, or the own walk over the directory documents), and the recipient's RFC 822 form
// with the connection that leads to its next hop.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "address/asparse.h"
#include "address/asroute.h"
#include "mta/runtime/mtautil.h"
#include "platform/console/console.h"
#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/names/names.h"

namespace {

// Recipients are routed between an open and a close: ASSMTPInit opens the directory and starts the
// router, ASRouteSMTPOutbRecipient turns one address into a next hop, a connection and a checked
// RFC 822 address, and ASSMTPTerm ends it. The state here links these calls. Its option words go
// to RTStart, so they have to be set before the open, and OwnWalk reads the first one again later.
// The ownWalk switch, read at the open, decides whether ASFindNextHop asks the router or walks the
// domain documents itself. Opened views are kept in the configuration and reused by later
// recipients.
ASROUTERSTATE g_router;

// Upper limit of entries asked for in one read: 150 connections are requested as 64, 64 and 22
// when each batch comes back full.
constexpr u16 kConnectionBatch = 64;

void Copy(char* dst, std::size_t size, const std::string& src) { ASCopyBounded(dst, size, src.c_str()); }

// A destination reached through other domains: the hop is the relay the domain walk found.
QSTATUS TakeDomainHop(ASNEXTHOP* hop, const RTHOP& via) {
  // The kind is 1 here whatever kind the RTHOP carries; the domain and error text stay empty, as
  // ASFindNextHop left them.
  hop->kind = 1;
  Copy(hop->server, sizeof hop->server, via.server);
  Copy(hop->host, sizeof hop->host, via.host);
  hop->number = via.number;
  return NOERROR;
}

bool Printable(const std::string& text) { return ASIsPrintableASCII(text.c_str()) == 1; }

std::string Key(const std::string& domain) {
  char key[AS_SPLIT_DOMAIN_MAX + 1];
  ASDomainKey(domain.c_str(), key, sizeof key);
  return key;
}

// A platform domain this MTA serves (flag 1 in the platform-domain table).
bool Served(const std::string& domain) {
  const std::string key = Key(domain);
  i32 flag = 0;
  if (key.empty()) return false;
  const ASDOMAINNODE* node = ASFindDomainNode(ASPlatformDomainTable(), key.c_str(),
                                              static_cast<i16>(key.size()), &flag);
  return node != nullptr && flag == 1;
}

// The flag starts at 0, so only the node tells a listed domain with flag 0 from one that is not in
// the table at all.
bool InTableWithFlagZero(const std::string& domain) {
  const std::string key = Key(domain);
  i32 flag = 0;
  if (key.empty()) return false;
  const ASDOMAINNODE* node = ASFindDomainNode(ASPlatformDomainTable(), key.c_str(),
                                              static_cast<i16>(key.size()), &flag);
  return node != nullptr && flag == 0;
}

// Empty without a configured suffix. When step 7 of the recipient routing gets an empty text from
// here, the address fails in step 9 unless the connection document supplies a domain.
std::string Primary() {
  const ASCONFIG* c = ASGetConfig();
  return (c->suffixes != nullptr && c->suffixCount > 0) ? std::string(c->suffixes[0]) : std::string();
}

// A missing item reads as empty text, so callers can compare the result without first asking
// whether the item exists.
std::string EntryText(const VIEWEntry& e, const char* item) {
  char buf[AS_ROUTE_TEXT_SIZE] = {};
  const VIEWValue* v = VIEWEntryFind(&e, item);
  if (v != nullptr) VIEWValueText(v, buf, sizeof buf, nullptr);
  return buf;
}

// Blanks become the space replacement and '@' the domain separator, outside quoted strings.
std::string LocalForm(const std::string& local) {
  const ASCONFIG* cfg = ASGetConfig();
  char a[AS_ADDRESS_SIZE * 2];
  // With '_' and '%' configured, "John Doe@Sales" becomes "John_Doe@Sales" and then
  // "John_Doe%Sales". If this first replacement fails the text comes back unchanged; if the second
  // fails, only the blanks have been replaced.
  if (ASReplaceCharOutsideQuotes(local.c_str(), ' ', cfg->spaceReplChar, a, sizeof a) != NOERROR)
    return local;
  char b[AS_ADDRESS_SIZE * 2];
  if (ASReplaceCharOutsideQuotes(a, '@', cfg->domainSepChar, b, sizeof b) != NOERROR) return a;
  return b;
}

QSTATUS OpenView(QDBDatabase db, const char* name, VIEWCollection* coll) {
  // An already open collection is reused without looking at db or name; this is what makes the
  // view open only once for many recipients.
  if (*coll != VIEW_NONE) return NOERROR;
  QDBNoteId view = QDB_NO_NOTE;
  if (db == QDB_NONE) return ERR_AS_PARSE;
  if (VIEWFindDesignNote(db, name, QDB_CLASS_VIEW, &view) != NOERROR) return ERR_AS_PARSE;
  // The slot goes back to VIEW_NONE on failure, so the next recipient tries the open again instead
  // of using a handle that was never opened.
  if (VIEWOpen(db, view, coll) != NOERROR) {
    *coll = VIEW_NONE;
    return ERR_AS_PARSE;
  }
  return NOERROR;
}

bool IsServerDocument(VIEWCollection servers, const char* server) {
  u32 position = 0;
  u32 count = 0;
  return server[0] != '\0' && VIEWFindKey(servers, server, &position, &count) == NOERROR &&
         count > 0;
}

// The first SMTP connection document of this server to the next-hop server, as a summary
// entry; false when there is none.
bool ConnectionToHop(VIEWCollection connections, const char* this_server, const char* hop,
                     VIEWEntry* found) {
  u32 position = 0;
  u32 count = 0;
  // The view is searched by the source server; position and count then delimit its documents, and
  // the loop must not read past them into those of another server.
  if (VIEWFindKey(connections, this_server, &position, &count) != NOERROR) return false;
  u32 read = 0;
  while (read < count) {
    const u16 batch = static_cast<u16>(std::min<u32>(count - read, kConnectionBatch));
    std::vector<VIEWEntry> entries;
    u16 signal = 0;
    // An empty batch has to end the search: read would not advance, and the loop would never
    // finish.
    if (VIEWReadSummaries(connections, &position, batch, &entries, &signal) != NOERROR ||
        entries.empty())
      return false;
    // Counts the entries that really came back, which may be fewer than the batch asked for.
    read += static_cast<u32>(entries.size());
    for (const VIEWEntry& e : entries) {
      // A document must pass all three tests, and the first one in view order wins; a disabled or
      // different connection to the same hop does not stop the search.
      if (!RTSameServer(EntryText(e, "Destination").c_str(), hop)) continue;
      if (MTAUtilStrICmp(EntryText(e, "Enabled").c_str(), "1") != 0) continue;
      if (MTAUtilStrICmp(EntryText(e, "ConnectionType").c_str(), "4") != 0) continue;
      *found = e;
      return true;
    }
  }
  return false;
}

// The own walk over domain and connection documents, in the order the router is asked.
QSTATUS OwnWalk(RTRouter router, const char* mail_domain, const char* destination,
               ASNEXTHOP* hop) {
  char name[AS_ADDRESS_SIZE];
  char path[AS_ADDRESS_SIZE];
  QSTATUS status = NAMESplitAddress(destination, name, sizeof name, path, sizeof path);
  if (status != NOERROR) return ERR_AS_ADDRESS;
  std::string first = path;
  std::string rest;
  // Only the first colon splits: "A:B:C" gives first "A" and rest "B:C". Without a colon rest
  // stays empty, and the branches for an explicit path are not taken.
  if (const std::size_t colon = first.find(':'); colon != std::string::npos) {
    rest = first.substr(colon + 1);
    first = first.substr(0, colon);
  }
  const bool trace = RTTraceOn(router) != FALSE;
  // Nested addresses and next-domain links change first and go round again. The limit ends a
  // circle such as A to B to A, which then falls out to the no-route error below.
  for (int round = 0; round < RT_MAX_HOPS; ++round) {
    if (trace) {
      const std::string line = "Router: Initial domain = " + first + "\n";
      ASRouterTrace(router, line.c_str());
    }
    RTHOP via;
    // For an explicit path through a domain that is neither local nor the mail domain, the hop is
    // looked up for the part after the colon, and the walk ends here either way.
    if (!rest.empty() && !RTIsLocalDomain(router, first.c_str()) &&
        MTAUtilStrICmp(first.c_str(), mail_domain) != 0) {
      status = RTFindDomainHop(router, mail_domain, rest.c_str(), &via);
      if (status != NOERROR) {
        ASRouterErrorText(hop->errorText, sizeof hop->errorText, ERR_ROUTER_NO_SERVER_ROUTE,
                          rest.c_str());
        return status;
      }
      return TakeDomainHop(hop, via);
    }
    // A path that begins with the mail domain needs no hop for that part, so the rest is looked
    // up. Only the error text is reduced to loop or own-domain; the caller still gets the router's
    // own status.
    if (!first.empty() && MTAUtilStrICmp(first.c_str(), mail_domain) == 0 && !rest.empty()) {
      status = RTFindDomainHop(router, mail_domain, rest.c_str(), &via);
      if (status != NOERROR) {
        ASRouterErrorText(hop->errorText, sizeof hop->errorText,
                          status == ERR_ROUTER_LOOP ? ERR_ROUTER_LOOP : ERR_ROUTER_OWN_DOMAIN,
                          rest.c_str());
        return status;
      }
      return TakeDomainHop(hop, via);
    }
    // The mail domain with no path left means the name itself must be found. The person's mail
    // file goes into host and the forwarding address into domain.
    if (!first.empty() && MTAUtilStrICmp(first.c_str(), mail_domain) == 0) {
      RTNAMEHOP named;
      status = RTFindNameHop(router, mail_domain, name, &named);
      if (status != NOERROR) {
        ASRouterErrorText(hop->errorText, sizeof hop->errorText,
                          status == ERR_ROUTER_LOOP ? ERR_ROUTER_LOOP : ERR_ROUTER_OWN_DOMAIN,
                          name);
        return status;
      }
      hop->kind = 1;
      Copy(hop->server, sizeof hop->server, named.server);
      Copy(hop->host, sizeof hop->host, named.mailFile);
      Copy(hop->domain, sizeof hop->domain, named.forward);
      return NOERROR;
    }
    // A name that still holds an '@' is split again and its domain replaces first: name
    // "jane@sales" with first "hub" goes on as "jane" in "sales". Without an '@', an empty first
    // leaves nothing to look up and ends the walk.
    if (std::strchr(name, '@') != nullptr || first.empty()) {
      if (std::strchr(name, '@') == nullptr) break;
      char inner[AS_ADDRESS_SIZE];
      char domain[AS_ADDRESS_SIZE];
      if (NAMESplitAddress(name, inner, sizeof inner, domain, sizeof domain) != NOERROR)
        return ERR_AS_ADDRESS;
      // The split wrote to a separate buffer because name was its input. Both buffers have the
      // same size, so the copy with its terminator fits.
      std::memcpy(name, inner, std::strlen(inner) + 1);
      first = domain;
      continue;
    }
    RTDOMAININFO info;
    status = RTLookupDomain(router, first.c_str(), &info);
    if (status == NOERROR) {
      // Kind 3 covers a domain with a relay host and one whose mail server is this server. The
      // relay takes precedence as server; host stays empty when there is only the mail server.
      if (info.relayHost[0] != '\0' || RTSameServer(info.mailServer, ASGetConfig()->serverName)) {
        hop->kind = 3;
        Copy(hop->server, sizeof hop->server,
             info.relayHost[0] != '\0' ? info.relayHost : info.mailServer);
        Copy(hop->host, sizeof hop->host, info.relayHost);
        return NOERROR;
      }
      if (info.mailServer[0] != '\0') {
        status = RTRouteToServer(router, info.mailServer, &via);
        if (status != NOERROR) {
          ASRouterErrorText(hop->errorText, sizeof hop->errorText, ERR_ROUTER_NO_SERVER_ROUTE,
                            info.mailServer);
          return status;
        }
        // The option word lets a server of this site's lists be named with its "via" hop.
        const bool via_allowed = (ASGetRouterState()->words[0] & 1u) != 0;
        // For mail server M reached through V, a set option bit gives kind 2 with server V, a
        // clear one kind 1 with server M. V is in host both times.
        hop->kind = via_allowed ? 2 : 1;
        Copy(hop->server, sizeof hop->server, via_allowed ? via.server : info.mailServer);
        Copy(hop->host, sizeof hop->host, via.server);
        return NOERROR;
      }
      // The domain points to another one; going round again puts that one through all the checks
      // above, including the one for the mail domain.
      if (info.nextDomain[0] != '\0') {
        first = info.nextDomain;
        continue;
      }
    }
    // Not a domain of its own: the adjacent documents (connections, foreign domains).
    status = RTFindDomainHop(router, mail_domain, first.c_str(), &via);
    // A failure here is not returned as such: it ends in ERR_ROUTER_NO_ROUTE, with the domain last
    // tried in the text.
    if (status == NOERROR) {
      return TakeDomainHop(hop, via);
    }
    break;
  }
  ASRouterErrorText(hop->errorText, sizeof hop->errorText, ERR_ROUTER_NO_ROUTE, first.c_str());
  return ERR_ROUTER_NO_ROUTE;
}

}  // namespace

ASROUTERSTATE* ASGetRouterState() { return &g_router; }

QSTATUS ASRoutingOpen(const char* directory, const char* routing_name, const char* server,
                     const char* mail_domain, RTRouter* retrouter, QDBDatabase* retdb) {
  // Both handles are cleared before any check, so after a failure the caller holds nothing to
  // close.
  if (retrouter != nullptr) *retrouter = RT_NONE;
  if (retdb != nullptr) *retdb = QDB_NONE;
  if (directory == nullptr || server == nullptr || retrouter == nullptr || retdb == nullptr)
    return ERR_AS_MISC;
  char value[2];
  // Only the return value of the call is kept; the text of the setting is not looked at. It is
  // read again at each open.
  g_router.ownWalk = EnvGetString(AS_OWN_WALK_SWITCH, value, sizeof value);
  QDBDatabase db = QDB_NONE;
  QSTATUS status = QDBDbOpen(directory, &db);
  if (status == ERR_FILE_MISSING) {
    // Some callers name the directory "NAMES.QDB"; the system's files are lower case.
    std::string name(directory);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The second attempt is made only when lowering changed the name; otherwise the first
    // ERR_FILE_MISSING stands.
    if (name != directory) status = QDBDbOpen(name.c_str(), &db);
  }
  if (status != NOERROR) return status;
  std::string lower(server);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  RTRouter router = RT_NONE;
  status = RTStart(db, lower.c_str(), mail_domain, routing_name, g_router.words[0],
                   g_router.words[1], &router);
  if (status != NOERROR) {
    // The caller has not been given the database handle yet, so it must be closed here or it would
    // leak.
    QDBDbClose(db);
    return status;
  }
  // Recorded so that ASRoutingClose can tell whether the router being closed is the one this state
  // belongs to.
  g_router.router = router;
  *retrouter = router;
  *retdb = db;
  return NOERROR;
}

QSTATUS ASReInit(RTRouter router, i32* retword) {
  if (retword != nullptr) *retword = 0;
  return RTReInit(router);
}

QSTATUS ASRoutingClose(QDBDatabase db, RTRouter router) {
  // The router was started on this database, so it is stopped before the database closes. Its
  // status is returned, but the database is closed even when the stop fails.
  const QSTATUS status = router != RT_NONE ? RTStop(router) : NOERROR;
  if (db != QDB_NONE) QDBDbClose(db);
  // Closing another router leaves the state alone. The reset also takes back the option words and
  // the walk switch, so a caller that needs option words must set them again before the next open.
  if (router == g_router.router) g_router = ASROUTERSTATE{};
  return status;
}

QSTATUS ASSMTPInit(const char* directory, const char* server, const char* mail_domain,
                  RTRouter* retrouter, QDBDatabase* retdb) {
  const QSTATUS status =
      ASRoutingOpen(directory, AS_ROUTING_NAME, server, mail_domain, retrouter, retdb);
  if (status == NOERROR) ASBuildDomainNameTable();
  return status;
}

QSTATUS ASSMTPTerm(QDBDatabase db, RTRouter router) {
  // The configuration holds the view collections opened on this database, so it is ended while the
  // database is still open.
  ASCfgTerm();
  return ASRoutingClose(db, router);
}

void ASRouterTrace(RTRouter router, const char* text) {
  if (text == nullptr) return;
  // The console gets the text regardless of the trace setting; only the log entry below depends on
  // it.
  ConsoleWrite(text);
  if (RTTraceOn(router) != FALSE) {
    // The text is passed as an argument to "%s", so a percent sign in a domain name is not taken
    // as a format.
    const LogArg args[] = {LogArg(text)};
    LogAddText(LOG_TYPE_TRACE, NOERROR, "%s", args, 1);
  }
}

void ASRouterErrorText(char* out, std::size_t outsize, QSTATUS status, const char* a1,
                       const char* a2, const char* a3, const char* a4) {
  if (out == nullptr || outsize == 0) return;
  char text[AS_ROUTE_TEXT_SIZE] = {};
  if (OSLoadString(PLATFORM_MODULE, ERR(status), text, sizeof text) == 0)
    std::snprintf(text, sizeof text, "Error %d", static_cast<int>(ERR(status)));
  std::string line = text;
  bool first = true;
  // Null and empty arguments are skipped without leaving a separator: message "No route" with
  // "SALES", an empty text and "HUB" gives "No route SALES, HUB".
  for (const char* arg : {a1, a2, a3, a4}) {
    if (arg == nullptr || arg[0] == '\0') continue;
    line += first ? " " : ", ";
    line += arg;
    first = false;
  }
  ASCopyBounded(out, outsize, line.c_str());
}

QSTATUS ASFindNextHop(RTRouter router, const char* mail_domain, const char* destination,
                     ASNEXTHOP* hop) {
  if (destination == nullptr || hop == nullptr) return ERR_AS_MISC;
  *hop = ASNEXTHOP{};
  const char* domain = mail_domain != nullptr ? mail_domain : "";
  // Both ways fill the same ASNEXTHOP. The walk sets kinds 1 to 3 itself, while the router's kind
  // is copied as it comes.
  if (g_router.ownWalk != FALSE) return OwnWalk(router, domain, destination, hop);
  RTNAMEHOP named;
  const QSTATUS status = RTFindNameHop(router, domain, destination, &named);
  if (status != NOERROR) {
    ASRouterErrorText(hop->errorText, sizeof hop->errorText, status, named.reason);
    return status;
  }
  hop->kind = named.kind;
  Copy(hop->server, sizeof hop->server, named.server);
  Copy(hop->host, sizeof hop->host, named.mailFile);
  Copy(hop->domain, sizeof hop->domain, named.forward);
  return NOERROR;
}

QSTATUS ASGetConnectionAddress(const VIEWEntry& connection, i32* kind, char* address,
                              std::size_t addresssize, char* domain, std::size_t domainsize) {
  *kind = AS_CONN_NONE;
  address[0] = '\0';
  const std::string phone = EntryText(connection, "PhoneNumber");
  if (!phone.empty()) {
    *kind = MTAUtilIsIPAddress(phone.c_str()) != 0 ? AS_CONN_IPV4 : AS_CONN_HOST;
    Copy(address, addresssize, phone);
    // A host name also serves as the mail domain when the caller has none. A numeric IPv4 address
    // does not, so the domain then stays empty.
    if (*kind == AS_CONN_HOST && domain[0] == '\0') Copy(domain, domainsize, phone);
    return NOERROR;
  }
  if (domain[0] == '\0') return ERR_AS_ADDRESS;
  // Without a phone number the domain itself becomes the address, and the kind stays AS_CONN_NONE.
  Copy(address, addresssize, std::string(domain, ::strnlen(domain, AS_ROUTE_TEXT_MAX)));
  return NOERROR;
}

QSTATUS ASRouteSMTPOutbRecipient(RTRouter router, QDBDatabase db, const char* mail_domain,
                                const char* address, ASRECIPROUTE* result) {
  if (result == nullptr) return ERR_AS_MISC;
  *result = ASRECIPROUTE{};
  if (address == nullptr) return ERR_AS_MISC;
  // 1. At most 1023 characters.
  if (std::strlen(address) > AS_ADDRESS_MAX) return ERR_AS_ADDRESS;
  ASCONFIG* cfg = ASGetConfig();

  // 2. Blanks compressed, redundant quotes and comments off.
  char work[AS_ADDRESS_SIZE * 2];
  // The steps after this one work in place on the same buffer, each on the result of the one
  // before.
  if (ASCompressSpaces(address, work, sizeof work) != NOERROR) return ERR_AS_ADDRESS;
  if (ASStripRedundantQuotesOf(work, work, sizeof work) != NOERROR)
    return ERR_AS_ADDRESS;
  if (ASStripComments(work, work, sizeof work) != NOERROR) return ERR_AS_ADDRESS;

  // 3. Local part and destination domain; domains served here come off.
  std::string local;
  std::string domain;
  if (ASHasRouteAddr(work)) {
    if (ParseRFC822Address(ASParserSession(), AS_MODE_OUTBOUND, work, nullptr, 0) != AS_PARSE_OK)
      return ERR_AS_PARSE;
    // Copied into strings at once, because the parser keeps a single process-wide result and step
    // 9 parses again.
    local = ASParseResult().localPart;
    domain = ASParseResult().domain;
    // The local part is not checked here; step 9 checks it as part of the finished address.
    if (!Printable(domain)) return ERR_AS_NON_ASCII;
  } else {
    std::string rest = work;
    // Each round removes one served domain. If the split gives "jane@sales" and "hub" and hub is
    // served, the next round splits "jane@sales"; sales is kept when it is not served. When
    // nothing but served domains was there, domain ends up empty and step 4 looks up the name
    // itself.
    for (;;) {
      char l[AS_ADDRESS_SIZE * 2];
      char d[AS_ROUTE_TEXT_SIZE];
      const QSTATUS s = NAMESplitAddress(rest.c_str(), l, sizeof l, d, sizeof d);
      if (s == ERR_NAMES_TOO_SMALL) return ERR_AS_ADDRESS;
      if (s != NOERROR) return s;
      local = l;
      domain = d;
      if (domain.empty() || !Served(domain)) break;
      rest = local;
    }
  }

  // 4. The next hop, and the domain the address keeps.
  const char* own_domain = mail_domain != nullptr ? mail_domain : cfg->quillonDomain;
  QSTATUS status = NOERROR;
  bool internet = false;
  // Without a domain the name is searched in the own mail domain; with one, only the way to that
  // domain matters and the name is not looked up.
  if (domain.empty()) {
    ASNEXTHOP hop;
    status = ASFindNextHop(router, own_domain, local.c_str(), &hop);
    result->nextHopKind = hop.kind;
    Copy(result->nextHopServer, sizeof result->nextHopServer, hop.server);
    Copy(result->nextHopHost, sizeof result->nextHopHost, hop.host);
    Copy(result->errorText, sizeof result->errorText, hop.errorText);
    result->routerNumber = hop.number;
  } else {
    RTHOP hop;
    status = RTFindDomainHop(router, cfg->quillonDomain, domain.c_str(), &hop);
    if (status != NOERROR) {
      ASRouterErrorText(result->errorText, sizeof result->errorText, status, domain.c_str());
    } else {
      result->nextHopKind = hop.kind;
      Copy(result->nextHopServer, sizeof result->nextHopServer, hop.server);
      Copy(result->nextHopHost, sizeof result->nextHopHost, hop.host);
      result->routerNumber = hop.number;
    }
    // A dotted domain is kept. With expansion on and primary suffix "corp.test", "SALES" becomes
    // "SALES.corp.test". Otherwise "jane@SALES" moves whole into the local part, as "jane%SALES"
    // with '%' as separator, and steps 7 and 8 have to find a domain.
    if (ASIsDottedDomain(domain.c_str())) {
      internet = true;
    } else if (cfg->expandDomains != 0) {
      domain += "." + Primary();
      internet = true;
    } else {
      local = LocalForm(local + "@" + domain);
      domain.clear();
    }
  }
  // 5. A lookup that failed.
  if (status != NOERROR) {
    // The router's own code is kept only in routerStatus; the caller sees the general
    // ERR_AS_ADDRESS.
    result->routerStatus = status;
    return ERR_AS_ADDRESS;
  }

  // 6. The directory views, opened on first use.
  if (OpenView(db, "($Servers)", &cfg->serversView) != NOERROR ||
      OpenView(db, "$Connections", &cfg->connectionsView) != NOERROR)
    return ERR_AS_PARSE;

  // 7. A next hop that is a server of the directory; its domain when the address has none.
  if (IsServerDocument(cfg->serversView, result->nextHopServer)) {
    result->isServer = 1;
    // A domain settled in step 4 is not replaced; the server's domain is needed only when the
    // address lost its own or never had one.
    if (!internet) {
      char server_domain[MTACF_DOMAIN_TEXT];
      char type[AS_TEXT_SIZE];
      char full_host[AS_TEXT_SIZE];
      // A failed lookup is not an error yet: the domain stays empty, and the connection in step 8
      // may still supply one.
      if (ASLookupServer(result->nextHopServer, nullptr, server_domain, type, full_host) ==
          NOERROR) {
        if (MTAUtilStrICmp(server_domain, cfg->quillonDomain) == 0 ||
            InTableWithFlagZero(server_domain))
          domain = Primary();
        else
          domain = full_host;
      }
    }
  }

  // 8. The SMTP connection of this server to the next hop.
  VIEWEntry connection;
  // A missing connection document does not fail the recipient; the connection fields just keep
  // their cleared values.
  if (ConnectionToHop(cfg->connectionsView, cfg->serverName, result->nextHopServer,
                      &connection)) {
    // The domain goes through a character buffer because ASGetConnectionAddress may fill it in
    // when it is empty; the result is taken back below.
    char domain_result[AS_ROUTE_TEXT_SIZE];
    Copy(domain_result, sizeof domain_result, domain);
    status = ASGetConnectionAddress(connection, &result->connectionKind,
                                    result->connectionAddress, sizeof result->connectionAddress,
                                    domain_result, sizeof domain_result);
    domain = domain_result;
  }

  // 9. The RFC 822 address.
  if (domain.empty()) return ERR_AS_ADDRESS;
  Copy(result->domain, sizeof result->domain, domain);
  // The '@' is added after LocalForm, which would otherwise turn it into the separator as well.
  const std::string rfc822 = LocalForm(local) + "@" + domain;
  if (rfc822.size() > AS_ROUTE_TEXT_MAX) return ERR_AS_ADDRESS;
  if (!Printable(rfc822)) return ERR_AS_NON_ASCII;
  // The address goes into RCPT TO as it is: what the parser does not take, no peer will.
  if (ParseRFC822Address(ASParserSession(), AS_MODE_OUTBOUND, rfc822.c_str(), nullptr, 0) !=
      AS_PARSE_OK)
    return ERR_AS_PARSE;
  // Set last, so result->address stays empty on every error return, while other fields may already
  // be filled.
  Copy(result->address, sizeof result->address, rfc822);
  return status;
}
