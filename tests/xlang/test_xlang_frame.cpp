// The frame every plug-in shares: loading, descriptors, charset tables, aliases, properties.
#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mta/xlang/frame/xlang_frame.h"
#include "tests/helpers/peer.h"
#include "tests/xlang/xlang_fixture.h"

namespace {

// What one plug-in must report. The order of charsets matters: each position is the index the
// plug-in must return for that name, and the first entry is its default charset.
struct PluginCase {
  const char* code;
  i32 kind;
  std::vector<std::string> charsets;
  int forceFoldLines;  // the answer, or -1 for "not offered" (15)
};

// Both the loading test and the export test walk this table, so a new row is checked by each. The
// code also builds the library and init names: "jp" gives libxlangjp.so and MTAi18nInit_jp.
const PluginCase kPlugins[] = {
    {"jp", MTAI18N_KIND_LIBRARY, {"ISO-2022-JP", "x-sjis", "x-euc-jp"}, 1},
    {"lt",
     MTAI18N_KIND_RESIDENT,
     {"ISO-8859-1", "ISO-8859-2", "ISO-8859-3", "ISO-8859-4", "ISO-8859-5", "ISO-8859-6",
      "ISO-8859-7", "ISO-8859-8", "ISO-8859-9", "KOI8-R", "Windows-1257"},
     -1},
    {"cn", MTAI18N_KIND_RESIDENT, {"X-GBK"}, 1},
    {"tw", MTAI18N_KIND_RESIDENT, {"big5", "x-euctw"}, 1},
    {"th", MTAI18N_KIND_RESIDENT, {"Windows-874"}, 1},
    {"un", MTAI18N_KIND_LIBRARY, {"unicode-1-1-utf-7"}, -1},
};

// Plug-ins are loaded one at a time and unloaded at the end of each round, so each row is checked
// with only its own language in the session.
TEST_F(XlangTest, EveryDeliveredPluginLoadsWithItsCodeKindAndCharsets) {
  for (const PluginCase& p : kPlugins) {
    SCOPED_TRACE(p.code);
    MTAI18NLANGDESC* d = Load(p.code);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->code, p.code);
    EXPECT_EQ(d->kind, p.kind);
    // Resident plug-ins must hold a library handle too, not only those of the library kind.
    EXPECT_NE(d->libraryHandle, nullptr);
    for (std::size_t i = 0; i < p.charsets.size(); ++i) {
      // Names are found ignoring case and keep their table index.
      std::string upper = p.charsets[i];
      // The cast to unsigned char is needed because toupper is undefined for negative values other
      // than EOF.
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      MTAI18NCHARSET cs{};
      ASSERT_EQ(d->findCharsetByName(d->context, upper.c_str(), &cs), MTAi18nE_Success);
      // The lookup must answer with the table's spelling, not the caller's: asking jp for "X-SJIS"
      // gives "x-sjis" with index 1.
      EXPECT_STREQ(cs.name, p.charsets[i].c_str());
      EXPECT_EQ(cs.index, static_cast<i32>(i));
    }
    MTAI18NCHARSET cs{};
    EXPECT_EQ(d->findCharsetByName(d->context, "no-such-set", &cs), MTAi18nE_UnsupportedCharset);
    ASSERT_EQ(d->getDefaultCharset(d->context, &cs), MTAi18nE_Success);
    EXPECT_STREQ(cs.name, p.charsets[0].c_str());
    i32 fold = 0;
    // The result code is kept because a plug-in without this property must refuse the query, and
    // fold then has no meaning.
    const int rc = d->getProperty(d->context, "forceFoldLines", &fold);
    if (p.forceFoldLines < 0) {
      EXPECT_EQ(rc, MTAi18nE_UnsupportedItem);
    } else {
      EXPECT_EQ(rc, MTAi18nE_Success);
      EXPECT_EQ(fold, p.forceFoldLines);
    }
    EXPECT_EQ(d->getProperty(d->context, "noSuchProperty", &fold), MTAi18nE_UnsupportedItem);
    ASSERT_EQ(I18nUnloadLanguages(session()), MTAi18nE_Success);
  }
}

