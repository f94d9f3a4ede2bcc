// Notifications end to end: hkt, outdispatch and outworker under a real qserver inside a
// network of the test's own (dnsmasq and the scripted SMTP peer on 127.0.0.2). Failed inbound
// messages are put straight into the inbound queue, as the inbound converter leaves them.
// Root only; skips while noutdispatch or noutworker is not built.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mta/wq/wq.h"
#include "platform/db/db.h"
#include "tests/helpers/directory.h"
#include "tests/helpers/netns.h"
#include "tests/helpers/peer.h"
#include "tests/hkt/hkt_fixture.h"
#include "tests/runtime/global_fixture.h"

namespace hkttest {
namespace {

using Clock = std::chrono::steady_clock;

// Leaves out the converters: the tests write the queue messages themselves, in the state a
// converter would leave. The queue and mail files are therefore prepared first and the server is
// started afterwards.
class HktE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = TestNetworkUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    // Only these two programs are looked for before the network is set up; the others are needed
    // when the server tree is made.
    for (const char* program : {"noutdispatch", "noutworker"}) {
      if (access((std::string(TEST_BIN_DIR) + "/" + program).c_str(), X_OK) != 0) {
        GTEST_SKIP() << "programs not built: " << program << " is not in " << TEST_BIN_DIR;
      }
    }
    std::string failed;
    ASSERT_TRUE(net_.Enter(&failed)) << failed;
    global_ = MakeTestGlobal(4);
    // Set once the network and the global exist, so TearDown undoes them even when the rest of
    // SetUp fails.
    ready_ = true;
    root_ = MakeTempDir("hkt-e2e");
    bin_ = root_ + "/bin";
    data_ = root_ + "/data";
    ASSERT_EQ(MakeTestServerTree(bin_, data_, {"qserver", "nkestrel", "noutdispatch", "noutworker", "nhkt"}), "");
    std::filesystem::copy_file(std::string(TEST_BIN_DIR) + "/mtatbls.qdb", data_ + "/mtatbls.qdb");
    SetIniValue(data_, "ServerTasks", "");
    // The port is not kept, because no test here connects to the server.
    SetIniValue(data_, "KESTREL_IPPORT", std::to_string(FreeLoopbackPort()));
    ASSERT_TRUE(UpdateServerRecord(data_, [](QDBNote note) {
      const double one = 1;
      return QDBItemSetNumber(note, "SMTPMaxOutbTasks", &one) == NOERROR &&
             QDBItemSetNumber(note, "SMTPPollingPeriod", &one) == NOERROR &&
             QDBItemSetText(note, "SMTPFullHostDomain", kHost, static_cast<u32>(std::strlen(kHost))) == NOERROR &&
             QDBItemSetText(note, "SMTPAdministrator", kAdmin, static_cast<u32>(std::strlen(kAdmin))) == NOERROR;
    }));
    // Routes all Internet domains through this server, so the answer to an outside sender finds
    // its way out.
    AddForeignSmtpDomain(data_);
    WQDBDESC desc;
    // FALSE loads the inbound queue's description and TRUE the outbound one's. The file name is
    // then replaced, so that the queue opened lies in this test's data directory.
    ASSERT_EQ(WQLoadQueueDesc(FALSE, &desc), NOERROR);
    std::snprintf(desc.szFileName, sizeof desc.szFileName, "%s/smtpibwq.qdb", data_.c_str());
    ASSERT_EQ(WQOpenQueueDb(&desc, 1, &in_), NOERROR);
  }

  void TearDown() override {
    if (!ready_) return;
    if (HasFailure()) {
      std::string all;
      for (const auto& l : lines_) all += l + "\n";
      ADD_FAILURE() << "console:\n" << all;
    }
    // The test's own queue handle is closed before the server stops and well before QDBTerm ends
    // database use in this process.
    if (in_.hDB != QDB_NONE) WQCloseQueueDb(&in_);
    if (server_.pid > 0) StopTestServer(server_, lines_, bin_, data_);
    // Processes that survived the stop are found by the directory of their program, which only
    // this test uses, and are killed before the directory is removed.
    for (const auto& [pid, path] : ProcessesOfDirectory(bin_)) kill(pid, SIGKILL);
    net_.Stop();
    QDBTerm();
    DestroyTestGlobal(global_);
    RemoveTree(root_);
  }

