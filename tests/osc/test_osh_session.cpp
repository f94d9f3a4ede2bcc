// The delivery session over a real domain index and outbound queue in this process, against
// the scripted peer on loopback: what each recipient's stored record and each message's
// status become once outdispatch's merge has taken the session's outcomes, and what the
// peer received.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "mta/osc/osh.h"
#include "tests/osc/osc_index_fixture.h"
#include "tests/osc/osh_peer.h"

namespace {

using oshtest::Replies;
using oshtest::ScriptedPeer;
using osctest::Stored;
using wqtest::NoteStatus;

constexpr const char* kSelf = "self.kestrel.test";
constexpr const char* kHop = "127.0.0.1";  // the destination: a literal, so no lookup

struct Want {
  u32 state;
  u32 reason;  // 0: any
};

class OshSession : public osctest::IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    if (HasFatalFailure()) return;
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
    IndexTest::TearDown();
  }

  // Hands the due domain to a session as outdispatch would and runs it; the session result.
  int Deliver(u16 port, const std::string& hop = kHop, bool pipelining = false) {
    setenv("SMTP_OPORT", std::to_string(port).c_str(), 1);
    sm_reset_conn();
    session_ = NewSession();
    session_->pipelining_wanted = pipelining;
    return Run(hop);
  }
  std::unique_ptr<OSHSESSION> NewSession() {
    auto s = std::make_unique<OSHSESSION>();
    s->queue = out_;
    s->retry_interval = 10;
    s->lookup_mode = OSH_LOOKUP_DNS;
    s->mtrk = &mtrk_;
    return s;
  }
  // The next job of the same session (a connection it kept stays), then the merge.
  int Run(const std::string& hop) {
    slot_ = OSCSLOT{};
    std::snprintf(slot_.domain, sizeof slot_.domain, "%s", hop.c_str());
    slot_.msglist_handle = Choose();
    EXPECT_NE(slot_.msglist_handle, MEMID_NONE);
    session_->slot = &slot_;
    const int rc = OSHSendMail(session_.get(), NULLTASKCONTEXT);
    EXPECT_EQ(session_->flags & (OSH_FLAG_LIST_OPEN | OSH_FLAG_MSG_OPEN | OSH_FLAG_CONNECTED), 0u);
    Update();  // the merge
    return rc;
  }
  std::vector<std::string> Tracked() {
    std::vector<std::string> lines;
    std::ifstream in(g_.dir + "/mtrack.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  static std::string Recip(int message, int i) {
    return "m" + std::to_string(message) + "r" + std::to_string(i) + "@d.test";
  }

  std::unique_ptr<OSHSESSION> session_;
  OSHMTRK mtrk_{};
};

