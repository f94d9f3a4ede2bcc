// Translation of platform and Internet addresses into RFC 822, and routing of outbound
// recipients with their next hops, over a names.qdb written by `qdb import`.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "address/asparse.h"
#include "address/asroute.h"
#include "platform/env/env.h"
#include "platform/router/router.h"
#include "platform/view/view.h"
#include "tests/helpers/peer.h"

namespace {

namespace fs = std::filesystem;

// This server Hub01 in domain Kestrel; OrgMail is another platform domain of the site,
// reached through Spoke; Internet mail goes through the foreign SMTP domain "Internet" to
// the relay of the connection to InternetGW, except the domains of "Direct", which this
// server sends itself.
constexpr const char* kDirectory = R"(
Form: Server
Type: Server
ServerName: CN=Hub01/O=Kestrel
Domain: Kestrel
SMTPFullHostDomain: hub01.kestrel.example

Form: Server
Type: Server
ServerName: CN=Spoke/O=Kestrel
Domain: OrgMail
SMTPFullHostDomain: spoke.orgmail.example

Form: Domain
DomainType: GlobalDomain
DomainName: Kestrel Global Domain
OtherDomainName:list: Kestrel; KestrelMail

Form: Domain
DomainType: SMTPDomain
DomainName: Internet
NextDomain: InternetGW
ForeignDomainMailServer: CN=Hub01/O=Kestrel
MailFile: smtp.box

Form: Domain
DomainType: SMTPDomain
DomainName: Direct
InternetDomain:list: *.direct.example; direct.example.org
ForeignDomainMailServer: CN=Hub01/O=Kestrel
MailFile: smtp.box

Form: Connection
Source: CN=Hub01/O=Kestrel
Destination: CN=Relay/O=Partner
DestinationDomain: InternetGW
ConnectionType: 4
Enabled: 1
PhoneNumber: 192.0.2.25

Form: Connection
Source: CN=Hub01/O=Kestrel
Destination: CN=Spoke/O=Kestrel
DestinationDomain: OrgMail
ConnectionType: 4
Enabled: 0
PhoneNumber: 198.51.100.7

Form: Connection
Source: CN=Hub01/O=Kestrel
Destination: CN=Spoke/O=Kestrel
DestinationDomain: OrgMail
ConnectionType: 4
Enabled: 1
PhoneNumber: smtp.orgmail.example

Form: Person
Type: Person
FullName:list: CN=Ann Lee/O=Kestrel; Ann Lee
ShortName:list: alee; ann.lee@kestrel.example
MailDomain: Kestrel
MailServer: CN=Hub01/O=Kestrel
MailFile: mail/alee.qdb
MessageStorage:number: 1

Form: Person
Type: Person
FullName:list: CN=Jos)"
                                  "\xC3\xA9"
                                  R"( Ruiz/O=Kestrel
ShortName: jruiz
MailDomain: Kestrel
MailServer: CN=Hub01/O=Kestrel
MailFile: mail/jruiz.qdb
)";

// Options of one translation case, as the record and quillon.ini give them.
struct Options {
  // The defaults give the shape common.name@suffix: blanks become dots, one platform domain may be
  // named right of the '@', and no phrase is added.
  i32 localPart = 1;  // SMTPLocalPart: 0 full name, 1 common name, 2 short name
  i32 included = 1;   // SMTPQuillonDomainIncluded: 0 none, 1 one, 99 all
  i32 pos = 2;        // SMTPQuillonDomainPos: 1 left of '@', 2 right
  i32 format = 1;     // SMTP822Format: 2 phrase form
  i32 addrLookup = 0;
  char space = '.';
  // Lines for the [Quillon] section. The value does not matter: SMTP_EXPANDDOMAINSOFF=0 still
  // turns expansion off.
  const char* ini = "";  // presence switches
};

// Gives each test its own temporary folder with a freshly imported names.qdb, and the environment,
// configuration and router started over it. A test can call Configure again while router_ and db_
// stay open.
class AsRouteTest : public ::testing::Test {
 public:
  // The order matters: names.qdb has to be imported and the environment started by Configure
  // before ASSMTPInit opens the router and the database.
  void SetUp() override {
    dir_ = MakeTempDir("asroute");
    ASSERT_FALSE(dir_.empty());
    old_cwd_ = fs::current_path();
    // A relative file name, such as the bare names.qdb given to ASSMTPInit below, is looked up
    // from the current folder.
    fs::current_path(dir_);
    // The unnamed stream closes at the end of this statement, so the text is written out before
    // qdb reads it.
    std::ofstream(dir_ + "/names.txt") << kDirectory;
    std::string out;
    ASSERT_EQ(RunPeer("qdb", {"import", dir_ + "/names.qdb", dir_ + "/names.txt"}, &out, true), 0)
        << out;
    Configure(Options{});
    ASSERT_EQ(ASSMTPInit("names.qdb", "CN=Hub01/O=Kestrel", "Kestrel", &router_, &db_), NOERROR);
  }
  // Goes from the top layer down: the SMTP part lets go of router and database before the router,
  // view, database and environment layers end.
  void TearDown() override {
    ASSMTPTerm(db_, router_);
    // The hooks belong to no handle, and one test installs QEncode; without the reset it would
    // still encode in the tests after it.
    ASResetParseHooks();
    RTTerm();
    VIEWTerm();
    QDBTerm();
    EnvTerm();
    fs::current_path(old_cwd_);
    RemoveTree(dir_);
  }

