// Address-services configuration: the per-process block of address options, the two domain
// tables built from the configuration record, and the directory lookups of servers and persons.
#pragma once

#include <cstddef>

#include "mta/runtime/smtpcfg.h"
#include "platform/common/status.h"
#include "platform/db/db.h"
#include "platform/view/view.h"

// String-table statuses of address services.
inline constexpr STATUS ERR_AS_CONFIG = 14136;  // "Address Service: configuration error"
inline constexpr STATUS ERR_AS_MISC = 14141;    // "Address Service: miscellaneous error"

inline constexpr std::size_t AS_SERVER_NAME_SIZE = 256;  // as the global context holds it
inline constexpr std::size_t AS_TEXT_SIZE = 257;         // outputs of the directory lookups
inline constexpr std::size_t AS_ITEM_COMPARE_MAX = 256;  // characters ASItemEquals compares
// Entries of ($Domains) read at a time.
inline constexpr WORD AS_DOMAIN_BATCH = 64;

inline constexpr const char* AS_DIRECTORY_NAME = "names.qdb";
inline constexpr const char* AS_FOREIGN_MAIL_FILE = "smtp.box";

// One node of a domain table. Texts are heap copies with a terminator; a null value is "no
// value", an empty one is a mapping to nothing.
struct ASDOMAINNODE {
  char* label = nullptr;
  char* value = nullptr;
  SWORD labelLength = 0;
  SWORD valueLength = 0;
  LONG flag = 0;
  ASDOMAINNODE* firstChild = nullptr;
  ASDOMAINNODE* nextSibling = nullptr;
};

struct ASCONFIG {
  LONG decodeLocalPart = 1;
  LONG keep1Means1 = 0;
  LONG expandDomains = 1;
  LONG addrLookup = 0;
  LONG defaultFullName = 0;
  LONG phraseForm = 0;
  LONG i18nPhrase = 0;
  LONG domainOnLeft = 0;
  LONG replaceDots = 1;
  LONG relayForwards = 0;
  LONG leftDotMayBeDomain = 1;
  char domainSepChar = '%';
  char spaceReplChar = '.';
  LONG localPartOption = 0;       // 0 common name, 1 short name, 2 full name
  LONG domainIncludedOption = 0;  // 0 none, 1 one, 2 all
  char serverName[AS_SERVER_NAME_SIZE] = {};
  char quillonDomain[MTACF_DOMAIN_TEXT] = {};
  const char* localDomainMapping = nullptr;  // points into the platform-domain table
  char fullHostDomain[MTACF_LONG_TEXT] = {};
  char hostLabel[MTACF_LONG_TEXT] = {};
  LONG suffixCount = 0;
  const char (*suffixes)[MTACF_LONG_TEXT] = nullptr;
  LONG domainListCount = 0;
  const MTACFDOMAINENTRY* domainList = nullptr;
  DWORD i18nSession = 0;
  HCOLLECTION serversView = NULLCOLLECTION;
  HCOLLECTION connectionsView = NULLCOLLECTION;
};

// The process's block and its two tables (roots; the entries are their children).
ASCONFIG* ASGetConfig();
ASDOMAINNODE* ASLocalDomainTable();
ASDOMAINNODE* ASPlatformDomainTable();

// Fills the process's block from the task's copy of the configuration record and rebuilds the
// tables. The record must outlive the block: suffixes and the domain list point into it.
STATUS CHCfgAS(LONG ctx, const MTACFDATA* cf);
// The same for a given server name and language session (CHCfgAS takes them from the task).
STATUS ASCfgFromRecord(const MTACFDATA* cf, const char* server_name, DWORD i18n_session);
STATUS ASSetConfig(ASCONFIG* cfg);
void ASReadIniSwitches(ASCONFIG* cfg);
void ASCloseViews(ASCONFIG* cfg);
// Frees both tables and closes the views.
void ASCfgTerm();
// Adds the foreign domains that this server serves through "smtp.box" to the platform-domain
// table, from every batch of ($Domains).
STATUS ASLoadForeignDomains(const char* server_name);

// Domain table operations.
int ASSplitLastLabel(const char* name, std::size_t* dot_position, const char** label,
                     SWORD* length);
ASDOMAINNODE* ASNewDomainNode(const char* label, SWORD length, const char* value,
                              SWORD value_length, LONG flag);
ASDOMAINNODE* ASFindDomainNode(const ASDOMAINNODE* table, const char* label, SWORD length,
                               LONG* flag);
ASDOMAINNODE* ASAddDomainNode(ASDOMAINNODE* node, const char* label, SWORD length,
                              const char* value, SWORD value_length, LONG flag);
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
STATUS ASLookupServer(const char* server_name, const void* ignored, char* domain, char* type,
                      char* full_host_domain);
STATUS ASLookupUser(const char* full_name, const char* mail_domain, char* address,
                    char* ret_full_name, LONG* message_storage);
void ASGetLookupText(const NAMEMatch* match, WORD index, char* out, std::size_t outsize);
void ASGetLookupAddress(const NAMEMatch* match, WORD index, char* out, std::size_t outsize);
void ASGetLookupNumber(const NAMEMatch* match, WORD index, LONG* out);
bool ASItemEquals(NOTEHANDLE note, const char* item, const char* value);
