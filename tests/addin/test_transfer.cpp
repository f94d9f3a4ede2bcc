// Transfer requests for outdispatch: the fields it reads by position are taken from the
// connection records; an empty value keeps its place, and a value holding a blank is refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mta/addin/addin_console.h"
#include "mta/addin/addin_hk.h"
#include "mta/runtime/mtaipc.h"
#include "platform/mq/mq.h"
#include "tests/addin/addin_fixture.h"

namespace {

// Checks how a transfer request is built from the connection records and passed to outdispatch.
// The fixture fills cfdata with records that differ in mode and in empty or blank-holding values.
// One test calls MTAGetTransferArgs directly; another posts console commands, lets MTARunConCmnds
// handle them and reads what reaches outdispatch's queue. The last confirms that the schedule
// check finds nothing due and posts nothing.
struct Connection {
  const char* destination;
  const char* mode;
  const char* address;
  const char* dial;
  i32 linger;
};

// Replaces the whole connection list. The caller keeps it within the size of cfdata.connections;
// texts longer than their field are cut by snprintf.
void SetConnections(MTAGLOBCTX* g, std::initializer_list<Connection> list) {
  MTACFDATA& cf = g->cfdata;
  cf.connection_count = 0;
  for (const Connection& c : list) {
    MTACFCONNECTION& r = cf.connections[cf.connection_count];
    // Clearing the record first leaves nothing of an earlier one in fields that are not set here.
    std::memset(&r, 0, sizeof r);
    std::snprintf(r.Destination, sizeof r.Destination, "%s", c.destination);
    std::snprintf(r.ConnectionMode, sizeof r.ConnectionMode, "%s", c.mode);
    std::snprintf(r.OptionalNetworkAddress, sizeof r.OptionalNetworkAddress, "%s", c.address);
    std::snprintf(r.DialViaName, sizeof r.DialViaName, "%s", c.dial);
    r.LingerSeconds = c.linger;
    cf.connection_count = cf.connection_count + 1;
  }
}

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OpenAddinInstance(&in_);
    ASSERT_FALSE(HasFatalFailure());
    // relay2 has a mode 0 record before its mode 1 record, which shows that the search passes over
    // the first match if it is not dial-up.
    SetConnections(in_.g, {{"relay0", "0", "mx0.example.test", "isp0", 10},
                           {"relay1", "1", "mx1.example.test", "isp1", 45},
                           {"relay2", "0", "mx2.example.test", "isp2", 20},
                           {"relay2", "1", "mx2b.example.test", "isp2b", 25},
                           {"spaced", "1", "mx example.test", "isp", 30},
                           {"nodial", "1", "mx.example.test", "", 30},
                           {"noaddress", "1", "", "isp3", 15}});
  }
  void TearDown() override { CloseAddinInstance(&in_); }
  AddinInstance in_;
};

// The result is 1 when a dial-up record was found, 0 when the destination has none and -1 when a
// value holds a blank. Names match regardless of case, and the record's own spelling is returned.
// A room of 12 leaves 11 characters and the terminator: "relay1 mx1.".
TEST_F(TransferTest, ArgumentsFromTheFirstDialUpRecordOfTheDestination) {
  const struct {
    const char* name;
    u16 room;
    int result;
    const char* text;
  } cases[] = {
      {"relay1", 256, 1, "relay1 mx1.example.test isp1 45"},
      {"RELAY1", 256, 1, "relay1 mx1.example.test isp1 45"},
      {"relay1", 12, 1, "relay1 mx1."},
      {"relay2", 256, 1, "relay2 mx2b.example.test isp2b 25"},
      {"relay0", 256, 0, ""},
      {"nosuch", 256, 0, ""},
      {"", 256, 0, ""},
      {"spaced", 256, -1, ""},
      {"nodial", 256, 1, "nodial mx.example.test  30"},
      {"noaddress", 256, 1, "noaddress  isp3 15"},
  };
  for (const auto& c : cases) {
    char text[256];
    // The filler makes sure that an empty result was really written by the call and was not there
    // before.
    std::memset(text, 'z', sizeof text);
    EXPECT_EQ(MTAGetTransferArgs(in_.g, c.name, text, c.room), c.result) << c.name;
    EXPECT_STREQ(text, c.text) << c.name;
  }
  const std::string log = TakeConsole(in_);
  EXPECT_NE(log.find("Transfer to spaced refused: its OptionalNetworkAddress \"mx example.test\""),
            std::string::npos)
      << log;
  // An empty DialViaName is no reason to refuse: it leaves two blanks in a row, so the linger time
  // stays in fourth place.
  EXPECT_EQ(log.find("Transfer to nodial refused"), std::string::npos) << log;
}

