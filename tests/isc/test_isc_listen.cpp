// The SMTP listener of indispatch, in a task context of a test global context: the port and
// address it binds from quillon.ini, the retry of a busy port, and accepting one connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mta/isc/isc.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/smls.h"
#include "platform/console/console.h"
#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/mq/mq.h"
#include "tests/helpers/peer.h"
#include "tests/runtime/global_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// Takes the port in host byte order; both fields of the result are in network byte order.
sockaddr_in Address(const char* dotted, u16 port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, dotted, &a.sin_addr);
  return a;
}

// A port nothing listens on right now.
u16 FreePort() { return static_cast<u16>(FreeLoopbackPort()); }

// A blocking client socket connected to dotted:port, or -1 (errno set).
int Connect(const char* dotted, u16 port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Address(dotted, port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // close may overwrite errno, and the caller compares it with ECONNREFUSED.
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

class IscListener : public ::testing::Test {
 protected:
  // The queue must exist before it is opened, and the child context before its trace log. Restart
  // comes last, so each test begins with the transport up and no listener.
  void SetUp() override {
    g_ = MakeTestGlobal(8, "KESTREL_TRACE_LEVEL=0x4\n");
    ASSERT_EQ(MQCreate(CONSOLE_QUEUE_NAME, 1000, 0), NOERROR);
    ASSERT_EQ(MQOpen(CONSOLE_QUEUE_NAME, MQ_OPEN_OPTIONS, &console_), NOERROR);
    ctx_ = InsertTestChild(g_, 1, "indispatch", MTA_FIRST_CTX);
    SMLSInit(ctx_);
    ASSERT_EQ(SMLSOpenTraceLog(ctx_), NOERROR);
    pp_reset_state();
    pp_set_context(ctx_);
    Restart();
  }
  void TearDown() override {
    nti_cleanup();
    smtp_listener_reset();
    pp_reset_state();
    ConsoleClose();
    DestroyTestGlobal(g_);
  }
  // A fresh transport and listener, as in a new process.
  void Restart() {
    // Also runs in SetUp before the test has called nti_init, so the cleanup must cope with a
    // transport that is not up.
    nti_cleanup();
    smtp_listener_reset();
    // A failed ASSERT returns from Restart only; the calling test carries on.
    ASSERT_EQ(nti_init(""), NOERROR);
  }
  void Set(const char* name, const std::string& value) {
    EnvSetString(name, value.c_str());
  }
  std::vector<std::string> Traces() { return TakeTraceLines(ctx_); }
  std::string Console() { return TakeConsoleText(console_); }
  TestGlobal g_;
  MQID console_ = MQID_NONE;
  i32 ctx_ = NULLTASKCONTEXT;
};

TEST_F(IscListener, BindsTheConfiguredPortOnTheConfiguredAddressAndAcceptsItsClients) {
  const struct {
    const char* ipaddr;  // "" leaves KESTREL_IPADDR unset: any address
    const char* target;
    bool accepted;
  } cases[] = {
      {"", "127.0.0.1", true},
      {"", "127.0.0.2", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ipaddr) + " <- " + c.target);
    // Without this, smtp_initialize would keep the listener of the previous case, with its old
    // port and address.
    Restart();
    const u16 port = FreePort();
    Set("KESTREL_IPPORT", std::to_string(port));
    Set("KESTREL_IPADDR", c.ipaddr);
    ASSERT_EQ(smtp_initialize(ctx_), NOERROR) << Console();
    EXPECT_EQ(smtp_listener().port, port);
    EXPECT_EQ(smtp_port(), port);
    int client = Connect(c.target, port);
    if (!c.accepted) {
      EXPECT_EQ(client, -1);
      EXPECT_EQ(errno, ECONNREFUSED);
      continue;
    }
    ASSERT_GE(client, 0) << std::strerror(errno);
    // The client did not bind, so the system chose its address and port; smtp_listen must report
    // this same pair as the peer.
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(client, reinterpret_cast<sockaddr*>(&local), &len);
    u8 peer[16] = {};
    NTIEP ep = NTI_NOENDPOINT;
    ASSERT_EQ(smtp_listen(peer, &ep, 5000), 0);
    EXPECT_NE(ep, NTI_NOENDPOINT);
    EXPECT_NE(ep, smtp_listener().ep);
    sockaddr_in got{};
    // The peer buffer is plain bytes holding a sockaddr_in; copying it out avoids reading it
    // through a pointer of another type.
    std::memcpy(&got, peer, sizeof got);
    EXPECT_EQ(got.sin_family, AF_INET);
    EXPECT_EQ(got.sin_addr.s_addr, local.sin_addr.s_addr);
    EXPECT_EQ(got.sin_port, local.sin_port);
    // The accepted endpoint carries the client's bytes.
    ASSERT_EQ(write(client, "x", 1), 1);
    char byte = 0;
    NTIREQUEST req{};
    // Clearing comes before the fields are filled in, or it would wipe them.
    nti_clearreq(&req, sizeof req, 0);
    req.ep = ep;
    req.buffer = &byte;
    req.length = 1;
    req.timeout = 5000;
    // This only starts the receive; nti_wait collects the result, so req and byte must stay alive
    // until then.
    ASSERT_EQ(nti_rcv(&req), NOERROR);
    u32 bytes = 0;
    // Starts as a non-success value, so NOERROR below must come from nti_wait.
    QSTATUS status = 1;
    EXPECT_TRUE(nti_wait(&req, &bytes, &status));
    EXPECT_EQ(status, NOERROR);
    EXPECT_EQ(byte, 'x');
    close(client);
    // Opened once per process: a second start keeps the listener.
    const NTIEP listener = smtp_listener().ep;
    // Discards the lines so far, so that the message looked for below comes from the second start.
    Traces();
    EXPECT_EQ(smtp_initialize(ctx_), NOERROR);
    EXPECT_EQ(smtp_listener().ep, listener);
    const std::vector<std::string> traces = Traces();
    EXPECT_NE(std::find(traces.begin(), traces.end(), "Already intitialized"), traces.end());
  }
}

TEST_F(IscListener, SettingsThatNameNoPortOrAddressFailTheStart) {
  const std::string port = std::to_string(FreePort());
  const u16 number = static_cast<u16>(std::stoi(port));
  // Digits before other text count, so port + "x" still gives the port. 70000 is above 65535 and
  // gives 0, not the wrapped value 4464. In the last two cases the port parses, so it is the
  // address alone that fails the start.
  const struct {
    std::string ipport;
    const char* ipaddr;
    u16 parsed;  // what smtp_port() makes of the text
    bool starts;
  } cases[] = {
      {port, "", number, true},
      {port + "x", "", number, true},
      {"smtp", "", 0, false},
      {"70000", "", 0, false},
      {port, "300.1.1.1", number, false},
      {port, "mail.example", number, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ipport + " / " + c.ipaddr);
    // A listener left from a case that started would make the next start succeed whatever its
    // settings.
    Restart();
    Set("KESTREL_IPPORT", c.ipport);
    Set("KESTREL_IPADDR", c.ipaddr);
    EXPECT_EQ(smtp_port(), c.parsed);
    EXPECT_EQ(smtp_initialize(ctx_) == NOERROR, c.starts) << Console();
    EXPECT_EQ(smtp_listener().initialised != 0, c.starts);
  }
  // An empty setting falls back to port 25. Only the parsed value is checked, since binding a port
  // that low usually needs privileges.
  Set("KESTREL_IPPORT", "");
  EXPECT_EQ(smtp_port(), 25);
}

TEST_F(IscListener, APortInUseIsRetriedAndBoundOnceItIsFree) {
  const u16 port = FreePort();
  int blocker = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Address("127.0.0.1", port);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(blocker, 1), 0);
  Set("KESTREL_IPPORT", std::to_string(port));
  Set("KESTREL_IPADDR", "");
  std::thread release([blocker] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    close(blocker);
  });
  // The release thread is already running, so the measured wait can be a little under its 1200 ms;
  // the lower bound of 1000 ms allows for that.
  const auto start = Clock::now();
  EXPECT_EQ(smtp_initialize(ctx_), NOERROR);
  const auto waited = Clock::now() - start;
  // Only EXPECT checks stand between the thread's start and this join: an ASSERT returning early
  // would destroy a joinable thread and end the process.
  release.join();
  EXPECT_GE(waited, std::chrono::milliseconds(1000));
  EXPECT_LT(waited, std::chrono::seconds(10));
  int client = Connect("127.0.0.1", port);
  ASSERT_GE(client, 0);
  u8 peer[16] = {};
  NTIEP ep = NTI_NOENDPOINT;
  EXPECT_EQ(smtp_listen(peer, &ep, 5000), 0);
  close(client);
}

TEST_F(IscListener, APollWithoutAClientReturnsAfterTheWaitWithoutATrace) {
  Set("KESTREL_IPPORT", std::to_string(FreePort()));
  Set("KESTREL_IPADDR", "127.0.0.1");
  ASSERT_EQ(smtp_initialize(ctx_), NOERROR);
  // Drops the traces of the start, so the final check covers the poll alone.
  Traces();
  u8 peer[16] = {};
  // Not a value smtp_listen should leave behind: it must set the endpoint to NTI_NOENDPOINT even
  // when no client comes.
  NTIEP ep = 77;
  const auto start = Clock::now();
  EXPECT_EQ(smtp_listen(peer, &ep, 300), -2);
  // Allows the 300 ms wait to end up to 50 ms early.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_EQ(ep, NTI_NOENDPOINT);
  EXPECT_TRUE(Traces().empty());
}

}  // namespace
