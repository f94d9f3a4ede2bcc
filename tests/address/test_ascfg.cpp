// Address-services configuration: options from the record, presence switches, the domain
// tables and the directory lookups over a names.qdb written here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "address/ascfg.h"
#include "platform/charset/charset.h"
#include "platform/db/db.h"
#include "platform/env/env.h"
#include "platform/view/view.h"

namespace {

namespace fs = std::filesystem;

// Checks how a configuration record, the ini switches and a directory database become
// address-services state, and how the user and server lookups read that directory. A typical test
// fills cf_, writes names.qdb through WriteDirectory, calls ASCfgFromRecord, then inspects
// ASGetConfig and the local or platform domain table. Documents must be written before the call
// that reads them, and the record completed before it is loaded. Configuration, tables and
// environment are global to the process, so the fixture sets them up in a temporary directory and
// tears them down after each test. The domain tree and domain key tests work on plain values and
// need no fixture.
void SetText(QDBNote note, const char* item, const char* value) {
  // The length leaves out the terminator, so an empty value becomes a zero-length item that still
  // exists in the note.
  QDBItemSetText(note, item, value, static_cast<u32>(std::strlen(value)));
}

using Items = std::vector<std::pair<std::string, std::string>>;

// Writes one document; an item value holding '|' becomes a text list.
void WriteDoc(QDBDatabase db, const Items& items) {
  QDBNote note = QDB_NONE;
  // A fatal assertion in a helper returns from the helper only; the calling test carries on with
  // whatever was written so far.
  ASSERT_EQ(QDBNoteCreate(db, &note), NOERROR);
  for (const auto& [name, value] : items) {
    if (value.find('|') == std::string::npos) {
      SetText(note, name.c_str(), value.c_str());
      continue;
    }
    std::size_t start = 0;
    bool first = true;
    while (start <= value.size()) {
      std::size_t bar = value.find('|', start);
      if (bar == std::string::npos) bar = value.size();
      const std::string entry = value.substr(start, bar - start);
      const auto len = static_cast<u16>(entry.size());
      // The first entry creates the list item under this name and later ones extend it, so the
      // entry order in the string is the order in the list.
      if (first)
        QDBItemCreateTextList(note, name.c_str(), entry.c_str(), len);
      else
        QDBItemAppendTextList(note, name.c_str(), entry.c_str(), len, TRUE);
      first = false;
      start = bar + 1;
    }
  }
  ASSERT_EQ(QDBNoteUpdate(note, 0), NOERROR);
  QDBNoteClose(note);
}

class AsCfgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/ascfg_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The old directory has to be read before the change below, or TearDown would have nothing to
    // return to.
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
    // Needs dir_ to be set already. An ini file with just its section header means that no switch
    // is present at the start of a test.
    WriteIni("");
    // Defaults come first because the lines below override single fields. Several tests rely on
    // these values: the OrgMail domain, the four-label host name and the two suffixes.
    MTACFSetDefaults(&cf_);
    std::strcpy(cf_.Domain, "OrgMail");
    std::strcpy(cf_.SMTPFullHostDomain, "hub.mail.example.com");
    cf_.suffix_count = 2;
    std::strcpy(cf_.SMTPDomainSuffixes[0], "example.com");
    std::strcpy(cf_.SMTPDomainSuffixes[1], "example.org");
  }
  void TearDown() override {
    ASCfgTerm();
    VIEWTerm();
    QDBTerm();
    EnvTerm();
    // Leave the temporary directory before deleting it; otherwise the process would sit in a
    // directory that no longer exists and the next SetUp could not read its current path.
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }
  void WriteIni(const std::string& lines) {
    // Tests call this again in mid-run, so the environment is ended before it is initialised from
    // the rewritten file.
    EnvTerm();
    const std::string ini = dir_ + "/quillon.ini";
    // The stream is a temporary: it is flushed and closed at the end of this statement, so EnvInit
    // reads a complete file. Opening it truncates, so lines from an earlier call are gone.
    std::ofstream(ini) << "[Quillon]\n" << lines;
    ASSERT_EQ(EnvInit(ini.c_str()), NOERROR);
  }
  void WriteDirectory(const std::vector<Items>& docs) {
    ASSERT_EQ(QDBDbCreate("names.qdb", QDB_DBCLASS_ORDINARY, TRUE), NOERROR);
    QDBDatabase db = QDB_NONE;
    ASSERT_EQ(QDBDbOpen("names.qdb", &db), NOERROR);
    for (const Items& doc : docs) WriteDoc(db, doc);
    QDBDbClose(db);
  }
  // A null right side leaves the separator mark and the right text untouched, while an empty one
  // sets the mark with length 0. The platform table keeps these apart: the first gives a node
  // without a value, the second a node whose value is "".
  void AddDomainEntry(const char* left, const char* right) {
    MTACFDOMAINENTRY& e = cf_.domain_list[cf_.domain_list_count++];
    std::strcpy(e.left, left);
    e.left_length = static_cast<i16>(std::strlen(left));
    if (right != nullptr) {
      std::strcpy(e.right, right);
      e.right_length = static_cast<i16>(std::strlen(right));
      e.has_separator = 1;
    }
  }
  // Searches the top level of the platform table only, where each name is a single key. The flag
  // pointer may be null when just presence matters.
  static const ASDOMAINNODE* Platform(const char* key, i32* flag) {
    return ASFindDomainNode(ASPlatformDomainTable(), key, static_cast<i16>(std::strlen(key)),
                            flag);
  }

  std::string dir_;
  fs::path old_cwd_;
  MTACFDATA cf_{};
  int session_marker_ = 0;  // its address stands for a language session
};

