/*
 * Runs the inbound SMTP dialogue over a real loopback connection so that a test can talk to it as
 * a client. SetUp prepares one handler block and a listener; Start connects, accepts, and gives
 * the server end to a thread that opens the session and then receives mail, while the caller keeps
 * the client end. The thread and the test share the block, so it is changed only before Start or
 * after Finish. Finish joins the thread and must come before the next Start, because assigning to
 * a joinable std::thread terminates the program.
 */
#include "tests/isc/test_ish_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "mta/isc/isc_denied.h"
#include "mta/runtime/mtagsm.h"
#include "mta/runtime/mtaipc.h"
#include "platform/mq/mq.h"
#include "tests/helpers/nti_loopback.h"
#include "tests/runtime/global_fixture.h"

namespace ishtest {

Client::~Client() { Close(); }

void Client::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void Client::Send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would kill the test program.
    ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Bytes after the LF stay in pending_ for the next call. The timeout applies to each wait for
// data, not to the whole line.
bool Client::Line(std::string* line, int timeout_ms) {
  for (;;) {
    std::size_t lf = pending_.find('\n');
    if (lf != std::string::npos) {
      *line = pending_.substr(0, lf);
      if (!line->empty() && line->back() == '\r') line->pop_back();
      pending_.erase(0, lf + 1);
      return true;
    }
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string Client::Reply(int timeout_ms) {
  std::string all;
  std::string line;
  while (Line(&line, timeout_ms)) {
    if (!all.empty()) all += "\n";
    all += line;
    // "250-SIZE 0" continues the reply; "250 EXPN" or a line under four characters ends it.
    if (line.size() < 4 || line[3] != '-') return all;
  }
  return "<closed>";
}

bool Client::Closed(int timeout_ms) {
  if (!pending_.empty()) return false;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  char c;
  // An end of stream and a reset both count as closed; a byte that arrives does not.
  return recv(fd_, &c, 1, 0) <= 0;
}

void IshTest::SetUp() {
  WQTest::SetUp();
  pp_reset_state();
  b_ = std::make_unique<ISHBLOCK>();
  b_->ctx = MTA_FIRST_CTX;
  b_->queue = in_;
  b_->flags = ISH_FLAG_QUEUE_OPEN;
  std::snprintf(b_->pd.host_name, sizeof b_->pd.host_name, "%s", kHost);
  ASSERT_EQ(smtp_pd_init(&b_->pd), NOERROR);
  pp_set_context(MTA_FIRST_CTX);
  b_->mtrk = static_cast<ISHMTRK*>(MTAMallocGSM(ISH_MTRK_SIZE, MTA_FIRST_CTX, GSM_FLAGS_PRIVATE));
  ASSERT_NE(b_->mtrk, nullptr);
  b_->slot = &slot_;
  ASSERT_EQ(MQCreate("ISHTESTPARENT", 100, 0), NOERROR);
  ASSERT_EQ(MQOpen("ISHTESTPARENT", MQ_OPEN_OPTIONS, &parent_), NOERROR);
  b_->parent_mq = parent_;
  listener_ = NtiLoopbackListener(&port_, 4);
  ASSERT_NE(listener_, NTI_NOENDPOINT);
}

void IshTest::TearDown() {
  // The thread must have ended before the block and its memory are released.
  if (server_.joinable()) server_.join();
  ISHDiscardMessage(b_.get());
  nti_cleanup();
  MTAFreeGSM(b_->mtrk, MTA_FIRST_CTX);
  MQClose(parent_, 0);
  WQTest::TearDown();
}

// Connects a loopback client to the listener and accepts it; the client's descriptor.
int ConnectAndAccept(NTIEP listener, u16 port, NTIEP* server_end, sockaddr_in* peer) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the connection from the listener's backlog, so one thread can connect
  // first and accept afterwards.
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  NTIPOLL p{listener, NTI_POLL_CONNECT, 0, 0, 0};
  NTIPOLL* ready = nullptr;
  EXPECT_EQ(nti_poll(5000, &p, &ready), NOERROR);
  NTICALL call{{sizeof *peer, 0, peer}, {}, {}, 0};
  EXPECT_EQ(nti_listen(listener, &call), NOERROR);
  EXPECT_EQ(nti_open("TCP", NTI_MODE_CONNECTION, nullptr, server_end), NOERROR);
  EXPECT_EQ(nti_bind(*server_end, nullptr, nullptr), NOERROR);
  EXPECT_EQ(nti_accept(listener, *server_end, &call), NOERROR);
  return fd;
}

std::unique_ptr<Client> IshTest::Start() {
  sockaddr_in peer{};
  NTIEP ep = NTI_NOENDPOINT;
  const int fd = ConnectAndAccept(listener_, port_, &ep, &peer);
  // The block points to this slot, so the peer address is stored before the thread starts.
  std::memcpy(slot_.peer_sockaddr, &peer, sizeof slot_.peer_sockaddr);
  ISHBLOCK* b = b_.get();
  server_ = std::thread([this, b, ep] {
    result_ = ish_session_open(b, ep);
    if (result_ != ISH_OK) return;
    bool quit = false;
    result_ = ISHReceiveMail(b, &quit);
  });
  return std::make_unique<Client>(fd);
}

int IshTest::Finish() {
  if (server_.joinable()) server_.join();
  return result_;
}

MEMID IshTest::Denied(const std::vector<std::pair<std::string, std::string>>& entries) {
  MEMID head = MEMID_NONE;
  // Each node is put in front of the chain, so going backwards keeps the caller's order: for
  // {other, denied} the head is other.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    auto* node =
        static_cast<ISCDENIEDNODE*>(MTAMallocGSM(ISC_DENIED_NODE_SIZE, -1, GSM_FLAGS_SHARED));
    std::snprintf(node->domain, sizeof node->domain, "%s", it->first.c_str());
    if (!it->second.empty()) inet_pton(AF_INET, it->second.c_str(), &node->address);
    node->next = head;
    head = MTAGetGSMHandle(node);
  }
  return head;
}

std::vector<u32> IshTest::Reports() { return TakeQueueCommands(parent_); }

}  // namespace ishtest
