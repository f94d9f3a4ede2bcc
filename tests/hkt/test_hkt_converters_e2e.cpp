// hkt end to end through the real converters: a server with both sides and housekeeping, in a
// network of the test's own (dnsmasq, the scripted SMTP peer on 127.0.0.2). Outbound mail is
// posted with `qdb send` and leaves by outxlat and outworker; inbound mail comes by swaks and
// inxlat. What hkt makes of the results is read from mail.box and from the peer.
// Root only; skips while a program of either side is not built.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/db/db.h"
#include "tests/helpers/directory.h"
#include "tests/helpers/netns.h"
#include "tests/helpers/peer.h"
#include "tests/hkt/hkt_fixture.h"
#include "tests/runtime/global_fixture.h"
#include "tests/wq/wq_fixture.h"

namespace hkttest {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Configured as the server's own host name, and so expected in its POSTMASTER address and in the
// last hop of a report's route.
constexpr const char* kServerHost = "mta.hkt.test";

std::string IniValue(const std::string& dir, const std::string& name) {
  std::ifstream in(dir + "/quillon.ini");
  std::string line;
  while (std::getline(in, line)) {
    // The "=" is part of the match, so a longer name that merely starts the same is passed over.
    // The comparison is case-sensitive and the first match wins; a missing file or name gives "".
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  }
  return "";
}

bool EndsWith(const std::string& text, const std::string& tail) {
  // The size test must come first: with a shorter text the subtraction would wrap around and
  // compare would throw.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Each test has its own network, server tree and data directory. SetUp prepares them but does not
// start the server, so a test can still start its DNS and peers and change the settings first.
class HktConvertersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skips come before anything is created, and they leave ready_ false so that TearDown has
    // nothing to undo.
    const std::string why = TestNetworkUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    for (const char* program : {"noutxlat", "noutdispatch", "noutworker", "nindispatch", "ninworker", "ninxlat",
                                "nhkt", "qdb"}) {
      if (access((std::string(TEST_BIN_DIR) + "/" + program).c_str(), X_OK) != 0) {
        GTEST_SKIP() << "programs not built: " << program << " is not in " << TEST_BIN_DIR;
      }
    }
    swaks_ = Which("swaks");
    if (swaks_.empty()) GTEST_SKIP() << "swaks is needed on PATH";
    std::string failed;
    ASSERT_TRUE(net_.Enter(&failed)) << failed;
    global_ = MakeTestGlobal(4);
    // From here on TearDown cleans up, even when a later assertion ends SetUp early.
    ready_ = true;
    root_ = MakeTempDir("hkt-conv-e2e");
    bin_ = root_ + "/bin";
    data_ = root_ + "/data";
    ASSERT_EQ(MakeTestServerTree(bin_, data_,
                                 {"qserver", "nkestrel", "noutxlat", "noutdispatch", "noutworker", "nindispatch",
                                  "ninworker", "ninxlat", "nhkt", "cvs201.res"}),
              "");
    std::error_code ec;
    for (const char* file : {"smtpbox.qdt", "mail46.qdt"}) {
      fs::copy_file(std::string(TEST_BIN_DIR) + "/" + file, bin_ + "/" + file, ec);
      ASSERT_FALSE(ec) << file;
    }
    fs::copy_file(std::string(TEST_BIN_DIR) + "/mtatbls.qdb", data_ + "/mtatbls.qdb", ec);
    ASSERT_FALSE(ec);
    fs::remove(data_ + "/smtp.box", ec);  // made from its template by outxlat
    // The port is free only at the moment of asking. The same number goes into the server's
    // settings and into Swaks, which is how the client finds the server.
    port_ = FreeLoopbackPort();
    ASSERT_GT(port_, 0);
    SetIniValue(data_, "ServerTasks", "");
    SetIniValue(data_, "KESTREL_IPPORT", std::to_string(port_));
    SetIniValue(data_, "KESTREL_IPADDR", "127.0.0.1");
    // The items are set in one && chain, so the callback returns false at the first that fails.
    // The polling period of one is what makes the few seconds of waiting in the tests long enough
    // to cover later polls.
    ASSERT_TRUE(UpdateServerRecord(data_, [](QDBNote note) {
      const double one = 1;
      return QDBItemSetNumber(note, "SMTPMaxOutbTasks", &one) == NOERROR &&
             QDBItemSetText(note, "SMTPLogLevel", "3", 1) == NOERROR &&  // hkt's routing lines are shown
             QDBItemSetNumber(note, "SMTPPollingPeriod", &one) == NOERROR &&
             QDBItemSetText(note, "SMTPFullHostDomain", kServerHost,
                            static_cast<u32>(std::strlen(kServerHost))) == NOERROR &&
             QDBItemSetText(note, "SMTPAdministrator", kAdmin, static_cast<u32>(std::strlen(kAdmin))) == NOERROR;
    }));
    // The name is read back from the settings because both documents below must name this very
    // server for mail to be routed to it.
    server_name_ = IniValue(data_, "ServerName");
    // Internet mail of the .test domains leaves by this server; Ann Lee is a local person.
    std::ofstream(root_ + "/docs.txt")
        << "Form: Domain\nDomainType: SMTPDomain\nDomainName: Direct\n"
        << "InternetDomain:list: *.test\nForeignDomainMailServer: " << server_name_ << "\nMailFile: smtp.box\n\n"
        << "Form: Person\nType: Person\nFullName:list: CN=Ann Lee/O=Kestrel; Ann Lee\n"
        << "ShortName: alee\nMailDomain: Kestrel\nMailServer: " << server_name_ << "\nMailFile: mail/alee\n";
    // The document file was written through a temporary stream, which is closed at the end of its
    // statement, so the import below reads the complete text.
    std::string out;
    ASSERT_EQ(RunPeer(std::string(TEST_BIN_DIR) + "/qdb", {"import", data_ + "/names.qdb", root_ + "/docs.txt"}, &out,
                      true),
              0)
        << out;
    // Ends this process's own database work before the server is started on the same directory;
    // the readers open the files anew.
    QDBTerm();
  }

