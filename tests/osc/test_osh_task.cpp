// outworker's jobs as outdispatch hands them over (a slot in shared memory), served in this
// process against the scripted peer: the reply to outdispatch, the domain given back on every
// path, and the dial-up line of a job brought up and released by configured commands through
// the remote-LAN service, which indispatch shares.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "mta/osc/osh.h"
#include "mta/runtime/mtagsm.h"
#include "mta/runtime/mtaipc.h"
#include "platform/env/env.h"
#include "platform/mq/mq.h"
#include "platform/rlan/rlan.h"
#include "tests/osc/osc_index_fixture.h"
#include "tests/osc/osh_peer.h"
#include "tests/runtime/global_fixture.h"

namespace {

using oshtest::Replies;
using oshtest::ScriptedPeer;
using osctest::Stored;

constexpr const char* kSelf = "self.kestrel.test";

bool Exists(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0;
}

class OshTask : public osctest::IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(nti_init(""), NOERROR);
    pp_reset_state();
    pp_state().host_name = kSelf;
    sm_reset_conn();
    ASSERT_EQ(MQCreate("OSHTESTPARENT", 100, 0), NOERROR);
    ASSERT_EQ(MQOpen("OSHTESTPARENT", MQ_OPEN_OPTIONS, &parent_), NOERROR);
    ctx_ = InsertTestChild(g_, 1, "outworker0", MTA_FIRST_CTX);
    TestSlot(g_, 1)->parent_mq = parent_;
    s_ = std::make_unique<OSHSESSION>();
    s_->ctx = ctx_;
    s_->queue = out_;
    s_->queue_open = true;
    s_->retry_interval = 10;
    pp_set_context(ctx_);
    slot_mem_ = static_cast<OSCSLOT*>(MTAMallocGSM(sizeof(OSCSLOT), ctx_, GSM_FLAGS_SHARED));
    ASSERT_NE(slot_mem_, nullptr);
    slot_mem_->slot_handle = MTAGetGSMHandle(slot_mem_);
  }
  void TearDown() override {
    if (slot_mem_ != nullptr) MTAFreeGSM(slot_mem_, ctx_);
    smtp_close(1);
    sm_reset_conn();
    unsetenv("SMTP_OPORT");
    nti_cleanup();
    pp_reset_state();
    IndexTest::TearDown();
  }

  // Fills the slot as outdispatch does and serves the job; the reply.
  u32 Serve(const std::string& domain, MEMID list, const std::string& ras_entry = "",
              i32 etrn_only = 0, i32 run_local_command = 0, u16 port = 0) {
    if (port != 0) setenv("SMTP_OPORT", std::to_string(port).c_str(), 1);
    sm_reset_conn();
    OSCSLOT& slot = *slot_mem_;
    std::snprintf(slot.domain, sizeof slot.domain, "%s", domain.c_str());
    slot.msglist_handle = list;
    slot.handler_drec = 0;
    std::snprintf(slot.ras_entry, sizeof slot.ras_entry, "%s", ras_entry.c_str());
    std::snprintf(slot.connection_name, sizeof slot.connection_name, "%s",
                  ras_entry.empty() ? "" : "lab connection");
    slot.linger_seconds = 0;
    slot.etrn_only = etrn_only;
    slot.run_local_command = run_local_command;
    slot.ras_port = 0;
    return OSHServeJob(s_.get(), slot.slot_handle);
  }
  std::vector<u32> Reports() { return TakeQueueCommands(parent_); }
  void EnableLine(const std::string& up, const std::string& down) {
    EnvSetString("KESTREL_ENABLE_DIALUP", "1");
    EnvSetString("KESTREL_RLAN_ENTRIES", "other, lab");
    EnvSetString("KESTREL_RLAN_UP_lab", up.c_str());
    EnvSetString("KESTREL_RLAN_DOWN_lab", down.c_str());
  }
  bool AllReleased() {
    for (auto* d : Domains())
      if (WQDRecGetLock(d) != 0) return false;
    return true;
  }

  i32 ctx_ = NULLTASKCONTEXT;
  MQID parent_ = MQID_NONE;
  std::unique_ptr<OSHSESSION> s_;
  OSCSLOT* slot_mem_ = nullptr;
};

constexpr u32 kComplete = QCMD_XMIT_COMPLETE & QCMD_MASK;
constexpr u32 kFailed = QCMD_XMIT_FAILED & QCMD_MASK;
constexpr u32 kPickup = QCMD_REMOTE_PICKUP & QCMD_MASK;

