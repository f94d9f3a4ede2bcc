/*
 * Drives logging, tracing, status lines and message tracking, then reads the results back from the
 * places where they land: the console queue, the event queue, the list of completed log entries
 * and the status line list. Start has to run first in a test, because it builds the global and
 * creates both queues; a child inserted afterwards provides the context that named lines and trace
 * entries belong to. Reading a queue drains it, so a later read reports just what was added since.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mta/runtime/mtactx.h"
#include "mta/runtime/smls.h"
#include "platform/console/console.h"
#include "platform/log/log.h"
#include "platform/mq/mq.h"
#include "tests/runtime/global_fixture.h"

namespace {

class LoggingTest : public ::testing::Test {
 protected:
  // The assertions leave this function but not the calling test. Each queue is created before it
  // is opened, and the ini text supplies settings such as the trace mask.
  void Start(const std::string& ini) {
    g_ = MakeTestGlobal(8, ini);
    ASSERT_EQ(MQCreate(CONSOLE_QUEUE_NAME, 1000, 0), NOERROR);
    ASSERT_EQ(MQOpen(CONSOLE_QUEUE_NAME, MQ_OPEN_OPTIONS, &console_), NOERROR);
    ASSERT_EQ(MQCreate(EVENT_QUEUE_NAME, 1000, 0), NOERROR);
    ASSERT_EQ(MQOpen(EVENT_QUEUE_NAME, MQ_OPEN_OPTIONS, &events_), NOERROR);
  }
  void TearDown() override {
    // The console is closed while the global still exists.
    ConsoleClose();
    DestroyTestGlobal(g_);
  }
  std::vector<std::string> Console() { return TakeConsoleLines(console_); }
  int Events() {
    // Messages are counted by removing them until a get without waiting fails, so a second call
    // starts again from zero.
    int n = 0;
    char buf[4096];
    u16 len = 0;
    while (MQGet(events_, buf, sizeof buf, MQ_NO_WAIT, 0, &len) == NOERROR) ++n;
    return n;
  }
  TestGlobal g_;
  MQID console_ = MQID_NONE;
  MQID events_ = MQID_NONE;
};

TEST_F(LoggingTest, LogLevelDecidesWhatIsWritten) {
  Start("");
  // The log level sets a ceiling on the line's level: 0 lets 10 through, 1 reaches 20 but not 30,
  // 2 still stops 40, and 3 admits it.
  const struct {
    i32 log_level;
    u16 level;
    bool written;
  } cases[] = {{0, 10, true}, {0, 20, false}, {1, 20, true}, {1, 30, false},
               {3, 40, true}, {3, 10, true},  {2, 40, false}};
  for (const auto& c : cases) {
    // The record is changed directly between calls, so the level has to be read afresh for each
    // line.
    g_.global->cfdata.SMTPLogLevel = c.log_level;
    SMLSQuickLog(SMLS_NORMAL, c.level, NULLTASKCONTEXT, 0, 13102, "outxlat");
    auto lines = Console();
    ASSERT_EQ(lines.size(), c.written ? 1u : 0u) << c.log_level << "/" << c.level;
    if (c.written) {
      EXPECT_EQ(lines[0], "KESTREL: outxlat startup completed");
    }
  }
  // Level 3 would let this line through, so the silence that follows is due to the status 0x8012.
  g_.global->cfdata.SMTPLogLevel = 3;
  SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, NULLTASKCONTEXT, 0x8012, 13102, "x");  // reported already
  EXPECT_TRUE(Console().empty());
  EXPECT_EQ(Events(), 0);
}

TEST_F(LoggingTest, ChildLinesCarryTheTaskNameAndFailuresBecomeEvents) {
  Start("");
  i32 c = InsertTestChild(g_, 1, "outxlat", MTA_FIRST_CTX);
  SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, c, 1119, "Seq Num: %lu value %08lX", 4000000000ul, 0x2bul);
  auto lines = Console();
  ASSERT_EQ(lines.size(), 1u);
  // Just the start is compared, because the text for status 1119 follows the last colon. The value
  // 4000000000 also shows that %lu is not printed as a signed 32-bit number.
  EXPECT_EQ(lines[0].rfind("Error: KESTREL: outxlat Seq Num: 4000000000 value 0000002B: ", 0), 0u)
      << lines[0];
  EXPECT_EQ(Events(), 1);  // kind 2 maps to type 1, which is also an event
  EXPECT_EQ(SMLSMapSeverity(0x10000000), 6);
  EXPECT_EQ(SMLSMapSeverity(0x20000000), 1);
  EXPECT_EQ(SMLSMapSeverity(0x30000000), 3);
  EXPECT_EQ(SMLSMapSeverity(0x50000000), 2);
}

TEST_F(LoggingTest, TraceMaskSelectsComponentsAndEntriesRenewEvery256Lines) {
  Start("KESTREL_TRACE_LEVEL=0x2\n");
  i32 c = InsertTestChild(g_, 1, "outxlat", MTA_FIRST_CTX);
  // Initialization comes before opening the log, and the mask from the ini text is checked once
  // both have run.
  SMLSInit(c);
  ASSERT_EQ(SMLSOpenTraceLog(c), NOERROR);
  EXPECT_EQ(g_.global->trace_mask, 2u);
  EXPECT_NE(MTAGetTraceLogHandle(c), 0);
  SMLSTraceText(0x50000001, c, "inbound converter line");  // not in the mask
  for (int i = 1; i <= 257; ++i) SMLSTraceText(0x50000002, c, "line %d", i);
  ASSERT_EQ(LogCompletedEntries().size(), 1u);
  const LogEntryRecord& first = LogCompletedEntries()[0];
  EXPECT_EQ(first.category, "Mail Routing");
  ASSERT_EQ(first.lines.size(), 256u);
  EXPECT_EQ(first.lines[0].second, "KESTREL: outxlat <TRACE> line 1");
  ASSERT_EQ(SMLSCloseTraceLog(c), NOERROR);
  ASSERT_EQ(LogCompletedEntries().size(), 2u);
  EXPECT_EQ(LogCompletedEntries()[1].lines.size(), 1u);
  EXPECT_EQ(LogCompletedEntries()[1].lines[0].second, "KESTREL: outxlat <TRACE> line 257");

  // Tracing after a close still lands in an entry, which the second close completes.
  SMLSTraceError(0x50000002, c, 13079, "OSLoadString()", 12, "x.cpp");
  SMLSCloseTraceLog(c);
  const auto& last = LogCompletedEntries().back().lines.back().second;
  EXPECT_EQ(last, "KESTREL: outxlat<TRACE> 'OSLoadString()' line 12 file 'x.cpp' "
                  "(string resource not found)");
}

TEST_F(LoggingTest, NoMaskOpensNoEntry) {
  Start("KESTREL_TRACE_LEVEL=0\n");
  i32 c = InsertTestChild(g_, 1, "hkt", MTA_FIRST_CTX);
  SMLSInit(c);
  // With an empty mask, opening reports success but leaves the handle at 0, so callers need no
  // special case.
  ASSERT_EQ(SMLSOpenTraceLog(c), NOERROR);
  EXPECT_EQ(MTAGetTraceLogHandle(c), 0);
  // Even a type with all bits set shares none with a mask of 0.
  SMLSTraceText(0xFFFFFFFF, c, "nothing");
  EXPECT_TRUE(LogCompletedEntries().empty());
}

TEST_F(LoggingTest, StatusLinesAndMessageTracking) {
  Start("");
  i32 c = InsertTestChild(g_, 1, "inxlat", MTA_FIRST_CTX);
  SMLSInit(c);
  ASSERT_EQ(SMLSCreateStatusLine(c), NOERROR);
  // The text comes from string 13105 with the task name inserted, while the line's own name was
  // fixed when it was created.
  SMLSSetStatus(c, "", 13105, "inxlat");
  std::vector<std::pair<std::string, std::string>> lines;
  StatusLineList(&lines);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, "KESTREL inxlat");
  EXPECT_EQ(lines[0].second, "inxlat performing work");

  EXPECT_EQ(SMLSMsgtRecipientActivity("host", "in-1", "0000ABCD.00001234", "a@b", "a@b", "relay",
                                      1, 13066, 13067),
            NOERROR);
  // Switching tracking off must still give NOERROR, so callers need not test the flag themselves.
  g_.global->msgtracking_off = 1;
  EXPECT_EQ(SMLSMsgtMessageReceived("h", "i", "n", "o", "s", "p", 10, 13064, 13065), NOERROR);
}

}  // namespace
