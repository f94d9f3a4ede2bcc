// The hand-over of a due domain to a handler, with a stand-in handler context whose queue the
// test controls: what is counted busy, what a failed hand-over gives back, and what a report
// frees.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtactx_parent.h"
#include "mta/runtime/mtaipc.h"
#include "platform/mq/mq.h"
#include "mta/osc/osc_wq_internal.h"
#include "mta/osc/oscsent.h"
#include "tests/osc/osc_index_fixture.h"

namespace {

using osctest::IndexTest;
using osctest::Recip;

class DispatchTest : public IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    if (HasFatalFailure()) return;
    ctx_ = InsertTestChild(g_, 1, "outdispatch", g_.global->controller_ctx);
    handler_ = InsertTestChild(g_, 2, "outworker0", ctx_);
    // A queue with room for one message: a second hand-over cannot be put.
    GiveQueue(handler_, "testoutworker0", 1, &queue_);
    if (HasFatalFailure()) return;
    std::snprintf(slot_.task_name, sizeof slot_.task_name, "outworker0");
    slot_.slot_handle = 4242;
    block_.slots = {&slot_};
    block_.slot_busy = {0};
    block_.handler_ctx = {NULLTASKCONTEXT};
    block_.dispatch_state = OSC_DISPATCH_READY;
  }
  void TearDown() override {
    block_.slots.clear();
    IndexTest::TearDown();
  }
  MEMID Taken() {
    i32 sender = NULLTASKCONTEXT;
    u32 command = 0;
    MEMID handle = MEMID_NONE;
    u16 size = 0;
    if (MTAMultiWait(1, queue_, &sender, nullptr, &command, sizeof handle, &handle, &size) !=
        NOERROR) {
      return MEMID_NONE;
    }
    EXPECT_EQ(command & QCMD_MASK, QCMD_DISPATCH & QCMD_MASK);
    EXPECT_EQ(size, sizeof handle);
    return handle;
  }
  // A message queue of `room` messages made for the task `ctx` as its own (and its parent's
  // way to it).
  void GiveQueue(i32 ctx, const char* name, u16 room, MQID* queue) {
    ASSERT_EQ(MQCreate(name, room, 0), NOERROR);
    ASSERT_EQ(MQOpen(name, MQ_OPEN_OPTIONS, queue), NOERROR);
    MTATASKCONTEXT* p = MTAGetCTXPtr(ctx);
    std::snprintf(p->mq_name, sizeof p->mq_name, "%s", name);
    p->own_mq = *queue;
    p->child_mq = *queue;
  }
  bool Held(const char* name) { return WQDRecGetLock(Domains(name).at(0)) != 0; }

  i32 ctx_ = NULLTASKCONTEXT;
  i32 handler_ = NULLTASKCONTEXT;
  MQID queue_ = MQID_NONE;
};

TEST_F(DispatchTest, AHandlerIsCountedBusyOnlyOnceItsHandOverWasPut) {
  Put({{"a@one.test", "one.test"}});
  Put({{"b@two.test", "two.test"}});
  ASSERT_EQ(Update(), WQ_NEW_MESSAGES);
  const u32 blocker = 0;
  ASSERT_EQ(MTAPutMsg(ctx_, queue_, QCMD_REFRESH_CONFIG, 0, &blocker), NOERROR);

  // The queue is full: the hand-over fails, and nothing of it stays.
  EXPECT_EQ(OSCDispatchList(&block_, ctx_), 0xFFFF);
  EXPECT_EQ(block_.busy_count, 0);
  EXPECT_EQ(block_.dispatch_state, OSC_DISPATCH_READY);
  EXPECT_EQ(MTAGetTaskBusyState(handler_), OSH_STATE_IDLE);
  EXPECT_FALSE(Held("ONE.TEST"));
  EXPECT_FALSE(Held("TWO.TEST"));

  // With room again the same handler takes a domain and is busy.
  i32 sender = NULLTASKCONTEXT;
  u32 command = 0;
  u8 data[4];
  u16 size = 0;
  ASSERT_EQ(MTAMultiWait(1, queue_, &sender, nullptr, &command, sizeof data, data, &size), NOERROR);
  EXPECT_EQ(OSCDispatchList(&block_, ctx_), 0);
  EXPECT_EQ(Taken(), slot_.slot_handle);
  EXPECT_EQ(block_.busy_count, 1);
  EXPECT_EQ(block_.dispatch_state, OSC_DISPATCH_ALL_BUSY);
  EXPECT_EQ(MTAGetTaskBusyState(handler_), OSH_STATE_LAN);
  const std::string domain = slot_.domain;
  ASSERT_TRUE(domain == "ONE.TEST" || domain == "TWO.TEST") << domain;
  EXPECT_TRUE(Held(domain.c_str()));
  EXPECT_EQ(slot_.msglist_handle, Domains(domain).at(0)->Handle);
  EXPECT_EQ(slot_.etrn_only, 0);
  EXPECT_EQ(slot_.ras_entry[0], 0);

  // Every handler busy: the other domain goes back at once.
  block_.dispatch_state = OSC_DISPATCH_READY;
  EXPECT_EQ(OSCDispatchList(&block_, ctx_), 0xFFFF);
  EXPECT_EQ(block_.dispatch_state, OSC_DISPATCH_ALL_BUSY);
  EXPECT_FALSE(Held(domain == "ONE.TEST" ? "TWO.TEST" : "ONE.TEST"));
  EXPECT_EQ(block_.busy_count, 1);

  // Its report frees it, once.
  OSCHandlerFinished(&block_, ctx_, handler_, true);
  OSCHandlerFinished(&block_, ctx_, handler_, true);
  EXPECT_EQ(block_.busy_count, 0);
  EXPECT_EQ(block_.dispatch_state, OSC_DISPATCH_READY);
  EXPECT_EQ(MTAGetTaskBusyState(handler_), OSH_STATE_IDLE);
}

