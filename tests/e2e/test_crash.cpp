// The whole road under faults: a real qserver with every task (indispatch and its inworkers,
// inxlat, outxlat, outdispatch and its outworkers, hkt) inside a network and mount namespace
// of its own (dnsmasq, smtp-sink as the mail exchanger of the relayed and the sent mail), mail
// flowing both ways (swaks in, for a local person and for a relayed domain; `qdb send` out),
// and kill -9 of a random kestrel process, qserver itself included, at random moments. What
// the controller does not start again the test starts, as an operator would. At the end:
// every message answered "250" is in mail.box or was relayed exactly once, every sent note was
// delivered or has its non-delivery record, no queue message waits where no task takes it up,
// and after quit no process of the server and no arena object are left.
//
// The short form (CTest) kills 6 times, at moments and victims from a random seed it prints;
// KESTREL_CRASH_KILLS=N runs N kills (100 for the long form), KESTREL_CRASH_SEED=S takes the
// kills' moments and victims from seed S, and
// KESTREL_CRASH_KEEP=1 leaves the data directory and console.log for a look. Root only; skips while a program is missing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mta/wq/wq.h"
#include "platform/arena/arena.h"
#include "platform/console/console.h"
#include "platform/db/db.h"
#include "tests/helpers/directory.h"
#include "tests/helpers/netns.h"
#include "tests/helpers/peer.h"
#include "tests/runtime/global_fixture.h"
#include "tests/wq/wq_fixture.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kHost = "mx.kestrel.test";
constexpr const char* kLocal = "alee@mx.kestrel.test";
constexpr const char* kSmtp = "127.0.0.1";
constexpr int kPort = 2525;  // the namespace is ours: any port will do
constexpr int kShortKills = 6;

long EnvNumber(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? std::strtol(v, nullptr, 10) : fallback;
}

// True when swaks's transcript shows "250" as the answer to the final ".".
bool AcceptedAfterDot(const std::string& transcript) {
  const std::size_t dot = transcript.find("\n -> .\n");
  if (dot == std::string::npos) return false;
  const std::size_t reply = transcript.find("<-", dot + 7);
  return reply != std::string::npos && transcript.compare(reply, 7, "<-  250") == 0;
}

// Counts each marker ("crash-...") that a message's text holds once, however often it appears.
void CountMarkers(const std::string& text, std::map<std::string, int>* counts) {
  std::set<std::string> found;
  for (std::size_t at = text.find("crash-"); at != std::string::npos; at = text.find("crash-", at + 1)) {
    std::size_t end = at;
    while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-')) ++end;
    found.insert(text.substr(at, end - at));
    at = end - 1;
  }
  for (const std::string& marker : found) ++(*counts)[marker];
}

// The program name of a process path ("ninworker" for ".../bin/ninworker").
std::string ProgramOf(const std::string& path) { return fs::path(path).filename().string(); }

struct QueueState {
  std::vector<long> statuses;
  std::map<std::string, int> ndr_markers;  // markers of non-delivery records (status 9, 10)
};

QueueState ReadQueue(const std::string& file) {
  QueueState state;
  WQDBDESC desc{};
  std::snprintf(desc.szFileName, sizeof desc.szFileName, "%s", file.c_str());
  WQQUEUE q{};
  if (WQOpenQueueDb(&desc, 0, &q) != NOERROR) return state;
  WQMSGLIST list{};
  u16 count = 0;
  if (WQCreateMessageList(&q, 65535, WQ_LIST_BY_FORMULA, "@True", &list, &count) == NOERROR) {
    for (u16 i = 0; i < count; ++i) {
      WQMSG msg{};
      if (WQSOpenMsgByIndex(&list, i, &msg) != NOERROR) continue;
      u32 status = 0;
      if (WQSGetDWORD(&msg, WQMsgStatus, &status) != NOERROR) status = 0xFFFF;
      state.statuses.push_back(static_cast<long>(status));
      if (status == 9 || status == 10) {
        WQSDATASTREAM header{};
        if (WQSOpenDataStream(&msg, WQBodyHeader, &header) == NOERROR) {
          std::string text(8192, '\0');
          u16 more = 0;
          u32 got = 0;
          if (WQSReadDataStream(&msg, &header, &more, text.data(), 8192, &got) == NOERROR) {
            text.resize(got);
            CountMarkers(text, &state.ndr_markers);
          }
          WQSCloseDataStream(&header);
        }
      }
      WQSCloseMsg(&msg);
    }
    WQFreeMessageList(&list);
  }
  WQCloseQueueDb(&q);
  return state;
}