  void TearDown() override {
    if (!ready_) return;
    // The console is reported before the server is stopped, so it holds the lines read up to the
    // failure and none of the shutdown.
    if (HasFailure()) {
      std::string all;
      for (const auto& l : lines_) all += l + "\n";
      ADD_FAILURE() << "console:\n" << all;
    }
    if (server_.pid > 0) StopTestServer(server_, lines_, bin_, data_);
    // Kills what outlived the stop. The match is on the program's directory, which belongs to this
    // test alone, so other servers on the machine are left alone. It has to happen before the tree
    // is removed.
    for (const auto& [pid, path] : ProcessesOfDirectory(bin_)) kill(pid, SIGKILL);
    net_.Stop();
    QDBTerm();
    DestroyTestGlobal(global_);
    RemoveTree(root_);
  }

  // The server with both sides and housekeeping running.
  void StartServer() {
    // Each command waits for the answer to the one before: "load" brings up kestrel, and the
    // "tell" commands need it running. The assertions return from this method only, which is why
    // callers wrap it in ASSERT_NO_FATAL_FAILURE.
    server_ = StartPeer(bin_ + "/qserver", {data_});
    ASSERT_GT(server_.pid, 0);
    ASSERT_GE(WaitFor("started on"), 0);
    ControlTestServer(bin_, data_, "load kestrel start outbound");
    ASSERT_GE(WaitFor("Outbound startup completed"), 0);
    ControlTestServer(bin_, data_, "tell kestrel start inbound");
    ASSERT_GE(WaitFor("Inbound startup completed"), 0);
    ControlTestServer(bin_, data_, "tell kestrel start hktask");
    ASSERT_GE(WaitFor("hkt Startup complete"), 0);
  }

  // With from at 0 the lines already read are searched too, so an earlier message is found at
  // once. To wait for a new occurrence of the same text, pass lines_.size().
  int WaitFor(const std::string& what, int timeout_ms = 30000, std::size_t from = 0) {
    return WaitForLine(server_, lines_, what, timeout_ms, from);
  }

