// outdispatch as a process with its handler pool: the test makes the instance and the outbound
// queue, the peer osc_parent_peer plays the controller and starts noutdispatch from a program
// directory of the test's own, where the handler program noutworker is a copy of
// osc_handler_peer. The handler peer books outcomes by the recipient's address (see there).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/arena/arena.h"
#include "platform/console/console.h"
#include "platform/log/log.h"
#include "platform/mq/mq.h"
#include "platform/proc/instance.h"
#include "tests/helpers/directory.h"
#include "tests/helpers/peer.h"
#include "tests/osc/osc_index_fixture.h"
#include "tests/runtime/global_fixture.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using osctest::Recip;

class OscTask : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) ADD_FAILURE() << "console:\n" << console_ << "parent:\n" << parent_out_;
    if (parent_.pid > 0) {
      KillPeer(parent_, SIGKILL);
      WaitPeer(parent_);
    }
    for (pid_t pid : SiteProcesses()) kill(pid, SIGKILL);
    if (queue_.hDB != 0) WQCloseQueueDb(&queue_);
    QDBTerm();
    if (console_mq_ != MQID_NONE) ConsoleClose();
    if (ArenaAttached()) {
      LogResetProcess();
      ArenaDestroy();
      QuillonTermProcess();
    }
    unsetenv(QUILLON_DATA_VAR);
    if (!root_.empty()) RemoveTree(root_);
  }

  // The instance, its outbound queue and its program directory; outdispatch not yet started.
  void Make(const std::string& ini = "") {
    root_ = MakeTempDir("osc");
    bin_ = root_ + "/bin";
    data_ = root_ + "/data";
    commands_ = root_ + "/commands";
    fs::create_directories(bin_);
    fs::create_directories(data_);
    std::ofstream(commands_).flush();
    const std::string built = TEST_BIN_DIR;
    Copy(built + "/noutdispatch", bin_ + "/noutdispatch");
    Copy(built + "/osc_parent_peer", bin_ + "/osc_parent_peer");
    Copy(built + "/osc_handler_peer", bin_ + "/noutworker");
    std::ofstream(data_ + "/quillon.ini")
        << "[Quillon]\nServerName=CN=alpha/O=Kestrel\nDomain=KestrelDom\nDirectory=" << data_
        << "\n" << ini;
    ASSERT_EQ(ArenaCreate(data_.c_str(), 64), NOERROR);
    ASSERT_EQ(QuillonInitProcess(data_.c_str()), NOERROR);
    ASSERT_TRUE(WriteTestDirectory(data_, "CN=alpha/O=Kestrel", "KestrelDom"));
    ASSERT_EQ(MQCreate(CONSOLE_QUEUE_NAME, 1000, 0), NOERROR);
    ASSERT_EQ(MQOpen(CONSOLE_QUEUE_NAME, MQ_OPEN_OPTIONS, &console_mq_), NOERROR);
    WQDBDESC desc;
    ASSERT_EQ(WQLoadQueueDesc(TRUE, &desc), NOERROR);
    ASSERT_EQ(WQOpenQueueDb(&desc, 1, &queue_), NOERROR);
  }

  void Start(int handlers) {
    parent_ = StartPeer(bin_ + "/osc_parent_peer",
                        {data_, std::to_string(handlers), commands_}, true);
    ASSERT_GT(parent_.pid, 0);
    ASSERT_EQ(ParentLine("started"), "started 0");
  }

  void Command(const std::string& line) {
    std::ofstream(commands_, std::ios::app) << line << "\n";
    const std::string word = line.substr(0, line.find(' '));
    ASSERT_EQ(ParentLine("done"), "done 00000000 " + word);
  }

  QDBNoteId Put(const std::vector<Recip>& recips, u16 retries = 3) {
    WQMSG msg{};
    EXPECT_EQ(WQCreateMessage(&queue_, WQS_STORE_OUTBOUND, WQ_ORIGINATOR_OUTXLAT, 1, &msg),
              NOERROR);
    WQSetMsgStateInfo(&msg, 0, 0, 0, 0, retries, 0);
    for (const Recip& r : recips) {
      EXPECT_EQ(WQOutbAppendRecipientsList(&msg, r.address.data(),
                                           static_cast<u16>(r.address.size()), r.hop.data(),
                                           static_cast<u16>(r.hop.size()), r.address.data(),
                                           static_cast<u16>(r.address.size()), 2, 0),
                NOERROR);
    }
    const std::string body = "Subject: x\r\n\r\nhello\r\n";
    EXPECT_EQ(WQSAppendDataStreamBlock(&msg, &msg.Streams[WQ_BODY], WQS_STREAM_APPEND, body.data(),
                                       static_cast<u32>(body.size())),
              NOERROR);
    EXPECT_EQ(WQSetMsgIDFromOID(&msg, nullptr), NOERROR);
    EXPECT_EQ(WQCloseMessage(&msg), NOERROR);
    return msg.Info.State.NoteID;
  }

  void Copy(const std::string& from, const std::string& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    ASSERT_FALSE(ec) << from << ": " << ec.message();
  }

  std::string ParentLine(const std::string& prefix, int timeout_ms = 30000) {
    return ReadLineStartingWith(parent_, prefix, timeout_ms, &parent_out_);
  }

  void Drain() { console_ += TakeConsoleText(console_mq_); }
  bool Logged(const std::string& text, int timeout_ms = 20000) {
    return Eventually(
        [&] {
          Drain();
          return console_.find(text) != std::string::npos;
        },
        timeout_ms);
  }
  std::size_t Count(const std::string& text) {
    Drain();
    std::size_t n = 0;
    for (auto at = console_.find(text); at != std::string::npos; at = console_.find(text, at + 1)) {
      ++n;
    }
    return n;
  }
  bool StatusBecomes(QDBNoteId id, long status, int timeout_ms = 20000) {
    return Eventually([&] { return wqtest::NoteStatus(queue_, id) == status; }, timeout_ms, 100);
  }
  std::vector<pid_t> SiteProcesses(const std::string& prefix = "") {
    std::vector<pid_t> pids;
    if (bin_.empty()) return pids;
    for (const auto& [pid, path] : ProcessesOfDirectory(bin_)) {
      if (path.rfind(bin_ + "/" + prefix, 0) == 0) pids.push_back(pid);
    }
    return pids;
  }

  void Halt() {
    std::ofstream(commands_, std::ios::app) << "halt\n";
    EXPECT_EQ(ParentLine("halted"), "halted 0");
    EXPECT_EQ(WaitPeer(parent_), 0);
    parent_.pid = 0;
    EXPECT_TRUE(Eventually([&] { return SiteProcesses().empty(); }, 10000));
    EXPECT_TRUE(Logged("outdispatch Shutdown complete", 5000));
  }

  std::string root_, bin_, data_, commands_;
  Peer parent_;
  std::string parent_out_;
  MQID console_mq_ = MQID_NONE;
  std::string console_;
  WQQUEUE queue_{};
};

