// inxlat end to end: a real qserver with the inbound side (indispatch, inworker, inxlat) on a
// data directory made by `qserver --setup`, a person imported with `qdb import`, mail sent with
// swaks on a loopback port, and the mail note read back from mail.box with `qdb show` and the
// queue statuses from the queue databases.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/charset/qmcs.h"
#include "platform/console/console.h"
#include "platform/db/db.h"
#include "platform/time/qtime.h"
#include "tests/helpers/directory.h"
#include "tests/helpers/netns.h"
#include "tests/helpers/peer.h"
#include "tests/runtime/global_fixture.h"
#include "tests/wq/wq_fixture.h"

namespace {

constexpr const char* kHost = "mx.kestrel.test";

class InxlatE2ETest : public ::testing::Test {
 protected:
  // Programs beside the inbound ones.
  virtual std::vector<std::string> MorePrograms() { return {}; }
  void SetUp() override {
    for (const char* program : {"nindispatch", "ninworker", "ninxlat", "qdb"}) {
      if (access((std::string(TEST_BIN_DIR) + "/" + program).c_str(), X_OK) != 0)
        GTEST_SKIP() << "programs not built: " << program << " is not in " << TEST_BIN_DIR;
    }
    swaks_ = Which("swaks");
    if (swaks_.empty()) GTEST_SKIP() << "swaks is needed on PATH";
    global_ = MakeTestGlobal(4);
    ready_ = true;
    root_ = MakeTempDir("ich-e2e");
    bin_ = root_ + "/bin";
    data_ = root_ + "/data";
    std::vector<std::string> programs{"qserver",  "nkestrel", "nindispatch",
                                      "ninworker", "ninxlat",  "cvs201.res"};
    for (const std::string& more : MorePrograms()) programs.push_back(more);
    ASSERT_EQ(MakeTestServerTree(bin_, data_, programs), "");
    // The MTA tables database, as an installation puts it into the data directory.
    std::filesystem::copy_file(std::string(TEST_BIN_DIR) + "/mtatbls.qdb", data_ + "/mtatbls.qdb");
    port_ = FreeLoopbackPort();
    ASSERT_GT(port_, 0);
    SetIniValue(data_, "KESTREL_IPPORT", std::to_string(port_));
    SetIniValue(data_, "KESTREL_IPADDR", "127.0.0.1");
    SetIniValue(data_, "ServerTasks", "");
    ASSERT_TRUE(UpdateServerRecord(data_, [](QDBNote note) {
      const double option = 3;  // the header section is not kept with the note
      return QDBItemSetText(note, "SMTPFullHostDomain", kHost,
                            static_cast<u32>(std::strlen(kHost))) == NOERROR &&
             QDBItemSetNumber(note, "SMTP822HeaderOption", &option) == NOERROR;
    }));
    const std::string server = IniValue(data_, "ServerName");
    const std::string people = root_ + "/people.txt";
    std::ofstream(people) << "Form: Person\nType: Person\n"
                          << "FullName:list: CN=Ann Lee/O=Kestrel; Ann Lee\n"
                          << "ShortName: alee\nMailDomain: Kestrel\nMailServer: " << server
                          << "\nMailFile: mail/alee\n";
    std::string out;
    ASSERT_EQ(RunPeer(std::string(TEST_BIN_DIR) + "/qdb", {"import", data_ + "/names.qdb", people},
                      &out, true),
              0)
        << out;
  }

  void TearDown() override {
    if (!ready_) return;
    if (HasFailure()) {
      std::string all;
      for (const auto& l : lines_) all += l + "\n";
      ADD_FAILURE() << "console:\n" << all;
    }
    if (server_.pid > 0) StopTestServer(server_, lines_, bin_, data_);
    for (const auto& [pid, path] : ProcessesOfDirectory(bin_))
      if (path != bin_ + "/qserver") kill(pid, SIGKILL);
    QDBTerm();
    ConsoleClose();
    DestroyTestGlobal(global_);
    RemoveTree(root_);
  }

  void StartServer() {
    server_ = StartPeer(bin_ + "/qserver", {data_});
    ASSERT_GT(server_.pid, 0);
    ASSERT_GE(WaitForLine(server_, lines_, "started on", 30000), 0);
    ControlTestServer(bin_, data_, "load kestrel start inbound");
    ASSERT_GE(WaitForLine(server_, lines_, "Inbound startup completed", 60000), 0);
  }

