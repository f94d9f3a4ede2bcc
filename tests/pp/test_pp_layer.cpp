// Protocol-driver layer: start-up, allocation, closing, decoding transport codes, timing and
// work-queue logs, in a task context of a test global context.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "mta/pp/pp.h"
#include "mta/pp/ppline.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtagsm.h"
#include "mta/runtime/smls.h"
#include "platform/console/console.h"
#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/mq/mq.h"
#include "tests/runtime/global_fixture.h"
#include "tests/helpers/nti_loopback.h"

namespace {

// Runs the driver layer against real loopback TCP connections and checks it from outside: by
// returned codes, by what a plain client socket sees, and by the lines it writes. Each test gets a
// new global context, console queue and started driver, because the driver keeps its start-up flag
// and host name in process-wide state that would otherwise carry over. Trace and console lines are
// read by draining, so a check sees only what was written since the previous read, and a test
// drains first where earlier lines would disturb a count.
class PpLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    g_ = MakeTestGlobal(8, "KESTREL_TRACE_LEVEL=0x80\n");
    ASSERT_EQ(MQCreate(CONSOLE_QUEUE_NAME, 1000, 0), NOERROR);
    ASSERT_EQ(MQOpen(CONSOLE_QUEUE_NAME, MQ_OPEN_OPTIONS, &console_), NOERROR);
    ASSERT_EQ(MQCreate(EVENT_QUEUE_NAME, 1000, 0), NOERROR);
    ctx_ = InsertTestChild(g_, 1, "inworker0", MTA_FIRST_CTX);
    SMLSInit(ctx_);
    ASSERT_EQ(SMLSOpenTraceLog(ctx_), NOERROR);
    // The start-up flag must be cleared before smtp_pd_init, which otherwise only reports that it
    // is already initialised and keeps the old host name.
    pp_reset_state();
    pp_set_context(ctx_);
    std::snprintf(pd_.host_name, sizeof pd_.host_name, "mx.kestrel.test");
    ASSERT_EQ(smtp_pd_init(&pd_), NOERROR);
    // Drops the start-up lines, so that the first Traces() in a test holds only what the test
    // itself caused.
    Traces();
  }
  void TearDown() override {
    // The status is ignored: the cleanup test has already shut the transport down by the time this
    // runs.
    nti_cleanup();
    pp_reset_state();
    ConsoleClose();
    DestroyTestGlobal(g_);
  }
  // The trace lines written since the last call, without their header.
  std::vector<std::string> Traces() { return TakeTraceLines(ctx_); }
  std::vector<std::string> Console() { return TakeConsoleLines(console_); }
  // Compares whole lines, not parts of them, and ignores order and additional lines.
  static bool Has(const std::vector<std::string>& lines, const std::string& want) {
    for (const std::string& l : lines) {
      if (l == want) return true;
    }
    return false;
  }
  NTIEP Listener(u16* port) {
    NTIEP l = NtiLoopbackListener(port);
    EXPECT_NE(l, NTI_NOENDPOINT);
    return l;
  }
  // Waits up to five seconds for a connect indication, reads it from the listener and moves the
  // connection to a new endpoint, so the listener stays usable. It returns a value, so it can use
  // only EXPECT checks: a failure is recorded but does not stop the caller.
  NTIEP Accept(NTIEP l) {
    NTIPOLL p{l, NTI_POLL_CONNECT, 0, 0, 0};
    NTIPOLL* ready = nullptr;
    EXPECT_EQ(nti_poll(5000, &p, &ready), NOERROR);
    sockaddr_in peer{};
    NTICALL call{{sizeof peer, 0, &peer}, {}, {}, 0};
    EXPECT_EQ(nti_listen(l, &call), NOERROR);
    NTIEP ep = NTI_NOENDPOINT;
    EXPECT_EQ(nti_open("TCP", NTI_MODE_CONNECTION, nullptr, &ep), NOERROR);
    EXPECT_EQ(nti_bind(ep, nullptr, nullptr), NOERROR);
    EXPECT_EQ(nti_accept(l, ep, &call), NOERROR);
    return ep;
  }
  // The kernel completes the connect from the listener's backlog, so a test can call this and then
  // Accept on the same thread without blocking itself.
  int Client(u16 port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = Loopback(port);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    return fd;
  }
  TestGlobal g_;
  MQID console_ = MQID_NONE;
  i32 ctx_ = NULLTASKCONTEXT;
  SMTPPDDATA pd_{};
};

