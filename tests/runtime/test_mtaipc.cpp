/*
 * Tests messages between a controller and a child task in another process: payloads of several
 * sizes, waits that time out or end on a quit request, and the draining of a queue. The child is
 * started with the handle of the global area and sends its messages to the controller's queue.
 * Payloads too large to travel in the message go through shared memory charged to the sender, so
 * gsm_bytes must return to 0 once they are received or drained.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtaipc.h"
#include "platform/mq/mq.h"
#include "platform/proc/instance.h"
#include "tests/helpers/peer.h"
#include "tests/runtime/global_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// The flag lies in a slot that another process writes, so it is read through volatile on every
// pass. The result is false if it is still 0 after the timeout.
bool wait_flag(const volatile u32* flag, int timeout_ms) {
  auto start = Clock::now();
  while (*flag == 0) {
    if (ms_since(start) > timeout_ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

Peer start_child(TestGlobal& g, i32 ctx, const char* mode) {
  setenv(QUILLON_DATA_VAR, g.dir.c_str(), 1);
  char handle[16];
  std::snprintf(handle, sizeof handle, "%x", g.handle);
  Peer p = StartPeer("mta_child_peer",
                     {std::to_string(MTA_RUN_PROCESS), handle, std::to_string(ctx), mode}, true);
  unsetenv(QUILLON_DATA_VAR);
  return p;
}

TEST(InterTaskMessagesTest, PayloadsTimeoutsAndQuitAcrossTwoProcesses) {
  TestGlobal g = MakeTestGlobal(8);
  i32 child = InsertTestChild(g, 1, "peer", MTA_FIRST_CTX);
  Peer p = start_child(g, child, "send");
  ASSERT_TRUE(wait_flag(&TestSlot(g, 1)->startup, 10000));

  // The order must follow the order in which the peer sends. The last message is longer than 255
  // bytes: the receiver gets the first 255 with a truncation status, and the message is used up
  // all the same.
  const struct {
    u16 bufsize;
    u32 command;
    QSTATUS status;
    u16 size;
    std::string data;
  } cases[] = {
      {8, QCMD_CONNECT_REQ & QCMD_MASK, NOERROR, 4, "abcd"},           // 4 bytes travel inline
      {8, QCMD_TEXT_CMD & QCMD_MASK, NOERROR, 5, "hello"},             // 5 go by handle
      {255, QCMD_TEXT_CMD & QCMD_MASK, ERR_MTA_DATA_TRUNCATED, 255, std::string(255, 't')},
  };
  for (const auto& c : cases) {
    i32 sender = NULLTASKCONTEXT;
    u32 command = 0;
    // Larger than any bufsize in the table: the limit under test is the size passed to the call,
    // not that of this array.
    char buf[512] = {};
    u16 size = 0;
    ASSERT_EQ(MTAMultiWait(10000, g.controller_mq, &sender, nullptr, &command, c.bufsize, buf,
                           &size),
              c.status)
        << c.data;
    EXPECT_EQ(sender, child);
    EXPECT_EQ(command, c.command);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(std::string(buf, size), c.data);
  }
  // Every payload block was freed by the receiver, counted off the controller as sent.
  EXPECT_EQ(TestSlot(g, 0)->gsm_bytes, 0u);

  // 12000 ms are waited as 5000 + 5000 + 2000: a quit request is seen at the end of a slice.
  i32 sender = NULLTASKCONTEXT;
  u32 command = 0;
  char buf[16];
  u16 size = 0;
  auto start = Clock::now();
  EXPECT_EQ(MTAMultiWait(12000, g.controller_mq, &sender, nullptr, &command, sizeof buf, buf, &size),
            ERR_MQ_NOTHING);
  long took = ms_since(start);
  EXPECT_GE(took, 12000);
  EXPECT_LT(took, 13500);

  // The flag is set about 1 s into the first 5 s slice, so the wait should end near 5 s, not at 1
  // s and not after the full 12 s.
  std::thread quitter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    TestSlot(g, 0)->quit_now = 1;
  });
  start = Clock::now();
  EXPECT_EQ(MTAMultiWait(12000, g.controller_mq, &sender, nullptr, &command, sizeof buf, buf, &size),
            ERR_MQ_QUITTING);
  took = ms_since(start);
  quitter.join();
  EXPECT_GE(took, 4900);
  EXPECT_LT(took, 7000);
  // Already set: the budget is 1 ms.
  start = Clock::now();
  EXPECT_EQ(MTAMultiWait(12000, g.controller_mq, &sender, nullptr, &command, sizeof buf, buf, &size),
            ERR_MQ_QUITTING);
  EXPECT_LT(ms_since(start), 1000);
  // While this is set, waits end with ERR_MQ_QUITTING, and the child's answer to the quit message
  // below could not be received.
  TestSlot(g, 0)->quit_now = 0;

  EXPECT_EQ(MTAMultiWait(100, MQID_NONE, &sender, nullptr, &command, sizeof buf, buf, &size),
            ERR_NULL_QUEUE);
  EXPECT_EQ(MTAPutMsg(MTA_FIRST_CTX, MQID_NONE, QCMD_QUIT, 0, nullptr), ERR_NULL_QUEUE);

  ASSERT_EQ(MTAPutMsg(MTA_FIRST_CTX, TestSlot(g, 1)->own_mq, QCMD_QUIT, 0, nullptr), NOERROR);
  ASSERT_EQ(MTAMultiWait(10000, g.controller_mq, &sender, nullptr, &command, sizeof buf, buf, &size),
            NOERROR);
  EXPECT_EQ(command, QCMD_QUITTING & QCMD_MASK);
  EXPECT_TRUE(wait_flag(&TestSlot(g, 1)->shutdown, 10000));
  EXPECT_EQ(WaitPeer(p), 0);
  DestroyTestGlobal(g);
}

TEST(InterTaskMessagesTest, DrainingAQueueFreesThePayloadsItFinds) {
  TestGlobal g = MakeTestGlobal(8);
  std::string text(100, 'x');
  // At 100 bytes these are over the 4 that travel inline, so blocks are charged to the controller
  // as sender. Draining has to free them and not only drop the messages.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(MTAPutMsg(MTA_FIRST_CTX, g.controller_mq, QCMD_TEXT_CMD, 100, text.c_str()), NOERROR);
  }
  EXPECT_GT(TestSlot(g, 0)->gsm_bytes, 0u);
  EXPECT_EQ(MTAFlushMsgs(g.controller_mq), NOERROR);
  EXPECT_EQ(TestSlot(g, 0)->gsm_bytes, 0u);
  // Starts at 1 so that a count that was never written cannot pass for an empty queue.
  u32 count = 1;
  MQCount(g.controller_mq, &count);
  EXPECT_EQ(count, 0u);
  DestroyTestGlobal(g);
}

}  // namespace