  // Reads console lines while waiting, so that the server never blocks on its output.
  bool Await(const std::function<bool()>& done, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // The condition is tested before the deadline, so one that already holds succeeds even with a
    // timeout of 0. The wait can overrun by about one 250 ms round plus the time done takes.
    while (!done()) {
      if (Clock::now() > deadline) return false;
      // The text is one the console is not expected to print, so the call reads for 250 ms and
      // gives up: a pause that also drains the pipe. Starting at lines_.size() spares searching
      // the old lines again.
      WaitFor("\x01never\x01", 250, lines_.size());
    }
    return true;
  }

  void Send(const std::vector<std::string>& options) {
    // The options follow the subcommand and the data directory, as in "qdb send DIR --from
    // Alice/Org". A failed run shows what the program printed, stderr included.
    std::vector<std::string> args = {"send", data_};
    args.insert(args.end(), options.begin(), options.end());
    std::string out;
    ASSERT_EQ(RunPeer(std::string(TEST_BIN_DIR) + "/qdb", args, &out, true), 0) << out;
  }

  // swaks's exit code; its transcript in *out.
  int Swaks(const std::string& from, const std::vector<std::string>& extra, std::string* out) {
    // The extra options come last, after the connection settings shared by all messages.
    std::vector<std::string> args{"--server", "127.0.0.1", "--port", std::to_string(port_), "--from", from,
                                  "--helo", "client.example.test", "--timeout", "30"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunPeer(swaks_, args, out, true);
  }

  // Opens the file on each call, so a polling caller sees what the server has written since. A
  // file that cannot be opened gives an empty list, which a poll simply retries.
  std::vector<Items> MailBox(const std::string& form) { return NotesOfForm(data_ + "/mail.box", form); }

  std::vector<QDBNoteId> Inbound(const char* formula) {
    QDBDatabase db = QDB_NONE;
    if (QDBDbOpen((data_ + "/smtpibwq.qdb").c_str(), &db) != NOERROR) return {};
    // The queue is made up around a bare database handle, which is enough for a selection. An
    // empty list can also mean that the database did not open, as may happen while the server is
    // starting.
    const std::vector<QDBNoteId> ids = wqtest::Select(WQQUEUE{db, 0, 0}, formula);
    QDBDbClose(db);
    return ids;
  }

  TestNetwork net_;
  // False while a test is skipped or its network could not be entered; TearDown then returns
  // without touching anything.
  bool ready_ = false;
  TestGlobal global_;
  std::string swaks_, root_, bin_, data_, server_name_;
  int port_ = 0;
  Peer server_;
  // All console lines read so far. WaitFor appends to it and searches it, and indices into it mark
  // a point in the server's output.
  std::vector<std::string> lines_;
};

TEST_F(HktConvertersE2E, ASentNoteGetsItsDeliveryReportAndARefusedOneASingleNonDeliveryReport) {
  // example.test is served by Postfix's smtp-sink, refused.test by the scripted peer, which
  // refuses its recipient with 550.
  DnsRecords dns;
  // Each domain leads to an address of its own, so a message found at one peer cannot have been
  // meant for the other.
  dns.Mx("example.test", "mx.example.test", 10).A("mx.example.test", "127.0.0.2");
  dns.Mx("refused.test", "mx.refused.test", 10).A("mx.refused.test", "127.0.0.3");
  std::string why, sink, spool;
  ASSERT_TRUE(net_.StartDns(dns, &why)) << why;
  ASSERT_TRUE(net_.StartSink("127.0.0.2", &sink, &why)) << why;
  SmtpPeerScript script;
  script.rcpt = {{"refused@*", "550 5.1.1 no such user here"}};
  ASSERT_TRUE(net_.StartScriptedPeer("127.0.0.3", script, &spool, &why)) << why;
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(Send({"--from", "Alice/Org", "--from-domain", "Org", "--to", "x@example.test",
                                "--delivery-report", "B", "--subject", "Minutes", "--body", "The minutes.\n"}));
  ASSERT_NO_FATAL_FAILURE(Send({"--from", "Alice/Org", "--from-domain", "Org", "--to", "refused@refused.test",
                                "--subject", "Refused", "--body", "Nobody reads this.\n"}));
  // Waits for both reports together and for exactly one of each, so a duplicate makes the wait
  // fail as surely as a missing report.
  ASSERT_TRUE(Await([&] { return MailBox("Delivery Report").size() == 1 && MailBox("NonDelivery Report").size() == 1; },
                    60000))
      << MailBox("Delivery Report").size() << " delivery reports, " << MailBox("NonDelivery Report").size()
      << " non-delivery reports";
  const std::vector<SinkMessage> got = TestNetwork::SinkMessages(sink);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rcpts, std::vector<std::string>{"x@example.test"});
  EXPECT_NE(got[0].text.find("The minutes."), std::string::npos) << got[0].text;
  // The peer refused the only recipient, so no message text ever reached its spool.
  EXPECT_TRUE(TestNetwork::PeerMessages(spool).empty());

