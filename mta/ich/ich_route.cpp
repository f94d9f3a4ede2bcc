// Inbound recipient routing over the address services' tables and the platform router.
#include "mta/ich/ich_route.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "address/asparse.h"
#include "address/asroute.h"
#include "mta/runtime/mtautil.h"
#include "platform/env/env.h"

namespace {

constexpr std::size_t kTextMax = AS_ROUTE_TEXT_MAX;  // 256

std::vector<std::string> g_administrators;

// Resolved names of this conversion run: the same local users receive message after message,
// and every directory lookup opens the directory.
struct RESOLVED {
  QSTATUS status;
  ASINBROUTE route;
};
std::unordered_map<std::string, RESOLVED> g_resolved;
constexpr std::size_t kResolvedMax = 4096;

void Copy(char* out, std::size_t size, const std::string& text) {
  const std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(out, text.data(), n);
  out[n] = 0;
}

std::string Replace(std::string s, char from, char to) {
  for (char& c : s)
    if (c == from) c = to;
  return s;
}

// '_' becomes a blank and "__" one '_'.
std::string UnderscoresToSpaces(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_' && i + 1 < s.size() && s[i + 1] == '_') {
      out += '_';
      ++i;
    } else {
      out += s[i] == '_' ? ' ' : s[i];
    }
  }
  return out;
}

// '.' becomes a blank (a '.' with replace-dots off) and ".." one '.'.
std::string DotsToSpaces(const std::string& s) {
  const char single = ASGetConfig()->replaceDots != 0 ? ' ' : '.';
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.' && i + 1 < s.size() && s[i + 1] == '.') {
      out += '.';
      ++i;
    } else {
      out += s[i] == '.' ? single : s[i];
    }
  }
  return out;
}

bool HasSpecials(const std::string& s) { return s.find_first_of("/+=") != std::string::npos; }

std::string QuoteIfSpecial(const std::string& s) {
  if (!HasSpecials(s) || MTAUtilIsCanonicalName(s.c_str(), static_cast<u16>(s.size())) != 0)
    return s;
  return "\"" + s + "\"";
}

bool IsConfiguredDomain(const std::string& name) {
  const ASCONFIG* cfg = ASGetConfig();
  if (MTAStrICmp(name.c_str(), cfg->quillonDomain) == 0) return true;
  return cfg->localDomainMapping != nullptr &&
         MTAStrICmp(name.c_str(), cfg->localDomainMapping) == 0;
}

// The configured domain in one of its written forms (as written, '_' or '.' for blanks).
bool MatchConfiguredVariants(const std::string& name) {
  return IsConfiguredDomain(name) || IsConfiguredDomain(Replace(name, '_', ' ')) ||
         IsConfiguredDomain(UnderscoresToSpaces(name)) || IsConfiguredDomain(Replace(name, '.', ' '));
}

// A platform domain the router knows.
bool KnownDestination(const ASROUTECTX& rc, const std::string& name) {
  if (name.empty() || name.size() > kTextMax) return false;
  if (MatchConfiguredVariants(name)) return true;
  for (const std::string& form : {name, Replace(name, '_', ' '), Replace(name, '.', ' ')}) {
    RTHOP hop;
    if (RTFindDomainHop(rc.router, rc.mail_domain, form.c_str(), &hop) == NOERROR) return true;
  }
  return false;
}

// Walks the domain against the local-domain tree from its rightmost label. 0 with the labels
// left over (the platform domain part, dots as '@') or 14143.
QSTATUS WalkLocalDomains(const std::string& domain, std::string* platform_part) {
  platform_part->clear();
  const ASDOMAINNODE* node = ASLocalDomainTable();
  std::string rest = domain;
  bool matched = false;
  i32 flag = 0;
  while (!rest.empty()) {
    std::size_t dot = 0;
    const char* label = nullptr;
    i16 length = 0;
    const int last = ASSplitLastLabel(rest.c_str(), &dot, &label, &length);
    i32 node_flag = 0;
    const ASDOMAINNODE* child =
        length > 0 ? ASFindDomainNode(node, label, length, &node_flag) : nullptr;
    if (child == nullptr) {
      if (!matched || flag != 1) return ERR_AS_RELAYING;
      *platform_part = Replace(rest, '.', '@');
      return NOERROR;
    }
    matched = true;
    flag = node_flag;
    node = child;
    if (last) break;
    rest.resize(dot);
  }
  return matched && flag == 1 ? NOERROR : ERR_AS_RELAYING;
}

