// Address-services configuration: the per-process block of address options, the two domain
// tables built from the configuration record, and the directory lookups of servers and persons.
//
// Settings (quillon.ini). No task links address services yet (the converters will); the
// switches count by presence, whatever their value ("0" too), and are read at each ASSetConfig:
//    SMTP_DECODELOCALPARTOFF     decodeLocalPart 0; nothing uses it yet
//    SMTP_KEEP1MEANS1            a platform address gets "@" and Domain before it is split, and
//                                domain-table entries flagged 1 count as included
//    SMTP_EXPANDDOMAINSOFF       an undotted recipient domain stays a platform address instead of
//                                getting the primary Internet domain
//    SMTP_DEFAULTFULLNAME        with short-name local parts, a name the directory does not know
//                                keeps its full form
//    SMTP_I18N_PHRASE            a non-ASCII phrase becomes encoded words instead of failing
//                                (14245)
//    SMTP_REPLACE_DOTS_OFF       replaceDots 0; nothing uses it yet
//    KESTREL_RELAY_FORWARDS      relayForwards 1; nothing uses it yet
//    SMTP_LEFT_DOT_NEVER_DOMAIN  leftDotMayBeDomain 0; nothing uses it yet
//    GNMTA_OURMAILFINDNEXTHOP    (asroute.h, at each ASRoutingOpen) next hops come from our own
//                                walk of the routing path, not from RTFindNameHop
// Numbers, 0 when absent: KESTREL_IB_BELIEVE_MIME_CONTENT_TYPE (mts.h) nonzero trusts a given
// MIME type before the file's contents; Log_MailRouting (platform/router) 40 or more traces
// routing. KESTREL_SPACE_REPL_CHAR comes through the configuration record.
#pragma once

#include <cstddef>

#include "mta/runtime/smtpcfg.h"
#include "platform/common/status.h"
#include "platform/db/db.h"
#include "platform/view/view.h"

struct MTAI18NSESSION;  // the language library's session; passed through to the parser's hooks

// String-table statuses of address services.
inline constexpr QSTATUS ERR_AS_CONFIG = 14136;  // "Address Service: configuration error"
inline constexpr QSTATUS ERR_AS_MISC = 14141;    // "Address Service: miscellaneous error"

inline constexpr std::size_t AS_SERVER_NAME_SIZE = 256;  // as the global context holds it
inline constexpr std::size_t AS_TEXT_SIZE = 257;         // outputs of the directory lookups
inline constexpr std::size_t AS_ITEM_COMPARE_MAX = 256;  // characters ASItemEquals compares
// Entries of ($Domains) read at a time.
inline constexpr u16 AS_DOMAIN_BATCH = 64;

inline constexpr const char* AS_DIRECTORY_NAME = "names.qdb";
inline constexpr const char* AS_FOREIGN_MAIL_FILE = "smtp.box";

// One node of a domain table. Texts are heap copies with a terminator; a null value is "no
// value", an empty one is a mapping to nothing.
struct ASDOMAINNODE {
  char* label = nullptr;
  char* value = nullptr;
  i16 labelLength = 0;
  i16 valueLength = 0;
  i32 flag = 0;
  ASDOMAINNODE* firstChild = nullptr;
  ASDOMAINNODE* nextSibling = nullptr;
};

