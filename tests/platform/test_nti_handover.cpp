// Network transport: moving an accepted connection to a second real process, and refusing
// to move it to a process that is not the one it is meant for.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/nti/nti.h"
#include "platform/nti/nti_internal.h"
#include "tests/helpers/directory.h"
#include "tests/helpers/peer.h"
#include "tests/helpers/nti_loopback.h"

namespace {

// Reads one CR LF line from a plain socket; "<eof>" at the end of the connection.
std::string ClientLine(int fd, int timeout_ms = 10000) {
  std::string line;
  char c = 0;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return line + "<timeout>";
    ssize_t n = recv(fd, &c, 1, 0);
    if (n <= 0) return line + "<eof>";
    if (c == '\n') return line;
    if (c != '\r') line += c;
  }
}

// Whether a process holds a descriptor of the socket with this inode.
bool HoldsSocket(pid_t pid, ino_t inode) {
  std::string want = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(entry.path(), link_ec).string() == want) return true;
  }
  return false;
}

// A peer process that is ended and reaped whatever the test's outcome.
struct PeerGuard {
  Peer peer;
  ~PeerGuard() {
    if (peer.pid > 0) {
      KillPeer(peer, SIGKILL);
      WaitPeer(peer);
    }
  }
  int Wait() { return WaitPeer(peer); }
};

class NtiHandover : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(nti_init(""), NOERROR);
    u16 port = 0;
    listener_ = NtiLoopbackListener(&port);
    ASSERT_NE(listener_, NTI_NOENDPOINT);
    port_ = port;
    Accept(&ep_, &client_);
    struct stat st{};
    ASSERT_EQ(fstat(nti::EndpointFd(ep_), &st), 0);
    inode_ = st.st_ino;
  }
  // One more client connection, accepted as an endpoint of this process.
  void Accept(NTIEP* ep, int* client) {
    sockaddr_in got = Loopback(port_);
    *client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(*client, reinterpret_cast<sockaddr*>(&got), sizeof got), 0);
    NTIPOLL p{listener_, NTI_POLL_CONNECT, 0, 0, 0};
    NTIPOLL* ready = nullptr;
    ASSERT_EQ(nti_poll(5000, &p, &ready), NOERROR);
    sockaddr_in peer{};
    NTICALL call{{sizeof peer, 0, &peer}, {}, {}, 0};
    ASSERT_EQ(nti_listen(listener_, &call), NOERROR);
    ASSERT_EQ(nti_open("TCP", NTI_MODE_CONNECTION, nullptr, ep), NOERROR);
    ASSERT_EQ(nti_bind(*ep, nullptr, nullptr), NOERROR);
    ASSERT_EQ(nti_accept(listener_, *ep, &call), NOERROR);
  }
  void TearDown() override {
    close(client_);
    nti_cleanup();
  }
  // The taker reports the connection taken, and greets its client.
  void ExpectTaken(PeerGuard& taker, int client) {
    EXPECT_EQ(ReadLine(taker.peer), "internalize 0");
    EXPECT_EQ(ReadLine(taker.peer), "cloexec 1");
    EXPECT_EQ(ClientLine(client), "hello " + std::to_string(taker.peer.pid));
  }
  PeerGuard Taker(u32 wait_ms, const char* uid = nullptr, const char* mode = "take") {
    std::vector<std::string> args{mode, std::to_string(ep_), std::to_string(wait_ms)};
    if (uid != nullptr) args.emplace_back(uid);
    return PeerGuard{StartPeer("nti_peer", args)};
  }
  NTIEP listener_ = NTI_NOENDPOINT;
  u16 port_ = 0;
  NTIEP ep_ = NTI_NOENDPOINT;
  int client_ = -1;
  ino_t inode_ = 0;
};

TEST(NtiCredentials, OnlyTheSameUserAndTheExpectedProcessMayTakePart) {
  const uid_t me = 1000;
  const struct {
    ucred peer;
    pid_t expected;
    QSTATUS want;
  } cases[] = {
      {{4242, me, 100}, 0, NOERROR},                  // any process of the same user
      {{4242, me, 100}, 4242, NOERROR},               // the expected process
      {{4243, me, 100}, 4242, ERR_NTI_PEER_REFUSED},  // another process of the same user
      {{4242, 0, 0}, 4242, ERR_NTI_PEER_REFUSED},     // root is another user too
      {{4242, 1001, 100}, 0, ERR_NTI_PEER_REFUSED},   // another user
      {{4242, 1001, 100}, 4242, ERR_NTI_PEER_REFUSED},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nti::CheckPeer(c.peer, me, c.expected), c.want)
        << "pid " << c.peer.pid << " uid " << c.peer.uid << " expected " << c.expected;
  }
}