// The markers in the Subject of every note of a mail box (a scan of the whole database: a
// message list holds at most a few thousand notes, and a long run delivers more).
std::map<std::string, int> MailBoxMarkers(const std::string& file) {
  std::map<std::string, int> counts;
  QDBDatabase db = QDB_NONE;
  if (QDBDbOpen(file.c_str(), &db) != NOERROR) return counts;
  std::vector<QDBNoteId> ids;
  const char* names[] = {"Subject"};
  QDBDbScanSummaryItems(
      db, QDB_CLASS_DOCUMENT, names, 1,
      [](void* ctx, const QDBSummary* note) -> QSTATUS {
        static_cast<std::vector<QDBNoteId>*>(ctx)->push_back(note->id);
        return NOERROR;
      },
      &ids);
  for (QDBNoteId id : ids) {
    QDBNote note = QDB_NONE;
    if (QDBNoteOpen(db, id, 0, &note) != NOERROR) continue;
    char subject[512] = "";
    u32 length = 0;
    if (QDBItemGetText(note, "Subject", subject, sizeof subject, &length) == NOERROR &&
        std::string(subject, length).rfind("crash-", 0) == 0) {
      ++counts[std::string(subject, length)];
    }
    QDBNoteClose(note);
  }
  QDBDbClose(db);
  return counts;
}

// What the test sent and was told was taken.
struct Ledger {
  std::mutex lock;
  std::set<std::string> local, relayed, notes;  // answered "250" / deposited
  int refused = 0;
};

