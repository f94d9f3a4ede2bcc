// The controller's message service: answers, slot destruction, relays and the quit path,
// driven by messages put on its private queue from slots the test makes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "mta/addin/addin_ipc.h"
#include "mta/addin/addin_loop.h"
#include "mta/addin/addin_util.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtactx_parent.h"
#include "mta/runtime/mtaipc.h"
#include "platform/mq/mq.h"
#include "tests/addin/addin_fixture.h"

namespace {

class MessageServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OpenAddinInstance(&in_);
    ASSERT_FALSE(HasFatalFailure());
    in_.g->trace_mask = ADDIN_COMPONENT;
  }
  void TearDown() override { CloseAddinInstance(&in_); }

  void Send(i32 sender, u32 command) {
    ASSERT_EQ(MTAPutMsg(sender, MTAGetOwnMQ(in_.ctx), command, 0, nullptr), NOERROR);
  }
  AddinInstance in_;
};

TEST_F(MessageServiceTest, EveryWaitingNoticeIsRelayedInOneCall) {
  const i32 outxlat = InsertFakeChild(in_, "outxlat");
  const i32 outdispatch = InsertFakeChild(in_, "outdispatch");
  const i32 indispatch = InsertFakeChild(in_, "indispatch");
  const i32 inxlat = InsertFakeChild(in_, "inxlat");
  const MQID od = GiveFakeQueue(outdispatch, "testod");
  const MQID ix = GiveFakeQueue(inxlat, "testix");
  for (int i = 0; i < 20; ++i) Send(outxlat, QCMD_OUTB_PENDING_OCH);
  Send(indispatch, QCMD_INB_PENDING);
  EXPECT_EQ(MTAServiceIPCs(in_.g), ERR_MQ_NOTHING);
  const std::vector<RawMsg> to_od = TakeRaw(od);
  ASSERT_EQ(to_od.size(), 20u);
  for (const RawMsg& m : to_od) {
    EXPECT_EQ(m.command, QCMD_OUTB_PENDING);
    EXPECT_EQ(m.sender, in_.ctx);
  }
  const std::vector<RawMsg> to_ix = TakeRaw(ix);
  ASSERT_EQ(to_ix.size(), 1u);
  EXPECT_EQ(to_ix[0].command, QCMD_INB_PENDING);
}

