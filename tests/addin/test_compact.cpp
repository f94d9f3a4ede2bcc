// Compaction of the work queues and smtp.box, on databases in the instance's data directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "mta/addin/addin_cmdtab.h"
#include "mta/addin/addin_compact.h"
#include "mta/addin/addin_state.h"
#include "mta/addin/addin_util.h"
#include "platform/db/db.h"
#include "tests/addin/addin_fixture.h"

namespace {

using Texts = std::vector<std::string>;

class CompactTest : public ::testing::Test {
 protected:
  // Not SetUp, because a test may need its own quillon.ini lines, which have to be there before
  // the instance starts. Each test calls it first.
  void Open(const AddinIni& ini = {}) {
    OpenAddinInstance(&in_, ini);
    ASSERT_FALSE(HasFatalFailure());
    for (const char* f :
         {ADDIN_INBOUND_QUEUE_FILE, ADDIN_OUTBOUND_QUEUE_FILE, ADDIN_MAILBOX_FILE}) {
      MakeDatabase(in_, f);
    }
  }
  void TearDown() override { CloseAddinInstance(&in_); }
  AddinInstance in_;
};

bool Has(const std::string& log, const std::string& what) {
  return log.find(what) != std::string::npos;
}

// Each database has one bit in the pending mask, cleared once it is compacted: inbound takes 7 to
// 3 (bit 4), outbound 7 to 5 (bit 2) and mailbox 7 to 6 (bit 1). MTA_ARG_QUEUES compacts nothing
// and leaves 7, yet "Start" is still posted.
TEST_F(CompactTest, TheArgumentNamesTheDatabasesAndTheChildrenAreStartedAgain) {
  Open();
  const struct {
    int arg;
    std::vector<const char*> compacted;
    u16 pending_after;  // from 7
  } cases[] = {
      {MTA_ARG_NONE, {"smtpibwq.qdb", "smtpobwq.qdb", "smtp.box"}, 0},
      {MTA_ARG_ALL, {"smtpibwq.qdb", "smtpobwq.qdb", "smtp.box"}, 0},
      {MTA_ARG_INBOUND, {"smtpibwq.qdb"}, 3},
      {MTA_ARG_OUTBOUND, {"smtpobwq.qdb"}, 5},
      {MTA_ARG_MAILBOX, {"smtp.box"}, 6},
      {MTA_ARG_QUEUES, {}, 7},
  };
  for (const auto& c : cases) {
    // Set afresh for each row, since the call clears bits in it.
    u16 pending = ADDIN_PENDING_ALL;
    EXPECT_EQ(MTACompactDbs(in_.ctx, c.arg, &pending), NOERROR) << c.arg;
    EXPECT_EQ(pending, c.pending_after) << c.arg;
    const std::string log = TakeConsole(in_);
    for (const char* f : {"smtpibwq.qdb", "smtpobwq.qdb", "smtp.box"}) {
      // The std::string makes find compare the characters; two const char* would be compared as
      // addresses.
      const bool wanted =
          std::find(c.compacted.begin(), c.compacted.end(), std::string(f)) != c.compacted.end();
      EXPECT_EQ(Has(log, std::string("Starting compaction of: \"") + f + "\""), wanted)
          << c.arg << f;
      EXPECT_EQ(Has(log, std::string("Finished compaction of: \"") + f + "\""), wanted)
          << c.arg << f;
    }
    EXPECT_EQ(TakePublic(in_), Texts{"Start"}) << c.arg;
  }
}

TEST_F(CompactTest, TheOldRestartStartsTheChildrenItselfInsteadOfPostingStart) {
  Open({{"KESTREL_ENABLE_OLDRESTART", "1"}});
  u16 pending = ADDIN_PENDING_ALL;
  EXPECT_EQ(MTACompactDbs(in_.ctx, MTA_ARG_MAILBOX, &pending), NOERROR);
  EXPECT_EQ(pending, 6);
  // With the switch on, the public queue must stay empty; the pending mask comes out as in the
  // ordinary case.
  EXPECT_EQ(TakePublic(in_), Texts{});
}

TEST_F(CompactTest, ABusyDatabaseIsTriedFourTimesThenSkipped) {
  Open();
  in_.g->trace_mask = ADDIN_COMPONENT;
  // This open handle is what makes the database busy.
  QDBDatabase held = QDB_NONE;
  ASSERT_EQ(QDBDbOpen(ADDIN_MAILBOX_FILE, &held), NOERROR);
  EXPECT_EQ(MTADbHotCompact(in_.ctx, ADDIN_MAILBOX_FILE), 0);
  QDBDbClose(held);
  const std::string log = TakeConsole(in_);
  EXPECT_TRUE(Has(log, "Skipping compaction of \"smtp.box\"")) << log;
  std::size_t retries = 0;
  // The first try logs no retry, so four tries leave three of these lines. Searching on from at +
  // 1 keeps the same line from being counted twice.
  for (std::size_t at = log.find("Retrying compaction of: \"smtp.box\""); at != std::string::npos;
       at = log.find("Retrying compaction of", at + 1)) {
    ++retries;
  }
  EXPECT_EQ(retries, 3u) << log;
  // With the handle closed the same call returns 1 for a compacted database, against 0 for a
  // skipped one.
  EXPECT_EQ(MTADbHotCompact(in_.ctx, ADDIN_MAILBOX_FILE), 1);
}

// A missing file ends in the same result and "Skipping" line as a busy one, so only the elapsed
// time tells that the waits between tries were left out.
TEST_F(CompactTest, AMissingDatabaseIsNotWaitedFor) {
  Open();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(MTADbHotCompact(in_.ctx, "nosuch.qdb"), 0);
  // Four tries would take 7.5 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(Has(TakeConsole(in_), "Skipping compaction of \"nosuch.qdb\""));
}

}  // namespace