// One table: the messages (recipient counts), the peer's replies, and what every recipient
// of every message is stored as after the merge.
TEST_F(OshSession, EachRecipientEndsAsThePeerAnsweredIt) {
  struct Case {
    const char* what;
    std::vector<int> messages;  // recipients per message
    Replies replies;
    std::vector<std::vector<Want>> want;  // per message, per recipient
    std::vector<long> status;             // per message, after the merge
    int delivered;                        // messages the peer took
  };
  constexpr u32 kSent = WQ_RECIP_SENT, kRetry = WQ_RECIP_RETRY, kFailed = WQ_RECIP_FAILED;
  constexpr long kDone = WQ_STATUS_OUTB_DELIVERED, kHeld = WQ_STATUS_OUTB_HELD,
                 kPartly = WQ_STATUS_OUTB_LOAD_FAILED;
  const std::vector<Case> cases = {
      {"every message goes through", {1, 2, 1}, {},
       {{{kSent, 0}}, {{kSent, 0}, {kSent, 0}}, {{kSent, 0}}}, {kDone, kDone, kDone}, 3},
      {"452 to one recipient retries it alone", {2}, {{"RCPT m0r1@d.test", "452 full\r\n"}},
       {{{kSent, 0}, {kRetry, OSH_R_TEMP_REFUSAL}}}, {kHeld}, 1},
      {"552 to a recipient is taken as 452", {2}, {{"RCPT m0r0@d.test", "552 full\r\n"}},
       {{{kRetry, OSH_R_TEMP_REFUSAL}, {kSent, 0}}}, {kHeld}, 1},
      {"550 to one recipient fails it alone", {2}, {{"RCPT m0r0@d.test", "550 unknown\r\n"}},
       {{{kFailed, OSH_R_MAILBOX}, {kSent, 0}}}, {kPartly}, 1},
      {"a 550 and a 452 amid the recipients each reach their own",
       {4},
       {{"RCPT m0r1@d.test", "550 unknown\r\n"}, {"RCPT m0r2@d.test", "452 full\r\n"}},
       {{{kSent, 0}, {kFailed, OSH_R_MAILBOX}, {kRetry, OSH_R_TEMP_REFUSAL}, {kSent, 0}}},
       {kHeld},
       1},
      {"no recipient accepted: the next message still goes", {1, 1},
       {{"RCPT m0r0@d.test", "550 unknown\r\n"}},
       {{{kFailed, OSH_R_MAILBOX}}, {{kSent, 0}}}, {kPartly, kDone}, 1},
      {"554 to the final dot fails that message only", {1, 1}, {{".1", "554 refused\r\n"}},
       {{{kFailed, OSH_R_ABORTED}}, {{kSent, 0}}}, {kPartly, kDone}, 2},
      {"451 to the final dot retries the rest of the list", {1, 1}, {{".1", "451 later\r\n"}},
       {{{kRetry, OSH_R_TEMP_REFUSAL}}, {{kRetry, OSH_R_TEMP_REFUSAL}}}, {kHeld, kHeld}, 1},
      {"501 to MAIL fails the rest of the list", {1, 1}, {{"MAIL", "501 syntax\r\n"}},
       {{{kFailed, OSH_R_BAD_SYNTAX}}, {{kFailed, OSH_R_BAD_SYNTAX}}}, {kPartly, kPartly}, 0},
      {"550 to MAIL fails that message only", {1}, {{"MAIL", "550 sender refused\r\n"}},
       {{{kFailed, OSH_R_MAILBOX}}}, {kPartly}, 0},
      {"554 to DATA fails that message only", {1}, {{"DATA", "554 no\r\n"}},
       {{{kFailed, OSH_R_ABORTED}}}, {kPartly}, 0},
      // The connection ends after the second message's data: the first keeps its outcome,
      // the second and third are retried, none is claimed as sent.
      {"a dropped connection retries what was not taken", {1, 1, 1}, {{".2", "drop"}},
       {{{kSent, 0}}, {{kRetry, OSH_R_NO_REPLY}}, {{kRetry, 0}}}, {kDone, kHeld, kHeld}, 2},
  };
  // Each case runs one command at a time and pipelined (RFC 2920: the peer offers it, and
  // each message's MAIL, RCPTs and DATA go in one write): the outcomes are the same.
  // Each run has a destination of its own (127.0.0.10, .11, ...), so that what an earlier
  // one left waiting for its retry time never mixes in.
  int index = 0;
  for (const bool pipelined : {false, true})
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + (pipelined ? ", pipelined" : ""));
    const std::string hop = "127.0.0." + std::to_string(10 + index++);
    // The index hands out the newest message first: put them last to first, so that message
    // m is the m-th sent.
    std::vector<QDBNoteId> ids(c.messages.size());
    for (std::size_t m = c.messages.size(); m-- > 0;) {
      std::vector<osctest::Recip> recips;
      for (int i = 0; i < c.messages[m]; ++i)
        recips.push_back({Recip(static_cast<int>(m), i), hop});
      ids[m] = Put(recips, 3, "Body of message " + std::to_string(m) + "\r\n");
    }
    ASSERT_EQ(Update(), WQ_NEW_MESSAGES);
    Replies replies = c.replies;
    if (pipelined) replies["EHLO"] = "250-peer\r\n250-SIZE 1000000\r\n250 PIPELINING\r\n";
    ScriptedPeer peer(replies, hop.c_str());
    Deliver(peer.port(), hop, pipelined);
    for (std::size_t m = 0; m < ids.size(); ++m) {
      SCOPED_TRACE("message " + std::to_string(m));
      const std::vector<Stored> stored = StoredRecips(ids[m]);
      ASSERT_EQ(stored.size(), c.want[m].size());
      for (std::size_t i = 0; i < stored.size(); ++i) {
        EXPECT_EQ(stored[i].state, c.want[m][i].state) << "recipient " << i;
        if (c.want[m][i].reason != 0) {
          EXPECT_EQ(stored[i].reason, c.want[m][i].reason) << "recipient " << i;
        }
      }
      EXPECT_EQ(NoteStatus(out_, ids[m]), c.status[m]);
    }
    EXPECT_EQ(static_cast<int>(peer.Bodies().size()), c.delivered);
    EXPECT_EQ(peer.GroupedEnvelopes() > 0, pipelined);
    // Nothing is left held for a later handler.
    for (auto* d : Domains()) EXPECT_EQ(WQDRecGetLock(d), 0u);
  }
}

