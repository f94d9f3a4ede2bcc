// indispatch with its handler pool, as processes: the test makes the instance, the peer
// isc_parent_peer plays the controller and starts nindispatch from a program directory of
// the test's own, where the handler programs are copies of isc_handler_peer. Clients connect
// over loopback; the handler peer greets them with its task name, its pid and the client
// address indispatch handed it, and obeys their commands.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/arena/arena.h"
#include "platform/console/console.h"
#include "platform/log/log.h"
#include "platform/mq/mq.h"
#include "platform/nti/nti.h"
#include "platform/proc/instance.h"
#include "tests/helpers/directory.h"
#include "tests/runtime/global_fixture.h"
#include "tests/helpers/peer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;


u16 FreePort() { return static_cast<u16>(FreeLoopbackPort()); }

// A line-based loopback client.
struct Client {
  int fd = -1;
  std::string pending;

  std::string source = "127.0.0.1";
  // From the source address `from` (any of 127/8).
  bool Open(u16 port, const char* from = "127.0.0.1") {
    source = from;
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in s{};
    s.sin_family = AF_INET;
    inet_pton(AF_INET, from, &s.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  u16 LocalPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  void Send(const std::string& line) {
    const std::string text = line + "\r\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // One line without CR LF; "" after the time-out, "<eof>" when the server closed.
  std::string Line(int timeout_ms = 20000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      std::size_t lf = pending.find('\n');
      if (lf != std::string::npos) {
        std::string line = pending.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        pending.erase(0, lf + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return "";
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[512];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return "<eof>";
      pending.append(buf, static_cast<std::size_t>(n));
    }
  }
  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  ~Client() { Close(); }
};

// A greeting "220 <task> <pid> <address> <port>" split into its words.
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

class IscPool : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) ADD_FAILURE() << "console:\n" << console_ << "parent:\n" << parent_out_;
    if (parent_.pid > 0) {
      KillPeer(parent_, SIGKILL);
      WaitPeer(parent_);
    }
    for (pid_t pid : SiteProcesses()) kill(pid, SIGKILL);
    if (console_mq_ != MQID_NONE) ConsoleClose();
    if (ArenaAttached()) {
      LogResetProcess();
      ArenaDestroy();
      QuillonTermProcess();
    }
    unsetenv(QUILLON_DATA_VAR);
    if (!root_.empty()) RemoveTree(root_);
  }

  // A site with `handlers` handlers and extra quillon.ini lines; the controller peer started.
  void Start(int handlers, const std::string& ini = "") {
    root_ = MakeTempDir("isc");
    bin_ = root_ + "/bin";
    data_ = root_ + "/data";
    fs::create_directories(bin_);
    fs::create_directories(data_);
    const std::string built = TEST_BIN_DIR;
    Copy(built + "/nindispatch", bin_ + "/nindispatch");
    Copy(built + "/isc_parent_peer", bin_ + "/isc_parent_peer");
    // One handler program for every handler task: inworker0, inworker1, ... all run ninworker.
    Copy(built + "/isc_handler_peer", bin_ + "/ninworker");
    port_ = FreePort();
    std::ofstream(data_ + "/quillon.ini")
        << "[Quillon]\nServerName=CN=alpha/O=Kestrel\nDomain=KestrelDom\nDirectory=" << data_
        << "\nKESTREL_IPPORT=" << port_ << "\nKESTREL_IPADDR=127.0.0.1\n"
        << ini;
    ASSERT_EQ(ArenaCreate(data_.c_str(), 64), NOERROR);
    ASSERT_EQ(QuillonInitProcess(data_.c_str()), NOERROR);
    ASSERT_TRUE(WriteTestDirectory(data_, "CN=alpha/O=Kestrel", "KestrelDom"));
    ASSERT_EQ(MQCreate(CONSOLE_QUEUE_NAME, 1000, 0), NOERROR);
    ASSERT_EQ(MQOpen(CONSOLE_QUEUE_NAME, MQ_OPEN_OPTIONS, &console_mq_), NOERROR);
    parent_ = StartPeer(bin_ + "/isc_parent_peer", {data_, std::to_string(handlers)}, true);
    ASSERT_GT(parent_.pid, 0);
    ASSERT_EQ(ParentLine("started"), "started 0");
    // The task counts as started before its listener is up: clients wait for its word.
    if (handlers > 0) {
      ASSERT_TRUE(Logged("indispatch Startup complete"));
    }
  }

  void Copy(const std::string& from, const std::string& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    ASSERT_FALSE(ec) << from << ": " << ec.message();
  }

  // The first line of the controller peer that begins with `prefix`; "" after the time-out.
  std::string ParentLine(const std::string& prefix, int timeout_ms = 30000) {
    return ReadLineStartingWith(parent_, prefix, timeout_ms, &parent_out_);
  }

  void Drain() { console_ += TakeConsoleText(console_mq_); }
  // Whether the console showed `text` (from `from` on) within the time-out.
  bool Logged(const std::string& text, int timeout_ms = 20000, std::size_t from = 0) {
    return Eventually(
        [&] {
          Drain();
          return console_.find(text, from) != std::string::npos;
        },
        timeout_ms);
  }
  std::size_t Count(const std::string& text) {
    Drain();
    std::size_t n = 0;
    for (std::size_t at = console_.find(text); at != std::string::npos;
         at = console_.find(text, at + 1))
      ++n;
    return n;
  }

  // Processes running a program of the site.
  std::vector<pid_t> SiteProcesses(const std::string& prefix = "") {
    std::vector<pid_t> pids;
    if (bin_.empty()) return pids;
    for (const auto& [pid, path] : ProcessesOfDirectory(bin_)) {
      if (path.rfind(bin_ + "/" + prefix, 0) == 0) pids.push_back(pid);
    }
    return pids;
  }


  // A client served by a handler: its greeting's words, checked against the client.
  std::vector<std::string> Served(Client& c, int timeout_ms = 20000) {
    std::vector<std::string> w = Words(c.Line(timeout_ms));
    EXPECT_EQ(w.size(), 5u);
    if (w.size() != 5) return {};
    EXPECT_EQ(w[0], "220");
    EXPECT_EQ(w[3], c.source);
    EXPECT_EQ(w[4], std::to_string(c.LocalPort()));
    return w;
  }

  // Halts the controller peer's indispatch and checks that nothing of the site is left.
  void Halt() {
    kill(parent_.pid, SIGTERM);
    EXPECT_EQ(ParentLine("halted"), "halted 0");
    EXPECT_EQ(WaitPeer(parent_), 0);
    EXPECT_TRUE(Eventually([&] { return SiteProcesses().empty(); }, 10000));
    EXPECT_TRUE(Logged("indispatch Shutdown complete", 5000));
  }

  std::string root_, bin_, data_;
  u16 port_ = 0;
  Peer parent_;
  std::string parent_out_;
  MQID console_mq_ = MQID_NONE;
  std::string console_;
};

TEST_F(IscPool, HandlersStartOnDemandAreReusedWhenIdleAndClientsWaitWhileAllAreBusy) {
  Start(2);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(Logged("indispatch Startup complete"));
  EXPECT_TRUE(SiteProcesses("ninworker").empty());  // none before the first connection

  Client a, b, c;
  ASSERT_TRUE(a.Open(port_));
  const std::vector<std::string> wa = Served(a);
  ASSERT_FALSE(wa.empty());
  EXPECT_EQ(wa[1], "inworker0");
  ASSERT_TRUE(b.Open(port_, "127.0.0.2"));
  const std::vector<std::string> wb = Served(b);
  ASSERT_FALSE(wb.empty());
  EXPECT_EQ(wb[1], "inworker1");
  EXPECT_NE(wb[2], wa[2]);
  EXPECT_TRUE(Logged("inworker0 startup completed"));
  EXPECT_TRUE(Logged("inworker1 startup completed"));

  // Both handlers are busy: the third client is kept waiting, not refused.
  ASSERT_TRUE(c.Open(port_, "127.0.0.3"));
  EXPECT_EQ(c.Line(1500), "");

  // The first handler's report frees it for the waiting client, in the same process.
  a.Send("DONE");
  EXPECT_EQ(a.Line(), "250 done");
  EXPECT_EQ(a.Line(), "<eof>");
  const std::vector<std::string> wc = Served(c);
  ASSERT_FALSE(wc.empty());
  EXPECT_EQ(wc[1], "inworker0");
  EXPECT_EQ(wc[2], wa[2]);
  EXPECT_TRUE(Logged("Inbound [inworker0] SMTP session has completed."));
  EXPECT_EQ(SiteProcesses("ninworker").size(), 2u);
  EXPECT_EQ(Count("startup completed"), 2u);

  // A stored message is relayed to the controller.
  c.Send("STORED");
  EXPECT_EQ(c.Line(), "250 stored");
  EXPECT_EQ(ParentLine("ipc 001D0000"), "ipc 001D0000 indispatch");

  // A session that ends without a message is a failed one; the handler is idle again.
  b.Close();
  EXPECT_TRUE(Logged("Inbound [inworker1] SMTP session failed."));
  Client d;
  ASSERT_TRUE(d.Open(port_));
  const std::vector<std::string> wd = Served(d);
  ASSERT_FALSE(wd.empty());
  EXPECT_EQ(wd[1], "inworker1");
  EXPECT_EQ(wd[2], wb[2]);

  c.Send("DONE");
  EXPECT_EQ(c.Line(), "250 done");
  d.Send("DONE");
  EXPECT_EQ(d.Line(), "250 done");
  EXPECT_TRUE(Eventually([&] { return Count("SMTP session has completed.") == 3; }, 10000));
  Halt();
}

TEST_F(IscPool, AHandlerThatDiedIsNoticedAndItsSlotServedByANewProcess) {
  Start(1);
  ASSERT_FALSE(HasFatalFailure());
  Client a;
  ASSERT_TRUE(a.Open(port_));
  const std::vector<std::string> first = Served(a);
  ASSERT_FALSE(first.empty());
  a.Send("CRASH");
  EXPECT_EQ(a.Line(), "<eof>");
  // Noticed at the latest when the all-busy wait runs out.
  EXPECT_TRUE(Logged("Inbound session handler inworker0 has ended", 30000));

  Client b;
  ASSERT_TRUE(b.Open(port_));
  const std::vector<std::string> second = Served(b);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second[1], "inworker0");
  EXPECT_NE(second[2], first[2]);
  b.Send("DONE");
  EXPECT_EQ(b.Line(), "250 done");
  EXPECT_TRUE(Logged("Inbound [inworker0] SMTP session has completed."));
  EXPECT_EQ(SiteProcesses("ninworker").size(), 1u);
  Halt();
}