  // A failed inbound message as the inbound converter leaves it.
  QDBNoteId Failed(const char* from, const std::string& subject) {
    WQMSG msg{};
    EXPECT_EQ(WQCreateMessage(&in_, WQS_STORE_INBOUND, WQ_ORIGINATOR_SMTP, WQ_STATUS_FAILED, &msg), NOERROR);
    // An empty sender still gets its WQFrom item, with length 0. That is how a message from "<>"
    // looks in the queue, and it differs from a message without the item.
    EXPECT_EQ(WQOutbAddFromItem(&msg, from, static_cast<u32>(std::strlen(from))), NOERROR);
    const std::string rcpt = "nobody@kestrel.test";
    WQSRECIPIENT r{};
    // The record points into rcpt, which lives until the end of the method and so outlasts the
    // append.
    r.pAddress = rcpt.data();
    r.wAddressLength = static_cast<u16>(rcpt.size());
    // The failure is recorded on the recipient as well as on the message, and the answer is
    // expected to name this address among its failure reasons.
    r.Data.dwStatus = WQ_STATUS_FAILED_REASON;
    r.Data.dwReason = 14090;
    EXPECT_EQ(WQSAppendRecipient(&msg, &r), NOERROR);
    // Headers and text go in as one piece, as received. The test finds the Subject line directly
    // below the "Returned Message" heading, so the order matters.
    const std::string text = "Subject: " + subject + "\r\n\r\nthe returned text\r\n";
    EXPECT_EQ(WQAppendSMTPBody(&msg, text.data(), static_cast<u32>(text.size())), NOERROR);
    EXPECT_EQ(WQSetMsgIDFromOID(&msg, nullptr), NOERROR);
    EXPECT_EQ(WQCloseMessage(&msg), NOERROR);
    return msg.Info.State.NoteID;
  }

  // Searches the lines already read as well, unless from says otherwise; a message that came
  // during an earlier wait is not missed.
  int WaitFor(const std::string& what, int timeout_ms = 30000, std::size_t from = 0) {
    return WaitForLine(server_, lines_, what, timeout_ms, from);
  }

  // Reads console lines while waiting, so that the server never blocks on its output.
  bool Await(const std::function<bool()>& done, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // Tests the condition first and the clock second, so a condition that holds at the deadline
    // still counts.
    while (!done()) {
      if (Clock::now() > deadline) return false;
      // Waits for a text that is not expected, which amounts to reading the console for 250 ms.
      WaitFor("\x01never\x01", 250, lines_.size());
    }
    return true;
  }

  // A note of smtp.box as the outbound converter leaves it, done with one queue message.
  QDBNoteId SmtpBoxNote(const std::vector<std::string>& recipients) {
    // Opened and closed within the call, so the test holds no handle on smtp.box when the server
    // starts.
    QDBDatabase box = QDB_NONE;
    EXPECT_EQ(QDBDbOpen((data_ + "/smtp.box").c_str(), &box), NOERROR);
    QDBNote note = 0;
    EXPECT_EQ(QDBNoteCreate(box, &note), NOERROR);
    // The lengths are counted by hand and have to follow the texts.
    QDBItemSetText(note, "Form", "Memo", 4);
    QDBItemSetText(note, "From", "Alice/Org", 9);
    QDBItemSetText(note, "FromDomain", "Org", 3);
    QDBItemSetText(note, "Subject", "Minutes", 7);
    for (const std::string& r : recipients) {
      QDBItemAppendTextList(note, "Recipients", r.data(), static_cast<u16>(r.size()), TRUE);
    }
    const double four = 4;
    // The copy count of 1 matches the one Outbound call made for each note. When that single
    // message is finished, no copy is outstanding and the note can go.
    const double one = 1;
    QDBItemSetNumber(note, HKT_OUTBMSG_STATE, &four);
    QDBItemSetNumber(note, HKT_OUTBMSG_COPYCNT, &one);
    EXPECT_EQ(QDBNoteUpdate(note, 0), NOERROR);
    QDBNoteId id = 0;
    QDBNoteGetInfo(note, QDB_NOTE_ID, &id);
    QDBNoteClose(note);
    QDBDbClose(box);
    return id;
  }

