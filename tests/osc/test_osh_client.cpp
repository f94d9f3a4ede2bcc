// outworker's SMTP client against a scripted peer on loopback: the open (greeting, HELO or
// EHLO with ETRN), reply reading (multi-line texts, codes below 100, a reply that never ends,
// over-long lines), the reply classes of MAIL, RCPT, DATA and ".", addresses that a command
// cannot carry, and the body's dot-stuffing and line ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mta/osc/osh_smtp.h"
#include "tests/osc/osh_peer.h"

namespace {

using oshtest::Replies;
using oshtest::ScriptedPeer;

constexpr const char* kSelf = "self.kestrel.test";

// A peer that answers each command line by its verb from a table, takes DATA up to the
// final ".", and records every byte it received. "greeting" may be "endless" (a 220-
// continuation line forever).
class OshClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(nti_init(""), NOERROR);
    pp_reset_state();
    pp_state().host_name = kSelf;
    sm_reset_conn();
  }
  void TearDown() override {
    smtp_close(1);
    sm_reset_conn();
    unsetenv("SMTP_OPORT");
    nti_cleanup();
    pp_reset_state();
  }
  int Open(const ScriptedPeer& peer, u32 etrn_count = 0, std::string* errtext = nullptr,
           QSTATUS* reason = nullptr, bool ehlo = false) {
    sm_reset_conn();
    sm_conn().ehlo_wanted = ehlo;
    setenv("SMTP_OPORT", std::to_string(peer.port()).c_str(), 1);
    static const char kEtrn[2][257] = {"one.example", "two.example"};
    QSTATUS r = 0;
    char text[OSH_ERRTEXT_SIZE] = "";
    int rc = smtp_open(NULLTASKCONTEXT, OSH_LOOKUP_DNS, "127.0.0.1", etrn_count, kEtrn, &r, text);
    if (errtext != nullptr) *errtext = text;
    if (reason != nullptr) *reason = r;
    return rc;
  }
  static bool Has(const std::vector<std::string>& commands, const std::string& line) {
    for (const auto& c : commands)
      if (c == line) return true;
    return false;
  }
};

TEST_F(OshClient, TheOpenGreetsWithHeloOrWithEhloAndEtrnWhenEtrnDomainsAreSet) {
  {
    ScriptedPeer peer(Replies{});
    ASSERT_EQ(Open(peer), SMTP_OK);
    smtp_close(2);
    EXPECT_EQ(peer.Commands().front(), std::string("HELO ") + kSelf);
    EXPECT_FALSE(Has(peer.Commands(), std::string("EHLO ") + kSelf));
  }
  {
    ScriptedPeer peer(Replies{{"EHLO", "250-first\r\n250-SIZE 1000\r\n250 ETRN\r\n"}});
    ASSERT_EQ(Open(peer, 2), SMTP_EHLO);
    smtp_close(2);
    const auto commands = peer.Commands();
    EXPECT_EQ(commands.front(), std::string("EHLO ") + kSelf);
    EXPECT_TRUE(Has(commands, "ETRN @one.example"));
    EXPECT_TRUE(Has(commands, "ETRN @two.example"));
  }
}

