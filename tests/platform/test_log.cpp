/*
 * Checks the text formatter on its own, then the statistics, status lines, log entries, events,
 * console output and message tracking that run on top of a shared arena. The fixture creates a
 * temporary directory and an arena before a test and tears both down afterwards, so tests do not
 * see each other's queues, handles or files. Within a test the calls build on one another: a
 * service is set up, written to, and then read back through its query call, its queue or the file
 * on disk. Most checks therefore depend on the steps above them, and setup failures stop the test
 * through ASSERT.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/arena/arena.h"
#include "platform/console/console.h"
#include "platform/log/log.h"
#include "platform/mq/mq.h"
#include "platform/proc/instance.h"
#include "platform/strings/strings.h"
#include "tests/helpers/peer.h"

namespace {

// The argument's own type decides how it prints, not the letter or the length modifier. In the
// third row an int of -1 under %08lX gives eight F digits, not the sixteen of a 64-bit long. A
// missing argument gives empty text for %s but 0 for %d.
TEST(LogFormatTest, ConversionsAreFilledByTheArgumentsOwnType) {
  const struct {
    const char* format;
    std::vector<LogArg> args;
    const char* expect;
  } cases[] = {
      {"%s%08lX", {"outxlat", 0x1a2bul}, "outxlat00001A2B"},
      {"%08lX.%08lX", {0x12345678u, 0xABCDEFu}, "12345678.00ABCDEF"},
      {"%08lX", {-1}, "FFFFFFFF"},
      {"Seq Num: %lu val %ld", {4000000000ul, -5L}, "Seq Num: 4000000000 val -5"},
      {"'%s' line %d file '%s' I:%d", {"SMLSInit ()", 42, "child.cpp", 13135},
       "'SMLSInit ()' line 42 file 'child.cpp' I:13135"},
      {"%d and %s", {"text", 7}, "text and 7"},                 // mismatches print as they are
      {"%s %s %d", {"only"}, "only  0"},                          // missing arguments are empty
      {"100%% %c%c", {'o', 'k'}, "100% ok"},
      {"[%5s][%-4d]", {"ab", 7}, "[   ab][7   ]"},
      {"%04X", {0x2bu}, "002B"},
      {"trailing %", {}, "trailing "},
      {"%d|%i|%u|%s", {-12, 0, 18446744073709551615ull, ""}, "-12|0|18446744073709551615|"},
      {"no conversion at all", {}, "no conversion at all"},
      {"%s%s", {"a%", "%d"}, "a%%d"},  // a '%' in an argument is text
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogFormat(c.format, c.args.data(), c.args.size()), c.expect) << c.format;
  }
  // The string overload must return all 3000 characters uncut. The buffer overload cuts to what
  // fits: 6 bytes hold five characters and the terminator, and it returns the 5 written, not the
  // 3000 wanted.
  std::string longtext(3000, 'q');
  LogArg arg(longtext);
  EXPECT_EQ(LogFormat("%s", &arg, 1), longtext);
  char small[6];
  EXPECT_EQ(LogFormat(small, sizeof small, "%s", &arg, 1), 5u);
  EXPECT_STREQ(small, "qqqqq");
}

class LogServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("log");
    ASSERT_EQ(ArenaCreate(dir_.c_str(), 8), NOERROR);
  }
  // The process-level resets run while the arena still exists, and the directory is removed last.
  // googletest runs this even when the ASSERT in SetUp fails.
  void TearDown() override {
    StatusLineResetProcess();
    LogResetProcess();
    ArenaDestroy();
    RemoveTree(dir_);
  }
  std::string dir_;
};

TEST_F(LogServicesTest, StatisticsAreSetListedAndQueried) {
  std::int32_t zero = 0;
  std::int32_t seven = 7;
  for (const char* name : {"Smtp.Dead", "Smtp.Waiting", "Smtp.Transferred"}) {
    ASSERT_EQ(StatSet("MTA", name, 1, STAT_NUMBER, &zero), NOERROR);
  }
  // Setting an existing name again replaces its value rather than adding a second one, so the list
  // further down has three entries, not four. The one under "Other" must not be counted either.
  ASSERT_EQ(StatSet("MTA", "Smtp.Waiting", 1, STAT_NUMBER, &seven), NOERROR);
  ASSERT_EQ(StatSet("Other", "X", 1, STAT_NUMBER, &seven), NOERROR);
  // Starting from -1 makes a lookup that succeeds without storing a value fail the check. The
  // lower-case names in the lookup show that case is ignored.
  long long v = -1;
  ASSERT_EQ(StatGet("mta", "smtp.waiting", &v), NOERROR);
  EXPECT_EQ(v, 7);
  std::vector<std::pair<std::string, long long>> list;
  ASSERT_EQ(StatList("MTA", &list), NOERROR);
  EXPECT_EQ(list.size(), 3u);
  EXPECT_EQ(StatGet("MTA", "Missing", &v), ERR_FILE_MISSING);
  EXPECT_EQ(StatSet("MTA", "", 1, STAT_NUMBER, &zero), ERR_BAD_ARGUMENT);
}

TEST_F(LogServicesTest, StatusLinesLiveUntilDeleted) {
  MEMID line = StatusLineCreate("KESTREL outxlat");
  ASSERT_NE(line, MEMID_NONE);
  // The line break inside the text must come back as a space, so a status line stays on one row.
  ASSERT_EQ(StatusLineSetText(line, "outxlat signalling\nstartup"), NOERROR);
  std::vector<std::pair<std::string, std::string>> lines;
  ASSERT_EQ(StatusLineList(&lines), NOERROR);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, "KESTREL outxlat");
  EXPECT_EQ(lines[0].second, "outxlat signalling startup");
  EXPECT_EQ(StatusLineDelete(line), NOERROR);
  // A deleted handle is refused by both calls, so deleting twice is an error and not a silent
  // success.
  EXPECT_EQ(StatusLineSetText(line, "gone"), ERR_BAD_HANDLE);
  EXPECT_EQ(StatusLineDelete(line), ERR_BAD_HANDLE);
  MEMID def = StatusLineGetDefault();
  EXPECT_NE(def, MEMID_NONE);
  EXPECT_EQ(StatusLineGetDefault(), def);
}

TEST_F(LogServicesTest, EntriesGatherLinesUntilCompletedOrDropped) {
  u16 first = 0;
  u16 second = 0;
  ASSERT_EQ(LogOpenEntry("Mail Routing", &first), NOERROR);
  // Two entries may be open at once under the same category; the handle alone tells them apart.
  ASSERT_EQ(LogOpenEntry("Mail Routing", &second), NOERROR);
  EXPECT_NE(first, second);
  ASSERT_EQ(LogAddEntryLine(first, "Events", 4, "line one"), NOERROR);
  ASSERT_EQ(LogAddEntryLine(first, "Events", 0x14, "line two"), NOERROR);
  ASSERT_EQ(LogDropEntry(second), NOERROR);
  ASSERT_EQ(LogCompleteEntry(first), NOERROR);
  // Completing an entry ends its handle. Only the first entry shows up as completed, because the
  // second was dropped.
  EXPECT_EQ(LogAddEntryLine(first, "Events", 4, "late"), ERR_BAD_HANDLE);
  ASSERT_EQ(LogCompletedEntries().size(), 1u);
  const LogEntryRecord& e = LogCompletedEntries()[0];
  EXPECT_EQ(e.category, "Mail Routing");
  ASSERT_EQ(e.lines.size(), 2u);
  EXPECT_EQ(e.lines[1], (std::pair<u16, std::string>{0x14, "line two"}));
}

TEST_F(LogServicesTest, EventsArriveWithTheirHeader) {
  ASSERT_EQ(MQCreate(EVENT_QUEUE_NAME, 100, 0), NOERROR);
  MQID q = MQID_NONE;
  ASSERT_EQ(MQOpen(EVENT_QUEUE_NAME, MQ_OPEN_OPTIONS, &q), NOERROR);
  // The record starts with a zero byte, so its length must be passed explicitly: 2 bytes, 7
  // letters and the terminator make 10. Any strlen on it would give 0.
  const char record[] = "\x00\x33KESTREL";
  ASSERT_EQ(EventPost(EVENT_QUEUE_NAME, nullptr, 3, 0, 2, record, sizeof record), NOERROR);
  unsigned char buf[4096];
  u16 len = 0;
  ASSERT_EQ(MQGet(q, buf, sizeof buf, MQ_NO_WAIT, 0, &len), NOERROR);
  ASSERT_EQ(len, sizeof(EventHeader) + sizeof record);
  EventHeader head{};
  // The header is copied out because a byte buffer need not be aligned for EventHeader.
  std::memcpy(&head, buf, sizeof head);
  EXPECT_EQ(head.type, 3);
  EXPECT_EQ(head.data_form, 2);
  EXPECT_EQ(head.length, sizeof record);
  EXPECT_EQ(std::memcmp(buf + sizeof head, record, sizeof record), 0);
  // One byte over the limit must be refused. The length goes through a u16, so this tests the
  // limit only while EVENT_MAX_DATA is below 65535; at 65535 the size would wrap to 0.
  std::vector<char> big(EVENT_MAX_DATA + 1);
  EXPECT_EQ(EventPost(EVENT_QUEUE_NAME, nullptr, 3, 0, 2, big.data(),
                          static_cast<u16>(big.size())),
            ERR_BAD_ARGUMENT);
}

// A line written while there is no console goes to stderr; once the server's queue exists,
// the next line reaches it. A miss remembered from an earlier arena, with as many queues
// made since as it saw, does not hide the new arena's console.
TEST_F(LogServicesTest, AConsoleLineReachesTheQueueCreatedAfterAMiss) {
  // The first round ends with a miss after two queues were made. The second arena also has two
  // queues by the time its console line is written, so a remembered miss judged by the queue count
  // alone would wrongly still hold.
  for (int arena = 0; arena < 2; ++arena) {
    SCOPED_TRACE(arena);
    if (arena == 1) {
      ArenaDestroy();
      ASSERT_EQ(ArenaCreate(dir_.c_str(), 8), NOERROR);
    }
    if (arena == 0) {
      // Each line whole with its line end, a long one cut to the console's width.
      testing::internal::CaptureStderr();
      ConsoleWrite("no console yet");
      ConsoleWrite(std::string(CONSOLE_MAX_TEXT + 10, 'x').c_str());
      EXPECT_EQ(testing::internal::GetCapturedStderr(),
                "no console yet\n" + std::string(CONSOLE_MAX_TEXT, 'x') + "\n");
    }
    ASSERT_EQ(MQCreate("OTHER", 10, 0), NOERROR);
    // Skipped in the second round, as is the stderr check above, because a write here would
    // replace the miss remembered from the first arena and the test would no longer cover it.
    if (arena == 0) ConsoleWrite("still none");
    ASSERT_EQ(MQCreate(CONSOLE_QUEUE_NAME, 10, 0), NOERROR);
    MQID q = MQID_NONE;
    ASSERT_EQ(MQOpen(CONSOLE_QUEUE_NAME, MQ_OPEN_OPTIONS, &q), NOERROR);
    ConsoleWrite("to the console");
    char buf[64] = {};
    u16 len = 0;
    ASSERT_EQ(MQGet(q, buf, sizeof buf, MQ_NO_WAIT, 0, &len), NOERROR);
    // The text is built from the returned length, since the message is compared without relying on
    // a terminator.
    EXPECT_EQ(std::string(buf, len), "to the console");
    // The console goes, and the next line misses it.
    ConsoleClose();
    MQClose(q, 0);
    ConsoleWrite("gone again");
  }
  // TearDown does not close the console, so the test does it here, before the arena is destroyed.
  ConsoleClose();
}

// Records go to DATADIR/mtrack.log whole and in order, and keep landing there when the file
// is rotated away or removed between two records.
TEST_F(LogServicesTest, TrackingRecordsLandInTheFileThroughRotationAndRemoval) {
  std::ofstream(dir_ + "/quillon.ini") << "[Quillon]\n";
  ASSERT_EQ(QuillonInitProcess(dir_.c_str()), NOERROR);
  static const QStringEntry entries[] = {{100, "rcpt %s: %s"}};
  static const QStringTable table{entries, 1};
  const STRMODULE module = OSRegisterStrings(&table);
  ASSERT_NE(module, 0u);
  const std::string path = dir_ + "/" + MSGTRACK_FILE;
  // Writes one record through string 100, whose two %s take the name and "delivered". The 6 and 7
  // come back as the leading columns of the lines compared below.
  auto record = [&](const char* who) {
    const LogArg values[] = {who, "delivered"};
    return MsgTrackRecord(6, 100, module, 7, values, 2);
  };
  auto lines = [](const std::string& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    // Drops the first column, which is not compared. A line without a tab is kept whole, because
    // npos + 1 is 0, and so still fails the comparison.
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find('\t') + 1));
    return out;
  };
  using Lines = std::vector<std::string>;
  ASSERT_EQ(record("a"), NOERROR);
  ASSERT_EQ(record("b"), NOERROR);
  EXPECT_EQ(lines(path), (Lines{"6\t7\trcpt a: delivered", "6\t7\trcpt b: delivered"}));
  // On POSIX an open file follows its rename, so a writer that merely kept its descriptor would
  // put "c" into the ".1" file. The checks want it in a new file, with the old one still at two
  // lines.
  ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
  ASSERT_EQ(record("c"), NOERROR);
  EXPECT_EQ(lines(path), (Lines{"6\t7\trcpt c: delivered"}));
  EXPECT_EQ(lines(path + ".1").size(), 2u);
  // An open descriptor would also go on accepting writes to a removed file, and "d" would be lost
  // without any error.
  ASSERT_EQ(std::remove(path.c_str()), 0);
  ASSERT_EQ(record("d"), NOERROR);
  EXPECT_EQ(lines(path), (Lines{"6\t7\trcpt d: delivered"}));
  // After an explicit close the next record reopens the file and appends, leaving "d" and "e" in
  // it.
  MsgTrackClose();
  ASSERT_EQ(record("e"), NOERROR);
  EXPECT_EQ(lines(path).size(), 2u);
  // Records held and written together come out as the same whole lines, line ends inside a
  // value flattened, and follow a rotation like single ones.
  std::string held;
  const LogArg f[] = {"f", "two\nlines"};
  const LogArg g[] = {"g", "delivered"};
  // Each call appends to held. Two line ends in total show that the one inside "two\nlines" was
  // replaced and only those ending the records remain.
  ASSERT_EQ(MsgTrackFormat(&held, 6, 100, module, 7, f, 2), NOERROR);
  ASSERT_EQ(MsgTrackFormat(&held, 6, 100, module, 7, g, 2), NOERROR);
  EXPECT_EQ(std::count(held.begin(), held.end(), '\n'), 2);
  ASSERT_EQ(std::rename(path.c_str(), (path + ".2").c_str()), 0);
  ASSERT_EQ(MsgTrackWrite(held), NOERROR);
  EXPECT_EQ(lines(path), (Lines{"6\t7\trcpt f: two lines", "6\t7\trcpt g: delivered"}));
  // Writing nothing succeeds and adds no empty line.
  EXPECT_EQ(MsgTrackWrite(""), NOERROR);
  EXPECT_EQ(lines(path).size(), 2u);
  MsgTrackClose();
  OSResetStrings();
  QuillonTermProcess();
}

}  // namespace