// An outdispatch killed with its handlers leaves their task slots behind; the next one must
// free them, or it can never start a handler of that name again ("Duplicate task name").
TEST_F(DispatchTest, HandlerSlotsLeftByAnEarlierOutdispatchAreFreedOnceTheirProcessEnded) {
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  struct Case {
    const char* name;
    u16 type;
    pid_t pid;
    bool ours;  // started by this process
    bool freed;
  };
  const Case cases[] = {
      {"outworker1", static_cast<u16>(OSC_HANDLER_TASK_CODE + 1), ended, false, true},
      {"outworker2", static_cast<u16>(OSC_HANDLER_TASK_CODE + 2), 0, false, true},  // never ran
      {"outworker3", static_cast<u16>(OSC_HANDLER_TASK_CODE + 3), getpid(), false, false},
      {"outworker4", static_cast<u16>(OSC_HANDLER_TASK_CODE + 4), ended, true, false},
      {"outworker5", 14144, ended, false, false},  // not a handler's task type
  };
  int index = 3;  // 0 to 2 are the controller, outdispatch and the handler this test plays
  for (const Case& c : cases) {
    const i32 id = InsertTestChild(g_, index++, c.name, ctx_);
    MTATASKCONTEXT* p = MTAGetCTXPtr(id);
    p->setup.task_type = c.type;
    p->setup.thread_or_process_id = static_cast<u32>(c.pid);
    if (c.ours) MTASetChildPid(id, c.pid);
  }
  EXPECT_EQ(OSCFreeStrayHandlers(ctx_), 2u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    i32 found = NULLTASKCONTEXT;
    EXPECT_EQ(MTAFindCTXByName(c.name, &found) == NOERROR, !c.freed);
  }
  EXPECT_TRUE(MTAIsValidCTX(handler_)) << "the handler this test plays is left alone";
  EXPECT_EQ(OSCFreeStrayHandlers(ctx_), 0u);
  MTAParentResetProcess();
}

TEST_F(DispatchTest, ADialUpRequestWithoutDueMailHandsOverAnEtrnOnlySlot) {
  std::strcpy(block_.ras_entry, "isp1");
  std::strcpy(block_.connection_name, "relay1");
  std::strcpy(block_.transfer_domain, "quiet.test");
  block_.linger = 30;
  block_.run_local_command = 1;
  block_.dialup_pending = 1;
  block_.pending_mail = 1;
  EXPECT_EQ(OSCDispatchList(&block_, ctx_), 0);
  EXPECT_EQ(Taken(), slot_.slot_handle);
  EXPECT_EQ(slot_.msglist_handle, MEMID_NONE);
  EXPECT_EQ(slot_.etrn_only, 1);
  EXPECT_STREQ(slot_.domain, "quiet.test");
  EXPECT_STREQ(slot_.ras_entry, "isp1");
  EXPECT_STREQ(slot_.connection_name, "relay1");
  EXPECT_EQ(slot_.linger_seconds, 30);
  EXPECT_EQ(slot_.run_local_command, 1);
  EXPECT_EQ(MTAGetTaskBusyState(handler_), OSH_STATE_DIALUP);
  EXPECT_EQ(block_.pending_mail, 0u);
  i32 busy = NULLTASKCONTEXT;
  EXPECT_EQ(OSCDialupBusy(ctx_, &block_, &busy), 1);
  EXPECT_EQ(busy, handler_);
}