  // Rewrites quillon.ini and restarts the environment, then builds the record from defaults plus
  // the options and hands it to ASCfgFromRecord. Calling it again replaces the switches, options
  // and domain list of the case before, so table rows do not depend on their order.
  void Configure(const Options& o, const char* mapped = nullptr) {
    EnvTerm();
    const std::string ini = dir_ + "/quillon.ini";
    std::ofstream(ini) << "[Quillon]\n" << o.ini;
    ASSERT_EQ(EnvInit(ini.c_str()), NOERROR);
    MTACFSetDefaults(&cf_);
    std::strcpy(cf_.Domain, "Kestrel");
    std::strcpy(cf_.SMTPFullHostDomain, "hub01.kestrel.example");
    cf_.suffix_count = 1;
    std::strcpy(cf_.SMTPDomainSuffixes[0], "kestrel.example");
    cf_.SMTPLocalPart = o.localPart;
    cf_.SMTPQuillonDomainIncluded = o.included;
    cf_.SMTPQuillonDomainPos = o.pos;
    cf_.SMTP822Format = o.format;
    cf_.SMTPAddrLookup = o.addrLookup;
    cf_.SMTPQuillonDomainSepChar = '%';
    cf_.space_repl_char = o.space;
    cf_.domain_list_count = 0;
    AddDomainEntry("OrgMail", nullptr);
    AddDomainEntry("Gone", "");  // a platform domain mapped to nothing
    if (mapped != nullptr) AddDomainEntry("Mapped", mapped);
    ASSERT_EQ(ASCfgFromRecord(&cf_, "CN=Hub01/O=Kestrel", 0), NOERROR);
  }
  // A null right leaves right_length and has_separator at the zeros of the fresh entry. An empty
  // one has length 0 too, so has_separator alone tells "no mapping" (OrgMail keeps its name) from
  // "mapped to nothing" (Gone drops out).
  void AddDomainEntry(const char* left, const char* right) {
    MTACFDOMAINENTRY& e = cf_.domain_list[cf_.domain_list_count++];
    e = MTACFDOMAINENTRY{};
    std::strcpy(e.left, left);
    e.left_length = static_cast<i16>(std::strlen(left));
    if (right != nullptr) {
      std::strcpy(e.right, right);
      e.right_length = static_cast<i16>(std::strlen(right));
      e.has_separator = 1;
    }
  }

  std::string dir_;
  fs::path old_cwd_;
  MTACFDATA cf_{};
  RTRouter router_ = RT_NONE;
  QDBDatabase db_ = QDB_NONE;
};

enum class Entry { Originator, Header, Convert };

struct XlatCase {
  const char* name;
  Options options;
  Entry entry;
  const char* address;
  QSTATUS status;
  const char* want;
};

QSTATUS Translate(Entry entry, const char* address, char* out, std::size_t outsize) {
  switch (entry) {
    case Entry::Originator:
      return ASRouteSMTPOutbOriginator(address, nullptr, nullptr, out, outsize);
    case Entry::Header:
      return ASRouteSMTPOutbHeaderOriginator(address, nullptr, nullptr, out, outsize);
    case Entry::Convert:
      return ASConvertAddressTo822(address, nullptr, 0, 1, out, outsize);
  }
  return ERR_AS_MISC;
}

// Configures anew for each row through the member pointer, with Mapped set to orgmail.example,
// then translates. The expectations are not fatal, so a failing row does not hide the others.
void RunCases(AsRouteTest* t, const XlatCase* cases, std::size_t count,
              void (AsRouteTest::*configure)(const Options&, const char*)) {
  for (std::size_t i = 0; i < count; ++i) {
    const XlatCase& c = cases[i];
    SCOPED_TRACE(c.name);
    (t->*configure)(c.options, "orgmail.example");
    // The junk shows whether a failing call really empties the buffer, since such rows want an
    // empty text.
    char out[AS_ADDRESS_SIZE] = "junk";
    EXPECT_EQ(Translate(c.entry, c.address, out, sizeof out), c.status);
    EXPECT_STREQ(out, c.want);
  }
}