TEST_F(PpLayer, TheDriverStartsOncePerProcess) {
  EXPECT_STREQ(pp_host_name(), "mx.kestrel.test");
  EXPECT_EQ(pp_state().initialised, 1u);
  NTIEP ep = NTI_NOENDPOINT;
  EXPECT_EQ(nti_open("TCP", NTI_MODE_CONNECTION, nullptr, &ep), NOERROR) << "the transport runs";
  // A different host name makes it visible if the second start were to take effect.
  SMTPPDDATA other{};
  std::snprintf(other.host_name, sizeof other.host_name, "other.test");
  EXPECT_EQ(smtp_pd_init(&other), NOERROR);
  EXPECT_STREQ(pp_host_name(), "mx.kestrel.test") << "a second start changes nothing";
  EXPECT_EQ(nti_close(ep), NOERROR) << "nor does it restart the transport";
  auto lines = Traces();
  EXPECT_TRUE(Has(lines, "Already intitialized"));
  EXPECT_TRUE(Has(lines, "==> Entering function -- smtp_pd_init()"));

  // With the flag cleared the start runs in full again; an empty host name is still accepted and
  // only leaves a trace line.
  pp_reset_state();
  SMTPPDDATA empty{};
  EXPECT_EQ(smtp_pd_init(&empty), NOERROR);
  EXPECT_TRUE(Has(Traces(), "Local domain name is not configured"));
  pp_reset_state();
  EXPECT_EQ(smtp_pd_init(&pd_), NOERROR);
  EXPECT_TRUE(Has(Traces(), "Local domain name = mx.kestrel.test"));
  EXPECT_EQ(pp_sock_init(), 0);
  EXPECT_EQ(pp_state().sockets_started, 1u);
}

TEST_F(PpLayer, AllocationRetriesAndLogsItsFirstFailure) {
  void* block = pp_alloc_gsm(400, 45942);
  ASSERT_NE(block, nullptr);
  // The second argument ends up as the task type of the current context, which is how the caller
  // of an allocation is recorded.
  EXPECT_EQ(MTAGetCTXPtr(ctx_)->setup.task_type, 45942);
  MTAFreeGSM(block, ctx_);
  Console();
  // The size is 256 bytes below 4 GiB, so every attempt fails and the result is null instead of an
  // abort.
  EXPECT_EQ(pp_alloc_gsm(0xFFFFFF00u, 13176), nullptr) << "larger than any arena";
  auto lines = Console();
  ASSERT_EQ(lines.size(), 1u) << "logged once for all three attempts";
  EXPECT_EQ(lines[0], "KESTREL: inworker0 Error Allocing Quillon Memory");
}

