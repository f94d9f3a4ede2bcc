// VRFY and EXPN: off unless quillon.ini switches them on (they disclose the directory). When
// on, the argument is looked up as a name in the directory view "$Users"; when that finds
// nothing it is read as an RFC 822 address, its domain is checked against the local Internet
// domains, and its local part is looked up as it is and with underscores or dots read as
// blanks. The look-up key is client text: it is compared as a value by the view layer, never
// put into a query or formula text.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "address/ascfg.h"
#include "address/asroute.h"
#include "address/mts.h"
#include "mta/i18n/mtai18n.h"
#include "mta/ich/ich_route.h"
#include "mta/isc/ish.h"
#include "mta/isc/ish_trace.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtautil.h"
#include "platform/env/env.h"
#include "platform/view/view.h"

namespace {

constexpr std::size_t kArgumentMax = 1023;
// A reply line with its CR LF fits the dialogue's reply buffer.
constexpr std::size_t kLineMax = ISH_REPLY_SIZE - 3;

// The address services of this handler process, opened at the first command that needs them.
struct VrfyState {
  bool ready = false;
  RTRouter router = RT_NONE;
  QDBDatabase names = QDB_NONE;
  char domain[MTACF_DOMAIN_TEXT] = {};  // the platform mail domain of next-hop lookups
  i32 ctx = NULLTASKCONTEXT;            // the task the language session is recorded in
  MTAI18NSESSION* i18n = nullptr;       // decodes the phrases of parsed addresses
  MTSTABLES tables{};
  bool tables_loaded = false;
};

VrfyState& state() {
  static VrfyState s;
  return s;
}

bool equal_nocase(const std::string& a, const char* b) { return MTAStricmp(a.c_str(), b) == 0; }

std::string cut(std::string text) {
  if (text.size() > kLineMax) text.resize(kLineMax);
  return text;
}

// One "$Users" look-up: the entries of that key with the items asked.
struct Lookup {
  QSTATUS status = NOERROR;
  std::vector<NAMEMatch> matches;
};

Lookup lookup(const std::string& key, const char* const* items, u16 count) {
  Lookup l;
  l.status = VIEWLookupNames(state().names, "$Users", key.c_str(), items, count, &l.matches);
  return l;
}

std::string text_of(const NAMEMatch& m, u16 i) {
  if (i >= m.items.size()) return "";
  char buf[1024] = {};
  u32 got = 0;
  return VIEWValueText(&m.items[i], buf, sizeof buf, &got) == NOERROR ? std::string(buf) : "";
}

// An entry's kind: its Type, else its Form.
std::string kind_of(const NAMEMatch& m) {
  const std::string type = text_of(m, 0);
  return type.empty() ? text_of(m, 1) : type;
}

// The outcome of a look-up: found (an entry answered), or a reply that ends the command.
struct Answer {
  bool found = false;
  bool done = false;  // replies hold the answer
  std::vector<std::string> replies;
  std::string full_name;  // a person who can be confirmed
};

Answer vrfy_lookup(const std::string& key, const std::string& shown) {
  const char* items[] = {"Type", "Form", "FullName", "MailAddress"};
  Answer a;
  Lookup l = lookup(key, items, 4);
  if (l.status != NOERROR) {
    a.done = true;
    a.replies.push_back(cut("550 " + shown + " Unable to process request"));
    return a;
  }
  if (l.matches.size() >= 2) {
    a.done = true;
    a.replies.push_back(cut("553 " + shown + " is not unique"));
    return a;
  }
  if (l.matches.empty()) return a;
  a.found = true;
  const NAMEMatch& m = l.matches.front();
  const std::string kind = kind_of(m);
  if (!equal_nocase(kind, "Person")) {
    a.done = true;
    a.replies.push_back(cut("550 " + shown + (equal_nocase(kind, "Group") ? " is a group not a user" : " is not a valid user")));
    return a;
  }
  if (!text_of(m, 3).empty()) {
    a.done = true;
    a.replies.push_back(cut("252 Cannot VRFY " + shown + ", but will accept message and attempt delivery"));
    return a;
  }
  a.full_name = text_of(m, 2);
  return a;
}

Answer expn_lookup(const std::string& key, const std::string& shown) {
  const char* items[] = {"Type", "Form", "Members"};
  Answer a;
  Lookup l = lookup(key, items, 3);
  a.done = true;
  if (l.status != NOERROR) {
    a.replies.push_back(cut("550 " + shown + " Unable to process request"));
    return a;
  }
  if (l.matches.size() >= 2) {
    a.replies.push_back(cut("553 " + shown + " is not unique"));
    return a;
  }
  if (l.matches.empty()) {
    a.done = false;
    return a;
  }
  a.found = true;
  const NAMEMatch& m = l.matches.front();
  if (!equal_nocase(kind_of(m), "Group")) {
    a.replies.push_back(cut("550 " + shown + " is not a valid group"));
    return a;
  }
  u16 count = 0;
  if (m.items.size() < 3 || VIEWValueTextCount(&m.items[2], &count) != NOERROR) {
    a.replies.push_back("550 Could not get group members");
    return a;
  }
  const char* domain = MTAReturnGlobal(NULLTASKCONTEXT) != nullptr ? MTAReturnGlobal(NULLTASKCONTEXT)->cfdata.Domain : "";
  for (u16 i = 0; i < count; ++i) {
    char member[1024] = {};
    u32 got = 0;
    char address[AS_ADDRESS_SIZE] = {};
    if (VIEWValueTextAt(&m.items[2], i, member, sizeof member, &got) == NOERROR && member[0] != 0 &&
        ASRouteSMTPOutbAddress(member, domain, 0, 0, address, sizeof address) == NOERROR) {
      a.replies.push_back(cut(std::string("250-<") + address + ">"));
    } else {
      a.replies.push_back("550-Invalid group member");
    }
  }
  // A group without members says so (its last line would otherwise be missing).
  if (a.replies.empty()) a.replies.push_back(cut("550 " + shown + " has no members"));
  a.replies.back()[3] = ' ';
  return a;
}

// The first configured local Internet domain, for a bare name.
std::string first_suffix() {
  MTAGLOBCTX* g = MTAReturnGlobal(NULLTASKCONTEXT);
  if (g == nullptr) return "";
  if (g->cfdata.suffix_count > 0 && g->cfdata.SMTPDomainSuffixes[0][0] != 0) return g->cfdata.SMTPDomainSuffixes[0];
  return g->cfdata.SMTPFullHostDomain;
}

std::string positive(const std::string& argument) {
  std::string reply = "250 <" + argument;
  if (argument.find('@') == std::string::npos) reply += "@" + first_suffix();
  return cut(reply + ">");
}

std::vector<std::string> variants(const std::string& local) {
  std::vector<std::string> out = {local};
  for (char sep : {'_', '.'}) {
    if (local.find(sep) == std::string::npos) continue;
    std::string blanks = local;
    for (char& c : blanks) {
      if (c == sep) c = ' ';
    }
    out.push_back(blanks);
    const std::string doubled(2, sep);
    if (local.find(doubled) != std::string::npos) {
      // "__" (or "..") stands for the character itself, a single one for a blank.
      std::string escaped;
      for (std::size_t i = 0; i < local.size(); ++i) {
        if (local[i] == sep && i + 1 < local.size() && local[i + 1] == sep) {
          escaped += sep;
          ++i;
        } else {
          escaped += local[i] == sep ? ' ' : local[i];
        }
      }
      out.push_back(escaped);
    }
  }
  return out;
}

std::vector<std::string> not_valid(int mode, const std::string& argument) {
  return {cut("550 " + argument + (mode == 0 ? " is not a valid user" : " is not a valid group"))};
}

// The replies for an address this server cannot vouch for.
std::vector<std::string> not_local(int mode, const std::string& argument) {
  if (mode == 0) return {cut("252 Cannot VRFY " + argument + ", but will accept message and attempt delivery")};
  return not_valid(1, argument);
}

// A person found in the directory is confirmed only when the router delivers to that name
// here: an entry it cannot route would be a promise the server does not keep.
bool delivered_here(const ASROUTECTX& rc, const Answer& a) {
  if (a.full_name.empty()) return false;
  ASINBROUTE route;
  return ASResolveLocalRecipient(rc, a.full_name.c_str(), ' ', true, &route) == NOERROR;
}

// The replies to the command with its argument (address services open).
std::vector<std::string> answer(const std::string& argument, int mode) {
  if (argument.size() > kArgumentMax) return {"501 Argument too long"};
  const VrfyState& s = state();
  const ASROUTECTX rc{s.router, s.names, s.domain};
  ASInbRouteCacheReset();  // each command answers from the directory as it is now
  Answer a = mode == 0 ? vrfy_lookup(argument, argument) : expn_lookup(argument, argument);
  if (a.done) return a.replies;
  if (a.found && delivered_here(rc, a)) return {positive(argument)};
  char stripped[AS_ADDRESS_SIZE] = {};
  if (ASStripComments(argument.c_str(), stripped, sizeof stripped) != NOERROR) return {"501 Argument too long"};
  std::string address = stripped;
  if (address.find('@') == std::string::npos) address += "@" + first_suffix();
  // The inbound converter's reading of a recipient: the local part, and the platform domain
  // path that subdomains of a local domain or "user%domain" name.
  ASINBADDRESS parts;
  const QSTATUS split = ASSplitInbRecipient(rc, address.c_str(), &parts);
  if (split == ERR_AS_RELAYING) return not_local(mode, argument);
  if (split != NOERROR) return {cut("500 Syntax error in " + argument)};
  if (!parts.platformPath.empty()) {
    // Another platform domain decides about its users: mail it routes is accepted, not
    // confirmed.
    ASINBROUTE route;
    const QSTATUS st = ASResolvePlatformPath(rc, parts, &route);
    if (st == NOERROR || st == ERR_AS_RELAYING) return not_local(mode, argument);
    return not_valid(mode, argument);
  }
  const std::string& local = parts.local;
  for (const std::string& name : variants(local)) {
    Answer v = mode == 0 ? vrfy_lookup(name, argument) : expn_lookup(name, argument);
    if (v.done) return v.replies;
    if (v.found && delivered_here(rc, v)) return {positive(argument)};
  }
  if (equal_nocase(local, "postmaster")) return mode == 0 ? std::vector<std::string>{positive(argument)} : not_valid(1, argument);
  return not_valid(mode, argument);
}

void close_language(VrfyState& s) {
  if (s.i18n != nullptr) {
    if (s.ctx != NULLTASKCONTEXT && MTAGetTaskI18nSession(s.ctx) == s.i18n)
      MTASetTaskI18nSession(s.ctx, nullptr);
    if (ASGetConfig()->i18nSession == s.i18n) ASGetConfig()->i18nSession = nullptr;
    MTAi18nClose(s.i18n);
    s.i18n = nullptr;
  }
  if (s.tables_loaded) MTSClose(&s.tables);
  s.tables_loaded = false;
}

// The task's language session, over the MTA tables and the configured languages; the address
// services take it from the task.
bool open_language(ISHBLOCK* b, const MTACFDATA& cf) {
  VrfyState& s = state();
  s.ctx = b->ctx;
  if (MTAi18nOpen(&s.i18n, b->ctx, 1024) != 0) {
    ish_trace(b, "MTAi18nOpen() failed");
    s.i18n = nullptr;
    return false;
  }
  QSTATUS ext = NOERROR;
  if (MTSInit(MTS_LOAD_FILEID | MTS_LOAD_CHARSET, &s.tables, &ext, b->ctx) != NOERROR) {
    ish_trace(b, "MTSInit() failed");
    close_language(s);
    return false;
  }
  s.tables_loaded = true;
  if (MTAi18nConfig(s.i18n, "mtsHndl", &s.tables) != 0) {
    ish_trace(b, "MTAi18nConfig(mtsHndl) failed");
    close_language(s);
    return false;
  }
  std::string languages;
  const i32 count = std::min<i32>(cf.language_param_count, static_cast<i32>(MTACF_MAX_LANGUAGE_PARAMS));
  for (i32 i = 0; i < count; ++i)
    languages.append(cf.SMTPLanguageParam[i], strnlen(cf.SMTPLanguageParam[i], MTACF_LANGUAGE_TEXT)) += ',';
  if (MTAi18nConfig(s.i18n, "languages", count < 1 ? nullptr : languages.c_str()) != 0) {
    ish_trace(b, count < 1 ? "MTAi18nConfig(no language parameter) failed" : "MTAi18nConfig(languages) failed");
    close_language(s);
    return false;
  }
  MTASetTaskI18nSession(b->ctx, s.i18n);
  return true;
}

bool open_services(ISHBLOCK* b) {
  VrfyState& s = state();
  if (s.ready) return true;
  MTAGLOBCTX* g = MTAReturnGlobal(b->ctx);
  if (g == nullptr) return false;
  if (s.i18n == nullptr && !open_language(b, g->cfdata)) return false;
  if (CHCfgAS(b->ctx, &g->cfdata) != NOERROR) return false;
  char server[AS_SERVER_NAME_SIZE] = {};
  char domain[MTACF_DOMAIN_TEXT] = {};
  ASCopyBounded(server, sizeof server, g->server_name[0] != 0 ? g->server_name : g->server_name_abbrev);
  ASCopyBounded(domain, sizeof domain, g->cfdata.Domain);
  for (char* p = server; *p != 0; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  for (char* p = domain; *p != 0; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  ASSMTPInit(AS_DIRECTORY_NAME, server, domain, &s.router, &s.names);
  ASCopyBounded(s.domain, sizeof s.domain, domain);
  if (s.names == QDB_NONE) return false;
  s.ready = true;
  return true;
}

}  // namespace

bool ish_vrfy_enabled(int mode) {
  char value[8] = "";
  return EnvGetString(mode == 0 ? "KESTREL_VRFY" : "KESTREL_EXPN", value, sizeof value) && value[0] == '1';
}

void ish_vrfy_reset() {
  VrfyState& s = state();
  if (s.ready) ASSMTPTerm(s.names, s.router);
  close_language(s);
  s = VrfyState{};
}

int vrfy_expn(ISHBLOCK* b, const char* arg, int mode) {
  if (b->helo_check != 0 && b->s.helo_count == 0) return netreply(b, "503 Expecting a HELO/EHLO command");
  const char* name = mode == 0 ? "VRFY" : "EXPN";
  if (!ish_vrfy_enabled(mode)) {
    ish_trace(b, "%s Disabled", name);
    return netreply(b, "502 Command implemented, but disabled");
  }
  if (arg == nullptr || arg[0] == 0) {
    char reply[ISH_REPLY_SIZE];
    std::snprintf(reply, sizeof reply, "501 No argument in %s command received", name);
    return netreply(b, reply);
  }
  ish_trace(b, mode == 0 ? "VRFY argument: %s" : "EXPN argument: %s", arg);
  if (!open_services(b)) {
    ish_trace(b, "Address Service init error");
    return netreply(b, "421 Local error, please try later");
  }
  const std::vector<std::string> replies = answer(arg, mode);
  std::vector<const char*> lines;
  for (const std::string& r : replies) lines.push_back(r.c_str());
  return netreply_lines(b, lines.data(), static_cast<u32>(lines.size()));
}
