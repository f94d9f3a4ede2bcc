// Network transport: receiving and sending on loopback against a plain socket client, and the
// end of a connection (release, reset, time-out).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/nti/nti.h"
#include "platform/nti/nti_internal.h"
#include "tests/helpers/nti_loopback.h"

namespace {

// Makes one request look like a blocking call: it is cleared, filled in, started and waited for. A
// request refused at the start returns its code at once and leaves *bytes as the caller set it;
// otherwise the returned status is the one nti_wait reports.
QSTATUS Transfer(NTIEP ep, bool send, char* buf, u16 len, u32 timeout, u32* bytes) {
  NTIREQUEST req;
  nti_clearreq(&req, sizeof req, 0);
  req.ep = ep;
  req.buffer = buf;
  req.length = len;
  req.timeout = timeout;
  QSTATUS code = send ? nti_snd(&req) : nti_rcv(&req);
  if (code != NOERROR) return code;
  EXPECT_TRUE(nti_wait(&req, bytes, &code));
  return code;
}

// Linger switched on with a time of zero makes close abort the connection, so the other side sees
// a reset and not an orderly end.
void ResetClose(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

// poll also reports hang-ups and errors that were not asked for, so a reset or ended connection
// counts as readable too.
bool WaitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

// Ten seconds of silence, an end or an error stops the loop early, so a lost byte shows up as a
// short result for the caller to compare and not as a hang.
std::string ReadAll(int fd, std::size_t want) {
  std::string got;
  char buf[65536];
  while (got.size() < want && WaitReadable(fd, 10000)) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// A connection from a plain client socket to an accepted endpoint.
class NtiData : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(nti_init(""), NOERROR);
    u16 port = 0;
    listener_ = NtiLoopbackListener(&port);
    ASSERT_NE(listener_, NTI_NOENDPOINT);
    sockaddr_in got = Loopback(port);
    client_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel completes the handshake from the listen queue, so this blocking connect returns
    // on the same thread before anything has accepted.
    ASSERT_EQ(connect(client_, reinterpret_cast<sockaddr*>(&got), sizeof got), 0);
    NTIPOLL p{listener_, NTI_POLL_CONNECT, 0, 0, 0};
    NTIPOLL* ready = nullptr;
    ASSERT_EQ(nti_poll(5000, &p, &ready), NOERROR);
    sockaddr_in peer{};
    NTICALL call{{sizeof peer, 0, &peer}, {}, {}, 0};
    // The call filled in here must go on unchanged to nti_accept, which places the connection on
    // ep_ and leaves listener_ listening.
    ASSERT_EQ(nti_listen(listener_, &call), NOERROR);
    ASSERT_EQ(nti_open("TCP", NTI_MODE_CONNECTION, nullptr, &ep_), NOERROR);
    ASSERT_EQ(nti_bind(ep_, nullptr, nullptr), NOERROR);
    ASSERT_EQ(nti_accept(listener_, ep_, &call), NOERROR);
  }
  void TearDown() override {
    // A test that has closed the client itself sets client_ to -1, since the number could by then
    // belong to another descriptor.
    if (client_ >= 0) close(client_);
    nti_cleanup();
  }
  NTIEP listener_ = NTI_NOENDPOINT;
  NTIEP ep_ = NTI_NOENDPOINT;
  int client_ = -1;
};

// What the client does, in order, while the endpoint receives.
struct Step {
  enum Kind { Send, Release, Reset } kind;
  std::string data;
  int delay_ms = 0;  // before the step
};

TEST_F(NtiData, ReceivesTakeWhatArrivedWithinTheirLengthAndSeeTheEnd) {
  struct Case {
    const char* name;
    std::vector<Step> client;
    u16 length;
    std::string content;  // what all the receives together get
    // Where a time-out is expected the full time is spent, so it is short; where an end is
    // expected, 5000 is only an upper bound.
    u32 last_timeout;   // the receive after the content
    QSTATUS last_status;
    u32 event;  // nti_look after it
  };
  const std::string big(20000, 'm');
  // In the second case 20000 bytes through a 1000 byte buffer need at least 20 receives. In the
  // third, 12 bytes come first and 5 more after 100 ms, and the loop goes on until it has all 17.
  const Case cases[] = {
      {"a line in one piece", {{Step::Send, "abc\r\n"}}, 8192, "abc\r\n", 300, NTI_TIMEDOUT, 0},
      {"more than the request holds", {{Step::Send, big}, {Step::Release, ""}}, 1000, big, 5000, NOERROR,
       NTI_EV_ORDREL},
      {"a line split across sends", {{Step::Send, "MAIL FROM:<a"}, {Step::Send, "@b>\r\n", 100}}, 8192,
       "MAIL FROM:<a@b>\r\n", 300, NTI_TIMEDOUT, 0},
      {"the peer releases after its last line", {{Step::Send, "QUIT\r\n"}, {Step::Release, "", 50}}, 8192,
       "QUIT\r\n", 5000, NOERROR, NTI_EV_ORDREL},
      {"the peer resets", {{Step::Reset, "", 50}}, 8192, "", 5000, NTI_LOOK, NTI_EV_DISCONNECT},
      {"nothing comes", {}, 8192, "", 300, NTI_TIMEDOUT, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh connection because the one before may have left it released or
    // reset. The first round discards the connection the fixture made before the test body.
    TearDown();
    SetUp();
    int fd = client_;
    std::thread client([fd, steps = c.client] {
      for (const Step& s : steps) {
        std::this_thread::sleep_for(std::chrono::milliseconds(s.delay_ms));
        if (s.kind == Step::Send) send(fd, s.data.data(), s.data.size(), MSG_NOSIGNAL);
        if (s.kind == Step::Release) shutdown(fd, SHUT_WR);
        if (s.kind == Step::Reset) ResetClose(fd);
      }
    });
    bool reset = !c.client.empty() && c.client.back().kind == Step::Reset;
    std::string got;
    std::vector<char> buf(c.length);
    while (got.size() < c.content.size()) {
      u32 n = 0;
      ASSERT_EQ(Transfer(ep_, false, buf.data(), c.length, 5000, &n), NOERROR);
      // Success with zero bytes is how an orderly end appears, so here it would mean the end came
      // before the content; stopping also keeps the loop from spinning.
      ASSERT_GT(n, 0u);
      ASSERT_LE(n, c.length);
      got.append(buf.data(), n);
    }
    EXPECT_EQ(got, c.content);
    // 99 here and 0xFFFF below match no expected result, so the checks prove that the calls wrote
    // their outputs.
    u32 n = 99;
    EXPECT_EQ(Transfer(ep_, false, buf.data(), c.length, c.last_timeout, &n), c.last_status);
    EXPECT_EQ(n, 0u);
    u32 event = 0xFFFF;
    EXPECT_EQ(nti_look(ep_, &event), NOERROR);
    EXPECT_EQ(event, c.event);
    if (c.event == NTI_EV_DISCONNECT) {
      NTIDISCON dis{};
      EXPECT_EQ(nti_rcvdis(ep_, &dis), NOERROR);
      EXPECT_EQ(dis.reason, ECONNRESET);
    }
    if (c.event == NTI_EV_ORDREL) {
      EXPECT_EQ(nti_rcvrel(ep_), NOERROR);
      EXPECT_EQ(nti_look(ep_, &event), NOERROR);
      EXPECT_EQ(event, 0u) << "taken";
    }
    client.join();
    // The thread has already closed this descriptor with the reset, so TearDown must not close it
    // again.
    if (reset) client_ = -1;
  }
}

TEST_F(NtiData, ATimeOfZeroTakesOnlyWhatIsThere) {
  ASSERT_EQ(send(client_, "abc", 3, 0), 3);
  // A receive with a time of zero does not wait, so the bytes must have reached the endpoint's
  // socket first.
  ASSERT_TRUE(WaitReadable(nti::EndpointFd(ep_), 5000));
  char buf[16];
  u32 n = 0;
  EXPECT_EQ(Transfer(ep_, false, buf, sizeof buf, 0, &n), NOERROR);
  EXPECT_EQ(std::string(buf, n), "abc");
  EXPECT_EQ(Transfer(ep_, false, buf, sizeof buf, 0, &n), NTI_TIMEDOUT);
  u32 event = 0;
  ASSERT_EQ(send(client_, "d", 1, 0), 1);
  ASSERT_TRUE(WaitReadable(nti::EndpointFd(ep_), 5000));
  EXPECT_EQ(nti_look(ep_, &event), NOERROR);
  EXPECT_EQ(event, NTI_EV_DATA);
}

TEST_F(NtiData, ASendDeliversEveryByte) {
  std::string data(60000 * 8, 0);
  // 60000 leaves 18 when divided by 26, so the eight pieces start at different letters and a
  // swapped or repeated piece would show.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  std::string got;
  int fd = client_;
  // The reader must run during the sends: 480000 bytes may not fit in the socket buffers, and a
  // send nobody drains times out.
  std::thread reader([&got, fd, want = data.size()] { got = ReadAll(fd, want); });
  for (std::size_t at = 0; at < data.size(); at += 60000) {
    u32 n = 0;
    ASSERT_EQ(Transfer(ep_, true, data.data() + at, 60000, 10000, &n), NOERROR);
    EXPECT_EQ(n, 60000u);
  }
  reader.join();
  // Comparing to a bool keeps a failure from printing both long strings.
  EXPECT_EQ(got == data, true);
}

TEST_F(NtiData, ASendThatCannotFinishEndsAtItsTimeOut) {
  std::vector<char> chunk(65535, 'x');
  QSTATUS code = NOERROR;
  u32 n = 0;
  // The first send that cannot finish within 200 ms ends the loop, leaving its own count in n;
  // 4000 rounds, about 262 MB, is the upper bound.
  for (int i = 0; i < 4000 && code == NOERROR; ++i) code = Transfer(ep_, true, chunk.data(), 65535, 200, &n);
  EXPECT_EQ(code, NTI_TIMEDOUT) << "the client reads nothing, so the buffers fill";
  EXPECT_LT(n, 65535u) << "the bytes that went out are counted";
}

TEST_F(NtiData, ASendToAResetPeerIsADisconnect) {
  ResetClose(client_);
  client_ = -1;
  // Without this wait the send could run before the reset arrives and still succeed.
  ASSERT_TRUE(WaitReadable(nti::EndpointFd(ep_), 5000));
  char text[] = "250 OK\r\n";
  u32 n = 0;
  EXPECT_EQ(Transfer(ep_, true, text, 8, 5000, &n), NTI_LOOK);
  u32 event = 0;
  EXPECT_EQ(nti_look(ep_, &event), NOERROR);
  EXPECT_EQ(event, NTI_EV_DISCONNECT);
  EXPECT_EQ(Transfer(ep_, false, text, 8, 100, &n), NTI_LOOK) << "still pending until taken";
  EXPECT_EQ(nti_rcvdis(ep_, nullptr), NOERROR);
  EXPECT_EQ(nti_rcv(nullptr), ERR_NTI_BAD_ARGUMENT);
  NTIREQUEST req;
  nti_clearreq(&req, sizeof req, 0);
  req.ep = ep_;
  req.buffer = text;
  req.length = 8;
  // With the disconnect taken, the refusal comes from nti_rcv itself, so there is no started
  // request to wait for.
  EXPECT_EQ(nti_rcv(&req), ERR_NTI_STATE) << "the connection has ended";
  EXPECT_EQ(nti_close(ep_), NOERROR);
}

TEST_F(NtiData, AnOrderlyReleaseEndsOneDirectionOnly) {
  ASSERT_EQ(nti_sndrel(ep_), NOERROR);
  EXPECT_EQ(nti_sndrel(ep_), ERR_NTI_STATE);
  char buf[16];
  ASSERT_TRUE(WaitReadable(client_, 5000));
  EXPECT_EQ(recv(client_, buf, sizeof buf, 0), 0) << "the client sees the end of data";
  char text[] = "x";
  u32 n = 0;
  EXPECT_EQ(Transfer(ep_, true, text, 1, 100, &n), ERR_NTI_STATE) << "this side is released";
  EXPECT_EQ(nti_rcvrel(ep_), NTI_TRYAGAIN) << "the client has not released yet";
  ASSERT_EQ(send(client_, "late\r\n", 6, 0), 6);
  EXPECT_EQ(Transfer(ep_, false, buf, sizeof buf, 5000, &n), NOERROR);
  EXPECT_EQ(std::string(buf, n), "late\r\n") << "the other direction still works";
  shutdown(client_, SHUT_WR);
  EXPECT_EQ(Transfer(ep_, false, buf, sizeof buf, 5000, &n), NOERROR);
  EXPECT_EQ(n, 0u);
  NTIDISCON dis{};
  // A starting value of -1 shows that the 0 for an orderly end was written by the call.
  dis.reason = -1;
  EXPECT_EQ(nti_rcvdis(ep_, &dis), NOERROR) << "the end of the connection";
  EXPECT_EQ(dis.reason, 0);
}

TEST_F(NtiData, WaitingForTheDisconnectIsBoundedAndDropsData) {
  ASSERT_EQ(send(client_, "more data", 9, 0), 9);
  EXPECT_EQ(nti_rcvdis(ep_, nullptr), NTI_TRYAGAIN);
  EXPECT_EQ(nti_rcvdis(ep_, nullptr), NTI_TRYAGAIN);
  close(client_);
  client_ = -1;
  QSTATUS code = NTI_TRYAGAIN;
  // The close may take a moment to be noticed, so the call is repeated, at most 50 times. The test
  // never receives the nine bytes, and they must not hide the end.
  for (int i = 0; i < 50 && code == NTI_TRYAGAIN; ++i) code = nti_rcvdis(ep_, nullptr);
  EXPECT_EQ(code, NOERROR);
}

}  // namespace
