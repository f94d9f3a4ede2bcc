// The release of a note's queue messages: status 14 while they are built, status 1 for all in
// one stamp; leftovers of an interrupted run are deleted before anything is converted again.
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "platform/db/wal_vfs.h"
#include "tests/och/och_fixture.h"

namespace ochtest {
namespace {

using qdb::WalFault;
using wqtest::Got;

NoteSpec ThreeCopies() {
  NoteSpec n;
  n.sendTo = {"a@x.test", "b@y.test"};
  n.blindCopyTo = {"c@x.test", "d@z.test"};
  return n;
}

std::vector<QueueMsg> Of(const std::vector<QueueMsg>& all, QDBNoteId source) {
  std::vector<QueueMsg> out;
  for (const QueueMsg& m : all) {
    if (Got(m.state.SourceNoteID) == source) out.push_back(m);
  }
  return out;
}

TEST_F(OCTest, CopiesDifferOnlyInTheirIdsAndBccLines) {
  Start();
  const QDBNoteId id = Deposit(ThreeCopies());
  ASSERT_EQ(Pass(), NOERROR);
  const std::vector<QueueMsg> q = Of(Queue(), id);
  ASSERT_EQ(q.size(), 3u);
  // Each copy: its own Received id and Message-ID; a Bcc copy its own Bcc line only.
  const std::string shared = Normalised(q[0].header);
  for (std::size_t i = 1; i < q.size(); ++i) {
    std::string h = Normalised(q[i].header);
    const std::size_t bcc = h.find("Bcc: ");
    ASSERT_NE(bcc, std::string::npos);
    h.erase(bcc, h.find("\r\n", bcc) + 2 - bcc);
    const std::size_t index = h.find(".0" + std::to_string(i == 1 ? 2 : 1) + "@");
    ASSERT_NE(index, std::string::npos) << h;
    h.replace(index, 4, ".00@");
    EXPECT_EQ(h, shared);
    EXPECT_EQ(q[i].body, q[0].body);
  }
  EXPECT_EQ(q[1].header.find("c@x.test"), std::string::npos);
  EXPECT_EQ(q[2].header.find("d@z.test"), std::string::npos);
  EXPECT_EQ(ts_->leftoverScanNeeded, 0u);
}

TEST_F(OCTest, EveryRecipientOfAClonedSetReachesItsQueueMessage) {
  Start();
  // a@x.test is carried by this server (the first set); the two Internet recipients share
  // the second set, which is cloned at the commit.
  NoteSpec n;
  n.sendTo = {"a@x.test", "p@example.net", "q@example.org"};
  const QDBNoteId id = Deposit(n);
  ASSERT_EQ(Pass(), NOERROR);
  const std::vector<QueueMsg> q = Of(Queue(), id);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].recipients, std::vector<std::string>{"a@x.test"});
  EXPECT_EQ(q[1].recipients, (std::vector<std::string>{"p@example.net", "q@example.org"}));
  EXPECT_EQ(q[1].nextHops, (std::vector<std::string>{"192.0.2.25", "192.0.2.25"}));
  EXPECT_EQ(BoxNumber(id, OC_ITEM_COPIES), 2);
}

TEST_F(OCTest, LeftoversOfAnInterruptedRunGoBeforeTheNextConversion) {
  wqtest::MsgShape building;
  building.status = WQ_STATUS_BUILDING;
  const QDBNoteId left = wqtest::SaveMessage(out_, building);
  const QDBNoteId kept = wqtest::SaveMessage(out_, wqtest::MsgShape{});
  // Another task's copy in the making (inxlat holds a relay copy at 14 until its inbound
  // message is booked): not outxlat's to delete.
  WQMSG other{};
  ASSERT_EQ(WQCreateMessage(&out_, WQS_STORE_OUTBOUND, WQ_ORIGINATOR_SMTP, WQ_STATUS_BUILDING, &other),
            NOERROR);
  ASSERT_EQ(WQSetMsgIDFromOID(&other, nullptr), NOERROR);
  ASSERT_EQ(WQCloseMessage(&other), NOERROR);
  Start();
  ASSERT_EQ(Pass(), NOERROR);
  EXPECT_FALSE(wqtest::NoteExists(out_, left));
  EXPECT_TRUE(wqtest::NoteExists(out_, kept));
  EXPECT_TRUE(wqtest::NoteExists(out_, other.Info.State.NoteID));
}