// One client address holds at most half of the handlers: another address still gets in, and
// the address gets its next handler once one of its sessions ended.
TEST_F(IscPool, OneClientAddressHoldsAtMostHalfOfTheHandlers) {
  Start(4);
  ASSERT_FALSE(HasFatalFailure());
  Client a, b, c, d, e;
  ASSERT_TRUE(a.Open(port_));
  ASSERT_FALSE(Served(a).empty());
  ASSERT_TRUE(b.Open(port_));
  ASSERT_FALSE(Served(b).empty());
  ASSERT_TRUE(c.Open(port_));
  EXPECT_EQ(c.Line(), "421 mx.kestrel.test Too many sessions from your address, try again later");
  EXPECT_EQ(c.Line(), "<eof>");
  ASSERT_TRUE(d.Open(port_, "127.0.0.2"));
  ASSERT_FALSE(Served(d).empty());
  a.Send("DONE");
  EXPECT_EQ(a.Line(), "250 done");
  ASSERT_TRUE(Logged("SMTP session has completed."));
  ASSERT_TRUE(e.Open(port_));
  ASSERT_FALSE(Served(e).empty());
  for (Client* k : {&b, &d, &e}) {
    k->Send("DONE");
    EXPECT_EQ(k->Line(), "250 done");
  }
  Halt();
}

