/*
 * Tests the task slots of the global area: walking and finding them, claiming them from several
 * processes, reading their fields, and charging memory to them. A context id is MTA_FIRST_CTX plus
 * the slot number, and slot 0 belongs to the controller. Most tests make children with
 * InsertTestChild and then look at the raw slot through TestSlot, so that the accessors are
 * checked against the stored fields. The claiming tests call MTAInsertChildTask instead, since the
 * choice of a slot is what they are about.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtactx_parent.h"
#include "mta/runtime/mtagsm.h"
#include "platform/arena/arena.h"
#include "tests/runtime/global_fixture.h"

namespace {

class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override { g_ = MakeTestGlobal(8); }
  void TearDown() override { DestroyTestGlobal(g_); }
  TestGlobal g_;
};

TEST_F(ContextTest, WalkAndLookupByName) {
  EXPECT_EQ(MTANextCTX(NULLTASKCONTEXT), MTA_FIRST_CTX);
  EXPECT_EQ(MTANextCTX(MTA_FIRST_CTX), NULLTASKCONTEXT);
  i32 outxlat = InsertTestChild(g_, 1, "outxlat", MTA_FIRST_CTX);
  i32 hkt = InsertTestChild(g_, 5, "hkt", MTA_FIRST_CTX);
  EXPECT_EQ(MTANextCTX(MTA_FIRST_CTX), outxlat);
  // Slots 2 to 4 are unused, so the walk must pass over them to reach slot 5.
  EXPECT_EQ(MTANextCTX(outxlat), hkt);
  EXPECT_EQ(MTANextCTX(hkt), NULLTASKCONTEXT);

  const std::string long_name(31, 'n');  // the longest name the field holds
  InsertTestChild(g_, 6, (long_name).c_str(), MTA_FIRST_CTX);
  // Names match without regard to case. The 32-character name must not be cut to 31 and then match
  // the task in slot 6, and a failed lookup must set the result to NULLTASKCONTEXT rather than
  // leave the 0 it started with.
  const struct {
    std::string name;
    i32 ctx;
    QSTATUS status;
  } cases[] = {
      {"OUTXLAT", outxlat, NOERROR},
      {"Hkt", hkt, NOERROR},
      {"kestrel", MTA_FIRST_CTX, NOERROR},
      {std::string(31, 'N'), MTA_FIRST_CTX + 6, NOERROR},
      {long_name + "x", NULLTASKCONTEXT, ERR_MTA_BAD_TASKNAME},
      {"inxlat", NULLTASKCONTEXT, ERR_MTA_BAD_TASKNAME},
  };
  for (const auto& c : cases) {
    i32 found = 0;
    EXPECT_EQ(MTAFindCTXByName(c.name.c_str(), &found), c.status) << c.name;
    EXPECT_EQ(found, c.ctx) << c.name;
  }
  EXPECT_EQ(MTAGetShellCTX(hkt), MTA_FIRST_CTX);
  EXPECT_STREQ(MTAGetTaskName(outxlat), "outxlat");
  EXPECT_EQ(MTAGetParentCTX(outxlat), MTA_FIRST_CTX);
}

// indispatch and outdispatch start their handlers at the same moments: a slot that two
// parents took at once would hold one task's name and the other's queue, and both would go
// wrong (one parent's start fails, the other's next use of the slot aborts).
TEST(ContextSlots, ParentsInSeveralProcessesNeverTakeTheSameSlot) {
  constexpr int kParents = 4;
  constexpr int kEach = 60;
  // One slot for the controller and exactly one for each insert: 4 * 60 + 1 = 241. The area ends
  // up full, so a slot lost on the way makes some insert fail.
  TestGlobal g = MakeTestGlobal(kParents * kEach + 1);
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> parents;
  std::vector<int> results;
  for (int p = 0; p < kParents; ++p) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      char byte = 0;
      // The children block here until the parent writes one byte for each of them, which makes
      // their inserts overlap. The different _exit codes tell which step failed, and _exit skips
      // the exit handlers inherited from the test process.
      if (read(go[0], &byte, 1) != 1) _exit(2);
      const std::string name = "parent" + std::to_string(p);
      std::vector<i32> taken;
      for (int i = 0; i < kEach; ++i) {
        i32 id = NULLTASKCONTEXT;
        if (MTAInsertChildTask(g.global->controller_ctx, name.c_str(), &id) != NOERROR) _exit(3);
        taken.push_back(id);
      }
      // 60 ids take 240 bytes, which a pipe holds without a reader. The child can therefore finish
      // before the parent reads, and the parent may wait for it first without a deadlock.
      const ssize_t bytes = static_cast<ssize_t>(taken.size() * sizeof(i32));
      _exit(write(out[1], taken.data(), taken.size() * sizeof(i32)) == bytes ? 0 : 4);
    }
    // With the parent's write end closed, the read below sees end of file instead of hanging if
    // the child died before writing, and later children do not inherit this end.
    close(out[1]);
    parents.push_back(pid);
    results.push_back(out[0]);
  }
  const char start[kParents] = {};
  ASSERT_EQ(write(go[1], start, sizeof start), static_cast<ssize_t>(sizeof start));
  std::map<i32, int> owner;
  for (int p = 0; p < kParents; ++p) {
    SCOPED_TRACE("parent " + std::to_string(p));
    int status = -1;
    ASSERT_EQ(waitpid(parents[p], &status, 0), parents[p]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<i32> taken(kEach);
    EXPECT_EQ(read(results[p], taken.data(), taken.size() * sizeof(i32)),
              static_cast<ssize_t>(taken.size() * sizeof(i32)));
    close(results[p]);
    const std::string name = "parent" + std::to_string(p);
    for (i32 id : taken) {
      EXPECT_TRUE(owner.emplace(id, p).second) << "slot " << id << " taken twice";
      EXPECT_STREQ(MTAGetCTXPtr(id)->task_name, name.c_str()) << "slot " << id;
    }
  }
  close(go[0]);
  close(go[1]);
  DestroyTestGlobal(g);
}

// A parent killed between claiming a slot and making it must not keep the slot from the next
// parents for as long as the global area lives; a claim of a live parent stays its own.
TEST(ContextSlots, AClaimLeftByADeadParentIsTakenAgain) {
  TestGlobal g = MakeTestGlobal(4);
  const pid_t dead = fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) _exit(0);
  // Waiting also reaps the child. Until then it would be a zombie whose pid still exists, and its
  // claim could pass for that of a live process.
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
  const auto claim = [](pid_t pid) {
    return MTA_SLOT_CLAIMED | static_cast<u32>(pid) << MTA_SLOT_PID_SHIFT;
  };
  // Slot 1 is claimed by a live process and slot 2 by a dead one. The first insert must skip 1 and
  // take 2, whose in_use becomes 1 once the slot is made; the second insert must go on to slot 3.
  TestSlot(g, 1)->in_use = claim(getpid());  // this process, still filling it
  TestSlot(g, 2)->in_use = claim(dead);
  i32 id = NULLTASKCONTEXT;
  ASSERT_EQ(MTAInsertChildTask(g.global->controller_ctx, "inworker", &id), NOERROR);
  EXPECT_EQ(id, MTA_FIRST_CTX + 2);
  EXPECT_EQ(TestSlot(g, 2)->in_use, 1u);
  EXPECT_STREQ(MTAGetTaskName(id), "inworker");
  ASSERT_EQ(MTAInsertChildTask(g.global->controller_ctx, "inworker", &id), NOERROR);
  EXPECT_EQ(id, MTA_FIRST_CTX + 3);
  EXPECT_EQ(TestSlot(g, 1)->in_use, claim(getpid()));
  DestroyTestGlobal(g);
}

TEST_F(ContextTest, AccessorsReadAndWriteTheirOwnFields) {
  i32 c = InsertTestChild(g_, 2, "inxlat", MTA_FIRST_CTX);
  MTASetTaskBusyState(c, 3);
  MTASetCTXModule(c, 7);
  MTASetTraceLogHandle(c, 0x1234);
  MTASetI18nFlag4(c, 1);
  int state = 42;
  MTASetCTXUserData(c, &state);
  MTATASKCONTEXT* slot = TestSlot(g_, 2);
  // The raw field is checked beside the getter because a setter and getter that shared a wrong
  // field would still agree with each other.
  EXPECT_EQ(slot->work_state, 3u);
  EXPECT_EQ(MTAGetTaskBusyState(c), 3u);
  EXPECT_EQ(slot->module, 7u);
  EXPECT_EQ(slot->trace_log_handle, 0x1234);
  EXPECT_TRUE(MTAIsI18nOff(c));
  EXPECT_EQ(MTAGetCTXUserData(c), &state);
  EXPECT_EQ(MTAGetI18nSessionAddr(c), &slot->i18n_session);
  MTATouchCTX(c);
  EXPECT_NE(slot->last_activity.date, 0u);
}

// A session address does not fit the slot's 32-bit field: each task's stays in this process
// and the field only says that there is one.
TEST_F(ContextTest, EachTaskKeepsItsOwnLanguageSessionWholeInThisProcess) {
  const i32 a = InsertTestChild(g_, 4, "outxlat", MTA_FIRST_CTX);
  const i32 b = InsertTestChild(g_, 5, "inxlat", MTA_FIRST_CTX);
  int one = 0;
  int two = 0;
  auto* first = reinterpret_cast<MTAI18NSESSION*>(&one);
  auto* second = reinterpret_cast<MTAI18NSESSION*>(&two);
  MTASetTaskI18nSession(a, first);
  MTASetTaskI18nSession(b, second);
  EXPECT_EQ(MTAGetTaskI18nSession(a), first);
  EXPECT_EQ(MTAGetTaskI18nSession(b), second);
  EXPECT_NE(TestSlot(g_, 4)->i18n_session, 0u);
  MTASetTaskI18nSession(a, nullptr);
  EXPECT_EQ(MTAGetTaskI18nSession(a), nullptr);
  EXPECT_EQ(TestSlot(g_, 4)->i18n_session, 0u);
  EXPECT_EQ(MTAGetTaskI18nSession(b), second);
}

TEST_F(ContextTest, AFreedOrBadSlotStopsTheTask) {
  i32 c = InsertTestChild(g_, 3, "hkt", MTA_FIRST_CTX);
  std::memset(TestSlot(g_, 3), 0, sizeof(MTATASKCONTEXT));  // the parent frees it
  // EXPECT_EXIT runs the call in a child process, so the exit with code 3 does not end the test
  // run. The zeroed slot fails on its magic number, and the id 500 past the first lies beyond the
  // eight slots.
  EXPECT_EXIT(MTAGetQuitNow(c), ::testing::ExitedWithCode(3),
              "pctx->magic_number == MTATASKCONTEXT_MAGIC_NUMBER");
  EXPECT_EXIT(MTAGetTaskName(NULLTASKCONTEXT), ::testing::ExitedWithCode(3),
              "Forcing access violation crash");
  EXPECT_EXIT(MTAGetOwnMQ(MTA_FIRST_CTX + 500), ::testing::ExitedWithCode(3), "ctx");
}

TEST_F(ContextTest, AccountedMemoryCountsAndTypesBlocks) {
  i32 c = InsertTestChild(g_, 1, "outxlat", MTA_FIRST_CTX);
  MTATASKCONTEXT* slot = TestSlot(g_, 1);
  auto* p = static_cast<unsigned char*>(MTAMallocGSM(10, c, GSM_FLAGS_PRIVATE));
  ASSERT_NE(p, nullptr);
  EXPECT_GE(slot->gsm_bytes, 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(p[i], 0);
  MEMID h = MTAGetGSMHandle(p);
  u16 type = 0;
  ASSERT_EQ(OSMemTypeOf(h, &type), NOERROR);
  EXPECT_EQ(type, GSM_FLAGS_PRIVATE | 14144);
  EXPECT_EQ(MTALockGSM(h), p);
  EXPECT_EQ(MTAGetGSMSize(p), 10u);

  p = static_cast<unsigned char*>(MTAReallocGSM(p, 5000, c));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(MTAGetGSMHandle(p), h);
  // The charge follows the new size: the old 10 bytes are replaced, not added to.
  EXPECT_EQ(slot->gsm_bytes, 5000u);
  // Size 0 does not free the block here, unlike what some realloc versions do, so p stays usable
  // and is still charged.
  EXPECT_EQ(MTAReallocGSM(p, 0, c), nullptr);  // refused; the block stays
  EXPECT_EQ(MTAGetGSMSize(p), 5000u);
  EXPECT_EQ(MTAFreeGSM(p, c), 1);
  EXPECT_EQ(slot->gsm_bytes, 0u);

  // Reallocating a null pointer allocates a new block, and its type is shared rather than private.
  void* fresh = MTAReallocGSM(nullptr, 8, c);
  ASSERT_NE(fresh, nullptr);
  ASSERT_EQ(OSMemTypeOf(MTAGetGSMHandle(fresh), &type), NOERROR);
  EXPECT_EQ(type, GSM_FLAGS_SHARED | 14144);
  MTAFreeGSM(fresh, c);

  // A block without a context is charged to no task and gets a type of its own; it is freed with
  // the same null context.
  void* nobody = MTAMallocGSM(16, NULLTASKCONTEXT, GSM_FLAGS_PRIVATE);
  ASSERT_NE(nobody, nullptr);
  ASSERT_EQ(OSMemTypeOf(MTAGetGSMHandle(nobody), &type), NOERROR);
  EXPECT_EQ(type, GSM_FLAGS_PRIVATE | GSM_UNCHARGED_TYPE);
  EXPECT_EQ(slot->gsm_bytes, 0u);
  EXPECT_EQ(MTAFreeGSM(nobody, NULLTASKCONTEXT), 1);
  EXPECT_EQ(MTAMallocGSM(64u << 20, c, GSM_FLAGS_PRIVATE), nullptr);
}

}  // namespace
