// Protocol-driver layer: lines read from and written to a loopback connection whose other
// end is a plain socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "mta/pp/ppline.h"
#include "platform/nti/nti_internal.h"
#include "tests/helpers/nti_loopback.h"

namespace {

// An accepted endpoint and the plain client socket at its other end.
struct Connection {
  NTIEP ep = NTI_NOENDPOINT;
  int client = -1;
};

// The client connects first and the listener's queue completes the handshake, so one thread can
// run both ends; the endpoint is then opened, bound and given the waiting call. Failures are
// recorded with EXPECT because gtest's ASSERT macros cannot return from a function that yields a
// value.
Connection Connect(NTIEP listener, u16 port) {
  Connection c;
  c.client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(c.client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  NTIPOLL p{listener, NTI_POLL_CONNECT, 0, 0, 0};
  NTIPOLL* ready = nullptr;
  EXPECT_EQ(nti_poll(5000, &p, &ready), NOERROR);
  sockaddr_in peer{};
  // The call that nti_listen takes is the one nti_accept is given below, so it and the peer buffer
  // it points to must live until then.
  NTICALL call{{sizeof peer, 0, &peer}, {}, {}, 0};
  EXPECT_EQ(nti_listen(listener, &call), NOERROR);
  EXPECT_EQ(nti_open("TCP", NTI_MODE_CONNECTION, nullptr, &c.ep), NOERROR);
  EXPECT_EQ(nti_bind(c.ep, nullptr, nullptr), NOERROR);
  EXPECT_EQ(nti_accept(listener, c.ep, &call), NOERROR);
  return c;
}

// Stops at a timeout, an error or the end of the stream and returns what came until then. The
// timeout starts again with each poll, and the result may be longer than want, because recv takes
// whatever is waiting; callers compare the whole string and so notice surplus bytes.
std::string ClientRead(int fd, std::size_t want, int timeout_ms = 5000) {
  std::string got;
  char buf[65536];
  while (got.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

class PpLine : public ::testing::Test {
 protected:
  void SetUp() override {
    pp_reset_state();
    ASSERT_EQ(nti_init(""), NOERROR);
    listener_ = NtiLoopbackListener(&port_, 4);
    ASSERT_NE(listener_, NTI_NOENDPOINT);
    pp_reader_reset(&reader_);
  }
  // Closes whatever is still in clients_. A test that closes a client itself must first take it
  // off the list, or the same descriptor number would be closed twice.
  void TearDown() override {
    for (int fd : clients_) close(fd);
    nti_cleanup();
  }
  Connection Open() {
    Connection c = Connect(listener_, port_);
    clients_.push_back(c.client);
    return c;
  }
  NTIEP listener_ = NTI_NOENDPOINT;
  u16 port_ = 0;
  std::vector<int> clients_;
  // One reader serves every connection of a test. It keeps bytes received beyond the line it
  // returned, so it carries state from one read to the next.
  PPLINEREADER reader_{};
};

struct Step {
  enum Kind { Send, Release, Reset } kind;
  std::string data;
  // Slept before the step, not after it.
  int delay_ms = 0;
};

// Each case plays its steps on a thread while this one reads. The reader is not reset between
// cases: the "QUI" left unfinished by one connection must not turn up in front of the next one's
// "QUIT".
TEST_F(PpLine, LinesAreCutAtTheLineFeedOrTheLineBuffer) {
  struct Case {
    const char* name;
    std::vector<Step> client;
    // Longest piece one read may return, line end included and NUL excluded. For PP_CLIENT_LINE,
    // 511 characters and a line feed come back whole, while 512 characters fill the buffer and
    // leave "\r\n" for the next read.
    u32 max;
    std::vector<std::string> lines;
    QSTATUS last;  // the read after the lines
  };
  const std::string x8192(8192, 'x');
  const std::string y512(512, 'y');
  const std::string y511(511, 'y');
  // A timeout carries STS_REPORTED, as the reset does; an orderly close by the peer is expected as
  // ERR_PP_PEER_CLOSED without that bit added.
  const QSTATUS timed_out = NTI_TIMEDOUT | STS_REPORTED;
  const Case cases[] = {
      {"a line", {{Step::Send, "HELO relay\r\n"}}, PP_SERVER_LINE, {"HELO relay\r\n"}, timed_out},
      {"two lines in one send", {{Step::Send, "a\nb\r\n"}}, PP_SERVER_LINE, {"a\n", "b\r\n"}, timed_out},
      {"a line split across sends", {{Step::Send, "MAIL FROM:"}, {Step::Send, "<a@b>\r\n", 100}},
       PP_SERVER_LINE, {"MAIL FROM:<a@b>\r\n"}, timed_out},
      {"a line split between CR and LF", {{Step::Send, "250 OK\r"}, {Step::Send, "\n354 go\r\n", 100}},
       PP_CLIENT_LINE, {"250 OK\r\n", "354 go\r\n"}, timed_out},
      {"an over-long line comes as a full buffer and the rest",
       {{Step::Send, x8192 + "tail\r\n"}}, PP_SERVER_LINE, {x8192, "tail\r\n"}, timed_out},
      {"a reply line of the full length, then its line end", {{Step::Send, y512 + "\r\n"}},
       PP_CLIENT_LINE, {y512, "\r\n"}, timed_out},
      {"a line that just fits with its line feed", {{Step::Send, y511 + "\n"}}, PP_CLIENT_LINE,
       {y511 + "\n"}, timed_out},
      {"NUL bytes stay in the line", {{Step::Send, std::string("a\0b\n", 4)}}, PP_SERVER_LINE,
       {std::string("a\0b\n", 4)}, timed_out},
      {"the peer closes in the middle of a line", {{Step::Send, "QUI"}, {Step::Release, "", 50}},
       PP_SERVER_LINE, {}, ERR_PP_PEER_CLOSED},
      {"the peer closes after its line", {{Step::Send, "QUIT\r\n"}, {Step::Release, ""}}, PP_SERVER_LINE,
       {"QUIT\r\n"}, ERR_PP_PEER_CLOSED},
      {"the peer resets", {{Step::Reset, "", 50}}, PP_SERVER_LINE, {}, NTI_LOOK | STS_REPORTED},
      {"nothing comes", {}, PP_SERVER_LINE, {}, timed_out},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn = Open();
    int fd = conn.client;
    std::thread client([fd, steps = c.client] {
      for (const Step& s : steps) {
        std::this_thread::sleep_for(std::chrono::milliseconds(s.delay_ms));
        if (s.kind == Step::Send) send(fd, s.data.data(), s.data.size(), MSG_NOSIGNAL);
        // Ends only the sending direction, so the reader sees an orderly close while the
        // descriptor stays open for TearDown.
        if (s.kind == Step::Release) shutdown(fd, SHUT_WR);
        if (s.kind == Step::Reset) {
          // Lingering with a time of zero makes close send a reset instead of an orderly end.
          linger l{1, 0};
          setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          close(fd);
        }
      }
    });
    // One byte more than max, since a full line has len equal to max and its NUL sits at
    // line[max].
    std::vector<char> line(c.max + 1);
    u32 len = 0;
    for (const std::string& want : c.lines) {
      ASSERT_EQ(pp_read_line(&reader_, conn.ep, line.data(), c.max, 5000, "*** nti_rcv", &len), NOERROR);
      EXPECT_EQ(std::string(line.data(), len), want);
      EXPECT_EQ(line[len], 0) << "NUL-terminated";
    }
    // The 300 ms must outlast the 50 ms delays before a close or reset, or those cases would
    // report a timeout. No length is returned even when part of a line had arrived.
    EXPECT_EQ(pp_read_line(&reader_, conn.ep, line.data(), c.max, 300, "*** nti_rcv", &len), c.last);
    EXPECT_EQ(len, 0u);
    client.join();
    // The thread has already closed this descriptor, which Open put last in the list. The empty
    // check protects back() in the case without steps.
    if (!c.client.empty() && c.client.back().kind == Step::Reset) clients_.pop_back();
  }
}

// Reading "one" leaves "two\r\n" in the reader; a read on the other endpoint has to drop it.
TEST_F(PpLine, BytesOfAnotherConnectionAreNeverServed) {
  Connection a = Open();
  Connection b = Open();
  ASSERT_EQ(send(a.client, "one\r\ntwo\r\n", 10, 0), 10);
  char line[PP_SERVER_LINE + 1];
  u32 len = 0;
  ASSERT_EQ(pp_read_line(&reader_, a.ep, line, PP_SERVER_LINE, 5000, "*** nti_rcv", &len), NOERROR);
  EXPECT_EQ(std::string(line, len), "one\r\n");
  // Counts what was received, not what was served: 10 bytes came in, though the line returned has
  // 5.
  EXPECT_EQ(reader_.received, 10u);
  ASSERT_EQ(send(b.client, "three\r\n", 7, 0), 7);
  ASSERT_EQ(pp_read_line(&reader_, b.ep, line, PP_SERVER_LINE, 5000, "*** nti_rcv", &len), NOERROR);
  EXPECT_EQ(std::string(line, len), "three\r\n") << "not the other connection's \"two\"";
  EXPECT_EQ(reader_.received, 7u) << "counted from the new connection on";
}

TEST_F(PpLine, WrittenLinesEndInCrLfAndCarryNoLineBreakOfTheirOwn) {
  Connection c = Open();
  const std::string long_text(600, 'r');
  struct Case {
    const char* name;
    std::string text;
    QSTATUS want;
    std::string wire;
  };
  // The cut leaves room for the line end: 510 characters and CR LF make 512. A text with a CR or
  // LF is refused as a whole, not cut or cleaned.
  const Case cases[] = {
      {"a reply", "250 OK", NOERROR, "250 OK\r\n"},
      {"an empty line", "", NOERROR, "\r\n"},
      {"a text cut to fit 512 bytes", long_text, NOERROR, std::string(510, 'r') + "\r\n"},
      {"a bare CR inside", "250 OK\rRCPT TO:<x@y>", ERR_PP_BAD_LINE | STS_REPORTED, ""},
      {"a LF inside", "MAIL FROM:<a>\nRCPT TO:<b>", ERR_PP_BAD_LINE | STS_REPORTED, ""},
      {"a trailing CR LF of its own", "QUIT\r\n", ERR_PP_BAD_LINE | STS_REPORTED, ""},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(pp_write_line(c.ep, k.text.c_str(), 5000, "*** nti_snd"), k.want) << k.name;
    // A marker line follows every write. After a refused text the client must read just its 4
    // bytes, which shows that nothing of the refused text was sent.
    ASSERT_EQ(pp_write_line(c.ep, "--", 5000, "*** nti_snd"), NOERROR);
    EXPECT_EQ(ClientRead(c.client, k.wire.size() + 4), k.wire + "--\r\n") << k.name;
  }
}

TEST_F(PpLine, LongWritesArriveWhole) {
  Connection c = Open();
  std::string data(200000, 0);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::string got;
  // Drains the socket during the write; without it, pp_write could fill the socket buffers and
  // wait until its timeout.
  std::thread reader([&] { got = ClientRead(c.client, data.size()); });
  EXPECT_EQ(pp_write(c.ep, data.data(), static_cast<u32>(data.size()), 10000, "*** nti_snd"), NOERROR);
  reader.join();
  EXPECT_TRUE(got == data);
  // A null pointer is accepted with length 0, but refused with a length of 4 in the bad-argument
  // test below.
  EXPECT_EQ(pp_write(c.ep, nullptr, 0, 1000, "*** nti_snd"), NOERROR) << "nothing to send";
}

// Covers both orders: a read meets the reset first and the write then finds the connection ended,
// or the write itself is the first to meet it.
TEST_F(PpLine, WritingToAResetPeerFails) {
  Connection c = Open();
  linger l{1, 0};
  setsockopt(c.client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(c.client);
  clients_.pop_back();
  char line[64];
  u32 len = 0;
  EXPECT_EQ(pp_read_line(&reader_, c.ep, line, sizeof line - 1, 5000, "*** nti_rcv", &len),
            NTI_LOOK | STS_REPORTED);
  // Decoding the failed read took the reset: the connection has ended.
  EXPECT_EQ(pp_write_line(c.ep, "221 GoodBye", 1000, "*** nti_snd"), ERR_NTI_STATE | STS_REPORTED);
  Connection d = Open();
  linger m{1, 0};
  setsockopt(d.client, SOL_SOCKET, SO_LINGER, &m, sizeof m);
  close(d.client);
  clients_.pop_back();
  // With no events asked for, poll still reports errors and hang-ups, so this waits for the reset
  // without reading it. Without the wait the write could go out before the reset arrives.
  pollfd p{nti::EndpointFd(d.ep), 0, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1) << "the reset arrived";
  EXPECT_EQ(pp_write_line(d.ep, "221 GoodBye", 1000, "*** nti_snd"), NTI_LOOK | STS_REPORTED);
}

TEST_F(PpLine, BadArgumentsAndEndpointsAreRefused) {
  char line[16];
  // Starts at a nonzero value so that the check for 0 proves a refused read still sets the length.
  u32 len = 5;
  const QSTATUS bad = ERR_BAD_ARGUMENT | STS_REPORTED;
  EXPECT_EQ(pp_read_line(nullptr, 1, line, 8, 10, "", &len), bad);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(pp_read_line(&reader_, 1, nullptr, 8, 10, "", &len), bad);
  EXPECT_EQ(pp_read_line(&reader_, 1, line, 0, 10, "", &len), bad);
  EXPECT_EQ(pp_read_line(&reader_, 1, line, 8, 10, "", nullptr), bad);
  EXPECT_EQ(pp_write(1, nullptr, 4, 10, ""), bad);
  EXPECT_EQ(pp_write_line(1, nullptr, 10, ""), bad);
  EXPECT_EQ(pp_read_line(&reader_, NTI_NOENDPOINT, line, 8, 10, "", &len), ERR_NTI_BAD_ENDPOINT | STS_REPORTED);
  EXPECT_EQ(pp_write_line(NTI_NOENDPOINT, "x", 10, ""), ERR_NTI_BAD_ENDPOINT | STS_REPORTED);
}

}  // namespace