Items ForeignDomain(const char* name, const char* server, const char* file) {
  return {{"Form", "Domain"}, {"DomainName", name}, {"ForeignDomainMailServer", server},
          {"MailFile", file}};
}

// A bar in shortname turns that item into a text list, which is how a person gets both a short
// name and an internet address. Passing "" as storage stores an empty text, not a missing item.
Items Person(const char* full, const char* shortname, const char* domain,
             const char* storage = "1") {
  return {{"Form", "Person"},    {"FullName", full},         {"ShortName", shortname},
          {"MailDomain", domain}, {"MessageStorage", storage}, {"MailServer", "CN=Hub/O=Org"},
          {"MailFile", "mail/x"}, {"Type", "Person"},          {"MailAddress", ""}};
}

TEST_F(AsCfgTest, RecordOptionsMapToBlockOptions) {
  struct Case {
    i32 local_part, included, pos, format;
    i32 want_local, want_included, want_left, want_phrase;
  };
  // The mappings are not one to one. Local part 0 gives 2, 1 gives 0, and 2, 7 and -1 all give 1.
  // Domain inclusion keeps 0 and 1, and 99, 5 and -3 become 2. Position 1 gives 1 and the others
  // 0; format 2 gives 1 and the others 0.
  const Case cases[] = {
      {0, 0, 1, 2, 2, 0, 1, 1},  {1, 1, 2, 1, 0, 1, 0, 0},  {2, 99, 2, 1, 1, 2, 0, 0},
      {7, 5, 0, 3, 1, 2, 0, 0},  {-1, -3, 1, 2, 1, 2, 1, 1},
  };
  for (const Case& c : cases) {
    cf_.SMTPLocalPart = c.local_part;
    cf_.SMTPQuillonDomainIncluded = c.included;
    cf_.SMTPQuillonDomainPos = c.pos;
    cf_.SMTP822Format = c.format;
    ASCfgFromRecord(&cf_, "CN=Hub/O=Org", reinterpret_cast<MTAI18NSESSION*>(&session_marker_));
    const ASCONFIG* cfg = ASGetConfig();
    SCOPED_TRACE(c.local_part);
    EXPECT_EQ(cfg->localPartOption, c.want_local);
    EXPECT_EQ(cfg->domainIncludedOption, c.want_included);
    EXPECT_EQ(cfg->domainOnLeft, c.want_left);
    EXPECT_EQ(cfg->phraseForm, c.want_phrase);
  }
  const ASCONFIG* cfg = ASGetConfig();
  EXPECT_STREQ(cfg->serverName, "CN=HUB/O=ORG");
  EXPECT_STREQ(cfg->hostLabel, "hub");
  EXPECT_STREQ(cfg->quillonDomain, "OrgMail");
  EXPECT_EQ(cfg->i18nSession, reinterpret_cast<MTAI18NSESSION*>(&session_marker_));
  EXPECT_EQ(cfg->suffixCount, 2);
  EXPECT_STREQ(cfg->suffixes[0], "example.com");
}

