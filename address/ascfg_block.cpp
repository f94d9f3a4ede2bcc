// The address-services block: filled from the configuration record and the quillon.ini
// switches, with the local Internet-domain and platform-domain tables rebuilt each time.
#include <cstring>
#include <string>
#include <vector>

#include "address/ascfg.h"
#include "address/asroute.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtautil.h"
#include "platform/env/env.h"

namespace {

// Holds the process's one address-services block with its two domain tables, and rebuilds them
// together. Control runs from CHCfgAS, which takes the server name and language session from the
// task, through ASCfgFromRecord, which translates the record's fields into the block, to
// ASSetConfig, which rereads the switches, empties both tables and fills them again.
// localDomainMapping points into the platform-domain table, so it is reset whenever that table is
// emptied here. The domain-name table is built last, because it reads the block and the finished
// platform-domain table.
ASCONFIG g_config;
ASDOMAINNODE g_local_domains;
// Flat, unlike the local table: each platform domain is one direct child of the root under its
// whole key, dots included, while Internet domains are split into one level per label.
ASDOMAINNODE g_platform_domains;

// Switches count by presence, whatever their value ("0" too). The environment layer cannot
// tell an empty value from an absent one, so an empty value counts as absent.
bool Present(const char* name) {
  char value[2];
  return EnvGetString(name, value, sizeof value) != FALSE;
}

// The record numbers the forms differently from the block, so 0 becomes 2, 1 becomes 0 and any
// other number, negative ones too, becomes 1. The result therefore passes the range check in
// ASSetConfig.
i32 LocalPartOption(i32 smtp_local_part) {
  if (smtp_local_part == 0) return 2;  // full name
  if (smtp_local_part == 1) return 0;  // common name
  return 1;                            // short name
}

// Any number other than 0 and 1 means all: 2, 7 and -1 each give 2.
i32 DomainIncludedOption(i32 included) {
  if (included == 0 || included == 1) return included;
  return 2;
}

// Keys the name through ASDomainKey, as lookups in this table must do too. An empty name adds
// nothing, so an unset domain leaves no node. A null value means no mapping, while an empty text
// is kept as a mapping to nothing.
void AddPlatformDomain(const char* name, const char* value, i32 flag) {
  char key[MTACF_LONG_TEXT];
  ASDomainKey(name, key, sizeof key);
  const auto length = static_cast<i16>(std::strlen(key));
  if (length == 0) return;
  const i16 value_length =
      value == nullptr ? 0 : static_cast<i16>(strnlen(value, MTACF_DOMAIN_TEXT - 1));
  ASAddDomainNode(&g_platform_domains, key, length, value, value_length, flag);
}

void TextOf(const VIEWEntry& entry, const char* item, char* out, std::size_t outsize) {
  // Emptied first, so an item the entry lacks reads as empty text and not as what the buffer held
  // before.
  out[0] = '\0';
  const VIEWValue* value = VIEWEntryFind(&entry, item);
  if (value != nullptr) VIEWValueText(value, out, static_cast<u32>(outsize), nullptr);
}

}  // namespace

ASCONFIG* ASGetConfig() { return &g_config; }
ASDOMAINNODE* ASLocalDomainTable() { return &g_local_domains; }
ASDOMAINNODE* ASPlatformDomainTable() { return &g_platform_domains; }

void ASReadIniSwitches(ASCONFIG* cfg) {
  cfg->decodeLocalPart = Present("SMTP_DECODELOCALPARTOFF") ? 0 : 1;
  cfg->keep1Means1 = Present("SMTP_KEEP1MEANS1") ? 1 : 0;
  cfg->expandDomains = Present("SMTP_EXPANDDOMAINSOFF") ? 0 : 1;
  cfg->defaultFullName = Present("SMTP_DEFAULTFULLNAME") ? 1 : 0;
  cfg->i18nPhrase = Present("SMTP_I18N_PHRASE") ? 1 : 0;
  cfg->replaceDots = Present("SMTP_REPLACE_DOTS_OFF") ? 0 : 1;
  cfg->relayForwards = Present("KESTREL_RELAY_FORWARDS") ? 1 : 0;
  cfg->leftDotMayBeDomain = Present("SMTP_LEFT_DOT_NEVER_DOMAIN") ? 0 : 1;
}

// Resetting the handles lets this run repeatedly, at every load and again at termination, without
// closing a view twice.
void ASCloseViews(ASCONFIG* cfg) {
  if (cfg->serversView != VIEW_NONE) VIEWClose(cfg->serversView);
  if (cfg->connectionsView != VIEW_NONE) VIEWClose(cfg->connectionsView);
  cfg->serversView = VIEW_NONE;
  cfg->connectionsView = VIEW_NONE;
}