TEST_F(OshTask, ALanJobDeliversItsListAndAnswersComplete) {
  const QDBNoteId id = Put({{"a@d.test", "127.0.0.1"}});
  ASSERT_EQ(Update(), WQ_NEW_MESSAGES);
  ScriptedPeer peer(oshtest::Replies{});
  EXPECT_EQ(Serve("127.0.0.1", Choose(), "", 0, 0, peer.port()), QCMD_XMIT_COMPLETE);
  EXPECT_EQ(Reports(), std::vector<u32>{kComplete});
  EXPECT_TRUE(AllReleased());
  Update();
  EXPECT_EQ(wqtest::NoteStatus(out_, id), WQ_STATUS_OUTB_DELIVERED);
}

// Dial-up is off unless configured: the dial fails, every message of the list is booked for a
// counted retry with 13141, the domain is given back, and the job answers failed.
TEST_F(OshTask, AFailedDialRetriesTheWholeListAndGivesTheDomainBack) {
  const QDBNoteId a = Put({{"a@d.test", "127.0.0.1"}}, 3);
  const QDBNoteId b = Put({{"b@d.test", "127.0.0.1"}}, 3);
  ASSERT_EQ(Update(), WQ_NEW_MESSAGES);
  EXPECT_EQ(RLANInit(), ERR_RLAN_NOT_AVAILABLE);
  EXPECT_EQ(Serve("127.0.0.1", Choose(), "lab"), QCMD_XMIT_FAILED);
  EXPECT_EQ(Reports(), std::vector<u32>{kFailed});
  EXPECT_TRUE(AllReleased());
  Update();
  for (QDBNoteId id : {a, b}) {
    const std::vector<Stored> stored = StoredRecips(id);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].state, WQ_RECIP_RETRY);
    EXPECT_EQ(stored[0].reason, OSH_R_DIAL_FAILED);
    EXPECT_EQ(stored[0].retries, 2) << "the dial's retry counts";
  }
}

// The up command runs before the session and the down command after it; the line's port
// index goes into the slot; an up command that fails is a failed dial.
TEST_F(OshTask, ADialUpJobBringsTheLineUpForTheSessionAndReleasesItAfter) {
  const std::string up = g_.dir + "/lab.up";
  const std::string down = g_.dir + "/lab.down";
  EnableLine("/usr/bin/touch " + up, "/usr/bin/mv " + up + " " + down);
  const QDBNoteId id = Put({{"a@d.test", "127.0.0.1"}});
  ASSERT_EQ(Update(), WQ_NEW_MESSAGES);
  ScriptedPeer peer(oshtest::Replies{});
  EXPECT_EQ(Serve("127.0.0.1", Choose(), "lab", 0, 0, peer.port()), QCMD_XMIT_COMPLETE);
  EXPECT_EQ(Reports(), (std::vector<u32>{kPickup, kComplete}));
  EXPECT_EQ(slot_mem_->ras_port, 2) << "lab is the second entry";
  EXPECT_FALSE(Exists(up));
  EXPECT_TRUE(Exists(down)) << "down ran after up";
  EXPECT_FALSE(RLANLineIsUp(2));
  EXPECT_EQ(peer.Bodies().size(), 1u);
  Update();
  EXPECT_EQ(wqtest::NoteStatus(out_, id), WQ_STATUS_OUTB_DELIVERED);

  EnvSetString("KESTREL_RLAN_UP_lab", "/bin/false");
  Put({{"b@d.test", "127.0.0.1"}});
  ASSERT_EQ(Update(), WQ_NEW_MESSAGES);
  EXPECT_EQ(Serve("127.0.0.1", Choose(), "lab", 0, 0, peer.port()), QCMD_XMIT_FAILED);
  EXPECT_EQ(Reports(), std::vector<u32>{kFailed});
  EXPECT_TRUE(AllReleased());
}

// An ETRN-only job: the line, EHLO, ETRN for each ETRN domain, a remote pickup, complete; and
// the job's local command runs from its setting, which the log names without its value.
TEST_F(OshTask, AnEtrnOnlyJobSendsEtrnAsksForThePickupAndRunsTheLocalCommand) {
  const std::string ran = g_.dir + "/cmd.ran";
  EnableLine("/usr/bin/true", "/usr/bin/true");
  EnvSetString("KESTREL_RLANCMD_lab", ("/usr/bin/touch " + ran).c_str());
  s_->etrn_count = 1;
  std::snprintf(s_->etrn[0], sizeof s_->etrn[0], "%s", "example.org");
  ScriptedPeer peer(oshtest::Replies{});
  Console();
  EXPECT_EQ(Serve("127.0.0.1", MEMID_NONE, "lab", 1, 1, peer.port()), QCMD_XMIT_COMPLETE);
  EXPECT_EQ(Reports(), (std::vector<u32>{kPickup, kComplete}));
  const auto commands = peer.Commands();
  EXPECT_NE(std::find(commands.begin(), commands.end(), "ETRN @example.org"), commands.end());
  EXPECT_TRUE(Exists(ran));
  EXPECT_EQ(slot_mem_->run_local_command, 0);
  int named = 0;
  for (const std::string& line : Console()) {
    EXPECT_EQ(line.find("/usr/bin/touch"), std::string::npos) << line;
    named += line.find("Executing: KESTREL_RLANCMD_lab before initiating SMTP Protocol") !=
             std::string::npos;
  }
  EXPECT_EQ(named, 1);

  // Without ETRN domains the peer gets HELO, nothing is accepted for ETRN: failed.
  s_->etrn_count = 0;
  EXPECT_EQ(Serve("127.0.0.1", MEMID_NONE, "lab", 1, 0, peer.port()), QCMD_XMIT_FAILED);
  EXPECT_EQ(Reports(), std::vector<u32>{kFailed});
}

