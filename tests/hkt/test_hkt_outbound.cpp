// The outbound pass: transmitted messages purged with their smtp.box copy counts and reports,
// failures reported once by a non-delivery report or a notification, automatic mail made dead.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/db/item.h"
#include "platform/db/note.h"
#include "platform/time/qtime.h"

#include "tests/hkt/hkt_fixture.h"

namespace hkttest {
namespace {

using wqtest::NoteExists;
using wqtest::NoteStatus;

// Two queue messages share one smtp.box note whose copy count starts at 2. Each purge takes one
// off, and the note may go only when the last copy is done, since reports are built from it.
TEST_F(HktTest, ATransmittedMessageGivesTheDeliveryReportAskedForAndCountsItsCopies) {
  const QDBNoteId note = SmtpBoxNote("Alice/Org", "Org", {"x@example.org", "y@example.org"}, 4, 2);
  const QDBNoteId first = Outbound(WQ_STATUS_OUTB_DELIVERED, WQ_ORIGINATOR_OUTXLAT, note,
                                   {{"x@example.org", 3}}, 0, WQ_REPORT_DELIVERY);
  Pass();
  EXPECT_FALSE(NoteExists(out_, first));
  EXPECT_EQ(SmtpBoxItems(note)[HKT_OUTBMSG_COPYCNT], "1");
  const std::vector<Items> reports = MailBox("Delivery Report");
  ASSERT_EQ(reports.size(), 1u);
  Items r = reports[0];
  EXPECT_EQ(r["From"], "CN=test/O=Kestrel");
  EXPECT_EQ(r["Recipients"], "Alice/Org@Org");
  // The report lists the recipients of the note, although this queue message carried only the
  // first of them.
  EXPECT_EQ(r["IntendedRecipient"], "x@example.org|y@example.org");
  EXPECT_EQ(r["Subject"], "Quarterly");
  EXPECT_NE(r.count("DeliveryDate"), 0u);
  EXPECT_EQ(r["RouteServers"], "CN=test/O=Kestrel@mx.kestrel.test(SMTP/MIME MTA)");
  // MailServer belongs to the trace report; a delivery report names this server in RouteServers
  // only.
  EXPECT_EQ(r.count("MailServer"), 0u);
  // The second copy deletes the note; no report was asked for it.
  const QDBNoteId second = Outbound(WQ_STATUS_OUTB_DELIVERED, WQ_ORIGINATOR_OUTXLAT, note, {{"y@example.org", 3}});
  Pass();
  EXPECT_FALSE(NoteExists(out_, second));
  EXPECT_FALSE(SmtpBoxHas(note));
  EXPECT_EQ(MailBox("Delivery Report").size(), 1u);
}

// The note already holds two route ranges when the pass runs. The report must keep them and add a
// third for this server that joins on without a gap.
TEST_F(HktTest, ATraceReportNamesThisServerAndExtendsTheRouteTimes) {
  const QDBNoteId note = SmtpBoxNote("Alice/Org", "Org", {"x@example.org"}, 4, 1);
  TIMEDATE t0{};
  TimeNow(&t0);
  TIMEDATE t1 = t0;
  TimeAdjust(&t1, 5, 0, 0, 0, 0, 0);
  TIMEDATE t2 = t1;
  TimeAdjust(&t2, 5, 0, 0, 0, 0, 0);
  QDBNote n = 0;
  ASSERT_EQ(QDBNoteOpen(smtpbox_, note, 0, &n), NOERROR);
  ASSERT_EQ(MTAItemAppendTDRange(n, "RouteTimes", &t0, &t1), NOERROR);
  // The second range is given by its end alone.
  ASSERT_EQ(MTAItemAppendTDRange(n, "RouteTimes", nullptr, &t2), NOERROR);
  ASSERT_EQ(QDBNoteUpdate(n, 0), NOERROR);
  QDBNoteClose(n);
  Outbound(WQ_STATUS_OUTB_DELIVERED, WQ_ORIGINATOR_OUTXLAT, note, {{"x@example.org", 3}}, 0, WQ_REPORT_TRACE);
  Pass();
  const std::vector<Items> reports = MailBox("Trace Report");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].at("MailServer"), "CN=test/O=Kestrel@mx.kestrel.test(SMTP/MIME MTA)");
  // Three ranges, the third beginning where the second ended.
  QDBDbScanSummary(mailbox_, 0xFFFF, [](void* p, const QDBSummary* s) -> QSTATUS {
    const QDBSummaryItem* form = QDBSummaryFind(s, "Form");
    const QDBSummaryItem* times = QDBSummaryFind(s, "RouteTimes");
    if (form == nullptr || std::string(reinterpret_cast<const char*>(form->data), form->length) != "Trace Report") {
      // The scan passes over other notes too; returning NOERROR lets it go on to the next.
      return NOERROR;
    }
    // An ASSERT cannot be used in a function that returns a value, so the check is followed by a
    // return that keeps the null pointer from being read.
    EXPECT_NE(times, nullptr);
    if (times == nullptr) return NOERROR;
    // The list starts with two 16-bit counts: no single times, then three ranges.
    u16 head[2] = {};
    std::memcpy(head, times->data, 4);
    EXPECT_EQ(head[0], 0);
    EXPECT_EQ(head[1], 3);
    // After the 4 bytes of counts, each range takes 16 bytes, 8 for its start and 8 for its end.
    // The second range ends at offset 4 + 16 + 8 = 28 and the third starts at 4 + 32 = 36. Both
    // must hold t2.
    EXPECT_EQ(std::memcmp(times->data + 4 + 16 + 8, times->data + 4 + 32, 8), 0);
    EXPECT_EQ(std::memcmp(times->data + 4 + 16 + 8, static_cast<const TIMEDATE*>(p), 8), 0);
    return NOERROR;
  }, &t2);
}

