// TRANSFER texts: their fields by position, and the request each one makes of the dispatch.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "mta/osc/osc.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtaipc.h"
#include "platform/mq/mq.h"
#include "platform/console/console.h"
#include "tests/runtime/global_fixture.h"

namespace {

// Follows a TRANSFER text from its split into fields to the state it leaves in the dispatch block,
// then checks related messages given to OSCHandleMessage. The fixture builds a test global with an
// outdispatch child and an open console queue; requests run against block_, and their log lines
// are taken back from that queue. A handler's remote pickup must turn into a DIALUP text in
// indispatch's own queue. The last test covers command codes that are logged, passed over in
// silence, or dropped because of their sender.
TEST(TransferText, FieldsAreTakenByPositionAndAnEmptyFieldStaysInItsPlace) {
  // Each space ends a field, so two in a row leave an empty one that still counts: "Transfer
  // relay1  isp1 45" gives 5 with an empty domain. Places the text does not reach read as empty
  // strings, and words after the fifth are ignored.
  const struct {
    const char* text;
    int count;
    const char* fields[5];
  } cases[] = {
      {"Transfer relay1 d.test isp1 45", 5, {"Transfer", "relay1", "d.test", "isp1", "45"}},
      {"Transfer relay1  isp1 45", 5, {"Transfer", "relay1", "", "isp1", "45"}},
      {"Transfer relay1 d.test  45", 5, {"Transfer", "relay1", "d.test", "", "45"}},
      {"Transfer relay1 d.test isp1", 4, {"Transfer", "relay1", "d.test", "isp1", ""}},
      {"transfer", 1, {"transfer", "", "", "", ""}},
      {"Transfer a b c d e f", 5, {"Transfer", "a", "b", "c", "d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    OSCTRANSFERFIELDS f;
    EXPECT_EQ(OSCParseTransferText(c.text, &f), c.count);
    EXPECT_STREQ(f.keyword, c.fields[0]);
    EXPECT_STREQ(f.connection, c.fields[1]);
    EXPECT_STREQ(f.domain, c.fields[2]);
    EXPECT_STREQ(f.ras_entry, c.fields[3]);
    EXPECT_STREQ(f.linger, c.fields[4]);
  }
  // An over-long field is cut to its place, not spilled into the next one.
  OSCTRANSFERFIELDS f;
  const std::string text = "Transfer " + std::string(400, 'c') + " d.test";
  EXPECT_EQ(OSCParseTransferText(text.c_str(), &f), 3);
  // One byte is kept for the terminating NUL; the rest of the 400 is skipped up to the next space,
  // which is why the count is still 3.
  EXPECT_EQ(std::strlen(f.connection), sizeof f.connection - 1);
  EXPECT_STREQ(f.domain, "d.test");
}

class TransferRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_ = MakeTestGlobal(8);
    // The queue has to exist and be open before the first request, because the tests read the log
    // lines from it.
    ASSERT_EQ(MQCreate(CONSOLE_QUEUE_NAME, 1000, 0), NOERROR);
    ASSERT_EQ(MQOpen(CONSOLE_QUEUE_NAME, MQ_OPEN_OPTIONS, &console_), NOERROR);
    ctx_ = InsertTestChild(g_, 1, "outdispatch", g_.global->controller_ctx);
    g_.global->cfdata.SMTPLogLevel = 3;
  }
  void TearDown() override {
    ConsoleClose();
    DestroyTestGlobal(g_);
  }
  std::string Request(const std::string& text) {
    // Clearing first keeps one case's domain, RAS entry or linger from showing up in the next.
    OSCClearTransferRequest(&block_);
    // The length passed includes the terminating NUL.
    OSCTransferRequest(&block_, ctx_, text.c_str(), static_cast<u16>(text.size() + 1));
    return TakeConsoleText(console_);
  }
  TestGlobal g_;
  MQID console_ = MQID_NONE;
  i32 ctx_ = NULLTASKCONTEXT;
  OSCBLOCK block_;
};

TEST_F(TransferRequest, EachTextAsksForWhatItsFieldsSay) {
  const struct {
    const char* text;
    const char* domain;  // transfer domain afterwards
    const char* ras;     // RAS entry afterwards
    // With a RAS entry, a missing or 0 linger becomes 30 seconds. Without one it stays 0 whatever
    // the text says, as in "Transfer relay1 d.test  20".
    i32 linger;
    // Follows the RAS entry, not the domain: the case with an empty domain and isp1 is still
    // pending.
    u32 pending;  // dial-up transfer pending
    // Null for a text whose keyword is not Transfer in any letter case; such a text must leave the
    // cleared block as it was.
    const char* logged;
  } cases[] = {
      {"Transfer relay1 d.test isp1 45", "d.test", "isp1", 45, 1,
       "Initiating processing for Connection: relay1, Domain: d.test, using RAS: isp1, "
       "Lingering: 45 secs"},
      {"TRANSFER relay1 d.test isp1", "d.test", "isp1", 30, 1, "Lingering: 30 secs"},
      {"transfer relay1 d.test isp1 0", "d.test", "isp1", 30, 1, "Lingering: 30 secs"},
      // With an empty domain the RAS entry stays the RAS entry.
      {"Transfer relay1  isp1 20", "", "isp1", 20, 1, "Domain: , using RAS: isp1"},
      {"Transfer relay1 d.test  20", "d.test", "", 0, 0,
       "Initiating processing for Domain: d.test via Directly Connected LAN"},
      {"Transfer", "", "", 0, 0, "Initiating processing for all Directly Connected SMTP Domains"},
      {"Transmit relay1 d.test isp1 45", "", "", 0, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string log = Request(c.text);
    EXPECT_STREQ(block_.transfer_domain, c.domain);
    EXPECT_STREQ(block_.ras_entry, c.ras);
    EXPECT_EQ(block_.linger, c.linger);
    EXPECT_EQ(block_.dialup_pending, c.pending);
    if (c.logged != nullptr) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("Initiating"), std::string::npos) << log;
    }
  }
}

}  // namespace