TEST_F(AsCfgTest, LongTextsAreCutToTheirFields) {
  // The text must be at least AS_SERVER_NAME_SIZE - 1 characters long for the check below to hold;
  // lengthen it if that constant grows past 401.
  const std::string server(400, 's');
  ASCfgFromRecord(&cf_, server.c_str(), 0);
  EXPECT_EQ(std::strlen(ASGetConfig()->serverName), AS_SERVER_NAME_SIZE - 1);
  cf_.SMTPQuillonDomainIncluded = 1;
  cf_.suffix_count = 100000;  // a corrupt count reads no more than the record holds
  ASCfgFromRecord(&cf_, "x", 0);
  EXPECT_EQ(ASGetConfig()->suffixCount, static_cast<i32>(MTACF_MAX_SUFFIXES));
}

TEST_F(AsCfgTest, SwitchesCountByPresenceEvenWhenZero) {
  struct Case {
    const char* name;
    // A pointer to member lets one loop read a different field of the block for each switch.
    i32 ASCONFIG::*field;
    i32 absent;
  };
  const Case cases[] = {
      {"SMTP_DECODELOCALPARTOFF", &ASCONFIG::decodeLocalPart, 1},
      {"SMTP_KEEP1MEANS1", &ASCONFIG::keep1Means1, 0},
      {"SMTP_EXPANDDOMAINSOFF", &ASCONFIG::expandDomains, 1},
      {"SMTP_DEFAULTFULLNAME", &ASCONFIG::defaultFullName, 0},
      {"SMTP_I18N_PHRASE", &ASCONFIG::i18nPhrase, 0},
      {"SMTP_REPLACE_DOTS_OFF", &ASCONFIG::replaceDots, 1},
      {"KESTREL_RELAY_FORWARDS", &ASCONFIG::relayForwards, 0},
      {"SMTP_LEFT_DOT_NEVER_DOMAIN", &ASCONFIG::leftDotMayBeDomain, 1},
  };
  ASCONFIG cfg;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from an empty ini again drops the switch of the previous case, so each one is
    // tested alone.
    WriteIni("");
    ASReadIniSwitches(&cfg);
    EXPECT_EQ(cfg.*c.field, c.absent);
    // The value 0 shows that the setting is not read as a number: its mere presence flips the
    // field, for example decodeLocalPart from 1 to 0 and keep1Means1 from 0 to 1.
    WriteIni(std::string(c.name) + "=0\n");
    ASReadIniSwitches(&cfg);
    EXPECT_EQ(cfg.*c.field, 1 - c.absent);
  }
}

TEST_F(AsCfgTest, BadBlockOrOptionsAreConfigurationErrors) {
  EXPECT_EQ(ASSetConfig(nullptr), ERR_AS_CONFIG);
  struct Case {
    i32 local, included;
  };
  // Both options accept 0 to 2. Each case puts one option a single step outside that range and
  // keeps the other valid, so the error can be traced to one field.
  for (const Case c : {Case{3, 0}, Case{-1, 0}, Case{0, 3}, Case{0, -1}}) {
    ASCONFIG cfg;
    cfg.localPartOption = c.local;
    cfg.domainIncludedOption = c.included;
    EXPECT_EQ(ASSetConfig(&cfg), ERR_AS_CONFIG);
  }
}

TEST(AsDomainTree, SplitLastLabel) {
  struct Case {
    const char* name;
    int whole;
    const char* label;
    std::size_t dot;
  };
  const Case cases[] = {{"com", 1, "com", 0}, {"a.b.com", 0, "com", 3}, {"a.", 0, "", 1}};
  for (const Case& c : cases) {
    std::size_t dot = 99;
    const char* label = nullptr;
    i16 length = -1;
    EXPECT_EQ(ASSplitLastLabel(c.name, &dot, &label, &length), c.whole) << c.name;
    // The label comes with a length, so the string is built from both. A length left at -1 would
    // turn into a huge size and make the constructor throw.
    EXPECT_EQ(std::string(label, static_cast<std::size_t>(length)), c.label) << c.name;
    // A name without a dot has no dot position to report, so it is checked only for split names:
    // "a.b.com" splits at index 3, and "a." at 1 with an empty label.
    if (c.whole == 0) {
      EXPECT_EQ(dot, c.dot) << c.name;
    }
  }
}