// Asked for EHLO (for pipelining), the open notes whether the peer offers PIPELINING, and
// greets with HELO when EHLO is refused.
TEST_F(OshClient, AnOpenThatWantsEhloNotesPipeliningAndFallsBackToHelo) {
  struct Case {
    const char* what;
    const char* ehlo;
    u32 etrn_domains;
    bool wanted;  // pipelining asked for
    int result;
    bool helo_too;
    bool pipelining;
  };
  constexpr const char* kBoth = "250-peer\r\n250-ETRN\r\n250 PIPELINING\r\n";
  const Case cases[] = {
      {"offered", "250-peer\r\n250-SIZE 1000\r\n250 PIPELINING\r\n", 0, true, SMTP_OK, false,
       true},
      {"not offered", "250-peer\r\n250 SIZE 1000\r\n", 0, true, SMTP_OK, false, false},
      {"a one-line reply names no keyword", "250 PIPELINING\r\n", 0, true, SMTP_OK, false, false},
      {"EHLO refused", "502 no EHLO here\r\n", 0, true, SMTP_OK, true, false},
      {"with ETRN domains, asked for", kBoth, 1, true, SMTP_EHLO, false, true},
      {"with ETRN domains alone", kBoth, 1, false, SMTP_EHLO, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer(Replies{{"EHLO", c.ehlo}});
    ASSERT_EQ(Open(peer, c.etrn_domains, nullptr, nullptr, c.wanted), c.result);
    EXPECT_EQ(sm_conn().pipelining, c.pipelining);
    smtp_close(2);
    const auto commands = peer.Commands();
    EXPECT_EQ(commands.front(), std::string("EHLO ") + kSelf);
    EXPECT_EQ(Has(commands, std::string("HELO ") + kSelf), c.helo_too);
  }
}

// The HELO reply is the reply under test: the open succeeds only when it reads as 250.
TEST_F(OshClient, RepliesAreReadByTheirThreeDigitCodeAndJoinedWithinTheirBounds) {
  const std::string long_text(700, 'x');
  struct Case {
    const char* what;
    std::string reply;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a bare code", "250\r\n", "No reply text given"},
      {"a code change inside a reply keeps the first", "250-one\r\n251 two\r\n", "one; two"},
      {"a reply below 100 is read again", "050 early\r\n250 now\r\n", "now"},
      {"a line without three digits is not a code", "25x oops\r\n250 ok\r\n", "ok"},
      {"four digits are not a code", "2500 oops\r\n250 ok\r\n", "ok"},
      {"a bare LF ends a line", "250-a\n250 b\n", "a; b"},
      // The rest of an over-long line is dropped, never taken for the next line.
      {"an over-long line", "250-" + long_text + "\r\n250 end\r\n",
       std::string(PP_CLIENT_LINE - 4, 'x') + "; end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer({{"HELO", c.reply}});
    ASSERT_EQ(Open(peer), SMTP_OK);
    EXPECT_EQ(sm_conn().reply_code, 250);
    EXPECT_EQ(std::string(sm_conn().reply_text), c.text);
    smtp_close(2);
  }
}

// A peer that sends reply lines without end is cut off after a bounded number of lines; the
// destination is tried again later.
TEST_F(OshClient, AReplyThatNeverEndsIsCutOffAndTheOpenFailsForNow) {
  ScriptedPeer peer(Replies{{"greeting", "endless"}});
  std::string errtext;
  QSTATUS reason = 0;
  EXPECT_EQ(Open(peer, 0, &errtext, &reason), SMTP_TEMP);
  EXPECT_EQ(reason, OSH_R_NOT_RESPONDING);
  EXPECT_EQ(sm_conn().ep, NTI_NOENDPOINT);
}

// Each command's reply class: the client result, the reason, and whether the transaction
// was reset.
TEST_F(OshClient, EachReplyOfMailRcptDataAndTheFinalDotHasItsClass) {
  struct Case {
    const char* verb;
    const char* reply;
    int result;
    QSTATUS reason;
    bool reset;
  };
  const std::vector<Case> cases = {
      {"MAIL", "250 ok", SMTP_OK, 0, false},
      {"MAIL", "451 later", SMTP_TEMP, OSH_R_TEMP_REFUSAL, true},
      {"MAIL", "450 busy", SMTP_TEMP, OSH_R_MAILBOX, true},
      {"MAIL", "501 syntax", SMTP_PERM, OSH_R_BAD_SYNTAX, true},
      {"MAIL", "550 no", SMTP_PERM, OSH_R_MAILBOX, true},
      {"MAIL", "552 too big", SMTP_PERM, OSH_R_ABORTED, true},
      {"MAIL", "554 refused", SMTP_PERM, OSH_R_ABORTED, true},
      {"MAIL", "299 odd", SMTP_PROTO, OSH_R_PROTOCOL, true},
      {"RCPT", "250 ok", SMTP_OK, 0, false},
      {"RCPT", "251 forwarded", SMTP_OK, 0, false},
      {"RCPT", "452 full", SMTP_TEMP, OSH_R_TEMP_REFUSAL, false},
      {"RCPT", "552 full", SMTP_TEMP, OSH_R_TEMP_REFUSAL, false},
      {"RCPT", "455 odd", SMTP_TEMP, OSH_R_TEMP_REFUSAL, false},
      {"RCPT", "550 unknown", SMTP_PERM, OSH_R_MAILBOX, false},
      {"RCPT", "554 refused", SMTP_PERM, OSH_R_ABORTED, false},
      {"RCPT", "501 syntax", SMTP_PERM, OSH_R_BAD_SYNTAX, false},
      {"RCPT", "299 odd", SMTP_PROTO, OSH_R_BAD_CODE, true},
      {"DATA", "354 go", SMTP_OK, 0, false},
      {"DATA", "451 later", SMTP_TEMP, OSH_R_TEMP_REFUSAL, true},
      {"DATA", "554 no", SMTP_PERM, OSH_R_ABORTED, true},
      {"DATA", "500 what", SMTP_PERM, OSH_R_BAD_SYNTAX, true},
      {".", "250 stored", SMTP_OK, 0, false},
      {".", "451 later", SMTP_TEMP, OSH_R_TEMP_REFUSAL, true},
      {".", "552 too big", SMTP_PERM, OSH_R_ABORTED, true},
      {".", "554 content refused", SMTP_PERM, OSH_R_ABORTED, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + c.reply);
    ScriptedPeer peer({{c.verb, std::string(c.reply) + "\r\n"}});
    ASSERT_EQ(Open(peer), SMTP_OK);
    char message[OSH_REPLY_TEXT_SIZE + 512] = "";
    QSTATUS reason = 0;
    int rc = smtp_send_originator("a@x.test", 8, message, sizeof message, &reason);
    const std::string verb = c.verb;
    if (verb != "MAIL") {
      ASSERT_EQ(rc, SMTP_OK);
      rc = smtp_send_recipient("b@y.test", 8, message, sizeof message, &reason);
    }
    if (verb != "MAIL" && verb != "RCPT") {
      ASSERT_EQ(rc, SMTP_OK);
      rc = smtp_data_start(message, sizeof message, &reason);
    }
    if (verb == ".") {
      ASSERT_EQ(rc, SMTP_OK);
      ASSERT_EQ(smtp_send_bp_data("hi\r\n", 4, message, sizeof message, &reason), SMTP_OK);
      rc = smtp_send_enddist(message, sizeof message, &reason);
    }
    EXPECT_EQ(rc, c.result);
    if (c.reason != 0) { EXPECT_EQ(reason, c.reason); }
    if (rc != SMTP_OK) {
      EXPECT_EQ(OSHMapReplyToReason(rc) == OSH_R_PERMANENT, c.result == SMTP_PERM);
    }
    // Inside the data a QUIT would be taken for text: leave without it there.
    smtp_close(rc == SMTP_OK && verb == "DATA" ? 1 : 2);
    EXPECT_EQ(Has(peer.Commands(), "RSET"), c.reset);
  }
}

// An address with a control byte or NUL, or longer than a command allows, is never sent (or
// cut): the client refuses it for good, and the peer sees no command for it.
TEST_F(OshClient, AnAddressACommandCannotCarryIsRefusedWithoutSendingIt) {
  const std::string longest(OSH_MAX_ADDRESS - 7, 'a');  // with "@x.test"
  struct Case {
    const char* what;
    std::string address;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"plain", "b@y.test", true},
      {"the longest", longest + "@x.test", true},
      {"one too long", longest + "a@x.test", false},
      {"a CR", "b@y.test\rRCPT TO:<c@z.test>", false},
      {"an LF", "b@y.test\nDATA", false},
      {"a NUL", std::string("b@y.test\0c", 10), false},
      {"a TAB", "b\t@y.test", false},
      {"a DEL", "b\x7f@y.test", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer(Replies{});
    ASSERT_EQ(Open(peer), SMTP_OK);
    char message[OSH_REPLY_TEXT_SIZE + 512] = "";
    QSTATUS reason = 0;
    ASSERT_EQ(smtp_send_originator("a@x.test", 8, message, sizeof message, &reason), SMTP_OK);
    reason = 0;
    int rc = smtp_send_recipient(c.address.c_str(), c.address.size(), message, sizeof message,
                                 &reason);
    EXPECT_EQ(rc, c.sent ? SMTP_OK : SMTP_PERM);
    if (!c.sent) { EXPECT_EQ(reason, OSH_R_MSG_RECIPIENT); }
    reason = 0;
    EXPECT_EQ(smtp_send_originator(c.address.c_str(), c.address.size(), message, sizeof message,
                                   &reason),
              c.sent ? SMTP_OK : SMTP_PERM);
    if (!c.sent) { EXPECT_EQ(reason, OSH_R_MSG_ORIGINATOR); }
    smtp_close(2);
    int rcpts = 0;
    for (const auto& line : peer.Commands()) rcpts += line.rfind("RCPT TO:", 0) == 0 ? 1 : 0;
    EXPECT_EQ(rcpts, c.sent ? 1 : 0);
    EXPECT_EQ(peer.Received().find("c@z.test"), std::string::npos);
  }
}

// The body goes with dot-stuffing and CR LF line ends, whatever the chunk boundaries.
TEST_F(OshClient, TheBodyIsDotStuffedWithCrLfLineEndsAcrossChunks) {
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::string wire;  // what the peer holds before the final ".", with its CR LF
  };
  const std::vector<Case> cases = {
      {"a leading dot", {".first\r\nsecond\r\n"}, "..first\r\nsecond\r\n"},
      {"bare LFs", {"a\nb\n"}, "a\r\nb\r\n"},
      {"a dot after a chunk's LF", {"a\n", ".b\n"}, "a\r\n..b\r\n"},
      {"CR LF split across chunks", {"a\r", "\n.b"}, "a\r\n..b\r\n"},
      {"no line break at the end", {"last"}, "last\r\n"},
      {"a CR at the end", {"last\r"}, "last\r\n"},
      {"a lone dot line", {"x\r\n.\r\ny\r\n"}, "x\r\n..\r\ny\r\n"},
      {"more than one chunk at once", {std::string(20000, '.') + "\n."},
       "." + std::string(20000, '.') + "\r\n..\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer(Replies{});
    ASSERT_EQ(Open(peer), SMTP_OK);
    char message[OSH_REPLY_TEXT_SIZE + 512] = "";
    QSTATUS reason = 0;
    ASSERT_EQ(smtp_send_originator("a@x.test", 8, message, sizeof message, &reason), SMTP_OK);
    ASSERT_EQ(smtp_send_recipient("b@y.test", 8, message, sizeof message, &reason), SMTP_OK);
    ASSERT_EQ(smtp_data_start(message, sizeof message, &reason), SMTP_OK);
    for (const auto& chunk : c.chunks) {
      ASSERT_EQ(smtp_send_bp_data(chunk.data(), static_cast<u32>(chunk.size()), message,
                                  sizeof message, &reason),
                SMTP_OK);
    }
    ASSERT_EQ(smtp_send_enddist(message, sizeof message, &reason), SMTP_OK);
    smtp_close(2);
    EXPECT_EQ(peer.Body(), c.wire);
  }
}

}  // namespace
