// A writer killed (kill -9) after it wrote a message's bytes and before its final store
// leaves every message in its earlier status, with all of its earlier bytes; none claims a
// body it does not have. The same scenarios run to their end show what the store would have
// done.
#include <signal.h>

#include <string>
#include <vector>

#include "tests/helpers/peer.h"
#include "tests/wq/wq_fixture.h"

namespace wqtest {
namespace {

// Runs the writer as a separate process on the fixture's data directory and looks at the queues
// through the handles that the fixture holds.
class KillTest : public WQTest {
 protected:
  // Deletes every note whatever its status, so that hidden leftovers of a killed writer go as
  // well.
  void Empty(const WQQUEUE& q) {
    for (QDBNoteId id : Select(q, "@True")) QDBNoteDelete(q.hDB, id, QDB_DELETE_NO_STUB);
  }
};

// The outbound messages that count as released; a message still being built does not match.
const char* kWaiting = "((WQMsgStatus = 1) | (WQMsgStatus = 2))";

// Each scenario runs twice from the same stored state, once killed and once to its end, so that
// the final store alone accounts for the difference.
TEST_F(KillTest, AKilledWriterLeavesMessagesInTheirEarlierStatus) {
  const std::string body = Bytes(1048576, 31);
  const struct {
    const char* scenario;
    bool killed;
  } cases[] = {{"create", true}, {"create", false}, {"clone", true},  {"clone", false},
               {"move", true},   {"move", false},   {"update", true}, {"update", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scenario) + (c.killed ? " killed" : " finished"));
    // The counts below are absolute, and the writer takes the first message it finds, so nothing
    // may remain from the previous case.
    Empty(in_);
    Empty(out_);
    // What is stored before the writer starts.
    MsgShape shape;
    shape.body = body;
    shape.piece = 65536;
    // The update scenario is checked on the second recipient, so there must be at least two.
    shape.recipients = 2;
    QDBNoteId before = QDB_NO_NOTE;
    if (std::string(c.scenario) == "clone") {
      // The writer looks for its source by this status, not by an id.
      shape.status = WQ_STATUS_BUILDING;
      before = SaveMessage(out_, shape);
    } else if (std::string(c.scenario) != "create") {
      shape.storeType = WQS_STORE_INBOUND;
      shape.status = WQ_STATUS_INB_PENDING;
      before = SaveMessage(in_, shape);
    }
    Peer peer = StartPeer("wq_writer_peer", {g_.dir, c.scenario, c.killed ? "wait" : "finish"});
    ASSERT_GT(peer.pid, 0);
    // The writer prints this line just before its final store, with stdout unbuffered. Killing it
    // earlier could hit it in the middle of its work.
    ASSERT_EQ(ReadLine(peer, 60000), "written");
    if (c.killed) {
      KillPeer(peer, SIGKILL);
      // A process ended by a signal is reported as 128 plus the signal's number, here 128 + 9 =
      // 137.
      EXPECT_EQ(WaitPeer(peer), 128 + SIGKILL);
    } else {
      EXPECT_EQ(ReadLine(peer, 60000), "done");
      EXPECT_EQ(WaitPeer(peer), 0);
    }
    const std::vector<QDBNoteId> released = Select(out_, kWaiting);
    const std::string scenario = c.scenario;
    if (scenario == "create") {
      const std::vector<QDBNoteId> stored = Select(in_, "@True");
      // The killed writer leaves no note at all here, not even a hidden one.
      ASSERT_EQ(stored.size(), c.killed ? 0u : 1u);
      if (!c.killed) {
        // The writer appended 256 pieces of 4096 bytes, which makes 1048576.
        EXPECT_EQ(ReadMessage(in_, stored[0], 131072)[WQ_BODY], std::string(1048576, 'b'));
      }
    }
    if (scenario == "clone") {
      // The source of the clone keeps its status and body in both runs; only the clone is
      // released.
      EXPECT_EQ(NoteStatus(out_, before), WQ_STATUS_BUILDING);
      EXPECT_TRUE(ReadMessage(out_, before, 131072)[WQ_BODY] == body);
      // An ASSERT, since the first element is read next.
      ASSERT_EQ(released.size(), c.killed ? 0u : 1u);
      if (!c.killed) {
        const std::vector<std::string> streams = ReadMessage(out_, released[0], 131072);
        EXPECT_EQ(streams[WQ_BODYHEADER], std::string(300000, 'h'));
        EXPECT_TRUE(streams[WQ_BODY] == body);
      }
    }
    if (scenario == "move") {
      // A finished move has deleted the inbound message, for which the status reads -1. The cast
      // gives both arms a signed type so that the -1 is kept.
      EXPECT_EQ(NoteStatus(in_, before), c.killed ? static_cast<long>(WQ_STATUS_INB_PENDING) : -1);
      if (c.killed) {
        EXPECT_TRUE(ReadMessage(in_, before, 131072)[WQ_BODY] == body);
      }
      ASSERT_EQ(released.size(), c.killed ? 0u : 1u);
      if (!c.killed) {
        const std::vector<std::string> streams = ReadMessage(out_, released[0], 131072);
        EXPECT_EQ(streams[WQ_PREHEADER], std::string(200000, 'n'));
        EXPECT_TRUE(streams[WQ_BODY] == body);
      }
    }
    if (scenario == "update") {
      EXPECT_EQ(NoteStatus(in_, before),
                c.killed ? WQ_STATUS_INB_PENDING : WQ_STATUS_INB_CONVERTED);
      WQMSG msg{};
      WQMSGLIST list = ListOf(in_);
      ASSERT_EQ(WQSOpenMsg(&list, before, &msg), NOERROR);
      WQSRECIPIENT r{};
      ASSERT_EQ(WQSGetRecipient(&msg, 1, &r), NOERROR);
      // The recipient's state has to agree with the message's: both are still pending after a
      // kill, and both are converted after the finish.
      EXPECT_EQ(Got(r.Data.dwStatus), c.killed ? WQ_STATUS_INB_PENDING : WQ_STATUS_INB_CONVERTED);
      WQSCloseMsg(&msg);
    }
    // Whatever a killed writer left in the outbound queue is hidden from every task.
    for (QDBNoteId id : Select(out_, "@True")) {
      const long status = NoteStatus(out_, id);
      // The building status is allowed in finished runs too, because the source of the clone keeps
      // it.
      EXPECT_TRUE(status == WQ_STATUS_BUILDING || (!c.killed && status == WQ_STATUS_OUTB_PENDING))
          << status;
    }
  }
}

}  // namespace
}  // namespace wqtest