// Opens each library with dlopen instead of Load, so that init can be called directly with a
// version string of the test's choosing.
TEST_F(XlangTest, EachPluginExportsOnlyItsInitAndRefusesAnotherVersion) {
  for (const PluginCase& p : kPlugins) {
    SCOPED_TRACE(p.code);
    const std::string path = std::string(TEST_BIN_DIR) + "/libxlang" + p.code + ".so";
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    // The init symbol carries the plug-in's code, so a library built under the wrong code fails at
    // the null check below.
    auto init =
        reinterpret_cast<MTAI18NINITFN>(dlsym(lib, (std::string("MTAi18nInit_") + p.code).c_str()));
    ASSERT_NE(init, nullptr);
    // The frame stays private: nothing else is exported.
    EXPECT_EQ(dlsym(lib, "_Z16XLangSetPropertyPvPKcPKv"), nullptr);
    MTAI18NLANGDESC desc;
    // The descriptor is filled with a nonzero pattern so that even a stray write of zeros by a
    // refusing init shows up in the byte check below.
    std::memset(static_cast<void*>(&desc), 0xA5, sizeof desc);
    MTAI18NSERVICES services{};
    // A different version string and a null one must give the same error, and neither call may
    // touch the descriptor.
    EXPECT_EQ(init(nullptr, 0, &desc, &services, "mtai18n0.0 08/17/96"), MTAi18nE_DLLVersion);
    EXPECT_EQ(init(nullptr, 0, &desc, &services, nullptr), MTAi18nE_DLLVersion);
    const auto* raw = reinterpret_cast<const unsigned char*>(&desc);
    for (std::size_t i = 0; i < sizeof desc; ++i) ASSERT_EQ(raw[i], 0xA5) << "byte " << i;
    dlclose(lib);
  }
}

