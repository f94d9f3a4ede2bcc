/*
 * Sets up and takes down the surroundings of each language-library test and offers helpers for
 * sessions, data files and text conversion. Start drops any earlier instance, builds a new one
 * with its console queue and points the library at a directory holding just the test plug-ins. The
 * session, the tables and the instance live in members that Stop releases in that order, because a
 * session may still refer to the tables. TearDown also resets library settings that outlive an
 * instance.
 */
#include "tests/i18n/test_i18n_fixture.h"

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/charset/qmcs.h"
#include "platform/console/console.h"
#include "platform/db/db.h"
#include "platform/mq/mq.h"
#include "platform/view/view.h"

void I18nTest::Start(const std::string& ini) {
  Stop();
  g_ = MakeTestGlobal(4, ini);
  g_.global->trace_mask = 3;  // the language list's messages, not the error traces
  ASSERT_EQ(MQCreate(CONSOLE_QUEUE_NAME, 1000, 0), NOERROR);
  ASSERT_EQ(MQOpen(CONSOLE_QUEUE_NAME, MQ_OPEN_OPTIONS, &console_), NOERROR);
  MTAi18nSetAllocRetryWait(0);
  // Only the test plug-ins: the delivered ones built beside this program must not join the
  // default language list of these tests (tests/xlang covers them).
  const std::string plugins = g_.dir + "/plugins";
  std::filesystem::create_directories(plugins);
  for (const char* lib : {"libxlangzt.so", "libxlangzn.so"}) {
    // Without an overwrite option this throws when the target exists, so each Start needs a fresh
    // g_.dir.
    std::filesystem::copy_file(std::string(TEST_BIN_DIR) + "/" + lib, plugins + "/" + lib);
  }
  I18nSetPluginDirectory(plugins.c_str());
}

// Also runs before the first Start, when nothing exists yet, hence the checks on the session, the
// tables and the global context.
void I18nTest::Stop() {
  CloseSession();
  MTAi18nResetSessions();  // what a failed test left open
  if (tables_loaded_) {
    MTSClose(&tables_);
    tables_loaded_ = false;
  }
  if (g_.global == nullptr) return;
  VIEWTerm();
  QDBTerm();
  ConsoleClose();
  DestroyTestGlobal(g_);
  console_ = 0;
}

void I18nTest::TearDown() {
  Stop();
  I18nSetPluginDirectory(nullptr);
  I18nSetLanguageInfoDirectory(nullptr);
  MTAi18nSetAllocFailures(0);
  MTAi18nSetAllocRetryWait(-1);
}

MTAI18NSESSION* I18nTest::Open() {
  CloseSession();
  EXPECT_EQ(MTAi18nOpen(&session_, MTA_FIRST_CTX, 0x400), MTAi18nE_Success);
  return session_;
}

// A failed configuration does not fail the test here; a caller that expects success must pass rc
// and check it.
MTAI18NSESSION* I18nTest::OpenWith(const char* list, int* rc) {
  MTAI18NSESSION* s = Open();
  const int r = MTAi18nConfig(s, "languages", list);
  if (rc != nullptr) *rc = r;
  return s;
}

void I18nTest::CloseSession() {
  if (session_ != nullptr) MTAi18nClose(session_);
  session_ = nullptr;
}

std::vector<std::string> I18nTest::Console() { return TakeConsoleLines(console_); }

// The temporary stream closes at the end of the statement, so the content is written out before a
// test reads the file.
void I18nTest::WriteDataFile(const std::string& name, const std::string& content) {
  std::ofstream(g_.dir + "/" + name, std::ios::binary) << content;
}

void I18nTest::LoadTables() {
  std::filesystem::copy_file(std::string(TEST_BIN_DIR) + "/" + MTS_DEFAULT_DB,
                             g_.dir + "/" + MTS_DEFAULT_DB,
                             std::filesystem::copy_options::overwrite_existing);
  QSTATUS extra = 0;
  ASSERT_EQ(MTSInit(MTS_LOAD_CHARSET, &tables_, &extra, 0), NOERROR);
  // Set only after a successful load, since Stop closes the tables on the strength of this flag.
  tables_loaded_ = true;
}

std::string Qmcs(const std::string& utf8) {
  std::string out;
  EXPECT_EQ(QMCSFromUTF8(utf8.data(), static_cast<u32>(utf8.size()), QMCSScript::Default, &out,
                         nullptr),
            NOERROR);
  return out;
}

std::string Utf8(const std::string& qmcs) {
  std::string out;
  EXPECT_EQ(QMCSToUTF8(qmcs.data(), static_cast<u32>(qmcs.size()), &out, nullptr), NOERROR);
  return out;
}

std::vector<std::string> LoadedCodes(MTAI18NSESSION* s) {
  std::vector<std::string> codes;
  for (int i = 0; i < s->languageCount; ++i) {
    // Reads at most 16 bytes, so a code without a zero byte inside that range cannot run on.
    codes.emplace_back(s->languages[i].desc.code, strnlen(s->languages[i].desc.code, 16));
  }
  return codes;
}