// The ports live in a directory only this user may make names in; one that another user
// made in its place is named as foreign, and the hand-over refuses to use it.
TEST(NtiCredentials, HandOverPortsLiveInADirectoryOfThisUserOnly) {
  const std::string root = MakeTempDir("ntidir");
  const char* kept = std::getenv("TMPDIR");
  const std::string old = kept != nullptr ? kept : "";
  setenv("TMPDIR", root.c_str(), 1);
  const std::string dir = root + "/kestrel-nti-" + std::to_string(geteuid());
  int fd = -1;
  ASSERT_EQ(nti::OpenPortDirectory(nullptr, "test", &fd), NOERROR);
  struct stat st{};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  sockaddr_un a{};
  socklen_t len = nti::PortName(fd, 4242, &a);
  EXPECT_EQ(std::string(a.sun_path, len - offsetof(sockaddr_un, sun_path) - 1),
            "/proc/self/fd/" + std::to_string(fd) + "/4242");
  close(fd);
  // Opened to others by hand: closed again.
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  ASSERT_EQ(nti::OpenPortDirectory(nullptr, "test", &fd), NOERROR);
  close(fd);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    EXPECT_EQ(nti::OpenPortDirectory(nullptr, "test", &fd), ERR_NTI_PEER_REFUSED);
  }
  if (kept != nullptr) {
    setenv("TMPDIR", old.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  RemoveTree(root);
}

TEST_F(NtiHandover, ASecondProcessTakesTheConnectionAndTalksToTheClient) {
  PeerGuard taker = Taker(60000);
  ASSERT_GT(taker.peer.pid, 0);
  ASSERT_EQ(nti_externalize(ep_, 15000, taker.peer.pid), NOERROR);
  ASSERT_EQ(nti_close(ep_), NOERROR);
  EXPECT_EQ(ReadLine(taker.peer), "ready");
  ExpectTaken(taker, client_);
  // The taker waits for the client's line now: the connection lives in it alone.
  EXPECT_FALSE(HoldsSocket(getpid(), inode_));
  EXPECT_TRUE(HoldsSocket(taker.peer.pid, inode_));
  ASSERT_EQ(send(client_, "ping\r\n", 6, 0), 6);
  EXPECT_EQ(ReadLine(taker.peer), "got ping");
  EXPECT_EQ(ClientLine(client_), "bye");
  EXPECT_EQ(ClientLine(client_), "<eof>");
  EXPECT_EQ(ReadLine(taker.peer), "closed");
  EXPECT_EQ(taker.Wait(), 0);
}

TEST_F(NtiHandover, ATakerThatAsksBeforeTheOfferStillGetsIt) {
  PeerGuard taker = Taker(60000);
  EXPECT_EQ(ReadLine(taker.peer), "ready");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // it is retrying by now
  ASSERT_EQ(nti_externalize(ep_, 15000, taker.peer.pid), NOERROR);
  ASSERT_EQ(nti_close(ep_), NOERROR);
  EXPECT_EQ(ReadLine(taker.peer), "internalize 0");
  EXPECT_EQ(ReadLine(taker.peer), "cloexec 1");
  EXPECT_EQ(ClientLine(client_), "hello " + std::to_string(taker.peer.pid));
  ASSERT_EQ(send(client_, "x\r\n", 3, 0), 3);
  EXPECT_EQ(ReadLine(taker.peer), "got x");
  EXPECT_EQ(taker.Wait(), 0);
}

TEST_F(NtiHandover, AnOfferNobodyTakesAndATakeWithoutOfferTimeOut) {
  EXPECT_EQ(nti_externalize(ep_, 200, 0), NTI_TIMEDOUT);
  char text[] = "421 still here\r\n";
  NTIREQUEST req;
  nti_clearreq(&req, sizeof req, 0);
  req.ep = ep_;
  req.buffer = text;
  req.length = sizeof text - 1;
  req.timeout = 5000;
  ASSERT_EQ(nti_snd(&req), NOERROR) << "the connection stays with its offerer";
  u32 bytes = 0;
  QSTATUS status = 1;
  ASSERT_TRUE(nti_wait(&req, &bytes, &status));
  EXPECT_EQ(status, NOERROR);
  EXPECT_EQ(ClientLine(client_), "421 still here");

  NTIEP other = NTI_NOENDPOINT;
  ASSERT_EQ(nti_open("TCP", NTI_MODE_CONNECTION, nullptr, &other), NOERROR);
  NTIEP nobody = (static_cast<NTIEP>(getppid()) << NTI_INDEX_BITS) | 3;
  EXPECT_EQ(nti_internalize(nobody, other, 200), NTI_TIMEDOUT);
  EXPECT_EQ(nti_internalize(ep_, ep_, 200), ERR_NTI_STATE) << "a connected endpoint takes no other";
}

TEST_F(NtiHandover, AnOfferRefusesAProcessOtherThanTheExpectedOne) {
  PeerGuard taker = Taker(10000);
  // The expected taker is this process: the peer is of the same user but not the one.
  EXPECT_EQ(nti_externalize(ep_, 1500, getpid()), NTI_TIMEDOUT);
  EXPECT_EQ(ReadLine(taker.peer), "ready");
  EXPECT_EQ(ReadLine(taker.peer), "internalize " + std::to_string(ERR_NTI_HANDOVER));
  EXPECT_EQ(taker.Wait(), 1);
  ASSERT_EQ(nti_close(ep_), NOERROR);
  EXPECT_EQ(ClientLine(client_), "<eof>") << "the refused connection ends with its offerer";
}

TEST_F(NtiHandover, AnOfferRefusesATakerOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the taker as another user";
  PeerGuard taker = Taker(10000, "65534");
  EXPECT_EQ(nti_externalize(ep_, 1500, 0), NTI_TIMEDOUT);
  EXPECT_EQ(ReadLine(taker.peer), "ready");
  // It never finds the port: the ports live in a directory of the offering user's own.
  EXPECT_EQ(ReadLine(taker.peer), "internalize " + std::to_string(NTI_TIMEDOUT));
  EXPECT_EQ(taker.Wait(), 1);
  EXPECT_TRUE(HoldsSocket(getpid(), inode_));
}

TEST_F(NtiHandover, AnOfferGivesNothingToATakerOfAnotherUserThatChecksNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the taker as another user";
  const struct {
    const char* uid;
    QSTATUS offer;
    const char* got;
  } cases[] = {
      {nullptr, NOERROR, "descriptor 1"},   // the same user: the tool does get descriptors
      {"65534", NTI_TIMEDOUT, "descriptor 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid != nullptr ? c.uid : "same user");
    TearDown();
    SetUp();
    PeerGuard grabber = Taker(3000, c.uid, "grab");
    EXPECT_EQ(nti_externalize(ep_, 1500, 0), c.offer);
    EXPECT_EQ(ReadLine(grabber.peer), "ready");
    EXPECT_EQ(ReadLine(grabber.peer), c.got);
    EXPECT_EQ(grabber.Wait(), 0);
  }
}

// A taker with a channel gets the connection without asking first: the offer is over once the
// descriptor is on its way, whatever the taker is doing. The first offer made the channel.
TEST_F(NtiHandover, ALaterOfferGoesStraightToTheTakersChannel) {
  NTIEP second = NTI_NOENDPOINT;
  int second_client = -1;
  Accept(&second, &second_client);
  PeerGuard taker{StartPeer("nti_peer", {"take-two", std::to_string(ep_), std::to_string(second),
                                         "60000"})};
  ASSERT_EQ(nti_externalize(ep_, 15000, taker.peer.pid), NOERROR);
  ASSERT_EQ(nti_close(ep_), NOERROR);
  EXPECT_EQ(ReadLine(taker.peer), "ready");
  ExpectTaken(taker, client_);
  // The taker waits for the first client's line now and asks for nothing: an offer that
  // waited for its question would run out of time.
  ASSERT_EQ(nti_externalize(second, 1000, taker.peer.pid), NOERROR);
  ASSERT_EQ(nti_close(second), NOERROR);
  ASSERT_EQ(send(client_, "one\r\n", 5, 0), 5);
  EXPECT_EQ(ReadLine(taker.peer), "got one");
  EXPECT_EQ(ClientLine(client_), "bye");
  EXPECT_EQ(ReadLine(taker.peer), "closed");
  ExpectTaken(taker, second_client);
  ASSERT_EQ(send(second_client, "two\r\n", 5, 0), 5);
  EXPECT_EQ(ReadLine(taker.peer), "got two");
  EXPECT_EQ(ClientLine(second_client), "bye");
  EXPECT_EQ(taker.Wait(), 0);
  close(second_client);
}

// The channel of a taker that ended is not mistaken for a way to it: the offer waits for a
// question as for any new taker, and the next taker gets the connection.
TEST_F(NtiHandover, AnOfferToATakerThatEndedWaitsForTheNextOne) {
  NTIEP second = NTI_NOENDPOINT;
  int second_client = -1;
  Accept(&second, &second_client);
  PeerGuard first = Taker(60000);
  ASSERT_EQ(nti_externalize(ep_, 15000, first.peer.pid), NOERROR);
  ASSERT_EQ(nti_close(ep_), NOERROR);
  EXPECT_EQ(ClientLine(client_), "hello " + std::to_string(first.peer.pid));
  ASSERT_EQ(send(client_, "x\r\n", 3, 0), 3);
  EXPECT_EQ(first.Wait(), 0);

  EXPECT_EQ(nti_externalize(second, 300, first.peer.pid), NTI_TIMEDOUT);
  PeerGuard next{StartPeer("nti_peer", {"take", std::to_string(second), "60000"})};
  ASSERT_EQ(nti_externalize(second, 15000, next.peer.pid), NOERROR);
  ASSERT_EQ(nti_close(second), NOERROR);
  EXPECT_EQ(ClientLine(second_client), "hello " + std::to_string(next.peer.pid));
  ASSERT_EQ(send(second_client, "y\r\n", 3, 0), 3);
  EXPECT_EQ(next.Wait(), 0);
  close(second_client);
}

TEST_F(NtiHandover, ATakerRefusesAnOfferHeldByAnotherProcess) {
  // A socket of this process under the port name of another process.
  NTIEP value = (static_cast<NTIEP>(getppid()) << NTI_INDEX_BITS) | 9;
  int squatter = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  int dir = -1;
  ASSERT_EQ(nti::OpenPortDirectory(nullptr, "test", &dir), NOERROR);
  sockaddr_un a{};
  socklen_t len = nti::PortName(dir, nti::ValuePid(value), &a);
  unlinkat(dir, nti::PortFile(nti::ValuePid(value)).c_str(), 0);
  ASSERT_EQ(bind(squatter, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(listen(squatter, 4), 0);
  NTIEP other = NTI_NOENDPOINT;
  ASSERT_EQ(nti_open("TCP", NTI_MODE_CONNECTION, nullptr, &other), NOERROR);
  EXPECT_EQ(nti_internalize(value, other, 5000), ERR_NTI_PEER_REFUSED);
  close(squatter);
  unlinkat(dir, nti::PortFile(nti::ValuePid(value)).c_str(), 0);
  close(dir);
}

// A name under this process's pid can only be a leftover of a process that had the pid
// before (only this user makes names there): the offer replaces it.
TEST_F(NtiHandover, AStalePortNameOfThisProcessIsReplaced) {
  int squatter = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  int dir = -1;
  ASSERT_EQ(nti::OpenPortDirectory(nullptr, "test", &dir), NOERROR);
  sockaddr_un a{};
  socklen_t len = nti::PortName(dir, getpid(), &a);
  unlinkat(dir, nti::PortFile(getpid()).c_str(), 0);
  ASSERT_EQ(bind(squatter, reinterpret_cast<sockaddr*>(&a), len), 0);
  close(squatter);
  EXPECT_EQ(nti_externalize(ep_, 200, 0), NTI_TIMEDOUT);
  close(dir);
}

TEST_F(NtiHandover, AHandedOverEndpointIsOnlyClosed) {
  PeerGuard taker = Taker(60000);
  ASSERT_EQ(nti_externalize(ep_, 15000, taker.peer.pid), NOERROR);
  char buf[8];
  NTIREQUEST req;
  nti_clearreq(&req, sizeof req, 0);
  req.ep = ep_;
  req.buffer = buf;
  req.length = sizeof buf;
  EXPECT_EQ(nti_rcv(&req), ERR_NTI_STATE);
  EXPECT_EQ(nti_externalize(ep_, 100, 0), ERR_NTI_STATE);
  EXPECT_EQ(nti_sndrel(ep_), ERR_NTI_STATE);
  EXPECT_EQ(nti_close(ep_), NOERROR);
  EXPECT_EQ(ClientLine(client_), "hello " + std::to_string(taker.peer.pid));
  ASSERT_EQ(send(client_, "q\r\n", 3, 0), 3);
  EXPECT_EQ(ClientLine(client_), "bye");
  EXPECT_EQ(taker.Wait(), 0);
}

}  // namespace
