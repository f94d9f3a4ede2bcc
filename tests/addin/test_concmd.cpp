// The console interpreter, one text at a time, on the controller's own global context. No
// child program is started here (which programs exist beside the tests is not ours to know):
// the commands with children run against slots the test makes, and end to end.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "mta/addin/addin_console.h"
#include "mta/addin/addin_util.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtactx_parent.h"
#include "mta/runtime/mtaipc.h"
#include "platform/mq/mq.h"
#include "tests/addin/addin_fixture.h"

namespace {

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OpenAddinInstance(&in_);
    ASSERT_FALSE(HasFatalFailure());
  }
  void TearDown() override { CloseAddinInstance(&in_); }

  // Posts the text and runs one pass of the interpreter.
  QSTATUS Run(const std::string& text) {
    // Only one pass is run, so a text that the command itself posts stays on the public queue for
    // TakePublic to find.
    PostPublic(in_, text);
    return MTARunConCmnds(in_.g);
  }
  AddinInstance in_;
};

// The text is echoed whole and in the case it was typed, not just the word that was not
// understood.
std::string Unknown(const std::string& text) {
  return "Unknown request received (and discarded): \"" + text + "\"";
}

// The rows share one instance and run in order, so state carries over: "sh conf" expects the level
// Verbose although "Loglevel frobnicate" ran before it, which means that a bad level must change
// nothing. A bad trailing word does not always stop the command: "Start Inbound Bogus" reports
// both the inbound startup and the unknown request, and "Compact Bogus" logs its housekeeping line
// as well, whereas "sta bogus" starts nothing.
TEST_F(ConsoleTest, CommandsWithoutChildren) {
  const struct {
    const char* text;
    std::vector<std::string> logged;  // each must appear
    std::vector<std::string> absent;  // none may appear
    std::vector<std::string> posted;  // texts put on the public queue, in order
  } cases[] = {
      {"st", {Unknown("st")}, {}, {}},
      {"S", {Unknown("S")}, {}, {}},
      {"frobnicate now", {Unknown("frobnicate now")}, {}, {}},
      {"   ", {}, {"Unknown"}, {}},
      {"sta bogus", {Unknown("sta bogus")}, {"startup completed"}, {}},
      {"Start Inbound Bogus",
       {Unknown("Start Inbound Bogus"), "Inbound startup completed"},
       {},
       {}},
      {"Start Outbound queues",
       {Unknown("Start Outbound queues"), "Outbound startup completed"},
       {},
       {}},
      {"Loglevel Verbose", {}, {"Unknown"}, {}},
      {"Loglevel frobnicate", {}, {"Unknown"}, {}},
      {"L Inbound", {Unknown("L Inbound")}, {}, {}},
      {"Help", {"TELL KESTREL action option"}, {"Unknown"}, {}},
      {"help start", {"MTA Child Task"}, {}, {}},
      {"HELP sto", {"MTA Child Task"}, {}, {}},
      {"h refresh", {"Configuration data from all sources"}, {}, {}},
      {"h compact", {"Outbound Work Queue"}, {}, {}},
      {"h quit", {"Quit MTA"}, {}, {}},
      {"Help Loglevel", {}, {"LOGLEVEL", "Unknown"}, {}},
      {"Help Transfer", {Unknown("Help Transfer")}, {}, {}},
      {"Help nothing", {Unknown("Help nothing")}, {}, {}},
      {"Refresh", {}, {"Reloading"}, {"Refresh Config"}},
      {"ref all", {}, {"Reloading"}, {"Refresh Config"}},
      {"Refresh MTAInfo", {"Refreshing MTA statistics"}, {}, {}},
      {"Refresh Routing", {"Reinitializing Address Services"}, {}, {}},
      {"Refresh Inbound", {Unknown("Refresh Inbound")}, {}, {}},
      {"Show Version", {"Kestrel SMTP/MIME MTA"}, {"Configuration Data"}, {}},
      {"sh conf",
       {"SMTP MTA Configuration Data starts", "Log level: Verbose"},
       {"Kestrel SMTP/MIME"},
       {}},
      {"Show", {"SMTP MTA Configuration Data starts", "Kestrel SMTP/MIME MTA"}, {}, {}},
      {"Show All", {"SMTP MTA Configuration Data starts", "Kestrel SMTP/MIME MTA"}, {}, {}},
      {"Show Inbound", {Unknown("Show Inbound")}, {}, {}},
      {"Show sideways", {Unknown("Show sideways")}, {}, {}},
      {"Transfer relay1", {}, {"Unknown"}, {}},
      {"Stop Bogus", {Unknown("Stop Bogus")}, {}, {}},
      {"Stop Inbound Bogus", {Unknown("Stop Inbound Bogus")}, {}, {}},
      {"Stop", {"Shutting down all MTA tasks"}, {}, {}},
      {"Stop Transport", {}, {"Unknown"}, {}},
      {"Compact Bogus", {"Performing daily housekeeping", Unknown("Compact Bogus")}, {}, {}},
  };
  for (const auto& c : cases) {
    // Unknown requests also return NOERROR; only the log tells them apart.
    EXPECT_EQ(Run(c.text), NOERROR) << c.text;
    const std::string log = TakeConsole(in_);
    for (const auto& want : c.logged)
      EXPECT_NE(log.find(want), std::string::npos) << c.text << "\n" << log;
    for (const auto& not_want : c.absent)
      EXPECT_EQ(log.find(not_want), std::string::npos) << c.text << "\n" << log;
    // Besides checking the posted texts, this empties the queue. Otherwise the "Refresh Config"
    // left by "Refresh" would be read by the next row's pass in place of that row's own text.
    EXPECT_EQ(TakePublic(in_), c.posted) << c.text;
    // No row may begin a quit, not even "Stop", which halts the tasks but leaves the controller
    // running.
    EXPECT_EQ(in_.g->ismta_quiting, 0u) << c.text;
  }
}

