// Outbound SMTP end to end: noutdispatch and its noutworker processes under a real qserver on
// a fresh data directory, inside a network and mount namespace the test makes (dnsmasq with the
// test's records on 127.0.0.1:53, smtp-sink and the scripted peer on port 25 of 127.0.0.N).
// Messages are put into smtpobwq.qdb with wqput before the controller starts outdispatch; what
// the peers received and what the queue holds afterwards are compared with what was put.
// Root only; the tests skip while the programs are not built.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mta/wq/wq.h"
#include "platform/console/console.h"
#include "platform/db/db.h"
#include "platform/time/qtime.h"
#include "tests/helpers/directory.h"
#include "tests/helpers/netns.h"
#include "tests/helpers/peer.h"
#include "tests/runtime/global_fixture.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// SetUp writes this name into the server record, and the first test expects the peer to be greeted
// with it.
constexpr const char* kHost = "kestrel.out.test";
constexpr int kHandlers = 3;
// A ceiling, not a delay: the waits that use it return as soon as their condition holds.
constexpr int kSettleMs = 180000;
// Reasons the SMTP client gives for a recipient refused at RCPT (string table).
constexpr u32 kReasonTemporary = 13168;  // 421, 451, 452 (and 552) to RCPT
constexpr u32 kReasonPermanent = 13235;  // 550, 551, 553 to RCPT

// The text as it travels: every LF without a CR before it gets one, and the end of the text
// is a line end (a last CR gets its LF, any other last byte a CR LF).
std::string Wire(const std::string& text) {
  std::string out;
  // The last byte read from `text`, not the last one written. It keeps an existing CR LF from
  // getting a second CR, and it decides how the text is ended: "a\nb\r" becomes "a\r\nb\r\n". An
  // empty text leaves it 0 and so becomes a single CR LF.
  char last = 0;
  for (char c : text) {
    if (c == '\n' && last != '\r') out += '\r';
    out += c;
    last = c;
  }
  if (last == '\r') {
    out += '\n';
  } else if (last != '\n') {
    out += "\r\n";
  }
  return out;
}

// The same with LF line ends, as smtp-sink dumps it.
std::string Lines(const std::string& wire) {
  std::string out;
  for (std::size_t i = 0; i < wire.size(); ++i) {
    // Drops a CR just when an LF follows, so a lone CR stays: "a\r\nb\rc" gives "a\nb\rc".
    if (wire[i] == '\r' && i + 1 < wire.size() && wire[i + 1] == '\n') continue;
    out += wire[i];
  }
  return out;
}

struct QueueRecipient {
  std::string address;
  u32 state = 0;
  u32 reason = 0;
  TIMEDATE next{};
};

// A copy of what the test needs from one queued message, so that nothing of the store stays open
// between two readings.
struct QueueMessage {
  QDBNoteId id = 0;
  // Stays -1 when the status cannot be read; Settled takes that as not finished.
  long status = -1;
  std::string subject;  // the marker line of the test ("X-Case: ...")
  std::vector<QueueRecipient> recipients;
};

// Every outbound queue message (read with the store readers while the server runs).
std::vector<QueueMessage> ReadOutbound(const std::string& data) {
  // A queue that cannot be opened or listed gives an empty result instead of a failure. The
  // callers poll and compare the number of messages, so a bad moment looks like "not yet" and is
  // read again.
  std::vector<QueueMessage> all;
  WQDBDESC desc{};
  std::snprintf(desc.szFileName, sizeof desc.szFileName, "%s/smtpobwq.qdb", data.c_str());
  WQQUEUE q{};
  if (WQOpenQueueDb(&desc, 0, &q) != NOERROR) return all;
  WQMSGLIST list{};
  u16 count = 0;
  if (WQCreateMessageList(&q, 1000, WQ_LIST_BY_FORMULA, "@True", &list, &count) == NOERROR) {
    for (u16 i = 0; i < count; ++i) {
      WQMSG msg{};
      // A message left out here makes the count fall short, which keeps Settle polling.
      if (WQSOpenMsgByIndex(&list, i, &msg) != NOERROR) continue;
      QueueMessage m;
      m.id = msg.Info.State.NoteID;
      u32 status = 0;
      if (WQSGetDWORD(&msg, WQMsgStatus, &status) == NOERROR) m.status = static_cast<long>(status);
      for (u16 r = 0; r < msg.Info.State.wRecipients; ++r) {
        WQSRECIPIENT recip{};
        if (WQSGetRecipient(&msg, r, &recip) != NOERROR) continue;
        QueueRecipient qr;
        qr.address.assign(recip.pAddress, recip.wAddressLength);
        qr.state = recip.Data.dwStatus;
        qr.reason = recip.Data.dwReason;
        qr.next = recip.Data.tdNextTry;
        m.recipients.push_back(qr);
      }
      WQSDATASTREAM header{};
      if (WQSOpenDataStream(&msg, WQBodyHeader, &header) == NOERROR) {
        std::string text(4096, '\0');
        u16 state = 0;
        u32 got = 0;
        if (WQSReadDataStream(&msg, &header, &state, text.data(), 4096, &got) == NOERROR) {
          // The buffer was filled with NULs to its full size; cut it to the bytes read before
          // searching it.
          text.resize(got);
          const std::size_t at = text.find("X-Case: ");
          // The marker text is 8 characters long and its value runs up to the next CR. For
          // "X-Case: big\r\n" the marker is at 0 and the CR at 11, so 3 characters from position 8
          // give "big".
          if (at != std::string::npos) m.subject = text.substr(at + 8, text.find('\r', at) - at - 8);
        }
        WQSCloseDataStream(&header);
      }
      WQSCloseMsg(&msg);
      all.push_back(m);
    }
    WQFreeMessageList(&list);
  }
  WQCloseQueueDb(&q);
  return all;
}