// outdispatch dies after a session's 250s and before its merge (the handler ends with it):
// the next outdispatch builds its index from the queue and the handlers' journals alone. What
// the peer took must be there already, so that the new index sends only what the peer did
// not take. The session keeps it in its journal (a power cut may have left a torn record at
// the journal's end), or, without one, in the queue itself.
TEST_F(OshSession, WhatThePeerTookIsNotSentAgainWhenOutdispatchDiesBeforeItsMerge) {
  struct Case {
    const char* what;
    std::vector<int> messages;  // recipients per message
    Replies replies;            // of the first peer
    std::vector<long> status;   // per message, once the new index is loaded
    std::vector<std::string> sent_again;  // RCPTs the second peer gets, in order
  };
  constexpr long kDone = WQ_STATUS_OUTB_DELIVERED, kHeld = WQ_STATUS_OUTB_HELD;
  const std::vector<Case> cases = {
      {"every message went through", {1, 2, 1}, {}, {kDone, kDone, kDone}, {}},
      {"one recipient of two was refused for now", {2}, {{"RCPT m0r1@d.test", "452 full\r\n"}},
       {kHeld}, {"RCPT TO:<m0r1@d.test>"}},
      {"the connection dropped at the second message's end", {1, 1, 1}, {{".2", "drop"}},
       {kDone, kHeld, kHeld}, {"RCPT TO:<m1r0@d.test>", "RCPT TO:<m2r0@d.test>"}},
  };
  int index = 0;
  const std::string journal = g_.dir + "/outworker7.sent";
  for (const bool journalled : {false, true})
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + (journalled ? ", journalled" : ", stored in the queue"));
    const std::string hop = "127.0.0." + std::to_string(70 + index++);
    std::vector<QDBNoteId> ids(c.messages.size());
    for (std::size_t m = c.messages.size(); m-- > 0;) {
      std::vector<osctest::Recip> recips;
      for (int i = 0; i < c.messages[m]; ++i) recips.push_back({Recip(static_cast<int>(m), i), hop});
      ids[m] = Put(recips, 3, "Body of message " + std::to_string(m) + "\r\n");
    }
    ASSERT_EQ(Update(), WQ_NEW_MESSAGES);
    {
      ScriptedPeer peer(c.replies, hop.c_str());
      setenv("SMTP_OPORT", std::to_string(peer.port()).c_str(), 1);
      sm_reset_conn();
      session_ = NewSession();
      slot_ = OSCSLOT{};
      std::snprintf(slot_.domain, sizeof slot_.domain, "%s", hop.c_str());
      slot_.msglist_handle = Choose();
      ASSERT_NE(slot_.msglist_handle, MEMID_NONE);
      session_->slot = &slot_;
      if (journalled) {
        ASSERT_EQ(OSHSentJournalOpen(session_.get(), "outworker7"), NOERROR);
      }
      OSHSendMail(session_.get(), NULLTASKCONTEXT);
      OSHSentJournalClose(session_.get());
      if (journalled) std::ofstream(journal, std::ios::binary | std::ios::app) << "KSNT\x07\0\0";
    }
    // outdispatch is gone with its index, unmerged; a new one starts on the same queue.
    WQDOMAINLIST dead = block_.dlist;
    block_.dlist = WQDOMAINLIST{};
    ASSERT_EQ(WQOutbInitDomainList(&out_, &block_.dlist), NOERROR);
    if (journalled) {
      EXPECT_EQ(std::ifstream(journal, std::ios::ate | std::ios::binary).tellg(), 0)
          << "the journal was not emptied once stored";
    }
    Update();
    for (std::size_t m = 0; m < ids.size(); ++m) {
      EXPECT_EQ(NoteStatus(out_, ids[m]), c.status[m]) << "message " << m;
    }
    ScriptedPeer again(Replies{}, hop.c_str());
    if (c.sent_again.empty()) {
      EXPECT_EQ(Choose(), MEMID_NONE) << "nothing is due again";
    } else {
      Deliver(again.port(), hop);
    }
    std::vector<std::string> rcpts;
    for (const std::string& command : again.Commands()) {
      if (command.rfind("RCPT", 0) == 0) rcpts.push_back(command);
    }
    EXPECT_EQ(rcpts, c.sent_again);
    for (QDBNoteId id : ids) EXPECT_EQ(NoteStatus(out_, id), kDone);
    EXPECT_EQ(WQOutbTermDomainList(&dead), NOERROR);
  }
}

