// Network transport: endpoints, binding, polling, accepting and connecting on loopback, and
// what it answers to bad input.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/nti/nti.h"
#include "platform/nti/nti_internal.h"
#include "tests/helpers/nti_loopback.h"

namespace {

// A listener on 127.0.0.1 at a port the system picks.
NTIEP Listen(u16* port) {
  NTIEP ep = NTI_NOENDPOINT;
  EXPECT_EQ(nti_open("TCP", NTI_MODE_LISTENER, nullptr, &ep), NOERROR);
  // Port 0 lets the system choose. The number is known only from the address that the bind writes
  // into the result record, whose length starts at 0.
  sockaddr_in want = Loopback(0);
  sockaddr_in got{};
  NTIBIND req{{NTI_ADDRLEN, NTI_ADDRLEN, &want}, 1};
  NTIBIND ret{{sizeof got, 0, &got}, 0};
  EXPECT_EQ(nti_bind(ep, &req, &ret), NOERROR);
  EXPECT_EQ(ret.addr.len, NTI_ADDRLEN);
  *port = ntohs(got.sin_port);
  return ep;
}

// A plain socket keeps the client side independent of the transport under test. The kernel
// completes the connection as soon as the listener's queue takes it, so this returns before anyone
// accepts and one thread can play both sides. The caller closes the descriptor.
int RawConnect(u16 port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(port);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  return fd;
}

// Polls, takes and accepts one connection as the SMTP listener does.
NTIEP AcceptOne(NTIEP listener, sockaddr_in* peer = nullptr) {
  // The 77 is a value of the caller's that the poll must hand back unchanged. On success ready
  // points to this same record, not to a copy.
  NTIPOLL p{listener, NTI_POLL_CONNECT, 0, 0, 77};
  NTIPOLL* ready = nullptr;
  EXPECT_EQ(nti_setmode(listener, NTI_MODE_POLLING), NOERROR);
  EXPECT_EQ(nti_poll(5000, &p, &ready), NOERROR);
  EXPECT_EQ(ready, &p);
  EXPECT_EQ(p.revents & NTI_POLL_CONNECT, NTI_POLL_CONNECT);
  EXPECT_EQ(p.user, 77u);
  sockaddr_in addr{};
  // The listen call fills this record with the client's address and the number of the indication.
  // The accept finds the connection by that number, so it must get the same record.
  NTICALL call{{sizeof addr, 0, &addr}, {}, {}, 0};
  EXPECT_EQ(nti_listen(listener, &call), NOERROR);
  EXPECT_EQ(nti_setmode(listener, NTI_MODE_BLOCKING), NOERROR);
  NTIEP ep = NTI_NOENDPOINT;
  // The connection needs an endpoint of its own, opened and bound without an address, before the
  // accept can place it there. The listener stays free for the next client.
  EXPECT_EQ(nti_open("TCP", NTI_MODE_CONNECTION, nullptr, &ep), NOERROR);
  EXPECT_EQ(nti_bind(ep, nullptr, nullptr), NOERROR);
  EXPECT_EQ(nti_accept(listener, ep, &call), NOERROR);
  if (peer != nullptr) *peer = addr;
  return ep;
}

// A port on loopback that nothing listens on.
u16 ClosedPort() {
  // The system picks a free port for the bind, and the socket is closed without ever listening, so
  // a connect to that port is refused.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A negative descriptor counts as false, so an endpoint without a socket fails the check too. The
// flag keeps programs started by this process from inheriting the socket.
bool CloseOnExec(int fd) { return fd >= 0 && (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// The clean-up closes the endpoints still open, so tests may return, or stop at a failed
// assertion, without closing theirs.
class NtiCore : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(nti_init(""), NOERROR); }
  void TearDown() override { nti_cleanup(); }
};

TEST(NtiSetUp, EveryCallBeforeInitOrAfterCleanupFails) {
  // This test has no fixture because it must start with the transport not set up, whatever ran
  // before it in the process.
  nti_cleanup();
  NTIEP ep = NTI_NOENDPOINT;
  NTIPOLL p{1u << NTI_INDEX_BITS, NTI_POLL_CONNECT, 0, 0, 0};
  NTIPOLL* ready = nullptr;
  char buf[8];
  NTIREQUEST req;
  ASSERT_EQ(nti_clearreq(&req, sizeof req, 0), NOERROR);
  // An endpoint value holds the process id above its index bits. This one names the present
  // process and index 0, so the calls are refused for the missing set-up and not for a foreign
  // value.
  req.ep = static_cast<NTIEP>(getpid()) << NTI_INDEX_BITS;
  req.buffer = buf;
  req.length = sizeof buf;
  u32 event = 0;
  // The calls are stored as functions and run only in the loop below. Clearing a request is not
  // among them: it has already worked above without a set-up.
  const std::vector<std::pair<const char*, std::function<QSTATUS()>>> calls = {
      {"open", [&] { return nti_open("TCP", NTI_MODE_LISTENER, nullptr, &ep); }},
      {"bind", [&] { return nti_bind(req.ep, nullptr, nullptr); }},
      {"poll", [&] { return nti_poll(0, &p, &ready); }},
      {"rcv", [&] { return nti_rcv(&req); }},
      {"look", [&] { return nti_look(req.ep, &event); }},
      {"close", [&] { return nti_close(req.ep); }},
      {"externalize", [&] { return nti_externalize(req.ep, 0); }},
  };
  for (const auto& [name, call] : calls) EXPECT_EQ(call(), ERR_NTI_NOT_INIT) << name;
  EXPECT_EQ(nti_init("unexpected"), ERR_NTI_BAD_ARGUMENT);
  EXPECT_EQ(nti_init(""), NOERROR);
  EXPECT_EQ(nti_init(""), NOERROR);  // a second set-up changes nothing
  // Cleaning up twice is no error, which is also why the first line of this test can do it
  // blindly.
  EXPECT_EQ(nti_cleanup(), NOERROR);
  EXPECT_EQ(nti_cleanup(), NOERROR);
}

TEST_F(NtiCore, BadInputIsRefusedWithItsCode) {
  NTIEP l = NTI_NOENDPOINT;
  NTIEP c = NTI_NOENDPOINT;
  // The protocol name is accepted in lower case as well.
  ASSERT_EQ(nti_open("tcp", NTI_MODE_LISTENER, nullptr, &l), NOERROR);
  NTIINFO info{};
  ASSERT_EQ(nti_open("TCP", NTI_MODE_CONNECTION, &info, &c), NOERROR);
  EXPECT_EQ(info.addr, static_cast<i32>(NTI_ADDRLEN));
  EXPECT_EQ(info.servtype, NTI_COTS_ORD);
  sockaddr_in good = Loopback(0);
  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  sockaddr_in wrong_family = good;
  wrong_family.sin_family = AF_UNIX;
  sockaddr_in remote = good;
  remote.sin_addr.s_addr = inet_addr("192.0.2.1");  // not an address of this host
  char small[8];
  char buf[16];
  NTIREQUEST req;
  nti_clearreq(&req, sizeof req, 0);
  NTIPOLL p{l, NTI_POLL_CONNECT, 0, 0, 0};
  NTIPOLL* ready = nullptr;
  NTIERRINFO info_err{};
  u32 event = 0;
  // The functions run in table order on the same two endpoints. Every row must fail and leave l
  // unbound and c unconnected, because later rows such as "poll: listener not bound" depend on
  // that state.
  struct Case {
    const char* name;
    std::function<QSTATUS()> call;
    QSTATUS want;
    bool recorded = true;  // the process's last failure is this one
  };
  // The functions hold references, so the request is shared between rows; those that fill it in
  // clear it first, or a field from an earlier row would decide the result.
  const Case cases[] = {
      {"open: null protocol", [&] { NTIEP e; return nti_open(nullptr, 0, nullptr, &e); }, ERR_NTI_BAD_ARGUMENT},
      {"open: UDP", [&] { NTIEP e; return nti_open("UDP", 0, nullptr, &e); }, ERR_NTI_BAD_ARGUMENT},
      {"open: mode 2", [&] { NTIEP e; return nti_open("TCP", 2, nullptr, &e); }, ERR_NTI_BAD_ARGUMENT},
      {"open: null endpoint", [&] { return nti_open("TCP", 0, nullptr, nullptr); }, ERR_NTI_BAD_ARGUMENT},
      {"bind: listener without record", [&] { return nti_bind(l, nullptr, nullptr); }, ERR_NTI_BAD_ARGUMENT},
      {"bind: 8-byte address",
       [&] { NTIBIND r{{16, 8, &good}, 1}; return nti_bind(l, &r, nullptr); }, ERR_NTI_BAD_ADDRESS},
      {"bind: IPv6 address",
       [&] { NTIBIND r{{sizeof six, sizeof six, &six}, 1}; return nti_bind(l, &r, nullptr); }, ERR_NTI_BAD_ADDRESS},
      {"bind: family not IPv4",
       [&] { NTIBIND r{{16, 16, &wrong_family}, 1}; return nti_bind(l, &r, nullptr); }, ERR_NTI_BAD_ADDRESS},
      {"bind: null address buffer",
       [&] { NTIBIND r{{16, 16, nullptr}, 1}; return nti_bind(l, &r, nullptr); }, ERR_NTI_BAD_ADDRESS},
      {"bind: address of another host",
       [&] { NTIBIND r{{16, 16, &remote}, 1}; return nti_bind(l, &r, nullptr); }, ERR_NTI_BAD_ADDRESS},
      {"bind: result buffer too small",
       [&] { NTIBIND r{{16, 16, &good}, 1}; NTIBIND o{{sizeof small, 0, small}, 0}; return nti_bind(l, &r, &o); },
       ERR_NTI_BUFFER_SMALL},
      {"bind: connection endpoint with an address",
       [&] { NTIBIND r{{16, 16, &good}, 0}; return nti_bind(c, &r, nullptr); }, ERR_NTI_BAD_ARGUMENT},
      {"unbind: not bound", [&] { return nti_unbind(c); }, ERR_NTI_STATE},
      {"setmode: 2", [&] { return nti_setmode(l, 2); }, ERR_NTI_BAD_ARGUMENT},
      {"poll: null record", [&] { return nti_poll(0, nullptr, &ready); }, ERR_NTI_BAD_ARGUMENT},
      {"poll: null ready", [&] { return nti_poll(0, &p, nullptr); }, ERR_NTI_BAD_ARGUMENT},
      {"poll: no events", [&] { NTIPOLL q{l, 0, 0, 0, 0}; return nti_poll(0, &q, &ready); }, ERR_NTI_BAD_ARGUMENT},
      {"poll: listener not bound", [&] { return nti_poll(0, &p, &ready); }, ERR_NTI_STATE},
      {"listen: null call", [&] { return nti_listen(l, nullptr); }, ERR_NTI_BAD_ARGUMENT},
      {"listen: small address buffer",
       [&] { NTICALL k{{sizeof small, 0, small}, {}, {}, 0}; return nti_listen(l, &k); }, ERR_NTI_BUFFER_SMALL},
      {"accept: endpoint on itself", [&] { return nti_accept(l, l, nullptr); }, ERR_NTI_BAD_ARGUMENT},
      {"connect: null call", [&] { return nti_connect(c, nullptr, nullptr); }, ERR_NTI_BAD_ARGUMENT},
      {"connect: no address",
       [&] { NTICALL k{{16, 0, &good}, {}, {}, 0}; return nti_connect(c, &k, nullptr); }, ERR_NTI_BAD_ADDRESS},
      {"connect: not bound",
       [&] { NTICALL k{{16, 16, &good}, {}, {}, 0}; return nti_connect(c, &k, nullptr); }, ERR_NTI_STATE},
      {"clearreq: null", [&] { return nti_clearreq(nullptr, 90, 0); }, ERR_NTI_BAD_ARGUMENT},
      {"clearreq: size 89", [&] { return nti_clearreq(&req, 89, 0); }, ERR_NTI_BAD_ARGUMENT},
      {"clearreq: flags", [&] { return nti_clearreq(&req, 90, 1); }, ERR_NTI_BAD_ARGUMENT},
      {"rcv: null request", [&] { return nti_rcv(nullptr); }, ERR_NTI_BAD_ARGUMENT},
      {"rcv: null buffer",
       [&] { nti_clearreq(&req, 90, 0); req.ep = c; req.length = 4; return nti_rcv(&req); }, ERR_NTI_BAD_ARGUMENT},
      {"rcv: length 0",
       [&] { nti_clearreq(&req, 90, 0); req.ep = c; req.buffer = buf; return nti_rcv(&req); }, ERR_NTI_BAD_ARGUMENT},
      {"snd: version 2",
       [&] { nti_clearreq(&req, 90, 0); req.version = 2; req.ep = c; req.buffer = buf; req.length = 4;
             return nti_snd(&req); }, ERR_NTI_BAD_ARGUMENT},
      {"snd: not connected",
       [&] { nti_clearreq(&req, 90, 0); req.ep = c; req.buffer = buf; req.length = 4; return nti_snd(&req); },
       ERR_NTI_STATE},
      {"snd: listener",
       [&] { nti_clearreq(&req, 90, 0); req.ep = l; req.buffer = buf; req.length = 4; return nti_snd(&req); },
       ERR_NTI_STATE},
      {"look: null event", [&] { return nti_look(c, nullptr); }, ERR_NTI_BAD_ARGUMENT},
      {"rcvdis: not connected", [&] { return nti_rcvdis(c, nullptr); }, ERR_NTI_STATE},
      {"sndrel: not connected", [&] { return nti_sndrel(c); }, ERR_NTI_STATE},
      {"rcvrel: not connected", [&] { return nti_rcvrel(c); }, ERR_NTI_STATE},
      // Reading the error information leaves the last failure as it was.
      {"errinfo: null", [&] { return nti_errinfo(c, nullptr); }, ERR_NTI_BAD_ARGUMENT, false},
      {"errtext: null text", [&] { return nti_errtext(c, &info_err, 512, nullptr); }, ERR_NTI_BAD_ARGUMENT, false},
      {"errtext: size 0", [&] { return nti_errtext(c, &info_err, 0, buf); }, ERR_NTI_BAD_ARGUMENT, false},
      {"externalize: not connected", [&] { return nti_externalize(c, 0); }, ERR_NTI_STATE},
      {"internalize: value 0", [&] { return nti_internalize(0, c, 0); }, ERR_NTI_BAD_ARGUMENT},
      {"internalize: into a listener", [&] { return nti_internalize(c, l, 0); }, ERR_NTI_STATE},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(k.call(), k.want) << k.name;
    if (!k.recorded) continue;
    NTIERRINFO last{};
    // NTI_NOENDPOINT asks for the last failure of the whole process. It is read straight after the
    // call, before the next row's failure replaces it.
    ASSERT_EQ(nti_errinfo(NTI_NOENDPOINT, &last), NOERROR);
    EXPECT_EQ(last.code, k.want) << k.name << ": the process's last failure";
  }
  // None of the refused calls may leave an event behind on the endpoint.
  EXPECT_EQ(nti_look(c, &event), NOERROR);
  EXPECT_EQ(event, 0u);
  nti_clearreq(&req, 90, 0);
  u32 bytes = 7;
  QSTATUS status = 7;
  EXPECT_FALSE(nti_wait(&req, &bytes, &status)) << "a request never started has not completed";
  EXPECT_FALSE(nti_wait(nullptr, &bytes, &status));
}

TEST_F(NtiCore, ClosedAndForeignEndpointsAreRefused) {
  NTIEP ep = NTI_NOENDPOINT;
  ASSERT_EQ(nti_open("TCP", NTI_MODE_CONNECTION, nullptr, &ep), NOERROR);
  ASSERT_EQ(nti_close(ep), NOERROR);
  // The value has the same table index as the closed endpoint but the parent's process id, so only
  // the process part tells it apart. The mask yields the index only while the table size is a
  // power of two.
  NTIEP foreign = (static_cast<NTIEP>(getppid()) << NTI_INDEX_BITS) | (ep & (NTI_MAX_ENDPOINTS - 1));
  char buf[8];
  u32 event = 0;
  for (NTIEP bad : {ep, foreign, NTI_NOENDPOINT}) {
    NTIREQUEST req;
    nti_clearreq(&req, sizeof req, 0);
    req.ep = bad;
    req.buffer = buf;
    req.length = sizeof buf;
    NTIPOLL p{bad, NTI_POLL_CONNECT, 0, 0, 0};
    NTIPOLL* ready = nullptr;
    // On an open endpoint an address of length 0 gives ERR_NTI_BAD_ADDRESS. The result expected
    // here therefore shows that the endpoint is checked before the address.
    NTICALL call{{sizeof buf, 0, buf}, {}, {}, 0};
    // Here the calls run while the list is built, from top to bottom, and only their results are
    // compared afterwards.
    const std::vector<std::pair<const char*, QSTATUS>> results = {
        {"bind", nti_bind(bad, nullptr, nullptr)},
        {"unbind", nti_unbind(bad)},
        {"setmode", nti_setmode(bad, 0)},
        {"poll", nti_poll(0, &p, &ready)},
        {"connect", nti_connect(bad, &call, nullptr)},
        {"rcv", nti_rcv(&req)},
        {"snd", nti_snd(&req)},
        {"look", nti_look(bad, &event)},
        {"rcvdis", nti_rcvdis(bad, nullptr)},
        {"sndrel", nti_sndrel(bad)},
        {"rcvrel", nti_rcvrel(bad)},
        {"externalize", nti_externalize(bad, 0)},
        {"close", nti_close(bad)},
    };
    for (const auto& [name, got] : results) EXPECT_EQ(got, ERR_NTI_BAD_ENDPOINT) << name << " " << bad;
  }
}

TEST_F(NtiCore, ValuesNameTheProcessAndAClosedValueIsNotReusedAtOnce) {
  NTIEP a = NTI_NOENDPOINT;
  NTIEP b = NTI_NOENDPOINT;
  ASSERT_EQ(nti_open("TCP", NTI_MODE_CONNECTION, nullptr, &a), NOERROR);
  EXPECT_EQ(nti::ValuePid(a), getpid());
  EXPECT_NE(a, NTI_NOENDPOINT);
  ASSERT_EQ(nti_close(a), NOERROR);
  ASSERT_EQ(nti_open("TCP", NTI_MODE_CONNECTION, nullptr, &b), NOERROR);
  // The second open may take the place of the first in the table, but its value must differ.
  // Otherwise a stale copy of a would reach the new endpoint; the close below shows that it does
  // not.
  EXPECT_NE(a, b);
  EXPECT_EQ(nti_close(a), ERR_NTI_BAD_ENDPOINT);
}

TEST_F(NtiCore, TheTableHoldsAFixedNumberOfEndpoints) {
  std::vector<NTIEP> open;
  // The size test lets the loop go one past the limit, so a table without a limit ends with one
  // endpoint too many and fails the comparison instead of looping on.
  NTIEP ep = NTI_NOENDPOINT;
  while (open.size() <= NTI_MAX_ENDPOINTS && nti_open("TCP", 0, nullptr, &ep) == NOERROR) open.push_back(ep);
  EXPECT_EQ(open.size(), NTI_MAX_ENDPOINTS);
  EXPECT_EQ(nti_open("TCP", 0, nullptr, &ep), ERR_NTI_TABLE_FULL);
  // A failed open overwrites the caller's variable, which had held the last endpoint opened, so an
  // old value cannot be mistaken for a new one.
  EXPECT_EQ(ep, NTI_NOENDPOINT);
  // A place freed in the middle of the table is enough for the next open.
  ASSERT_EQ(nti_close(open[5]), NOERROR);
  EXPECT_EQ(nti_open("TCP", 0, nullptr, &ep), NOERROR);
}

TEST_F(NtiCore, AnAddressInUseGives23UntilItIsFree) {
  u16 port = 0;
  NTIEP first = Listen(&port);
  // Opening a second listener is no conflict; the address is claimed only by the bind.
  NTIEP second = NTI_NOENDPOINT;
  ASSERT_EQ(nti_open("TCP", NTI_MODE_LISTENER, nullptr, &second), NOERROR);
  sockaddr_in want = Loopback(port);
  NTIBIND req{{NTI_ADDRLEN, NTI_ADDRLEN, &want}, 1};
  EXPECT_EQ(nti_bind(second, &req, nullptr), NTI_ADDRBUSY);
  EXPECT_EQ(nti_bind(second, &req, nullptr), NTI_ADDRBUSY) << "the endpoint stays ready for another try";
  ASSERT_EQ(nti_close(first), NOERROR);
  EXPECT_EQ(nti_bind(second, &req, nullptr), NOERROR);
  EXPECT_EQ(nti_bind(second, &req, nullptr), ERR_NTI_STATE) << "bound already";
  EXPECT_EQ(nti_unbind(second), NOERROR);
  EXPECT_EQ(nti_bind(second, &req, nullptr), NOERROR) << "unbound, it binds again";
}

TEST_F(NtiCore, APollWithoutClientEndsAfterItsWaitWithoutARecord) {
  u16 port = 0;
  NTIEP l = Listen(&port);
  ASSERT_EQ(nti_setmode(l, NTI_MODE_POLLING), NOERROR);
  NTIPOLL p{l, NTI_POLL_CONNECT, 0, 0, 0};
  // Preset to the record, so that the null found afterwards proves the poll cleared it.
  NTIPOLL* ready = &p;
  auto start = std::chrono::steady_clock::now();
  // Running out of time is a success status. A caller must look at ready to tell it from a client
  // that has come.
  EXPECT_EQ(nti_poll(300, &p, &ready), NOERROR);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(ready, nullptr);
  EXPECT_EQ(p.revents, 0);
  // The bound is 10 ms under the 300 asked for, which tolerates rounding between the poll's timer
  // and this clock.
  EXPECT_GE(waited, std::chrono::milliseconds(290));
  sockaddr_in addr{};
  NTICALL call{{sizeof addr, 0, &addr}, {}, {}, 0};
  // With the listener in polling mode and no client there, the call reports that it should be
  // tried again.
  EXPECT_EQ(nti_listen(l, &call), NTI_TRYAGAIN);
  NTIEP ep = NTI_NOENDPOINT;
  ASSERT_EQ(nti_open("TCP", 0, nullptr, &ep), NOERROR);
  ASSERT_EQ(nti_bind(ep, nullptr, nullptr), NOERROR);
  // An accept needs an indication taken by an earlier listen, even when the new endpoint is open
  // and bound as it should be.
  EXPECT_EQ(nti_accept(l, ep, &call), ERR_NTI_STATE) << "no indication was taken";
}

TEST_F(NtiCore, AcceptedConnectionsCarryThePeerAndCloseOnExec) {
  u16 port = 0;
  NTIEP l = Listen(&port);
  EXPECT_TRUE(CloseOnExec(nti::EndpointFd(l)));
  int client = RawConnect(port);
  u32 event = 0;
  sockaddr_in peer{};
  NTIEP ep = AcceptOne(l, &peer);
  EXPECT_EQ(peer.sin_family, AF_INET);
  EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // The address that the client's socket has on its own side must be the one the listener reported
  // as the peer. Both ports are in network byte order, so they are compared without conversion.
  getsockname(client, reinterpret_cast<sockaddr*>(&local), &len);
  EXPECT_EQ(peer.sin_port, local.sin_port);
  int fd = nti::EndpointFd(ep);
  EXPECT_TRUE(CloseOnExec(fd));
  // The accepted socket does not block at the system level, although its endpoint was opened
  // without asking for that.
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(nti_look(l, &event), NOERROR);
  EXPECT_EQ(event, 0u) << "the one indication was accepted";
  close(client);
}

TEST_F(NtiCore, AnIndicationTakenButNotAcceptedIsOfferedAgain) {
  u16 port = 0;
  NTIEP l = Listen(&port);
  int client = RawConnect(port);
  sockaddr_in addr{};
  NTICALL call{{sizeof addr, 0, &addr}, {}, {}, 0};
  NTIPOLL p{l, NTI_POLL_CONNECT, 0, 0, 0};
  NTIPOLL* ready = nullptr;
  ASSERT_EQ(nti_poll(5000, &p, &ready), NOERROR);
  ASSERT_EQ(nti_listen(l, &call), NOERROR);
  // The number identifies the indication. It is kept to show that the second listen below returns
  // the same client and does not wait for another.
  i32 seq = call.sequence;
  u32 event = 0;
  EXPECT_EQ(nti_look(l, &event), NOERROR);
  EXPECT_EQ(event, NTI_EV_CONNECT);
  ready = nullptr;
  // A wait of 0 is enough, since the indication stays pending until it is accepted.
  EXPECT_EQ(nti_poll(0, &p, &ready), NOERROR);
  EXPECT_EQ(ready, &p);
  EXPECT_EQ(nti_listen(l, &call), NOERROR);
  EXPECT_EQ(call.sequence, seq);
  NTIEP ep = NTI_NOENDPOINT;
  ASSERT_EQ(nti_open("TCP", 0, nullptr, &ep), NOERROR);
  ASSERT_EQ(nti_bind(ep, nullptr, nullptr), NOERROR);
  // A copy with the next number must be refused, and the refusal must not use up the indication:
  // the accept with the right number still succeeds afterwards.
  NTICALL other = call;
  other.sequence = seq + 1;
  EXPECT_EQ(nti_accept(l, ep, &other), ERR_NTI_BAD_ARGUMENT) << "no indication of that number";
  EXPECT_EQ(nti_accept(l, ep, &call), NOERROR);
  close(client);
}

TEST_F(NtiCore, ConnectAndReplyBetweenTwoEndpoints) {
  u16 port = 0;
  NTIEP l = Listen(&port);
  NTIEP c = NTI_NOENDPOINT;
  ASSERT_EQ(nti_open("TCP", NTI_MODE_CONNECTION, nullptr, &c), NOERROR);
  ASSERT_EQ(nti_bind(c, nullptr, nullptr), NOERROR);
  sockaddr_in to = Loopback(port);
  sockaddr_in back{};
  NTICALL snd{{sizeof to, sizeof to, &to}, {}, {}, 0};
  NTICALL rcv{{sizeof back, 0, &back}, {}, {}, 0};
  // The connect completes in the kernel's queue before the accept further down, so both ends can
  // run in this one thread.
  ASSERT_EQ(nti_connect(c, &snd, &rcv), NOERROR);
  EXPECT_EQ(rcv.addr.len, NTI_ADDRLEN);
  EXPECT_EQ(back.sin_port, to.sin_port);
  EXPECT_TRUE(CloseOnExec(nti::EndpointFd(c)));
  NTIEP s = AcceptOne(l);
  char text[] = "220 ready\r\n";
  char got[64] = {};
  NTIREQUEST out;
  nti_clearreq(&out, sizeof out, 0);
  out.ep = s;
  out.buffer = text;
  // The terminator is not sent, which leaves 11 bytes.
  out.length = sizeof text - 1;
  out.timeout = 5000;
  ASSERT_EQ(nti_snd(&out), NOERROR);
  u32 bytes = 0;
  QSTATUS status = 1;
  // The send only starts the request; the wait delivers its status and byte count. The request and
  // its buffer therefore have to stay in place until then.
  ASSERT_TRUE(nti_wait(&out, &bytes, &status));
  EXPECT_EQ(status, NOERROR);
  EXPECT_EQ(bytes, sizeof text - 1);
  NTIREQUEST in;
  nti_clearreq(&in, sizeof in, 0);
  in.ep = c;
  in.buffer = got;
  // The request offers 64 bytes but completes with the 11 that arrived; it does not wait for a
  // full buffer.
  in.length = sizeof got;
  in.timeout = 5000;
  ASSERT_EQ(nti_rcv(&in), NOERROR);
  ASSERT_TRUE(nti_wait(&in, &bytes, &status));
  EXPECT_EQ(status, NOERROR);
  EXPECT_EQ(std::string(got, bytes), "220 ready\r\n");
  bytes = 0;
  ASSERT_TRUE(nti_wait(&in, &bytes, &status)) << "a completed request stays completed";
  EXPECT_EQ(bytes, sizeof text - 1);
}

TEST_F(NtiCore, ARefusedConnectIsADisconnectIndication) {
  NTIEP c = NTI_NOENDPOINT;
  ASSERT_EQ(nti_open("TCP", NTI_MODE_CONNECTION, nullptr, &c), NOERROR);
  ASSERT_EQ(nti_bind(c, nullptr, nullptr), NOERROR);
  sockaddr_in to = Loopback(ClosedPort());
  NTICALL snd{{sizeof to, sizeof to, &to}, {}, {}, 0};
  // NTI_LOOK is not the reason itself. The caller looks for the event and then takes the
  // disconnect, which carries the system's error number and leaves no event pending.
  ASSERT_EQ(nti_connect(c, &snd, nullptr), NTI_LOOK);
  u32 event = 0;
  ASSERT_EQ(nti_look(c, &event), NOERROR);
  EXPECT_EQ(event, NTI_EV_DISCONNECT);
  char text[32] = "untouched";
  NTIDISCON dis{{sizeof text, 0, text}, 0, 0};
  ASSERT_EQ(nti_rcvdis(c, &dis), NOERROR);
  EXPECT_EQ(dis.reason, ECONNREFUSED);
  // A refused connection brings no data with it, so the length stays 0 although a buffer was
  // offered.
  EXPECT_EQ(dis.udata.len, 0u);
  EXPECT_EQ(nti_look(c, &event), NOERROR);
  EXPECT_EQ(event, 0u) << "taken";
  EXPECT_EQ(nti_unbind(c), NOERROR) << "the endpoint is left bound: the SMTP client unbinds it";
  EXPECT_EQ(nti_close(c), NOERROR);
}

TEST_F(NtiCore, ErrorTextNamesTheCallAndFitsItsBuffer) {
  NTIEP l = NTI_NOENDPOINT;
  ASSERT_EQ(nti_open("TCP", NTI_MODE_LISTENER, nullptr, &l), NOERROR);
  EXPECT_EQ(nti_bind(l, nullptr, nullptr), ERR_NTI_BAD_ARGUMENT);
  NTIERRINFO info{};
  // The failure is stored with the endpoint too, so it can be read through l as well as for the
  // process.
  ASSERT_EQ(nti_errinfo(l, &info), NOERROR);
  EXPECT_EQ(info.code, ERR_NTI_BAD_ARGUMENT);
  char text[NTI_ERRTEXT_SIZE];
  ASSERT_EQ(nti_errtext(l, &info, sizeof text, text), NOERROR);
  EXPECT_EQ(std::string(text), "nti_bind: Network transport: a record or buffer is missing or malformed");
  char tiny[8];
  // Filling the buffer first shows that the terminator comes from the call: 7 characters of the
  // text and the zero fill the 8 bytes exactly.
  std::memset(tiny, 'x', sizeof tiny);
  ASSERT_EQ(nti_errtext(l, &info, sizeof tiny, tiny), NOERROR);
  EXPECT_EQ(std::string(tiny), "nti_bin");
  // A record made by hand shows that the text is built from the record passed in, not from the
  // endpoint's own last failure. The system's number and its message are added to it.
  NTIERRINFO sys{ERR_NTI_SYSTEM, EMFILE, "nti_listen"};
  ASSERT_EQ(nti_errtext(l, &sys, sizeof text, text), NOERROR);
  EXPECT_NE(std::string(text).find("(errno 24: Too many open files)"), std::string::npos) << text;
}

TEST_F(NtiCore, CleanupClosesEveryEndpoint) {
  u16 port = 0;
  NTIEP l = Listen(&port);
  // The descriptor has to be fetched now, because after the clean-up the endpoint value no longer
  // leads to it.
  int fd = nti::EndpointFd(l);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(nti_cleanup(), NOERROR);
  // Nothing else is opened between the clean-up and this check, so the number cannot have been
  // given to another file, and -1 means closed.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the listener's socket was closed";
  ASSERT_EQ(nti_init(""), NOERROR);
  EXPECT_EQ(nti_close(l), ERR_NTI_BAD_ENDPOINT) << "endpoints do not outlive the clean-up";
  NTIEP again = NTI_NOENDPOINT;
  ASSERT_EQ(nti_open("TCP", NTI_MODE_LISTENER, nullptr, &again), NOERROR);
  // Binding to the very port used before shows from outside that the old listener is really gone.
  sockaddr_in want = Loopback(port);
  NTIBIND req{{NTI_ADDRLEN, NTI_ADDRLEN, &want}, 1};
  EXPECT_EQ(nti_bind(again, &req, nullptr), NOERROR) << "the port is free again";
}

}  // namespace