// One line for every holder of the instance: up once, down when the last holder lets go; a
// holder whose process has ended no longer keeps the line.
TEST_F(OshTask, TheLineIsSharedAndADeadHolderDoesNotKeepItUp) {
  const std::string up = g_.dir + "/up.count";
  EnableLine("/usr/bin/mkdir " + up, "/usr/bin/rmdir " + up);
  RLANCONNREC rec{};
  ASSERT_EQ(RLANInit(), NOERROR);
  ASSERT_EQ(RLANFindConnection(2, 0, "LAB", 0, 0, &rec), NOERROR);
  EXPECT_EQ(rec.port_index, 2);
  EXPECT_EQ(RLANFindConnection(2, 0, "nowhere", 0, 0, &rec), ERR_RLAN_NO_ENTRY);
  u32 first = 0;
  u32 second = 0;
  ASSERT_EQ(RLANConnect("lab", 2, 1, &first), NOERROR);
  // A second up would fail (mkdir of an existing directory): the line is held, not dialled.
  ASSERT_EQ(RLANConnect("lab", 2, 1, &second), NOERROR);
  EXPECT_NE(second, 0u);
  ASSERT_EQ(RLANDisconnect(first, 1), NOERROR);
  EXPECT_TRUE(Exists(up)) << "another holder still has the line";
  ASSERT_EQ(RLANDisconnect(second, 1), NOERROR);
  EXPECT_FALSE(Exists(up));

  // A holder that died: its pid stays in the state, but no longer counts.
  ASSERT_EQ(RLANConnect("lab", 2, 1, &first), NOERROR);
  pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  {
    std::ofstream state(g_.dir + "/rlan/line2", std::ios::app);
    state << child << "\n";
  }
  ASSERT_EQ(RLANDisconnect(first, 1), NOERROR);
  EXPECT_FALSE(Exists(up)) << "the dead holder kept the line up";
}

// A shut-down asked for while a job runs books its messages for an uncounted retry (13156),
// and ends a linger at once.
TEST_F(OshTask, AShutDownDuringAJobRetriesItsMessagesWithoutCountingAndEndsTheLinger) {
  const QDBNoteId id = Put({{"a@d.test", "127.0.0.1"}}, 3);
  ASSERT_EQ(Update(), WQ_NEW_MESSAGES);
  ScriptedPeer peer(oshtest::Replies{});
  TestSlot(g_, 1)->quit_now = 1;
  EXPECT_EQ(Serve("127.0.0.1", Choose(), "", 0, 0, peer.port()), QCMD_XMIT_FAILED);
  EXPECT_TRUE(AllReleased());
  Update();
  const std::vector<Stored> stored = StoredRecips(id);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].state, WQ_RECIP_RETRY);
  EXPECT_EQ(stored[0].reason, OSH_R_SHUTDOWN);
  EXPECT_EQ(stored[0].retries, 3) << "a shut-down uses up no attempt";
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(OSHLingerWait(ctx_, 30), NOERROR);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// The schedule fires a connection once per interval, and never without one or with dial-up
// off; a begun or refused transfer counts as a run.
TEST_F(OshTask, AConnectionIsDueOncePerIntervalAndOnlyWithDialupOn) {
  auto due = [](const char* connection) {
    u8 result[1098] = {};
    EXPECT_EQ(SchedConnectionDue("SMTP Mail Routing", connection, result), NOERROR);
    return (result[0] & SCHED_DUE_NOW) != 0;
  };
  EnvSetString("KESTREL_RLAN_INTERVAL_dialconn", "30");
  EXPECT_FALSE(due("dialconn")) << "dial-up is off";
  EnvSetString("KESTREL_ENABLE_DIALUP", "1");
  EXPECT_TRUE(due("dialconn")) << "never ran";
  EXPECT_FALSE(due("dialconn")) << "ran just now";
  EXPECT_FALSE(due("other")) << "no interval";
  EnvSetString("KESTREL_RLAN_INTERVAL_fresh", "30");
  EXPECT_EQ(SchedConnectionBegin("SMTP Mail Routing", "fresh"), NOERROR);
  EXPECT_FALSE(due("fresh")) << "a begun transfer counts as a run";
}

}  // namespace
