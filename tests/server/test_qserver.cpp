/*
 * Tests the server in three ways: console lines are parsed and a data directory is set up by
 * direct calls, and then the real qserver program is run as a child process. The running server is
 * driven by further short qserver runs with -c, which pass one command and return its answer,
 * while the test reads the first server's console. Reading the console uses its lines up, so waits
 * must follow the order in which the lines appear. What reached log.qdb is read through the
 * database library, and at the end the tests check that the server's shared memory is gone.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/arena/arena.h"
#include "platform/db/db.h"
#include "server/qserver/commands.h"
#include "server/qserver/control.h"
#include "server/qserver/setup.h"
#include "tests/helpers/peer.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reads console lines until one contains `what`; returns that line, or "" on time-out.
std::string wait_for(Peer& server, const std::string& what, int timeout_ms = 15000) {
  // Lines that do not match are dropped, so a later wait cannot find a line that has already gone
  // by. The deadline is looked at between reads of up to 1000 each, so the wait can run somewhat
  // past timeout_ms.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string line = ReadLine(server, 1000);
    if (line.find(what) != std::string::npos) return line;
  }
  return "";
}

// Runs a second qserver that hands the line to the one serving dir. The exit code tells whether
// the command worked: 0 if so, 1 if it failed, was unknown or found no server.
std::string control(const std::string& dir, const std::string& line, int* rc = nullptr) {
  std::string out;
  int code = RunPeer("qserver", {dir, "-c", line}, &out);
  if (rc != nullptr) *rc = code;
  return out;
}

// The lines of the "Server Log" documents of log.qdb, oldest first.
std::vector<std::string> server_log_lines(const std::string& dir) {
  std::vector<std::string> lines;
  QDBDatabase db = QDB_NONE;
  // A log that cannot be opened gives an empty list rather than a test failure, so a caller can
  // simply ask again until the lines turn up.
  if (QDBDbOpen((dir + "/log.qdb").c_str(), &db) != NOERROR) return lines;
  std::vector<QDBNoteId> ids;
  // The scan only gathers ids, and the notes are opened once it is over. The lambda captures
  // nothing so that it can serve as a plain callback; the vector reaches it through ctx.
  QDBDbScanSummary(
      db, QDB_CLASS_DOCUMENT,
      [](void* ctx, const QDBSummary* note) -> QSTATUS {
        static_cast<std::vector<QDBNoteId>*>(ctx)->push_back(note->id);
        return NOERROR;
      },
      &ids);
  for (QDBNoteId id : ids) {
    QDBNote note = QDB_NONE;
    if (QDBNoteOpen(db, id, 0, &note) != NOERROR) continue;
    char text[4096];
    QDBItemGetText(note, "Category", text, sizeof text, nullptr);
    u16 count = 0;
    if (std::string(text) == "Server Log" &&
        QDBItemGetTextListEntries(note, "Events", &count) == NOERROR) {
      for (u16 i = 0; i < count; ++i) {
        u32 len = 0;
        if (QDBItemGetTextListEntry(note, "Events", i, text, sizeof text, &len) == NOERROR) {
          lines.emplace_back(text, len);
        }
      }
    }
    QDBNoteClose(note);
  }
  QDBDbClose(db);
  return lines;
}

bool has_line(const std::vector<std::string>& lines, const std::string& what) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(what) != std::string::npos; });
}

TEST(ParseCommandTest, ConsoleLines) {
  using K = ServerCommand::Kind;
  // Keywords are taken in any case. Blanks around the words go, but those inside the told text
  // stay: "start   inbound" keeps its three. A tell without a text is Unknown, and an unknown
  // command carries the whole line in text.
  const struct {
    const char* line;
    K kind;
    const char* task;
    const char* text;
  } cases[] = {
      {"", K::Empty, "", ""},
      {"   ", K::Empty, "", ""},
      {"load kestrel", K::Load, "kestrel", ""},
      {"LOAD outxlat", K::Load, "outxlat", ""},
      {"tell kestrel show queues", K::Tell, "kestrel", "show queues"},
      {"Tell  kestrel   start   inbound ", K::Tell, "kestrel", "start   inbound"},
      {"tell kestrel", K::Unknown, "", "tell kestrel"},
      {"quit", K::Quit, "", ""},
      {"EXIT", K::Quit, "", ""},
      {"show tasks", K::ShowTasks, "", ""},
      {"help", K::Help, "", ""},
      {"frobnicate now", K::Unknown, "", "frobnicate now"},
  };
  for (const auto& c : cases) {
    ServerCommand cmd = ParseCommand(c.line);
    EXPECT_EQ(cmd.kind, c.kind) << c.line;
    EXPECT_EQ(cmd.task, c.task) << c.line;
    EXPECT_EQ(cmd.text, c.text) << c.line;
  }
  ServerCommand load = ParseCommand("load kestrel a b");
  EXPECT_EQ(load.args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(TaskQueueName("kestrel"), "MQ$KESTREL");
}

TEST(ServerSetupTest, WritesADefaultIniAndKeepsOneThatIsSetUp) {
  std::string root = MakeTempDir("setup");
  std::string dir = root + "/data";
  std::string msg;
  // dir does not exist yet, only its parent does, so set-up has to create it.
  ASSERT_EQ(ServerSetup(dir, &msg), 0) << msg;
  std::string ini = read_file(dir + "/quillon.ini");
  for (const char* key : {"Directory=", "ServerName=CN=", "ServerTasks=kestrel", "KESTREL_IPPORT=2525",
                          "SharedMemoryMB=", "ESMTPMaxInbMsgSize=10240"}) {
    EXPECT_NE(ini.find(key), std::string::npos) << key;
  }
  for (const char* db : {"names.qdb", "mail.box", "smtp.box", "mtatbls.qdb", "smtptbls.qdb"}) {
    EXPECT_TRUE(std::ifstream(dir + "/" + db).good()) << db;
  }
  // The server record and the global domain document carry every configuration item.
  QDBDatabase names = QDB_NONE;
  ASSERT_EQ(QDBDbOpen((dir + "/names.qdb").c_str(), &names), NOERROR);
  // Collects the results of the scan below, whose callback can reach them only through its context
  // pointer.
  struct Seen {
    int server = 0;
    int domain = 0;
    std::string level;
  } seen;
  QDBDbScanSummary(names, QDB_CLASS_DOCUMENT, [](void* ctx, const QDBSummary* note) -> QSTATUS {
    auto* s = static_cast<Seen*>(ctx);
    const QDBSummaryItem* form = QDBSummaryFind(note, "Form");
    std::string f(reinterpret_cast<const char*>(form->data), form->length);
    if (f == "Server") {
      ++s->server;
      const QDBSummaryItem* lvl = QDBSummaryFind(note, "SMTPLogLevel");
      if (lvl != nullptr) s->level.assign(reinterpret_cast<const char*>(lvl->data), lvl->length);
    }
    // Only a domain document that carries the SMTP settings is counted, so other domain documents
    // would not disturb the expected 1.
    if (f == "Domain" && QDBSummaryFind(note, "SMTPAddrLookup") != nullptr) ++s->domain;
    return NOERROR;
  }, &seen);
  QDBDbClose(names);
  EXPECT_EQ(seen.server, 1);
  EXPECT_EQ(seen.domain, 1);
  EXPECT_EQ(seen.level, "1");
  // Set up again: used as it is, nothing rewritten.
  std::ofstream(dir + "/quillon.ini", std::ios::app) << "; kept\n";
  ini = read_file(dir + "/quillon.ini");
  EXPECT_EQ(ServerSetup(dir, &msg), 0) << msg;
  EXPECT_NE(msg.find("set up already"), std::string::npos) << msg;
  EXPECT_EQ(read_file(dir + "/quillon.ini"), ini);
  // A directory holding other files is refused.
  std::string other = root + "/other";
  std::filesystem::create_directories(other);
  std::ofstream(other + "/x") << "x";
  EXPECT_NE(ServerSetup(other, &msg), 0);
  EXPECT_NE(msg.find("refusing"), std::string::npos) << msg;
  std::ofstream(root + "/file") << "x";
  EXPECT_NE(ServerSetup(root + "/file", &msg), 0);
  RemoveTree(root);
}

// Each test gets a data directory of its own, freshly set up. The server does not run until the
// test calls Start, so a test can also try directories that the server must refuse.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeTempDir("qserver");
    dir_ = root_ + "/data";
    std::string msg;
    ASSERT_EQ(ServerSetup(dir_, &msg), 0) << msg;
  }
  void TearDown() override {
    // A test that broke off may leave its server running. It is killed and waited for before the
    // directory is removed from under it.
    if (server_.pid > 0) {
      KillPeer(server_, SIGKILL);
      WaitPeer(server_);
    }
    RemoveTree(root_);
  }
  // The server alone, without the tasks of the default ServerTasks.
  void Start() {
    std::string ini = read_file(dir_ + "/quillon.ini");
    std::size_t at = ini.find("ServerTasks=kestrel");
    ASSERT_NE(at, std::string::npos);
    // Replaces the default task by one that has no program, so kestrel does not run and its queue
    // name is free for the test to use.
    ini.replace(at, std::strlen("ServerTasks=kestrel"), "ServerTasks=nosuchtask");
    std::ofstream(dir_ + "/quillon.ini") << ini;
    server_ = StartPeer("qserver", {dir_});
    // Commands may be sent only once this line has appeared. The wait uses up the console as far
    // as that line.
    ASSERT_NE(wait_for(server_, "started on"), "");
  }
  std::string root_;
  std::string dir_;
  Peer server_;
};

TEST_F(ServerTest, TellReachesATaskQueueAndQuitLeavesNothingBehind) {
  Start();
  // A task whose program is missing is reported and the server runs on.
  EXPECT_NE(wait_for(server_, "Cannot load task nosuchtask"), "");

  std::string out;
  // A second server on the same directory must give up with 1 while the first keeps running.
  int rc = RunPeer("qserver", {dir_}, &out);
  EXPECT_EQ(rc, 1);

  // Stands in for the kestrel task by reading that task's queue. Its "ready" has to be awaited
  // before the tell, since a tell to a task without a queue is answered with "not running".
  Peer reader = StartPeer("arena_peer", {dir_, "get", "MQ$KESTREL", "10000"});
  ASSERT_EQ(ReadLine(reader), "ready");
  control(dir_, "tell kestrel hello", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ReadLine(reader), "status 0 text hello");
  EXPECT_EQ(WaitPeer(reader), 0);

  // A command that fails or is not known says so and exits non-zero.
  EXPECT_NE(control(dir_, "tell nobody hi", &rc).find("not running"), std::string::npos);
  EXPECT_EQ(rc, 1);
  EXPECT_NE(control(dir_, "bogus", &rc).find("Unknown command"), std::string::npos);
  EXPECT_EQ(rc, 1);
  EXPECT_NE(control(dir_, "load nosuchtask", &rc).find("Cannot load task"), std::string::npos);
  EXPECT_EQ(rc, 1);
  // A client that connects and says nothing holds nothing up.
  int silent = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", ControlSocketPath(dir_).c_str());
  ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto before = std::chrono::steady_clock::now();
  EXPECT_NE(control(dir_, "show tasks", &rc).find("Server"), std::string::npos);
  EXPECT_EQ(rc, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1500));
  close(silent);

  EXPECT_NE(control(dir_, "quit", &rc).find("Server stopped"), std::string::npos);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(WaitPeer(server_), 0);
  EXPECT_FALSE(ArenaExists(dir_.c_str()));
  // With the server gone, a command has nobody to answer it and must fail.
  control(dir_, "show tasks", &rc);
  EXPECT_EQ(rc, 1);
}

TEST_F(ServerTest, LoadedTaskLogsOnTheConsoleHearsTellAndStopsWithTheServer) {
  Start();
  EXPECT_NE(control(dir_, "load testtask one two").find("started"), std::string::npos);
  EXPECT_NE(wait_for(server_, "testtask ready one two"), "");
  EXPECT_NE(control(dir_, "show tasks").find("testtask"), std::string::npos);

  // The told task's answer on the console is the command's output.
  int rc = -1;
  // 300 characters are sent and the task reports 255: a longer text is cut to that length and
  // still delivered, and the command exits with 0.
  EXPECT_NE(control(dir_, "tell testtask " + std::string(300, 'z'), &rc)
                .find("testtask heard (255): zzz"),
            std::string::npos);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(wait_for(server_, "testtask heard (255): zzz"), "");

  // SIGTERM has to work like quit: the loaded task ends, the exit code is 0 and the shared memory
  // is removed.
  KillPeer(server_, SIGTERM);
  EXPECT_NE(wait_for(server_, "testtask quitting"), "");
  EXPECT_EQ(WaitPeer(server_), 0);
  EXPECT_FALSE(ArenaExists(dir_.c_str()));
}

TEST_F(ServerTest, EveryConsoleLineReachesLogQdbInOrder) {
  Start();
  EXPECT_NE(control(dir_, "load testtask one two").find("started"), std::string::npos);
  EXPECT_NE(wait_for(server_, "testtask ready one two"), "");
  // A line on a quiet console gets there by itself, soon.
  EXPECT_TRUE(Eventually([&] { return has_line(server_log_lines(dir_), "testtask ready one two"); },
                         5000));
  std::vector<std::string> expected = {"started on", "testtask ready one two"};
  for (int i = 0; i < 30; ++i) {
    const std::string said = "line " + std::to_string(i);
    control(dir_, "tell testtask " + said);
    // Waiting for each answer before the next tell fixes the order in which the lines must be
    // logged.
    EXPECT_NE(wait_for(server_, "testtask heard"), "");
    expected.push_back("heard (" + std::to_string(said.size()) + "): " + said);
  }
  expected.push_back("stopped");
  control(dir_, "quit");
  EXPECT_EQ(WaitPeer(server_), 0);

  // Read only after the server has exited, when its last line has been written too.
  const auto lines = server_log_lines(dir_);
  auto at = lines.begin();
  for (const auto& what : expected) {
    // Each search starts from where the previous one matched, so a line that was logged too early
    // is not found and the order is tested along with the presence.
    at = std::find_if(at, lines.end(),
                      [&](const std::string& l) { return l.find(what) != std::string::npos; });
    ASSERT_NE(at, lines.end()) << "missing or out of order in log.qdb: " << what;
  }
}

TEST_F(ServerTest, BadDataDirectoriesAreNamed) {
  std::string out;
  const struct {
    std::string ini_text;  // empty: no file at all
    const char* message;
  } cases[] = {
      {"", "not found"},
      {"ServerName=CN=x/O=y\nthis line is broken\n", "line 2 is not Name=Value"},
      {"ServerTasks=\n", "has no ServerName"},
      {"ServerName=CN=x/O=y\nSharedMemoryMB=1\n", "out of range"},
  };
  for (const auto& c : cases) {
    // Removes the file that set-up or the previous case left, so that the first case really runs
    // without one.
    std::remove((dir_ + "/quillon.ini").c_str());
    if (!c.ini_text.empty()) std::ofstream(dir_ + "/quillon.ini") << c.ini_text;
    EXPECT_EQ(RunPeer("qserver", {dir_}, &out, true), 1) << c.message;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
  EXPECT_EQ(RunPeer("qserver", {root_ + "/missing"}, &out, true), 1);
  EXPECT_NE(out.find("does not exist"), std::string::npos) << out;
  // None of the refused starts may leave shared memory behind.
  EXPECT_FALSE(ArenaExists(dir_.c_str()));
}

}  // namespace