// Every write of a pass fails once in turn, as a crash there would stop it. After the failed
// pass the task starts again: nothing stays at status 14, the note is converted, and its
// copies are released once.
TEST_F(OCTest, AFailureAnywhereInACommitLeavesNoHalfReleasedNote) {
  Start();
  // The directory's views are opened by the first routing: that is no part of a commit.
  Deposit(ThreeCopies());
  ASSERT_EQ(Pass(), NOERROR);
  bool saw_building = false;
  bool fired = true;
  for (std::uint64_t n = 1; fired && n < 400; ++n) {
    SCOPED_TRACE("write " + std::to_string(n));
    const QDBNoteId id = Deposit(ThreeCopies());
    qdb::WalFaultArm(WalFault::Write, n, false);
    const QSTATUS s = Pass();
    fired = qdb::WalFaultFired(WalFault::Write) != 0;

    qdb::WalFaultReset();
    if (s != NOERROR) {
      for (const QueueMsg& m : Of(Queue(), id)) saw_building |= m.status == WQ_STATUS_BUILDING;
      OCShutdown(ts_);
      ts_ = nullptr;
      QDBDbClose(box_);
      box_ = 0;
      Start();
      Deposit(ThreeCopies());  // routing warmed up again
      ASSERT_EQ(Pass(), NOERROR);
    }
    const std::vector<QueueMsg> q = Of(Queue(), id);
    for (const QueueMsg& m : q) EXPECT_EQ(m.status, 1);
    EXPECT_EQ(q.size(), 3u);
    EXPECT_EQ(BoxNumber(id, OC_ITEM_STATE), 4);
  }
  EXPECT_FALSE(fired);
  EXPECT_TRUE(saw_building);
}

// A pass releases its notes together. Every write and every sync of such a pass fails once in
// turn; the task then starts again. A failure before the notes are marked converted leaves
// hidden copies that are deleted and the notes converted again; a failure after leaves the
// marked notes' copies hidden, and the start releases those very copies. Either way every
// note ends converted with each copy released once, and nothing stays hidden.
TEST_F(OCTest, ABatchFailingAnywhereReleasesEveryNoteOnce) {
  Start();
  Deposit(ThreeCopies());  // the directory's views are opened by the first routing
  ASSERT_EQ(Pass(), NOERROR);
  NoteSpec one;
  one.sendTo = {"a@x.test", "b@y.test"};
  NoteSpec two;
  two.sendTo = {"a@x.test"};
  two.blindCopyTo = {"c@x.test"};
  const std::vector<std::pair<NoteSpec, std::size_t>> batch = {
      {ThreeCopies(), 3}, {one, 1}, {two, 2}};
  for (WalFault kind : {WalFault::Write, WalFault::Sync}) {
    bool saw_unmarked = false;
    bool saw_marked = false;
    bool fired = true;
    for (std::uint64_t n = 1; fired && n < 600; ++n) {
      SCOPED_TRACE((kind == WalFault::Write ? "write " : "sync ") + std::to_string(n));
      std::vector<QDBNoteId> ids;
      for (const auto& note : batch) ids.push_back(Deposit(note.first));
      qdb::WalFaultArm(kind, n, false);
      const QSTATUS s = Pass();
      fired = qdb::WalFaultFired(kind) != 0;
      qdb::WalFaultReset();
      std::set<QDBNoteId> hidden_of_marked;
      if (s != NOERROR) {
        for (QDBNoteId id : ids) {
          const std::vector<QueueMsg> q = Of(Queue(), id);
          const bool marked = BoxNumber(id, OC_ITEM_STATE) == 4;
          for (const QueueMsg& m : q) {
            if (m.status != WQ_STATUS_BUILDING) continue;
            (marked ? saw_marked : saw_unmarked) = true;
            if (marked) hidden_of_marked.insert(m.id);
          }
        }
        OCShutdown(ts_);
        ts_ = nullptr;
        QDBDbClose(box_);
        box_ = 0;
        Start();
        ASSERT_EQ(Pass(), NOERROR);
      }
      std::set<QDBNoteId> released;
      for (std::size_t k = 0; k < ids.size(); ++k) {
        SCOPED_TRACE(k);
        const std::vector<QueueMsg> q = Of(Queue(), ids[k]);
        EXPECT_EQ(q.size(), batch[k].second);
        for (const QueueMsg& m : q) {
          EXPECT_EQ(m.status, 1);
          released.insert(m.id);
        }
        EXPECT_EQ(BoxNumber(ids[k], OC_ITEM_STATE), 4);
        EXPECT_EQ(BoxNumber(ids[k], OC_ITEM_COPIES), static_cast<double>(batch[k].second));
      }
      for (QDBNoteId id : hidden_of_marked) EXPECT_EQ(released.count(id), 1u) << id;
    }
    EXPECT_FALSE(fired);
    // A failed sync is made good by a checkpoint: only failed writes stop a pass halfway.
    if (kind == WalFault::Write) {
      EXPECT_TRUE(saw_unmarked);
      EXPECT_TRUE(saw_marked);
    }
  }
}