struct ASCONFIG {
  i32 decodeLocalPart = 1;
  i32 keep1Means1 = 0;
  i32 expandDomains = 1;
  i32 addrLookup = 0;
  i32 defaultFullName = 0;
  i32 phraseForm = 0;
  i32 i18nPhrase = 0;
  i32 domainOnLeft = 0;
  i32 replaceDots = 1;
  i32 relayForwards = 0;
  i32 leftDotMayBeDomain = 1;
  char domainSepChar = '%';
  char spaceReplChar = '.';
  i32 localPartOption = 0;       // 0 common name, 1 short name, 2 full name
  i32 domainIncludedOption = 0;  // 0 none, 1 one, 2 all
  char serverName[AS_SERVER_NAME_SIZE] = {};
  char quillonDomain[MTACF_DOMAIN_TEXT] = {};
  const char* localDomainMapping = nullptr;  // points into the platform-domain table
  char fullHostDomain[MTACF_LONG_TEXT] = {};
  char hostLabel[MTACF_LONG_TEXT] = {};
  i32 suffixCount = 0;
  const char (*suffixes)[MTACF_LONG_TEXT] = nullptr;
  i32 domainListCount = 0;
  const MTACFDOMAINENTRY* domainList = nullptr;
  MTAI18NSESSION* i18nSession = nullptr;  // phrases and comments are converted through it
  VIEWCollection serversView = VIEW_NONE;
  VIEWCollection connectionsView = VIEW_NONE;
};

// The process's block and its two tables (roots; the entries are their children).
ASCONFIG* ASGetConfig();
ASDOMAINNODE* ASLocalDomainTable();
ASDOMAINNODE* ASPlatformDomainTable();

// Fills the process's block from the task's copy of the configuration record and rebuilds the
// tables. The record must outlive the block: suffixes and the domain list point into it.
QSTATUS CHCfgAS(i32 ctx, const MTACFDATA* cf);
// The same for a given server name and language session (CHCfgAS takes them from the task).
QSTATUS ASCfgFromRecord(const MTACFDATA* cf, const char* server_name,
                        MTAI18NSESSION* i18n_session);
QSTATUS ASSetConfig(ASCONFIG* cfg);
void ASReadIniSwitches(ASCONFIG* cfg);
void ASCloseViews(ASCONFIG* cfg);
// Frees both tables and closes the views.
void ASCfgTerm();
// Adds the foreign domains that this server serves through "smtp.box" to the platform-domain
// table, from every batch of ($Domains).
QSTATUS ASLoadForeignDomains(const char* server_name);

// Domain table operations.
int ASSplitLastLabel(const char* name, std::size_t* dot_position, const char** label,
                     i16* length);
ASDOMAINNODE* ASNewDomainNode(const char* label, i16 length, const char* value,
                              i16 value_length, i32 flag);
ASDOMAINNODE* ASFindDomainNode(const ASDOMAINNODE* table, const char* label, i16 length,
                               i32* flag);
ASDOMAINNODE* ASAddDomainNode(ASDOMAINNODE* node, const char* label, i16 length,
                              const char* value, i16 value_length, i32 flag);
ASDOMAINNODE* ASAddDomainName(ASDOMAINNODE* table, const char* name);
// Frees the node, the siblings after it and all their children (heap nodes only).
void ASFreeDomainTree(ASDOMAINNODE* node);
// Empties a table, keeping its root.
void ASFreeDomainChildren(ASDOMAINNODE* root);
// Copies src into dst of size bytes, cut to size - 1 characters and terminated.
void ASCopyBounded(char* dst, std::size_t size, const char* src);
// A platform domain name as the platform-domain table keys it (upper case), bounded.
void ASDomainKey(const char* name, char* out, std::size_t outsize);

// Directory lookups in names.qdb. Outputs are cut to AS_TEXT_SIZE - 1 characters; domain
// outputs to MTACF_DOMAIN_TEXT - 1.
QSTATUS ASLookupServer(const char* server_name, const void* ignored, char* domain, char* type,
                      char* full_host_domain);
QSTATUS ASLookupUser(const char* full_name, const char* mail_domain, char* address,
                    char* ret_full_name, i32* message_storage);
void ASGetLookupText(const NAMEMatch* match, u16 index, char* out, std::size_t outsize);
void ASGetLookupAddress(const NAMEMatch* match, u16 index, char* out, std::size_t outsize);
void ASGetLookupNumber(const NAMEMatch* match, u16 index, i32* out);
bool ASItemEquals(QDBNote note, const char* item, const char* value);