TEST_F(TransferTest, TheCommandHandsTheRequestToOutdispatchOnlyWithDialUp) {
  const i32 od = InsertFakeChild(in_, "outdispatch");
  // The fake child's queue stands in for outdispatch, so the test can read the request itself.
  const MQID q = GiveFakeQueue(od, "testod");
  const struct {
    const char* text;
    i32 dialup;
    const char* request;  // what outdispatch receives, null for nothing
    const char* logged;   // null for nothing
  } cases[] = {
      {"Transfer relay1", 0, nullptr, nullptr},
      {"Transfer relay1", 1, "Transfer relay1 mx1.example.test isp1 45", nullptr},
      {"tr relay0", 1, nullptr, "Unknown request received (and discarded): \"tr relay0\""},
      {"Transfer spaced", 1, nullptr, "refused"},
  };
  for (const auto& c : cases) {
    in_.g->cfdata.dialup_enabled = c.dialup;
    PostPublic(in_, c.text);
    EXPECT_EQ(MTARunConCmnds(in_.g), NOERROR) << c.text;
    i32 sender = NULLTASKCONTEXT;
    u32 command = 0;
    char buf[300] = {};
    u16 size = 0;
    const QSTATUS s = MTAMultiWait(1, q, &sender, nullptr, &command, sizeof buf, buf, &size);
    if (c.request == nullptr) {
      // Nothing may arrive when dial-up is off, the command is unknown or the transfer was
      // refused.
      EXPECT_EQ(s, ERR_MQ_NOTHING) << c.text;
    } else {
      ASSERT_EQ(s, NOERROR) << c.text;
      EXPECT_EQ(command, QCMD_TEXT_CMD) << c.text;
      // The size includes the terminating zero: the 40 characters of the relay1 request arrive as
      // 41 bytes.
      EXPECT_EQ(size, std::strlen(c.request) + 1) << c.text;
      EXPECT_STREQ(buf, c.request) << c.text;
    }
    const std::string log = TakeConsole(in_);
    if (c.logged == nullptr) {
      // With dial-up off the command is still recognised: it is dropped without being reported as
      // unknown.
      EXPECT_EQ(log.find("Unknown"), std::string::npos) << c.text << "\n" << log;
    } else {
      EXPECT_NE(log.find(c.logged), std::string::npos) << c.text << "\n" << log;
      if (std::strcmp(c.logged, "refused") == 0) {
        // A refused transfer gets its own message and must not be reported as an unknown request
        // as well.
        EXPECT_EQ(log.find("Unknown"), std::string::npos) << c.text;
      }
    }
  }
}

TEST_F(TransferTest, NoConnectionIsDueWithoutASchedulingService) {
  for (i32 dialup : {0, 1}) {
    in_.g->cfdata.dialup_enabled = dialup;
    // Starting from TRUE proves that the call itself sets the answer to FALSE.
    QBOOL due = TRUE;
    EXPECT_EQ(MTAConnectionScheduleDue(in_.g, ADDIN_SCHEDULE_TASK, 1, &due), NOERROR);
    EXPECT_FALSE(due);
    EXPECT_EQ(MTACheckConnectionSchedules(in_.g, ADDIN_SCHEDULE_TASK), NOERROR);
  }
  EXPECT_TRUE(TakePublic(in_).empty());
}

}  // namespace