TEST_F(XlangTest, AliasVariablesAddCopiesOfTheirCharset) {
  // The aliases are configured before the plug-ins are loaded. The lists mix commas, blanks and a
  // leading tab as separators, and the JP entries X-SJIS and X-EUCJP must reach table entries 1
  // and 2.
  Start(
      "SMTP_JP_X-SJIS=Shift_JIS, sjis ,x-sjis\n"
      "SMTP_JP_ISO-2022-JP=csISO2022JP;junk, never\n"
      "SMTP_JP_X-EUCJP=\tEUC-JP eucJP\n"
      "SMTP_TW_X-EUCTW=cns11643,aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n");
  I18nSetPluginDirectory(TEST_BIN_DIR);
  MTAI18NLANGDESC* jp = Load("jp");
  MTAI18NLANGDESC* tw = Load("tw");
  ASSERT_NE(jp, nullptr);
  ASSERT_NE(tw, nullptr);
  // For names that must be refused, index and platform are only fillers, since the loop stops at
  // the result code.
  const struct {
    MTAI18NLANGDESC* lang;
    const char* name;
    int rc;
    i32 index;
    i32 platform;
  } cases[] = {
      {jp, "sjis", MTAi18nE_Success, 1, 18},
      {jp, "Shift_JIS", MTAi18nE_Success, 1, 18},
      {jp, "csISO2022JP", MTAi18nE_Success, 0, 3277},
      {jp, "junk", MTAi18nE_UnsupportedCharset, 0, 0},  // the list ends at ';'
      {jp, "never", MTAi18nE_UnsupportedCharset, 0, 0},
      {jp, "EUC-JP", MTAi18nE_Success, 2, 3301},  // blanks separate names too
      {jp, "eucJP", MTAi18nE_Success, 2, 3301},
      {tw, "cns11643", MTAi18nE_Success, 1, 3302},
      {tw, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", MTAi18nE_UnsupportedCharset, 0, 0},  // too long
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MTAI18NCHARSET cs{};
    ASSERT_EQ(c.lang->findCharsetByName(c.lang->context, c.name, &cs), c.rc);
    if (c.rc != MTAi18nE_Success) continue;
    // An alias is a copy under its own name: looking up "sjis" returns the name "sjis", while
    // index 1 and the platform id are those of x-sjis.
    EXPECT_STREQ(cs.name, c.name);
    EXPECT_EQ(cs.index, c.index);
    EXPECT_EQ(cs.platformCharsetId, c.platform);
  }
  // x-sjis was not added a second time: the table holds 3 entries and 5 aliases.
  EXPECT_EQ(XLangCtx(jp->context)->lang.charsetCount, 8);
}

// The rows run in order on the same two loaded plug-ins, and each builds on the defaults left by
// the one before. The second row still expects windows-31j as body default because the first set
// it, and the last two make the same call with different results because the first of them added
// the name. Reordering or removing a row changes what later rows must expect.
TEST_F(XlangTest, DefaultCharsetsByNameOrPlatformId) {
  MTAI18NLANGDESC* jp = Load("jp");
  MTAI18NLANGDESC* tw = Load("tw");
  ASSERT_NE(jp, nullptr);
  ASSERT_NE(tw, nullptr);
  // 32 characters plus the terminator need 33 bytes, one more than the name field holds.
  const std::string long_name(32, 'x');
  const struct {
    MTAI18NLANGDESC* lang;
    const char* property;
    const char* name;
    i32 platform;
    int rc;
    const char* body;  // body and header default afterwards
    const char* header;
    i32 index;  // index of the header default
  } cases[] = {
      // An absent name with a known id becomes a copy of that entry and both defaults.
      {jp, "defaultCharset", "windows-31j", 18, MTAi18nE_Success, "windows-31j", "windows-31j", 1},
      // A present name is taken as it is; the header default alone may differ.
      {jp, "defaultHeaderCharset", "ISO-2022-JP", 0, MTAi18nE_Success, "windows-31j", "ISO-2022-JP",
       0},
      // An unknown id copies entry 0.
      {jp, "defaultCharset", "x-jis-other", 9999, MTAi18nE_Success, "x-jis-other", "x-jis-other",
       0},
      // A name the 32-byte field cannot hold is refused; the defaults stay.
      {jp, "defaultCharset", long_name.c_str(), 18, MTAi18nE_InvArgument, "x-jis-other",
       "x-jis-other", 0},
      // Traditional Chinese: an id no entry has adds the name but keeps the defaults (6).
      {tw, "defaultCharset", "x-big5-hkscs", 9999, MTAi18nE_InvCharset, "big5", "big5", 0},
      {tw, "defaultCharset", "x-big5-hkscs", 9999, MTAi18nE_Success, "x-big5-hkscs", "x-big5-hkscs",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.property) + " " + c.name);
    const MTAI18NCHARSETPROP prop{c.name, c.platform};
    // The property is set first and both defaults are read back even after a refusal, which shows
    // whether the failed call changed them.
    EXPECT_EQ(c.lang->setProperty(c.lang->context, c.property, &prop), c.rc);
    MTAI18NCHARSET body{}, header{};
    // The property name decides what is written through the pointer: a whole charset here, an i32
    // for forceFoldLines. The caller must pass a matching variable.
    ASSERT_EQ(c.lang->getProperty(c.lang->context, "defaultCharset", &body), MTAi18nE_Success);
    ASSERT_EQ(c.lang->getProperty(c.lang->context, "defaultHeaderCharset", &header),
              MTAi18nE_Success);
    EXPECT_STREQ(body.name, c.body);
    EXPECT_STREQ(header.name, c.header);
    EXPECT_EQ(header.index, c.index);
  }
}