// The platform domain inside a local part ("user%domain"): its start, or npos.
std::size_t FindLocalPartDomain(const ASROUTECTX& rc, const std::string& local) {
  const bool dot_ok = ASGetConfig()->leftDotMayBeDomain != 0;
  for (char sep : {'%', '.'}) {
    if (sep == '.' && !dot_ok) continue;
    const std::size_t last = local.rfind(sep);
    if (last == std::string::npos || last == 0 || last + 1 >= local.size()) continue;
    if (sep == '.' && local[last + 1] == '_') continue;
    if (!KnownDestination(rc, local.substr(last + 1))) continue;
    return local.find(sep);
  }
  return std::string::npos;
}

QSTATUS TryVariants(const ASROUTECTX& rc, const std::string& local, ASINBROUTE* out) {
  std::vector<std::string> forms{local};
  if (local.find('_') != std::string::npos) {
    forms.push_back(Replace(local, '_', ' '));
    forms.push_back(UnderscoresToSpaces(local));
  }
  if (local.find('.') != std::string::npos) {
    forms.push_back(Replace(local, '.', ' '));
    forms.push_back(DotsToSpaces(local));
  }
  QSTATUS last = ERR_ROUTER_NOT_LISTED;
  for (const std::string& form : forms) {
    const QSTATUS st = ASResolveLocalRecipient(rc, form.c_str(), ' ', true, out);
    if (st == NOERROR || st == ERR_AS_RELAYING) return st;
    last = st;
  }
  return last;
}

}  // namespace

void ASSetInbAdministrators(const MTACFDATA* cf) {
  g_administrators.clear();
  if (cf == nullptr) return;
  const i32 n = cf->administrator_count < 0 ? 0 : cf->administrator_count;
  for (i32 i = 0; i < n && i < static_cast<i32>(MTACF_MAX_ADMINISTRATORS); ++i)
    g_administrators.emplace_back(cf->SMTPAdministrator[i],
                                  strnlen(cf->SMTPAdministrator[i], MTACF_LONG_TEXT));
}