// Done with for now: finished (3, 5), or held with every recipient booked (none left pending).
bool Settled(const QueueMessage& m) {
  // Message status 3 goes with recipients that were all sent, 5 with refused ones and no retry
  // left, 12 with a message held for another attempt. Recipient states are 1 pending, 2 retry, 3
  // sent and 4 failed.
  if (m.status == 3 || m.status == 5) return true;
  if (m.status != 12 || m.recipients.empty()) return false;
  bool retry = false;
  for (const QueueRecipient& r : m.recipients) {
    if (r.state == 1) return false;
    retry = retry || r.state == 2;
  }
  // A held message needs a recipient waiting for a retry. With status 12, states 3, 2, 4, 2 are
  // settled; states 3, 4 are not, since nothing is left to try and the final status is still to
  // come.
  return retry;
}

long long Seconds(const TIMEDATE& t) {
  std::time_t when = 0;
  // A time that cannot be converted gives -1, which falls below the window a test compares it with
  // and so fails there.
  return TimeToTimeT(&t, &when) == NOERROR ? static_cast<long long>(when) : -1;
}

// Runs one server in its own temporary tree and network. A test starts its name server and peers,
// puts its messages, calls StartServer, and then reads the queue file and the peers' records
// directly. The order matters: messages put before the start are all there when outdispatch first
// looks at the queue. Console lines pile up in lines_ as the waits read them, and TearDown prints
// them when the test failed.
class OutboundE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = TestNetworkUnavailable();
    // A skip here leaves ready_ false, so TearDown finds nothing to undo.
    if (!why.empty()) GTEST_SKIP() << why;
    for (const char* program : {"noutdispatch", "noutworker", "wqput"}) {
      if (access((std::string(TEST_BIN_DIR) + "/" + program).c_str(), X_OK) != 0) {
        GTEST_SKIP() << "programs not built: " << program << " is not in " << TEST_BIN_DIR;
      }
    }
    std::string failed;
    ASSERT_TRUE(net_.Enter(&failed)) << failed;
    global_ = MakeTestGlobal(4);
    // Set as soon as there is something to release, so that a failed ASSERT further down still
    // gets the full TearDown.
    ready_ = true;
    root_ = MakeTempDir("osc-e2e");
    bin_ = root_ + "/bin";
    data_ = root_ + "/data";
    const std::string made = MakeTestServerTree(bin_, data_, {"qserver", "nkestrel", "noutdispatch", "noutworker"});
    ASSERT_EQ(made, "");
    // With no tasks listed, kestrel is not started from this setting; StartServer loads it by a
    // console command once the messages are in the queue.
    SetIniValue(data_, "ServerTasks", "");
    SetIniValue(data_, "KESTREL_IPPORT", std::to_string(FreeLoopbackPort()));
    ASSERT_TRUE(UpdateServerRecord(data_, [](QDBNote note) {
      // QDBItemSetNumber is given the address of a double, so the integer constant needs a
      // variable of that type.
      const double handlers = kHandlers;
      return QDBItemSetNumber(note, "SMTPMaxOutbTasks", &handlers) == NOERROR &&
             QDBItemSetText(note, "SMTPFullHostDomain", kHost,
                            static_cast<u32>(std::strlen(kHost))) == NOERROR;
    }));
    QDBTerm();
  }

  void TearDown() override {
    if (!ready_) return;
    // Comes before the cleanup and covers EXPECT_ failures as well as fatal ones; the console text
    // is often the best hint at what the server was doing.
    if (HasFailure()) {
      std::string all;
      for (const auto& l : lines_) all += l + "\n";
      ADD_FAILURE() << "console:\n" << all;
    }
    // The server goes first, because its processes use the network and the files that the next
    // steps take away.
    StopServer();
    net_.Stop();
    QDBTerm();
    ConsoleClose();
    DestroyTestGlobal(global_);
    RemoveTree(root_);
  }

  // Puts a message with wqput; `options` go before the file (--from, --to, --retries).
  void Put(const std::string& name, const std::string& text,
           const std::vector<std::string>& options) {
    const std::string file = root_ + "/" + name + ".eml";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before wqput reads it. Binary mode keeps bare LF and CR as given.
    std::ofstream(file, std::ios::binary) << text;
    std::vector<std::string> args = {data_, "--outbound"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(file);
    std::string out;
    // This ends Put alone; the wqput output is shown as the reason.
    ASSERT_EQ(RunPeer("wqput", args, &out, true), 0) << out;
  }

  // The ASSERT_ lines return from this function only, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE. A console command is sent after the server reports that it is up, and
  // the function returns once the outbound side reports the same.
  void StartServer() {
    server_ = StartPeer(bin_ + "/qserver", {data_});
    ASSERT_GT(server_.pid, 0);
    ASSERT_GE(WaitFor("started on"), 0);
    Control("load kestrel start outbound transport");
    ASSERT_GE(WaitFor("Outbound startup completed", 60000), 0);
  }

  // Two messages to `domain`, whose scripted peer answers the first at once and holds its reply
  // to the second one's "."; returns once the server is at that moment, with the peer's name.
  void StallAtTheSecondDot(const std::string& domain, const char* subject, std::string* peer) {
    DnsRecords dns;
    dns.Mx(domain, "mx." + domain, 10).A("mx." + domain, "127.0.0.2");
    std::string why;
    ASSERT_TRUE(net_.StartDns(dns, &why)) << why;
    SmtpPeerScript script;
    script.stall_dot = "300:1:2";
    ASSERT_TRUE(net_.StartScriptedPeer("127.0.0.2", script, peer, &why)) << why;
    // Both recipients are in one domain, so a single handler can carry both messages in one
    // session; the test that kills the worker relies on finding exactly one.
    for (const char* name : {"first", "second"}) {
      Put(name, std::string("X-Case: ") + name + "\r\nSubject: " + subject + "\r\n\r\nbody\r\n",
          {"--from", "s@origin.test", "--to", std::string("u-") + name + "@" + domain});
    }
    ASSERT_NO_FATAL_FAILURE(StartServer());
    // The peer's own event is the signal, not a fixed sleep, so the caller acts while the second
    // message is past its text and still without a reply.
    ASSERT_TRUE(Await(
        [&] {
          const auto events = TestNetwork::PeerEvents(*peer);
          return std::find(events.begin(), events.end(), "stall") != events.end();
        },
        kSettleMs))
        << "the second message never reached its final dot";
    // The peer has recorded the first message and not yet the stalled one. The tests count from
    // here: two at the end means that neither was repeated.
    ASSERT_EQ(TestNetwork::PeerMessages(*peer).size(), 1u);
  }

  void StopServer() {
    // TearDown also comes here when a test failed before StartServer, and then there is no process
    // to stop.
    if (server_.pid <= 0) return;
    StopTestServer(server_, lines_, bin_, data_);
    // Ends whatever outlived the orderly stop, such as a handler stuck on a stalled peer. bin_
    // lies in this test's own temporary directory, so other servers on the machine are not hit.
    for (const auto& [pid, path] : ProcessesOfDirectory(bin_)) kill(pid, SIGKILL);
  }

  std::string Control(const std::string& line) { return ControlTestServer(bin_, data_, line); }

  // `from` is a position in lines_ at which the search begins; a test that expects the same text a
  // second time passes the size it noted before.
  int WaitFor(const std::string& what, int timeout_ms = 30000, std::size_t from = 0) {
    return WaitForLine(server_, lines_, what, timeout_ms, from);
  }

  // Reads console lines while waiting, so that the server never blocks on its output.
  bool Await(const std::function<bool()>& done, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // The condition is tested before the clock, so one that already holds succeeds even with no
    // time left. A run can exceed the limit by one pause and one evaluation.
    while (!done()) {
      if (Clock::now() > deadline) return false;
      // Waits for a text that no console line is expected to hold, so the call runs into its 250
      // ms limit: it serves as the pause between two tests of the condition while it collects
      // output.
      WaitFor("\x01never\x01", 250, lines_.size());
    }
    return true;
  }

  // The queue once every message has settled (or the time ran out), by its X-Case marker.
  std::map<std::string, QueueMessage> Settle(std::size_t messages, int timeout_ms = kSettleMs) {
    // Declared outside the condition so that the last reading is still at hand after a time-out.
    // The result of Await is not checked, because the EXPECT_ lines below tell which message is
    // missing or unsettled.
    std::vector<QueueMessage> queue;
    Await(
        [&] {
          queue = ReadOutbound(data_);
          return queue.size() == messages && std::all_of(queue.begin(), queue.end(), Settled);
        },
        timeout_ms);
    std::map<std::string, QueueMessage> by_case;
    // Markers have to differ within a test, or a later message replaces an earlier one here. A
    // caller that looks up a missing marker with [] gets an empty entry with status -1, which
    // fails its status check.
    for (const QueueMessage& m : queue) by_case[m.subject] = m;
    EXPECT_EQ(queue.size(), messages);
    for (const QueueMessage& m : queue) EXPECT_TRUE(Settled(m)) << m.subject << " " << m.status;
    return by_case;
  }

  std::vector<pid_t> Workers() {
    std::vector<pid_t> pids;
    for (const auto& [pid, path] : ProcessesOfDirectory(bin_)) {
      // Compares the full path, since qserver, nkestrel and noutdispatch run from the same
      // directory.
      if (path == bin_ + "/noutworker") pids.push_back(pid);
    }
    return pids;
  }

  TestNetwork net_;
  // True once TearDown has something to release.
  bool ready_ = false;
  TestGlobal global_;
  std::string root_, bin_, data_;
  Peer server_;
  // The console output read so far, in order; it is also the position counter for WaitFor.
  std::vector<std::string> lines_;
};