  // at() throws when an item is absent, so a report lacking one of these items ends the test as
  // failed.
  const Items report = MailBox("Delivery Report")[0];
  EXPECT_EQ(report.at("From"), server_name_);
  // The sender's name and domain are joined: "Alice/Org" and "Org" give "Alice/Org@Org".
  EXPECT_EQ(report.at("Recipients"), "Alice/Org@Org");
  EXPECT_EQ(report.at("IntendedRecipient"), "x@example.test");
  EXPECT_EQ(report.at("Subject"), "Minutes");
  EXPECT_EQ(report.count("DeliveryDate"), 1u);
  const std::string route = report.at("RouteServers");
  // RouteServers is a text list joined by "|", and the newest hop is last: "A|B" gives "B".
  // Without a "|" the whole value is the one hop.
  const std::string last = route.substr(route.rfind('|') == std::string::npos ? 0 : route.rfind('|') + 1);
  EXPECT_EQ(last.rfind(server_name_, 0), 0u) << route;
  EXPECT_TRUE(EndsWith(last, std::string(kServerHost) + "(SMTP/MIME MTA)")) << route;
  bool logged = false;
  // This line is shown because SetUp raised SMTPLogLevel to 3.
  for (const std::string& line : lines_) logged |= line.find("as Delivery Report") != std::string::npos;
  EXPECT_TRUE(logged) << "no \"routed ... as Delivery Report\" line";

  const Items ndr = MailBox("NonDelivery Report")[0];
  EXPECT_EQ(ndr.at("Subject"), "Refused");
  EXPECT_EQ(ndr.at("Recipients"), "Alice/Org@Org");
  EXPECT_EQ(ndr.at("IntendedRecipient"), "refused@refused.test");
  // The reason outworker gave the refused recipient.
  EXPECT_NE(ndr.at("FailureReason").find("user unknown"), std::string::npos) << ndr.at("FailureReason");
  // Later polls add nothing, and the refused note was reported, not sent again.
  const std::size_t seen = lines_.size();
  // Reads the console for five seconds, several polls long, and must come back with -1. The counts
  // below then show that no report or delivery was repeated.
  EXPECT_LT(WaitFor("\x01never\x01", 5000, seen), 0);
  EXPECT_EQ(MailBox("Delivery Report").size(), 1u);
  EXPECT_EQ(MailBox("NonDelivery Report").size(), 1u);
  EXPECT_EQ(TestNetwork::SinkMessages(sink).size(), 1u);
  EXPECT_TRUE(TestNetwork::PeerMessages(spool).empty());
}

