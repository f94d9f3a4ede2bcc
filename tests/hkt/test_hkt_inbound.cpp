// The inbound pass: converted messages purged, failed ones answered with an undeliverable-mail
// notification in the outbound queue or made dead with a Postmaster Notification.
#include <gtest/gtest.h>

#include "platform/db/wal_vfs.h"
#include "tests/hkt/hkt_fixture.h"

namespace hkttest {
namespace {

using wqtest::NoteCount;
using wqtest::NoteExists;
using wqtest::NoteStatus;

// Each converted message is counted as transferred when it is purged, and one pass takes at most
// 1000. With 1500 queued, the first pass leaves 500 and raises the counter by 1000; the second
// empties the queue and brings the rise to 1500.
TEST_F(HktTest, ConvertedMessagesArePurgedAThousandAtAPollAndCounted) {
  for (int i = 0; i < 1500; ++i) Inbound(WQ_STATUS_INB_CONVERTED, "a@example.test", {{"x@kestrel.test", 8}});
  // The counter may already hold a value, so the test compares its growth and not its absolute
  // value.
  const long long before = Stat("Smtp.Transferred");
  Pass();
  EXPECT_EQ(NoteCount(in_), 500u);
  EXPECT_EQ(Stat("Smtp.Transferred") - before, 1000);
  Pass();
  EXPECT_EQ(NoteCount(in_), 0u);
  EXPECT_EQ(Stat("Smtp.Transferred") - before, 1500);
}

// A recipient is given as address, status and reason. Only the one at status 9 with a reason is
// reported; the one at status 8 was handled and must not be named to the sender.
TEST_F(HktTest, AFailedInboundMessageBecomesANotificationToItsSender) {
  const QDBNoteId id = Inbound(WQ_STATUS_FAILED, "bob@example.test",
                               {{"ok@kestrel.test", 8}, {"nobody@kestrel.test", 9, 14090}});
  const long long failures = Stat("Smtp.TransferFailures");
  Pass();
  EXPECT_FALSE(NoteExists(in_, id));
  const std::vector<QDBNoteId> umns = OutboundOf(WQ_STATUS_OUTB_PENDING);
  ASSERT_EQ(umns.size(), 1u);
  // The notification has an empty envelope sender, which is what keeps its own failure from being
  // answered by a further notification.
  EXPECT_EQ(Text(out_, umns[0], WQFrom), "");
  const std::string pre = Stream(out_, umns[0], WQ_PREHEADER);
  // Comparing the result of rfind with 0 demands that the headers stand at the very start, with
  // nothing before From.
  EXPECT_EQ(pre.rfind("From: POSTMASTER@mx.kestrel.test\r\nTo: bob@example.test\r\nDate: ", 0), 0u) << pre;
  EXPECT_NE(pre.find("Subject: Undeliverable message\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset="),
            std::string::npos);
  // The reason text comes first and the address it applies to follows. The heading of the returned
  // message comes directly after that address, so this match also shows that no second recipient
  // is listed.
  EXPECT_NE(pre.find("\r\n\r\n------- Failure Reasons  --------\r\n\r\n"
                     "Recipient:  not in any configured Quillon Name and Address Book\r\n"
                     "nobody@kestrel.test\r\n\r\n\r\n------- Returned Message --------\r\n"),
            std::string::npos)
      << pre;
  EXPECT_EQ(pre.find("ok@kestrel.test"), std::string::npos);
  EXPECT_NE(Stream(out_, umns[0], WQ_BODY).find("body text"), std::string::npos);
  EXPECT_EQ(Stat("Smtp.TransferFailures") - failures, 1);
  // Its one recipient is the sender; the outbound pass leaves a pending message alone.
  WQMSGLIST list = wqtest::ListOf(out_);
  WQMSG m{};
  ASSERT_EQ(WQSOpenMsg(&list, umns[0], &m), NOERROR);
  WQSRECIPIENT r{};
  ASSERT_EQ(WQSGetRecipient(&m, 0, &r), NOERROR);
  EXPECT_EQ(std::string(r.pAddress, r.wAddressLength), "bob@example.test");
  // The next hop is the domain part of the sender's address.
  EXPECT_EQ(std::string(r.pNextHop, r.wNextHopLength), "example.test");
  EXPECT_EQ(wqtest::Got(m.Info.State.wRetriesLeft), 4);
  WQSCloseMsg(&m);
}

// Two kinds of sender are refused. Missing, empty, mailer-daemon and postmaster senders mark
// automatic mail, matched in any letter case and at a foreign domain too. The others are no plain
// address: a line break would start a further header line, and a space, a NUL or a missing domain
// leaves no usable destination. Either way the message stays in the queue as dead and one notice
// is made.
TEST_F(HktTest, SendersThatCannotBeAnsweredMakeTheMessageDeadWithANotice) {
  struct Case {
    const char* from;
    const char* reason;  // in the notice's subject
    // For the last case this is 16 characters before the NUL, the NUL itself and 13 after it, 30
    // in all. Zero means that the C string is stored as it is.
    std::size_t length = 0;  // of the stored WQFrom when it holds a NUL
  };
  const Case cases[] = {
      {nullptr, "Automatic notifications must be made DEAD MAIL"},
      {"", "Automatic notifications must be made DEAD MAIL"},
      {"MAILER-DAEMON@relay.example", "Automatic notifications must be made DEAD MAIL"},
      {"mailer-daemon@relay.example", "Automatic notifications must be made DEAD MAIL"},
      {"Postmaster@relay.example", "Automatic notifications must be made DEAD MAIL"},
      {"bob@example.test\r\nBcc: victim@example.org", "Unable to create Undeliverable Message"},
      {"no-domain", "Unable to create Undeliverable Message"},
      {"a b@example.test", "Unable to create Undeliverable Message"},
      {"bob@example.test\0@evil.example", "Unable to create Undeliverable Message", 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from != nullptr ? c.from : "(no WQFrom)");
    // Notices of earlier cases stay in the mailbox, so each case checks for one more than it
    // found.
    const std::size_t notices = MailBox("Memo").size();
    const QDBNoteId id = Inbound(WQ_STATUS_FAILED, c.from, {{"nobody@kestrel.test", 9, 14090}});
    // A C string ends at its first NUL, so the full sender has to be stored over the shortened one
    // before the pass runs.
    if (c.length != 0) SetFrom(in_, id, std::string(c.from, c.length));
    Pass();
    EXPECT_EQ(NoteStatus(in_, id), static_cast<long>(WQ_STATUS_DEAD));
    EXPECT_TRUE(OutboundOf(WQ_STATUS_OUTB_PENDING).empty());
    const std::vector<Items> memos = MailBox("Memo");
    ASSERT_EQ(memos.size(), notices + 1);
    // The last memo is only a fallback, which gives the checks below a subject to print when no
    // memo holds the reason.
    Items n = memos.back();
    for (const Items& m : memos) {
      if (m.at("Subject").find(c.reason) != std::string::npos) n = m;
    }
    EXPECT_NE(n["Subject"].find(c.reason), std::string::npos) << n["Subject"];
    EXPECT_EQ(n["Subject"].rfind("MESSAGE FATAL ERROR Error Message ID: ", 0), 0u) << n["Subject"];
    EXPECT_EQ(n["Recipients"], kAdmin);
    EXPECT_EQ(n[HKT_ADMINNOTE_LOOPSTOP], "1");
    EXPECT_EQ(n["Logo"], "StdQuillonLtrGateway");
    EXPECT_EQ(n["From"], "CN=test/O=Kestrel");
    EXPECT_EQ(n["Body"], "<type 1>");
  }
}

// The text ends inside its block with whole lines: an address that does not fit is left out.
TEST_F(HktTest, ARecipientAddressLongerThanTheNotificationIsLeftOut) {
  // The address is 61013 characters long and is followed by one that fits, so the test sees both
  // the skipping and what comes after it.
  const std::string huge = std::string(61000, 'a') + "@kestrel.test";
  Inbound(WQ_STATUS_FAILED, "bob@example.test", {{huge, 9, 14090}, {"short@kestrel.test", 9, 14090}});
  Pass();
  const std::vector<QDBNoteId> umns = OutboundOf(WQ_STATUS_OUTB_PENDING);
  ASSERT_EQ(umns.size(), 1u);
  const std::string pre = Stream(out_, umns[0], WQ_PREHEADER);
  EXPECT_LT(pre.size(), HKT_UMN_BLOCK);
  // Not even a cut-off piece of the long address may appear.
  EXPECT_EQ(pre.find("aaaa"), std::string::npos);
  // Leaving one address out does not end the list: the next one is still written, and so is the
  // closing heading.
  EXPECT_NE(pre.find("short@kestrel.test\r\n\r\n\r\n------- Returned Message --------\r\n"), std::string::npos) << pre;
}

// The reason belongs to the message as a whole and the recipient has none of its own, so the text
// gives the reason without an address. The returned body stops after the blank line that ends the
// header, dropping the 5000 characters behind it.
TEST_F(HktTest, AMessageTooLargeGoesBackWithItsHeaderOnly) {
  Inbound(WQ_STATUS_FAILED_REASON, "bob@example.test", {{"x@kestrel.test"}}, HKT_ERR_TOO_LARGE,
          "Subject: big\r\n\r\n" + std::string(5000, 'x') + "\r\n");
  Pass();
  const std::vector<QDBNoteId> umns = OutboundOf(WQ_STATUS_OUTB_PENDING);
  ASSERT_EQ(umns.size(), 1u);
  const std::string pre = Stream(out_, umns[0], WQ_PREHEADER);
  EXPECT_NE(pre.find("\r\nMessage is too large; 0 Kilobytes Max\r\n"), std::string::npos) << pre;
  EXPECT_EQ(pre.find("x@kestrel.test"), std::string::npos);
  EXPECT_EQ(Stream(out_, umns[0], WQ_BODY), "Subject: big\r\n\r\n");
}

// With a limit of 2, the first two messages from Bob are answered and the third becomes dead.
// Carol has her own count and is still answered, which makes 2 + 1 = 3 notifications.
TEST_F(HktTest, NotificationsToOneSenderAreLimitedPerHour) {
  cb_->lUmnPerSender = 2;
  std::vector<QDBNoteId> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(Inbound(WQ_STATUS_FAILED, "Bob@Example.test", {{"x@kestrel.test", 9, 14090}}));
  const QDBNoteId other = Inbound(WQ_STATUS_FAILED, "carol@example.test", {{"x@kestrel.test", 9, 14090}});
  Pass();
  EXPECT_EQ(OutboundOf(WQ_STATUS_OUTB_PENDING).size(), 3u);
  EXPECT_EQ(NoteStatus(in_, ids[2]), static_cast<long>(WQ_STATUS_DEAD));
  EXPECT_FALSE(NoteExists(in_, other));
}

// Status 13 is the purging mark. A message that already carries it when a pass begins is removed
// in either queue.
TEST_F(HktTest, AMessageLeftInStatus13IsDeletedAtTheNextPass) {
  const QDBNoteId in = Inbound(WQ_STATUS_PURGING, "a@example.test", {{"x@kestrel.test", 8}});
  const QDBNoteId out = Outbound(WQ_STATUS_PURGING, WQ_ORIGINATOR_SMTP, 0, {{"x@example.org", 3}});
  Pass();
  EXPECT_FALSE(NoteExists(in_, in));
  EXPECT_FALSE(NoteExists(out_, out));
}

// Waiting is one pending inbound message plus one pending and one held outbound message, 3 in all.
// Dead is one from each queue.
TEST_F(HktTest, WaitingAndDeadCountsCoverBothQueues) {
  Inbound(WQ_STATUS_INB_PENDING, "a@example.test", {{"x@kestrel.test"}});
  Inbound(WQ_STATUS_DEAD, "a@example.test", {{"x@kestrel.test"}});
  Outbound(WQ_STATUS_OUTB_PENDING, WQ_ORIGINATOR_OUTXLAT, 0, {{"x@example.org"}});
  Outbound(WQ_STATUS_OUTB_HELD, WQ_ORIGINATOR_OUTXLAT, 0, {{"x@example.org"}});
  Outbound(WQ_STATUS_DEAD, WQ_ORIGINATOR_OUTXLAT, 0, {{"x@example.org"}});
  Pass();
  EXPECT_EQ(Stat("Smtp.Waiting"), 3);
  EXPECT_EQ(Stat("Smtp.Dead"), 2);
}


// Every write and every sync of a pass failing in turn: a failed message is answered once or
// not at all, and never lost, whatever fails (the pass after the fault runs clean).
TEST_F(HktTest, AFailingWriteOrSyncNeverLosesTheFailedMessageNorAnswersItTwice) {
  // A new sender for each round keeps answers left from earlier rounds out of the count, and keeps
  // the hourly limit per sender from being reached.
  int n = 0;
  for (qdb::WalFault kind : {qdb::WalFault::Write, qdb::WalFault::Sync}) {
    for (std::uint64_t nth = 1; nth <= 200; ++nth) {
      SCOPED_TRACE((kind == qdb::WalFault::Write ? "write " : "sync ") + std::to_string(nth));
      const std::string sender = "bob" + std::to_string(++n) + "@example.test";
      const QDBNoteId id = Inbound(WQ_STATUS_FAILED, sender.c_str(), {{"nobody@kestrel.test", 9, 14090}});
      qdb::WalFaultArm(kind, nth, false);
      PassQuietly();
      // Whether the fault struck is read before the reset, because it decides below if the loop
      // goes on.
      const bool fired = qdb::WalFaultFired(kind) != 0;
      qdb::WalFaultReset();
      PassQuietly();
      std::size_t answers = 0;
      // Answers are counted in two statuses, so one that has left the first for the second is not
      // missed.
      for (QDBNoteId umn : wqtest::Select(out_, "(WQMsgStatus = 1) | (WQMsgStatus = 11)")) {
        if (Stream(out_, umn, WQ_PREHEADER).find("To: " + sender + "\r\n") != std::string::npos) ++answers;
      }
      const long status = NoteStatus(in_, id);
      EXPECT_LE(answers, 1u);
      // Without an answer the message must still be there as dead; with one, its own status no
      // longer matters.
      EXPECT_TRUE(answers == 1 || status == static_cast<long>(WQ_STATUS_DEAD)) << "lost: status " << status;
      // If a pass made 40 writes, for example, the fault armed for write 41 would not fire, and
      // the loop would go on to the next kind.
      if (!fired) break;  // the pass needs fewer than nth: every one has been failed
    }
  }
}

}  // namespace
}  // namespace hkttest
