// Next hops of domains, servers and names, walked over the directory documents.
#include <cstring>
#include <string>
#include <vector>

#include "platform/names/names.h"
#include "platform/router/router_internal.h"

using namespace rtr;

namespace {

// Turns a domain, server or recipient name into the server or relay that takes the mail next.
// RTFindDomainHop answers from the router's cached hops when it can and otherwise runs Resolve,
// which tries local names, connection documents, the domain's own document and last a foreign SMTP
// document that carries it. Resolve and FromDocument call each other along NextDomain links, with
// a depth limit to stop circles. RTFindNameHop strips local domains from an address, passes a
// foreign one to the domain lookup and looks the remaining names up in $Users.
enum DomainItem : u16 { kDomainType, kNextDomain, kForeignServer, kMailFile, kRelayHost,
                         kMailServer, kInternetDomain, kDomainItemCount };
// The order must match DomainItem, because InfoOf and ForeignCarrier pick values by that index; a
// new item goes into both, ahead of the count.
constexpr const char* kDomainItems[kDomainItemCount] = {
    "DomainType", "NextDomain", "ForeignDomainMailServer", "MailFile",
    "RelayHost",  "MailServer", "InternetDomain"};

enum ConnectionItem : u16 { kDestination, kDestinationDomain, kEnabled, kConnectionItemCount };
constexpr const char* kConnectionItems[kConnectionItemCount] = {"Destination",
                                                                "DestinationDomain", "Enabled"};

// Looks at the first dot only: "example.org" passes, while "host", ".org" and "org." do not.
bool IsDotted(const char* domain) {
  const char* dot = std::strchr(domain, '.');
  return dot != nullptr && dot != domain && dot[1] != '\0';
}

RTDOMAININFO InfoOf(const NAMEMatch& m) {
  RTDOMAININFO info;
  Copy(info.type, sizeof info.type, Text(m, kDomainType).c_str());
  Copy(info.nextDomain, sizeof info.nextDomain, Text(m, kNextDomain).c_str());
  const std::string foreign = Text(m, kForeignServer);
  Copy(info.mailServer, sizeof info.mailServer,
       (foreign.empty() ? Text(m, kMailServer) : foreign).c_str());
  Copy(info.mailFile, sizeof info.mailFile, Text(m, kMailFile).c_str());
  Copy(info.relayHost, sizeof info.relayHost, Text(m, kRelayHost).c_str());
  // A ForeignDomainMailServer makes the document foreign whatever its DomainType says.
  info.foreignSMTP = (EqualNoCase(info.type, "SMTPDomain") || !foreign.empty()) ? TRUE : FALSE;
  return info;
}

// An InternetDomain entry: "*" every domain, "*.x.y" x.y and every domain below it, else
// the domain itself.
bool Carries(const std::vector<std::string>& patterns, const char* domain) {
  if (patterns.empty()) return true;
  const std::size_t length = std::strlen(domain);
  for (const std::string& p : patterns) {
    if (p == "*") return true;
    if (p.size() > 2 && p.compare(0, 2, "*.") == 0) {
      const std::string base = p.substr(2);
      if (EqualNoCase(domain, base.c_str())) return true;
      // The character before the tail must be a dot. For "*.x.org" the base has 5 characters: in
      // "a.x.org" index 7 - 5 - 1 = 1 is a dot and the tail matches, while "bax.org" has an 'a'
      // there and is refused.
      if (length > base.size() + 1 && domain[length - base.size() - 1] == '.' &&
          EqualNoCase(domain + length - base.size(), base.c_str()))
        return true;
      continue;
    }
    if (EqualNoCase(domain, p.c_str())) return true;
  }
  return false;
}

// Leaves number alone, because FromDocument counts the documents in it during the walk.
void HopAt(RTHOP* hop, i32 kind, const char* server, const char* host, const char* domain) {
  hop->kind = kind;
  Copy(hop->server, sizeof hop->server, server);
  Copy(hop->host, sizeof hop->host, host);
  Copy(hop->domain, sizeof hop->domain, domain);
}

QSTATUS Resolve(Router& r, const char* domain, i32 depth, RTHOP* hop);

// A domain document: follow its next domain, else its relay host or mail server.
QSTATUS FromDocument(Router& r, const char* domain, const RTDOMAININFO& info, i32 depth,
                    RTHOP* hop) {
  ++hop->number;
  // A document that names itself as next domain is treated as having none; following it would only
  // run into the depth limit.
  if (info.nextDomain[0] != '\0' && !EqualNoCase(info.nextDomain, domain)) {
    // Loops, directory failures and ERR_ROUTER_NO_SERVER_ROUTE from further on are passed up as
    // they are; only ERR_ROUTER_NO_ROUTE lets the walk fall back to this document.
    const QSTATUS status = Resolve(r, info.nextDomain, depth + 1, hop);
    // A next domain that leads nowhere still leaves the document's own server.
    if (status != ERR_ROUTER_NO_ROUTE || info.mailServer[0] == '\0') return status;
  }
  if (info.relayHost[0] != '\0' && !info.foreignSMTP) {
    // The relay goes into both server and host. RTFindNameHop copies only the server, so a name
    // lookup still gets the relay.
    HopAt(hop, RT_HOP_RELAY, info.relayHost, info.relayHost, domain);
    return NOERROR;
  }
  if (info.mailServer[0] != '\0') {
    HopAt(hop, RT_HOP_SERVER, info.mailServer, "", domain);
    return NOERROR;
  }
  // Reached when the document gives no usable target; the status tells a foreign domain lacking a
  // server from a domain with no route.
  return info.foreignSMTP ? ERR_ROUTER_NO_SERVER_ROUTE : ERR_ROUTER_NO_ROUTE;
}

// The foreign SMTP domain documents that carry an Internet domain without a document of its
// own; those this server serves come first.
QSTATUS ForeignCarrier(Router& r, const char* domain, RTDOMAININFO* info) {
  std::vector<RTDOMAININFO> carriers;
  const QSTATUS status = ForEachDomainEntry(r, [&](const VIEWEntry& e) {
    NAMEMatch m;
    // Rebuilds the layout a lookup by key would return, with a blank value for each missing item,
    // so that InfoOf and List find every item at its usual index.
    for (const char* item : kDomainItems) {
      const VIEWValue* v = VIEWEntryFind(&e, item);
      m.items.push_back(v != nullptr ? *v : VIEWValue{});
    }
    const RTDOMAININFO one = InfoOf(m);
    if (one.foreignSMTP && Carries(List(m, kInternetDomain), domain)) carriers.push_back(one);
  });
  if (status != NOERROR) return status;
  // The view's order is kept within the carriers: the first one served by this server wins, else
  // the first of all.
  for (const RTDOMAININFO& c : carriers) {
    if (RTSameServer(c.mailServer, r.server)) {
      *info = c;
      return NOERROR;
    }
  }
  if (carriers.empty()) return ERR_ROUTER_NO_ROUTE;
  *info = carriers.front();
  return NOERROR;
}

// A connection document of this server to the domain.
QSTATUS ConnectionTo(Router& r, const char* domain, RTHOP* hop, bool* found) {
  *found = false;
  std::vector<NAMEMatch> matches;
  const QSTATUS status =
      VIEWLookupNames(r.db, "$Connections", r.server, kConnectionItems, kConnectionItemCount, &matches);
  // Finding no connection is not an error: the status is NOERROR with found false, and Resolve
  // goes on to the domain documents.
  if (status != NOERROR) return status;
  for (const NAMEMatch& m : matches) {
    if (!EqualNoCase(Text(m, kDestinationDomain).c_str(), domain)) continue;
    // Only the text "0" switches a connection off; a document without Enabled counts as on.
    if (Text(m, kEnabled) == "0") continue;
    const std::string destination = Text(m, kDestination);
    if (destination.empty()) continue;
    HopAt(hop, RT_HOP_SERVER, destination.c_str(), "", domain);
    *found = true;
    return NOERROR;
  }
  return NOERROR;
}

QSTATUS Resolve(Router& r, const char* domain, i32 depth, RTHOP* hop) {
  // The first call has depth 0, so up to eight NextDomain links are followed and the ninth ends in
  // ERR_ROUTER_LOOP. Two documents that name each other end here as well.
  if (depth > RT_MAX_HOPS) return ERR_ROUTER_LOOP;
  if (IsLocal(r, domain)) {
    HopAt(hop, RT_HOP_SERVER, r.server, "", domain);
    return NOERROR;
  }
  bool found = false;
  QSTATUS status = ConnectionTo(r, domain, hop, &found);
  // A connection document wins over the domain's own document. A failed read stops the lookup, so
  // a directory fault is not mistaken for a missing route.
  if (status != NOERROR || found) return status;
  RTDOMAININFO info;
  std::vector<NAMEMatch> matches;
  status = VIEWLookupNames(r.db, "($Domains)", domain, kDomainItems, kDomainItemCount, &matches);
  if (status != NOERROR) return status;
  // A domain with a document of its own never reaches the foreign carriers, even when that
  // document leads nowhere.
  if (!matches.empty()) return FromDocument(r, domain, InfoOf(matches.front()), depth, hop);
  if (!IsDotted(domain)) return ERR_ROUTER_NO_ROUTE;
  status = ForeignCarrier(r, domain, &info);
  if (status != NOERROR) return status;
  return FromDocument(r, domain, info, depth, hop);
}

}  // namespace