// Handlers killed together while every one is busy free their slots at once (the dispatcher
// does not sleep out a busy period), and the waiting client is served by a new process.
TEST_F(IscPool, HandlersKilledTogetherWhileAllAreBusyAreReplacedForTheWaitingClient) {
  Start(2);
  ASSERT_FALSE(HasFatalFailure());
  Client a, b, c;
  ASSERT_TRUE(a.Open(port_));
  const std::vector<std::string> wa = Served(a);
  ASSERT_TRUE(b.Open(port_, "127.0.0.2"));
  const std::vector<std::string> wb = Served(b);
  ASSERT_FALSE(wa.empty() || wb.empty());
  ASSERT_TRUE(c.Open(port_, "127.0.0.3"));
  ASSERT_TRUE(Logged("All Inbound Session Handlers are currently busy."));
  for (pid_t pid : SiteProcesses("ninworker")) kill(pid, SIGKILL);
  // Well inside the ten seconds a busy period used to be slept out.
  const std::vector<std::string> wc = Served(c, 5000);
  ASSERT_FALSE(wc.empty());
  EXPECT_NE(wc[2], wa[2]);
  EXPECT_NE(wc[2], wb[2]);
  c.Send("DONE");
  EXPECT_EQ(c.Line(), "250 done");
  EXPECT_EQ(Count("All Inbound Session Handlers are currently busy."), 1u)
      << "logged once per busy period";
  Halt();
}