TEST(AsDomainTree, ThreeLabelsMakeThreeNodesFlaggedAtTheLeftmost) {
  ASDOMAINNODE root;
  // Labels are stored from the right: root, com, example, mail. The call returns the node of the
  // leftmost label, where the flag marks the end of a complete domain.
  ASDOMAINNODE* last = ASAddDomainName(&root, "Mail.Example.COM");
  i32 flag = -1;
  ASDOMAINNODE* com = ASFindDomainNode(&root, "com", 3, &flag);
  ASSERT_NE(com, nullptr);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(com->nextSibling, nullptr);
  ASDOMAINNODE* example = ASFindDomainNode(com, "EXAMPLE", 7, &flag);
  ASSERT_NE(example, nullptr);
  EXPECT_EQ(flag, 0);
  ASDOMAINNODE* mail = ASFindDomainNode(example, "mail", 4, &flag);
  ASSERT_EQ(mail, last);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(mail->firstChild, nullptr);
  // A shorter domain marks its own node; the longer one keeps its mark.
  ASAddDomainName(&root, "example.com");
  EXPECT_EQ(example->flag, 1);
  ASAddDomainName(&root, "other.mail.example.com");
  EXPECT_EQ(mail->flag, 1);
  // A label must match in full length; "co" is just the beginning of the stored "com".
  EXPECT_EQ(ASFindDomainNode(&root, "co", 2, nullptr), nullptr);
  // Frees what hangs below the root, not the root itself, which lives on the stack here.
  ASFreeDomainChildren(&root);
  EXPECT_EQ(root.firstChild, nullptr);
}

TEST(AsDomainTree, AddKeepsFlagOneAndTheFirstValue) {
  ASDOMAINNODE root;
  ASDOMAINNODE* a = ASAddDomainNode(&root, "A", 1, nullptr, 0, 1);
  // The label differs only in case, so the existing node comes back. It gains the value it lacked,
  // and passing flag 0 does not clear the 1 it already had.
  EXPECT_EQ(ASAddDomainNode(&root, "a", 1, "x.com", 5, 0), a);
  EXPECT_EQ(a->flag, 1);
  EXPECT_STREQ(a->value, "x.com");
  ASAddDomainNode(&root, "A", 1, "y.com", 5, 0);
  EXPECT_STREQ(a->value, "x.com");
  ASDOMAINNODE* b = ASAddDomainNode(&root, "B", 1, nullptr, 0, 0);
  ASAddDomainNode(&root, "B", 1, nullptr, 0, 1);
  EXPECT_EQ(b->flag, 1);
  EXPECT_EQ(a->nextSibling, b);
  ASFreeDomainChildren(&root);
}

TEST_F(AsCfgTest, LocalTableHoldsHostDomainSuffixesAndHostLabel) {
  ASCfgFromRecord(&cf_, "CN=Hub/O=Org", 0);
  const ASDOMAINNODE* root = ASLocalDomainTable();
  i32 flag = -1;
  const ASDOMAINNODE* com = ASFindDomainNode(root, "com", 3, &flag);
  ASSERT_NE(com, nullptr);
  const ASDOMAINNODE* example = ASFindDomainNode(com, "example", 7, &flag);
  ASSERT_NE(example, nullptr);
  EXPECT_EQ(flag, 1);  // a suffix ends here
  const ASDOMAINNODE* mail = ASFindDomainNode(example, "mail", 4, &flag);
  ASSERT_NE(mail, nullptr);
  // mail is just a step on the way to hub.mail.example.com; no configured domain ends there, so it
  // is not flagged.
  EXPECT_EQ(flag, 0);
  ASSERT_NE(ASFindDomainNode(mail, "hub", 3, &flag), nullptr);
  EXPECT_EQ(flag, 1);
  EXPECT_NE(ASFindDomainNode(root, "org", 3, nullptr), nullptr);
  // The host label also stands alone directly under the root, apart from the hub node below mail.
  ASSERT_NE(ASFindDomainNode(root, "hub", 3, &flag), nullptr);
  EXPECT_EQ(flag, 1);
}