class CrashE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = TestNetworkUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    for (const char* program : kPrograms) {
      if (access((std::string(TEST_BIN_DIR) + "/" + program).c_str(), X_OK) != 0)
        GTEST_SKIP() << "programs not built: " << program << " is not in " << TEST_BIN_DIR;
    }
    swaks_ = Which("swaks");
    if (swaks_.empty()) GTEST_SKIP() << "swaks is needed on PATH";
    std::string failed;
    ASSERT_TRUE(net_.Enter(&failed)) << failed;
    global_ = MakeTestGlobal(4);
    ready_ = true;
    root_ = MakeTempDir("crash-e2e");
    bin_ = root_ + "/bin";
    data_ = root_ + "/data";
    std::vector<std::string> programs(std::begin(kPrograms), std::end(kPrograms));
    for (const char* file : {"cvs201.res", "smtpbox.qdt", "mail46.qdt"}) programs.push_back(file);
    ASSERT_EQ(MakeTestServerTree(bin_, data_, programs), "");
    fs::copy_file(std::string(TEST_BIN_DIR) + "/mtatbls.qdb", data_ + "/mtatbls.qdb");
    std::error_code ec;
    fs::remove(data_ + "/smtp.box", ec);  // outxlat makes it from its template
    SetIniValue(data_, "ServerTasks", "");
    SetIniValue(data_, "KESTREL_IPPORT", std::to_string(kPort));
    SetIniValue(data_, "KESTREL_IPADDR", kSmtp);
    SetIniValue(data_, "KESTREL_RELAY_NETWORKS", "127.0.0.0/8");
    ASSERT_TRUE(UpdateServerRecord(data_, [](QDBNote note) {
      const double inbound = 3, outbound = 2, retry = 1, polling = 5;
      return QDBItemSetText(note, "SMTPFullHostDomain", kHost,
                            static_cast<u32>(std::strlen(kHost))) == NOERROR &&
             QDBItemSetNumber(note, "SMTPMaxInbTasks", &inbound) == NOERROR &&
             QDBItemSetNumber(note, "SMTPMaxOutbTasks", &outbound) == NOERROR &&
             QDBItemSetNumber(note, "SMTPRetryInterval", &retry) == NOERROR &&
             QDBItemSetNumber(note, "SMTPPollingPeriod", &polling) == NOERROR;
    }));
    // A local person, and Internet mail of out.test carried by this server.
    const std::string server = IniValue(data_, "ServerName");
    const std::string docs = root_ + "/docs.txt";
    std::ofstream(docs) << "Form: Person\nType: Person\n"
                        << "FullName:list: CN=Ann Lee/O=Kestrel; Ann Lee\n"
                        << "ShortName: alee\nMailDomain: Kestrel\nMailServer: " << server
                        << "\nMailFile: mail/alee\n";
    std::ofstream(root_ + "/direct.txt")
        << "Form: Domain\nDomainType: SMTPDomain\nDomainName: Direct\n"
        << "InternetDomain:list: out.test\nForeignDomainMailServer: " << server
        << "\nMailFile: smtp.box\n";
    std::string out;
    for (const std::string& file : {docs, root_ + "/direct.txt"}) {
      ASSERT_EQ(RunPeer(bin_ + "/qdb", {"import", data_ + "/names.qdb", file}, &out, true), 0) << out;
    }
    QDBTerm();
    DnsRecords dns;
    dns.Mx("far.test", "mx.far.test", 10).Mx("out.test", "mx.far.test", 10).A("mx.far.test", "127.0.0.2");
    ASSERT_TRUE(net_.StartDns(dns, &failed)) << failed;
    ASSERT_TRUE(net_.StartSink("127.0.0.2", &sink_, &failed)) << failed;
  }

  void TearDown() override {
    if (!ready_) return;
    if (HasFailure()) ADD_FAILURE() << "console (last 200 lines):\n" << ConsoleTail(200);
    if (server_ > 0) {
      kill(server_, SIGKILL);
      waitpid(server_, nullptr, 0);
    }
    for (const auto& [pid, path] : ProcessesOfDirectory(bin_)) kill(pid, SIGKILL);
    for (pid_t pid : tellers_) waitpid(pid, nullptr, 0);
    std::error_code ec;
    if (EnvNumber("KESTREL_CRASH_KEEP", 0) != 0) fs::copy(sink_, root_ + "/sink", ec);
    net_.Stop();
    QDBTerm();
    ConsoleClose();
    DestroyTestGlobal(global_);
    if (EnvNumber("KESTREL_CRASH_KEEP", 0) != 0) {
      std::cout << "kept: " << root_ << "\n";
    } else {
      RemoveTree(root_);
    }
  }

  static constexpr const char* kPrograms[] = {"qserver",     "nkestrel",   "nindispatch",
                                              "ninworker",   "ninxlat",    "noutxlat",
                                              "noutdispatch", "noutworker", "nhkt", "qdb"};

  std::string ConsoleTail(std::size_t count) {
    std::ifstream in(root_ + "/console.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::string tail;
    for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
      tail += lines[i] + "\n";
    return tail;
  }

  // Console lines that hold `what`, from the start of the log.
  int ConsoleCount(const std::string& what) {
    std::ifstream in(root_ + "/console.log");
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(what) != std::string::npos;
    return n;
  }

  std::string Control(const std::string& line) { return ControlTestServer(bin_, data_, line); }
  // The same without waiting for the answer: under load the console is never quiet, and
  // `qserver -c` waits for a quiet console before it ends.
  void Tell(const std::string& line) {
    const pid_t pid = SpawnToLog({bin_ + "/qserver", data_, "-c", line}, "");
    if (pid > 0) tellers_.push_back(pid);
    for (auto it = tellers_.begin(); it != tellers_.end();)
      it = waitpid(*it, nullptr, WNOHANG) != 0 ? tellers_.erase(it) : it + 1;
  }

  bool Running(const std::string& program) {
    for (const auto& [pid, path] : ProcessesOfDirectory(bin_))
      if (ProgramOf(path) == program) return true;
    return false;
  }

  // qserver with its console on a file, and the controller with every default task.
  void StartServer() {
    const int started = ConsoleCount("started on");
    server_ = SpawnToLog({bin_ + "/qserver", data_}, root_ + "/console.log");
    ASSERT_GT(server_, 0);
    ASSERT_TRUE(Eventually([&] { return ConsoleCount("started on") > started; }, 30000));
    const int completed = ConsoleCount("MTA startup completed");
    Tell("load kestrel start");
    ASSERT_TRUE(Eventually([&] { return ConsoleCount("MTA startup completed") > completed; }, 60000))
        << "the controller did not start its tasks";
  }

  // Every default task runs again: what the controller does not restart, the test starts.
  void EnsureTasks() {
    static const std::pair<const char*, const char*> kTasks[] = {
        {"ninxlat", "tell kestrel start inbound conversion"},
        {"nindispatch", "tell kestrel start inbound transport"},
        {"noutxlat", "tell kestrel start outbound conversion"},
        {"noutdispatch", "tell kestrel start outbound transport"},
        {"nhkt", "tell kestrel start hktask"}};
    for (const auto& [program, command] : kTasks) {
      const std::string name = program;
      const auto deadline = Clock::now() + std::chrono::seconds(20);
      while (!Running(name) && Clock::now() < deadline) {
        Tell(command);
        Eventually([&] { return Running(name); }, 1000);
      }
      EXPECT_TRUE(Running(name)) << name << " could not be started again";
    }
  }

  // The server's own processes: every task, the controller and qserver, not the tools (`qdb
  // send`, the test's `qserver -c`).
  std::vector<std::pair<pid_t, std::string>> ServerProcesses() {
    std::vector<std::pair<pid_t, std::string>> found;
    for (const auto& [pid, path] : ProcessesOfDirectory(bin_)) {
      const std::string program = ProgramOf(path);
      if (program != "qdb" && (program != "qserver" || pid == server_)) found.push_back({pid, program});
    }
    return found;
  }

  // After qserver or the controller died, everything under it ends by itself; what does not
  // within 15 s is a fault, killed so that the run goes on.
  void RestartServer(const std::string& killed) {
    if (server_ > 0 && killed == "qserver") {
      waitpid(server_, nullptr, 0);
      server_ = 0;
    }
    const bool ended = Eventually(
        [&] {
          for (const auto& [pid, program] : ServerProcesses())
            if (program != "qserver") return false;
          return true;
        },
        15000, 100);
    if (!ended) {
      std::string left;
      for (const auto& [pid, program] : ServerProcesses()) {
        left += " " + program;
        if (program != "qserver") kill(pid, SIGKILL);
      }
      ADD_FAILURE() << "after " << killed << " was killed these were still running:" << left;
    }
    if (server_ > 0) {
      // The controller died under a live qserver: load it again.
      const int completed = ConsoleCount("MTA startup completed");
      Tell("load kestrel start");
      EXPECT_TRUE(Eventually([&] { return ConsoleCount("MTA startup completed") > completed; }, 60000));
      return;
    }
    ASSERT_NO_FATAL_FAILURE(StartServer());
  }

  // Sends mail both ways until told to stop: swaks to the local person, swaks to a relayed
  // domain, `qdb send` to out.test, in turn.
  void Send(std::atomic<bool>* stop, Ledger* ledger) {
    for (int n = 0; !stop->load(); ++n) {
      const std::string marker = "crash-" + std::to_string(n) + (n % 3 == 0 ? "-l" : n % 3 == 1 ? "-r" : "-n");
      std::string out;
      if (n % 3 == 2) {
        const int rc = RunPeer(bin_ + "/qdb",
                               {"send", data_, "--from", "sender@kestrel.test", "--to",
                                "o@out.test", "--subject", marker, "--body", "sent " + marker},
                               &out, true);
        std::lock_guard<std::mutex> hold(ledger->lock);
        if (rc == 0) ledger->notes.insert(marker);
        continue;
      }
      const std::string to = n % 3 == 0 ? kLocal : "r" + std::to_string(n) + "@far.test";
      RunPeer(swaks_,
              {"--server", kSmtp, "--port", std::to_string(kPort), "--from", "carl@remote.test",
               "--to", to, "--helo", "client.test", "--timeout", "20", "--header",
               "Subject: " + marker, "--body", "body of " + marker},
              &out, true);
      std::lock_guard<std::mutex> hold(ledger->lock);
      if (!AcceptedAfterDot(out)) {
        ++ledger->refused;
      } else if (n % 3 == 0) {
        ledger->local.insert(marker);
      } else {
        ledger->relayed.insert(marker);
      }
    }
  }

  TestNetwork net_;
  bool ready_ = false;
  TestGlobal global_;
  std::string swaks_, root_, bin_, data_, sink_;
  pid_t server_ = 0;
  std::vector<pid_t> tellers_;
};

