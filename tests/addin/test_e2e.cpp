// The controller under a real qserver, on a data directory made by `qserver --setup`, with
// real child processes. The server starts its tasks from its own program directory, so each
// test runs copies of qserver and nkestrel from a directory of its own, where the children
// are copies of the test task ntaskpeer under the default tasks' program names.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/db/db.h"
#include "tests/helpers/directory.h"
#include "tests/helpers/peer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kAllChildren = {"outxlat", "outdispatch", "inxlat", "indispatch",
                                               "hkt"};

struct Site {
  std::string root;
  std::string bin;
  std::string data;
};

void Copy(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  ASSERT_FALSE(ec) << from << ": " << ec.message();
}

// ASSERTs inside.
void MakeSite(Site* s, const std::vector<std::string>& children) {
  s->root = MakeTempDir("e2e");
  s->bin = s->root + "/bin";
  s->data = s->root + "/data";
  fs::create_directories(s->bin);
  const std::string built = TEST_BIN_DIR;
  Copy(built + "/qserver", s->bin + "/qserver");
  Copy(built + "/nkestrel", s->bin + "/nkestrel");
  for (const auto& c : children) Copy(built + "/ntaskpeer", s->bin + "/n" + c);
  std::string out;
  ASSERT_EQ(RunPeer(s->bin + "/qserver", {"--setup", s->data}, &out, true), 0) << out;
}

// Sets a quillon.ini variable, replacing its line when there is one.
void SetIni(const Site& s, const std::string& name, const std::string& value) {
  SetIniValue(s.data, name, value);
}

// The work-queue template the build makes, in the site's data directory.
void MakeTemplate(const Site& s) {
  Copy(std::string(TEST_BIN_DIR) + "/smtpwq.qdt", s.data + "/smtpwq.qdt");
}

// The console of a running server: every line it printed, read as it comes.
struct Server {
  Peer peer;
  std::vector<std::string> lines;
};

// The index of the first line from `from` on that holds `what`; -1 after the time-out.
int WaitFor(Server& sv, const std::string& what, int timeout_ms = 30000, std::size_t from = 0) {
  for (std::size_t i = from; i < sv.lines.size(); ++i) {
    if (sv.lines[i].find(what) != std::string::npos) return static_cast<int>(i);
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < deadline) {
    std::string line = ReadLine(sv.peer, 500);
    if (line.empty()) continue;
    sv.lines.push_back(line);
    if (line.find(what) != std::string::npos) return static_cast<int>(sv.lines.size() - 1);
  }
  return -1;
}

std::string Control(const Site& s, const std::string& line) {
  std::string out;
  RunPeer(s.bin + "/qserver", {s.data, "-c", line}, &out, true);
  return out;
}