TEST_F(PpLayer, TransportCodesAreDecodedIntoTraceLines) {
  u16 port = 0;
  NTIEP l = Listener(&port);
  // A protocol error: its text from the transport.
  NTIEP bad = NTI_NOENDPOINT;
  ASSERT_EQ(nti_open("TCP", NTI_MODE_LISTENER, nullptr, &bad), NOERROR);
  // Binding a listener without an address is an easy way to get a genuine transport error on an
  // endpoint.
  QSTATUS code = nti_bind(bad, nullptr, nullptr);
  NtiError(bad, &code, "*** nti_bind");
  EXPECT_EQ(code, ERR_NTI_BAD_ARGUMENT) << "the code is left as it was";
  auto lines = Traces();
  EXPECT_TRUE(Has(lines, "*** nti_bind, Ret_Code=" + std::to_string(ERR_NTI_BAD_ARGUMENT)));
  EXPECT_TRUE(Has(lines, "*** TPROTOERR - nti_bind: Network transport: a record or buffer is missing or malformed"));

  // The codes here are set by hand, with no event on the listener. A timeout is traced by name and
  // number, a busy address by number only.
  code = NTI_TIMEDOUT;
  NtiError(l, &code, "*** nti_rcv");
  EXPECT_TRUE(Has(Traces(), "*** Non TLOOK/TPROTO error, NTITIMEDOUT, - 31"));
  code = NTI_ADDRBUSY;
  NtiError(l, &code, "*** nti_bind");
  EXPECT_TRUE(Has(Traces(), "*** Non TLOOK/TPROTO error = 23"));

  // A refused connection: a disconnect with its reason.
  NTIEP c = NTI_NOENDPOINT;
  ASSERT_EQ(nti_open("TCP", NTI_MODE_CONNECTION, nullptr, &c), NOERROR);
  ASSERT_EQ(nti_bind(c, nullptr, nullptr), NOERROR);
  // Binding to port 0 lets the system choose a free port; once the probe is closed nothing listens
  // there, so the connect below is refused.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in free_addr = Loopback(0);
  bind(probe, reinterpret_cast<sockaddr*>(&free_addr), sizeof free_addr);
  socklen_t len = sizeof free_addr;
  getsockname(probe, reinterpret_cast<sockaddr*>(&free_addr), &len);
  close(probe);
  NTICALL to{{sizeof free_addr, sizeof free_addr, &free_addr}, {}, {}, 0};
  code = nti_connect(c, &to, nullptr);
  // This code says only that an event is waiting on the endpoint; NtiError has to fetch the event
  // to learn that it is a disconnect and why.
  ASSERT_EQ(code, NTI_LOOK);
  NtiError(c, &code, "*** nti_connect error");
  lines = Traces();
  EXPECT_TRUE(Has(lines, "*** NTILOOK - Got a T_DISCONNECT event"));
  EXPECT_TRUE(Has(lines, "*** NTILOOK - T_DISCONNECT reason = " + std::to_string(ECONNREFUSED)));
  EXPECT_TRUE(Has(lines, "*** NTILOOK - T_DISCONNECT user data = "));

  // A connect indication on the listener.
  int client = Client(port);
  NTIPOLL p{l, NTI_POLL_CONNECT, 0, 0, 0};
  NTIPOLL* ready = nullptr;
  ASSERT_EQ(nti_poll(5000, &p, &ready), NOERROR);
  // The poll has made sure that an indication is pending. NtiError reports it without consuming
  // it, since Accept below still takes this same connection.
  code = NTI_LOOK;
  NtiError(l, &code, "*** nti_listen");
  EXPECT_TRUE(Has(Traces(), "*** NTILOOK - Got a T_CONNECT event"));

  // The client's orderly release: answered with this side's release.
  NTIEP ep = Accept(l);
  // Closes only the client's sending side, so the client can still read and notice the answering
  // release.
  shutdown(client, SHUT_WR);
  char buf[8];
  u32 got = 0;
  NTIREQUEST req;
  nti_clearreq(&req, sizeof req, 0);
  req.ep = ep;
  req.buffer = buf;
  req.length = sizeof buf;
  req.timeout = 5000;
  ASSERT_EQ(nti_rcv(&req), NOERROR);
  ASSERT_TRUE(nti_wait(&req, &got, &code));
  // Zero bytes mean the end of the client's data has arrived, so the release is there for NtiError
  // to find.
  ASSERT_EQ(got, 0u);
  code = NTI_LOOK;
  NtiError(ep, &code, "*** nti_snd");
  lines = Traces();
  EXPECT_TRUE(Has(lines, "*** NTILOOK - Got a T_ORDREL event"));
  EXPECT_TRUE(Has(lines, "*** NTILOOK - T_ORDREL, orderly release indication"));
  pollfd pf{client, POLLIN, 0};
  ASSERT_EQ(poll(&pf, 1, 5000), 1);
  EXPECT_EQ(recv(client, buf, sizeof buf, 0), 0) << "the release was answered";
  close(client);

  code = 77;
  NtiError(ep, &code, "*** other");
  EXPECT_TRUE(Has(Traces(), "*** Non TLOOK/TPROTO error = 77"));
}