Options Opt(i32 local_part, i32 included, i32 pos, i32 format) {
  Options o;
  o.localPart = local_part;
  o.included = included;
  o.pos = pos;
  o.format = format;
  return o;
}

TEST_F(AsRouteTest, PlatformNamesTakeTheShapesTheOptionsGive) {
  const Options common = Opt(1, 1, 2, 1);
  Options keep1 = Opt(1, 1, 2, 1);
  // Without this switch the own domain is left out of the count of one; with it the address ends
  // in Kestrel.kestrel.example.
  keep1.ini = "SMTP_KEEP1MEANS1=1\n";
  Options underscore = common;
  underscore.space = '_';
  Options lookup = common;
  // The person's second ShortName is an Internet address, so it is returned as it stands, in lower
  // case, instead of one built from the common name.
  lookup.addrLookup = 1;
  // With one domain included, OrgMail lands in front of the suffix on the right or behind '%' on
  // the left; 99 takes OrgMail and Far in their order. A name is quoted, and keeps its blanks,
  // where replacing them would spoil the local part: A. Lee would turn into A..Lee, with an empty
  // word between the dots. Inside the quotes, a quote or backslash gets a backslash in front.
  const XlatCase cases[] = {
      {"common name", common, Entry::Originator, "CN=Ann Lee/O=Kestrel", 0,
       "Ann.Lee@kestrel.example"},
      {"short name from the directory", Opt(2, 1, 2, 1), Entry::Originator,
       "CN=Ann Lee/O=Kestrel", 0, "alee@kestrel.example"},
      {"full name abbreviated", Opt(0, 1, 2, 1), Entry::Originator, "CN=Ann Lee/O=Kestrel", 0,
       "Ann.Lee/Kestrel@kestrel.example"},
      {"Internet address of the person", lookup, Entry::Originator, "CN=Ann Lee/O=Kestrel", 0,
       "ann.lee@kestrel.example"},
      {"phrase form for headers", Opt(1, 1, 2, 2), Entry::Header, "CN=Ann Lee/O=Kestrel", 0,
       "\"Ann Lee\" <Ann.Lee@kestrel.example>"},
      {"envelope never has the phrase form", Opt(1, 1, 2, 2), Entry::Originator,
       "CN=Ann Lee/O=Kestrel", 0, "Ann.Lee@kestrel.example"},
      {"space replaced by underscore", underscore, Entry::Originator, "CN=Ann Lee/O=Kestrel", 0,
       "Ann_Lee@kestrel.example"},
      {"domain right of '@'", Opt(1, 1, 2, 1), Entry::Convert, "Ann Lee @ OrgMail", 0,
       "Ann.Lee@OrgMail.kestrel.example"},
      {"domain left of '@'", Opt(1, 1, 1, 1), Entry::Convert, "Ann Lee @ OrgMail", 0,
       "Ann.Lee%OrgMail@kestrel.example"},
      {"domain left with the phrase", Opt(1, 1, 1, 2), Entry::Header, "Ann Lee @ OrgMail", 0,
       "\"Ann Lee\" <Ann.Lee%OrgMail@kestrel.example>"},
      {"domain not included", Opt(1, 0, 2, 1), Entry::Convert, "Ann Lee @ OrgMail", 0,
       "Ann.Lee@kestrel.example"},
      {"all domains, right", Opt(1, 99, 2, 1), Entry::Convert, "Ann Lee @ OrgMail @ Far", 0,
       "Ann.Lee@OrgMail.Far.kestrel.example"},
      {"all domains, left", Opt(1, 99, 1, 1), Entry::Convert, "Ann Lee @ OrgMail @ Far", 0,
       "Ann.Lee%OrgMail%Far@kestrel.example"},
      {"own domain is not included", Opt(1, 1, 2, 1), Entry::Convert, "Ann Lee @ Kestrel", 0,
       "Ann.Lee@kestrel.example"},
      {"keep1means1 keeps the own domain", keep1, Entry::Convert, "Ann Lee", 0,
       "Ann.Lee@Kestrel.kestrel.example"},
      {"mapped to nothing is dropped", Opt(1, 1, 2, 1), Entry::Convert, "Ann Lee @ Gone", 0,
       "Ann.Lee@kestrel.example"},
      {"mapped domain", Opt(1, 1, 1, 1), Entry::Convert, "Ann Lee @ Mapped", 0,
       "Ann.Lee%orgmail.example@kestrel.example"},
      {"ends with a dot: quoted", common, Entry::Convert, "Ann Lee.", 0,
       "\"Ann Lee.\"@kestrel.example"},
      {"dot and blank: quoted", common, Entry::Convert, "A. Lee", 0,
       "\"A. Lee\"@kestrel.example"},
      {"a special: quoted", common, Entry::Convert, "Lee, Ann", 0,
       "\"Lee, Ann\"@kestrel.example"},
      {"quotes and backslashes escaped", common, Entry::Convert, "Ann \"Q\" Lee\\", 0,
       "\"Ann \\\"Q\\\" Lee\\\\\"@kestrel.example"},
      {"redundant quotes dropped", common, Entry::Convert, "\"a/b\"", 0, "a/b@kestrel.example"},
      {"comments go behind the address", common, Entry::Convert, "Ann Lee (sales)", 0,
       "Ann.Lee@kestrel.example (sales)"},
      {"empty", common, Entry::Convert, "", ERR_AS_ADDRESS, ""},
      {"blanks only", common, Entry::Convert, "   ", ERR_AS_ADDRESS, ""},
  };
  RunCases(this, cases, std::size(cases), &AsRouteTest::Configure);
}