// Reports only the domain's own document: local names, connections, next domains and foreign
// carriers play no part here.
QSTATUS RTLookupDomain(RTRouter router, const char* domain, RTDOMAININFO* info) {
  Router* r = Find(router);
  if (r == nullptr) return ERR_ROUTER_NOT_STARTED;
  if (domain == nullptr || domain[0] == '\0' || info == nullptr) return ERR_BAD_ARGUMENT;
  *info = RTDOMAININFO{};
  std::vector<NAMEMatch> matches;
  const QSTATUS status =
      VIEWLookupNames(r->db, "($Domains)", domain, kDomainItems, kDomainItemCount, &matches);
  if (status != NOERROR) return status;
  if (matches.empty()) return ERR_NO_SUCH_ENTRY;
  *info = InfoOf(matches.front());
  return NOERROR;
}

QSTATUS RTFindDomainHop(RTRouter router, const char* /*from_domain*/, const char* domain,
                       RTHOP* hop) {
  Router* r = Find(router);
  if (r == nullptr) return ERR_ROUTER_NOT_STARTED;
  if (domain == nullptr || domain[0] == '\0' || hop == nullptr) return ERR_BAD_ARGUMENT;
  *hop = RTHOP{};
  char trimmed[RT_TEXT_SIZE];
  Copy(trimmed, sizeof trimmed, domain);
  // Folding to capitals lets "Example.org" and "EXAMPLE.ORG" share one cached answer, matching the
  // case-blind comparisons of the walk. The domain text in a cached hop keeps the spelling of the
  // lookup that filled it.
  std::string key(trimmed);
  for (char& c : key)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  const bool cacheable = HopCacheCurrent(*r);
  if (cacheable) {
    const auto found = r->hops.find(key);
    if (found != r->hops.end()) {
      *hop = found->second.hop;
      return found->second.status;
    }
  }
  const QSTATUS status = Resolve(*r, trimmed, 0, hop);
  if (status != NOERROR) {
    // On failure only the count of documents followed is kept. If "a" leads to "b" and neither
    // names a server or relay, the caller gets number 2 and empty texts.
    const i32 walked = hop->number;
    *hop = RTHOP{};
    hop->number = walked;
  }
  // Routing answers are kept; a directory that could not be read is asked again next time.
  const bool answer = status == NOERROR || status == ERR_ROUTER_NO_ROUTE ||
                      status == ERR_ROUTER_NO_SERVER_ROUTE || status == ERR_ROUTER_LOOP;
  if (cacheable && answer) {
    // A full cache is emptied as a whole rather than entry by entry, which bounds its size; the
    // hops dropped are simply resolved again when next asked for.
    if (r->hops.size() >= kCachedHopsMax) r->hops.clear();
    r->hops.emplace(std::move(key), Router::CachedHop{status, *hop});
  }
  return status;
}

