// Safe-store: what a session leaves in smtpibwq.qdb, and what it tells the log and indispatch.
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtaipc.h"
#include "platform/env/env.h"
#include "tests/isc/test_ish_fixture.h"

namespace ishtest {
namespace {

// One message as read back from the queue. An empty from stands for the null sender, but it is
// also what remains when the From item cannot be read; posted only records that the posted date
// item holds something, not its value.
struct Stored {
  std::string from;
  std::string id;
  std::vector<std::string> recipients;
  std::string body;
  bool posted = false;
};

// Reads the whole queue back in list order. The checks inside are EXPECT, because a gtest ASSERT
// cannot be used in a function that returns a value; a failed call therefore marks the test as
// failed and the loop goes on. Each message is closed before the next one is opened, and the list
// is freed last.
std::vector<Stored> StoredMessages(const WQQUEUE& q) {
  std::vector<Stored> all;
  WQMSGLIST list{};
  u16 count = 0;
  EXPECT_EQ(WQInbCreateMessageList(&q, &list, &count), NOERROR);
  for (u16 i = 0; i < count; ++i) {
    WQMSG msg{};
    EXPECT_EQ(WQInbOpenMessage(&list, i, &msg), NOERROR);
    Stored s;
    char from[512] = "";
    u32 len = 0;
    if (WQInbGetFromItem(&msg, from, sizeof from, &len) == NOERROR) s.from.assign(from, len);
    s.id = WQInbGetMsgIDStr(&msg, nullptr);
    // Only recipients still in state 6 are offered: every stored one must be.
    for (u16 r = 0; r < WQGetRecipientCount(&msg, nullptr); ++r) {
      const char* text = nullptr;
      u16 tlen = 0;
      EXPECT_EQ(WQInbGetMessageRecipient(&msg, r, &text, &tlen), NOERROR);
      s.recipients.emplace_back(text, tlen);
    }
    // The count kept in the message's state must agree with the number of recipients that could be
    // read one by one.
    EXPECT_EQ(static_cast<std::size_t>(wqtest::Got(msg.Info.State.wRecipients)),
              s.recipients.size());
    EXPECT_EQ(wqtest::Got(msg.Info.State.wOriginator), WQ_ORIGINATOR_SMTP);
    s.body = wqtest::ReadStream(&msg, WQ_BODY, 4096);
    s.posted = !wqtest::ItemData(q, msg.Info.State.NoteID, WQPostedDate).empty();
    EXPECT_EQ(wqtest::NoteStatus(q, msg.Info.State.NoteID), 6);
    WQSCloseMsg(&msg);
    all.push_back(s);
  }
  WQInbFreeMessageList(&list);
  return all;
}

// Runs four transactions over one connection: two complete messages, one reset and one cut off in
// DATA. Afterwards the queue, the console, the reports to the parent and the tracking log must
// each show just the first two.
TEST_F(IshTest, MessagesAreStoredWithTheirEnvelopeReceivedLineAndExactText) {
  // Puts an idle converter into the context before the session starts. The state decides whether a
  // stored message is announced, so the first message, stored while it is 0, accounts for the
  // single report expected at the end.
  i32 inxlat = InsertTestChild(g_, 2, "inxlat", MTA_FIRST_CTX);
  MTASetTaskBusyState(inxlat, 0);
  std::string filler;
  // The lines are numbered so that a block lost, repeated or swapped on the way to the database
  // shows up in the comparison.
  for (int i = 0; filler.size() < 20000; ++i)
    filler += "line " + std::to_string(i) + " of the text\r\n";
  // What the client sends after DATA, and what must be stored after the Received line.
  const std::string sent = "Subject: test\r\n\r\n..leading dot\r\nbare line feed\n" +
                           std::string(8192, 'x') + "..not a line start\r\n...two dots\r\n" +
                           std::string(8190, 'y') + ".\r\n" + filler + ".\r\n";
  // The same text as stored: dots at line starts are undone, the bare line feed has become CR LF,
  // and the closing ".\r\n" is gone while the last filler line keeps its own line end.
  const std::string text = "Subject: test\r\n\r\n.leading dot\r\nbare line feed\r\n" +
                           std::string(8192, 'x') + "..not a line start\r\n..two dots\r\n" +
                           std::string(8190, 'y') + ".\r\n" + filler;
  std::unique_ptr<Client> c = Start();
  c->Reply();
  // The recipients are named in the order c, a, b so that a store which sorted them would be
  // noticed. A null expectation means the reply is read, to keep step with the server, but not
  // compared.
  const char* first[][2] = {{"EHLO client.test\r\n", nullptr},
                            {"MAIL FROM:<s@client.test> SIZE=100 AUTH=<>\r\n", "250 OK"},
                            {"RCPT TO:<c@kestrel.test>\r\n", "250 OK"},
                            {"RCPT TO:<a@kestrel.test>\r\n", "250 OK"},
                            {"RCPT TO:<b@kestrel.test>\r\n", "250 OK"},
                            {"DATA\r\n", "354 Enter Mail, end by a line with only '.'"}};
  for (const auto& step : first) {
    c->Send(step[0]);
    std::string reply = c->Reply();
    if (step[1] != nullptr) {
      EXPECT_EQ(reply, step[1]) << step[0];
    }
  }
  c->Send(sent);
  EXPECT_EQ(c->Reply(), "250 Message received OK.");
  // The converter is busy now: the second message is stored without a notice.
  MTASetTaskBusyState(inxlat, 1);
  const char* second[][2] = {{"MAIL FROM:<>\r\n", "250 OK"},
                             {"RCPT TO:<d@kestrel.test>\r\n", "250 OK"},
                             {"DATA\r\n", "354 Enter Mail, end by a line with only '.'"},
                             {"hi\r\n.\r\n", "250 Message received OK."},
                             // Neither a reset transaction nor one cut off is stored.
                             {"MAIL FROM:<s@client.test>\r\n", "250 OK"},
                             {"RCPT TO:<e@kestrel.test>\r\n", "250 OK"},
                             {"RSET\r\n", "250 OK"},
                             {"MAIL FROM:<s@client.test>\r\n", "250 OK"},
                             {"RCPT TO:<f@kestrel.test>\r\n", "250 OK"},
                             {"DATA\r\n", "354 Enter Mail, end by a line with only '.'"}};
  for (const auto& step : second) {
    c->Send(step[0]);
    EXPECT_EQ(c->Reply(), step[1]) << step[0];
  }
  // No line with a single dot follows, so closing the connection here breaks the message off in
  // mid-DATA.
  c->Send(filler + filler);
  c->Close();
  // The session still has to end with ISH_OK, although its last message was broken off.
  EXPECT_EQ(Finish(), ISH_OK);

  std::vector<Stored> got = StoredMessages(in_);
  // This must be an ASSERT, since the lines below index got[0] and got[1].
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].from, "s@client.test");
  EXPECT_EQ(got[0].recipients,
            (std::vector<std::string>{"c@kestrel.test", "a@kestrel.test", "b@kestrel.test"}));
  EXPECT_EQ(got[1].from, "");
  EXPECT_EQ(got[1].recipients, std::vector<std::string>{"d@kestrel.test"});
  // Group 1 captures the id, which is compared with the message's own id below. The pattern
  // includes the closing CR LF and is matched against the whole line, so nothing may follow the
  // time zone.
  const std::regex received(
      "Received: from client\\.test \\(\\[127\\.0\\.0\\.1\\]\\) by mx\\.kestrel\\.test "
      "\\(Kestrel [^()]*\\) with SMTP id ([0-9A-F]{8}\\.[0-9A-F]{8}); "
      "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{1,2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} "
      "[+-][0-9]{4}\r\n");
  const std::string texts[] = {text, "hi\r\n"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const std::string& body = got[i].body;
    std::size_t eol = body.find("\r\n");
    ASSERT_NE(eol, std::string::npos);
    std::smatch m;
    // The match results point into this string, so it has to be a named variable that lives as
    // long as m is read.
    const std::string line = body.substr(0, eol + 2);
    ASSERT_TRUE(std::regex_match(line, m, received)) << line;
    EXPECT_EQ(m[1].str(), got[i].id);
    EXPECT_EQ(body.substr(eol + 2), texts[i]);
    EXPECT_TRUE(got[i].posted);
  }
  EXPECT_NE(got[0].id, got[1].id);