// A hidden message as a writer leaves it: `recipients` of them, made from note `source`.
QDBNoteId Hidden(const WQQUEUE& q, u32 originator, QDBNoteId source, int recipients) {
  WQMSG msg{};
  EXPECT_EQ(WQCreateMessage(&q, WQS_STORE_OUTBOUND, originator, WQ_STATUS_BUILDING, &msg), NOERROR);
  WQSetMsgStateInfo(&msg, source, 0, 0, 0, 3, 0);
  for (int k = 0; k < recipients; ++k) {
    EXPECT_EQ(WQOutbAppendRecipientsList(&msg, "r@x.test", 8, "x.test", 6, "r@x.test", 8, 2, 0),
              NOERROR);
  }
  EXPECT_EQ(WQCloseMessage(&msg), NOERROR);
  return msg.Info.State.NoteID;
}

// Only outxlat's finished copies of a note marked converted are released by the start; any
// other hidden message (another writer's, a clone still being built, a copy of a note not
// converted) is deleted.
TEST_F(OCTest, TheStartReleasesOnlyTheFinishedCopiesOfConvertedNotes) {
  Start();
  NoteSpec n;
  n.sendTo = {"a@x.test"};
  const QDBNoteId converted = Deposit(n);
  ASSERT_EQ(Pass(), NOERROR);
  ASSERT_EQ(BoxNumber(converted, OC_ITEM_STATE), 4);
  const QDBNoteId waiting = Deposit(n);  // not converted yet
  OCShutdown(ts_);
  ts_ = nullptr;
  const QDBNoteId building_clone = [&] {
    const QDBNoteId base = Hidden(out_, WQ_ORIGINATOR_OUTXLAT, converted, 1);
    WQMSGLIST list = wqtest::ListOf(out_);
    WQMSG src{};
    WQMSG clone{};
    EXPECT_EQ(WQSOpenMsg(&list, base, &src), NOERROR);
    EXPECT_EQ(WQCloneOutbMessage(&out_, &src, &clone), NOERROR);
    const QDBNoteId id = clone.Info.State.NoteID;
    WQSFreeMsgStore(&clone);  // left as a writer killed while it builds leaves it
    WQSCloseMsg(&src);
    QDBNoteDelete(out_.hDB, base, QDB_DELETE_NO_STUB);
    return id;
  }();
  // What the start leaves of each hidden copy: released (status 1), deleted (-1), or left
  // hidden (14) for the task that writes it (inxlat holds its relay copies so until their
  // inbound message is booked, and settles them itself).
  const struct {
    const char* what;
    QDBNoteId id;
    long status;
  } cases[] = {
      {"a finished copy of a converted note", Hidden(out_, WQ_ORIGINATOR_OUTXLAT, converted, 2), 1},
      {"another writer's", Hidden(out_, WQ_ORIGINATOR_SMTP, converted, 1), WQ_STATUS_BUILDING},
      {"a clone still being built", building_clone, -1},
      {"a copy of a note not converted", Hidden(out_, WQ_ORIGINATOR_OUTXLAT, waiting, 1), -1},
      {"a copy of a note that is gone", Hidden(out_, WQ_ORIGINATOR_OUTXLAT, 999999, 1), -1},
  };
  QDBDbClose(box_);
  box_ = 0;
  Start();
  ASSERT_EQ(Pass(), NOERROR);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(c.id, QDB_NO_NOTE);
    EXPECT_EQ(wqtest::NoteExists(out_, c.id), c.status != -1);
    if (c.status != -1) {
      EXPECT_EQ(wqtest::NoteStatus(out_, c.id), c.status);
    }
  }
  EXPECT_EQ(Of(Queue(), waiting).size(), 1u);  // converted by the pass, once
}

