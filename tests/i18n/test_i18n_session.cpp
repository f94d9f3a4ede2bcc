// Language sessions: open, configuration, queries, the language list and the load sequence.
#include <cstring>
#include <string>

#include "tests/i18n/test_i18n_fixture.h"

namespace {

int CountContaining(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (const auto& l : lines) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

TEST_F(I18nTest, OpenConfigureQueryClose) {
  int rc = -1;
  MTAI18NSESSION* s = OpenWith(nullptr, &rc);
  EXPECT_EQ(rc, MTAi18nE_Success);
  EXPECT_EQ(LoadedCodes(s), std::vector<std::string>{"us"});
  EXPECT_NE(s->qmcsStrSession, CS_NO_TABLE);
  EXPECT_NE(s->unicodeStrSession, CS_NO_TABLE);

  MTAI18NCHARSET cs{};
  ASSERT_EQ(MTAi18nQuery(s, "defaultCharset", &cs), MTAi18nE_Success);
  EXPECT_STREQ(cs.name, "US-ASCII");
  EXPECT_EQ(cs.platformCharsetId, 31);
  char id[3] = {};
  ASSERT_EQ(MTAi18nQuery(s, "CountryID", id), MTAi18nE_Success);
  EXPECT_STREQ(id, "US");
  ASSERT_EQ(MTAi18nQuery(s, "languageid", id), MTAi18nE_Success);
  EXPECT_STREQ(id, "en");
  i32 code = 0;
  ASSERT_EQ(MTAi18nQuery(s, "CountryCode", &code), MTAi18nE_Success);
  EXPECT_EQ(code, 1);

  // A query the language cannot answer says so instead of leaving the output unset.
  i32 fold = -7;
  EXPECT_EQ(MTAi18nQuery(s, "forceFoldLines", &fold), MTAi18nE_UnsupportedItem);
  EXPECT_EQ(fold, -7);
  EXPECT_EQ(MTAi18nQuery(s, "noSuchThing", &fold), MTAi18nE_UnsupportedItem);
  EXPECT_EQ(MTAi18nQuery(s, ":jp", &fold), MTAi18nE_InvVarName);

  CloseSession();
  // A closed or foreign handle is refused by every operation.
  EXPECT_EQ(MTAi18nConfig(s, "bodyFoldColumn", "80"), MTAi18nE_InvSession);
  EXPECT_EQ(MTAi18nQuery(s, "defaultCharset", &cs), MTAi18nE_InvSession);
  EXPECT_EQ(MTAi18nClose(s), MTAi18nE_InvSession);
  MTAI18NSESSION fake{};
  std::strcpy(fake.version, MTAI18N_VERSION);
  EXPECT_EQ(MTAi18nConfig(&fake, "bodyFoldColumn", "80"), MTAi18nE_InvSession);
  EXPECT_EQ(MTAi18nClose(nullptr), MTAi18nE_InvSession);
}

TEST_F(I18nTest, SessionParameters) {
  MTAI18NSESSION* s = Open();
  EXPECT_EQ(s->headerFoldColumn, 75);
  EXPECT_EQ(s->headerResetColumn, 8);
  EXPECT_STREQ(s->headerLineDelimiter, "\r\n\t");
  EXPECT_EQ(s->outboundBodyFragments, 128);
  const struct {
    const char* name;
    const char* value;
    int rc;
  } cases[] = {
      {"headerResetColumn", "41", MTAi18nE_InvArgument},
      {"headerResetColumn", "0", MTAi18nE_InvArgument},
      {"HEADERRESETCOLUMN", "40", MTAi18nE_Success},
      {"headerFoldColumn", "9", MTAi18nE_InvArgument},
      {"headerFoldColumn", "10", MTAi18nE_Success},
      {"bodyFoldColumn", "x", MTAi18nE_InvArgument},
      {"bodyLineDelimiter", "", MTAi18nE_InvArgument},
      {"bodyLineDelimiter", "0123456789abcdef", MTAi18nE_InvArgument},
      {"headerLineDelimiter", "\r\n ", MTAi18nE_Success},
      {"outboundBodyFragments", "12x", MTAi18nE_Success},
      {"noSuchParameter", "1", MTAi18nE_InvVarName},
      {":xx:defaultCharset", "US-ASCII", MTAi18nE_LangNotLoaded},  // no language yet
      {":xx:defaultCharset", nullptr, MTAi18nE_Success},           // nothing to set
      {":noclose", "1", MTAi18nE_InvVarName},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MTAi18nConfig(s, c.name, c.value), c.rc) << c.name << "=" << (c.value ? c.value : "");
  }
  EXPECT_EQ(s->headerResetColumn, 40);
  EXPECT_EQ(s->headerFoldColumn, 10);
  EXPECT_STREQ(s->headerLineDelimiter, "\r\n ");
  EXPECT_EQ(s->outboundBodyFragments, 12);
  i32 off = 0;
  EXPECT_EQ(MTAi18nConfig(s, "charsetAutoDetect", &off), MTAi18nE_Success);
  EXPECT_EQ(s->charsetAutoDetect, 0);
  // Before any language is loaded, session-wide queries have nobody to ask.
  MTAI18NCHARSET cs{};
  EXPECT_EQ(MTAi18nQuery(s, "defaultCharset", &cs), MTAi18nE_LangNotLoaded);
}

TEST_F(I18nTest, PerLanguageProperties) {
  MTAI18NSESSION* s = OpenWith(nullptr);
  ASSERT_EQ(MTAi18nConfig(s, ":us:defaultHeaderCharset", "ascii-hdr"), MTAi18nE_Success);
  MTAI18NCHARSET cs{};
  ASSERT_EQ(MTAi18nQuery(s, ":US:defaultHeaderCharset", &cs), MTAi18nE_Success);
  EXPECT_STREQ(cs.name, "ascii-hdr");  // an alias of US-ASCII (its id is 31)
  EXPECT_EQ(cs.platformCharsetId, 31);
  ASSERT_EQ(MTAi18nQuery(s, ":us:defaultCharset", &cs), MTAi18nE_Success);
  EXPECT_STREQ(cs.name, "US-ASCII");  // the body default is unchanged
  EXPECT_EQ(MTAi18nConfig(s, ":xx:defaultCharset", "US-ASCII"), MTAi18nE_LangNotLoaded);
  EXPECT_EQ(MTAi18nQuery(s, ":us:forceFoldLines", &cs), MTAi18nE_UnsupportedItem);
  EXPECT_EQ(MTAi18nConfig(s, ":us:noSuchProperty", "1"), MTAi18nE_UnsupportedItem);
  const i32 qp = MTAI18N_HEADER_Q;
  ASSERT_EQ(MTAi18nConfig(s, ":us:headerEncoding", &qp), MTAi18nE_Success);
  ASSERT_EQ(MTAi18nQuery(s, ":us:defaultCharset", &cs), MTAi18nE_Success);
  EXPECT_EQ(cs.headerEncoding, MTAI18N_HEADER_Q);
}

TEST_F(I18nTest, LanguageListSyntax) {
  struct Expect {
    const char* name;
    const char* charset;
    i32 body;
    const char* country;
  };
  const struct {
    const char* list;
    int rc;
    std::vector<Expect> entries;
  } cases[] = {
      {"jp, lt/cs=ISO-8859-2/be=qp , cn", 0,
       {{"jp", "", 0, ""}, {"lt", "ISO-8859-2", 3, ""}, {"cn", "", 0, ""}}},
      {"lt / charset = KOI8-R / body=base64 /countryID=RU", 0, {{"lt", "KOI8-R", 2, "RU"}}},
      {"jp/countryID=J", 0, {{"jp", "", 0, ""}}},
      {"jp/foo=bar,cn", 0, {{"jp", "", 0, ""}, {"cn", "", 0, ""}}},
      {"jp/be=zip", 0, {{"jp", "", 0, ""}}},
      {"jp,", 0, {{"jp", "", 0, ""}}},
      {"@mylang", 0, {{"@mylang", "", 0, ""}}},
      {"jp/cs=ABCDEFGHIJKLMNOPQRSTUVWXYZ01234", 0, {{"jp", "", 0, ""}}},  // 31 characters
      {"0123456789abcdef", MTAi18nE_InvChar, {}},
      {",jp", MTAi18nE_InvChar, {}},
      {"j-p", MTAi18nE_InvChar, {}},
      {"a,b,c,d,e,f,g,h,i", MTAi18nE_TooManyLangs, {}},
  };
  for (const auto& c : cases) {
    MTAI18NLANGENTRY entries[8];
    int count = -1;
    ASSERT_EQ(I18nParseLanguageList(c.list, entries, &count), c.rc) << c.list;
    if (c.rc != 0) continue;
    ASSERT_EQ(count, static_cast<int>(c.entries.size())) << c.list;
    for (int i = 0; i < count; ++i) {
      EXPECT_STREQ(entries[i].name, c.entries[i].name) << c.list;
      EXPECT_STREQ(entries[i].defaultCharset, c.entries[i].charset) << c.list;
      EXPECT_EQ(entries[i].bodyEncoding, c.entries[i].body) << c.list;
      EXPECT_STREQ(entries[i].countryID, c.entries[i].country) << c.list;
    }
  }
  // Numbers end at their digits; what follows starts the next entry.
  MTAI18NLANGENTRY entries[8];
  int count = 0;
  ASSERT_EQ(I18nParseLanguageList("jp/countryCode=81x/mac=77", entries, &count), 0);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(entries[0].countryCode, 81);
  EXPECT_STREQ(entries[1].name, "x");
  EXPECT_EQ(entries[1].macCharset, 77);
  // The warnings are printed; the list goes on.
  Console();
  ASSERT_EQ(I18nParseLanguageList("jp/countryID=J/foo=bar/be=zip", entries, &count), 0);
  const auto lines = Console();
  EXPECT_EQ(CountContaining(lines, "Language Parameter countryID invalid"), 1);
  EXPECT_EQ(CountContaining(lines, "invalid parameter specified"), 1);
  EXPECT_EQ(CountContaining(lines, "invalid value specified"), 1);
}

TEST_F(I18nTest, MissingDefaultPluginsAreSkippedWithOneLineEach) {
  Console();
  int rc = -1;
  MTAI18NSESSION* s = OpenWith(nullptr, &rc);
  EXPECT_EQ(rc, MTAi18nE_Success);
  auto lines = Console();
  // The default list names only delivered plug-ins (none is in this test's plug-in directory).
  for (const char* lib : {"xlanglt", "xlangjp", "xlangcn", "xlangtw"}) {
    const std::string line = std::string("DLL '") + lib + "' not found or cannot be loaded";
    EXPECT_EQ(CountContaining(lines, line), 1) << lib;
  }
  EXPECT_EQ(lines.size(), 4u);
  // Configuring again keeps the one built-in language and loads nothing twice.
  EXPECT_EQ(MTAi18nConfig(s, "languages", nullptr), MTAi18nE_Success);
  EXPECT_EQ(MTAi18nConfig(s, "languages", "us, US"), MTAi18nE_Success);
  EXPECT_EQ(LoadedCodes(s), std::vector<std::string>{"us"});
}

TEST_F(I18nTest, AFailingListEntryKeepsWhatWasLoaded) {
  Console();
  int rc = -1;
  MTAI18NSESSION* s = OpenWith("zt, qq, us", &rc);
  EXPECT_EQ(rc, MTAi18nE_Success);  // the string sessions open: slot 0 is still there
  // zt stays; qq fails and ends the list; the built-in language follows.
  EXPECT_EQ((LoadedCodes(s)), (std::vector<std::string>{"zt", "us"}));
  EXPECT_EQ(CountContaining(Console(), "DLL 'xlangqq' not found or cannot be loaded"), 1);
  // zt answers the session-wide queries now.
  MTAI18NCHARSET cs{};
  ASSERT_EQ(MTAi18nQuery(s, "defaultCharset", &cs), MTAi18nE_Success);
  EXPECT_STREQ(cs.name, "x-zt");
  // A list that is wrong as a whole loads nothing.
  EXPECT_EQ(configure(s, "languages", "a,b,c,d,e,f,g,h,i"), MTAi18nE_TooManyLangs);
  EXPECT_EQ(s->languageCount, 2);
  // A list that cannot be parsed still leaves the session usable with the built-in language.
  s = OpenWith(",jp", &rc);
  EXPECT_EQ(rc, MTAi18nE_Success);
  EXPECT_EQ(LoadedCodes(s), std::vector<std::string>{"us"});
}

TEST_F(I18nTest, ListParametersAreAppliedToTheLoadedLanguage) {
  int rc = -1;
  MTAI18NSESSION* s = OpenWith("us/cs=ascii-body/hc=ascii-head/he=qp/countryID=GB", &rc);
  ASSERT_EQ(rc, MTAi18nE_Success);
  MTAI18NCHARSET cs{};
  ASSERT_EQ(MTAi18nQuery(s, "defaultCharset", &cs), MTAi18nE_Success);
  EXPECT_STREQ(cs.name, "ascii-body");
  EXPECT_STREQ(cs.countryID, "GB");
  ASSERT_EQ(MTAi18nQuery(s, ":us:defaultHeaderCharset", &cs), MTAi18nE_Success);
  EXPECT_STREQ(cs.name, "ascii-head");
  EXPECT_EQ(cs.headerEncoding, MTAI18N_HEADER_Q);
  // The country id changed the session's locale, so the string sessions follow it.
  char locale[5];
  ASSERT_EQ(I18nSessionLocale(s, locale), MTAi18nE_Success);
  EXPECT_STREQ(locale, "GBen");
}

}  // namespace