// Returns the first match as a pointer into `got`, so the vector must outlive it; nullptr when
// there is none. The CR LF in the search text makes the marker match as a whole: "dial" does not
// find "X-Case: dialup".
const PeerMessage* Find(const std::vector<PeerMessage>& got, const std::string& marker) {
  for (const PeerMessage& m : got) {
    if (m.text.find("X-Case: " + marker + "\r\n") != std::string::npos) return &m;
  }
  return nullptr;
}

TEST_F(OutboundE2ETest, MessagesForSeveralDomainsReachTheirPeersByteForByte) {
  DnsRecords dns;
  dns.Mx("a.test", "mx.a.test", 10).A("mx.a.test", "127.0.0.2");
  dns.Mx("b.test", "mx.b.test", 10).A("mx.b.test", "127.0.0.3");
  // c.test shares its address with a.test while b.test goes to the sink, so one message to a.test
  // and b.test has to be split over two peers.
  dns.Mx("c.test", "mx.c.test", 10).A("mx.c.test", "127.0.0.2");
  std::string why, peer, sink;
  ASSERT_TRUE(net_.StartDns(dns, &why)) << why;
  ASSERT_TRUE(net_.StartScriptedPeer("127.0.0.2", SmtpPeerScript{}, &peer, &why)) << why;
  ASSERT_TRUE(net_.StartSink("127.0.0.3", &sink, &why)) << why;

  std::string big = "X-Case: big\r\nSubject: 300 KB\r\n\r\n";
  for (int i = 0; big.size() < 300000; ++i) {
    big += (i % 7 == 0 ? "." : "") + std::string(static_cast<std::size_t>(i % 90), 'a' + i % 26) +
           "\r\n";
  }
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> to;
  };
  // The names double as X-Case markers, and "two-domains" must stay first because the sink's dump
  // is compared with cases[0]. "bare-lf" holds a dot between bare LFs, a line of 998 characters
  // (the most RFC 5322 allows before CR LF) and an end without a line break.
  const std::vector<Case> cases = {
      {"two-domains",
       "X-Case: two-domains\r\nSubject: dots\r\n\r\n.one dot\r\n..two dots\r\n.\r\nlast\r\n",
       {"u@a.test", "v@b.test", "w@a.test"}},
      {"bare-lf",
       "X-Case: bare-lf\r\nSubject: lf\r\n\r\nbare\nline feeds\n.\n" + std::string(998, 'x') +
           "\nno end",
       {"x@c.test"}},
      {"big", big, {"y@a.test"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> options = {"--from", "sender@origin.test"};
    for (const std::string& to : c.to) options.insert(options.end(), {"--to", to});
    Put(c.name, c.text, options);
  }
  ASSERT_NO_FATAL_FAILURE(StartServer());
  std::map<std::string, QueueMessage> queue = Settle(cases.size());
  const std::vector<PeerMessage> got = TestNetwork::PeerMessages(peer);
  // A settled queue does not tell that the sink's dump can be read already, so this is polled
  // separately.
  ASSERT_TRUE(Eventually([&] { return TestNetwork::SinkMessages(sink).size() == 1; }, 10000));
  const std::vector<SinkMessage> dumped = TestNetwork::SinkMessages(sink);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(queue[c.name].status, 3);
    for (const QueueRecipient& r : queue[c.name].recipients) {
      EXPECT_EQ(r.state, 3u) << r.address;
    }
    const PeerMessage* m = Find(got, c.name);
    ASSERT_NE(m, nullptr) << "not received";
    // EXPECT_TRUE instead of EXPECT_EQ, so that a mismatch reports two sizes and does not print
    // 300 KB of text twice.
    EXPECT_TRUE(m->text == Wire(c.text)) << "received " << m->text.size() << " bytes, sent "
                                         << Wire(c.text).size();
    EXPECT_EQ(m->from, "sender@origin.test");
    EXPECT_EQ(m->helo, kHost);
  }
  EXPECT_EQ(got.size(), cases.size()) << "a message arrived twice";
  // u and w share a domain and travel in one transaction; v is missing here because it went to the
  // sink. The loop above has asserted that Find succeeds for these names, so the pointers can be
  // followed.
  EXPECT_EQ(Find(got, "two-domains")->rcpts, (std::vector<std::string>{"u@a.test", "w@a.test"}));
  EXPECT_EQ(Find(got, "bare-lf")->rcpts, std::vector<std::string>{"x@c.test"});
  ASSERT_EQ(dumped.size(), 1u);
  EXPECT_EQ(dumped[0].rcpts, std::vector<std::string>{"v@b.test"});
  EXPECT_EQ(dumped[0].from, "sender@origin.test");
  EXPECT_TRUE(dumped[0].text == Lines(Wire(cases[0].text))) << dumped[0].text;
}