// Under a steady flow of work notices the queue is never empty for long: a pass that served
// until it was would never give the console commands and the watch over dead children a turn.
TEST_F(MessageServiceTest, APassEndsWhileNoticesKeepComingOnceItServedWhatWasQueued) {
  in_.g->trace_mask = 0;
  const i32 hkt = InsertFakeChild(in_, "hkt");
  for (int i = 0; i < 5; ++i) Send(hkt, 0x00990000);
  std::atomic<bool> stop{false};
  std::atomic<bool> flood_ended{false};
  std::thread flood([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!stop && std::chrono::steady_clock::now() < until) {
      MTAPutMsg(hkt, MTAGetOwnMQ(in_.ctx), 0x00990000, 0, nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    flood_ended = true;
  });
  const QSTATUS st = MTAServiceIPCs(in_.g);
  const bool ended_first = flood_ended;
  stop = true;
  flood.join();
  EXPECT_EQ(st, NOERROR);
  EXPECT_FALSE(ended_first) << "the pass lasted as long as the flow of notices";
  u32 left = 1;
  ASSERT_EQ(MQCount(MTAGetOwnMQ(in_.ctx), &left), NOERROR);
  EXPECT_LT(left, 5u) << "what was queued when the pass began was served";
}

TEST_F(MessageServiceTest, MessagesByCode) {
  const struct {
    const char* name;
    u32 command;
    bool valid_sender;
    u32 answer;  // what the sender's own queue gets, 0 for nothing
    bool slot_freed;
    const char* traced;  // in the log, or null
  } cases[] = {
      {"startup failed", QCMD_STARTUP_FAILED, true, QCMD_QUIT, false, nullptr},
      {"quitting", QCMD_QUITTING, true, 0, true, nullptr},
      {"unknown code", 0x00990000, true, 0, false, "UNKNOWN QCMD: 00990000 from Task: hkt"},
      {"inbound notice, inxlat not running", QCMD_INB_PENDING, true, 0, false,
       "MTAFindCTXByName () failed"},
      {"startup failed from a stranger", QCMD_STARTUP_FAILED, false, 0, false, nullptr},
      {"quitting from a stranger", QCMD_QUITTING, false, 0, false, nullptr},
      {"unknown code from a stranger", 0x00990000, false, 0, false, nullptr},
  };
  for (const auto& c : cases) {
    const i32 hkt = InsertFakeChild(in_, "hkt");
    const MQID q = GiveFakeQueue(hkt, "testhkt");
    Send(c.valid_sender ? hkt : 4711, c.command);
    EXPECT_EQ(MTAServiceIPCs(in_.g), ERR_MQ_NOTHING) << c.name;
    const std::vector<RawMsg> got = TakeRaw(q);
    if (c.answer == 0) {
      EXPECT_TRUE(got.empty()) << c.name;
    } else {
      ASSERT_EQ(got.size(), 1u) << c.name;
      EXPECT_EQ(got[0].command, c.answer) << c.name;
    }
    EXPECT_EQ(MTAIsValidCTX(hkt) == FALSE, c.slot_freed) << c.name;
    const std::string log = TakeConsole(in_);
    if (c.traced != nullptr) {
      EXPECT_NE(log.find(c.traced), std::string::npos) << c.name << "\n" << log;
    }
    if (!c.valid_sender) {
      EXPECT_EQ(log.find("UNKNOWN"), std::string::npos) << c.name;
    }
    if (MTAIsValidCTX(hkt)) {
      EXPECT_EQ(MTADestroyCTX(hkt), NOERROR);
    }
  }
}

TEST_F(MessageServiceTest, AQuitOfTheControllerHaltsEveryChild) {
  InsertFakeChild(in_, "outxlat");
  InsertFakeChild(in_, "hkt");
  MTASetQuitNow(in_.ctx, 1);
  EXPECT_EQ(MTAServiceIPCs(in_.g), ERR_NULL_QUEUE);
  EXPECT_FALSE(MTAHasChildTasks(in_.ctx));
  EXPECT_NE(TakeConsole(in_).find("MTAServiceIPCs received quit or exit"), std::string::npos);
}

TEST_F(MessageServiceTest, StoppedChildrenAreFreedAfterWhatTheySentIsHandled) {
  // No process stands behind these slots: to the supervision they have ended.
  const i32 outxlat = InsertFakeChild(in_, "outxlat");
  const i32 outdispatch = InsertFakeChild(in_, "outdispatch");
  GiveFakeQueue(outdispatch, "testod");
  // Read through a handle of the test's: the slot's handles go with the slot, and what the
  // parent's handle holds is flushed.
  MQID od = MQID_NONE;
  ASSERT_EQ(MQOpen("testod", MQ_OPEN_OPTIONS, &od), NOERROR);
  MQClose(MTAGetChildQueue(outdispatch), 0);
  MTAGetCTXPtr(outdispatch)->child_mq = MQID_NONE;
  Send(outxlat, QCMD_OUTB_PENDING_OCH);
  Send(outxlat, QCMD_QUITTING);
  MTASuperviseChildren(in_.g);
  EXPECT_FALSE(MTAHasChildTasks(in_.ctx));
  // The notice it sent before it stopped still reached outdispatch.
  EXPECT_EQ(TakeRaw(od).size(), 1u);
  MQClose(od, 0);
  const std::string log = TakeConsole(in_);
  // Not quitting: a child that ends by itself is worth a line.
  EXPECT_NE(log.find("Task outdispatch has ended without being told to"), std::string::npos) << log;
  EXPECT_EQ(log.find("Task outxlat has ended"), std::string::npos) << log;
}

}  // namespace