  int safe_stored = 0;
  const std::string logged =
      std::string("Inbound message from [") + slot_.peer_host + "] has been safe-stored.";
  for (const std::string& line : Console()) safe_stored += line.find(logged) != std::string::npos;
  EXPECT_EQ(safe_stored, 2);
  // Exactly one report for two messages: the second was stored while the converter was marked
  // busy.
  EXPECT_EQ(Reports(), std::vector<u32>{QCMD_INB_PENDING & QCMD_MASK});

  // One tracking record per stored message: same host, its id, originator and stored size.
  std::vector<std::string> records;
  std::ifstream track(g_.dir + "/mtrack.log");
  for (std::string line; std::getline(track, line);) records.push_back(line);
  ASSERT_EQ(records.size(), 2u);
  const char* senders[] = {"s@client.test", ""};
  for (int i = 0; i < 2; ++i) {
    // The size is that of the stored body with its Received line, so for the second message it is
    // the length of that line plus 4 for "hi\r\n". Its null sender leaves "<>" in the record.
    const std::string want = std::string("KESTREL: <") + slot_.peer_host + "> " + got[i].id + "<" +
                             got[i].id + "><" + senders[i] + ">  <0><" +
                             std::to_string(got[i].body.size()) + ">";
    EXPECT_NE(records[i].find(want), std::string::npos) << records[i] << "\n" << want;
  }
}