// The note has neither sender nor domain, so the report has no addressee. The transmitted message
// is still purged, and a single memo tells of the report that was not sent.
TEST_F(HktTest, AReportNobodyCanBeToldOfGoesToTheAdministratorsInstead) {
  const QDBNoteId note = SmtpBoxNote(nullptr, nullptr, {"x@example.org"}, 4, 1);
  const QDBNoteId id = Outbound(WQ_STATUS_OUTB_DELIVERED, WQ_ORIGINATOR_OUTXLAT, note, {{"x@example.org", 3}}, 0,
                                WQ_REPORT_DELIVERY);
  Pass();
  EXPECT_FALSE(NoteExists(out_, id));
  EXPECT_TRUE(MailBox("Delivery Report").empty());
  const std::vector<Items> memos = MailBox("Memo");
  ASSERT_EQ(memos.size(), 1u);
  EXPECT_NE(memos[0].at("Subject").find("Delivery Report not sent"), std::string::npos);
}

TEST_F(HktTest, WithoutAnAdministratorANoticeIsLoggedAndNothingMade) {
  cb_->lAdminCount = 0;
  // Without an administrator the call returns its own error code and leaves the mailbox empty.
  EXPECT_EQ(HKTSndAdminMsg(kCtx, HKT_NOTICE_TYPE, nullptr, nullptr, nullptr, "why", "where"), HKT_ERR_NO_ADMIN);
  EXPECT_TRUE(MailBox("Memo").empty());
  cb_->lAdminCount = 1;
  const QSTATUS status = 14105;
  // A pointer to a zero id still puts an id in the subject, printed as eight zeros.
  const QDBNoteId zero = 0;
  // The notice is made here outside a pass, so the test opens and closes the databases around the
  // call itself.
  ASSERT_EQ(HKTOpenAllDbs(kCtx), NOERROR);
  char reason[256];
  HKTLoadReason(14105, reason, sizeof reason);
  EXPECT_EQ(HKTSndAdminMsg(kCtx, HKT_NOTICE_TYPE, &status, nullptr, &zero, reason, nullptr), NOERROR);
  HKTCloseAllDbs(kCtx);
  const std::vector<Items> memos = MailBox("Memo");
  ASSERT_EQ(memos.size(), 1u);
  // The subject is put together from the status number, the note id and the reason text loaded
  // above.
  EXPECT_EQ(memos[0].at("Subject"),
            "MESSAGE FATAL ERROR Error I: 14105 NOTE ID: 00000000 Internal error: outbound work queue message did "
            "not originate in Quillon");
  EXPECT_EQ(memos[0].count("Body"), 0u);
}