// The text the peer receives is the stored text, dot-stuffed with CR LF line ends; the
// tracking record of a message names its last recipient.
TEST_F(OshSession, ThePeerReceivesTheStoredTextAndEachSentMessageIsTracked) {
  const QDBNoteId id = Put({{"first@d.test", kHop}, {"second@d.test", kHop}, {"third@d.test", kHop}},
                        3, ".starts with a dot\nbare LF\r\nlast line");
  ASSERT_EQ(Update(), WQ_NEW_MESSAGES);
  ScriptedPeer peer(Replies{});
  EXPECT_EQ(Deliver(peer.port()), OSH_STEP_OK);
  ASSERT_EQ(peer.Bodies().size(), 1u);
  EXPECT_EQ(peer.Bodies()[0],
            "Subject: test\r\n\r\n..starts with a dot\r\nbare LF\r\nlast line\r\n");
  EXPECT_EQ(NoteStatus(out_, id), WQ_STATUS_OUTB_DELIVERED);
  const auto commands = peer.Commands();
  EXPECT_NE(std::find(commands.begin(), commands.end(), "MAIL FROM:<sender@example.org>"),
            commands.end());
  const auto tracked = Tracked();
  ASSERT_EQ(tracked.size(), 1u);
  EXPECT_NE(tracked[0].find("<third@d.test>"), std::string::npos) << tracked[0];
}

// An address that a command cannot carry fails that recipient; it never reaches the wire.
TEST_F(OshSession, ARecipientWithALineBreakFailsAloneAndIsNeverSent) {
  const QDBNoteId id =
      Put({{"good@d.test", kHop}, {"bad@d.test\r\nRCPT TO:<evil@x.test>", kHop}}, 3);
  ASSERT_EQ(Update(), WQ_NEW_MESSAGES);
  ScriptedPeer peer(Replies{});
  Deliver(peer.port());
  const std::vector<Stored> stored = StoredRecips(id);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].state, WQ_RECIP_SENT);
  EXPECT_EQ(stored[1].state, WQ_RECIP_FAILED);
  EXPECT_EQ(stored[1].reason, OSH_R_MSG_RECIPIENT);
  EXPECT_EQ(peer.Received().find("evil"), std::string::npos);
}

// No peer at all: every message is booked for a retry, the domain is released, and nothing
// is claimed as sent.
TEST_F(OshSession, ADestinationThatCannotBeReachedIsRetriedWhole) {
  const QDBNoteId a = Put({{"a@d.test", kHop}});
  const QDBNoteId b = Put({{"b@d.test", kHop}});
  ASSERT_EQ(Update(), WQ_NEW_MESSAGES);
  u16 port = 0;
  {
    ScriptedPeer gone(Replies{});
    port = gone.port();
  }
  EXPECT_EQ(Deliver(port), OSH_LIST_FATAL);
  for (QDBNoteId id : {a, b}) {
    const std::vector<Stored> stored = StoredRecips(id);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].state, WQ_RECIP_RETRY);
    EXPECT_EQ(stored[0].reason, OSH_R_NOT_RESPONDING);
    EXPECT_EQ(NoteStatus(out_, id), WQ_STATUS_OUTB_HELD);
  }
  for (auto* d : Domains()) EXPECT_EQ(WQDRecGetLock(d), 0u);
}