TEST_F(OutboundE2ETest, EachRecipientsReplyDecidesItsStateAndTheMessagesStatus) {
  DnsRecords dns;
  dns.Mx("d.test", "mx.d.test", 10).A("mx.d.test", "127.0.0.2");
  std::string why, peer;
  ASSERT_TRUE(net_.StartDns(dns, &why)) << why;
  SmtpPeerScript script;
  script.rcpt = {{"r452*", "452 4.2.2 mailbox full"},
                 {"r552*", "552 5.2.2 over quota"},
                 {"r550*", "550 5.1.1 no such user"}};
  ASSERT_TRUE(net_.StartScriptedPeer("127.0.0.2", script, &peer, &why)) << why;

  struct Case {
    std::string name;
    std::vector<std::string> to;
    std::vector<u32> states;  // per recipient, as stored at the end
    long status;
    std::string retries;  // --retries ("" the default)
  };
  // "mixed" stays held at 12 because two of its recipients can be tried again, although one was
  // sent and one failed. "no-attempts-left" gets the same 452 as "mixed" has, but with --retries 0
  // it ends as failed (4) and the message as 5.
  const std::vector<Case> cases = {
      {"mixed", {"ok@d.test", "r452@d.test", "r550@d.test", "r552@d.test"}, {3, 2, 4, 2}, 12, ""},
      {"all-refused", {"r550a@d.test", "r550b@d.test"}, {4, 4}, 5, ""},
      {"no-attempts-left", {"r452x@d.test"}, {4}, 5, "0"},
      {"accepted", {"ok2@d.test"}, {3}, 3, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> options = {"--from", "s@origin.test"};
    if (!c.retries.empty()) options.insert(options.end(), {"--retries", c.retries});
    for (const std::string& to : c.to) options.insert(options.end(), {"--to", to});
    Put(c.name, "X-Case: " + c.name + "\r\nSubject: r\r\n\r\nbody\r\n", options);
  }
  const long long started = static_cast<long long>(std::time(nullptr));
  ASSERT_NO_FATAL_FAILURE(StartServer());
  std::map<std::string, QueueMessage> queue = Settle(cases.size());
  const long long ended = static_cast<long long>(std::time(nullptr));
  constexpr long long kInterval = 15 * 60;  // SMTPRetryInterval's default, in seconds
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QueueMessage& m = queue[c.name];
    EXPECT_EQ(m.status, c.status);
    ASSERT_EQ(m.recipients.size(), c.states.size());
    for (std::size_t i = 0; i < c.states.size(); ++i) {
      const QueueRecipient& r = m.recipients[i];
      SCOPED_TRACE(r.address);
      EXPECT_EQ(r.state, c.states[i]);
      if (r.state == 2) {
        EXPECT_EQ(r.reason, kReasonTemporary);
        const long long next = Seconds(r.next);
        // The attempt took place at some moment between `started` and `ended`, so its next try
        // lies one interval after that. With 900 seconds and 120 of slack, the window runs from
        // started + 780 to ended + 1020.
        EXPECT_GE(next, started + kInterval - 120);
        EXPECT_LE(next, ended + kInterval + 120);
      }
      if (r.state == 4) {
        EXPECT_NE(r.reason, 0u);
        // r452x also ends in state 4, but it was refused with a temporary reply, so the permanent
        // reason is asked of the r550 addresses alone.
        if (r.address.rfind("r550", 0) == 0) {
          EXPECT_EQ(r.reason, kReasonPermanent);
        }
      }
      if (r.state == 3) {
        EXPECT_EQ(r.reason, 0u);
      }
    }
  }
  // What the peer stored: the messages with an accepted recipient, to those recipients only.
  const std::vector<PeerMessage> got = TestNetwork::PeerMessages(peer);
  ASSERT_NE(Find(got, "mixed"), nullptr);
  EXPECT_EQ(Find(got, "mixed")->rcpts, std::vector<std::string>{"ok@d.test"});
  ASSERT_NE(Find(got, "accepted"), nullptr);
  EXPECT_EQ(Find(got, "all-refused"), nullptr);
  // Two of the four messages: "all-refused" and "no-attempts-left" had no accepted recipient and
  // so no text to store.
  EXPECT_EQ(got.size(), 2u);
}