  // The queue message the outbound converter makes from that note, asking for a delivery report.
  void Outbound(QDBNoteId source, const std::vector<std::string>& recipients, const std::string& subject) {
    WQDBDESC desc;
    ASSERT_EQ(WQLoadQueueDesc(TRUE, &desc), NOERROR);
    std::snprintf(desc.szFileName, sizeof desc.szFileName, "%s/smtpobwq.qdb", data_.c_str());
    WQQUEUE out{};
    ASSERT_EQ(WQOpenQueueDb(&desc, 1, &out), NOERROR);
    WQMSG msg{};
    ASSERT_EQ(WQOutbCreateMessage(&out, &msg), NOERROR);
    // The source id ties the queue message to its smtp.box note, which is how its outcome finds
    // the sender and the note to remove.
    WQSetMsgStateInfo(&msg, source, 0, 0, 0, 3, WQ_REPORT_DELIVERY);
    for (const std::string& r : recipients) {
      const std::string hop = r.substr(r.rfind('@') + 1);
      ASSERT_EQ(WQOutbAppendRecipientsList(&msg, r.data(), static_cast<u16>(r.size()), hop.data(),
                                           static_cast<u16>(hop.size()), r.data(), static_cast<u16>(r.size()), 2, 0),
                NOERROR);
    }
    const std::string from = "alice@org.test";
    ASSERT_EQ(WQOutbAddFromItem(&msg, from.data(), static_cast<u32>(from.size())), NOERROR);
    const std::string header = "Subject: " + subject + "\r\n\r\n";
    const std::string body = "the minutes\r\n";
    WQAppendSMTPHeader(&msg, header.data(), static_cast<u32>(header.size()));
    WQAppendSMTPBody(&msg, body.data(), static_cast<u32>(body.size()));
    ASSERT_EQ(WQSetMsgIDFromOID(&msg, nullptr), NOERROR);
    ASSERT_EQ(WQOutbCloseMessage(&msg), NOERROR);
    WQCloseQueueDb(&out);
  }

  // The notes of mail.box by Form, their Subjects and addressees.
  std::vector<std::pair<std::string, std::string>> MailBoxForms() {
    // Each pair holds the Form and the FailureReason, in that order, and an item the note lacks
    // gives an empty string.
    std::vector<std::pair<std::string, std::string>> forms;
    QDBDatabase box = QDB_NONE;
    if (QDBDbOpen((data_ + "/mail.box").c_str(), &box) != NOERROR) return forms;
    // The callback is a plain function pointer and can capture nothing, so the result vector
    // travels through the void pointer. The item data is copied with its length, since a
    // terminator cannot be counted on.
    QDBDbScanSummary(box, 0xFFFF, [](void* p, const QDBSummary* n) -> QSTATUS {
      const QDBSummaryItem* form = QDBSummaryFind(n, "Form");
      const QDBSummaryItem* reason = QDBSummaryFind(n, "FailureReason");
      auto text = [](const QDBSummaryItem* i) {
        return i == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(i->data), i->length);
      };
      static_cast<std::vector<std::pair<std::string, std::string>>*>(p)->emplace_back(text(form), text(reason));
      return NOERROR;
    }, &forms);
    QDBDbClose(box);
    return forms;
  }

  // Hides the kHost of the enclosing namespace within this class, so the server record and the
  // expected From line both use this name.
  static constexpr const char* kHost = "kestrel.hkt.test";
  TestNetwork net_;
  bool ready_ = false;
  TestGlobal global_;
  std::string root_, bin_, data_;
  Peer server_;
  std::vector<std::string> lines_;
  // The inbound queue, open from SetUp to TearDown, so tests fill it before the server runs and
  // look at the same notes afterwards.
  WQQUEUE in_{};
};