TEST_F(XlangTest, PropertiesSetTheDefaultEntriesAndMacintoshSetsEveryEntry) {
  MTAI18NLANGDESC* th = Load("th");
  MTAI18NLANGDESC* lt = Load("lt");
  ASSERT_NE(th, nullptr);
  ASSERT_NE(lt, nullptr);
  // Numeric properties are passed by address, so they need variables, while countryID takes the
  // string itself.
  const i32 mac = 3309, qp = MTAI18N_BODY_QP, cc = 7;
  EXPECT_EQ(th->setProperty(th->context, "MacCharset", &mac), MTAi18nE_Success);
  EXPECT_EQ(th->setProperty(th->context, "bodyEncoding", &qp), MTAi18nE_Success);
  EXPECT_EQ(lt->setProperty(lt->context, "countryCode", &cc), MTAi18nE_Success);
  EXPECT_EQ(lt->setProperty(lt->context, "countryID", "RU"), MTAi18nE_Success);
  EXPECT_EQ(lt->setProperty(lt->context, "noSuchProperty", &cc), MTAi18nE_UnsupportedItem);
  MTAI18NCHARSET cs{};
  ASSERT_EQ(th->getDefaultCharset(th->context, &cs), MTAi18nE_Success);
  EXPECT_EQ(cs.macCharset, mac);
  EXPECT_EQ(cs.bodyEncoding, qp);
  i32 country = 0;
  // Two letters and the terminator.
  char id[3] = {};
  // The names are spelled CountryCode and CountryID here but countryCode and countryID when set,
  // and both spellings must reach the same values.
  ASSERT_EQ(lt->getProperty(lt->context, "CountryCode", &country), MTAi18nE_Success);
  ASSERT_EQ(lt->getProperty(lt->context, "CountryID", id), MTAi18nE_Success);
  EXPECT_EQ(country, 7);
  EXPECT_STREQ(id, "RU");
  // Only the defaults change; the other entries keep their own.
  ASSERT_EQ(lt->findCharsetByName(lt->context, "ISO-8859-7", &cs), MTAi18nE_Success);
  // Setting 7 above must leave this entry's own 30 in place, as ISO-8859-7 is not the default of
  // lt.
  EXPECT_EQ(cs.countryCode, 30);
}

}  // namespace

namespace {

// A plug-in is found only under a code of 1 to 15 letters and digits, whatever files lie in the
// plug-in directory.
TEST_F(XlangTest, PluginCodesAreLettersAndDigitsOnly) {
  const std::string dir = MakeTempDir("xlangcodes");
  const std::string lib = std::string(TEST_BIN_DIR) + "/libxlangjp.so";
  // The same working library is copied under every name, so a file exists for each refused code
  // and a refusal cannot come from a missing one.
  for (const char* name :
       {"libxlangjp.so", "libxlangj_p.so", "libxlangjp-x.so", "libxlangabcdefghijklmnop.so"}) {
    std::filesystem::copy_file(lib, dir + "/" + name);
  }
  I18nSetPluginDirectory(dir.c_str());
  // "JP" must load although the file is named in lower case. The others must fail with the open
  // error even though their files are present.
  const struct {
    const char* code;
    int rc;
  } cases[] = {{"JP", MTAi18nE_Success},
               {"j_p", MTAi18nE_DLLOpen},
               {"jp-x", MTAi18nE_DLLOpen},
               {"abcdefghijklmnop", MTAi18nE_DLLOpen}};  // 16 characters
  MTAI18NSESSION* s = session();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(I18nLoadLanguageModule(s, 0, c.code), c.rc);
    if (c.rc == MTAi18nE_Success) {
      // The module is loaded directly here, so the test sets the session's language count itself
      // before asking for the unload.
      s->languageCount = 1;
      EXPECT_EQ(I18nUnloadLanguages(s), MTAi18nE_Success);
    }
  }
  // The copies are removed only after the loaded one has been unloaded.
  RemoveTree(dir);
}

}  // namespace