// A destination goes to the idle handler whose last job went there (it may still hold that
// connection open); any other goes to the first idle handler as before.
TEST_F(DispatchTest, ADestinationGoesToTheIdleHandlerThatServedItLast) {
  const i32 second = InsertTestChild(g_, 3, "outworker1", ctx_);
  MQID second_queue = MQID_NONE;
  GiveQueue(second, "testoutworker1", 4, &second_queue);
  if (HasFatalFailure()) return;
  OSCSLOT last{};
  std::snprintf(last.task_name, sizeof last.task_name, "outworker1");
  std::snprintf(last.domain, sizeof last.domain, "TWO.TEST");
  last.slot_handle = 4343;
  block_.slots = {&slot_, &last};
  block_.slot_busy = {0, 0};
  block_.handler_ctx = {NULLTASKCONTEXT, NULLTASKCONTEXT};

  Put({{"b@two.test", "two.test"}});
  ASSERT_EQ(Update(), WQ_NEW_MESSAGES);
  EXPECT_EQ(OSCDispatchList(&block_, ctx_), 0);
  EXPECT_EQ(block_.slot_busy, (std::vector<u8>{0, 1}));
  EXPECT_EQ(MTAGetTaskBusyState(second), OSH_STATE_LAN);
  EXPECT_EQ(MTAGetTaskBusyState(handler_), OSH_STATE_IDLE);

  Put({{"c@three.test", "three.test"}});
  ASSERT_EQ(Update(), WQ_NEW_MESSAGES);
  EXPECT_EQ(OSCDispatchList(&block_, ctx_), 0);
  EXPECT_EQ(Taken(), slot_.slot_handle);
  EXPECT_STREQ(slot_.domain, "THREE.TEST");
  EXPECT_EQ(block_.slot_busy, (std::vector<u8>{1, 1}));
}

// Notices of new mail that wait in the queue together (inxlat sends one per converted batch)
// are served by one search, made after the last of them: a search per notice reads the whole
// queue each time, and the handlers' reports waiting behind the notices would wait for all
// of those searches while due mail waits for the handlers.
TEST_F(DispatchTest, NoticesWaitingTogetherAreServedByOneSearchAfterTheLastOfThem) {
  MQID own = MQID_NONE;
  GiveQueue(ctx_, "testoutdispatch", 8, &own);
  if (HasFatalFailure()) return;
  block_.flags |= OSC_FLAG_INDEX_BUILT;
  OSCRefreshAndDispatch(&block_, ctx_);  // the search of the empty queue
  Put({{"a@one.test", "one.test"}});

  const i32 controller = g_.global->controller_ctx;
  constexpr int kNotices = 3;
  for (int i = 0; i < kNotices; ++i) ASSERT_EQ(MTAPutMsg(controller, own, QCMD_OUTB_PENDING, 0, nullptr), NOERROR);
  for (int i = 0; i < kNotices; ++i) {
    SCOPED_TRACE("notice " + std::to_string(i + 1));
    i32 sender = NULLTASKCONTEXT;
    u32 command = 0;
    u16 size = 0;
    char data[4] = {};
    ASSERT_EQ(MTAMultiWait(1, own, &sender, nullptr, &command, sizeof data, data, &size), NOERROR);
    bool refresh = false;
    EXPECT_FALSE(OSCHandleMessage(&block_, ctx_, sender, 0, command, data, size, &refresh));
    EXPECT_EQ(refresh, i + 1 == kNotices) << "a refresh only after the last waiting notice";
    EXPECT_TRUE(block_.search_owed);
  }
  OSCRefreshAndDispatch(&block_, ctx_);
  EXPECT_FALSE(block_.search_owed);
  EXPECT_EQ(Taken(), slot_.slot_handle) << "the search after the notices found the new message";
  MQClose(own, 0);
}