TEST_F(AsRouteTest, InternetAddressesPassThroughRebuilt) {
  const Options o = Opt(1, 1, 2, 2);
  // The envelope keeps just local part and domain, while the header and conversion rows keep
  // phrase and comments. A suffix is not added, because the address already has an Internet
  // domain. Blanks turn into dots in the local part but not in a phrase.
  const XlatCase cases[] = {
      {"rebuilt with phrase", o, Entry::Header, "Joe Public <joe@example.net>", 0,
       "Joe Public <joe@example.net>"},
      {"envelope: local part and domain", o, Entry::Originator, "Joe Public <joe@example.net>",
       0, "joe@example.net"},
      {"comment kept", o, Entry::Header, "joe@example.net (Joe)", 0, "joe@example.net (Joe)"},
      {"platform domains after the Internet one are cut", o, Entry::Convert,
       "joe@example.net @ Internet", 0, "joe@example.net"},
      {"blanks of the local part replaced", o, Entry::Convert, "joe public@example.net", 0,
       "joe.public@example.net"},
      {"phrase keeps its blanks", o, Entry::Convert, "Joe Q <joe@example.net>", 0,
       "Joe Q <joe@example.net>"},
      {"comment before '@' moved behind", o, Entry::Convert, "(Joe) joe@example.net", 0,
       "joe@example.net (Joe)"},
      {"not an address", o, Entry::Convert, "joe@example.net>", ERR_AS_PARSE, ""},
      {"non-ASCII domain", o, Entry::Convert, "joe@exa\xC3\xA9mple.net", ERR_AS_NON_ASCII, ""},
  };
  RunCases(this, cases, std::size(cases), &AsRouteTest::Configure);
}

// A stand-in for the language library's header encoding: non-ASCII bytes as Q words.
int QEncode(MTAI18NSESSION*, const char* text, char* out, std::size_t outsize) {
  // Pure ASCII is returned unchanged; otherwise the whole text becomes one encoded word, with
  // blanks as '_' and each byte from 0x80 up as '=' and two hex digits: 0xC3 0xAB gives =C3=AB.
  // Other ASCII characters are copied as they are, which is enough for the names used here.
  std::string r;
  bool plain = true;
  // The cast matters: where char is signed, bytes from 0x80 up would be negative and pass as
  // ASCII.
  for (const char* p = text; *p != '\0'; ++p) plain = plain && static_cast<unsigned char>(*p) < 0x80;
  if (plain) {
    r = text;
  } else {
    r = "=?utf-8?q?";
    for (const char* p = text; *p != '\0'; ++p) {
      const auto b = static_cast<unsigned char>(*p);
      char hex[4];
      std::snprintf(hex, sizeof hex, "=%02X", b);
      r += b >= 0x80 ? std::string(hex) : std::string(1, *p == ' ' ? '_' : *p);
    }
    r += "?=";
  }
  // A result of n characters needs n + 1 places for the terminator. Failure is a nonzero return,
  // with out left unwritten.
  if (r.size() >= outsize) return 1;
  std::memcpy(out, r.c_str(), r.size() + 1);
  return 0;
}

