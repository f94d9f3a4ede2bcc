// Between main-loop passes the controller frees the slots of children that have stopped and,
// once a quit has lasted the stop limit, ends the children still there. Real child processes:
// the test task ntaskpeer ("taskpeer"), which is no default task, in the modes it offers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "mta/addin/addin_console.h"
#include "mta/addin/addin_ipc.h"
#include "mta/addin/addin_loop.h"
#include "mta/addin/addin_util.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtactx_parent.h"
#include "mta/runtime/mtatask.h"
#include "platform/proc/proc.h"
#include "tests/addin/addin_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(SuperviseTest, NoChildKeepsTheControllerWaiting) {
  const struct {
    const char* mode;
    bool quit;           // Exit before the passes
    const char* logged;  // null: no complaint
  } cases[] = {
      {"normal", true, nullptr},
      {"crash", false, "Task taskpeer has ended without being told to; its slot is freed"},
      {"crash-on-quit", true, nullptr},
      {"ignore-quit", true, "Task taskpeer did not answer the quit; it is ended"},
  };
  for (const auto& c : cases) {
    AddinInstance in;
    OpenAddinInstance(&in);
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    const MTAWAITLIMITS limits = {20000, 5000, 2000, 1000};
    MTASetWaitLimits(&limits);
    ASSERT_EQ(SMTPStartChildTask(in.ctx, "taskpeer", c.mode, 0), NOERROR)
        << c.mode << TakeConsole(in);
    i32 child = NULLTASKCONTEXT;
    ASSERT_EQ(MTAFindCTXByName("taskpeer", &child), NOERROR) << c.mode;
    const pid_t pid = MTAGetChildPid(child);
    if (c.quit) {
      EXPECT_EQ(MTATellAllTasksToQuit(in.g, in.ctx, FALSE), ADDIN_STS_QUIT_ALL);
    }
    // The passes of the main loop, without its console step.
    const auto start = Clock::now();
    while (MTAHasChildTasks(in.ctx) && Clock::now() - start < std::chrono::seconds(30)) {
      MTAServiceIPCs(in.g);
      MTASuperviseChildren(in.g);
    }
    EXPECT_FALSE(MTAHasChildTasks(in.ctx)) << c.mode;
    EXPECT_FALSE(OSProcessAlive(pid)) << c.mode;
    const std::string log = TakeConsole(in);
    if (c.logged != nullptr) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << c.mode << "\n" << log;
    } else {
      EXPECT_EQ(log.find("Task taskpeer has ended"), std::string::npos) << c.mode << "\n" << log;
      EXPECT_EQ(log.find("did not answer"), std::string::npos) << c.mode << "\n" << log;
    }
    CloseAddinInstance(&in);
  }
}

}  // namespace