TEST_F(OutboundE2ETest, EachKindOfNameServerAnswerEndsAsItShould) {
  DnsRecords dns;
  dns.Mx("refuse.test", "first.refuse.test", 10).A("first.refuse.test", "127.0.0.9");
  dns.Mx("refuse.test", "second.refuse.test", 20).A("second.refuse.test", "127.0.0.2");
  dns.A("bare.test", "127.0.0.2");
  // The long host names make the answer big: an MX record takes about 45 bytes even with name
  // compression, so forty need some 1800, far over the 512 bytes of a plain DNS answer over UDP.
  for (int i = 1; i <= 40; ++i) {
    const std::string host = "exchanger-number-" + std::to_string(i) + "-of-forty.many.test";
    dns.Mx("many.test", host, i).A(host, "127.0.0.2");
  }
  dns.NullMx("null.test");
  // The name server passes questions for these two domains on to the broken servers below. nx.test
  // from the case list gets no record here at all, which is what makes it NXDOMAIN.
  dns.Forward("silent.test", "127.0.0.10").Forward("servfail.test", "127.0.0.11");
  dns.Mx("endless.test", "mx.endless.test", 10).A("mx.endless.test", "127.0.0.3");
  std::string why, peer, endless;
  ASSERT_TRUE(net_.StartDns(dns, &why)) << why;
  ASSERT_TRUE(net_.StartBrokenDns("silent", &why, "127.0.0.10")) << why;
  ASSERT_TRUE(net_.StartBrokenDns("servfail", &why, "127.0.0.11")) << why;
  ASSERT_TRUE(net_.StartScriptedPeer("127.0.0.2", SmtpPeerScript{}, &peer, &why)) << why;
  SmtpPeerScript lines;
  lines.mode = "endless";
  ASSERT_TRUE(net_.StartScriptedPeer("127.0.0.3", lines, &endless, &why)) << why;

  // `domain` is also the file name and the X-Case marker; `name` just labels a failure.
  struct Case {
    const char* name;
    const char* domain;
    u32 state;  // of the recipient
    long status;  // of the message
  };
  const std::vector<Case> cases = {
      {"first MX refuses the connection, the second takes it", "refuse.test", 3, 3},
      {"no MX, the address record is used", "bare.test", 3, 3},
      {"forty MX records (the answer comes over TCP)", "many.test", 3, 3},
      {"NXDOMAIN is permanent", "nx.test", 4, 5},
      {"a null MX is permanent", "null.test", 4, 5},
      {"a name server that does not answer is a retry", "silent.test", 2, 12},
      {"SERVFAIL is a retry", "servfail.test", 2, 12},
      {"endless reply lines are a retry", "endless.test", 2, 12},
  };
  for (const Case& c : cases) {
    Put(c.domain, std::string("X-Case: ") + c.domain + "\r\nSubject: dns\r\n\r\nbody\r\n",
        {"--from", "s@origin.test", "--to", std::string("u@") + c.domain});
  }
  ASSERT_NO_FATAL_FAILURE(StartServer());
  std::map<std::string, QueueMessage> queue = Settle(cases.size());
  const std::vector<PeerMessage> got = TestNetwork::PeerMessages(peer);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QueueMessage& m = queue[c.domain];
    EXPECT_EQ(m.status, c.status);
    ASSERT_EQ(m.recipients.size(), 1u);
    EXPECT_EQ(m.recipients[0].state, c.state);
    if (c.state != 3) {
      EXPECT_NE(m.recipients[0].reason, 0u);
    }
    // Checks both directions at once: a message booked as sent must be at the peer, and one that
    // failed or waits must not be.
    EXPECT_EQ(Find(got, c.domain) != nullptr, c.state == 3);
  }
  // A retry state could also come from a connection that was not made; an event at the peer shows
  // that it was reached.
  EXPECT_FALSE(TestNetwork::PeerEvents(endless).empty()) << "the endless peer was never tried";
}