TEST_F(AsRouteTest, NonAsciiNamesNeedTheI18nSwitch) {
  Options off = Opt(1, 1, 2, 1);
  Options on = off;
  on.ini = "SMTP_I18N_PHRASE=1\n";
  // The last name has no person entry, so there is no short name to fall back on, and without an
  // encoder the call still fails.
  const XlatCase cases[] = {
      {"switch off", off, Entry::Originator, "CN=Jos\xC3\xA9 Ruiz/O=Kestrel", ERR_AS_NON_ASCII,
       ""},
      // The second pass takes the short name and shows the name as the phrase.
      {"switch on: short name", on, Entry::Header, "CN=Jos\xC3\xA9 Ruiz/O=Kestrel", 0,
       "\"Jos\xC3\xA9 Ruiz\" <jruiz@kestrel.example>"},
      {"switch on, no entry, no encoder", on, Entry::Header, "CN=Zo\xC3\xAB X/O=Kestrel",
       ERR_AS_NON_ASCII, ""},
  };
  RunCases(this, cases, std::size(cases), &AsRouteTest::Configure);

  ASSetEncodeTextHook(QEncode);
  // The same switch and the same unlisted name as in the last row, so it is the hook that turns
  // ERR_AS_NON_ASCII into success, with the encoded name as local part.
  Configure(on);
  char out[AS_ADDRESS_SIZE];
  EXPECT_EQ(ASRouteSMTPOutbHeaderOriginator("CN=Zo\xC3\xAB X/O=Kestrel", nullptr, nullptr, out,
                                            sizeof out),
            NOERROR);
  EXPECT_STREQ(out, "=?utf-8?q?Zo=C3=AB_X?=@kestrel.example");
}

TEST_F(AsRouteTest, ResultsMustFitTheirBuffers) {
  // The full result needs 23 characters and a terminator. No cut address may be left behind, so
  // the buffer has to be empty after the failure.
  char small[12];
  EXPECT_EQ(ASRouteSMTPOutbOriginator("CN=Ann Lee/O=Kestrel", nullptr, nullptr, small,
                                      sizeof small),
            ERR_AS_ADDRESS);
  EXPECT_STREQ(small, "");
  const std::string longest(AS_ADDRESS_MAX + 1, 'a');
  char out[AS_ADDRESS_SIZE];
  EXPECT_EQ(ASRouteSMTPOutbOriginator(longest.c_str(), nullptr, nullptr, out, sizeof out),
            ERR_AS_ADDRESS);
  EXPECT_EQ(ASRouteSMTPOutbOriginator(nullptr, nullptr, nullptr, out, sizeof out), ERR_AS_MISC);
}

TEST(AsText, TextOperations) {
  struct Case {
    QSTATUS (*op)(const char*, char*, std::size_t);
    const char* in;
    const char* out;
  };
  // Stripping removes a comment but keeps the blanks on both sides of it, hence the two blanks
  // before '@'; the ends are trimmed. The two blanking functions write one blank for each
  // character, so length and offsets stay: a(x)b becomes a, three blanks and b. Parentheses in
  // quotes or behind a backslash start no comment.
  const Case cases[] = {
      {ASCompressSpaces, "  Ann \t Lee  @  OrgMail ", "Ann Lee@OrgMail"},
      {ASCompressSpaces, "a @ b @ c", "a@b@c"},
      {ASStripComments, " a (x (y) z) @b (c) ", "a  @b"},
      {ASStripComments, "\"(q)\" a\\(b", "\"(q)\" a\\(b"},
      {ASBlankComments, "a(x)b\"(q)\"", "a   b\"(q)\""},
      {ASBlankOutsideComments, "a(x)b (y)", " (x)  (y)"},
  };
  for (const Case& c : cases) {
    char out[64];
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.op(c.in, out, sizeof out), NOERROR);
    EXPECT_STREQ(out, c.out);
  }
  char out[64];
  EXPECT_EQ(ASReplaceCharOutsideQuotes("a b \"c d\" e", ' ', '.', out, sizeof out), NOERROR);
  EXPECT_STREQ(out, "a.b.\"c d\".e");
  EXPECT_EQ(ASCompressSpaces(nullptr, out, sizeof out), ERR_AS_MISC);
  char tiny[4];
  EXPECT_EQ(ASCompressSpaces("abcdef", tiny, sizeof tiny), ERR_AS_ADDRESS);

  struct Probe {
    const char* text;
    bool dotted, route;
    // An int and not a bool, because the function returns an error status for null besides 1 and
    // 0.
    int printable;
  };
  // A dotted domain needs a character on both sides of a dot, which a. and .a lack. A route
  // address needs '<' before '>', so >a< does not count. A tab is not printable.
  const Probe probes[] = {
      {"a.b", true, false, 1},     {"a.", false, false, 1},  {".a", false, false, 1},
      {"x a.b y", true, false, 1}, {"<a@b>", false, true, 1}, {">a<", false, false, 1},
      {"a\tb", false, false, 0},   {"\xC3\xA9.b", true, false, 0},
  };
  for (const Probe& t : probes) {
    SCOPED_TRACE(t.text);
    EXPECT_EQ(ASIsDottedDomain(t.text), t.dotted);
    EXPECT_EQ(ASHasRouteAddr(t.text), t.route);
    EXPECT_EQ(ASIsPrintableASCII(t.text), t.printable);
  }
  EXPECT_EQ(ASIsPrintableASCII(nullptr), ERR_AS_MISC);
}