void ASCfgTerm() {
  ASFreeDomainChildren(&g_local_domains);
  ASFreeDomainChildren(&g_platform_domains);
  g_config.localDomainMapping = nullptr;
  ASCloseViews(&g_config);
  ASFreeDomainNameTable();
}

QSTATUS ASLoadForeignDomains(const char* server_name) {
  QDBDatabase db = QDB_NONE;
  QSTATUS status = QDBDbOpen(AS_DIRECTORY_NAME, &db);
  if (status != NOERROR) return status;
  QDBNoteId view = QDB_NO_NOTE;
  VIEWCollection coll = VIEW_NONE;
  status = VIEWFindDesignNote(db, "($Domains)", QDB_CLASS_VIEW, &view);
  if (status == NOERROR) status = VIEWOpen(db, view, &coll);
  u32 position = 0;
  // Starts as "more" so that the first batch is read at all; after that only the view's own signal
  // keeps the loop going.
  u16 signal = VIEW_MORE;
  std::vector<VIEWEntry> entries;
  // Every batch is read: a foreign domain may stand anywhere in the view.
  while (status == NOERROR && (signal & VIEW_MORE) != 0) {
    signal = 0;
    status = VIEWReadSummaries(coll, &position, AS_DOMAIN_BATCH, &entries, &signal);
    if (status != NOERROR) break;
    // An empty batch ends the loop even if the signal still says more, otherwise it could spin
    // without progress.
    if (entries.empty()) break;
    for (const VIEWEntry& entry : entries) {
      char mail_server[AS_TEXT_SIZE];
      char mail_file[AS_TEXT_SIZE];
      char domain[MTACF_DOMAIN_TEXT];
      TextOf(entry, "ForeignDomainMailServer", mail_server, sizeof mail_server);
      TextOf(entry, "MailFile", mail_file, sizeof mail_file);
      if (MTAUtilStrICmp(mail_server, server_name) != 0) continue;
      if (MTAUtilStrICmp(mail_file, AS_FOREIGN_MAIL_FILE) != 0) continue;
      TextOf(entry, "DomainName", domain, sizeof domain);
      // Flag 1 marks the domain as served here. ASAddDomainNode never lowers a 1, so a later
      // domain-list entry for the same name can add a mapping but cannot take the mark away.
      AddPlatformDomain(domain, nullptr, 1);
    }
  }
  // Reached after a failure as well as at the end of the view. The collection is still VIEW_NONE
  // if finding or opening the view failed, and it is closed before its database.
  if (coll != VIEW_NONE) VIEWClose(coll);
  QDBDbClose(db);
  return status;
}

QSTATUS ASSetConfig(ASCONFIG* cfg) {
  if (cfg == nullptr) return ERR_AS_CONFIG;
  // The options are checked before anything is released, so a rejected block leaves the tables and
  // views as they were.
  if (cfg->localPartOption < 0 || cfg->localPartOption > 2) return ERR_AS_CONFIG;
  if (cfg->domainIncludedOption < 0 || cfg->domainIncludedOption > 2) return ERR_AS_CONFIG;
  ASReadIniSwitches(cfg);
  ASCloseViews(cfg);
  ASFreeDomainChildren(&g_local_domains);
  ASFreeDomainChildren(&g_platform_domains);
  cfg->localDomainMapping = nullptr;

  if (cfg->fullHostDomain[0] != '\0') ASAddDomainName(&g_local_domains, cfg->fullHostDomain);
  for (i32 i = 0; cfg->suffixes != nullptr && i < cfg->suffixCount; ++i) {
    char suffix[MTACF_LONG_TEXT];
    ASCopyBounded(suffix, sizeof suffix, cfg->suffixes[i]);
    if (suffix[0] != '\0') ASAddDomainName(&g_local_domains, suffix);
  }
  if (cfg->hostLabel[0] != '\0') ASAddDomainName(&g_local_domains, cfg->hostLabel);

  // The own domain goes in first, flagged 1 and without a value, which leaves room for a
  // domain-list entry of the same name to supply its mapping.
  AddPlatformDomain(cfg->quillonDomain, nullptr, 1);
  // A failure here does not stop the load: the remaining tables are still built from the record,
  // and the status is returned at the end.
  QSTATUS status = ASLoadForeignDomains(cfg->serverName);
  for (i32 i = 0; cfg->domainList != nullptr && i < cfg->domainListCount; ++i) {
    const MTACFDOMAINENTRY& entry = cfg->domainList[i];
    char left[MTACF_DOMAIN_TEXT];
    char right[MTACF_DOMAIN_TEXT];
    ASCopyBounded(left, sizeof left, entry.left);
    ASCopyBounded(right, sizeof right, entry.right);
    // An entry without a separator is only a known domain, so it gets null; one with a separator
    // and nothing after it gets an empty mapping.
    AddPlatformDomain(left, entry.has_separator != 0 ? right : nullptr, 0);
  }
  char key[MTACF_DOMAIN_TEXT];
  ASDomainKey(cfg->quillonDomain, key, sizeof key);
  // Looked up only after the domain list is in. If the own domain is SALES and the list maps SALES
  // to example.com, the node made above has gained that value, and localDomainMapping now points
  // to it; without such an entry it stays null.
  const ASDOMAINNODE* own =
      ASFindDomainNode(&g_platform_domains, key, static_cast<i16>(std::strlen(key)), nullptr);
  if (own != nullptr) cfg->localDomainMapping = own->value;
  ASBuildDomainNameTable();
  return status;
}