TEST_F(OscTask, HandlersStartOnDemandAndEveryDomainEndsWithTheMergedStatus) {
  Make();
  ASSERT_FALSE(HasFatalFailure());
  const QDBNoteId a = Put({{"slow@a.test", "a.test"}});
  const QDBNoteId b = Put({{"slow@b.test", "b.test"}, {"ok@c.test", "c.test"}});
  const QDBNoteId c = Put({{"fail@c.test", "c.test"}});
  const QDBNoteId d = Put({{"retry@d.test", "d.test"}, {"ok@d.test", "d.test"}});
  Start(2);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(StatusBecomes(a, WQ_STATUS_OUTB_DELIVERED));
  EXPECT_TRUE(StatusBecomes(b, WQ_STATUS_OUTB_DELIVERED));
  EXPECT_TRUE(StatusBecomes(c, WQ_STATUS_OUTB_LOAD_FAILED));
  // A retry keeps the message held; the recipient that went through is not sent again.
  EXPECT_TRUE(Logged("osc peer sent ok@d.test"));
  EXPECT_EQ(wqtest::NoteStatus(queue_, d), WQ_STATUS_OUTB_HELD);
  EXPECT_TRUE(Logged("outworker0 startup completed"));
  EXPECT_TRUE(Logged("outworker1 startup completed"));
  EXPECT_EQ(Count("startup completed"), 2u) << "two handlers for four domains";
  EXPECT_EQ(SiteProcesses("noutworker").size(), 2u);
  EXPECT_TRUE(Logged("Outbound [outworker0] SMTP session completed successfully."));
  EXPECT_EQ(Count("osc peer sent ok@d.test"), 1u);
  Halt();
  // Held messages go back to the queue when outdispatch stops.
  EXPECT_EQ(wqtest::NoteStatus(queue_, d), WQ_STATUS_OUTB_PENDING);
}