TEST_F(OCTest, ANotesOwnSwitchesHoldForThatNoteOnly) {
  Start();
  NoteSpec text_only;
  text_only.sendTo = {"a@x.test"};
  text_only.texts = {{"MailFormat", "A"}, {"MacFileConversion", "B"}};
  NoteSpec plain;
  plain.sendTo = {"a@x.test"};
  const QDBNoteId first = Deposit(text_only);
  const QDBNoteId second = Deposit(plain);
  ASSERT_EQ(Pass(), NOERROR);
  const std::vector<QueueMsg> a = Of(Queue(), first);
  const std::vector<QueueMsg> b = Of(Queue(), second);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  // Text only: the header ends with its blank line and the body is the text alone.
  EXPECT_EQ(a[0].header.substr(a[0].header.size() - 4), "\r\n\r\n");
  // The text ends with its line end, the part with CR LF, the body with another.
  EXPECT_EQ(a[0].body, "Hello world.\r\n\r\n\r\n");
  EXPECT_EQ(b[0].body.rfind("Mime-Version: 1.0\r\n", 0), 0u);
  EXPECT_EQ(ts_->msg.macOption, Config().SMTPMacAttachConvertOption);
}

TEST_F(OCTest, HeaderTextsCarryNoLineEndOfTheirOwn) {
  Start();
  NoteSpec n;
  n.sendTo = {"a@x.test"};
  n.subject = {"Hi\r\nBcc: evil@x.test\r\n\r\nInjected body"};
  n.fromDomain = {std::string("Kest\0rel\nX-Evil: 1", 18)};
  const QDBNoteId id = Deposit(n);
  ASSERT_EQ(Pass(), NOERROR);
  const std::vector<QueueMsg> q = Of(Queue(), id);
  ASSERT_EQ(q.size(), 1u);
  const std::string& h = q[0].header;
  EXPECT_NE(h.find("Subject: Hi Bcc: evil@x.test Injected body\r\n"), std::string::npos) << h;
  EXPECT_NE(h.find("X-Vantor-FromDomain: Kest rel X-Evil: 1\r\n"), std::string::npos) << h;
  EXPECT_EQ(h.find("\r\nBcc:"), std::string::npos);
  EXPECT_EQ(h.find('\0'), std::string::npos);
}

TEST_F(OCTest, AToListWithNothingToShowWritesNoToLine) {
  Start();
  NoteSpec n;
  n.recipients = {"a@x.test"};
  n.sendTo = {"", ""};
  const QDBNoteId id = Deposit(n);
  ASSERT_EQ(Pass(), NOERROR);
  const std::vector<QueueMsg> q = Of(Queue(), id);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].header.find("To:"), std::string::npos) << q[0].header;
}

TEST_F(OCTest, AReportGoesToItsOriginatorWithAnEmptyReversePath) {
  Start();
  NoteSpec n;
  n.form = "Delivery Report";
  n.recipients = {"ann@x.test"};
  n.smtpOriginator = {"sender@y.test", "other@z.test"};
  const QDBNoteId id = Deposit(n);
  ASSERT_EQ(Pass(), NOERROR);
  const std::vector<QueueMsg> q = Of(Queue(), id);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].recipients, (std::vector<std::string>{"sender@y.test", "other@z.test"}));
  EXPECT_EQ(q[0].from, "");
}

}  // namespace
}  // namespace ochtest