// The text is 301 bytes long, one 'x' and 300 'y'. The expected line has its closing quote right
// after byte 255, so a longer echo would not match.
TEST_F(ConsoleTest, TextIsCutTo255Bytes) {
  const std::string text = "x" + std::string(300, 'y');
  EXPECT_EQ(Run(text), NOERROR);
  EXPECT_NE(TakeConsole(in_).find(Unknown(text.substr(0, 255))), std::string::npos);
}

// The shutdown takes several passes: the one that reads "Exit" tells the children and returns
// ADDIN_STS_QUIT_ALL, later ones return NOERROR while a child still has its slot, and the first
// one after the last slot is gone returns ADDIN_STS_ALL_TASKS_DOWN.
TEST_F(ConsoleTest, ExitTellsEveryChildToQuitAndThenReportsAllDown) {
  const i32 a = InsertFakeChild(in_, "outxlat");
  const i32 b = InsertFakeChild(in_, "hkt");
  const MQID qa = GiveFakeQueue(a, "testqa");
  const MQID qb = GiveFakeQueue(b, "testqb");
  EXPECT_EQ(Run("Exit"), ADDIN_STS_QUIT_ALL);
  EXPECT_EQ(in_.g->ismta_quiting, 1u);
  for (MQID q : {qa, qb}) {
    // Exactly one message per child, sent under the controller's own context number.
    const std::vector<RawMsg> got = TakeRaw(q);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].command, QCMD_QUIT);
    EXPECT_EQ(got[0].sender, in_.ctx);
  }
  EXPECT_EQ(MTAGetQuitNow(a), 1u);
  EXPECT_EQ(MTAGetQuitNow(b), 1u);
  // Exit leaves the controller's own flag alone: the children answer and go one by one.
  EXPECT_EQ(MTAGetQuitNow(in_.ctx), 0u);
  const std::string log = TakeConsole(in_);
  EXPECT_NE(log.find("Telling task: outxlat to Quit"), std::string::npos) << log;
  EXPECT_NE(log.find("Telling task: hkt to Quit"), std::string::npos) << log;
  EXPECT_EQ(log.find("Error:"), std::string::npos) << "an asked-for quit is no error: " << log;

  // While quitting no console text is read.
  PostPublic(in_, "Help");
  // Called directly rather than through Run, which would post another text.
  EXPECT_EQ(MTARunConCmnds(in_.g), NOERROR);
  // Destroying the slots stands for the children having ended; no process exists to do it.
  EXPECT_EQ(MTADestroyCTX(a), NOERROR);
  EXPECT_EQ(MTADestroyCTX(b), NOERROR);
  EXPECT_EQ(MTARunConCmnds(in_.g), ADDIN_STS_ALL_TASKS_DOWN);
  // "Help" is still waiting after both passes, so neither of them took it off the queue.
  EXPECT_EQ(TakePublic(in_), std::vector<std::string>{"Help"});
}

