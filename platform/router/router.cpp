// The router's state: the open routers of this process and the local domain names each knows.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "platform/env/env.h"
#include "platform/names/names.h"
#include "platform/router/router_internal.h"
#include "platform/view/view.h"

namespace rtr {

namespace {

// Keeps a fixed table of router slots and hands out handles that are the slot's index plus one, so
// 0 stays free for "none". RTStart takes the first free slot and reads the domain's other names
// into it; later calls turn the handle back into the slot through Find. The slot also holds the
// cached hops, which HopCacheCurrent empties when the directory's modified time changes. The text
// and list helpers turn view values into strings.
std::array<Router, RT_MAX_ROUTERS> g_routers;

// Folds only ASCII a to z, whatever the locale. Both texts must end together, so "hub" does not
// match "hub2".
bool SameText(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    char x = *a;
    char y = *b;
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return *a == '\0' && *b == '\0';
}

}  // namespace

Router* Find(RTRouter router) {
  if (router == RT_NONE || router > RT_MAX_ROUTERS) return nullptr;
  Router& r = g_routers[router - 1];
  // A stopped slot answers null for its old handle, but only until RTStart uses the slot again.
  return r.used ? &r : nullptr;
}

void Copy(char* dst, std::size_t size, const char* src) {
  if (dst == nullptr || size == 0) return;
  // At most size - 1 bytes are copied, so longer text is cut and the result still ends in a null;
  // a null source gives an empty string.
  const std::size_t n = src == nullptr ? 0 : ::strnlen(src, size - 1);
  if (n > 0) std::memmove(dst, src, n);
  dst[n] = '\0';
}

bool EqualNoCase(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return SameText(a, b);
}

// A missing item and one that cannot be read as text both give an empty string, so callers test
// only for empty.
std::string Text(const NAMEMatch& match, u16 index) {
  if (index >= match.items.size()) return {};
  char buf[RT_TEXT_SIZE];
  if (VIEWValueText(&match.items[index], buf, sizeof buf, nullptr) != NOERROR) return {};
  return buf;
}

std::vector<std::string> List(const NAMEMatch& match, u16 index) {
  std::vector<std::string> out;
  if (index >= match.items.size()) return out;
  u16 count = 0;
  if (VIEWValueTextCount(&match.items[index], &count) != NOERROR) return out;
  for (u16 i = 0; i < count; ++i) {
    char buf[RT_TEXT_SIZE];
    // A value that cannot be read is left out and the others are kept, so positions in the result
    // may differ from those in the item.
    if (VIEWValueTextAt(&match.items[index], i, buf, sizeof buf, nullptr) == NOERROR)
      out.emplace_back(buf);
  }
  return out;
}

// The other names of this server's domain: OtherDomainName of the global domain documents.
QSTATUS ForEachDomainEntry(Router& r, const std::function<void(const VIEWEntry&)>& visit) {
  VIEWCollection coll = VIEW_NONE;
  QDBNoteId view = QDB_NO_NOTE;
  QSTATUS status = VIEWFindDesignNote(r.db, "($Domains)", QDB_CLASS_VIEW, &view);
  if (status == NOERROR) status = VIEWOpen(r.db, view, &coll);
  u32 position = 0;
  // Starts as "more" so that the first read takes place; after that each read sets it anew, while
  // position carries the place in the view from one read to the next.
  u16 signal = VIEW_MORE;
  while (status == NOERROR && (signal & VIEW_MORE) != 0) {
    std::vector<VIEWEntry> entries;
    signal = 0;
    status = VIEWReadSummaries(coll, &position, VIEW_MAX_READ, &entries, &signal);
    // An empty batch ends the walk even if more is signalled, so the loop cannot spin without
    // progress.
    if (status != NOERROR || entries.empty()) break;
    for (const VIEWEntry& e : entries) visit(e);
  }
  if (coll != VIEW_NONE) VIEWClose(coll);
  return status;
}

QSTATUS ReadLocalNames(Router& r) {
  // Cleared before the walk: if the read fails, only names found before the failure remain, not
  // those of the previous read.
  r.localNames.clear();
  return ForEachDomainEntry(r, [&r](const VIEWEntry& e) {
    char type[RT_TEXT_SIZE] = {};
    const VIEWValue* t = VIEWEntryFind(&e, "DomainType");
    if (t != nullptr) VIEWValueText(t, type, sizeof type, nullptr);
    if (!SameText(type, "GlobalDomain")) return;
    const VIEWValue* names = VIEWEntryFind(&e, "OtherDomainName");
    u16 count = 0;
    if (names == nullptr || VIEWValueTextCount(names, &count) != NOERROR) return;
    for (u16 i = 0; i < count; ++i) {
      char name[RT_TEXT_SIZE];
      if (VIEWValueTextAt(names, i, name, sizeof name, nullptr) == NOERROR &&
          name[0] != '\0')
        r.localNames.emplace_back(name);
    }
  });
}

bool IsLocal(const Router& r, const char* domain) {
  if (domain == nullptr || domain[0] == '\0') return false;
  if (SameText(domain, r.domain)) return true;
  for (const std::string& name : r.localNames)
    if (SameText(domain, name.c_str())) return true;
  return false;
}

bool HopCacheCurrent(Router& r) {
  // Read before any lookup: a store in between makes the next call drop what it answers,
  // never keeps a stale answer.
  // Under a hold of the directory's time (VIEWHoldModifiedTime), the held one.
  TIMEDATE modified{};
  // When neither time can be had the answer is false, and RTFindDomainHop then neither reads nor
  // fills the cache.
  if (!VIEWHeldModifiedTime(r.db, &modified) &&
      QDBDbModifiedTime(r.db, &modified, nullptr) != NOERROR)
    return false;
  // Any difference counts, not just a later time, so a directory whose time moves back also drops
  // the hops.
  if (modified.time != r.hopsModified.time || modified.date != r.hopsModified.date) {
    r.hops.clear();
    r.hopsModified = modified;
  }
  return true;
}

}  // namespace rtr

