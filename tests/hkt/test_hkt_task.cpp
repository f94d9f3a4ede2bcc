// nhkt as the controller starts it, under a real qserver: its start-up, its polls of the
// queues on the timer, and its end when the controller quits.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mta/wq/wq.h"
#include "platform/db/db.h"
#include "tests/helpers/directory.h"
#include "tests/helpers/peer.h"
#include "tests/hkt/hkt_fixture.h"
#include "tests/runtime/global_fixture.h"

namespace hkttest {
namespace {

class HktTask : public ::testing::Test {
 protected:
  void SetUp() override {
    global_ = MakeTestGlobal(4);
    root_ = MakeTempDir("hkt-task");
    bin_ = root_ + "/bin";
    data_ = root_ + "/data";
    ASSERT_EQ(MakeTestServerTree(bin_, data_, {"qserver", "nkestrel", "nhkt"}), "");
    SetIniValue(data_, "ServerTasks", "");
    // The MTA tables hkt's language session needs, beside the data.
    if (with_tables_) {
      std::filesystem::copy_file(std::string(TEST_BIN_DIR) + "/mtatbls.qdb", data_ + "/mtatbls.qdb");
    }
    ASSERT_TRUE(UpdateServerRecord(data_, [this](QDBNote note) {
      const double period = poll_seconds_;
      // At log level 3 the console shows what each pass did.
      return QDBItemSetNumber(note, "SMTPPollingPeriod", &period) == NOERROR &&
             (!log_passes_ || QDBItemSetText(note, "SMTPLogLevel", "3", 1) == NOERROR);
    }));
    server_ = StartPeer(bin_ + "/qserver", {data_});
    ASSERT_GT(server_.pid, 0);
    ASSERT_GE(WaitForLine(server_, lines_, "started on", 30000), 0);
  }

  void TearDown() override {
    if (HasFailure()) {
      std::string all;
      for (const auto& l : lines_) all += l + "\n";
      ADD_FAILURE() << "console:\n" << all;
    }
    if (server_.pid > 0) StopTestServer(server_, lines_, bin_, data_);
    QDBTerm();
    DestroyTestGlobal(global_);
    RemoveTree(root_);
  }

  int WaitFor(const std::string& what, int timeout_ms = 30000, std::size_t from = 0) {
    return WaitForLine(server_, lines_, what, timeout_ms, from);
  }

  // An inbound message of status 8 in the server's queue; its note id.
  QDBNoteId PutConverted(WQQUEUE* in) {
    WQDBDESC desc;
    EXPECT_EQ(WQLoadQueueDesc(FALSE, &desc), NOERROR);
    std::snprintf(desc.szFileName, sizeof desc.szFileName, "%s/smtpibwq.qdb", data_.c_str());
    EXPECT_EQ(WQOpenQueueDb(&desc, 0, in), NOERROR);
    wqtest::MsgShape shape;
    shape.storeType = WQS_STORE_INBOUND;
    shape.status = WQ_STATUS_INB_CONVERTED;
    return wqtest::SaveMessage(*in, shape);
  }