// Here the quit comes from the state of the public queue, not from a text on it. The result and
// the message to the child are the same as for "Exit"; the difference is that the controller's own
// quit flag becomes 1 as well.
TEST_F(ConsoleTest, PlatformQuitAlsoSetsTheControllersOwnFlag) {
  const i32 a = InsertFakeChild(in_, "inxlat");
  const MQID qa = GiveFakeQueue(a, "testqa");
  ASSERT_EQ(MQSetQueueQuit(in_.g->public_mq), NOERROR);
  EXPECT_EQ(MTARunConCmnds(in_.g), ADDIN_STS_QUIT_ALL);
  EXPECT_EQ(in_.g->ismta_quiting, 1u);
  EXPECT_EQ(MTAGetQuitNow(in_.ctx), 1u);
  EXPECT_EQ(MTAGetQuitNow(a), 1u);
  ASSERT_EQ(TakeRaw(qa).size(), 1u);
}

TEST_F(ConsoleTest, RefreshConfigCopiesTheReloadWholeAndTellsTheChildren) {
  const i32 a = InsertFakeChild(in_, "outdispatch");
  const MQID qa = GiveFakeQueue(a, "testqa");
  // Makes sure that the 1 expected after the refresh can only come from the rewritten quillon.ini.
  ASSERT_EQ(in_.g->cfdata.dialup_enabled, 0);
  // A value planted in memory only. It must be back at 0 afterwards, which shows that fields not
  // named in quillon.ini are replaced too and not merged with the old record.
  in_.g->cfdata.denied_domain_list = 77;
  // Changes the file under the running instance; nothing takes effect until the refresh reads it.
  WriteAddinIni(in_.dir, {{"KESTREL_ENABLE_DIALUP", "1"},
                          {"KESTREL_SPACE_REPL_CHAR", "."},
                          {"KESTREL_TRACE_LEVEL", "0x100000"}});
  EXPECT_EQ(Run("Refresh Config"), NOERROR);
  EXPECT_EQ(in_.g->cfdata.dialup_enabled, 1);
  EXPECT_EQ(in_.g->cfdata.space_repl_char, '.');
  EXPECT_EQ(in_.g->cfdata.denied_domain_list, 0);
  // The trace level is read as hexadecimal and must also reach trace_mask, which lies outside
  // cfdata.
  EXPECT_EQ(in_.g->trace_mask, 0x100000u);
  // The whole record comes from the loader: the directory's log level (Normal) is back.
  EXPECT_EQ(in_.g->cfdata.SMTPLogLevel, 1);
  // The child gets one message telling it to refresh, and no quit or shutdown with it.
  const std::vector<RawMsg> got = TakeRaw(qa);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].command, QCMD_REFRESH_CONFIG);
  EXPECT_NE(TakeConsole(in_).find("Reloading configuration"), std::string::npos);
}

}  // namespace