TEST_F(HktE2E, AFailedInboundMessageIsAnsweredToItsSendersDomainAndBouncesAreNot) {
  DnsRecords dns;
  dns.Mx("example.test", "mx.example.test", 10).A("mx.example.test", "127.0.0.2");
  std::string why, spool;
  ASSERT_TRUE(net_.StartDns(dns, &why)) << why;
  ASSERT_TRUE(net_.StartScriptedPeer("127.0.0.2", SmtpPeerScript{}, &spool, &why)) << why;
  // All three are in the queue before the server starts. They differ in sender and subject alone,
  // so the sender explains any difference in outcome.
  const QDBNoteId answered = Failed("bob@example.test", "answered");
  const QDBNoteId empty = Failed("", "from nobody");
  const QDBNoteId daemon = Failed("MAILER-DAEMON@relay.example.test", "a bounce");

  server_ = StartPeer(bin_ + "/qserver", {data_});
  ASSERT_GT(server_.pid, 0);
  ASSERT_GE(WaitFor("started on"), 0);
  // The server tree has no noutxlat, so only the transport part of the outbound side is started.
  ControlTestServer(bin_, data_, "load kestrel start outbound transport");
  ASSERT_GE(WaitFor("Outbound startup completed", 60000), 0);
  // hkt comes last, when the programs that must deliver its answer are already up.
  ControlTestServer(bin_, data_, "tell kestrel start hktask");
  ASSERT_GE(WaitFor("hkt Startup complete"), 0);

  ASSERT_TRUE(Await([&] { return !TestNetwork::PeerMessages(spool).empty(); }, 60000)) << "nothing delivered";
  const std::vector<PeerMessage> got = TestNetwork::PeerMessages(spool);
  // One message for three failures: the two bounces have produced no mail to the peer.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].from, "<>");  // MAIL FROM:<>
  EXPECT_EQ(got[0].rcpts, std::vector<std::string>{"bob@example.test"});
  EXPECT_EQ(got[0].text.rfind(std::string("From: POSTMASTER@") + kHost + "\r\nTo: bob@example.test\r\n", 0), 0u)
      << got[0].text;
  EXPECT_NE(got[0].text.find("------- Failure Reasons  --------"), std::string::npos);
  EXPECT_NE(got[0].text.find("nobody@kestrel.test"), std::string::npos);
  EXPECT_NE(got[0].text.find("------- Returned Message --------\r\nSubject: answered\r\n"), std::string::npos);
  // The answered message has left the inbound queue, while the two bounces stay there, marked
  // dead.
  EXPECT_FALSE(wqtest::NoteExists(in_, answered));
  EXPECT_EQ(wqtest::NoteStatus(in_, empty), static_cast<long>(WQ_STATUS_DEAD));
  EXPECT_EQ(wqtest::NoteStatus(in_, daemon), static_cast<long>(WQ_STATUS_DEAD));
  // The two bounces were reported to the administrator, in mail.box for the router.
  QDBDatabase box = QDB_NONE;
  ASSERT_EQ(QDBDbOpen((data_ + "/mail.box").c_str(), &box), NOERROR);
  std::vector<std::string> subjects;
  QDBDbScanSummary(box, 0xFFFF, [](void* p, const QDBSummary* n) -> QSTATUS {
    const QDBSummaryItem* subject = QDBSummaryFind(n, "Subject");
    // Notes without a Subject are not collected, so the count below covers the notes that have
    // one.
    if (subject != nullptr) {
      static_cast<std::vector<std::string>*>(p)->emplace_back(reinterpret_cast<const char*>(subject->data),
                                                               subject->length);
    }
    return NOERROR;
  }, &subjects);
  QDBDbClose(box);
  ASSERT_EQ(subjects.size(), 2u);
  for (const std::string& subject : subjects) {
    EXPECT_NE(subject.find("Automatic notifications must be made DEAD MAIL if unroutable"), std::string::npos);
  }
  // The delivered notification is purged at a later poll.
  WQDBDESC desc;
  ASSERT_EQ(WQLoadQueueDesc(TRUE, &desc), NOERROR);
  std::snprintf(desc.szFileName, sizeof desc.szFileName, "%s/smtpobwq.qdb", data_.c_str());
  WQQUEUE out{};
  ASSERT_EQ(WQOpenQueueDb(&desc, 0, &out), NOERROR);
  // An expectation and not an assertion, so the queue is closed below even when the purge does not
  // come in time.
  EXPECT_TRUE(Await([&] { return wqtest::NoteCount(out) == 0; }, 20000));
  WQCloseQueueDb(&out);
}