namespace {

// Creates a queue and enters its name and handle in the child's task context, where a sender can
// find it. One process plays both sides here, so own_mq and child_mq are the same handle, and the
// test reads from it too.
MQID GiveQueue(i32 ctx, const char* name) {
  EXPECT_EQ(MQCreate(name, 1000, 0), NOERROR);
  MQID own = MQID_NONE;
  EXPECT_EQ(MQOpen(name, MQ_OPEN_OPTIONS, &own), NOERROR);
  MTATASKCONTEXT* p = MTAGetCTXPtr(ctx);
  std::snprintf(p->mq_name, sizeof p->mq_name, "%s", name);
  p->own_mq = own;
  p->child_mq = own;
  return own;
}

TEST_F(TransferRequest, ARemotePickupGoesToIndispatchOnceAsADialupText) {
  OSCSLOT slot{};
  std::snprintf(slot.task_name, sizeof slot.task_name, "outworker0");
  std::snprintf(slot.domain, sizeof slot.domain, "dial.test");
  std::snprintf(slot.ras_entry, sizeof slot.ras_entry, "isp1");
  slot.ras_port = 3;
  slot.linger_seconds = 45;
  // The block holds a bare pointer to this local slot, so the list is emptied again before the
  // test returns.
  block_.slots = {&slot};
  block_.slot_busy = {1};
  block_.remote_pickup_allowed = 1;
  const i32 handler = InsertTestChild(g_, 2, "outworker0", ctx_);
  bool refresh = false;
  OSCHandleMessage(&block_, ctx_, handler, 1, QCMD_REMOTE_PICKUP, nullptr, 0, &refresh);
  std::string log = TakeConsoleText(console_);
  EXPECT_NE(log.find("The indispatch is not running, skipping Remotely Queued mail pickup from "
                     "dial.test"),
            std::string::npos)
      << log;
  // A pickup that could not be passed on does not use up the permission, so the same request can
  // succeed once indispatch runs.
  EXPECT_EQ(block_.remote_pickup_allowed, 1u);

  const i32 indispatch = InsertTestChild(g_, 3, "indispatch", g_.global->controller_ctx);
  const MQID q = GiveQueue(indispatch, "testindispatch");
  // Round 0 uses up the permission and sends the text; round 1 repeats the same command and must
  // leave the queue empty.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    OSCHandleMessage(&block_, ctx_, handler, 2, QCMD_REMOTE_PICKUP, nullptr, 0, &refresh);
    i32 sender = NULLTASKCONTEXT;
    u32 command = 0;
    char text[300] = {};
    u16 size = 0;
    const QSTATUS s = MTAMultiWait(1, q, &sender, nullptr, &command, sizeof text, text, &size);
    log = TakeConsoleText(console_);
    if (round == 0) {
      ASSERT_EQ(s, NOERROR);
      // Both sides are masked so that only the command code is compared, not other bits of the
      // word.
      EXPECT_EQ(command & QCMD_MASK, QCMD_TEXT_CMD & QCMD_MASK);
      // Built from the slot: domain, RAS entry, port 3 and linger 45. That is 26 characters, so
      // the size below is 27 with its NUL.
      EXPECT_STREQ(text, "DIALUP dial.test isp1 3 45");
      EXPECT_EQ(size, std::strlen(text) + 1);
      EXPECT_NE(log.find("DIALUP CONNECT COMMAND IPC: DIALUP dial.test isp1 3 45,  sent to "
                         "indispatch"),
                std::string::npos)
          << log;
      // The pickup also leaves the slot's domain and linger in the block, as a dial-up TRANSFER
      // text would.
      EXPECT_STREQ(block_.transfer_domain, "dial.test");
      EXPECT_EQ(block_.linger, 45);
    } else {
      EXPECT_EQ(s, ERR_MQ_NOTHING) << "remote pickup is allowed once per request";
    }
  }
  // slot ends with this test while block_ belongs to the fixture and outlives it.
  block_.slots.clear();
}

TEST_F(TransferRequest, UnknownCodesAreLoggedIgnoredOnesAreNotAndStrangersAreDropped) {
  const i32 other = InsertTestChild(g_, 2, "inxlat", g_.global->controller_ctx);
  const struct {
    // The last case uses a context under which the test inserted no child, so its unknown code
    // must not even be logged.
    i32 sender;
    // The log shows the masked code: 0x01400000 is reported as 00400000.
    u32 command;
    bool refresh;
    const char* logged;
  } cases[] = {
      {other, 0x01400000, true, "Unknown QCMD Val: 00400000 from Task: inxlat"},
      {other, 0x001E0000, true, nullptr},
      {other, 0x001F0000, true, nullptr},
      {MTA_FIRST_CTX + 7, 0x01400000, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Starts as the opposite of the expected value, so the check passes only if the call really
    // sets it, for a dropped sender too.
    bool refresh = !c.refresh;
    EXPECT_FALSE(OSCHandleMessage(&block_, ctx_, c.sender, 5, c.command, nullptr, 0, &refresh));
    EXPECT_EQ(refresh, c.refresh);
    const std::string log = TakeConsoleText(console_);
    if (c.logged != nullptr) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("Unknown"), std::string::npos) << log;
    }
  }
}

}  // namespace