int MTAStrICmp(const char* a, const char* b) {
  if (a == nullptr) return b == nullptr ? 0 : -1;
  if (b == nullptr) return 1;
  for (;; ++a, ++b) {
    unsigned char ca = static_cast<unsigned char>(*a);
    unsigned char cb = static_cast<unsigned char>(*b);
    if (ca >= 'a' && ca <= 'z') ca = static_cast<unsigned char>(ca - 'a' + 'A');
    if (cb >= 'a' && cb <= 'z') cb = static_cast<unsigned char>(cb - 'a' + 'A');
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
}

u32 MTALookupNameTable(const char* name, const MTANAMEVALUE* table) {
  std::size_t i = 0;
  for (; table[i].name != nullptr; ++i)
    if (MTAStrICmp(name, table[i].name) == 0) return table[i].value;
  return table[i].value;
}

void ASInbRouteCacheReset() { g_resolved.clear(); }

QSTATUS ASResolveLocalRecipient(const ASROUTECTX& rc, const char* name, char separator,
                               bool listed_only, ASINBROUTE* out) {
  std::string key = std::string(listed_only ? "1" : "0") + separator + (name != nullptr ? name : "");
  auto found = g_resolved.find(key);
  if (found != g_resolved.end()) {
    *out = found->second.route;
    return found->second.status;
  }
  const QSTATUS st = ASResolveLocalRecipientUncached(rc, name, separator, listed_only, out);
  if (g_resolved.size() >= kResolvedMax) g_resolved.clear();
  g_resolved.emplace(std::move(key), RESOLVED{st, *out});
  return st;
}

QSTATUS ASResolveLocalRecipientUncached(const ASROUTECTX& rc, const char* name, char separator,
                                       bool listed_only, ASINBROUTE* out) {
  out->messageStorage = 0;
  std::string text = name != nullptr ? name : "";
  if (separator != 0 && separator != ' ') text = Replace(text, separator, ' ');
  if (text.empty() || text.size() > kTextMax) return ERR_AS_ADDRESS;
  ASNEXTHOP hop;
  const QSTATUS st = ASFindNextHop(rc.router, rc.mail_domain, text.c_str(), &hop);
  if (ERR(st) == ERR(ERR_ROUTER_NOT_LISTED)) {
    if (listed_only) return ERR_ROUTER_NOT_LISTED;
    Copy(out->platformName, sizeof out->platformName, QuoteIfSpecial(text));
    Copy(out->mailFile, sizeof out->mailFile, "mail.box");
    out->server[0] = 0;
    out->reason[0] = 0;
    out->deliveryKind = 1;
    out->lookupFlag = 1;
    return NOERROR;
  }
  if (st != NOERROR) {
    Copy(out->reason, sizeof out->reason, hop.errorText);
    return st;
  }
  out->deliveryKind = hop.kind;
  Copy(out->server, sizeof out->server, hop.server);
  Copy(out->mailFile, sizeof out->mailFile, hop.host);
  Copy(out->forward, sizeof out->forward, hop.domain);
  const char* at = std::strchr(out->forward, '@');
  if (ASGetConfig()->relayForwards != 0 && rc.directory != QDB_NONE && at != nullptr &&
      ASIsDottedDomain(at + 1)) {
    ASRECIPROUTE outb;
    if (ASRouteSMTPOutbRecipient(rc.router, rc.directory, rc.mail_domain, out->forward, &outb) ==
        NOERROR) {
      Copy(out->platformName, sizeof out->platformName, out->forward);
      out->forwarded = 1;
      return ERR_AS_RELAYING;
    }
  }
  char full_name[AS_TEXT_SIZE] = "";
  i32 storage = 0;
  if (ASLookupUser(text.c_str(), nullptr, nullptr, full_name, &storage) == NOERROR &&
      full_name[0] != 0) {
    Copy(out->platformName, sizeof out->platformName, full_name);
    out->messageStorage = static_cast<u16>(storage >= 0 && storage <= 2 ? storage : 0);
    return NOERROR;
  }
  Copy(out->platformName, sizeof out->platformName, QuoteIfSpecial(text));
  return NOERROR;
}

QSTATUS ASSplitInbRecipient(const ASROUTECTX& rc, const char* address, ASINBADDRESS* out) {
  *out = ASINBADDRESS{};
  if (address == nullptr || std::strlen(address) > AS_ADDRESS_MAX) return ERR_AS_ADDRESS;
  // Comments off, parsed, quotes out of the local part.
  char work[AS_ADDRESS_SIZE];
  if (ASStripComments(address, work, sizeof work) != NOERROR) return ERR_AS_ADDRESS;
  if (ParseRFC822Address(ASParserSession(), 1, work, nullptr, 0) != AS_PARSE_OK)
    return ERR_AS_PARSE;
  std::string local = ASParseResult().localPart;
  const std::string domain = ASParseResult().domain;
  out->quoted = local.find('"') != std::string::npos;
  local.erase(std::remove(local.begin(), local.end(), '"'), local.end());
  if (local.empty()) return ERR_AS_PARSE;
  // The Internet domain must be one of ours; labels left of it name a platform domain.
  std::string platform_part;
  if (!domain.empty()) {
    const QSTATUS st = WalkLocalDomains(domain, &platform_part);
    if (st != NOERROR) return st;
    out->fromInternet = !platform_part.empty();
  }
  // "user%domain" inside the local part.
  if (platform_part.empty() && !out->quoted) {
    const std::size_t at = FindLocalPartDomain(rc, local);
    if (at != std::string::npos) {
      out->separator = local[at];
      platform_part = Replace(local.substr(at + 1), out->separator, '@');
      local.resize(at);
    }
  }
  // The configured domain as the last component comes off.
  if (!platform_part.empty()) {
    const std::size_t last_at = platform_part.rfind('@');
    const std::string last =
        last_at == std::string::npos ? platform_part : platform_part.substr(last_at + 1);
    if (MatchConfiguredVariants(last))
      platform_part = last_at == std::string::npos ? "" : platform_part.substr(0, last_at);
  }
  out->local = std::move(local);
  out->platformPath = std::move(platform_part);
  return NOERROR;
}

QSTATUS ASResolvePlatformPath(const ASROUTECTX& rc, const ASINBADDRESS& parts, ASINBROUTE* out) {
  *out = ASINBROUTE{};
  // Its last component must be a destination the router knows.
  const std::size_t last_at = parts.platformPath.rfind('@');
  const std::string last = last_at == std::string::npos ? parts.platformPath
                                                        : parts.platformPath.substr(last_at + 1);
  if (!KnownDestination(rc, last)) return parts.fromInternet ? ERR_AS_RELAYING : ERR_AS_ADDRESS;
  const std::string name =
      (parts.quoted ? parts.local : UnderscoresToSpaces(parts.local)) + "@" + parts.platformPath;
  const QSTATUS st = ASResolveLocalRecipient(rc, name.c_str(), ' ', false, out);
  if (st != NOERROR && st != ERR_AS_RELAYING) {
    out->platformStatus = st;
    return ERR_AS_ADDRESS;
  }
  return st;
}

namespace {

// *either is set when the answer does not depend on use_postmaster.
QSTATUS RouteInbRecipient(const ASROUTECTX& rc, bool use_postmaster, const char* address,
                          ASINBROUTE* out, bool* either) {
  *out = ASINBROUTE{};
  *either = false;
  if (address == nullptr || std::strlen(address) > AS_ADDRESS_MAX) return ERR_AS_ADDRESS;
  const ASCONFIG* cfg = ASGetConfig();
  // 1. The whole address in the directory first, when so configured.
  if (cfg->addrLookup != 0) {
    char full_name[AS_TEXT_SIZE] = "";
    const QSTATUS st = ASLookupUser(address, nullptr, nullptr, full_name, nullptr);
    if (st != NOERROR) return st;
    if (full_name[0] != 0) {
      const QSTATUS r = ASResolveLocalRecipient(rc, full_name, ' ', false, out);
      if (r == NOERROR || r == ERR_AS_RELAYING) return r;
    }
  }
  // 2.-5. The local part, and the platform domain path the address names, if any.
  ASINBADDRESS parts;
  const QSTATUS split = ASSplitInbRecipient(rc, address, &parts);
  if (split != NOERROR) return split;
  const std::string& local = parts.local;
  const std::string& platform_part = parts.platformPath;
  const bool quoted = parts.quoted;
  *either = !platform_part.empty() || MTAStrICmp(local.c_str(), "postmaster") != 0;
  if (platform_part.empty()) {
    // 6. The local part as written, then with '_' or '.' read as blanks.
    QSTATUS st = quoted ? ASResolveLocalRecipient(rc, local.c_str(), ' ', true, out)
                        : TryVariants(rc, local, out);
    if (st == NOERROR || st == ERR_AS_RELAYING) return st;
    // 7. Postmaster: the first administrator the directory knows.
    if (use_postmaster && MTAStrICmp(local.c_str(), "postmaster") == 0) {
      for (const std::string& admin : g_administrators) {
        if (admin.empty()) continue;
        st = ASResolveLocalRecipient(rc, admin.c_str(), ' ', true, out);
        if (st == NOERROR || st == ERR_AS_RELAYING) return st;
      }
    }
    // 8. A name the directory does not list still goes to mail.box, whose router reports it.
    if (ERR(st) != ERR(ERR_ROUTER_NOT_LISTED)) {
      out->platformStatus = st;
      return ERR_AS_ADDRESS;
    }
    return ASResolveLocalRecipient(rc, local.c_str(), ' ', false, out);
  }
  // 9. A platform domain path.
  return ASResolvePlatformPath(rc, parts, out);
}

}  // namespace

// A message of thousands of recipients keeps the routes of its first ones only: their
// answers are not held in memory all at once.
constexpr std::size_t kRouteMemoEntries = 256;

QSTATUS ASRouteSMTPInbRecipient(const ASROUTECTX& rc, bool use_postmaster, const char* address,
                               ASINBROUTE* out) {
  bool either = false;
  if (rc.memo == nullptr || address == nullptr)
    return RouteInbRecipient(rc, use_postmaster, address, out, &either);
  std::string key = std::string(1, use_postmaster ? '1' : '0') + address;
  auto& entries = rc.memo->entries;
  auto found = entries.find(key);
  if (found == entries.end()) {
    key[0] = use_postmaster ? '0' : '1';
    found = entries.find(key);
    if (found != entries.end() && !found->second.either) found = entries.end();
    key[0] = use_postmaster ? '1' : '0';
  }
  if (found != entries.end()) {
    *out = found->second.route;
    return found->second.status;
  }
  ASINBROUTEMEMO::ENTRY entry;
  entry.status = RouteInbRecipient(rc, use_postmaster, address, out, &entry.either);
  if (entries.size() < kRouteMemoEntries) {
    entry.route = *out;
    entries.emplace(std::move(key), entry);
  }
  return entry.status;
}

QSTATUS ASInbRecipientDomainRoute(const char* address) {
  if (address == nullptr || std::strlen(address) > AS_ADDRESS_MAX) return ERR_AS_ADDRESS;
  char work[AS_ADDRESS_SIZE];
  if (ASStripComments(address, work, sizeof work) != NOERROR) return ERR_AS_ADDRESS;
  if (ParseRFC822Address(ASParserSession(), 1, work, nullptr, 0) != AS_PARSE_OK)
    return ERR_AS_PARSE;
  const std::string domain = ASParseResult().domain;
  if (domain.empty()) return NOERROR;
  std::string platform_part;
  return WalkLocalDomains(domain, &platform_part);
}

QSTATUS ASRouteSMTPInbHdrRecipient(const ASROUTECTX& rc, const char* address, char* out) {
  out[0] = 0;
  if (address == nullptr) return ERR_AS_ADDRESS;
  char rebuilt[AS_ADDRESS_SIZE] = "";
  const bool parsed =
      ParseRFC822Address(ASParserSession(), 1, address, rebuilt, sizeof rebuilt) == AS_PARSE_OK;
  const std::string fallback = parsed ? std::string(rebuilt) : QuoteIfSpecial(address);
  if (fallback.size() > kTextMax) return ERR_AS_ADDRESS;
  if (parsed) {
    const std::string local = ASParseResult().localPart;
    const std::string domain = ASParseResult().domain;
    const std::string target = domain.empty() ? local : local + "@" + domain;
    ASINBROUTE route;
    if (ASRouteSMTPInbRecipient(rc, false, target.c_str(), &route) == NOERROR &&
        route.platformName[0] != 0) {
      Copy(out, AS_INB_TEXT_SIZE, route.platformName);
      return NOERROR;
    }
  }
  Copy(out, AS_INB_TEXT_SIZE, fallback);
  return NOERROR;
}

QSTATUS ASRouteSMTPInbOriginator(const char* address, char* out) {
  out[0] = 0;
  if (address == nullptr) return ERR_AS_ADDRESS;
  char rebuilt[AS_ADDRESS_SIZE] = "";
  const bool parsed =
      ParseRFC822Address(ASParserSession(), 1, address, rebuilt, sizeof rebuilt) == AS_PARSE_OK;
  const std::string text = parsed ? std::string(rebuilt) : QuoteIfSpecial(address);
  if (text.size() > kTextMax) return ERR_AS_ADDRESS;
  Copy(out, AS_INB_TEXT_SIZE, text);
  return NOERROR;
}

bool ASAddressInNetworks(const char* client_address, const char* networks) {
  in_addr client{};
  if (client_address == nullptr || networks == nullptr ||
      inet_pton(AF_INET, client_address, &client) != 1)
    return false;
  const u32 c = ntohl(client.s_addr);
  std::string list = networks;
  std::size_t at = 0;
  while (at < list.size()) {
    const std::size_t end = list.find_first_of(", \t;", at);
    const std::string item = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? list.size() : end + 1;
    if (item.empty()) continue;
    const std::size_t slash = item.find('/');
    const std::string base = item.substr(0, slash);
    int bits = 32;
    if (slash != std::string::npos) {
      const std::string b = item.substr(slash + 1);
      if (b.empty() || b.size() > 2 || b.find_first_not_of("0123456789") != std::string::npos)
        continue;
      bits = std::stoi(b);
      if (bits > 32) continue;
    }
    in_addr net{};
    if (inet_pton(AF_INET, base.c_str(), &net) != 1) continue;
    const u32 mask = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
    if ((ntohl(net.s_addr) & mask) == (c & mask)) return true;
  }
  return false;
}

bool ASRelayClientAllowed(const char* client_address) {
  char networks[1024] = "";
  if (EnvGetString("KESTREL_RELAY_NETWORKS", networks, sizeof networks) == FALSE) return false;
  return ASAddressInNetworks(client_address, networks);
}