TEST_F(CrashE2ETest, MailFlowingBothWaysSurvivesKillsOfAnyProcess) {
  const long kills = EnvNumber("KESTREL_CRASH_KILLS", kShortKills);
  const unsigned seed = static_cast<unsigned>(EnvNumber("KESTREL_CRASH_SEED", std::random_device{}()));
  SCOPED_TRACE("KESTREL_CRASH_SEED=" + std::to_string(seed));
  std::cout << "KESTREL_CRASH_SEED=" << seed << " KESTREL_CRASH_KILLS=" << kills << "\n";
  std::mt19937 random(seed);
  const auto began = Clock::now();
  auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - began).count(); };
  ASSERT_NO_FATAL_FAILURE(StartServer());
  std::cout << "started after " << seconds() << " s\n";

  Ledger ledger;
  std::atomic<bool> stop{false};
  std::thread sender([&] { Send(&stop, &ledger); });
  std::vector<std::string> victims;
  for (long k = 0; k < kills && !HasFatalFailure(); ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + random() % 600));
    const auto kestrel = ServerProcesses();
    if (kestrel.empty()) continue;
    const auto& [pid, victim] = kestrel[random() % kestrel.size()];
    victims.push_back(victim + "@" + std::to_string(static_cast<int>(seconds())));
    kill(pid, SIGKILL);
    if (victim == "qserver" || victim == "nkestrel") {
      RestartServer(victim);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EnsureTasks();
    }
  }
  stop = true;
  sender.join();
  ASSERT_FALSE(HasFatalFailure());
  EnsureTasks();
  std::string killed;
  for (const std::string& v : victims) killed += " " + v;
  RecordProperty("killed", killed);
  std::cout << "killed:" << killed << "\nanswered 250: " << ledger.local.size() << " local, "
            << ledger.relayed.size() << " relayed; " << ledger.notes.size() << " notes sent; "
            << ledger.refused << " refused or cut off; kills done after " << seconds() << " s\n";

  // Everything settles: the local mail in mail.box, the relayed mail and the sent notes at the
  // sink (or, for a note, its non-delivery record), and no queue message left waiting.
  std::map<std::string, int> mailbox, sunk, ndr;
  QueueState inbound, outbound;
  auto settled = [&] {
    mailbox = MailBoxMarkers(data_ + "/mail.box");
    sunk.clear();
    for (const SinkMessage& m : TestNetwork::SinkMessages(sink_)) CountMarkers(m.text, &sunk);
    inbound = ReadQueue(data_ + "/smtpibwq.qdb");
    outbound = ReadQueue(data_ + "/smtpobwq.qdb");
    ndr = outbound.ndr_markers;
    for (const std::string& m : ledger.local)
      if (mailbox[m] == 0) return false;
    for (const std::string& m : ledger.relayed)
      if (sunk[m] == 0) return false;
    for (const std::string& m : ledger.notes)
      if (sunk[m] == 0 && ndr[m] == 0) return false;
    for (long s : inbound.statuses)
      if (s != 8 && s != 9 && s != 10) return false;
    for (long s : outbound.statuses)
      if (s != 3 && s != 5 && s != 9 && s != 10) return false;
    return true;
  };
  const bool done = Eventually(settled, 150000, 1000);
  for (const std::string& m : ledger.local) EXPECT_GE(mailbox[m], 1) << m << " answered 250, not in mail.box";
  for (const std::string& m : ledger.relayed) EXPECT_EQ(sunk[m], 1) << m << " relayed " << sunk[m] << " times";
  for (const std::string& m : ledger.notes)
    EXPECT_TRUE(sunk[m] >= 1 || ndr[m] >= 1) << m << " sent, neither delivered nor reported";
  std::map<long, int> left;
  for (long s : inbound.statuses)
    if (s != 8 && s != 9 && s != 10) ++left[s];
  for (long s : outbound.statuses)
    if (s != 3 && s != 5 && s != 9 && s != 10) ++left[100 + s];
  for (const auto& [status, count] : left)
    ADD_FAILURE() << count << (status >= 100 ? " outbound" : " inbound") << " queue messages left in status "
                  << status % 100;
  EXPECT_TRUE(done);
  std::cout << "settled after " << seconds() << " s\n";

  // Quit leaves nothing behind.
  Control("tell kestrel quit");
  Eventually([&] { return ConsoleCount("Shutdown complete") > 0 && !Running("nkestrel"); }, 30000);
  Control("quit");
  int status = 0;
  EXPECT_TRUE(Eventually([&] { return waitpid(server_, &status, WNOHANG) == server_; }, 30000));
  server_ = 0;
  std::string left_over;
  Eventually([&] { return ProcessesOfDirectory(bin_).empty(); }, 10000);
  for (const auto& [pid, path] : ProcessesOfDirectory(bin_)) left_over += " " + ProgramOf(path);
  EXPECT_EQ(left_over, "") << "processes left after quit";
  EXPECT_FALSE(ArenaExists(data_.c_str())) << "the arena object outlived quit";
}

}  // namespace

