/*
 * Tests how a child task gets its command line, refuses a bad one, and goes through its life from
 * startup to exit. The last test plays the parent: it fills a slot in the global area, starts a
 * real peer process with the handle and context id, and follows it through that shared slot. A
 * quit message then ends the child, which answers on the controller's queue before it exits.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "mta/runtime/mtachild.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtaipc.h"
#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/proc/instance.h"
#include "tests/helpers/peer.h"
#include "tests/runtime/global_fixture.h"

namespace {

TEST(AssembleCmdLineTest, WordsJoinWithinTheBuffer) {
  // The limit is three below the buffer size, and the blanks between words count: 200 + 1 + 51 =
  // 252 fits in 255, while 200 + 1 + 52 = 253 does not. A line that is too long gives -1 and an
  // empty buffer.
  const struct {
    std::vector<std::string> words;
    int result;
    const char* line;
  } cases[] = {
      {{}, 0, ""},
      {{"268435456", "1a2b", "9877", "x"}, 21, "268435456 1a2b 9877 x"},
      {{std::string(252, 'a')}, 252, nullptr},  // the longest line a 255-byte buffer takes
      {{std::string(253, 'a')}, -1, ""},
      {{std::string(200, 'a'), std::string(51, 'b')}, 252, nullptr},
      {{std::string(200, 'a'), std::string(52, 'b')}, -1, ""},
  };
  for (const auto& c : cases) {
    std::vector<const char*> words;
    for (const auto& w : c.words) words.push_back(w.c_str());
    char buf[255];
    int n = MTAAssembleCmdLine(static_cast<int>(words.size()), words.data(), sizeof buf, buf);
    EXPECT_EQ(n, c.result);
    if (c.line != nullptr) {
      EXPECT_STREQ(buf, c.line);
    }
  }
}

TEST(ChildTaskTest, StartedByHandWithABadLineItRefusesToRun) {
  // These lines have, in turn, 0 as the first word, 0 as the handle, and a single word that is not
  // a number. A line with no words at all gets a different message below.
  const std::vector<std::vector<std::string>> lines = {
      {"0", "1a2b", "9877", "x"}, {"268435456", "0", "9877", "x"}, {"garbage"}};
  unsetenv(QUILLON_DATA_VAR);
  for (const auto& line : lines) {
    std::string out;
    EXPECT_EQ(RunPeer("mta_child_peer", line, &out, true), 1) << line[0];
    EXPECT_NE(out.find(MTA_NOT_FROM_SHELL_TEXT), std::string::npos) << out;
  }
  std::string out;
  EXPECT_EQ(RunPeer("mta_child_peer", {}, &out, true), 1);
  EXPECT_NE(out.find("Invalid Argument(s)"), std::string::npos) << out;
}

TEST(ChildTaskTest, ChildCompletesTheStartupHandshakeInItsSlotAndCleansUp) {
  TestGlobal g = MakeTestGlobal(8);
  i32 child = InsertTestChild(g, 2, "peer", MTA_FIRST_CTX);
  // Set beforehand so that the check at the end can tell that the child emptied it.
  ASSERT_EQ(EnvSetString("KESTRELpeer", "R"), NOERROR);
  setenv(QUILLON_DATA_VAR, g.dir.c_str(), 1);
  char handle[16];
  std::snprintf(handle, sizeof handle, "%x", g.handle);
  Peer p = StartPeer("mta_child_peer",
                     {std::to_string(MTA_RUN_PROCESS), handle, std::to_string(child), "wait"}, true);
  unsetenv(QUILLON_DATA_VAR);
  MTATASKCONTEXT* slot = TestSlot(g, 2);
  for (int i = 0; i < 500 && slot->startup == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(slot->startup, 1u);
  EXPECT_EQ(slot->abort_child, 0u);
  EXPECT_EQ(slot->shutdown, 0u);
  EXPECT_EQ(static_cast<pid_t>(slot->setup.thread_or_process_id), p.pid);
  std::string mq(slot->mq_name);
  ASSERT_EQ(mq.size(), 12u);
  EXPECT_EQ(mq.substr(0, 4), "peer");
  EXPECT_NE(slot->own_mq, MQID_NONE);
  EXPECT_NE(slot->parent_mq, MQID_NONE);
  std::vector<std::pair<std::string, std::string>> lines;
  StatusLineList(&lines);
  bool shown = false;
  for (const auto& [name, text] : lines) shown = shown || (name == "KESTREL peer" && text == "peer signalling startup");
  EXPECT_TRUE(shown);

  ASSERT_EQ(MTAPutMsg(MTA_FIRST_CTX, slot->own_mq, QCMD_QUIT, 0, nullptr), NOERROR);
  i32 sender = 0;
  u32 command = 0;
  char buf[8];
  u16 size = 0;
  ASSERT_EQ(MTAMultiWait(10000, g.controller_mq, &sender, nullptr, &command, sizeof buf, buf, &size),
            NOERROR);
  EXPECT_EQ(sender, child);
  // Commands arrive without the bits outside QCMD_MASK, so the constant is masked before it is
  // compared.
  EXPECT_EQ(command, QCMD_QUITTING & QCMD_MASK);
  EXPECT_EQ(WaitPeer(p), 0);
  // The child writes these slot fields while it cleans up, so they are read only after WaitPeer
  // has seen it end. The slot itself outlives the child because it lies in the global area.
  EXPECT_EQ(slot->shutdown, 1u);
  EXPECT_EQ(slot->own_mq, MQID_NONE);
  char value[16];
  EXPECT_FALSE(EnvGetString("KESTRELpeer", value, sizeof value));  // emptied at the end
  DestroyTestGlobal(g);
}

}  // namespace
