// A pass of outxlat over smtp.box: notes become queue messages, one per distinct recipient
// set, released together; the smtp.box note records its state and copy count.
#include <gtest/gtest.h>

#include <set>

#include "conversion/cvscfg.h"
#include "conversion/gncvs.h"
#include "tests/och/och_fixture.h"

namespace ochtest {
namespace {

using wqtest::Got;

TEST_F(OCTest, RecipientSetsBecomeQueueMessagesReleasedTogether) {
  Start();
  NoteSpec n;
  n.sendTo = {"a@x.test", "b@y.test"};
  n.blindCopyTo = {"c@x.test", "d@z.test"};
  const QDBNoteId id = Deposit(n);
  ASSERT_EQ(Pass(), NOERROR);
  const std::vector<QueueMsg> q = Queue();
  ASSERT_EQ(q.size(), 3u);
  std::set<std::string> ids;
  for (const QueueMsg& m : q) {
    EXPECT_EQ(m.status, 1);
    ids.insert(m.msgId);
    EXPECT_EQ(m.body, q[0].body);
    EXPECT_EQ(Got(m.state.SourceNoteID), id);
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(q[0].recipients, (std::vector<std::string>{"a@x.test", "b@y.test"}));
  EXPECT_EQ(q[0].nextHops, (std::vector<std::string>{"x.test", "y.test"}));
  EXPECT_EQ(q[1].recipients, (std::vector<std::string>{"d@z.test"}));
  EXPECT_EQ(q[2].recipients, (std::vector<std::string>{"c@x.test"}));
  EXPECT_EQ(BoxNumber(id, OC_ITEM_STATE), 4);
  EXPECT_EQ(BoxNumber(id, OC_ITEM_COPIES), 3);
}

TEST_F(OCTest, APassConvertsAtMostAHundredNotesAndTheNextOneTheRest) {
  Start();
  std::vector<QDBNoteId> ids;
  for (int i = 0; i < 105; ++i) {
    NoteSpec n;
    n.sendTo = {"a@x.test"};
    ids.push_back(Deposit(n));
  }
  ASSERT_EQ(Pass(), NOERROR);
  EXPECT_EQ(Queue().size(), 100u);
  EXPECT_EQ(BoxNumber(ids[99], OC_ITEM_STATE), 4);
  EXPECT_EQ(BoxNumber(ids[100], OC_ITEM_STATE), -1);
  ASSERT_EQ(Pass(), NOERROR);
  EXPECT_EQ(Queue().size(), 105u);
  EXPECT_EQ(BoxNumber(ids[104], OC_ITEM_STATE), 4);
}

TEST_F(OCTest, EveryWriteToSmtpBoxIsNoticedByTheNextPass) {
  Start();
  NoteSpec n;
  n.sendTo = {"a@x.test"};
  const QDBNoteId id = Deposit(n);
  ASSERT_EQ(Pass(), NOERROR);
  ASSERT_EQ(Queue().size(), 1u);
  ASSERT_EQ(Pass(), NOERROR);  // nothing changed: nothing searched
  EXPECT_EQ(Queue().size(), 1u);
  // Another writer (housekeeping) sets the note back to waiting, within the same tick as the
  // converter's own store: the change counter still moves.
  QDBNote note = 0;
  ASSERT_EQ(QDBNoteOpen(box_, id, 0, &note), NOERROR);
  const double waiting = 0;
  ASSERT_EQ(QDBItemSetNumber(note, OC_ITEM_STATE, &waiting), NOERROR);
  ASSERT_EQ(QDBNoteUpdate(note, QDB_STORE_FORCE), NOERROR);
  QDBNoteClose(note);
  ASSERT_EQ(Pass(), NOERROR);
  EXPECT_EQ(Queue().size(), 2u);
}

// A pass reads the directory once for all its notes; a directory changed between passes
// (another process adds the connection to a domain) routes the next pass's notes by it.
TEST_F(OCTest, ADirectoryChangedBetweenPassesRoutesTheNextPass) {
  Start();
  NoteSpec n;
  n.sendTo = {"joe@Faraway"};
  Deposit(n);
  ASSERT_EQ(Pass(), NOERROR);
  std::vector<QueueMsg> q = Queue();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].status, 9);  // no route: the note's record
  QDBDatabase names = QDB_NONE;
  ASSERT_EQ(QDBDbOpen((g_.dir + "/names.qdb").c_str(), &names), NOERROR);
  QDBNote note = 0;
  ASSERT_EQ(QDBNoteCreate(names, &note), NOERROR);
  for (const auto& [name, value] :
       {std::pair<const char*, std::string>{"Form", "Connection"},
        {"Source", "CN=Hub01/O=Kestrel"}, {"Destination", "CN=Far/O=Partner"},
        {"DestinationDomain", "Faraway"}, {"ConnectionType", "4"}, {"Enabled", "1"},
        {"PhoneNumber", "192.0.2.26"}}) {
    ASSERT_EQ(QDBItemSetText(note, name, value.data(), static_cast<u32>(value.size())), NOERROR);
  }
  ASSERT_EQ(QDBNoteUpdate(note, 0), NOERROR);
  QDBNoteClose(note);
  QDBDbClose(names);
  Deposit(n);
  ASSERT_EQ(Pass(), NOERROR);
  q = Queue();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[1].status, 1);
  EXPECT_EQ(q[1].nextHops, std::vector<std::string>{"192.0.2.26"});
}

}  // namespace
}  // namespace ochtest

namespace ochtest {
namespace {

// The engine is set for a note only when something changed: a setting stored by anyone since
// the last note is put back, and an unchanged note leaves the engine untouched.
TEST_F(OCTest, TheEngineSettingsOfEveryNoteHoldWhateverChangedThemBetweenNotes) {
  Start();
  struct Margins {
    u16 w[6];
  };
  auto margin = [&] {
    Margins m{};
    EXPECT_EQ(gnCVSQueryConfig(ts_->cvsSession, gnkCVSSELPghDefMargins, sizeof m, m.w), 0u);
    return m.w[2];
  };
  ASSERT_EQ(OCSetCVSConfig(ts_), NOERROR);
  EXPECT_EQ(margin(), ts_->lineLength);
  u32 before = 0;
  u32 after = 0;
  ASSERT_EQ(cvsConfigGeneration(ts_->cvsSession, &before), 0u);
  ASSERT_EQ(OCSetCVSConfig(ts_), NOERROR);
  ASSERT_EQ(cvsConfigGeneration(ts_->cvsSession, &after), 0u);
  EXPECT_EQ(after, before) << "nothing changed: nothing is set again";
  // Something else stores a setting between two notes.
  Margins other{};
  ASSERT_EQ(gnCVSQueryConfig(ts_->cvsSession, gnkCVSSELPghDefMargins, sizeof other, other.w), 0u);
  other.w[2] = other.w[3] = 40;
  ASSERT_EQ(gnCVSSetConfig(ts_->cvsSession, gnkCVSSELPghDefMargins, sizeof other, other.w), 0u);
  ASSERT_EQ(margin(), 40);
  ASSERT_EQ(OCSetCVSConfig(ts_), NOERROR);
  EXPECT_EQ(margin(), ts_->lineLength);
  // The converter's own line length changes.
  ts_->lineLength = 60;
  ASSERT_EQ(OCSetCVSConfig(ts_), NOERROR);
  EXPECT_EQ(margin(), 60);
}

}  // namespace
}  // namespace ochtest