TEST_F(AsRouteTest, DomainNameTableGivesCanonicalNames) {
  struct Want {
    const char* name;
    const char* canonical;
    i32 flag;
  };
  // Kestrel and KestrelMail stand in the OtherDomainName list of the global domain and share one
  // canonical name. OrgMail and Gone come from the configured domain list, and the two foreign
  // SMTP domains appear in capitals.
  const Want wants[] = {
      {"Kestrel", "Kestrel", 1}, {"KestrelMail", "Kestrel", 1}, {"OrgMail", "OrgMail", 0},
      {"Gone", "Gone", 0},       {"INTERNET", "INTERNET", 1}, {"DIRECT", "DIRECT", 1},
  };
  const std::vector<ASDOMAINNAME>& table = ASDomainNameTable();
  // Six entries, and six different names found below, mean that nothing else is in the table and
  // no name is listed twice.
  ASSERT_EQ(table.size(), std::size(wants));
  for (const Want& w : wants) {
    SCOPED_TRACE(w.name);
    const auto it = std::find_if(table.begin(), table.end(), [&](const ASDOMAINNAME& e) {
      return std::string(e.name) == w.name;
    });
    ASSERT_NE(it, table.end());
    EXPECT_STREQ(it->canonical, w.canonical);
    EXPECT_EQ(it->flag, w.flag);
    EXPECT_EQ(it->nameLength, std::strlen(w.name));
  }
  // Ending the SMTP part must empty the table. The handles are then set to none, so that TearDown
  // does not release the same ones again.
  ASSMTPTerm(db_, router_);
  router_ = RT_NONE;
  db_ = QDB_NONE;
  EXPECT_TRUE(ASDomainNameTable().empty());
}

// ---- Routing of outbound recipients ----------------------------------------------------

struct RouteCase {
  const char* name;
  const char* ini;
  const char* address;
  QSTATUS status;
  const char* rfc822;
  const char* server;
  // 1 for Hub01 and Spoke, which have Server entries in kDirectory, and 0 for Relay, which has
  // none.
  i32 isServer;
  i32 connectionKind;
  const char* connection;
};

TEST_F(AsRouteTest, RecipientsRouteWithTheirNextHops) {
  // The domain of the first row matches no InternetDomain of Direct, so Internet takes it; its
  // NextDomain, InternetGW, leads to the connection to Relay, whose PhoneNumber is the address to
  // connect to. Letter case does not matter in the match with Direct, yet the address keeps the
  // case it came with. For OrgMail the first connection has Enabled 0, so the host name of the
  // second is returned.
  const RouteCase cases[] = {
      // The foreign SMTP domain carries the Internet domain to the relay of InternetGW.
      {"Internet recipient", "", "joe@example.net", 0, "joe@example.net", "CN=Relay/O=Partner",
       0, AS_CONN_IPV4, "192.0.2.25"},
      {"route address", "", "Joe <@r1:joe@example.net>", 0, "joe@example.net",
       "CN=Relay/O=Partner", 0, AS_CONN_IPV4, "192.0.2.25"},
      {"comments and blanks", "", " joe (x) @ example.net ", 0, "joe@example.net",
       "CN=Relay/O=Partner", 0, AS_CONN_IPV4, "192.0.2.25"},
      // A foreign domain without a next domain hands its Internet domains to this server.
      {"carried by this MTA", "", "joe@mx.direct.example", 0, "joe@mx.direct.example",
       "CN=Hub01/O=Kestrel", 1, AS_CONN_NONE, ""},
      {"carried by this MTA, exact", "", "joe@Direct.Example.Org", 0, "joe@Direct.Example.Org",
       "CN=Hub01/O=Kestrel", 1, AS_CONN_NONE, ""},
      {"not carried by the pattern", "", "joe@direct.example.net", 0,
       "joe@direct.example.net", "CN=Relay/O=Partner", 0, AS_CONN_IPV4, "192.0.2.25"},
      {"foreign domain served here comes off", "", "joe@example.net @ Internet", 0,
       "joe@example.net", "CN=Relay/O=Partner", 0, AS_CONN_IPV4, "192.0.2.25"},
      // The served domain comes off; the disabled connection to Spoke is passed over.
      {"served domain dropped", "", "joe @ OrgMail @ Kestrel", 0, "joe@OrgMail.kestrel.example",
       "CN=Spoke/O=Kestrel", 1, AS_CONN_HOST, "smtp.orgmail.example"},
      {"expansion off", "SMTP_EXPANDDOMAINSOFF=0\n", "joe @ OrgMail", 0,
       "joe%OrgMail@kestrel.example", "CN=Spoke/O=Kestrel", 1, AS_CONN_HOST,
       "smtp.orgmail.example"},
      {"local person", "", "Ann Lee", 0, "Ann.Lee@kestrel.example", "CN=Hub01/O=Kestrel", 1,
       AS_CONN_NONE, ""},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.ini = c.ini;
    Configure(o);
    ASRECIPROUTE r;
    EXPECT_EQ(ASRouteSMTPOutbRecipient(router_, db_, "Kestrel", c.address, &r), c.status)
        << r.errorText;
    EXPECT_STREQ(r.address, c.rfc822);
    EXPECT_STREQ(r.nextHopServer, c.server);
    EXPECT_EQ(r.isServer, c.isServer);
    EXPECT_EQ(r.connectionKind, c.connectionKind);
    EXPECT_STREQ(r.connectionAddress, c.connection);
    EXPECT_EQ(r.routerStatus, NOERROR);
  }
}