QSTATUS RTRouteToServer(RTRouter router, const char* server, RTHOP* hop) {
  Router* r = Find(router);
  if (r == nullptr) return ERR_ROUTER_NOT_STARTED;
  if (server == nullptr || server[0] == '\0' || hop == nullptr) return ERR_BAD_ARGUMENT;
  *hop = RTHOP{};
  if (RTSameServer(server, r->server)) {
    HopAt(hop, RT_HOP_SERVER, r->server, "", r->domain);
    return NOERROR;
  }
  std::vector<NAMEMatch> matches;
  const QSTATUS status =
      VIEWLookupNames(r->db, "$Connections", r->server, kConnectionItems, kConnectionItemCount,
                 &matches);
  if (status != NOERROR) return status;
  for (const NAMEMatch& m : matches) {
    if (Text(m, kEnabled) == "0") continue;
    // Compared in abbreviated form, so the document and the caller may use different name forms.
    // Only a direct destination counts; no chain of connections is followed.
    if (!RTSameServer(Text(m, kDestination).c_str(), server)) continue;
    HopAt(hop, RT_HOP_SERVER, Text(m, kDestination).c_str(), "",
          Text(m, kDestinationDomain).c_str());
    return NOERROR;
  }
  return ERR_ROUTER_NO_SERVER_ROUTE;
}