TEST_F(AsCfgTest, PlatformTableOrderFlagsAndValues) {
  // Only Fax qualifies: both its server and its mail file match when case is ignored. Pager names
  // another server and Telex another file, so neither reaches the table.
  WriteDirectory({ForeignDomain("Fax", "cn=hub/o=org", "SMTP.BOX"),
                  ForeignDomain("Pager", "CN=Other/O=Org", "smtp.box"),
                  ForeignDomain("Telex", "CN=Hub/O=Org", "mail.box")});
  AddDomainEntry("orgmail", "org.example.com");
  AddDomainEntry("Fax", "fax.example.com");
  AddDomainEntry("Partner", nullptr);
  AddDomainEntry("Dropped", "");
  ASSERT_EQ(ASCfgFromRecord(&cf_, "CN=Hub/O=Org", 0), NOERROR);
  struct Case {
    const char* key;
    bool present;
    i32 flag;
    const char* value;  // nullptr: no value
  };
  // Flag 1 marks the local domain and the foreign domain found in the directory; names known just
  // from the record's list stay at 0. Fax draws on both sources: its flag from the directory, its
  // value from the record.
  const Case cases[] = {
      {"ORGMAIL", true, 1, "org.example.com"}, {"FAX", true, 1, "fax.example.com"},
      {"PAGER", false, 0, nullptr},            {"TELEX", false, 0, nullptr},
      {"PARTNER", true, 0, nullptr},           {"DROPPED", true, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    i32 flag = -1;
    const ASDOMAINNODE* node = Platform(c.key, &flag);
    ASSERT_EQ(node != nullptr, c.present);
    // An absent name has no node, so the value checks below would dereference null.
    if (!c.present) continue;
    EXPECT_EQ(flag, c.flag);
    if (c.value == nullptr)
      EXPECT_EQ(node->value, nullptr);
    else
      EXPECT_STREQ(node->value, c.value);
  }
  EXPECT_STREQ(ASGetConfig()->localDomainMapping, "org.example.com");
  // A reload rebuilds from the current record only.
  cf_.domain_list_count = 0;
  ASCfgFromRecord(&cf_, "CN=Hub/O=Org", 0);
  EXPECT_EQ(Platform("PARTNER", nullptr), nullptr);
  EXPECT_EQ(ASGetConfig()->localDomainMapping, nullptr);
}

TEST_F(AsCfgTest, ForeignDomainsAreReadFromEveryBatch) {
  std::vector<Items> docs;
  docs.push_back(ForeignDomain("AAFirst", "CN=Hub/O=Org", "smtp.box"));
  // The two matching documents enclose three full batches of others, so a reader that stops after
  // one batch, or at a batch without a match, misses ZZLast.
  for (int i = 0; i < 3 * AS_DOMAIN_BATCH; ++i) {
    const std::string name = "M" + std::to_string(1000 + i);
    docs.push_back(ForeignDomain(name.c_str(), "CN=Other/O=Org", "smtp.box"));
  }
  docs.push_back(ForeignDomain("ZZLast", "CN=Hub/O=Org", "smtp.box"));
  WriteDirectory(docs);
  ASSERT_EQ(ASCfgFromRecord(&cf_, "CN=Hub/O=Org", 0), NOERROR);
  i32 flag = 0;
  EXPECT_NE(Platform("AAFIRST", &flag), nullptr);
  EXPECT_NE(Platform("ZZLAST", &flag), nullptr);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(Platform("M1000", nullptr), nullptr);
}

TEST_F(AsCfgTest, MissingDirectoryIsReportedButTheTableIsBuilt) {
  AddDomainEntry("Partner", nullptr);
  // No names.qdb was written, so reading the foreign domains fails. The error is returned, yet the
  // entries that come from the record must still be in the table.
  EXPECT_NE(ASCfgFromRecord(&cf_, "CN=Hub/O=Org", 0), NOERROR);
  EXPECT_NE(Platform("ORGMAIL", nullptr), nullptr);
  EXPECT_NE(Platform("PARTNER", nullptr), nullptr);
}

TEST_F(AsCfgTest, LookupUserChoosesAmongMatches) {
  WriteDirectory({Person("Ann Lee", "alee", "OrgMail", "2"),
                  Person("Bo Kim", "bkim", "OrgMail"), Person("Bo Kim", "bokim", "Partner"),
                  Person("Cy Dahl", "cdahl|cy@example.com", "OrgMail", ""),
                  Person("Cy Dahl", "cdahl|cy@example.com", "OrgMail", "")});
  struct Case {
    const char* name;
    const char* domain;
    i32 addr_lookup;
    const char* want_address;
    const char* want_full;
    i32 want_storage;
  };
  // One match, or several that agree, gives a result; Bo Kim's two mail domains are ambiguous
  // until a domain is named. With addrLookup set, the list entry that is an address is preferred
  // to the first one. Names holding quotes are plain text and match nobody.
  const Case cases[] = {
      {"Ann Lee", nullptr, 0, "alee", "Ann Lee", 2},
      {"ann lee", "ORGMAIL", 0, "alee", "Ann Lee", 2},
      {"Ann Lee", "Partner", 0, "", "", 0},
      {"Bo Kim", nullptr, 0, "", "", 0},  // two mail domains, none given
      {"Bo Kim", "partner", 0, "bokim", "Bo Kim", 1},
      {"Cy Dahl", nullptr, 0, "cdahl", "Cy Dahl", 0},  // agreeing duplicates
      {"Cy Dahl", nullptr, 1, "cy@example.com", "Cy Dahl", 0},
      {"Nobody", nullptr, 0, "", "", 0},
      {"x' OR '1'='1", nullptr, 0, "", "", 0},
      {"Ann Lee\" OR FullName != \"", nullptr, 0, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASGetConfig()->addrLookup = c.addr_lookup;
    // The junk shows that a lookup without a result clears its outputs and does not leave them as
    // they were.
    char address[AS_TEXT_SIZE] = "junk";
    char full[AS_TEXT_SIZE] = "junk";
    i32 storage = 99;
    // Finding nobody, or an ambiguous name, is still NOERROR; callers can tell it only by the
    // empty texts.
    ASSERT_EQ(ASLookupUser(c.name, c.domain, address, full, &storage), NOERROR);
    EXPECT_STREQ(address, c.want_address);
    EXPECT_STREQ(full, c.want_full);
    // Cy Dahl's storage item is an empty text. ASGetLookupNumber gives -1 for such an item, but
    // ASLookupUser hands back 0.
    EXPECT_EQ(storage, c.want_storage);
  }
}

TEST_F(AsCfgTest, LookupFailuresAreMiscellaneousErrors) {
  char address[AS_TEXT_SIZE];
  char full[AS_TEXT_SIZE];
  char domain[MTACF_DOMAIN_TEXT];
  // Without a names.qdb to open, the lookup returns an error, unlike a search of an existing
  // directory that finds nobody.
  EXPECT_EQ(ASLookupUser("Ann Lee", nullptr, address, full, nullptr), ERR_AS_MISC);
  EXPECT_EQ(ASLookupServer("CN=Hub/O=Org", nullptr, domain, full, address), ERR_AS_MISC);
}

TEST_F(AsCfgTest, LookupServerGivesDomainTypeAndHost) {
  const std::string long_domain(60, 'd');
  WriteDirectory({{{"Form", "Server"}, {"ServerName", "CN=Hub/O=Org"}, {"Domain", "OrgMail"},
                   {"Type", "Server"}, {"SMTPFullHostDomain", "hub.example.com"}},
                  {{"Form", "Server"}, {"ServerName", "CN=Far/O=Org"},
                   {"Domain", long_domain.c_str()}}});
  char domain[MTACF_DOMAIN_TEXT];
  char type[AS_TEXT_SIZE];
  char host[AS_TEXT_SIZE];
  // The short, lower-case form has to find the document stored under CN=Hub/O=Org.
  ASSERT_EQ(ASLookupServer("hub/org", nullptr, domain, type, host), NOERROR);
  EXPECT_STREQ(domain, "OrgMail");
  EXPECT_STREQ(type, "Server");
  EXPECT_STREQ(host, "hub.example.com");
  ASSERT_EQ(ASLookupServer("CN=Far/O=Org", nullptr, domain, type, host), NOERROR);
  EXPECT_EQ(std::string(domain), long_domain.substr(0, MTACF_DOMAIN_TEXT - 1));
  // This document has no host item. The buffer still held hub.example.com from the first lookup,
  // so the empty text proves it was overwritten.
  EXPECT_STREQ(host, "");
  ASSERT_EQ(ASLookupServer("CN=None/O=Org", nullptr, domain, type, host), NOERROR);
  EXPECT_STREQ(domain, "");
}

TEST_F(AsCfgTest, LookupValueReads) {
  WriteDirectory({Person("Ann Lee", "alee|ann@example.com", "OrgMail", "")});
  QDBDatabase db = QDB_NONE;
  ASSERT_EQ(QDBDbOpen("names.qdb", &db), NOERROR);
  const char* items[] = {"ShortName", "MessageStorage", "Missing"};
  std::vector<NAMEMatch> matches;
  ASSERT_EQ(VIEWLookupNames(db, "$Users", "Ann Lee", items, 3, &matches), NOERROR);
  // The matches are read after the database is closed, so they must not depend on the open handle.
  QDBDbClose(db);
  ASSERT_EQ(matches.size(), 1u);
  char text[AS_TEXT_SIZE];
  ASGetLookupText(&matches[0], 0, text, sizeof text);
  EXPECT_STREQ(text, "alee");
  ASGetLookupAddress(&matches[0], 0, text, sizeof text);
  EXPECT_STREQ(text, "ann@example.com");
  char small[4];
  ASGetLookupAddress(&matches[0], 0, small, sizeof small);
  EXPECT_STREQ(small, "ann");
  i32 number = 5;
  ASGetLookupNumber(&matches[0], 1, &number);
  // An empty text has no number and reads as -1, replacing the 5 set above.
  EXPECT_EQ(number, -1);
  ASGetLookupNumber(&matches[0], 2, &number);
  EXPECT_EQ(number, -1);
  // Index 9 lies beyond the three requested items and yields an empty text.
  ASGetLookupText(&matches[0], 9, text, sizeof text);
  EXPECT_STREQ(text, "");
}

TEST_F(AsCfgTest, ItemEqualsIgnoresCaseAndNeedsTheItem) {
  WriteDirectory({});
  QDBDatabase db = QDB_NONE;
  ASSERT_EQ(QDBDbOpen("names.qdb", &db), NOERROR);
  QDBNote note = QDB_NONE;
  // The note is never stored; the comparisons work on the items held in the open note.
  ASSERT_EQ(QDBNoteCreate(db, &note), NOERROR);
  SetText(note, "MailFile", "SMTP.box");
  SetText(note, "Empty", "");
  EXPECT_TRUE(ASItemEquals(note, "MailFile", "smtp.BOX"));
  EXPECT_FALSE(ASItemEquals(note, "MailFile", "smtp.bo"));
  // A missing item is not equal even to the empty text, whereas an existing empty item is.
  EXPECT_FALSE(ASItemEquals(note, "Missing", ""));
  EXPECT_TRUE(ASItemEquals(note, "Empty", ""));
  QDBNoteClose(note);
  QDBDbClose(db);
}

}  // namespace

// Domain keys of printable ASCII are upper-cased letter by letter; they match what the
// character set's case map gives, and texts with other bytes still go through it.
TEST(AsDomainKey, KeysAreTheCaseMapsUpperCase) {
  // The punctuation includes the neighbours of the letter ranges, such as @, [, ` and {, which
  // must stay unchanged. The literals with hex escapes are split because a following a, b or c
  // would otherwise be read as another hex digit.
  const char* const names[] = {"x1.test",  "Mixed-Case.Example.COM", "a b~{}|@[]`", "",
                               "\x7F" "abc", "caf\xC3\xA9.test",       "\x01" "Ab.test", "z"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    std::string mapped;
    // The expected key is computed by the case map, so the test compares the two routes and not
    // fixed strings.
    ASSERT_EQ(CSCaseMap(name, static_cast<u32>(std::strlen(name)), CS_CASE_UPPER, &mapped), NOERROR);
    char key[64];
    ASDomainKey(name, key, sizeof key);
    EXPECT_EQ(std::string(key), mapped);
  }
  char small[4];
  // The size counts the terminator, so four bytes keep the first three letters.
  ASDomainKey("abcdef", small, sizeof small);
  EXPECT_STREQ(small, "ABC");
}