using namespace rtr;

QSTATUS RTStart(QDBDatabase directory, const char* server, const char* mail_domain,
               const char* routing_name, u32 word1, u32 word2, RTRouter* retrouter) {
  if (retrouter != nullptr) *retrouter = RT_NONE;
  if (directory == QDB_NONE || retrouter == nullptr || server == nullptr ||
      server[0] == '\0' || mail_domain == nullptr || mail_domain[0] == '\0')
    return ERR_BAD_ARGUMENT;
  for (std::size_t i = 0; i < g_routers.size(); ++i) {
    Router& r = g_routers[i];
    if (r.used) continue;
    // Starts from a blank slot, so no names or hops of an earlier router carry over.
    r = Router{};
    r.used = true;
    r.db = directory;
    Copy(r.server, sizeof r.server, server);
    Copy(r.domain, sizeof r.domain, mail_domain);
    Copy(r.routingName, sizeof r.routingName, routing_name);
    r.words[0] = word1;
    r.words[1] = word2;
    // A directory without domain documents still routes this server's own domain.
    ReadLocalNames(r);
    *retrouter = static_cast<RTRouter>(i + 1);
    return NOERROR;
  }
  return ERR_ROUTER_TABLE_FULL;
}

QSTATUS RTReInit(RTRouter router) {
  Router* r = Find(router);
  if (r == nullptr) return ERR_ROUTER_NOT_STARTED;
  ReadLocalNames(*r);
  r->hops.clear();  // the local names decide hops
  return NOERROR;
}

QSTATUS RTStop(RTRouter router) {
  Router* r = Find(router);
  if (r == nullptr) return ERR_ROUTER_NOT_STARTED;
  *r = Router{};
  return NOERROR;
}

void RTTerm() {
  for (Router& r : g_routers) r = Router{};
}

QBOOL RTTraceOn(RTRouter router) {
  if (Find(router) == nullptr) return FALSE;
  return EnvGetNumber("Log_MailRouting") >= 40 ? TRUE : FALSE;
}

QBOOL RTIsLocalDomain(RTRouter router, const char* domain) {
  const Router* r = Find(router);
  return (r != nullptr && IsLocal(*r, domain)) ? TRUE : FALSE;
}

QSTATUS RTGetLocalDomainNames(RTRouter router, std::vector<std::string>* names) {
  const Router* r = Find(router);
  if (r == nullptr) return ERR_ROUTER_NOT_STARTED;
  if (names == nullptr) return ERR_BAD_ARGUMENT;
  *names = r->localNames;
  return NOERROR;
}

QBOOL RTSameServer(const char* a, const char* b) {
  // Empty names match nothing, not even each other, so a document without a server is not taken
  // for this one.
  if (a == nullptr || b == nullptr || a[0] == '\0' || b[0] == '\0') return FALSE;
  char x[RT_TEXT_SIZE];
  char y[RT_TEXT_SIZE];
  // A name that cannot be abbreviated is compared as it was given.
  if (NAMEAbbreviate(a, x, sizeof x) != NOERROR) Copy(x, sizeof x, a);
  if (NAMEAbbreviate(b, y, sizeof y) != NOERROR) Copy(y, sizeof y, b);
  return SameText(x, y) ? TRUE : FALSE;
}