  // swaks's exit code; its transcript in *out.
  int Send(const std::vector<std::string>& extra, std::string* out) {
    std::vector<std::string> args{"--server", "127.0.0.1", "--port", std::to_string(port_),
                                  "--from", "carl@remote.example", "--helo", "client.example",
                                  "--timeout", "60"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunPeer(swaks_, args, out, true);
  }

  std::vector<QDBNoteId> Select(const std::string& file, const char* formula) {
    QDBDatabase db = QDB_NONE;
    if (QDBDbOpen((data_ + "/" + file).c_str(), &db) != NOERROR) return {};
    const std::vector<QDBNoteId> ids = wqtest::Select(WQQUEUE{db, 0, 0}, formula);
    QDBDbClose(db);
    return ids;
  }

  bool ready_ = false;
  TestGlobal global_;
  std::string swaks_, root_, bin_, data_;
  int port_ = 0;
  Peer server_;
  std::vector<std::string> lines_;
};

TEST_F(InxlatE2ETest, MailToALocalPersonArrivesInMailBoxWithItsHeaderItemsAndBody) {
  StartServer();
  std::string out;
  ASSERT_EQ(Send({"--to", "alee@" + std::string(kHost), "--header",
                  "Subject: =?utf-8?q?caf=C3=A9_hours?=", "--header", "Cc: friend@remote.example",
                  "--header", "Date: Tue, 10 Jun 98 14:03:12 -0400", "--header",
                  "Message-Id: <e2e-1@remote.example>", "--body", "hello from swaks"},
                 &out),
            0)
      << out;
  ASSERT_GE(WaitForLine(server_, lines_, "was converted successfully", 60000), 0);
  // The queue message ends converted, and mail.box holds one note.
  ASSERT_TRUE(Eventually([&] { return Select("smtpibwq.qdb", "WQMsgStatus = 8").size() == 1; }, 30000));
  const std::vector<QDBNoteId> notes = Select("mail.box", "@IsAvailable(Form)");
  ASSERT_EQ(notes.size(), 1u);
  std::string shown;
  ASSERT_EQ(RunPeer(std::string(TEST_BIN_DIR) + "/qdb",
                    {"show", data_ + "/mail.box", std::to_string(notes[0])}, &shown, true),
            0)
      << shown;
  for (const char* want : {"Memo", "carl@remote.example", "CN=Ann Lee/O=Kestrel",
                           "friend@remote.example", "<e2e-1@remote.example>", "hello from swaks",
                           "PostedDate", "$MessageID", "SendTo", "CopyTo"}) {
    EXPECT_NE(shown.find(want), std::string::npos) << want << " in\n" << shown;
  }
  // PostedDate is the Date header in UTC.
  QDBDatabase db = QDB_NONE;
  ASSERT_EQ(QDBDbOpen((data_ + "/mail.box").c_str(), &db), NOERROR);
  QDBNote note = QDB_NONE;
  ASSERT_EQ(QDBNoteOpen(db, notes[0], 0, &note), NOERROR);
  TimeParts t{};
  ASSERT_EQ(QDBItemGetTime(note, "PostedDate", &t.gmt), NOERROR);
  // The Subject decoded from its encoded word, in QMCS.
  char subject[256] = "";
  u32 length = 0;
  QDBItemGetText(note, "Subject", subject, sizeof subject, &length);
  std::string utf8;
  ASSERT_EQ(QMCSToUTF8(subject, length, &utf8, nullptr), NOERROR);
  EXPECT_EQ(utf8, "caf\xc3\xa9 hours");
  QDBNoteClose(note);
  QDBDbClose(db);
  ASSERT_EQ(TimeGmtToParts(&t), NOERROR);
  EXPECT_EQ(t.year, 1998);
  EXPECT_EQ(t.hour, 18);
  EXPECT_EQ(t.minute, 3);
}

// The notice of a stored message reaches inxlat through indispatch and the controller at once:
// neither the dispatcher's listening nor the controller's wait for console commands holds it
// (they did, for up to ten seconds, where inxlat itself polls only every five minutes).
TEST_F(InxlatE2ETest, EachStoredMessageIsConvertedWithoutWaitingForAPoll) {
  StartServer();
  for (std::size_t i = 1; i <= 3; ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    std::string out;
    ASSERT_EQ(Send({"--to", "alee@" + std::string(kHost), "--body", "prompt " + std::to_string(i)},
                   &out),
              0)
        << out;
    EXPECT_TRUE(Eventually(
        [&] { return Select("smtpibwq.qdb", "WQMsgStatus = 8").size() == i; }, 4000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
}

TEST_F(InxlatE2ETest, ForeignRecipientsAreRefusedAtRcptUnlessTheClientMayRelay) {
  StartServer();
  std::string out;
  EXPECT_NE(Send({"--to", "far@remote.example", "--body", "relay me"}, &out), 0);
  EXPECT_NE(out.find("550"), std::string::npos) << out;
  EXPECT_TRUE(Select("smtpibwq.qdb", "@IsAvailable(WQMsgStatus)").empty());

  // From a listed network the recipient is taken and relayed into the outbound queue.
  StopTestServer(server_, lines_, bin_, data_);
  // The quit was asked for: inxlat's shutting down is no error.
  bool shut_down = false;
  for (const std::string& l : lines_) {
    if (l.find("inxlat Shutting down") == std::string::npos) continue;
    shut_down = true;
    EXPECT_EQ(l.find("Error:"), std::string::npos) << l;
  }
  EXPECT_TRUE(shut_down);
  lines_.clear();
  SetIniValue(data_, "KESTREL_RELAY_NETWORKS", "127.0.0.0/8");
  StartServer();
  ASSERT_EQ(Send({"--to", "far@remote.example", "--body", "relay me"}, &out), 0) << out;
  ASSERT_TRUE(Eventually([&] { return Select("smtpobwq.qdb", "WQMsgStatus = 1").size() == 1; }, 60000));
  ASSERT_TRUE(Eventually([&] { return Select("smtpibwq.qdb", "WQMsgStatus = 8").size() == 1; }, 30000));
  EXPECT_TRUE(Select("mail.box", "@IsAvailable(Form)").empty());
}

// Relayed mail leaves by the outbound sessions: a private network with its own name server and
// an smtp-sink as the relay recipient's mail exchanger.
class InxlatRelayE2ETest : public InxlatE2ETest {
 protected:
  std::vector<std::string> MorePrograms() override { return {"noutdispatch", "noutworker"}; }
  void SetUp() override {
    const std::string why = TestNetworkUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    for (const char* program : {"noutdispatch", "noutworker"}) {
      if (access((std::string(TEST_BIN_DIR) + "/" + program).c_str(), X_OK) != 0)
        GTEST_SKIP() << "programs not built: " << program << " is not in " << TEST_BIN_DIR;
    }
    std::string failed;
    ASSERT_TRUE(net_.Enter(&failed)) << failed;
    InxlatE2ETest::SetUp();
  }
  void TearDown() override {
    InxlatE2ETest::TearDown();
    net_.Stop();
  }
  TestNetwork net_;
};

TEST_F(InxlatRelayE2ETest, MailFromAListedNetworkIsRelayedAndDeliveredByTheOutboundSessions) {
  DnsRecords dns;
  dns.Mx("far.test", "mx.far.test", 10).A("mx.far.test", "127.0.0.2");
  std::string why, sink;
  ASSERT_TRUE(net_.StartDns(dns, &why)) << why;
  ASSERT_TRUE(net_.StartSink("127.0.0.2", &sink, &why)) << why;
  SetIniValue(data_, "KESTREL_RELAY_NETWORKS", "127.0.0.0/8");
  StartServer();
  ControlTestServer(bin_, data_, "tell kestrel start outbound transport");
  ASSERT_GE(WaitForLine(server_, lines_, "Outbound startup completed", 60000), 0);
  std::string out;
  ASSERT_EQ(Send({"--to", "someone@far.test", "--header", "Subject: relayed", "--body",
                  "relayed body"},
                 &out),
            0)
      << out;
  // Relayed: inxlat's notice makes outdispatch send it without waiting for its next refresh.
  ASSERT_TRUE(Eventually(
      [&] {
        WaitForLine(server_, lines_, "\x01never\x01", 200, lines_.size());
        return Select("smtpibwq.qdb", "WQMsgStatus = 8").size() == 1;
      },
      60000));
  std::vector<SinkMessage> got;
  ASSERT_TRUE(Eventually(
      [&] {
        WaitForLine(server_, lines_, "\x01never\x01", 200, lines_.size());
        got = TestNetwork::SinkMessages(sink);
        return !got.empty();
      },
      90000));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].from, "carl@remote.example");
  EXPECT_EQ(got[0].rcpts, std::vector<std::string>{"someone@far.test"});
  EXPECT_NE(got[0].text.find("relayed body"), std::string::npos) << got[0].text;
  EXPECT_NE(got[0].text.find("Received: from client.example"), std::string::npos) << got[0].text;
}

}  // namespace