TEST_F(OutboundE2ETest, AWorkerKilledInDataLosesNothingAndSendsNothingTwice) {
  std::string peer;
  ASSERT_NO_FATAL_FAILURE(StallAtTheSecondDot("kill.test", "k", &peer));
  const std::vector<pid_t> workers = Workers();
  ASSERT_EQ(workers.size(), 1u);
  // SIGKILL cannot be caught, so the worker has no chance to book the first message's 250 or to
  // close the session.
  ASSERT_EQ(kill(workers[0], SIGKILL), 0);

  std::map<std::string, QueueMessage> queue;
  ASSERT_TRUE(Await(
      [&] {
        std::vector<QueueMessage> all = ReadOutbound(data_);
        return all.size() == 2 && all[0].status == 3 && all[1].status == 3;
      },
      kSettleMs))
      << "the message in DATA was not delivered after the kill";
  const std::vector<PeerMessage> got = TestNetwork::PeerMessages(peer);
  // The first message had its 250 before the kill. Two in total means that the second was taken
  // once and the first was not offered again.
  ASSERT_EQ(got.size(), 2u) << "a message was sent again after its 250";
  EXPECT_NE(Find(got, "first"), nullptr);
  EXPECT_NE(Find(got, "second"), nullptr);
  const auto events = TestNetwork::PeerEvents(peer);
  // The peer's "lost" event shows that it saw a session break off, so the kill really hit an open
  // connection.
  EXPECT_NE(std::find(events.begin(), events.end(), "lost"), events.end());
}

