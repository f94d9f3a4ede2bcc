// The plug-ins with their sources linked into the test (as into the fuzz target), so that the
// memory calls they link in can be made to fail: every failing allocation gives 11 and leaves
// nothing behind, and an alias list cut short by memory still leaves a working language.
#include <gtest/gtest.h>
#include <strings.h>

#include <cstring>
#include <string>

#include "mta/i18n/mtai18n.h"
#include "mta/xlang/frame/xlang_frame.h"

extern "C" int MTAi18nInit_jp(MTAI18NSESSION*, i32, MTAI18NLANGDESC*, MTAI18NSERVICES*,
                              const char*);
extern "C" int MTAi18nInit_cn(MTAI18NSESSION*, i32, MTAI18NLANGDESC*, MTAI18NSERVICES*,
                              const char*);

namespace {

int StrCmpi(const char* a, const char* b) { return strcasecmp(a, b); }

// SMTP_JP_X-SJIS holds two aliases; reading it arms the failures the test asked for.
int g_failures_after_env = 0;
int GetEnv(const char* name, char** value) {
  *value = nullptr;
  if (std::strcmp(name, "SMTP_JP_X-SJIS") != 0) return MTAi18nE_InvVarName;
  *value = static_cast<char*>(MTAi18nMalloc(0, MTAI18N_GETENV_SIZE));
  std::strcpy(*value, "sjis, Shift_JIS");
  MTAi18nSetAllocFailures(g_failures_after_env);
  return MTAi18nE_Success;
}

class XlangMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MTAi18nSetAllocRetryWait(0);
    services_.strCmpi = StrCmpi;
    services_.getEnv = GetEnv;
    g_failures_after_env = 0;
  }
  void TearDown() override {
    MTAi18nSetAllocFailures(0);
    MTAi18nSetAllocRetryWait(-1);
  }
  MTAI18NSERVICES services_{};
};

// An allocation fails only after all its tries: 100 failures make exactly one fail.
constexpr int kOneAllocation = 100;

TEST_F(XlangMemoryTest, InitWithoutMemoryGives11AndFillsNoSlot) {
  MTAi18nSetAllocFailures(kOneAllocation);
  MTAI18NLANGDESC d{};
  EXPECT_EQ(MTAi18nInit_cn(nullptr, 0, &d, &services_, MTAI18N_VERSION), MTAi18nE_NoMemory);
  EXPECT_EQ(d.context, nullptr);
  EXPECT_EQ(d.setProperty, nullptr);
  // With memory again the same init works.
  ASSERT_EQ(MTAi18nInit_cn(nullptr, 0, &d, &services_, MTAI18N_VERSION), MTAi18nE_Success);
  d.destroyLanguage(d.context);
}

TEST_F(XlangMemoryTest, AnAliasListCutShortByMemoryLeavesAWorkingLanguage) {
  g_failures_after_env = kOneAllocation;  // the first alias cannot be added
  MTAI18NLANGDESC d{};
  ASSERT_EQ(MTAi18nInit_jp(nullptr, 0, &d, &services_, MTAI18N_VERSION), MTAi18nE_Success);
  MTAi18nSetAllocFailures(0);
  MTAI18NCHARSET cs{};
  EXPECT_EQ(d.findCharsetByName(d.context, "sjis", &cs), MTAi18nE_UnsupportedCharset);
  EXPECT_EQ(d.findCharsetByName(d.context, "Shift_JIS", &cs), MTAi18nE_UnsupportedCharset);
  EXPECT_EQ(d.findCharsetByName(d.context, "x-sjis", &cs), MTAi18nE_Success);
  EXPECT_EQ(XLangCtx(d.context)->lang.charsetCount, 3);
  // A default charset that cannot be added gives 11 and leaves the defaults.
  MTAi18nSetAllocFailures(kOneAllocation);
  const MTAI18NCHARSETPROP prop{"windows-31j", 18};
  EXPECT_EQ(d.setProperty(d.context, "defaultCharset", &prop), MTAi18nE_NoMemory);
  ASSERT_EQ(d.getDefaultCharset(d.context, &cs), MTAi18nE_Success);
  EXPECT_STREQ(cs.name, "ISO-2022-JP");
  // A converter without its working buffer gives 11.
  MTAI18NCONVERTER cvt = nullptr;
  i32 flags = 0, target = 0;
  ASSERT_EQ(d.getConverter(d.context, &cvt, &flags, "iso-2022-jp", &target), MTAi18nE_Success);
  char out[16];
  i32 n = 0;
  MTAi18nSetAllocFailures(kOneAllocation);
  EXPECT_EQ(cvt(nullptr, "abc", 3, out, sizeof out, &n), MTAi18nE_NoMemory);
  EXPECT_EQ(cvt(nullptr, "abc", 3, out, sizeof out, &n), MTAi18nE_Success);
  d.destroyLanguage(d.context);
}

}  // namespace