TEST_F(PpLayer, TheReleasingCloseIsOnlyForTakenOverConnectionsWithTheSwitchSet) {
  const struct {
    const char* win95;
    u32 internalized;
    // Expected result: true only when the switch is "1" and the connection was taken over; an
    // empty value and "0" both count as off.
    bool release_first;
  } cases[] = {
      {"1", 1, true},
      {"1", 0, false},  // indispatch and outworker close directly even with the switch
      {"", 1, false},
      {"0", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("KESTREL_WIN95=") + c.win95 + " internalized=" + std::to_string(c.internalized));
    ASSERT_EQ(EnvSetString("KESTREL_WIN95", c.win95), NOERROR);
    pp_state().internalized = c.internalized;
    u16 port = 0;
    NTIEP l = Listener(&port);
    int client = Client(port);
    NTIEP ep = Accept(l);
    // The client reads to the end, then sends one more line. After a release alone the
    // endpoint still reads (and drops) it; after a close the system answers with a reset.
    std::atomic<bool> saw_end{false};
    std::atomic<bool> saw_reset{false};
    // The client needs its own thread because it must react to the end of the stream while
    // NtiClose runs on this one.
    std::thread peer([&] {
      char buf[64];
      pollfd p{client, POLLIN, 0};
      if (poll(&p, 1, 10000) == 1 && recv(client, buf, sizeof buf, 0) == 0) saw_end = true;
      // MSG_NOSIGNAL turns a send on a broken connection into an error return; a SIGPIPE would end
      // the whole test process.
      send(client, "QUIT\r\n", 6, MSG_NOSIGNAL);
      // Read-ready holds since the end came; only a reset brings an error (EPIPE once the
      // end was read, ECONNRESET before).
      pollfd e{client, 0, 0};
      int err = 0;
      socklen_t len = sizeof err;
      // No events are requested, so poll wakes only for an error or hang-up. In the release case
      // it runs into its 500 ms limit, which is the expected outcome.
      if (poll(&e, 1, 500) == 1 && getsockopt(client, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
          (err == EPIPE || err == ECONNRESET)) {
        saw_reset = true;
      }
      close(client);
    });
    EXPECT_EQ(NtiClose(ep), NOERROR);
    // The join must come before the flags are read, or the peer might not have seen the reset yet.
    peer.join();
    EXPECT_TRUE(saw_end);
    EXPECT_EQ(saw_reset.load(), !c.release_first);
    EXPECT_EQ(Has(Traces(), "** NTI_CLOSE **"), true);
    EXPECT_EQ(nti_close(l), NOERROR);
  }
}

TEST_F(PpLayer, CleanupClosesTheTransport) {
  u16 port = 0;
  NTIEP l = Listener(&port);
  Console();
  // The listener is still open here, so the cleanup has to cope with live endpoints; later calls
  // on it report that the transport is not running.
  NtiCleanup();
  EXPECT_EQ(nti_close(l), ERR_NTI_NOT_INIT);
  EXPECT_TRUE(Console().empty()) << "nothing failed";
  EXPECT_EQ(NtiClose(l), ERR_NTI_NOT_INIT);
  EXPECT_TRUE(Has(Traces(), "*** nti_close, Ret_Code=" + std::to_string(ERR_NTI_NOT_INIT)));
}

TEST_F(PpLayer, TheTimerReportsSecondsAndRate) {
  u32 timer = 0;
  timer_start(&timer);
  // 100 bytes over 1 second is 100 / 1024 = 0.098, printed as 0.10 Kbytes/s.
  timer_end(&timer, 100, "Data Transferred");
  EXPECT_TRUE(Has(Traces(), "Data Transferred: 100 bytes in 0.00 seconds (0.10 Kbytes/s)"))
      << "0 seconds count as 1 for the rate";
  // Moves the start four seconds back instead of sleeping, which relies on timer_end leaving the
  // start value in place: 8192 / 1024 / 4 = 2.00 Kbytes/s.
  timer -= 4;
  timer_end(&timer, 8192, "Data Transferred");
  EXPECT_TRUE(Has(Traces(), "Data Transferred: 8192 bytes in 4.00 seconds (2.00 Kbytes/s)"));
}

TEST_F(PpLayer, WorkQueueStatusesAreLoggedWithTheirHint) {
  const std::string corrupt = "!!!!! Work Queue database may be corrupted.";
  const std::string compact = "!!!!! Work Queue database may be corrupted or needs to be compacted.";
  const struct {
    QSTATUS status;
    std::vector<std::string> lines;
  } cases[] = {
      {13290, {"KESTREL: inworker0 WorkQueue: Error init'ing work queues", "KESTREL: inworker0 " + corrupt}},
      {13284, {"Error: KESTREL: inworker0 smtpibwq.qdb", "Error: KESTREL: inworker0 " + compact}},
      {ERR_NO_SUCH_ITEM, {"Error: KESTREL: inworker0 Work queue status 546: Item not found",
                            "Error: KESTREL: inworker0 " + compact}},
      {ERR_NO_SUCH_ITEM | STS_REPORTED, {"Error: KESTREL: inworker0 " + compact}},
      {13301 | STS_REPORTED, {"KESTREL: inworker0 " + corrupt}},
  };
  Console();
  for (const auto& c : cases) {
    WQLogError(ctx_, c.status);
    // The whole list is compared, so an extra line, a missing one or a changed order fails.
    EXPECT_EQ(Console(), c.lines) << c.status;
  }
}

}  // namespace
