// The program ninxlat as the controller drives it: started in a slot of this test's global
// context, converting at once after its start-up, one run for a burst of notices, a start-up
// that fails reported to the parent, and a quit answered and obeyed.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtaipc.h"
#include "platform/env/env.h"
#include "platform/proc/instance.h"
#include "tests/helpers/directory.h"
#include "tests/helpers/peer.h"
#include "tests/wq/wq_fixture.h"

namespace {

class IchTaskTest : public wqtest::WQTest {
 protected:
  void TearDown() override {
    if (task_.pid > 0 && !ended_) {
      KillPeer(task_, SIGKILL);
      WaitPeer(task_);
    }
    WQTest::TearDown();
  }

  void Start(const std::string& work) {
    ASSERT_TRUE(WriteTestDirectory(g_.dir, "CN=Hub/O=Kestrel", "Kestrel"));
    MTACFDATA& cf = g_.global->cfdata;
    std::snprintf(cf.Domain, sizeof cf.Domain, "Kestrel");
    std::snprintf(cf.SMTPFullHostDomain, sizeof cf.SMTPFullHostDomain, "mx.kestrel.test");
    std::snprintf(cf.SMTPWork, sizeof cf.SMTPWork, "%s", work.c_str());
    std::snprintf(g_.global->server_name, sizeof g_.global->server_name, "CN=Hub/O=Kestrel");
    ctx_ = InsertTestChild(g_, 1, "inxlat", MTA_FIRST_CTX);
    setenv(QUILLON_DATA_VAR, g_.dir.c_str(), 1);
    char handle[16];
    std::snprintf(handle, sizeof handle, "%x", g_.handle);
    task_ = StartPeer("ninxlat", {std::to_string(MTA_RUN_PROCESS), handle, std::to_string(ctx_)},
                      true);
    unsetenv(QUILLON_DATA_VAR);
    ASSERT_GT(task_.pid, 0);
  }

  // Console lines holding `what`, counted until `wanted` came or the time ran out.
  int Count(const std::string& what, int wanted, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (seen_ < wanted && std::chrono::steady_clock::now() < deadline) {
      for (const std::string& line : Console()) {
        all_ += line + "\n";
        if (line.find(what) != std::string::npos) ++seen_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return seen_;
  }

  u32 NextReport(int timeout_ms = 10000) {
    for (int waited = 0; waited < timeout_ms; waited += 100) {
      i32 sender = 0;
      u32 command = 0;
      u8 buf[16];
      u16 size = 0;
      if (MTAMultiWait(100, g_.controller_mq, &sender, nullptr, &command, sizeof buf, buf, &size) ==
          NOERROR)
        return command & QCMD_MASK;
    }
    return 0;
  }

  void Put(u32 command) {
    EXPECT_EQ(MTAPutMsg(MTA_FIRST_CTX, TestSlot(g_, 1)->own_mq, command, 0, nullptr), NOERROR);
  }

  Peer task_;
  i32 ctx_ = 0;
  bool ended_ = false;
  int seen_ = 0;
  std::string all_;
};

TEST_F(IchTaskTest, ItConvertsAtStartAndABurstOfNoticesGivesOneRun) {
  Start(g_.dir);
  ASSERT_EQ(Count("Checking for messages", 1, 20000), 1) << all_;  // at once after start-up
  for (int i = 0; i < 10; ++i) Put(QCMD_INB_PENDING);
  EXPECT_EQ(Count("Checking for messages", 2, 10000), 2) << all_;
  // No further run follows the burst.
  EXPECT_EQ(Count("Checking for messages", 3, 1500), 2) << all_;
  Put(QCMD_QUIT);
  EXPECT_EQ(NextReport(), QCMD_QUITTING & QCMD_MASK);
  EXPECT_EQ(WaitPeer(task_), 0);
  ended_ = true;
}

TEST_F(IchTaskTest, AWorkDirectoryThatCannotBeWrittenFailsTheStartUpAndTheTaskWaitsForQuit) {
  const std::string file = g_.dir + "/not-a-directory";
  std::ofstream(file) << "x";
  Start(file);
  EXPECT_EQ(NextReport(20000), QCMD_STARTUP_FAILED & QCMD_MASK);
  EXPECT_EQ(Count("Checking for messages", 1, 2500), 0) << all_;  // no run without a start-up
  Put(QCMD_QUIT);
  EXPECT_EQ(NextReport(), QCMD_QUITTING & QCMD_MASK);
  EXPECT_EQ(WaitPeer(task_), 0);
  ended_ = true;
}

}  // namespace
