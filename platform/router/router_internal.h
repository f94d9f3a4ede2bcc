// What the router's units share: the router records and small text helpers.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/router/router.h"
#include "platform/view/view.h"

namespace rtr {

struct Router {
  bool used = false;
  QDBDatabase db = QDB_NONE;
  char server[RT_TEXT_SIZE] = {};
  char domain[RT_TEXT_SIZE] = {};
  char routingName[RT_TEXT_SIZE] = {};
  u32 words[2] = {};
  std::vector<std::string> localNames;  // other names of this server's domain
  // Domain hops answered since the directory last changed: every recipient of a conversion
  // run asks again for the same few domains, and each walk reads several views.
  struct CachedHop {
    QSTATUS status = NOERROR;
    RTHOP hop;
  };
  std::unordered_map<std::string, CachedHop> hops;  // by domain, ASCII upper case
  TIMEDATE hopsModified{};  // the directory's modified time the hops were answered at
};

inline constexpr std::size_t kCachedHopsMax = 4096;

// The cached hops, dropped first when the directory changed since they were answered. false
// (and nothing dropped) when its modified time cannot be read: then nothing is cached.
bool HopCacheCurrent(Router& r);

Router* Find(RTRouter router);
QSTATUS ReadLocalNames(Router& r);
// Calls visit for every entry of the directory's ($Domains) view.
QSTATUS ForEachDomainEntry(Router& r, const std::function<void(const VIEWEntry&)>& visit);
// This server's mail domain or one of its other names.
bool IsLocal(const Router& r, const char* domain);

// Bounded copy, always terminated; src may be null.
void Copy(char* dst, std::size_t size, const char* src);
// ASCII case-insensitive equality.
bool EqualNoCase(const char* a, const char* b);
// Text of an item of a lookup match (first entry of a list), "" when absent.
std::string Text(const NAMEMatch& match, u16 index);
std::vector<std::string> List(const NAMEMatch& match, u16 index);

}  // namespace rtr