TEST_F(OscTask, AHandlerKilledInAMessageIsReclaimedAndTheMessageDeliveredOnce) {
  Make();
  ASSERT_FALSE(HasFatalFailure());
  const QDBNoteId first = Put({{"crash@d.test", "d.test"}});
  Start(1);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(Logged("outworker0 has ended during its session with [D.TEST]"));
  // The same slot gets a new process, the message goes out on the retry.
  EXPECT_TRUE(StatusBecomes(first, WQ_STATUS_OUTB_DELIVERED));
  EXPECT_EQ(Count("osc peer sent crash@d.test"), 1u);
  EXPECT_EQ(Count("outworker0 startup completed"), 2u);
  // The pool still works: new mail goes out through the new handler.
  const QDBNoteId second = Put({{"ok@e.test", "e.test"}});
  Command("pending");
  EXPECT_TRUE(StatusBecomes(second, WQ_STATUS_OUTB_DELIVERED));
  Halt();
}

// Nothing comes after the first attempt: no notice, no report. The pass that hands the message
// out again must come with its retry time, not with the end of the long wait.
TEST_F(OscTask, AMessageGoesOutAgainWhenItsRetryTimeComesWithoutAnyOtherEvent) {
  Make();
  ASSERT_FALSE(HasFatalFailure());
  const QDBNoteId soon = Put({{"soon@s.test", "s.test"}});
  Start(1);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(Logged("job [S.TEST]"));
  const auto first = Clock::now();
  ASSERT_TRUE(StatusBecomes(soon, WQ_STATUS_OUTB_DELIVERED, 10000))
      << "the retry waited for the end of the " << OSC_FIRST_WAIT_MS << " ms wait";
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - first);
  EXPECT_GE(waited.count(), 1500) << "sent again before its retry time";
  EXPECT_EQ(Count("osc peer sent soon@s.test"), 1u);
  EXPECT_EQ(Count("job [S.TEST]"), 2u);
  Halt();
}

TEST_F(OscTask, TransferRequestsReachTheSlotAndDialUpMailWaitsForThem) {
  Make();
  ASSERT_FALSE(HasFatalFailure());
  const QDBNoteId dial = Put({{"ok@dial.test", "dial.test"}});
  Start(1);
  ASSERT_FALSE(HasFatalFailure());
  Command("dialup 1");
  Command("connection relay1 dial.test isp1 0");
  Command("refresh");
  ASSERT_TRUE(Logged("Reloading configuration"));
  // The first refresh happened before the configuration knew the connection: the message
  // may have gone over the LAN already; only a later one shows that dial-up mail waits.
  const QDBNoteId later = Put({{"ok2@dial.test", "dial.test"}});
  Command("pending");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(wqtest::NoteStatus(queue_, later), WQ_STATUS_OUTB_HELD);
  Command("text Transfer relay1 dial.test isp1");
  EXPECT_TRUE(Logged("Initiating processing for Connection: relay1, Domain: dial.test, using "
                     "RAS: isp1, Lingering: 30 secs"));
  EXPECT_TRUE(Logged("job [dial.test] list=1 ras=isp1 linger=30 etrn=0 rlc=1"));
  EXPECT_TRUE(StatusBecomes(later, WQ_STATUS_OUTB_DELIVERED));
  EXPECT_TRUE(StatusBecomes(dial, WQ_STATUS_OUTB_DELIVERED));
  // No mail for the destination: the handler still gets the slot, for ETRN only.
  Command("text Transfer relay2 none.test isp2 20");
  EXPECT_TRUE(Logged("job [none.test] list=0 ras=isp2 linger=20 etrn=1 rlc=1"));
  Halt();
}

}  // namespace