TEST_F(AsRouteTest, UnroutableRecipientsFailWithTheRouterStatus) {
  struct Case {
    const char* address;
    QSTATUS status;
    QSTATUS router;
  };
  const std::string longest(AS_ADDRESS_MAX + 1, 'a');
  // The first two rows get as far as the router and carry its status beside the general
  // ERR_AS_ADDRESS: Nowhere is a domain without a connection, and the second address is a name
  // without a person entry. The other three fail on their text alone, so routerStatus stays
  // NOERROR.
  const Case cases[] = {
      {"joe@Nowhere", ERR_AS_ADDRESS, ERR_ROUTER_NO_ROUTE},
      {"Nobody Known", ERR_AS_ADDRESS, ERR_ROUTER_NOT_LISTED},
      {"<joe@example.net", ERR_AS_PARSE, NOERROR},
      {"<joe@ex\xC3\xA9.net>", ERR_AS_NON_ASCII, NOERROR},
      {longest.c_str(), ERR_AS_ADDRESS, NOERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address).substr(0, 40));
    ASRECIPROUTE r;
    EXPECT_EQ(ASRouteSMTPOutbRecipient(router_, db_, "Kestrel", c.address, &r), c.status);
    EXPECT_EQ(r.routerStatus, c.router);
    EXPECT_STREQ(r.address, "");
  }
  ASRECIPROUTE r;
  ASRouteSMTPOutbRecipient(router_, db_, "Kestrel", "joe@Nowhere", &r);
  EXPECT_NE(std::string(r.errorText).find("Nowhere"), std::string::npos) << r.errorText;
}

// The router keeps the hops it answered, failures too; a store into names.qdb by another
// handle (as by another process) reaches the next lookup.
TEST_F(AsRouteTest, HopsFollowTheDirectoryAsItChanges) {
  RTHOP hop;
  // These two lookups give the router a failure and a hop to keep before the directory changes.
  ASSERT_EQ(RTFindDomainHop(router_, "Kestrel", "Nowhere", &hop), ERR_ROUTER_NO_ROUTE);
  ASSERT_EQ(RTFindDomainHop(router_, "Kestrel", "Internet", &hop), NOERROR);
  EXPECT_STREQ(hop.server, "CN=Relay/O=Partner");
  QDBDatabase other = QDB_NONE;
  ASSERT_EQ(QDBDbOpen((dir_ + "/names.qdb").c_str(), &other), NOERROR);
  QDBNote note = 0;
  ASSERT_EQ(QDBNoteCreate(other, &note), NOERROR);
  // Only the first pair spells out its type; the element type of the list is deduced from it, and
  // the other pairs are built to match.
  for (const auto& [name, value] :
       {std::pair<const char*, std::string>{"Form", "Connection"},
        {"Source", "CN=Hub01/O=Kestrel"}, {"Destination", "CN=Far/O=Kestrel"},
        {"DestinationDomain", "Nowhere"}, {"ConnectionType", "4"}, {"Enabled", "1"}}) {
    ASSERT_EQ(QDBItemSetText(note, name, value.data(), static_cast<u32>(value.size())), NOERROR);
  }
  ASSERT_EQ(QDBNoteUpdate(note, 0), NOERROR);
  QDBNoteClose(note);
  QDBDbClose(other);
  // Asked in another letter case: the failure kept for Nowhere must not answer, and the domain
  // must match regardless of case.
  ASSERT_EQ(RTFindDomainHop(router_, "Kestrel", "nowhere", &hop), NOERROR);
  EXPECT_STREQ(hop.server, "CN=Far/O=Kestrel");
  ASSERT_EQ(RTFindDomainHop(router_, "Kestrel", "INTERNET", &hop), NOERROR);
  EXPECT_STREQ(hop.server, "CN=Relay/O=Partner");
}