TEST_F(IscPool, HandlersFollowThePublishedDeniedListAlsoAfterARefresh) {
  const std::string root = MakeTempDir("iscdenied");
  const std::string file = root + "/denied.txt";
  std::ofstream(file) << "localhost\n192.0.2.7\n";
  Start(1, "KESTREL_DENIED_DOMAINS=" + file + "\n");
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<std::string> want = {"D localhost 127.0.0.1", "D 192.0.2.7 192.0.2.7",
                                         "250 end"};
  auto listed = [&] {
    Client c;
    EXPECT_TRUE(c.Open(port_));
    EXPECT_FALSE(Served(c).empty());
    c.Send("DENIED");
    std::vector<std::string> lines;
    for (std::string l = c.Line(); !l.empty() && l != "<eof>"; l = c.Line()) {
      lines.push_back(l);
      if (l.rfind("250", 0) == 0) break;
    }
    c.Send("DONE");
    EXPECT_EQ(c.Line(), "250 done");
    return lines;
  };
  EXPECT_EQ(listed(), want);
  ASSERT_TRUE(Logged("Inbound [inworker0] SMTP session has completed."));

  // The controller's reload clears the published handle; indispatch's refresh sets it again
  // and passes the refresh on to its handlers.
  kill(parent_.pid, SIGUSR1);
  EXPECT_TRUE(Logged("indispatch Reloading configuration"));
  EXPECT_TRUE(Logged("isc peer inworker0 refreshed"));
  EXPECT_EQ(listed(), want);
  Halt();
  RemoveTree(root);
}

TEST_F(IscPool, OnlyTheHandlerProcessStartedForTheSlotMayTakeTheConnection) {
  Start(1, "ISC_PEER_TAKE_DELAY_MS=1500\n");
  ASSERT_FALSE(HasFatalFailure());
  Client a;
  ASSERT_TRUE(a.Open(port_));
  const std::string mark = "isc peer inworker0 takes ";
  ASSERT_TRUE(Logged(mark));
  const std::size_t at = console_.find(mark) + mark.size();
  const NTIEP offered = static_cast<NTIEP>(std::stoul(console_.substr(at, 8), nullptr, 16));

  // This process asks for the offer first: it is refused, and the handler still gets it.
  ASSERT_EQ(nti_init(""), NOERROR);
  NTIEP ep = NTI_NOENDPOINT;
  ASSERT_EQ(nti_open("TCP", NTI_MODE_CONNECTION, nullptr, &ep), NOERROR);
  EXPECT_NE(nti_internalize(offered, ep, 1000), NOERROR);
  nti_cleanup();
  EXPECT_TRUE(Logged("refused taker pid " + std::to_string(getpid())));
  const std::vector<std::string> w = Served(a);
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(w[1], "inworker0");
  a.Send("DONE");
  EXPECT_EQ(a.Line(), "250 done");
  Halt();
}

TEST_F(IscPool, AHandOverNobodyTakesClosesTheClientAndLeavesTheHandlerIdle) {
  Start(1, "ISC_PEER_SKIP_TAKE=1\n");
  ASSERT_FALSE(HasFatalFailure());
  Client a;
  ASSERT_TRUE(a.Open(port_));
  // The offer runs out after its 15 seconds and the client is let go.
  EXPECT_EQ(a.Line(30000), "<eof>");
  EXPECT_TRUE(Logged("Inbound [inworker0] SMTP session failed."));
  // The handler that reported is not counted busy: the next client gets the same process.
  Client b;
  ASSERT_TRUE(b.Open(port_));
  EXPECT_EQ(b.Line(30000), "<eof>");
  EXPECT_TRUE(Eventually([&] { return Count("SMTP session failed.") == 2; }, 10000));
  EXPECT_EQ(Count("inworker0 startup completed"), 1u);
  EXPECT_EQ(Count("All inbound session handlers configured"), 0u);
  Halt();
}

TEST_F(IscPool, DialupRequestsFindNoRemoteLanAndQueriesSeeWhetherAHandlerIsBusy) {
  Start(1);
  ASSERT_FALSE(HasFatalFailure());
  Client a;
  ASSERT_TRUE(a.Open(port_));
  ASSERT_FALSE(Served(a).empty());
  const std::string refused =
      "Remote pickup for remote.example over ras1: Remote LAN: this server has no remote-LAN "
      "(dial-up) service";
  kill(parent_.pid, SIGUSR2);
  EXPECT_EQ(ParentLine("ipc 002"), "ipc 002D0000 indispatch");
  EXPECT_TRUE(Logged(refused));

  a.Send("DONE");
  EXPECT_EQ(a.Line(), "250 done");
  ASSERT_TRUE(Logged("Inbound [inworker0] SMTP session has completed."));
  kill(parent_.pid, SIGUSR2);
  EXPECT_EQ(ParentLine("ipc 002"), "ipc 002E0000 indispatch");
  EXPECT_TRUE(Eventually([&] { return Count(refused) == 2; }, 5000));
  Halt();
}

TEST_F(IscPool, WithoutHandlersConfiguredTheStartFailsAndIsReported) {
  Start(0);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(
      Logged("Inbound Session Controller failed to start: There are ZERO session "
             "handlers configured for Inbound Transport."));
  EXPECT_EQ(ParentLine("ipc 00030000"), "ipc 00030000 indispatch");
  Client a;
  EXPECT_FALSE(a.Open(port_));  // nothing listens
  Halt();
}

}  // namespace