TEST_F(HktConvertersE2E, FailedInboundMailIsAnsweredToItsSenderAndBouncesBecomeDead) {
  DnsRecords dns;
  dns.Mx("example.test", "mx.example.test", 10).A("mx.example.test", "127.0.0.2");
  std::string why, spool;
  ASSERT_TRUE(net_.StartDns(dns, &why)) << why;
  ASSERT_TRUE(net_.StartScriptedPeer("127.0.0.2", SmtpPeerScript{}, &spool, &why)) << why;
  // Two hops at most: a message that already passed three relays fails in inxlat.
  SetIniValue(data_, "KESTREL_MAXHOPS", "2");
  // The hop limit is written before the start, so the server's programs find it when they come up.
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // All three messages carry the same three Received headers, one more than the limit of two. They
  // fail for the same reason, and just the envelope sender decides what becomes of each.
  const std::vector<std::string> looped = {
      "--to", "alee@" + std::string(kServerHost), "--add-header", "Received: from a.example.test by b.example.test",
      "--add-header", "Received: from c.example.test by d.example.test",
      "--add-header", "Received: from e.example.test by f.example.test", "--body", "looping text"};
  // One sender that can be answered and two that mark automatic mail: the empty reverse path and a
  // mailer daemon.
  struct Case {
    const char* from;
    const char* subject;
  } cases[] = {{"bob@example.test", "answered"}, {"<>", "from nobody"}, {"MAILER-DAEMON@relay.example.test", "a bounce"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    std::vector<std::string> extra = looped;
    extra.insert(extra.end(), {"--header", std::string("Subject: ") + c.subject});
    std::string out;
    // Exit code 0 means that the server accepted the message; the hop count fails it later, during
    // conversion.
    ASSERT_EQ(Swaks(c.from, extra, &out), 0) << out;
  }
  ASSERT_TRUE(Await([&] { return !TestNetwork::PeerMessages(spool).empty(); }, 60000)) << "nothing delivered";
  const std::vector<PeerMessage> got = TestNetwork::PeerMessages(spool);
  // A single answer, and to bob: neither bounce has been answered by the time it arrives.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].from, "<>");  // MAIL FROM:<>
  EXPECT_EQ(got[0].rcpts, std::vector<std::string>{"bob@example.test"});
  EXPECT_EQ(got[0].text.rfind(std::string("From: POSTMASTER@") + kServerHost + "\r\nTo: bob@example.test\r\n", 0), 0u)
      << got[0].text;
  EXPECT_NE(got[0].text.find("------- Failure Reasons  --------"), std::string::npos) << got[0].text;
  EXPECT_NE(got[0].text.find("Message has exceeded maximum hop count"), std::string::npos) << got[0].text;
  EXPECT_NE(got[0].text.find("------- Returned Message --------"), std::string::npos) << got[0].text;
  EXPECT_NE(got[0].text.find("Subject: answered"), std::string::npos) << got[0].text;
  // The two bounces are dead in the inbound queue, each told to the administrator.
  ASSERT_TRUE(Await([&] { return Inbound("WQMsgStatus = 11").size() == 2; }, 20000))
      << Inbound("WQMsgStatus = 11").size() << " dead";
  // Checked after the two bounces have reached status 11, so nothing is left waiting in these two
  // statuses.
  EXPECT_TRUE(Inbound("(WQMsgStatus = 9) | (WQMsgStatus = 10)").empty());
  auto told = [&] {
    std::vector<Items> notices;
    for (const Items& note : MailBox("")) {
      // The notes are const and some may have no Subject, so the item is looked up with find and
      // such notes are passed over.
      const auto subject = note.find("Subject");
      if (subject != note.end() && subject->second.find("Automatic notifications must be made DEAD MAIL if "
                                                        "unroutable") != std::string::npos) {
        notices.push_back(note);
      }
    }
    return notices;
  };
  ASSERT_TRUE(Await([&] { return told().size() == 2; }, 10000)) << told().size() << " notifications";
  // Copied by value because operator[] needs a map it can change. An absent item then reads as ""
  // and fails its comparison.
  for (Items notice : told()) {
    EXPECT_EQ(notice["Form"], "Memo");
    EXPECT_EQ(notice["Recipients"], kAdmin);
    EXPECT_EQ(notice["Logo"], "StdQuillonLtrGateway");
    EXPECT_EQ(notice[HKT_ADMINNOTE_LOOPSTOP], "1");
    EXPECT_EQ(notice["Subject"].rfind("MESSAGE FATAL ERROR Error ", 0), 0u) << notice["Subject"];
  }
}

}  // namespace
}  // namespace hkttest