TEST_F(IshTest, TheSettingsAreReadFromTheIniAndTheConfiguration) {
  MTACFDATA& cf = g_.global->cfdata;
  std::snprintf(cf.SMTPFullHostDomain, sizeof cf.SMTPFullHostDomain, "%s", "first.kestrel.test");
  cf.helo_domain_verify = 1;
  cf.denied_domain_list = 77;
  // Each row gives the four settings as text and then the values expected from them. "Yes", "true"
  // and "1" switch the strict syntax on. A recipient limit or session time that is empty, zero,
  // negative or no number falls back to its default, whereas an empty or zero size stays 0.
  const struct {
    const char* strict;
    const char* rcpts;
    const char* secs;
    const char* size;
    u32 want_strict;
    u32 want_rcpts;
    u32 want_secs;
    u32 want_size;
  } cases[] = {
      {"", "", "", "", 0, ISH_DEFAULT_MAX_RCPTS, ISH_DEFAULT_SESSION_SECS, 0},
      {"Yes", "5", "60", "2048", 1, 5, 60, 2048},
      {"true", "0", "-3", "0", 1, ISH_DEFAULT_MAX_RCPTS, ISH_DEFAULT_SESSION_SECS, 0},
      {"1", "abc", "10", "7", 1, ISH_DEFAULT_MAX_RCPTS, 10, 7},
      {"no", "100", "", "", 0, 100, ISH_DEFAULT_SESSION_SECS, 0},
  };
  // One block serves all rows without being cleared, so a field that a call failed to set would
  // show the previous row's value: the 10 seconds of the fourth row must be back at the default in
  // the fifth.
  ISHBLOCK b;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.strict) + "/" + c.rcpts + "/" + c.secs + "/" + c.size);
    EnvSetString("KESTREL_STRICT_821LINE_SYNTAX", c.strict);
    EnvSetString("KESTREL_MAX_RCPTS", c.rcpts);
    EnvSetString("KESTREL_SESSION_SECS", c.secs);
    EnvSetString("ESMTPMaxInbMsgSize", c.size);
    ISHGetConfigData(&b, MTA_FIRST_CTX, 1);
    EXPECT_EQ(b.strict821, c.want_strict);
    EXPECT_EQ(b.max_rcpts, c.want_rcpts);
    EXPECT_EQ(b.session_secs, c.want_secs);
    EXPECT_EQ(b.max_size_kb, c.want_size);
    EXPECT_EQ(b.helo_check, 1u);
    EXPECT_EQ(b.denied, 77u);
    EXPECT_STREQ(b.pd.host_name, "first.kestrel.test");
  }
  // A refresh keeps the host name of the start.
  std::snprintf(cf.SMTPFullHostDomain, sizeof cf.SMTPFullHostDomain, "%s", "second.kestrel.test");
  cf.denied_domain_list = 0;
  // Called with 2 instead of 1, the function reads the settings again but leaves the host name
  // alone. Both configuration fields were changed above, and only the denied list may follow.
  ISHGetConfigData(&b, MTA_FIRST_CTX, 2);
  EXPECT_STREQ(b.pd.host_name, "first.kestrel.test");
  EXPECT_EQ(b.denied, 0u);
}

}  // namespace
}  // namespace ishtest