QSTATUS RTFindNameHop(RTRouter router, const char* from_domain, const char* name,
                     RTNAMEHOP* hop) {
  Router* r = Find(router);
  if (r == nullptr) return ERR_ROUTER_NOT_STARTED;
  if (name == nullptr || hop == nullptr) return ERR_BAD_ARGUMENT;
  *hop = RTNAMEHOP{};
  char local[RT_TEXT_SIZE];
  char domain[RT_TEXT_SIZE];
  QSTATUS status = NAMESplitAddress(name, local, sizeof local, domain, sizeof domain);
  if (status != NOERROR) return status;
  // Domains of this server come off; the first foreign one decides.
  while (domain[0] != '\0' && RTIsLocalDomain(router, domain)) {
    char rest[RT_TEXT_SIZE];
    // The split writes into local, so its input is first copied to a buffer of its own.
    Copy(rest, sizeof rest, local);
    status = NAMESplitAddress(rest, local, sizeof local, domain, sizeof domain);
    if (status != NOERROR) return status;
  }
  if (domain[0] != '\0') {
    RTHOP via;
    status = RTFindDomainHop(router, from_domain, domain, &via);
    if (status != NOERROR) {
      // The reason is the bare domain that could not be routed, while a name missing from $Users
      // puts the name there instead.
      Copy(hop->reason, sizeof hop->reason, domain);
      return status;
    }
    hop->kind = RT_DELIVER_DOMAIN;
    Copy(hop->server, sizeof hop->server, via.server);
    return NOERROR;
  }
  enum UserItem : u16 { kMailServerU, kMailFileU, kMailDomainU, kForwardU, kListNameU,
                         kUserItemCount };
  // The order must match UserItem, which indexes the values below.
  const char* items[kUserItemCount] = {"MailServer", "MailFile", "MailDomain",
                                       "ForwardAddress", "ListName"};
  std::vector<NAMEMatch> matches;
  status = VIEWLookupNames(r->db, "$Users", local, items, kUserItemCount, &matches);
  if (status != NOERROR) return status;
  if (matches.empty()) {
    hop->notListed = 1;
    Copy(hop->reason, sizeof hop->reason, local);
    return ERR_ROUTER_NOT_LISTED;
  }
  // When several entries match, the first decides.
  const NAMEMatch& m = matches.front();
  const std::string mail_domain = Text(m, kMailDomainU);
  // The order of these tests matters: a group wins over a forwarding address, and that over a
  // foreign mail domain. The mail file is what remains.
  if (!Text(m, kListNameU).empty()) {
    hop->kind = RT_DELIVER_GROUP;
    // Groups are expanded on this server, so any MailServer in the group's entry is not used.
    Copy(hop->server, sizeof hop->server, r->server);
  } else if (!Text(m, kForwardU).empty()) {
    hop->kind = RT_DELIVER_FORWARD;
    // The forwarding address is handed back as written and not routed here; the caller has to look
    // it up in turn.
    Copy(hop->forward, sizeof hop->forward, Text(m, kForwardU).c_str());
    Copy(hop->server, sizeof hop->server, Text(m, kMailServerU).c_str());
  } else if (!mail_domain.empty() && RTIsLocalDomain(router, mail_domain.c_str()) == FALSE) {
    // A person listed here whose MailDomain is not local is routed like a recipient in that
    // domain, and a failed lookup gives that domain as the reason.
    RTHOP via;
    status = RTFindDomainHop(router, from_domain, mail_domain.c_str(), &via);
    if (status != NOERROR) {
      Copy(hop->reason, sizeof hop->reason, mail_domain.c_str());
      return status;
    }
    hop->kind = RT_DELIVER_DOMAIN;
    Copy(hop->server, sizeof hop->server, via.server);
  } else {
    hop->kind = RT_DELIVER_MAILFILE;
    // Reached when MailDomain is empty or local; both texts are empty when the entry lacks them.
    Copy(hop->server, sizeof hop->server, Text(m, kMailServerU).c_str());
    Copy(hop->mailFile, sizeof hop->mailFile, Text(m, kMailFileU).c_str());
  }
  return NOERROR;
}