// One message with three failed recipients gives one report and counts as one copy, so the count
// goes from 2 to 1. The second pass shows that the report is not repeated.
TEST_F(HktTest, AFailedMessageGetsOneNonDeliveryReportWithItsReasons) {
  const QDBNoteId note = SmtpBoxNote("Alice/Org", "Org", {"a@example.org", "b@example.org", "c@example.org"}, 4, 2);
  const QDBNoteId id = Outbound(WQ_STATUS_OUTB_LOAD_FAILED, WQ_ORIGINATOR_OUTXLAT, note,
                                {{"a@example.org", 4, 14090}, {"b@example.org", 4, 14090},
                                 {"c@example.org", 4, 14109}});
  Pass();
  Pass();
  EXPECT_FALSE(NoteExists(out_, id));
  const std::vector<Items> ndrs = MailBox("NonDelivery Report");
  ASSERT_EQ(ndrs.size(), 1u);
  Items n = ndrs[0];
  EXPECT_EQ(n["Recipients"], "Alice/Org@Org");
  // The report has a form of its own, so the form of the original note is kept under SavedForm.
  EXPECT_EQ(n["SavedForm"], "Memo");
  EXPECT_EQ(n["From"], "CN=test/O=Kestrel");
  EXPECT_EQ(n["FromDomain"], "KestrelDom");
  EXPECT_EQ(n["OriginalSubject"], "Quarterly");
  EXPECT_EQ(n["IntendedRecipient"], "a@example.org|b@example.org|c@example.org");
  // The first reason stands with its %s unfilled. The second recipient has the same code, so a
  // marker and the address replace a repeat of the text. The third has a different code and gets a
  // new text, followed by the marker and its address.
  EXPECT_EQ(n["FailureReason"],
            "Recipient: %s not in any configured Quillon Name and Address Book|"
            "<PREVIOUS REASON ALSO APPLIES TO: >|b@example.org|An unknown error occurred|"
            "<PREVIOUS REASON ALSO APPLIES TO: >|c@example.org");
  // The state and copy count serve the handling of the original note and must not be carried into
  // the report.
  EXPECT_EQ(n.count(HKT_OUTBMSG_STATE), 0u);
  EXPECT_EQ(n.count(HKT_OUTBMSG_COPYCNT), 0u);
  EXPECT_EQ(SmtpBoxItems(note)[HKT_OUTBMSG_COPYCNT], "1");
}

// State 0 with a copy count of -1 means that the converter has not finished with the note. Until
// it has, the failed message keeps its status through any number of passes, since neither the
// report nor the countdown can be done yet.
TEST_F(HktTest, AFailureWhoseNoteTheConverterStillOwnsWaitsWithoutAReport) {
  const QDBNoteId note = SmtpBoxNote("Alice/Org", "Org", {"a@example.org"}, 0, -1);
  const QDBNoteId id = Outbound(WQ_STATUS_OUTB_FAILED, WQ_ORIGINATOR_OUTXLAT, note, {{"a@example.org", 4}}, 14090);
  Pass();
  Pass();
  EXPECT_EQ(NoteStatus(out_, id), static_cast<long>(WQ_STATUS_OUTB_FAILED));
  EXPECT_TRUE(MailBox("NonDelivery Report").empty());
  // Once the converter is done, one report and the note's last copy goes.
  QDBNote n = 0;
  // State 4 and a copy count of 1 are stored in one update, so the next pass finds both.
  ASSERT_EQ(QDBNoteOpen(smtpbox_, note, 0, &n), NOERROR);
  const double four = 4;
  const double one = 1;
  QDBItemSetNumber(n, HKT_OUTBMSG_STATE, &four);
  QDBItemSetNumber(n, HKT_OUTBMSG_COPYCNT, &one);
  ASSERT_EQ(QDBNoteUpdate(n, 0), NOERROR);
  QDBNoteClose(n);
  Pass();
  // A further pass must not add a second report.
  Pass();
  EXPECT_FALSE(NoteExists(out_, id));
  const std::vector<Items> ndrs = MailBox("NonDelivery Report");
  ASSERT_EQ(ndrs.size(), 1u);
  // The recipient has no reason of its own, so the text comes from the reason of the message.
  EXPECT_EQ(ndrs[0].at("FailureReason"), "Recipient: %s not in any configured Quillon Name and Address Book");
  EXPECT_FALSE(SmtpBoxHas(note));
}