// outdispatch killed after a session's first message was answered 250 and before its next
// pass merged the session (its handler ends with it): the outdispatch started again takes
// the held messages up from the queue, and must find there what the peer already took.
TEST_F(OutboundE2ETest, WhatThePeerTookIsNotSentAgainWhenOutdispatchDiesBeforeItsMerge) {
  std::string peer;
  ASSERT_NO_FATAL_FAILURE(StallAtTheSecondDot("window.test", "w", &peer));
  auto running = [&](const std::string& program) {
    std::vector<pid_t> pids;
    for (const auto& [pid, path] : ProcessesOfDirectory(bin_)) {
      if (path == bin_ + "/" + program) pids.push_back(pid);
    }
    return pids;
  };
  const std::vector<pid_t> dispatchers = running("noutdispatch");
  ASSERT_EQ(dispatchers.size(), 1u);
  ASSERT_EQ(kill(dispatchers[0], SIGKILL), 0);
  // Waits for the handler as well as for outdispatch; a process left from the first run could
  // still finish the session and hide what the restart does.
  ASSERT_TRUE(Await([&] { return running("noutdispatch").empty() && Workers().empty(); }, 30000))
      << "outdispatch or its handler is still running after the kill";
  // Noted before the restart, so that the wait below does not match the startup line of the first
  // run.
  const std::size_t from = lines_.size();
  ASSERT_TRUE(Await(
      [&] {
        // Looks for the process before it sends the command, so the command is repeated on each
        // poll until a new outdispatch exists and not after that.
        if (!running("noutdispatch").empty()) return true;
        Control("tell kestrel start outbound transport");
        return false;
      },
      30000))
      << "outdispatch could not be started again";
  ASSERT_GE(WaitFor("Outbound startup completed", 60000, from), 0);

  ASSERT_TRUE(Await(
      [&] {
        std::vector<QueueMessage> all = ReadOutbound(data_);
        return all.size() == 2 && all[0].status == 3 && all[1].status == 3;
      },
      kSettleMs))
      << "the messages did not end delivered";
  const std::vector<PeerMessage> got = TestNetwork::PeerMessages(peer);
  EXPECT_EQ(got.size(), 2u) << "a message was sent again after its 250";
  EXPECT_NE(Find(got, "first"), nullptr);
  EXPECT_NE(Find(got, "second"), nullptr);
}

// Dial-up: a connection document for dial.test dialled through the RAS entry "lab" whose up and
// down commands are a test script; ETRN for the server's domain suffix.
class DialupE2ETest : public OutboundE2ETest {
 protected:
  void SetUp() override {
    OutboundE2ETest::SetUp();
    // A skip or fatal failure in the base SetUp returns from the base only. Without this test the
    // code below would run with no server tree.
    if (IsSkipped() || HasFatalFailure()) return;
    line_log_ = root_ + "/line.log";
    const std::string script = root_ + "/line.sh";
    // The script appends its argument as a line, so the log shows in order how often the line was
    // brought up and taken down.
    std::ofstream(script) << "#!/bin/sh\necho \"$1\" >> " << line_log_ << "\n";
    fs::permissions(script, fs::perms::owner_all);
    SetIniValue(data_, "KESTREL_ENABLE_DIALUP", "1");
    // The entry name ends the names of the two settings below, so "lab" has to be the same in all
    // three and in DialViaName of the connection document.
    SetIniValue(data_, "KESTREL_RLAN_ENTRIES", "lab");
    SetIniValue(data_, "KESTREL_RLAN_UP_lab", script + " up");
    SetIniValue(data_, "KESTREL_RLAN_DOWN_lab", script + " down");
    SetIniValue(data_, "KESTREL_ETRN_DOMAINS", "1");
    std::string server;
    std::ifstream ini(data_ + "/quillon.ini");
    for (std::string line; std::getline(ini, line);) {
      // "ServerName=" has 11 characters; the rest of the line is the name the connection document
      // needs as its source.
      if (line.rfind("ServerName=", 0) == 0) server = line.substr(11);
    }
    const std::string docs = root_ + "/connection.txt";
    // The connection, and the foreign SMTP domain that routes over it (the controller wants one
    // once dial-up is on).
    std::ofstream(docs) << "Form: Connection\nType: Connection\nSource: " << server
                        << "\nDestination: dialconn\nDestinationDomain: DialGW\n"
                           "Tasks: SMTP Mail Routing\nConnectionType: 4\nConnectionMode: 1\n"
                           "OptionalNetworkAddress: dial.test\nDialViaName: lab\n"
                           "LingerSeconds:number: 5\nEnabled: 1\n\n"
                           "Form: Domain\nType: Domain\nDomainType: SMTPDomain\n"
                           "DomainName: Internet\nNextDomain: DialGW\n"
                           "ForeignDomainMailServer: "
                        << server << "\nMailFile: smtp.box\n";
    // The suffix first: the global domain document is the only Domain document until then.
    ASSERT_TRUE(SetSuffix("kestrel.test"));
    std::string out;
    ASSERT_EQ(RunPeer("qdb", {"import", data_ + "/names.qdb", docs}, &out, true), 0) << out;
  }