// Tells the controller a command; the index of the console line with `what`, -1 when nothing
// came.
int TellForAnswer(Server& sv, const Site& s, const std::string& command, const std::string& what) {
  const std::size_t from = sv.lines.size();
  Control(s, "tell kestrel " + command);
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  for (std::size_t i = from; Clock::now() < deadline; ++i) {
    while (i >= sv.lines.size() && Clock::now() < deadline) {
      std::string line = ReadLine(sv.peer, 500);
      if (!line.empty()) sv.lines.push_back(line);
    }
    if (i >= sv.lines.size()) break;
    if (sv.lines[i].find(what) != std::string::npos) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Processes running a program of the site's program directory.
std::vector<pid_t> SiteProcesses(const Site& s, const std::string& program = "") {
  std::vector<pid_t> pids;
  for (const auto& [pid, path] : ProcessesOfDirectory(s.bin)) {
    if (program.empty() ? path != s.bin + "/qserver" : path == s.bin + "/" + program) {
      pids.push_back(pid);
    }
  }
  return pids;
}

// The task names of the start traces from line `from` on, in order.
std::vector<std::string> Started(const Server& sv, std::size_t from = 0) {
  std::vector<std::string> names;
  const std::string mark = "Entering SMTPStartChildTask(";
  for (std::size_t i = from; i < sv.lines.size(); ++i) {
    const std::size_t at = sv.lines[i].find(mark);
    if (at == std::string::npos) continue;
    const std::size_t begin = at + mark.size();
    names.push_back(sv.lines[i].substr(begin, sv.lines[i].find(')', begin) - begin));
  }
  return names;
}

class EndToEndTest : public ::testing::Test {
 protected:
  void StartServer() {
    server_.peer = StartPeer(site_.bin + "/qserver", {site_.data});
    ASSERT_GT(server_.peer.pid, 0);
    ASSERT_GE(WaitFor(server_, "started on"), 0);
  }
  void TearDown() override {
    if (HasFailure()) {
      std::string all;
      for (const auto& l : server_.lines) all += l + "\n";
      ADD_FAILURE() << "console:\n" << all;
    }
    if (server_.peer.pid > 0) {
      KillPeer(server_.peer, SIGKILL);
      WaitPeer(server_.peer);
    }
    for (pid_t pid : SiteProcesses(site_)) kill(pid, SIGKILL);
    RemoveTree(site_.root);
  }
  Site site_;
  Server server_;
};

TEST_F(EndToEndTest, KestrelRunsItsChildrenAndQuitsInSecondsEvenAfterOneWasKilled) {
  MakeSite(&site_, kAllChildren);
  ASSERT_FALSE(HasFatalFailure());
  SetIni(site_, "KESTREL_TRACE_LEVEL", "0x200000");
  MakeTemplate(site_);
  StartServer();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_GE(WaitFor(server_, "KESTREL: Starting"), 0);
  ASSERT_GE(WaitFor(server_, "KESTREL: MTA startup completed", 60000), 0);
  EXPECT_EQ(Started(server_), kAllChildren);
  EXPECT_TRUE(fs::exists(site_.data + "/smtpibwq.qdb"));
  EXPECT_TRUE(fs::exists(site_.data + "/smtpobwq.qdb"));
  const std::string stats = Control(site_, "show stat MTA");
  for (const char* name :
       {"Smtp.Dead", "Smtp.TotalKBTransferred", "Smtp.TotalRouted", "Smtp.TransferFailures",
        "Smtp.Transferred", "Smtp.Waiting", "Smtp.WaitingRecipients"}) {
    EXPECT_NE(stats.find(std::string(name) + " = 0"), std::string::npos) << stats;
  }
  const std::string tasks = Control(site_, "show tasks");
  for (const auto& c : kAllChildren) {
    EXPECT_NE(tasks.find("KESTREL " + c), std::string::npos) << tasks;
    EXPECT_EQ(SiteProcesses(site_, "n" + c).size(), 1u) << c;
  }

  // A second controller on the same server gives up at once.
  Control(site_, "load kestrel");
  EXPECT_GE(WaitFor(server_, "MTA Startup failed during setup due to: ' I:13074"), 0);

  Control(site_, "tell kestrel show config");
  EXPECT_GE(WaitFor(server_, "SMTP MTA Configuration Data starts"), 0);
  EXPECT_GE(WaitFor(server_, "SMTP MTA space replace character: _"), 0);
  // The help text itself is checked in-process (ConsoleTest).
  EXPECT_GE(TellForAnswer(server_, site_, "help", "TELL KESTREL action option"), 0);

  // Stop Transport halts indispatch first; Start Transport starts outdispatch first.
  std::size_t from = server_.lines.size();
  Control(site_, "tell kestrel stop transport");
  const int od_halt =
      WaitFor(server_, "Just sent a QCMD_SHUTDOWN to Task: outdispatch", 30000, from);
  const int id_halt = WaitFor(server_, "Just sent a QCMD_SHUTDOWN to Task: indispatch", 1000, from);
  ASSERT_GE(od_halt, 0);
  ASSERT_GE(id_halt, 0);
  EXPECT_LT(id_halt, od_halt);
  EXPECT_TRUE(Eventually([&] { return SiteProcesses(site_, "noutdispatch").empty(); }, 10000));
  EXPECT_TRUE(SiteProcesses(site_, "nindispatch").empty());
  from = server_.lines.size();
  Control(site_, "tell kestrel sta tr");
  ASSERT_GE(WaitFor(server_, "KESTREL: Transport startup completed", 30000, from), 0);
  EXPECT_EQ(Started(server_, from), (std::vector<std::string>{"outdispatch", "indispatch"}));

  // A child that crashed answers no quit; the controller does not wait for it.
  const std::vector<pid_t> hkt = SiteProcesses(site_, "nhkt");
  ASSERT_EQ(hkt.size(), 1u);
  ASSERT_EQ(kill(hkt[0], SIGKILL), 0);
  const auto quit_at = Clock::now();
  Control(site_, "tell kestrel quit");
  ASSERT_GE(WaitFor(server_, "KESTREL: Shutdown complete", 60000), 0);
  EXPECT_GE(WaitFor(server_, "ended with exit code 0", 10000), 0);
  EXPECT_LT(Clock::now() - quit_at, std::chrono::seconds(30));
  EXPECT_TRUE(Eventually([&] { return SiteProcesses(site_).empty(); }, 10000));
  EXPECT_EQ(Control(site_, "show tasks").find("KESTREL"), std::string::npos);

  Control(site_, "quit");
  EXPECT_EQ(WaitPeer(server_.peer), 0);
}

TEST_F(EndToEndTest, CompactionHaltsAndRestartsTheChildrenAndTheServersQuitEndsKestrel) {
  MakeSite(&site_, kAllChildren);
  ASSERT_FALSE(HasFatalFailure());
  SetIni(site_, "KESTREL_TRACE_LEVEL", "0x200000");
  // The build's own template, beside the programs, where the controller looks second.
  const std::string built_template = std::string(TEST_BIN_DIR) + "/smtpwq.qdt";
  if (fs::exists(built_template)) {
    Copy(built_template, site_.bin + "/smtpwq.qdt");
  } else {
    MakeTemplate(site_);
  }
  StartServer();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_GE(WaitFor(server_, "KESTREL: MTA startup completed", 60000), 0);

  const std::size_t from = server_.lines.size();
  Control(site_, "tell kestrel compact mailbox");
  ASSERT_GE(WaitFor(server_, "Finished compaction of: \"smtp.box\"", 60000, from), 0);
  for (const auto& c : kAllChildren) {
    EXPECT_GE(WaitFor(server_, "Just sent a QCMD_SHUTDOWN to Task: " + c, 1000, from), 0) << c;
  }
  ASSERT_GE(WaitFor(server_, "KESTREL: MTA startup completed", 60000, from), 0);
  EXPECT_EQ(WaitFor(server_, "compaction of: \"smtpibwq.qdb\"", 1, from), -1);
  EXPECT_EQ(WaitFor(server_, "compaction of: \"smtpobwq.qdb\"", 1, from), -1);
  for (const auto& c : kAllChildren) EXPECT_EQ(SiteProcesses(site_, "n" + c).size(), 1u) << c;

  // The platform's quit: every child is halted, then the controller ends.
  ASSERT_EQ(kill(server_.peer.pid, SIGTERM), 0);
  EXPECT_GE(WaitFor(server_, "KESTREL: Shutdown complete", 60000), 0);
  EXPECT_EQ(WaitPeer(server_.peer), 0);
  EXPECT_EQ(WaitFor(server_, "did not stop in time", 1), -1);
  EXPECT_TRUE(Eventually([&] { return SiteProcesses(site_).empty(); }, 10000));
}

TEST_F(EndToEndTest, AMissingTemplateStopsTheStartAndMissingProgramsDoNot) {
  MakeSite(&site_, {"outxlat"});
  ASSERT_FALSE(HasFatalFailure());
  SetIni(site_, "KESTREL_TRACE_LEVEL", "0x200000");
  StartServer();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_GE(WaitFor(server_, "MTA Startup failed during database initialization: ' I:13292"), 0);
  EXPECT_GE(WaitFor(server_, "ended with exit code 1"), 0);
  EXPECT_FALSE(fs::exists(site_.data + "/smtpibwq.qdb"));

  MakeTemplate(site_);
  // The load arguments, joined, are the first command.
  std::size_t from = server_.lines.size();
  Control(site_, "load kestrel Start Outbound Conversion");
  ASSERT_GE(WaitFor(server_, "KESTREL: Starting", 30000, from), 0);
  ASSERT_GE(WaitFor(server_, "KESTREL: Outbound startup completed", 30000, from), 0);
  EXPECT_EQ(Started(server_, from), std::vector<std::string>{"outxlat"});
  EXPECT_TRUE(fs::exists(site_.data + "/smtpibwq.qdb"));
  EXPECT_TRUE(fs::exists(site_.data + "/smtpobwq.qdb"));

  // outxlat runs already; outdispatch has no program, which ends the start sequence, and the
  // controller goes on serving its console.
  from = server_.lines.size();
  Control(site_, "tell kestrel start");
  ASSERT_GE(WaitFor(server_, "Entering SMTPStartChildTask(outdispatch)", 30000, from), 0);
  Control(site_, "tell kestrel show config");
  EXPECT_GE(WaitFor(server_, "SMTP MTA Configuration Data starts", 30000, from), 0);
  EXPECT_EQ(Started(server_, from), (std::vector<std::string>{"outxlat", "outdispatch"}));
  EXPECT_EQ(WaitFor(server_, "MTA startup completed", 1, from), -1);
  EXPECT_EQ(SiteProcesses(site_, "noutxlat").size(), 1u);
  EXPECT_NE(Control(site_, "show tasks").find("KESTREL outxlat"), std::string::npos);

  Control(site_, "tell kestrel exit");
  EXPECT_GE(WaitFor(server_, "KESTREL: Shutdown complete", 60000, from), 0);
  EXPECT_TRUE(Eventually([&] { return SiteProcesses(site_).empty(); }, 10000));
  Control(site_, "quit");
  EXPECT_EQ(WaitPeer(server_.peer), 0);
}

}  // namespace