QSTATUS ASCfgFromRecord(const MTACFDATA* cf, const char* server_name,
                        MTAI18NSESSION* i18n_session) {
  if (cf == nullptr) return ERR_AS_CONFIG;
  ASCONFIG* cfg = &g_config;
  cfg->addrLookup = 0;
  cfg->phraseForm = cf->SMTP822Format == 2 ? 1 : 0;
  cfg->domainOnLeft = cf->SMTPQuillonDomainPos == 1 ? 1 : 0;
  cfg->domainSepChar = cf->SMTPQuillonDomainSepChar;
  cfg->spaceReplChar = cf->space_repl_char;
  cfg->localPartOption = LocalPartOption(cf->SMTPLocalPart);
  cfg->domainIncludedOption = DomainIncludedOption(cf->SMTPQuillonDomainIncluded);
  std::string upper(server_name == nullptr ? "" : server_name);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  ASCopyBounded(cfg->serverName, sizeof cfg->serverName, upper.c_str());
  ASCopyBounded(cfg->quillonDomain, sizeof cfg->quillonDomain, cf->Domain);
  ASCopyBounded(cfg->fullHostDomain, sizeof cfg->fullHostDomain, cf->SMTPFullHostDomain);
  // The host label: cut the last label until no '.' is left.
  char host[MTACF_LONG_TEXT];
  ASCopyBounded(host, sizeof host, cf->SMTPFullHostDomain);
  for (char* dot = std::strrchr(host, '.'); dot != nullptr; dot = std::strrchr(host, '.'))
    *dot = '\0';
  // "mail.example.com" shrinks to "mail.example" and then to "mail"; a name without a dot is taken
  // whole. ASSetConfig adds the label as a separate top-level name, so the bare host name counts
  // as local too.
  ASCopyBounded(cfg->hostLabel, sizeof cfg->hostLabel, host);
  // Held between 0 and MTACF_MAX_SUFFIXES because ASSetConfig uses it as the bound of its loop
  // over the suffixes; the domain count below is held in the same way.
  cfg->suffixCount = cf->suffix_count < 0 ? 0
                     : cf->suffix_count > static_cast<i32>(MTACF_MAX_SUFFIXES)
                         ? static_cast<i32>(MTACF_MAX_SUFFIXES)
                         : cf->suffix_count;
  cfg->suffixes = cf->SMTPDomainSuffixes;
  cfg->domainListCount = cf->domain_list_count < 0 ? 0
                         : cf->domain_list_count > static_cast<i32>(MTACF_MAX_DOMAINS)
                             ? static_cast<i32>(MTACF_MAX_DOMAINS)
                             : cf->domain_list_count;
  cfg->domainList = cf->domain_list;
  cfg->i18nSession = i18n_session;
  const QSTATUS status = ASSetConfig(cfg);
  // Set only after the load, during which it is 0, and set even if the load returned an error.
  // ASLookupUser reads it to choose how an address is taken from the directory.
  cfg->addrLookup = cf->SMTPAddrLookup;
  return status;
}

QSTATUS CHCfgAS(i32 ctx, const MTACFDATA* cf) {
  MTAGLOBCTX* global = MTAReturnGlobal(ctx);
  if (global == nullptr) return ERR_AS_CONFIG;
  char server[AS_SERVER_NAME_SIZE];
  ASCopyBounded(server, sizeof server, global->server_name);
  // ASSetConfig closes the views on every load, a pending reload included.
  return ASCfgFromRecord(cf, server, MTAGetTaskI18nSession(ctx));
}