  bool with_tables_ = true;
  bool log_passes_ = false;
  double poll_seconds_ = 1;
  TestGlobal global_;
  std::string root_, bin_, data_;
  Peer server_;
  std::vector<std::string> lines_;
};

TEST_F(HktTask, HktStartsPollsTheQueuesOnItsTimerAndEndsWithTheController) {
  ControlTestServer(bin_, data_, "load kestrel start hktask");
  const int started = WaitFor("hkt Startup complete");
  ASSERT_GE(started, 0);
  WQDBDESC desc;
  ASSERT_EQ(WQLoadQueueDesc(FALSE, &desc), NOERROR);
  std::snprintf(desc.szFileName, sizeof desc.szFileName, "%s/smtpibwq.qdb", data_.c_str());
  WQQUEUE in{};
  ASSERT_EQ(WQOpenQueueDb(&desc, 0, &in), NOERROR);
  wqtest::MsgShape shape;
  shape.storeType = WQS_STORE_INBOUND;
  shape.status = WQ_STATUS_INB_CONVERTED;
  const QDBNoteId id = wqtest::SaveMessage(in, shape);
  EXPECT_TRUE(Eventually([&] { return !wqtest::NoteExists(in, id); }, 20000));
  WQCloseQueueDb(&in);
  ControlTestServer(bin_, data_, "tell kestrel quit");
  EXPECT_GE(WaitFor("hkt Shutdown complete", 30000, static_cast<std::size_t>(started)), 0);
}

class HktTaskWithoutTables : public HktTask {
 protected:
  void SetUp() override {
    with_tables_ = false;
    HktTask::SetUp();
  }
};

TEST_F(HktTaskWithoutTables, AFailedStartUpEndsWhenTheControllerAnswersWithQuit) {
  ControlTestServer(bin_, data_, "load kestrel start hktask");
  const int failed = WaitFor("hkt HKTStartup()");
  ASSERT_GE(failed, 0);
  EXPECT_GE(WaitFor("hkt Shutdown complete", 30000, static_cast<std::size_t>(failed)), 0);
  EXPECT_LT(WaitFor("hkt Startup complete", 500), 0);
}

class HktTaskSlowPoll : public HktTask {
 protected:
  void SetUp() override {
    poll_seconds_ = 3;
    HktTask::SetUp();
  }
};

// Commands that come more often than the poll period do not put the poll off.
TEST_F(HktTaskSlowPoll, RefreshesFasterThanThePollPeriodDoNotStarveThePoll) {
  ControlTestServer(bin_, data_, "load kestrel start hktask");
  ASSERT_GE(WaitFor("hkt Startup complete"), 0);
  WQQUEUE in{};
  const QDBNoteId id = PutConverted(&in);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(12);
  bool purged = false;
  while (!purged && std::chrono::steady_clock::now() < deadline) {
    ControlTestServer(bin_, data_, "tell kestrel refresh config");
    WaitFor("\x01never\x01", 300, lines_.size());
    purged = !wqtest::NoteExists(in, id);
  }
  WQCloseQueueDb(&in);
  EXPECT_TRUE(purged);
  // The poll came although a refresh reached hkt more often than every poll period.
  std::size_t refreshes = 0;
  for (const std::string& line : lines_) refreshes += line.find("Reloading configuration") != std::string::npos;
  EXPECT_GE(refreshes, 2u);
}

class HktTaskLogged : public HktTask {
 protected:
  void SetUp() override {
    log_passes_ = true;
    HktTask::SetUp();
  }
};

// A poll takes at most a thousand messages of a queue: a backlog is worked off over polls.
TEST_F(HktTaskLogged, FifteenHundredConvertedMessagesArePurgedOverTwoPolls) {
  WQDBDESC desc;
  ASSERT_EQ(WQLoadQueueDesc(FALSE, &desc), NOERROR);
  std::snprintf(desc.szFileName, sizeof desc.szFileName, "%s/smtpibwq.qdb", data_.c_str());
  WQQUEUE in{};
  // Made here, before the controller would make it: hkt finds the whole backlog at its first poll.
  ASSERT_EQ(WQOpenQueueDb(&desc, 1, &in), NOERROR);
  wqtest::MsgShape shape;
  shape.storeType = WQS_STORE_INBOUND;
  shape.status = WQ_STATUS_INB_CONVERTED;
  for (int i = 0; i < 1500; ++i) ASSERT_NE(wqtest::SaveMessage(in, shape), 0u);
  ControlTestServer(bin_, data_, "load kestrel start hktask");
  const int first = WaitFor("Processed: 1000 messages in work queue");
  ASSERT_GE(first, 0);
  const int second = WaitFor("Processed: ", 30000, static_cast<std::size_t>(first) + 1);
  ASSERT_GE(second, 0);
  EXPECT_NE(lines_[static_cast<std::size_t>(second)].find("Processed: 500 messages in work queue"), std::string::npos)
      << lines_[static_cast<std::size_t>(second)];
  EXPECT_TRUE(Eventually([&] { return wqtest::NoteCount(in) == 0; }, 20000));
  WQCloseQueueDb(&in);
}

}  // namespace
}  // namespace hkttest