TEST_F(HktE2E, DeliveredMailGetsItsDeliveryReportAndARefusalOneNonDeliveryReport) {
  DnsRecords dns;
  dns.Mx("example.test", "mx.example.test", 10).A("mx.example.test", "127.0.0.2");
  std::string why, spool;
  ASSERT_TRUE(net_.StartDns(dns, &why)) << why;
  SmtpPeerScript script;
  // Both recipients are served by the same peer, and the pattern refuses just the one whose local
  // part is "refused".
  script.rcpt = {{"refused@*", "550 5.1.1 no such user"}};
  ASSERT_TRUE(net_.StartScriptedPeer("127.0.0.2", script, &spool, &why)) << why;
  // The notes come first because each queue message needs the id of its note.
  const QDBNoteId delivered = SmtpBoxNote({"x@example.test"});
  const QDBNoteId refused = SmtpBoxNote({"refused@example.test"});
  Outbound(delivered, {"x@example.test"}, "delivered");
  Outbound(refused, {"refused@example.test"}, "refused");

  server_ = StartPeer(bin_ + "/qserver", {data_});
  ASSERT_GT(server_.pid, 0);
  ASSERT_GE(WaitFor("started on"), 0);
  ControlTestServer(bin_, data_, "load kestrel start outbound transport");
  ASSERT_GE(WaitFor("Outbound startup completed", 60000), 0);
  ControlTestServer(bin_, data_, "tell kestrel start hktask");
  ASSERT_GE(WaitFor("hkt Startup complete"), 0);
  // Reads mail.box anew at each call, so it can be polled while the server writes.
  auto count = [&](const std::string& form) {
    std::size_t n = 0;
    for (const auto& f : MailBoxForms()) n += f.first == form ? 1 : 0;
    return n;
  };
  // Exactly one of each is required, so a second report would make the wait time out.
  ASSERT_TRUE(Await([&] { return count("Delivery Report") == 1 && count("NonDelivery Report") == 1; }, 60000));
  // Later polls add nothing.
  const int at = WaitFor("\x01never\x01", 4000, lines_.size());
  // The wait spans several polls and has to end with -1; the counts are then taken again and must
  // be unchanged.
  EXPECT_LT(at, 0);
  EXPECT_EQ(count("Delivery Report"), 1u);
  EXPECT_EQ(count("NonDelivery Report"), 1u);
  for (const auto& [form, reason] : MailBoxForms()) {
    if (form == "NonDelivery Report") {
      // The reason must have come from the refusal, as the test put none into the note or the
      // queue message.
      EXPECT_FALSE(reason.empty());
    }
  }
  // The last copies are done: both notes are gone from smtp.box.
  QDBDatabase box = QDB_NONE;
  ASSERT_EQ(QDBDbOpen((data_ + "/smtp.box").c_str(), &box), NOERROR);
  for (QDBNoteId id : {delivered, refused}) {
    QDBNote note = 0;
    // Opening must fail for the refused note as well: a copy that ended in a refusal is as
    // finished as a delivered one.
    EXPECT_NE(QDBNoteOpen(box, id, 0, &note), NOERROR);
    // Reached with an open note only when the expectation above failed; it is closed so that the
    // database can be closed properly.
    if (note != 0) QDBNoteClose(note);
  }
  QDBDbClose(box);
}

}  // namespace
}  // namespace hkttest
