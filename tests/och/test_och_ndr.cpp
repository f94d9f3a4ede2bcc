// Notes and recipients that cannot be sent: non-delivery records with the source note, the
// note's reason and every failed recipient, and the note's state 3 (or 4 with its copies).
#include <gtest/gtest.h>

#include "tests/och/och_fixture.h"

namespace ochtest {
namespace {

using wqtest::Got;

const std::string kLong = std::string(300, 'l') + "@x.test";  // 307 characters

TEST_F(OCTest, NotesThatCannotBeSentGetANonDeliveryRecord) {
  Config().SMTPMaxOutbMsgSize = 1;  // KB
  Start();
  struct Case {
    const char* name;
    NoteSpec note;
    u32 reason;
    std::vector<std::string> failed;  // the note's entries listed in the record
  };
  NoteSpec none;
  none.noRecipients = true;
  none.sendTo = {"a@x.test"};
  NoteSpec empty;
  empty.recipients = {};
  empty.sendTo = {};
  NoteSpec invalid;
  invalid.sendTo = {kLong, "joe@nowhere"};
  NoteSpec large;
  large.sendTo = {"a@x.test"};
  large.body = std::string(2048, 'x') + "\r\n";
  NoteSpec no_from;
  no_from.from = {};
  no_from.sendTo = {"a@x.test"};
  NoteSpec sealed;
  sealed.sendTo = {"a@x.test"};
  sealed.sealed = true;
  NoteSpec stored;
  stored.sendTo = {"a@x.test"};
  stored.texts = {{"SMIME", "1"}};  // marked as stored MIME, without its stored form
  const Case cases[] = {
      {"no Recipients item", none, ERR_OC_ADDRESS_DATA, {}},
      {"sealed, and not encapsulated", sealed, ERR_OC_SEALED, {}},
      {"stored MIME without its attachment", stored, ERR_OC_ATTACHMENT, {}},
      {"an empty Recipients list", empty, ERR_OC_ADDRESS_DATA, {}},
      {"every recipient invalid", invalid, ERR_OC_ADDRESS_DATA, {kLong, "joe@nowhere"}},
      {"larger than the limit", large, ERR_OC_TOO_LARGE, {}},
      {"no From", no_from, ERR_OC_ADDRESS_DATA, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = Queue().size();
    const QDBNoteId id = Deposit(c.note);
    ASSERT_EQ(Pass(), NOERROR);
    const std::vector<QueueMsg> q = Queue();
    ASSERT_EQ(q.size(), before + 1);
    const QueueMsg& r = q.back();
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(Got(r.state.SourceNoteID), id);
    EXPECT_EQ(Got(r.state.dwFailReason), c.reason);
    EXPECT_EQ(r.notes, c.failed);
    for (const std::string& a : r.recipients) EXPECT_EQ(a, "");
    EXPECT_EQ(r.header, "");
    EXPECT_EQ(BoxNumber(id, OC_ITEM_STATE), 3);
    EXPECT_EQ(BoxNumber(id, OC_ITEM_COPIES), -1);
  }
}

TEST_F(OCTest, FailedRecipientsAreReportedAndTheOthersSent) {
  Start();
  struct Case {
    const char* name;
    std::vector<std::string> sendTo;
    std::vector<std::string> sent;
    std::vector<std::string> failed;
  };
  const Case cases[] = {
      {"the last recipient invalid", {"a@x.test", kLong}, {"a@x.test"}, {kLong}},
      {"the first recipient invalid", {kLong, "b@x.test"}, {"b@x.test"}, {kLong}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = Queue().size();
    NoteSpec n;
    n.sendTo = c.sendTo;
    const QDBNoteId id = Deposit(n);
    ASSERT_EQ(Pass(), NOERROR);
    const std::vector<QueueMsg> q = Queue();
    ASSERT_EQ(q.size(), before + 2);
    // The record is stored with the note's outcome, the message with its batch: either first.
    const bool record_first = !q[before].nextHops.empty() &&
                              q[before].nextHops[0].rfind("Error while converting message", 0) == 0;
    const QueueMsg& sent = q[record_first ? before + 1 : before];
    const QueueMsg& record = q[record_first ? before : before + 1];
    EXPECT_EQ(sent.status, 1);
    EXPECT_EQ(sent.recipients, c.sent);
    EXPECT_EQ(record.status, 10);
    EXPECT_EQ(record.notes, c.failed);
    ASSERT_EQ(record.reasons.size(), 1u);
    EXPECT_EQ(record.reasons[0], ERR_OC_BAD_RECIPIENT);
    EXPECT_EQ(record.nextHops[0].rfind("Error while converting message", 0), 0u) << record.nextHops[0];
    EXPECT_EQ(BoxNumber(id, OC_ITEM_STATE), 4);
    EXPECT_EQ(BoxNumber(id, OC_ITEM_COPIES), 1);
  }
}

TEST_F(OCTest, ThreeEngineFailuresInARowEndTheTask) {
  Start();
  // An engine session that is gone answers every setting with a failure of the engine, not
  // of the note: each one uses up the budget.
  const u32 session = ts_->cvsSession;
  ts_->cvsSession = 0xFFFF;
  std::vector<QDBNoteId> ids;
  for (int i = 0; i < 3; ++i) {
    NoteSpec n;
    n.sendTo = {"a@x.test"};
    ids.push_back(Deposit(n));
  }
  const QSTATUS s = Pass();
  EXPECT_NE(s, NOERROR);
  EXPECT_EQ(s & OC_MSG_FAILURE, 0);
  const std::vector<QueueMsg> q = Queue();
  ASSERT_EQ(q.size(), 2u);
  for (const QueueMsg& r : q) EXPECT_EQ(r.status, 9);
  EXPECT_EQ(BoxNumber(ids[0], OC_ITEM_STATE), 3);
  EXPECT_EQ(BoxNumber(ids[1], OC_ITEM_STATE), 3);
  EXPECT_EQ(BoxNumber(ids[2], OC_ITEM_STATE), -1);  // still waiting for the next start
  ts_->cvsSession = session;
}

}  // namespace
}  // namespace ochtest