// The copy count goes from 2 to 1 and the note stays for the other copy. The note has no domain,
// so the report is addressed to the bare name, without an @ part.
TEST_F(HktTest, AStatus9ReportCountsDownTheCopiesLikeTheOthers) {
  const QDBNoteId note = SmtpBoxNote("Alice/Org", nullptr, {"a@example.org", "b@example.org"}, 4, 2);
  const QDBNoteId id = Outbound(WQ_STATUS_FAILED_REASON, WQ_ORIGINATOR_OUTXLAT, note, {{"a@example.org", 9}}, 14090);
  Pass();
  EXPECT_FALSE(NoteExists(out_, id));
  ASSERT_EQ(MailBox("NonDelivery Report").size(), 1u);
  EXPECT_EQ(MailBox("NonDelivery Report")[0].at("Recipients"), "Alice/Org");
  EXPECT_TRUE(SmtpBoxHas(note));
  EXPECT_EQ(SmtpBoxItems(note)[HKT_OUTBMSG_COPYCNT], "1");
}

// Without a sender on the note there is nobody to report to, and the recipients that failed must
// not be taken as a substitute. The queue message and the note are both kept and marked dead, and
// the administrator gets one memo.
TEST_F(HktTest, AReportWithoutAnAddresseeIsNotSentToTheFailedRecipients) {
  const QDBNoteId note = SmtpBoxNote(nullptr, nullptr, {"a@example.org"}, 4, 1);
  const QDBNoteId id = Outbound(WQ_STATUS_OUTB_FAILED, WQ_ORIGINATOR_OUTXLAT, note, {{"a@example.org", 4}}, 14090);
  Pass();
  EXPECT_TRUE(MailBox("NonDelivery Report").empty());
  EXPECT_EQ(NoteStatus(out_, id), static_cast<long>(WQ_STATUS_DEAD));
  EXPECT_EQ(SmtpBoxItems(note)["RoutingState"], "Dead");
  const std::vector<Items> memos = MailBox("Memo");
  ASSERT_EQ(memos.size(), 1u);
  EXPECT_EQ(memos[0].at("Recipients"), kAdmin);
}