TEST_F(AsRouteTest, OwnWalkOnlyWithItsSwitch) {
  // A ':' path is the own walk's form: the router's name lookup does not know it.
  ASNEXTHOP hop;
  EXPECT_EQ(ASFindNextHop(router_, "Kestrel", "joe@Kestrel:OrgMail", &hop),
            ERR_ROUTER_NO_ROUTE);
  // Ended here and started again after Configure, so that the switch is in place when ASSMTPInit
  // runs.
  ASSMTPTerm(db_, router_);
  Options o;
  // Its presence turns the own walk on; the 0 has no say.
  o.ini = "GNMTA_OURMAILFINDNEXTHOP=0\n";
  Configure(o);
  // The directory's name as some callers write it.
  ASSERT_EQ(ASSMTPInit("NAMES.QDB", "CN=Hub01/O=Kestrel", "Kestrel", &router_, &db_), NOERROR);
  // The path leads from Kestrel to OrgMail, and the enabled connection to OrgMail names Spoke.
  EXPECT_EQ(ASFindNextHop(router_, "Kestrel", "joe@Kestrel:OrgMail", &hop), NOERROR)
      << hop.errorText;
  EXPECT_EQ(hop.kind, 1);
  EXPECT_STREQ(hop.server, "CN=Spoke/O=Kestrel");
  EXPECT_EQ(ASFindNextHop(router_, "Kestrel", "joe@Nowhere", &hop), ERR_ROUTER_NO_ROUTE);
  EXPECT_NE(std::string(hop.errorText).find("Nowhere"), std::string::npos) << hop.errorText;
}

}  // namespace

// Under a hold of the directory's time the router answers from what the hold read; a store
// made meanwhile (by another handle, as by another process) is seen once the hold is
// released, and a store before a hold is seen under it.
TEST_F(AsRouteTest, AHeldDirectoryIsReadOnceAndItsChangesAreSeenAfterTheHold) {
  // Stores a Connection from Hub01 through a second handle that is opened and closed within the
  // call, so db_ takes no part in the change. A failed ASSERT in here leaves just the lambda, and
  // the test goes on.
  auto add_connection = [&](const char* domain, const char* destination) {
    QDBDatabase other = QDB_NONE;
    ASSERT_EQ(QDBDbOpen((dir_ + "/names.qdb").c_str(), &other), NOERROR);
    QDBNote note = 0;
    ASSERT_EQ(QDBNoteCreate(other, &note), NOERROR);
    for (const auto& [name, value] :
         {std::pair<const char*, std::string>{"Form", "Connection"},
          {"Source", "CN=Hub01/O=Kestrel"}, {"Destination", destination},
          {"DestinationDomain", domain}, {"ConnectionType", "4"}, {"Enabled", "1"}}) {
      ASSERT_EQ(QDBItemSetText(note, name, value.data(), static_cast<u32>(value.size())),
                NOERROR);
    }
    ASSERT_EQ(QDBNoteUpdate(note, 0), NOERROR);
    QDBNoteClose(note);
    QDBDbClose(other);
  };
  RTHOP hop;
  ASSERT_EQ(VIEWHoldModifiedTime(db_), NOERROR);
  ASSERT_EQ(VIEWHoldModifiedTime(db_), NOERROR);  // holds nest
  EXPECT_TRUE(VIEWHeldModifiedTime(db_, nullptr));
  ASSERT_EQ(RTFindDomainHop(router_, "Kestrel", "Nowhere", &hop), ERR_ROUTER_NO_ROUTE);
  add_connection("Nowhere", "CN=Far/O=Kestrel");
  // The connection is in the file by now, but the hold keeps the older answer in force.
  EXPECT_EQ(RTFindDomainHop(router_, "Kestrel", "Nowhere", &hop), ERR_ROUTER_NO_ROUTE);
  // This gives back one of two holds, so the time is still held; each hold needs its own release.
  VIEWReleaseModifiedTime(db_);
  EXPECT_TRUE(VIEWHeldModifiedTime(db_, nullptr));
  VIEWReleaseModifiedTime(db_);
  EXPECT_FALSE(VIEWHeldModifiedTime(db_, nullptr));
  ASSERT_EQ(RTFindDomainHop(router_, "Kestrel", "Nowhere", &hop), NOERROR);
  EXPECT_STREQ(hop.server, "CN=Far/O=Kestrel");

  // Now the other order: a failure is kept without a hold, then the store comes, then the hold.
  // The hold must start from the changed directory and not prolong the old answer.
  ASSERT_EQ(RTFindDomainHop(router_, "Kestrel", "Yonder", &hop), ERR_ROUTER_NO_ROUTE);
  add_connection("Yonder", "CN=Near/O=Kestrel");
  ASSERT_EQ(VIEWHoldModifiedTime(db_), NOERROR);
  ASSERT_EQ(RTFindDomainHop(router_, "Kestrel", "Yonder", &hop), NOERROR);
  EXPECT_STREQ(hop.server, "CN=Near/O=Kestrel");
  // Leaves no hold open when TearDown closes the database.
  VIEWReleaseModifiedTime(db_);
}
