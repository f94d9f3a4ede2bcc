// The SMTP server dialogue as a client sees it: one table of transcripts, each a fresh
// connection, with the replies (lines joined by "\n") every command must get.
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <netinet/tcp.h>
#include <sys/socket.h>

#include "platform/nti/nti_internal.h"
#include "platform/env/env.h"
#include "tests/isc/test_ish_fixture.h"

namespace ishtest {
namespace {

// One exchange on the open connection. With an empty send nothing is written and the loop only
// waits for what the server does next, which is how a timeout or a close is checked. With an empty
// expect no reply is read, so one that came anyway would be taken by the next step and fail there.
struct Step {
  std::string send;
  // The whole reply ("*" at its end: only the text before it); "" when none is due;
  // "<closed>": the connection ends.
  std::string expect;
};

// The steps of one transcript share a connection, so each depends on the state the earlier ones
// left: a second MAIL gets its 503 only because the first was accepted.
struct Transcript {
  const char* name;
  // Changes the handler block after the loop has put the defaults back and before the server
  // thread starts; nullptr keeps the defaults.
  std::function<void(IshTest*, ISHBLOCK*)> setup;
  std::vector<Step> steps;
};

const std::string kGreeting = std::string("220 ") + kHost + " Vantor SMTP MTA Service Ready";
// The whole reply to HELO, and also to a repeated EHLO with the same name in other letter case,
// which gets no SIZE line.
const std::string kHelloReply = std::string("250 ") + kHost;
const std::string kNotGreeted = "503 Expecting a HELO/EHLO command";
// Expected whenever no sender is in force: before MAIL, after RSET, and after a MAIL that failed
// with 451.
const std::string kNoMail = "503 You must give a MAIL command first";
// The hyphen in the fourth column of the first four lines makes Client::Reply read on; the space
// in the fifth ends the reply.
const std::string kStrict =
    "500-Syntax error, command unrecognized.\n"
    "500-The receiving SMTP MTA is set for strict SMTP compliance and has\n"
    "500-detected that the sending SMTP MTA is generating nonstandard\n"
    "500-SMTP command syntax by terminating commands with only\n"
    "500 a linefeed character. Please refer to RFC821 section 4.1.1.";
// Expected for 0x01, NUL, 0x7f and a CR inside the line. A tab in the HELO name is answered as an
// invalid domain name instead.
const std::string kControl = "501 Syntax error, control character in command";

// A transaction up to the "354".
std::vector<Step> Transaction(const std::string& from = "<s@client.test>") {
  // Needs a greeted session with no sender accepted yet, or MAIL is answered with 503. It stops
  // after DATA, so the caller's next step must be the message text.
  return {{"MAIL FROM:" + from + "\r\n", "250 OK"},
          {"RCPT TO:<r@kestrel.test>\r\n", "250 OK"},
          {"DATA\r\n", "354 Enter Mail, end by a line with only '.'"}};
}

// Puts the parts end to end in the order given, so that shared steps such as Transaction() can
// stand between literal ones.
std::vector<Step> Join(std::vector<std::vector<Step>> parts) {
  std::vector<Step> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Plays the transcripts one after another against the same handler block and the same inbound
// queue, each on a new connection. The check after the loop therefore covers the messages of all
// transcripts together.
TEST_F(IshTest, EveryCommandGetsItsReply) {
  // Larger than the limit in the two size transcripts: max_size_kb = 10 is advertised as SIZE
  // 10000, so a kilobyte counts 1000 bytes here. A declared 10000 is accepted and 10001 refused,
  // while this text of 12000 is refused only after its final dot.
  const std::string big(12000, 'b');
  const std::string helo = "HELO client.test\r\n";
  // Entries can rely on defaults but not on each other's connection. The RCPT step with a NUL
  // gives its length, 28, because a std::string built from the bare literal would stop at that
  // byte.
  const Transcript transcripts[] = {
      {"before the greeting",
       nullptr,
       {{"NOOP\r\n", kNotGreeted},
        {"MAIL FROM:<s@client.test>\r\n", kNotGreeted},
        {"RCPT TO:<r@kestrel.test>\r\n", kNotGreeted},
        {"DATA\r\n", kNotGreeted},
        {"RSET\r\n", kNotGreeted},
        {"HELP\r\n", kNotGreeted},
        {"VRFY postmaster\r\n", "502 Command implemented, but disabled"},
        {"EXPN staff\r\n", "502 Command implemented, but disabled"},
        {"TURN\r\n", "500 Command unknown or not implemented"},
        {"QUIT\r\n", "221 GoodBye"},
        {"", "<closed>"}}},
      {"greetings",
       nullptr,
       {{"HELO\r\n", "501 No Argument to HELO"},
        {"EHLO\r\n", "501 No Argument to EHLO"},
        {"EHLO client.test\r\n", std::string("250-") + kHost + "\n250 SIZE 0"},
        {"EHLO CLIENT.test\r\n", kHelloReply},
        {"HELO other.test\r\n",
         "500 Session already established. The domain name [other.test] passed in with HELO "
         "will be ignored. The current domain name of sending SMTP is [client.test]."},
        {"NOOP\r\n", "250 OK"},
        {"quit\r\n", "221 GoodBye"},
        {"", "<closed>"}}},
      {"out of order and bad syntax",
       nullptr,
       {{helo, kHelloReply},
        {"MAIL\r\n", "501 No Argument to supplied"},
        {"MAIL FROM :<s@client.test>\r\n", "501 No sender named"},
        {"MAIL TO:<s@client.test>\r\n", "501 No sender named"},
        {"RCPT TO:<r@kestrel.test>\r\n", kNoMail},
        {"DATA\r\n", kNoMail},
        {"MAIL FROM:<>\r\n", "250 OK"},
        {"MAIL FROM:<s@client.test>\r\n", "503 MAIL command already accepted"},
        {"DATA\r\n", "503 No recipients have been specified."},
        {"RCPT\r\n", "501 No recipient named."},
        {"RCPT FROM:<r@kestrel.test>\r\n", "501 No recipient named."},
        {"RCPT TO:<>\r\n", "501 No recipient named."},
        {"RSET\r\n", "250 OK"},
        {"RCPT TO:<r@kestrel.test>\r\n", kNoMail},
        {"MAIL FROM:<" + std::string(256, 'a') + "@client.test>\r\n", "501 Address too long"}}},
      {"help",
       nullptr,
       {{helo, kHelloReply},
        {"HELP\r\n",
         "214-The following commands are accepted:\n214 data helo help mail noop quit rcpt rset"},
        {"HELP MAIL\r\n", "214 The mail command is used to initiate a mail transaction."},
        {"help quit\r\n",
         "214 The quit command specifies that the receiver must send an OK reply and then close "
         "the transmission channel."},
        {"HELP EHLO\r\n",
         "214 Sorry...the specified help argument is not recognized. Just enter <help> with no "
         "arguments for the list of supported commands."}}},
      {"size after EHLO", [](IshTest*, ISHBLOCK* b) { b->max_size_kb = 10; },
       Join({{{"EHLO client.test\r\n", std::string("250-") + kHost + "\n250 SIZE 10000"},
              {"MAIL FROM:<s@client.test> SIZE=10001\r\n",
               "552 message exceeds fixed maximum message size: s@client.test"},
              {"MAIL FROM:<s@client.test> BODY=8BITMIME\r\n", "501 Bad Parameter"},
              {"MAIL FROM:<s@client.test> \r\n", "501 Bad Parameter"},
              {"MAIL FROM:<s@client.test> SIZE=10000\r\n", "250 OK"},
              {"RCPT TO:<r@kestrel.test>\r\n", "250 OK"},
              {"DATA\r\n", "354 Enter Mail, end by a line with only '.'"},
              {big + "\r\n.\r\n", "552 message exceeds fixed maximum message size"},
              {"MAIL FROM:<s@client.test>\r\n", "250 OK"}}})},
      {"size after HELO", [](IshTest*, ISHBLOCK* b) { b->max_size_kb = 10; },
       Join({{{helo, kHelloReply},
              {"MAIL FROM:<s@client.test> SIZE=99999 BODY=x\r\n", "250 OK"},
              {"RCPT TO:<r@kestrel.test>\r\n", "250 OK"},
              {"DATA\r\n", "354 Enter Mail, end by a line with only '.'"},
              {big + "\r\n.\r\n", "552 message exceeds fixed maximum message size"}}})},
      {"denied client address",
       [](IshTest* t, ISHBLOCK* b) {
         // The address is the one the loopback client connects from, so the greeting is refused
         // although client.test does not match the listed name.
         b->denied = t->Denied({{"blocked.test", "127.0.0.1"}});
       },
       {{helo, "501 Denied domain name"}, {"EHLO client.test\r\n", "501 Denied domain name"}}},
      {"denied sender domain",
       [](IshTest* t, ISHBLOCK* b) {
         // The match is on the second entry, so the check has to go past the head of the chain. It
         // ignores letter case but takes the whole domain: DENIED.Test is refused and
         // sub.denied.test accepted.
         b->denied = t->Denied({{"other.test", ""}, {"denied.test", ""}});
       },
       {{helo, kHelloReply},
        {"MAIL FROM:<x@DENIED.Test>\r\n", "501 Denied domain name"},
        {"MAIL FROM:<x@sub.denied.test>\r\n", "250 OK"}}},
      {"HELO check",
       [](IshTest*, ISHBLOCK* b) { b->helo_check = 1; },
       {{"VRFY postmaster\r\n", kNotGreeted},
        {"HELO 10.1.2.3\r\n", "501 Invalid domain name"},
        {"HELO localhost\r\n", kHelloReply}}},
      {"strict line syntax",
       [](IshTest*, ISHBLOCK* b) { b->strict821 = 1; },
       {{"HELO client.test\n", kStrict}, {"", "<closed>"}}},
      {"bare line feeds tolerated",
       nullptr,
       {{"HELO client.test\n", kHelloReply}, {"NOOP\n", "250 OK"}}},
      {"control bytes in client text",
       nullptr,
       {{"HELO client\ttest\r\n", "501 Invalid domain name"},
        {std::string("HELO client\x01test\r\n"), kControl},
        {"HELO client\rtest\r\n", kControl},
        {helo, kHelloReply},
        {"MAIL FROM:<s\r@client.test>\r\n", kControl},
        {"MAIL FROM:<s@client.test>\r\n", "250 OK"},
        {std::string("RCPT TO:<r\0x@kestrel.test>\r\n", 28), kControl},
        {"RCPT TO:<r\x7f@kestrel.test>\r\n", kControl}}},
      {"over-long command line",
       nullptr,
       {{helo, kHelloReply},
        {"NOOP " + std::string(9000, 'x') + " MAIL FROM:<s@client.test>\r\n", "500 Line too long"},
        {"NOOP\r\n", "250 OK"}}},
      {"data ends only at CR LF . CR LF", nullptr,
       Join({{{helo, kHelloReply}},
             Transaction(),
             {{"one\n.\ntwo\n.\r\n" + std::string(8192, 'x') + ".\r\nMAIL FROM:<x@evil.test>\r\n",
               ""},
              {".\r\n", "250 Message received OK."},
              {"NOOP\r\n", "250 OK"}}})},
      {"recipients per message",
       [](IshTest*, ISHBLOCK* b) { b->max_rcpts = 2; },
       {{helo, kHelloReply},
        {"MAIL FROM:<s@client.test>\r\n", "250 OK"},
        {"RCPT TO:<a@kestrel.test>\r\n", "250 OK"},
        {"RCPT TO:<b@kestrel.test>\r\n", "250 OK"},
        {"RCPT TO:<c@kestrel.test>\r\n", "452 Too many recipients"},
        {"RSET\r\n", "250 OK"},
        {"MAIL FROM:<s@client.test>\r\n", "250 OK"},
        {"RCPT TO:<c@kestrel.test>\r\n", "250 OK"}}},
      {"queue unavailable",
       [](IshTest*, ISHBLOCK* b) { b->queue.hDB = QDB_NONE; },
       {{helo, kHelloReply},
        {"MAIL FROM:<s@client.test>\r\n",
         "451 Temporary error: WQInbCreateMessage() returned error=*"},
        {"RCPT TO:<r@kestrel.test>\r\n", kNoMail}}},
      {"session time",
       [](IshTest*, ISHBLOCK* b) { b->session_secs = 1; },
       {{helo, kHelloReply},
        {"", std::string("421 ") + kHost + " Session time limit exceeded, closing connection"},
        {"", "<closed>"}}},
      // Last: the switches stay set for the transcripts after it until the loop ends.
      {"VRFY and EXPN switched on",
       [](IshTest*, ISHBLOCK*) {
         // With both switches on, the EHLO reply gains a line for EXPN but none for VRFY, and both
         // commands complain of a missing argument instead of answering 502.
         EnvSetString("KESTREL_VRFY", "1");
         EnvSetString("KESTREL_EXPN", "1");
       },
       {{"EHLO client.test\r\n", std::string("250-") + kHost + "\n250-SIZE 0\n250 EXPN"},
        {"VRFY\r\n", "501 No argument in VRFY command received"},
        {"EXPN\r\n", "501 No argument in EXPN command received"}}},
  };
  for (const Transcript& t : transcripts) {
    SCOPED_TRACE(t.name);
    ISHBLOCK* b = b_.get();
    // The block is reused, so every field that a setup may change is put back here. A new
    // transcript that changes another field needs a line here too, or the change leaks into those
    // after it.
    b->max_size_kb = 0;
    b->strict821 = 0;
    b->helo_check = 0;
    b->denied = MEMID_NONE;
    b->max_rcpts = ISH_DEFAULT_MAX_RCPTS;
    b->session_secs = ISH_DEFAULT_SESSION_SECS;
    // Copies the whole queue handle back, which also undoes the QDB_NONE that the "queue
    // unavailable" transcript puts into it.
    b->queue = in_;
    // Must come after the defaults, which would overwrite it, and before Start(), whose thread
    // begins to use the block at once.
    if (t.setup) t.setup(this, b);
    std::unique_ptr<Client> c = Start();
    // The greeting has to be read first, or each step would be compared with the reply before its
    // own. Even a denied client gets it; the refusal comes at HELO or EHLO.
    EXPECT_EQ(c->Reply(), kGreeting);
    for (const Step& step : t.steps) {
      if (!step.send.empty()) c->Send(step.send);
      if (step.expect == "<closed>") {
        // Closed() fails if unread bytes are left, so this also shows that nothing followed the
        // last reply.
        EXPECT_TRUE(c->Closed()) << step.send;
      } else if (!step.expect.empty() && step.expect.back() == '*') {
        // A reply that ends in a platform status: its fixed part.
        const std::string head = step.expect.substr(0, step.expect.size() - 1);
        // For example "error=*" accepts any text after "error=". A reply shorter than the fixed
        // part is simply unequal, since substr stops at its end.
        EXPECT_EQ(c->Reply().substr(0, head.size()), head) << step.send;
      } else if (!step.expect.empty()) {
        // The sent text is cut to 80 characters in the failure message because some steps send
        // thousands of bytes.
        EXPECT_EQ(c->Reply(), step.expect) << step.send.substr(0, 80);
      }
    }
    // Closing comes before Finish(): in a transcript without QUIT the server thread still waits
    // for a command, and joining it would wait as well.
    c->Close();
    Finish();
    // Only after the join, when the thread no longer uses the block; some transcripts end in the
    // middle of a message.
    ISHDiscardMessage(b);
  }
  // The reset at the top of the loop does not cover the environment. This stands before the
  // assertions below because a failing ASSERT leaves the function.
  EnvSetString("KESTREL_VRFY", "");
  EnvSetString("KESTREL_EXPN", "");
  // Only the one message that ended properly was stored, with the text that came before.
  std::vector<QDBNoteId> stored = wqtest::Select(in_, "WQMsgStatus = 6");
  ASSERT_EQ(stored.size(), 1u);
  std::string body = wqtest::ReadMessage(in_, stored[0], 65536)[WQ_BODY];
  // Neither early dot line ended the message: the first lies between bare LFs, the second has a
  // bare LF before it. Both lost their dot and became empty lines, and bare LFs became CR LF. The
  // dot after the 8192 x's does not start a line, so it stays, and the MAIL line after it is text,
  // not a command.
  const std::string text =
      "one\r\n\r\ntwo\r\n\r\n" + std::string(8192, 'x') + ".\r\nMAIL FROM:<x@evil.test>\r\n";
  // The body must be strictly longer, as other text precedes the client's; it also keeps the
  // subtraction below from wrapping.
  ASSERT_GT(body.size(), text.size());
  EXPECT_EQ(body.substr(body.size() - text.size()), text);
}

// Each reply, the multi-line ones too, goes out in one write on a connection that sends at
// once: a reply in pieces waits for the client's delayed acknowledgement of each piece.
TEST_F(IshTest, EveryReplyGoesOutInOneWrite) {
  const struct {
    const char* name;
    bool strict;
    std::vector<Step> steps;
  } cases[] = {
      {"an EHLO session of several messages", false,
       Join({{{"EHLO client.test\r\n", std::string("250-") + kHost + "\n250 SIZE 0"}},
             Transaction(), {{"one\r\n.\r\n", "250 Message received OK."}},
             Transaction(), {{"two\r\n.\r\n", "250 Message received OK."}},
             {{"HELP\r\n", "214-The following commands are accepted:\n"
                            "214 data helo help mail noop quit rcpt rset"},
              {"QUIT\r\n", "221 GoodBye"}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    b_->strict821 = c.strict ? 1 : 0;
    b_->queue = in_;
    std::unique_ptr<Client> client = Start();
    EXPECT_EQ(client->Reply(), kGreeting);
    // Read only after the greeting has arrived, since the session is opened on the server thread.
    const NTIEP ep = b_->s.ep;
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    // If this assertion leaves the test, the client's destructor closes the connection, so
    // TearDown can still join the thread.
    ASSERT_EQ(getsockopt(nti::EndpointFd(ep), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_NE(nodelay, 0);
    for (const Step& step : c.steps) {
      // Taken before the command goes out, so the difference after the reply counts the writes for
      // this step alone.
      const u32 before = nti::EndpointSends(ep);
      client->Send(step.send);
      EXPECT_EQ(client->Reply(), step.expect) << step.send.substr(0, 40);
      // After QUIT the handler closes the endpoint, and its count goes with it.
      if (step.send == "QUIT\r\n") continue;
      EXPECT_EQ(nti::EndpointSends(ep) - before, 1u) << step.send.substr(0, 40);
    }
    client->Close();
    Finish();
    ISHDiscardMessage(b_.get());
  }
  b_->strict821 = 0;
}

}  // namespace
}  // namespace ishtest