TEST_F(HktTest, AFailedPostmasterNotificationIsMadeDeadWithoutAnotherNotice) {
  // A notice of this task's own (it carries the loop guard) that failed, whatever its status.
  struct Case {
    u32 status;
    std::vector<std::string> recipients;
  };
  const Case cases[] = {{WQ_STATUS_OUTB_LOAD_FAILED, {}}, {WQ_STATUS_FAILED_REASON, {"admin@example.org"}},
                        {WQ_STATUS_FAILED, {"admin@example.org"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const QDBNoteId note = SmtpBoxNote("CN=test/O=Kestrel", nullptr, c.recipients, 4, 1, "Trace");
    QDBNote n = 0;
    ASSERT_EQ(QDBNoteOpen(smtpbox_, note, 0, &n), NOERROR);
    // This item marks the note as a notice. Answering its failure with another notice could go on
    // without end if the administrator's address keeps failing.
    ASSERT_EQ(QDBItemSetText(n, HKT_ADMINNOTE_LOOPSTOP, "1", 1), NOERROR);
    ASSERT_EQ(QDBNoteUpdate(n, 0), NOERROR);
    QDBNoteClose(n);
    Outbound(c.status, WQ_ORIGINATOR_OUTXLAT, note, {{"admin@example.org", 4, 14090}}, 0);
    Pass();
    // The mailbox is not emptied between cases, so it must stay empty through all three.
    EXPECT_TRUE(MailBox("Memo").empty());
    EXPECT_TRUE(MailBox("NonDelivery Report").empty());
  }
}

// A report about a failed report could circle between systems, so the form of the note decides
// here and no report is made. The note is marked dead whatever the status, while the queue message
// is either kept as dead or purged, depending on the status it failed with.
TEST_F(HktTest, FailedAutomaticMailIsMadeDeadAndNeverReported) {
  struct Case {
    u32 status;
    const char* form;
    long queue_status;  // -1: purged
  };
  const Case cases[] = {
      {WQ_STATUS_OUTB_FAILED, "Delivery Report", WQ_STATUS_DEAD},
      {WQ_STATUS_OUTB_LOAD_FAILED, "(Trace Report", -1},
      {WQ_STATUS_FAILED_REASON, "ReturnNonReceipt", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    const QDBNoteId note = SmtpBoxNote("Alice/Org", "Org", {"a@example.org"}, 4, 1, c.form);
    const QDBNoteId id = Outbound(c.status, WQ_ORIGINATOR_OUTXLAT, note, {{"a@example.org", 4, 14090}},
                                  c.status == WQ_STATUS_OUTB_LOAD_FAILED ? 0 : 14090);
    Pass();
    EXPECT_EQ(NoteStatus(out_, id), c.queue_status);
    EXPECT_EQ(SmtpBoxItems(note)["RoutingState"], "Dead");
    EXPECT_TRUE(MailBox("NonDelivery Report").empty());
  }
}

// Relayed mail has no smtp.box note, so its sender is answered by a notification in the outbound
// queue. Only the recipient at status 4 is named; the one at status 3 was delivered. The second
// pass must neither answer again nor touch the pending notification.
TEST_F(HktTest, RelayedMailThatFailsIsAnsweredOverSmtpOnce) {
  const QDBNoteId id = Outbound(WQ_STATUS_OUTB_LOAD_FAILED, WQ_ORIGINATOR_SMTP, 0,
                                {{"a@example.org", 4, 14090}, {"b@example.org", 3}});
  // The failed message is a relay copy: the notification must not name its inbound message.
  QDBNote copy = 0;
  ASSERT_EQ(QDBNoteOpen(out_.hDB, id, 0, &copy), NOERROR);
  ASSERT_EQ(QDBItemSetText(copy, "ICHRelaySource", "0000ABCD.00001234", 17), NOERROR);
  ASSERT_EQ(QDBNoteUpdate(copy, 0), NOERROR);
  QDBNoteClose(copy);
  Pass();
  Pass();
  EXPECT_FALSE(NoteExists(out_, id));
  const std::vector<QDBNoteId> umns = OutboundOf(WQ_STATUS_OUTB_PENDING);
  ASSERT_EQ(umns.size(), 1u);
  QDBNote umn = 0;
  ASSERT_EQ(QDBNoteOpen(out_.hDB, umns[0], 0, &umn), NOERROR);
  // The item was put on the failed copy above; finding it here would mean that it had been copied
  // along with the message.
  EXPECT_FALSE(QDBItemIsPresent(umn, "ICHRelaySource"));
  QDBNoteClose(umn);
  const std::string pre = Stream(out_, umns[0], WQ_PREHEADER);
  EXPECT_NE(pre.find("To: bob@example.test\r\n"), std::string::npos);
  EXPECT_NE(pre.find("a@example.org\r\n"), std::string::npos);
  EXPECT_EQ(pre.find("b@example.org"), std::string::npos);
  EXPECT_NE(Stream(out_, umns[0], WQ_BODY).find("outbound body"), std::string::npos);
  // A notification that fails in turn is made dead, not answered.
  const QDBNoteId bounce = Outbound(WQ_STATUS_OUTB_LOAD_FAILED, WQ_ORIGINATOR_SMTP, 0, {{"bob@example.test", 4, 14090}},
                                    0, 0, "");
  Pass();
  EXPECT_EQ(NoteStatus(out_, bounce), static_cast<long>(WQ_STATUS_DEAD));
  EXPECT_EQ(OutboundOf(WQ_STATUS_OUTB_PENDING).size(), 1u);
}

// The envelope sender of relayed mail is foreign input: one that is no plain path is never
// made a header line or a destination.
TEST_F(HktTest, ARelayedFailureWhoseSenderCannotBeAnsweredIsMadeDeadWithANotice) {
  // Each of the three senders fails as a plain address in its own way: a line break, a NUL inside,
  // and no domain.
  struct Case {
    const char* from;
    std::size_t length;  // of the stored WQFrom when it holds a NUL, else 0
  };
  const Case cases[] = {
      {"bob@example.test\r\nBcc: victim@example.org", 0},
      {"bob@example.test\0@evil.example", 30},
      {"no-domain", 0},
  };
  std::size_t notices = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    const QDBNoteId id =
        Outbound(WQ_STATUS_OUTB_LOAD_FAILED, WQ_ORIGINATOR_SMTP, 0, {{"a@example.org", 4, 14090}}, 0, 0, c.from);
    // The sender was passed as a C string and cut at the NUL, so all 30 bytes are stored here
    // before the pass.
    if (c.length != 0) SetFrom(out_, id, std::string(c.from, c.length));
    Pass();
    EXPECT_EQ(NoteStatus(out_, id), static_cast<long>(WQ_STATUS_DEAD));
    EXPECT_TRUE(OutboundOf(WQ_STATUS_OUTB_PENDING).empty());
    // Memos of earlier cases remain, so the matching ones must number 1, 2 and 3 in turn: exactly
    // one new notice for each message.
    std::size_t told = 0;
    for (const Items& m : MailBox("Memo")) {
      told += m.at("Subject").find("Unable to create Undeliverable Message") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(told, ++notices);
  }
}

}  // namespace
}  // namespace hkttest