  // SMTPDomainSuffixes of the global domain document.
  bool SetSuffix(const std::string& suffix) {
    QDBDatabase db = QDB_NONE;
    if (QDBDbOpen((data_ + "/names.qdb").c_str(), &db) != NOERROR) return false;
    QDBNoteId domain = 0;
    // The callback has no captures, so that it can be passed as a plain function; the id comes
    // back through the context pointer. A later match replaces an earlier one, so this relies on
    // there being one Domain document.
    QDBDbScanSummary(
        db, QDB_CLASS_DOCUMENT,
        [](void* ctx, const QDBSummary* note) -> QSTATUS {
          const QDBSummaryItem* form = QDBSummaryFind(note, "Form");
          if (form != nullptr &&
              std::string(reinterpret_cast<const char*>(form->data), form->length) == "Domain") {
            *static_cast<QDBNoteId*>(ctx) = note->id;
          }
          return NOERROR;
        },
        &domain);
    QDBNote note = QDB_NONE;
    bool ok = domain != 0 && QDBNoteOpen(db, domain, 0, &note) == NOERROR;
    if (ok) {
      // The old item is removed first, so that the note ends up with one list holding just the new
      // suffix.
      QDBItemDelete(note, "SMTPDomainSuffixes");
      ok = QDBItemCreateTextList(note, "SMTPDomainSuffixes", suffix.c_str(),
                                 static_cast<u16>(suffix.size())) == NOERROR &&
           QDBNoteUpdate(note, 0) == NOERROR;
      QDBNoteClose(note);
    }
    QDBDbClose(db);
    QDBTerm();
    return ok;
  }

  std::string LineLog() {
    // The file does not exist until the script has run, and then an empty text is returned: the
    // line was not used.
    std::ifstream in(line_log_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  std::string line_log_;
};

TEST_F(DialupE2ETest, ATransferDialsDeliversSendsEtrnAndHangsUp) {
  DnsRecords dns;
  dns.Mx("dial.test", "mx.dial.test", 10).A("mx.dial.test", "127.0.0.2");
  dns.Mx("lan.test", "mx.lan.test", 10).A("mx.lan.test", "127.0.0.3");
  std::string why, dial, lan;
  ASSERT_TRUE(net_.StartDns(dns, &why)) << why;
  ASSERT_TRUE(net_.StartScriptedPeer("127.0.0.2", SmtpPeerScript{}, &dial, &why)) << why;
  ASSERT_TRUE(net_.StartScriptedPeer("127.0.0.3", SmtpPeerScript{}, &lan, &why)) << why;
  Put("dial", "X-Case: dial\r\nSubject: d\r\n\r\nbody\r\n",
      {"--from", "s@origin.test", "--to", "u@dial.test"});
  Put("lan", "X-Case: lan\r\nSubject: l\r\n\r\nbody\r\n",
      {"--from", "s@origin.test", "--to", "u@lan.test"});
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // LAN mail goes at once; the dial-up destination waits for its transfer.
  ASSERT_TRUE(Await([&] { return TestNetwork::PeerMessages(lan).size() == 1; }, kSettleMs));
  // The LAN message has arrived, so outbound delivery is known to be working; silence at the
  // dial-up peer now means that its mail is being held back.
  EXPECT_TRUE(TestNetwork::PeerEvents(dial).empty()) << "dial-up mail went without a transfer";
  EXPECT_EQ(LineLog(), "");

  // "dialconn" is the Destination of the connection document written in SetUp.
  Control("tell kestrel transfer dialconn");
  ASSERT_GE(WaitFor("using RAS: lab", 30000), 0);
  ASSERT_TRUE(Await([&] { return TestNetwork::PeerMessages(dial).size() == 1; }, 120000));
  // An exact comparison: one dial and one hang-up. The "down" also shows that the transfer is over
  // before the queue is read.
  ASSERT_TRUE(Await([&] { return LineLog() == "up\ndown\n"; }, 120000)) << LineLog();
  EXPECT_GE(WaitFor("Performing logical Disconnect from RLAN: lab", 30000), 0);
  std::vector<QueueMessage> queue = ReadOutbound(data_);
  for (const QueueMessage& m : queue) EXPECT_EQ(m.status, 3) << m.subject;

  // No mail is left for dial.test: the next transfer dials for ETRN alone.
  Control("tell kestrel transfer dialconn");
  // The log keeps growing over both transfers, so the second one adds its own pair of lines.
  ASSERT_TRUE(Await([&] { return LineLog() == "up\ndown\nup\ndown\n"; }, 120000)) << LineLog();
  const std::vector<std::string> events = TestNetwork::PeerEvents(dial);
  const auto etrn = std::count_if(events.begin(), events.end(), [](const std::string& e) {
    return e.rfind("etrn ", 0) == 0 && e.find("kestrel.test") != std::string::npos;
  });
  std::string seen;
  for (const std::string& e : events) seen += e + "\n";
  EXPECT_GE(etrn, 1) << "no ETRN for the domain suffix; the peer saw:\n" << seen;
  // Still the one message from the first transfer: the second call carried no mail.
  EXPECT_EQ(TestNetwork::PeerMessages(dial).size(), 1u);
}

}  // namespace
