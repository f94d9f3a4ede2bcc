// The converters' error maps and the engine session start under retry.
#include <gtest/gtest.h>

#include <vector>

#include "conversion/cvsres.h"
#include "conversion/gncvs.h"
#include "mta/ch/ch.h"
#include "mta/i18n/mtai18n.h"

namespace {

// Compares tables of engine and i18n codes with the message status each should give, then drives
// CHInitCVSSession through three functions that answer from a script. Those functions take no
// context argument, so Startup, Open and Wait reach the running test's script through g_script,
// which SetUp sets and TearDown clears. The last test does without the script and opens a session
// on the engine proper.
TEST(ChMaps, EngineCodesMapToTheirMessages) {
  struct Case {
    u32 code;
    QSTATUS msgid;
  };
  // Some messages carry the extra bit 0x4000, so code 14 expects 14317 + 16384 = 30701. Several
  // codes share 14301, and 0xFFFFFFFF is expected to give it too.
  const Case cases[] = {
      {0, 0},         {1, 14303},          {2, 14305},          {3, 14309},
      {4, 14301},     {5, 14306},          {11, 14314},         {13, 14316},
      {14, 14317 | 0x4000},                {16, 14320 | 0x4000}, {20, 14324 | 0x4000},
      {21, 14301},    {22, 14325 | 0x4000}, {24, 14327 | 0x4000}, {25, 14328},
      {27, 14330},    {28, 14333 | 0x4000}, {29, 14301},          {34, 14301},
      {0xFFFFFFFF, 14301},
  };
  for (const Case& c : cases) EXPECT_EQ(CHMapCVSError(c.code), c.msgid) << c.code;
}

TEST(ChMaps, I18nCodesMapToTheirMessages) {
  struct Case {
    int code;
    QSTATUS msgid;
  };
  // 30660 already holds the 0x4000 bit: it equals 14276 | 0x4000.
  const Case cases[] = {
      {MTAi18nE_Success, 0},
      {MTAi18nE_DLLOpen, 14266},
      {MTAi18nE_InvSession, 14273},
      {MTAi18nE_NoMemory, 30660},
      {MTAi18nE_UnderConstruction, 14277},
      {MTAi18nE_ConvError, 14284},
      {MTAi18nE_InvConfig, 14290},
      // A plug-in's overlong result fails the message being converted, not the converter.
      {MTAi18nE_BufferTooSmall, 14284 | 0x4000},
  };
  for (const Case& c : cases) EXPECT_EQ(CHMapI18nError(c.code), c.msgid) << c.code;
}

TEST(ChMapsDeathTest, AnI18nCodeOutsideTheTableStopsTheTask) {
  // The threadsafe style runs the dying statement in a freshly started copy of the test program,
  // so threads left by earlier tests cannot disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(CHMapI18nError(27), "");
  EXPECT_DEATH(CHMapI18nError(-1), "");
}

// A scripted engine: its start and session answers, and the waits it was asked for.
struct ENGINE {
  u32 startup = 0;
  std::vector<u32> answers;  // session answers in order; the last repeats
  std::size_t opened = 0;
  std::vector<u32> waits;
};
ENGINE* g_script = nullptr;

u32 Startup() { return g_script->startup; }
u32 Open(CHCVSSESSION* session) {
  // The index stops at the last answer: with {14, 14, 0} the third call and later ones read index
  // 2. The list needs at least one answer, because size() - 1 wraps around on an empty one.
  const std::size_t i = std::min(g_script->opened++, g_script->answers.size() - 1);
  if (g_script->answers[i] == 0) *session = 42;
  return g_script->answers[i];
}
void Wait(u32 ms) { g_script->waits.push_back(ms); }

class ChCvs : public testing::Test {
 protected:
  void SetUp() override {
    g_script = &script_;
    const CHCVSENGINE engine{Startup, Open, Wait};
    CHSetCVSEngine(&engine);
  }
  void TearDown() override {
    // The scripted functions are taken out before the pointer they dereference is cleared.
    CHSetCVSEngine(nullptr);
    g_script = nullptr;
  }
  ENGINE script_;
};

TEST_F(ChCvs, ABusyEngineIsTriedFiftyTimesWithGrowingWaits) {
  script_.answers = {14};
  CHCVSSESSION session = 0;
  EXPECT_EQ(CHInitCVSSession(&session), 14317 | 0x4000);
  EXPECT_EQ(script_.opened, 50u);
  // Fifty refusals bring fifty waits, so the last refusal is followed by one too. They run from 10
  // to 500 in steps of 10, which sums to 10 * (50 * 51 / 2) = 12750.
  ASSERT_EQ(script_.waits.size(), 50u);
  u32 total = 0;
  for (std::size_t i = 0; i < script_.waits.size(); ++i) {
    EXPECT_EQ(script_.waits[i], 10 * (i + 1));
    total += script_.waits[i];
  }
  EXPECT_EQ(total, 12750u);
}

TEST_F(ChCvs, SessionAnswersEndTheRetryAsTheirCodesSay) {
  struct Case {
    u32 startup;
    std::vector<u32> answers;
    QSTATUS result;
    std::size_t opened;
  };
  // Of these session answers only 14 leads to another try: {14, 24} ends at the second open with
  // the message of 24. A failed startup returns its own mapped code before any open, so the {0}
  // beside it is not read.
  const Case cases[] = {
      {0, {0}, 0, 1},
      {0, {14, 14, 0}, 0, 3},
      {0, {14, 24}, 14327 | 0x4000, 2},
      {0, {2}, 14305, 1},
      {16, {0}, 14320 | 0x4000, 0},
      {1, {0}, 14303, 0},
  };
  for (const Case& c : cases) {
    // Assigning in place keeps g_script valid and puts opened back to zero for the next case.
    script_ = ENGINE{c.startup, c.answers};
    CHCVSSESSION session = 0;
    EXPECT_EQ(CHInitCVSSession(&session), c.result);
    EXPECT_EQ(script_.opened, c.opened);
    if (c.result == 0) {
      EXPECT_EQ(session, 42u);
    }
  }
}

// Without a scripted engine the helpers start the conversion engine itself, on the resource
// file beside the programs.
TEST(ChCvsDefault, TheConversionEngineIsStartedAndGivesASession) {
  struct Case {
    const char* resource_file;  // null: the one beside the programs
    QSTATUS result;
  };
  const Case cases[] = {
      {nullptr, 0},
      {"/nonexistent/cvs201.res", 14320 | 0x4000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resource_file == nullptr ? "beside the programs" : c.resource_file);
    cvsResSetStartupPath(c.resource_file);
    CHCVSSESSION session = 0;
    EXPECT_EQ(CHInitCVSSession(&session), c.result);
    if (c.result == 0) {
      EXPECT_NE(session, 0u);
      EXPECT_EQ(gnCVSCloseSession(session), 0u);
      // Ends the engine this case started, so that the next case has to start it again from its
      // own path.
      EXPECT_EQ(gnCVSShutdown(), 0u);
    } else {
      EXPECT_EQ(gnCVSOpenSession(&session), gnkCVSErrNotStarted) << "a failed start starts nothing";
    }
    cvsResSetStartupPath(nullptr);
  }
}

}  // namespace
