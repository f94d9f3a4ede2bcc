/*
 * Runs the message queue calls against a real arena in a temporary directory and checks the status
 * of each call together with the order, length and content of what comes out. Tests on the fixture
 * get a fresh arena that is destroyed afterwards; the last test attaches to one that another
 * process made. Sharing between processes is tested by starting a peer program on the same
 * directory, which reports its progress as lines of text. Such a line is read before the test goes
 * on, because it shows that the peer has reached the wanted state. Killed peers show what becomes
 * of names, handles and half-made updates when their process dies.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "platform/arena/arena.h"
#include "platform/arena/arena_internal.h"
#include "platform/mq/mq.h"
#include "tests/helpers/peer.h"

namespace {

using Clock = std::chrono::steady_clock;

// The cast drops fractions, so 250.9 ms counts as 250 and a lower bound on the result fails only
// when the wait really was too short.
long elapsed_ms(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("mq");
    ASSERT_EQ(ArenaCreate(dir_.c_str(), 16), NOERROR);
  }
  // The arena is destroyed before the directory it was created in is removed. Handles that a test
  // leaves open are not closed here.
  void TearDown() override {
    ArenaDestroy();
    RemoveTree(dir_);
  }
  // Creating a queue returns only a status, so the handle needs a separate open. The quota counts
  // messages. A failure is recorded without stopping the test, and the caller then gets MQID_NONE.
  MQID Make(const char* name, u16 quota = 1000) {
    EXPECT_EQ(MQCreate(name, quota, 0), NOERROR);
    MQID q = MQID_NONE;
    EXPECT_EQ(MQOpen(name, MQ_OPEN_OPTIONS, &q), NOERROR);
    return q;
  }
  std::string dir_;
};

TEST_F(QueueTest, QuotaIsHeldAndOrderIsFifo) {
  MQID q = Make("outxlat0001A2F3");
  for (u32 i = 0; i < 1000; ++i) ASSERT_EQ(MQPut(q, 0, &i, sizeof i, 0), NOERROR) << i;
  u32 extra = 1000;
  EXPECT_EQ(MQPut(q, 0, &extra, sizeof extra, 0), ERR_MQ_FULL);
  // The count must still be 1000: the refused message left no trace in the queue.
  u32 count = 0;
  ASSERT_EQ(MQCount(q, &count), NOERROR);
  EXPECT_EQ(count, 1000u);
  for (u32 i = 0; i < 1000; ++i) {
    u32 got = 0;
    u16 len = 0;
    ASSERT_EQ(MQGet(q, &got, sizeof got, MQ_NO_WAIT, 0, &len), NOERROR);
    ASSERT_EQ(got, i);
    ASSERT_EQ(len, sizeof got);
  }
  u16 len = 0;
  u32 got = 0;
  EXPECT_EQ(MQGet(q, &got, sizeof got, MQ_NO_WAIT, 0, &len), ERR_MQ_NOTHING);
  EXPECT_EQ(MQClose(q, 0), NOERROR);
}

TEST_F(QueueTest, MessagesOfEveryLengthRoundTripAndLongOnesAreCut) {
  MQID q = Make("MQ$KESTREL");
  // A message of length 0 is legal, and 65535 is the largest length a u16 can hold. All nine are
  // put before the first get, so the queue holds 70252 bytes at once.
  const u16 lengths[] = {0, 1, 16, 24, 25, 255, 300, 4096, 65535};
  std::vector<unsigned char> in(65535);
  // The values wrap at 256 (i = 37 gives 259, stored as 3). As 7 is odd, the pattern repeats only
  // after 256 bytes, so content shifted by fewer bytes is noticed.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<unsigned char>(i * 7);
  for (u16 n : lengths) ASSERT_EQ(MQPut(q, 0, in.data(), n, 0), NOERROR) << n;
  std::vector<unsigned char> out(65535);
  for (u16 n : lengths) {
    u16 len = 0;
    ASSERT_EQ(MQGet(q, out.data(), 65535, MQ_NO_WAIT, 0, &len), NOERROR);
    ASSERT_EQ(len, n);
    EXPECT_EQ(std::memcmp(out.data(), in.data(), n), 0) << n;
  }
  // A console text longer than the reader's buffer is cut to it.
  ASSERT_EQ(MQPut(q, 0, in.data(), 300, 0), NOERROR);
  u16 len = 0;
  ASSERT_EQ(MQGet(q, out.data(), 255, MQ_WAIT, 100, &len), NOERROR);
  // The length reports the 255 bytes delivered, not the 300 sent, and the status gives no sign of
  // the cut.
  EXPECT_EQ(len, 255);
  EXPECT_EQ(std::memcmp(out.data(), in.data(), 255), 0);
}

TEST_F(QueueTest, NamesQuotasAndHandlesAreChecked) {
  MQID q = Make("MQ$KESTREL");
  EXPECT_EQ(MQCreate("mq$kestrel", 10, 0), ERR_MQ_EXISTS);  // names compare without case
  MQID same = MQID_NONE;
  // A second open returns the same handle value but counts as another open, so it needs its own
  // close further down.
  ASSERT_EQ(MQOpen("Mq$Kestrel", MQ_OPEN_OPTIONS, &same), NOERROR);
  EXPECT_EQ(same, q);
  EXPECT_EQ(MQCreate("", 10, 0), ERR_MQ_BAD_NAME);
  EXPECT_EQ(MQCreate(std::string(64, 'A').c_str(), 10, 0), ERR_MQ_BAD_NAME);
  EXPECT_EQ(MQCreate("two words", 10, 0), ERR_MQ_BAD_NAME);
  EXPECT_EQ(MQCreate("NOQUOTA", 0, 0), ERR_MQ_BAD_QUOTA);
  MQID none = MQID_NONE;
  EXPECT_EQ(MQOpen("MISSING", MQ_OPEN_OPTIONS, &none), ERR_MQ_NOT_FOUND);

  char byte = 'x';
  u16 len = 0;
  EXPECT_EQ(MQPut(MQID_NONE, 0, &byte, 1, 0), ERR_NULL_QUEUE);
  EXPECT_EQ(MQGet(MQID_NONE, &byte, 1, MQ_NO_WAIT, 0, &len), ERR_NULL_QUEUE);
  EXPECT_EQ(MQPut(0x00FF0003u, 0, &byte, 1, 0), ERR_BAD_HANDLE);

  // The queue lives until its last handle closes; then the handle is dead.
  ASSERT_EQ(MQClose(same, 0), NOERROR);
  EXPECT_EQ(MQPut(q, 0, &byte, 1, 0), NOERROR);
  ASSERT_EQ(MQClose(q, 0), NOERROR);
  EXPECT_EQ(MQPut(q, 0, &byte, 1, 0), ERR_BAD_HANDLE);
  EXPECT_EQ(MQGet(q, &byte, 1, MQ_NO_WAIT, 0, &len), ERR_BAD_HANDLE);
  EXPECT_EQ(MQClose(q, 0), ERR_BAD_HANDLE);
  // The last close also freed the name, although a message was still waiting in the queue.
  EXPECT_EQ(MQCreate("MQ$KESTREL", 1000, 0), NOERROR);
}

// Each parameter value runs as its own test with its own arena.
class QueueTimeoutTest : public QueueTest, public ::testing::WithParamInterface<u32> {};

TEST_P(QueueTimeoutTest, WaitEndsWithTimeoutNoEarlierThanAsked) {
  MQID q = Make("WAITER");
  char buf[16];
  u16 len = 0;
  auto start = Clock::now();
  EXPECT_EQ(MQGet(q, buf, sizeof buf, MQ_WAIT, GetParam(), &len),
            ERR_MQ_NOTHING);
  long took = elapsed_ms(start);
  EXPECT_GE(took, static_cast<long>(GetParam()));
  // The allowance covers scheduling delay: a wait of 250 ms passes if it took from 250 to 1749 ms.
  EXPECT_LT(took, static_cast<long>(GetParam()) + 1500);
}
INSTANTIATE_TEST_SUITE_P(Timeouts, QueueTimeoutTest,
                         ::testing::Values(1u, 250u, 12000u));

TEST_F(QueueTest, QuitStateWakesAWaitingReaderAtOnce) {
  MQID q = Make("QUITTER");
  QSTATUS result = NOERROR;
  long took = 0;
  // The thread writes result and took, and the test reads them only after join, which orders the
  // accesses without a lock.
  std::thread reader([&] {
    char buf[16];
    u16 len = 0;
    auto start = Clock::now();
    result = MQGet(q, buf, sizeof buf, MQ_WAIT, 60000, &len);
    took = elapsed_ms(start);
  });
  // The pause gives the reader time to block. Without it the quit state could be set before the
  // wait begins, and no wake-up would be tested.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(MQIsQuitPending(q));
  MQSetQuitState(TRUE);
  reader.join();
  EXPECT_EQ(result, ERR_MQ_QUITTING);
  EXPECT_LT(took, 2000);
  EXPECT_TRUE(MQIsQuitPending(q));
  EXPECT_EQ(MQCreate("LATE", 10, 0), ERR_MQ_QUITTING);
  // The state covers all queues and refuses new ones, so it must be cleared before "OTHER" can be
  // made. The quit set on one queue below leaves the other untouched.
  MQSetQuitState(FALSE);

  MQID other = Make("OTHER");
  ASSERT_EQ(MQSetQueueQuit(q), NOERROR);
  EXPECT_TRUE(MQIsQuitPending(q));
  EXPECT_FALSE(MQIsQuitPending(other));
}

TEST_F(QueueTest, ManyWriterProcessesOneReaderNothingLostOrReordered) {
  // The default quota of 1000 equals 4 writers times 250 messages, so no put can meet a full queue
  // even if the reader lags behind.
  MQID q = Make("COLLECT");
  const int writers = 4;
  const int per_writer = 250;
  std::vector<Peer> peers;
  for (int w = 0; w < writers; ++w) {
    peers.push_back(StartPeer("arena_peer", {dir_, "put", "COLLECT", std::to_string(per_writer)}));
  }
  int received = 0;
  std::vector<int> seen;
  while (received < writers * per_writer) {
    unsigned char msg[16];
    u16 len = 0;
    ASSERT_EQ(MQGet(q, msg, sizeof msg, MQ_WAIT, 10000, &len), NOERROR);
    ASSERT_EQ(len, 16);
    int seq = 0;
    std::memcpy(&seq, msg, sizeof seq);
    seen.push_back(seq);
    ++received;
  }
  for (auto& p : peers) EXPECT_EQ(ReadLine(p), "status 0");
  for (auto& p : peers) EXPECT_EQ(WaitPeer(p), 0);
  // Every writer's sequence arrives whole; one writer's messages never overtake each other,
  // so the count of each value seen so far never exceeds that of the value before it.
  std::vector<int> per_value(per_writer, 0);
  // With 0, 0, 1, 1 the counts stay level and pass. With 0, 1, 1 the second 1 raises its count to
  // 2 while only one 0 has been seen, so some writer's 1 overtook its 0.
  for (int s : seen) {
    ++per_value[static_cast<size_t>(s)];
    if (s > 0) {
      ASSERT_LE(per_value[static_cast<size_t>(s)], per_value[static_cast<size_t>(s - 1)]);
    }
  }
  for (int v = 0; v < per_writer; ++v) EXPECT_EQ(per_value[static_cast<size_t>(v)], writers);
}

TEST_F(QueueTest, QueueOfAnotherProcessIsReachedByName) {
  Peer reader = StartPeer("arena_peer", {dir_, "get", "MQ$KESTREL", "10000"});
  // The peer makes the queue, so opening it before this line arrives could find no such name.
  ASSERT_EQ(ReadLine(reader), "ready");
  MQID q = MQID_NONE;
  ASSERT_EQ(MQOpen("MQ$KESTREL", MQ_OPEN_OPTIONS, &q), NOERROR);
  ASSERT_EQ(MQPut(q, 0, "hello", 5, 0), NOERROR);
  EXPECT_EQ(ReadLine(reader), "status 0 text hello");
  EXPECT_EQ(WaitPeer(reader), 0);
  MQClose(q, 0);
}

TEST_F(QueueTest, NameOfAKilledCreatorCanBeCreatedAgain) {
  Peer owner = StartPeer("arena_peer", {dir_, "own-queue", "MQ$KESTREL"});
  ASSERT_EQ(ReadLine(owner), "status 0");
  EXPECT_EQ(MQCreate("MQ$KESTREL", 1000, 0), ERR_MQ_EXISTS);
  KillPeer(owner, SIGKILL);
  // A killed process keeps its process id until its parent has waited for it, so the wait comes
  // before the create that must find the owner gone.
  WaitPeer(owner);
  EXPECT_EQ(MQCreate("MQ$KESTREL", 1000, 0), NOERROR);
}

TEST_F(QueueTest, ReclaimDropsTheQueuesOfADeadProcess) {
  Peer owner = StartPeer("arena_peer", {dir_, "own-queue", "INWORKER0"});
  ASSERT_EQ(ReadLine(owner), "status 0");
  MQID q = MQID_NONE;
  ASSERT_EQ(MQOpen("INWORKER0", MQ_OPEN_OPTIONS, &q), NOERROR);
  KillPeer(owner, SIGKILL);
  WaitPeer(owner);
  EXPECT_EQ(ArenaReclaimDead(), 1);
  char byte = 0;
  // This process opened the handle itself, yet it dies with the queue's creator.
  EXPECT_EQ(MQPut(q, 0, &byte, 1, 0), ERR_BAD_HANDLE);
}

// A process killed between two updates of a put or a get, its queue's lock held: the next
// process finds the ring as it was before that operation (the put gone with its heap chunk,
// the message of the get still first), and the queue works on in order.
TEST_F(QueueTest, AProcessKilledInsideAQueueOperationLeavesTheQueueWhole) {
  struct Case {
    const char* op;
    arena::QueueStep step;
  };
  const Case cases[] = {{"put", arena::QueueStep::PutWritten},
                        {"put", arena::QueueStep::PutCounted},
                        {"get", arena::QueueStep::GetMoved},
                        {"get", arena::QueueStep::GetCounted}};
  MQID q = Make("inwork0001", 4);  // a small ring, so that the kills land across its end
  u32 next_put = 0;
  u32 next_get = 0;
  for (const Case& c : cases) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(c.op) + " step " + std::to_string(static_cast<int>(c.step)) +
                   " round " + std::to_string(round));
      // Three long messages (heap chunks) waiting.
      while (next_put - next_get < 3) {
        char msg[100] = {};
        std::memcpy(msg, &next_put, sizeof next_put);
        ASSERT_EQ(MQPut(q, 0, msg, sizeof msg, 0), NOERROR);
        ++next_put;
      }
      // Taken after the top-up and before the peer starts, so a chunk kept by the broken put or
      // freed by the broken get shows as a difference.
      const std::uint64_t heap_free = arena::header()->heap_free;
      Peer peer = StartPeer("arena_peer",
                            {dir_, "queue-step", "inwork0001", c.op,
                             std::to_string(static_cast<int>(c.step))});
      ASSERT_EQ(ReadLine(peer), "stopped");
      KillPeer(peer, SIGKILL);
      // Death by a signal is reported as 128 plus its number, here 137.
      EXPECT_EQ(WaitPeer(peer), 128 + SIGKILL);
      u32 count = 0;
      ASSERT_EQ(MQCount(q, &count), NOERROR);
      EXPECT_EQ(count, 3u);
      EXPECT_EQ(arena::header()->heap_free, heap_free) << "the put's chunk is freed";
      // The oldest message comes next, then the rest, and nothing else.
      for (u32 k = 0; k < 2; ++k) {
        char got[100] = {};
        u16 len = 0;
        ASSERT_EQ(MQGet(q, got, sizeof got, MQ_NO_WAIT, 0, &len), NOERROR);
        ASSERT_EQ(len, sizeof got);
        u32 number = 0;
        std::memcpy(&number, got, sizeof number);
        EXPECT_EQ(number, next_get++);
      }
    }
  }
  // The twelve rounds put 25 messages and took 24, so one is left here.
  while (next_get < next_put) {
    char got[100] = {};
    u16 len = 0;
    ASSERT_EQ(MQGet(q, got, sizeof got, MQ_NO_WAIT, 0, &len), NOERROR);
    u32 number = 0;
    std::memcpy(&number, got, sizeof number);
    EXPECT_EQ(number, next_get++);
  }
  u16 len = 0;
  char got[100];
  EXPECT_EQ(MQGet(q, got, sizeof got, MQ_NO_WAIT, 0, &len), ERR_MQ_NOTHING);
  EXPECT_EQ(MQClose(q, 0), NOERROR);
}

TEST(QueueServerTest, TasksSeeTheQuitStateWhenTheServerHasDied) {
  std::string dir = MakeTempDir("mqdead");
  std::string out;
  ASSERT_EQ(RunPeer("arena_peer", {dir, "create-exit"}, &out), 0) << out;
  ASSERT_EQ(ArenaAttach(dir.c_str()), NOERROR);
  // Creating still works in this state, unlike after MQSetQuitState(TRUE), and the quit is pending
  // although no call here set it.
  ASSERT_EQ(MQCreate("ORPHAN", 10, 0), NOERROR);
  MQID q = MQID_NONE;
  ASSERT_EQ(MQOpen("ORPHAN", MQ_OPEN_OPTIONS, &q), NOERROR);
  EXPECT_TRUE(MQIsQuitPending(q));
  ArenaDestroy();
  RemoveTree(dir);
}

}  // namespace
