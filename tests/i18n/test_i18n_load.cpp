// Loading languages: plug-in libraries from the program directory only, language information
// files from the data directory, the slot limits and unloading.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "tests/helpers/peer.h"
#include "tests/i18n/test_i18n_fixture.h"

namespace fs = std::filesystem;

namespace {

// A valid file that also shows what the reader tolerates: a comment, blanks before a key and
// around "=", a line with no value, and text after a number, where "33 (Latin-2)" is read as 33.
const char* const kLif =
    "; a single-charset language\n"
    "   langName = ml\n"
    "charsetName = ISO-8859-2  \n"
    "\tIANAregistered=YES\n"
    "this line has no value\n"
    "bodyEncoding = QPRINT\n"
    "headerEncoding=base64\n"
    "gnStrId = 33 (Latin-2)\n";

TEST_F(I18nTest, PluginLoadsFromTheProgramDirectory) {
  int rc = -1;
  MTAI18NSESSION* s = OpenWith("ZT", &rc);  // codes load lower-cased
  ASSERT_EQ(rc, MTAi18nE_Success);
  // The list names only one language; "us", the built-in one, is added in the slot after it.
  ASSERT_EQ((LoadedCodes(s)), (std::vector<std::string>{"zt", "us"}));
  EXPECT_EQ(s->languages[0].desc.kind, MTAI18N_KIND_LIBRARY);
  EXPECT_NE(s->languages[0].desc.libraryHandle, nullptr);
  char name[] = "X-ZT";
  MTAI18NCHARSET cs{};
  ASSERT_EQ(I18nFindCharset(s, name, &cs), MTAi18nE_Success);
  EXPECT_STREQ(name, "x-zt");  // lower-cased in place
  EXPECT_EQ(cs.platformCharsetId, 27);
  EXPECT_EQ(MTAi18nClose(s), MTAi18nE_Success);
  // The test closed the session itself, so the pointer is cleared to keep TearDown from closing it
  // a second time.
  session_ = nullptr;
}

// Only a plain code whose library really lies in the directory may load. The other names hold path
// parts, a blank or nothing, lead out through a link, or, like "zn", have no file in this
// directory.
TEST_F(I18nTest, PluginNamesOutsideThePluginDirectoryAreRefused) {
  const std::string dir = MakeTempDir("i18nplug");
  const std::string real = std::string(TEST_BIN_DIR) + "/libxlangzt.so";
  fs::copy_file(real, dir + "/libxlangzt.so");
  fs::create_symlink(real, dir + "/libxlangzs.so");  // a link leading out of the directory
  I18nSetPluginDirectory(dir.c_str());
  MTAI18NSESSION* s = Open();
  const struct {
    const char* code;
    int rc;
  } cases[] = {
      {"zt", MTAi18nE_Success},     {"zs", MTAi18nE_DLLOpen},      {"../zt", MTAi18nE_DLLOpen},
      {"zt/../zt", MTAi18nE_DLLOpen}, {"/tmp/zt", MTAi18nE_DLLOpen}, {"..", MTAi18nE_DLLOpen},
      {"", MTAi18nE_DLLOpen},       {"z t", MTAi18nE_DLLOpen},     {"zn", MTAi18nE_DLLOpen},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(I18nLoadLanguageModule(s, 0, c.code), c.rc) << c.code;
    if (c.rc == MTAi18nE_Success) {
      // The direct load does not count the slot, so the test does it by hand; the unload then
      // releases slot 0 for the next case.
      s->languageCount = 1;
      EXPECT_EQ(I18nUnloadLanguages(s), MTAi18nE_Success);
    }
  }
  EXPECT_EQ(s->languageCount, 0);
  CloseSession();
  RemoveTree(dir);
}

TEST_F(I18nTest, PluginWithoutItsInitEntry) {
  MTAI18NSESSION* s = Open();
  // The library is found and opened this time, so the error differs from the one for a refused
  // name. Loading through a list entry must report the same and leave no slot counted.
  EXPECT_EQ(I18nLoadLanguageModule(s, 0, "zn"), MTAi18nE_DLLNoInit);
  MTAI18NLANGENTRY e{};
  std::strcpy(e.name, "zn");
  EXPECT_EQ(I18nLoadLanguage(s, &e), MTAi18nE_DLLNoInit);
  EXPECT_EQ(s->languageCount, 0);
}

TEST_F(I18nTest, LanguageInformationFileLoads) {
  WriteDataFile("xlangmylang.lif", kLif);
  int rc = -1;
  MTAI18NSESSION* s = OpenWith("@mylang", &rc);
  // An info-file language in slot 0 names no locale: the built-in language's opens the
  // string sessions.
  EXPECT_EQ(rc, MTAi18nE_Success);
  ASSERT_EQ((LoadedCodes(s)), (std::vector<std::string>{"ml", "us"}));
  EXPECT_NE(s->qmcsStrSession, CS_NO_TABLE);
  EXPECT_NE(s->unicodeStrSession, CS_NO_TABLE);
  // Four characters and the zero byte.
  char locale[5] = "";
  ASSERT_EQ(I18nSessionLocale(s, locale), MTAi18nE_Success);
  EXPECT_STREQ(locale, "USen");
  const MTAI18NLIFLANG& lif = s->languages[0].lif;
  EXPECT_EQ(lif.kind, MTAI18N_KIND_LIF);
  EXPECT_STREQ(lif.charset.name, "ISO-8859-2  ");  // trailing blanks stay in the value
  EXPECT_EQ(lif.charset.ianaRegistered, 1);
  EXPECT_EQ(lif.charset.bodyEncoding, MTAI18N_BODY_QP);
  EXPECT_EQ(lif.charset.headerEncoding, MTAI18N_HEADER_B);
  EXPECT_EQ(lif.charset.platformCharsetId, 33);
  // The session's queries and lookups read its entry instead of calling into it.
  MTAI18NCHARSET cs{};
  ASSERT_EQ(MTAi18nQuery(s, "defaultCharset", &cs), MTAi18nE_Success);
  EXPECT_STREQ(cs.name, "ISO-8859-2  ");
  char id[3];
  EXPECT_EQ(MTAi18nQuery(s, "CountryID", id), MTAi18nE_LIFLanguage);
  EXPECT_EQ(MTAi18nConfig(s, ":ml:bodyEncoding", &rc), MTAi18nE_LIFLanguage);
  // The two blanks at the end are part of the stored charset name, so the lookup needs them too;
  // upper and lower case may differ.
  char name[] = "iso-8859-2  ";
  ASSERT_EQ(I18nFindCharset(s, name, &cs), MTAi18nE_Success);
  EXPECT_EQ(cs.platformCharsetId, 33);
}

// Each broken text differs from the good one by a single line, so the error can only come from
// that line. An added line is checked even when its key already had a valid value.
TEST_F(I18nTest, InvalidLanguageInformationFiles) {
  const std::string good = kLif;
  auto without = [&](const std::string& line) {
    std::string t = good;
    // The line must occur in the text: when find fails, erase throws for a position past the end.
    t.erase(t.find(line), line.size());
    return t;
  };
  const struct {
    const char* name;
    std::string text;
    int rc;
  } cases[] = {
      {"nogn", without("gnStrId = 33 (Latin-2)\n"), MTAi18nE_InvLIF},
      {"base32", good + "bodyEncoding = base32\n", MTAi18nE_InvLIF},
      {"unknownkey", good + "colour = blue\n", MTAi18nE_InvLIF},
      {"longname", good + "langName = sixteen-letters!\n", MTAi18nE_InvLIF},
      {"emptycs", good + "charsetName =\n", MTAi18nE_InvLIF},
      {"empty", "", MTAi18nE_InvLIF},
  };
  MTAI18NSESSION* s = Open();
  for (const auto& c : cases) {
    WriteDataFile(std::string("xlang") + c.name + ".lif", c.text);
    EXPECT_EQ(I18nReadLanguageInfo(s, 0, c.name), c.rc) << c.name;
  }
  // A file that cannot be opened gives a different error from one with bad content, and a name
  // with path parts is answered like a missing file.
  EXPECT_EQ(I18nReadLanguageInfo(s, 0, "absent"), MTAi18nE_FileOpen);
  EXPECT_EQ(I18nReadLanguageInfo(s, 0, "../etc/x"), MTAi18nE_FileOpen);
  EXPECT_EQ(s->languageCount, 0);
}

// Of the eight slots a list can fill seven; the last is kept for the built-in language. Loading
// the same information file again takes a new slot each time, while the built-in language is held
// once.
TEST_F(I18nTest, SlotLimits) {
  WriteDataFile("xlangl.lif", kLif);
  MTAI18NSESSION* s = Open();
  MTAI18NLANGENTRY e{};
  std::strcpy(e.name, "@l");
  for (int i = 0; i < 7; ++i) ASSERT_EQ(I18nLoadLanguage(s, &e), MTAi18nE_Success) << i;
  EXPECT_EQ(I18nLoadLanguage(s, &e), MTAi18nE_TooManyLangs);  // an eighth from a list
  EXPECT_EQ(I18nLoadDefaultLanguage(s), MTAi18nE_Success);     // the built-in one still fits
  EXPECT_EQ(s->languageCount, 8);
  EXPECT_EQ(I18nLoadDefaultLanguage(s), MTAi18nE_Success);     // loaded already: kept once
  EXPECT_EQ(s->languageCount, 8);
  std::strcpy(e.name, "us");
  // With all slots taken, even the code of a language that is already loaded is turned down when
  // it comes from a list.
  EXPECT_EQ(I18nLoadLanguage(s, &e), MTAi18nE_TooManyLangs);
  EXPECT_EQ(I18nUnloadLanguages(s), MTAi18nE_Success);
  EXPECT_EQ(s->languageCount, 0);
}

}  // namespace