// A report's merge is committed at once and synced with the merges of the reports that come
// within OSC_SYNC_DEFER_MS; what the handler's journal holds of the job is kept until that
// sync, so that a power cut before it cannot send the message again.
TEST_F(DispatchTest, AMergeIsSyncedWithTheNextOnesAndTheJournalIsEmptiedOnlyAfterTheSync) {
  const QDBNoteId id = Put({{"a@one.test", "one.test"}});
  block_.flags |= OSC_FLAG_INDEX_BUILT;
  OSCRefreshAndDispatch(&block_, ctx_);
  ASSERT_EQ(Taken(), slot_.slot_handle);
  char queue[1024] = "";
  ASSERT_EQ(QDBDbPathName(out_.hDB, queue, sizeof queue), NOERROR);
  const std::string journal = OSCSentJournalPath(queue, "outworker0");
  OSCSENTREC record{OSC_SENT_MAGIC, static_cast<u32>(id), 0, 0, 0};
  record.Check = OSCSentCheck(record);
  std::ofstream(journal, std::ios::binary).write(reinterpret_cast<const char*>(&record), sizeof record);
  const auto journal_size = [&] { return std::ifstream(journal, std::ios::ate | std::ios::binary).tellg(); };
  const OSCSLOT handed = slot_;
  Serve(slot_.msglist_handle, [](const std::string&) { return osctest::Outcome::Sent; });
  slot_ = handed;

  OSCHandlerFinished(&block_, ctx_, handler_, true);
  OSCRefreshAndDispatch(&block_, ctx_);
  EXPECT_EQ(wqtest::NoteStatus(out_, id), WQ_STATUS_OUTB_DELIVERED) << "merged at once";
  EXPECT_TRUE(block_.dlist.SyncOwed) << "the sync waits for the next merges";
  OSCSyncMergesWhenDue(&block_, ctx_);
  EXPECT_EQ(journal_size(), static_cast<std::streamoff>(sizeof record)) << "kept until the sync";
  usleep((OSC_SYNC_DEFER_MS + 20) * 1000);
  OSCSyncMergesWhenDue(&block_, ctx_);
  EXPECT_FALSE(block_.dlist.SyncOwed);
  EXPECT_EQ(journal_size(), 0) << "emptied once the sync covered the merge";
}

}  // namespace

namespace {

// Three hundred new messages over twenty destinations: the first update loads only a hundred
// of them (five a destination). Handing those out at once would send each destination's mail
// five at a time; the pass loads on first, and the job handed out carries the destination's
// fifteen.
TEST_F(DispatchTest, ALongListIsLoadedOnBeforeItsDomainsAreHandedOut) {
  constexpr int kDomains = 20;
  for (int i = 0; i < 300; ++i) {
    const std::string domain = "d" + std::to_string(i % kDomains) + ".test";
    Put({{"u" + std::to_string(i) + "@" + domain, domain}});
  }
  block_.flags |= OSC_FLAG_INDEX_BUILT;
  int passes = 0;
  MEMID taken = MEMID_NONE;
  while (taken == MEMID_NONE && passes < 10) {
    OSCRefreshAndDispatch(&block_, ctx_);
    ++passes;
    taken = Taken();
  }
  ASSERT_EQ(taken, slot_.slot_handle);
  EXPECT_EQ(passes, 3) << "the list is loaded whole (three updates) before the hand-over";
  WQDREC* d = oscwq::DRec(slot_.msglist_handle);
  ASSERT_NE(d, nullptr);
  int messages = 0;
  for (WQMREC* m = oscwq::MRec(d->hFirstMsg); m != nullptr; m = oscwq::MRec(m->hNext)) ++messages;
  EXPECT_EQ(messages, 300 / kDomains);
}

// Three hundred new messages for one destination: its first hundred make a job big enough, and
// the idle handler takes it in the first pass instead of waiting for the whole list.
TEST_F(DispatchTest, ABusyDestinationsFirstHundredGoOutWhileTheRestIsLoaded) {
  for (int i = 0; i < 300; ++i) Put({{"u" + std::to_string(i) + "@one.test", "one.test"}});
  block_.flags |= OSC_FLAG_INDEX_BUILT;
  OSCRefreshAndDispatch(&block_, ctx_);
  ASSERT_EQ(Taken(), slot_.slot_handle) << "handed out in the first pass";
  EXPECT_TRUE(WQOutbMoreToLoad(&block_.dlist));
  WQDREC* d = oscwq::DRec(slot_.msglist_handle);
  ASSERT_NE(d, nullptr);
  int messages = 0;
  for (WQMREC* m = oscwq::MRec(d->hFirstMsg); m != nullptr; m = oscwq::MRec(m->hNext)) ++messages;
  EXPECT_EQ(messages, static_cast<int>(WQ_LOAD_CAPACITY));
}

}  // namespace