namespace {

// A controller killed with kill -9 takes every task with it (and they theirs), so that the
// next one finds no listener on its port and no second outdispatch on its queue; loaded
// again, it starts them all.
TEST_F(CrashE2ETest, AKilledControllerTakesEveryTaskWithItAndALoadStartsThemAgain) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_TRUE(Eventually([&] { return Running("nindispatch") && Running("noutdispatch"); }, 20000));
  for (const auto& [pid, program] : ServerProcesses())
    if (program == "nkestrel") kill(pid, SIGKILL);
  EXPECT_TRUE(Eventually(
      [&] {
        const auto left = ServerProcesses();
        return left.size() == 1 && left[0].second == "qserver";
      },
      5000, 50));
  std::string left;
  for (const auto& [pid, program] : ServerProcesses()) left += " " + program;
  EXPECT_EQ(left, " qserver");
  const int completed = ConsoleCount("MTA startup completed");
  Tell("load kestrel start");
  EXPECT_TRUE(Eventually([&] { return ConsoleCount("MTA startup completed") > completed; }, 60000));
  for (const char* task : {"nindispatch", "ninxlat", "noutxlat", "noutdispatch", "nhkt"})
    EXPECT_TRUE(Eventually([&] { return Running(task); }, 10000)) << task;
}

}  // namespace