// A LAN job's connection stays open after it: the destination's next job, with the mail that
// came meanwhile, rides it (one connection, one greeting), and the connection closes with QUIT
// once it is no longer wanted. A kept connection that the peer ended meanwhile is replaced by
// a fresh one, and nothing is lost.
TEST_F(OshSession, TheNextJobOfTheDestinationRidesTheConnectionThePreviousOneKept) {
  struct Case {
    const char* what;
    bool peer_restarts;  // the first peer goes away between the jobs
    int connections;     // of the last peer
    bool pipelined;
  };
  const std::vector<Case> cases = {
      {"the connection is still open", false, 1, false},
      {"the peer ended it meanwhile", true, 1, false},
      {"pipelined, the connection is still open", false, 1, true},
      {"pipelined, the peer ended it meanwhile", true, 1, true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string hop = "127.0.0." + std::to_string(40 + index++);
    Replies replies;
    if (c.pipelined) replies["EHLO"] = "250-peer\r\n250 PIPELINING\r\n";
    auto first_peer = std::make_unique<ScriptedPeer>(replies, hop.c_str());
    const u16 port = first_peer->port();
    setenv("SMTP_OPORT", std::to_string(port).c_str(), 1);
    sm_reset_conn();
    session_ = NewSession();
    session_->keep_connection = true;
    session_->pipelining_wanted = c.pipelined;
    const QDBNoteId a = Put({{"a@d.test", hop}});
    ASSERT_EQ(Update(), WQ_NEW_MESSAGES);
    EXPECT_EQ(Run(hop), OSH_STEP_OK);
    EXPECT_NE(OSHKeptConnectionLeft(session_.get()), 0u);
    EXPECT_EQ(NoteStatus(out_, a), WQ_STATUS_OUTB_DELIVERED);
    std::unique_ptr<ScriptedPeer> second_peer;
    if (c.peer_restarts) {
      first_peer.reset();
      second_peer = std::make_unique<ScriptedPeer>(replies, hop.c_str(), port);
    }
    ScriptedPeer& peer = c.peer_restarts ? *second_peer : *first_peer;
    const QDBNoteId b = Put({{"b@d.test", hop}});
    ASSERT_EQ(Update(), WQ_NEW_MESSAGES);
    EXPECT_EQ(Run(hop), OSH_STEP_OK);
    EXPECT_EQ(NoteStatus(out_, b), WQ_STATUS_OUTB_DELIVERED);
    EXPECT_EQ(peer.Connections(), c.connections);
    const auto before = peer.Commands();
    const std::string greeting = std::string(c.pipelined ? "EHLO " : "HELO ") + kSelf;
    EXPECT_EQ(std::count(before.begin(), before.end(), greeting), 1);
    EXPECT_EQ(peer.GroupedEnvelopes() > 0, c.pipelined);
    EXPECT_EQ(std::count(before.begin(), before.end(), "QUIT"), 0);
    OSHCloseKeptConnection(session_.get(), NULLTASKCONTEXT);
    EXPECT_EQ(OSHKeptConnectionLeft(session_.get()), 0u);
    for (int i = 0; i < 100 && peer.Commands().size() == before.size(); ++i) usleep(10000);
    const auto after = peer.Commands();
    EXPECT_EQ(std::count(after.begin(), after.end(), "QUIT"), 1);
    EXPECT_EQ(static_cast<int>(peer.Bodies().size()), c.peer_restarts ? 1 : 2);
  }
}

// A careless peer that accepts a pipelined DATA although it took no recipient gets the end of
// an empty text, which delivers nothing; the message fails as refused and the next one goes.
TEST_F(OshSession, APipelinedDataAcceptedWithoutRecipientsEndsEmpty) {
  const std::string hop = "127.0.0.60";
  const QDBNoteId second = Put({{"m1r0@d.test", hop}}, 3, "Second\r\n");
  const QDBNoteId first = Put({{"m0r0@d.test", hop}}, 3, "First\r\n");
  ASSERT_EQ(Update(), WQ_NEW_MESSAGES);
  ScriptedPeer peer(Replies{{"EHLO", "250-peer\r\n250 PIPELINING\r\n"},
                            {"RCPT m0r0@d.test", "550 unknown\r\n"},
                            {"DATA!", "354 go ahead\r\n"}},
                    hop.c_str());
  Deliver(peer.port(), hop, true);
  const std::vector<Stored> a = StoredRecips(first);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].state, WQ_RECIP_FAILED);
  EXPECT_EQ(a[0].reason, OSH_R_MAILBOX);
  EXPECT_EQ(NoteStatus(out_, second), WQ_STATUS_OUTB_DELIVERED);
  ASSERT_EQ(peer.Bodies().size(), 2u);
  EXPECT_EQ(peer.Bodies()[0], "");
  EXPECT_NE(peer.Bodies()[1].find("Second"), std::string::npos);
}

}  // namespace
