// A second process for the connection hand-over tests: takes a connection over and talks to
// the client on it, or plays a taker that checks nothing, printing what happened on stdout.
//
//   nti_peer take VALUE WAIT_MS [UID]
//   nti_peer take-two VALUE VALUE2 WAIT_MS
//   nti_peer grab VALUE WAIT_MS [UID]
//
// With UID (the test runs as root) it becomes that user first. It prints "ready" before it
// asks for the connection, "internalize CODE", then "cloexec 1" when the descriptor it took
// is closed on exec; it greets the client with "hello PID", prints "got LINE" for the
// client's line, answers "bye" and prints "closed". take-two does that for VALUE and then for
// VALUE2, the offering process the same.
//
// grab asks the offering process's port for the connection without checking who holds the
// port, and prints "descriptor N" with the number of descriptors it got.
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>

#include "platform/nti/nti.h"
#include "platform/nti/nti_internal.h"

namespace {

QSTATUS transfer(NTIEP ep, bool send, char* buf, u16 len, u32* bytes) {
  NTIREQUEST req;
  nti_clearreq(&req, sizeof req, 0);
  req.ep = ep;
  req.buffer = buf;
  req.length = len;
  req.timeout = 10000;
  QSTATUS code = send ? nti_snd(&req) : nti_rcv(&req);
  if (code != NOERROR) return code;
  if (!nti_wait(&req, bytes, &code)) return ERR_NTI_STATE;
  return code;
}

QSTATUS send_text(NTIEP ep, const std::string& text) {
  std::string copy = text;
  u32 bytes = 0;
  return transfer(ep, true, copy.data(), static_cast<u16>(copy.size()), &bytes);
}

std::string receive_line(NTIEP ep) {
  std::string line;
  char c = 0;
  u32 bytes = 0;
  while (transfer(ep, false, &c, 1, &bytes) == NOERROR && bytes == 1 && c != '\n') {
    if (c != '\r') line += c;
  }
  return line;
}

void say(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

int grab(NTIEP value, int wait_ms) {
  int dir = -1;
  if (nti::OpenPortDirectory(nullptr, "grab", &dir) != NOERROR) return 1;
  sockaddr_un addr{};
  socklen_t len = nti::PortName(dir, nti::ValuePid(value), &addr);
  int c = -1;
  for (int waited = 0; waited < wait_ms; waited += 50) {
    c = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (connect(c, reinterpret_cast<sockaddr*>(&addr), len) == 0) break;
    close(c);
    c = -1;
    usleep(50000);
  }
  close(dir);
  say("ready");
  if (c < 0) {
    say("descriptor 0");  // no port to reach: nothing came
    return 0;
  }
  nti::HandoverRequest req{nti::kHandoverMagic, value};
  send(c, &req, sizeof req, MSG_NOSIGNAL);
  nti::HandoverOffer offer{};
  iovec iov{&offer, sizeof offer};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  int count = 0;
  pollfd p{c, POLLIN, 0};
  if (poll(&p, 1, wait_ms) == 1 && recvmsg(c, &msg, MSG_CMSG_CLOEXEC) > 0) {
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS) {
        count += static_cast<int>((cm->cmsg_len - CMSG_LEN(0)) / sizeof(int));
      }
    }
  }
  say("descriptor " + std::to_string(count));
  close(c);
  return 0;
}

// Takes one connection and holds the session described above on it; false when the take
// failed.
bool take_and_talk(NTIEP value, u32 wait_ms) {
  NTIEP ep = NTI_NOENDPOINT;
  if (nti_open("TCP", NTI_MODE_CONNECTION, nullptr, &ep) != NOERROR) {
    say("open failed");
    return false;
  }
  QSTATUS code = nti_internalize(value, ep, wait_ms);
  say("internalize " + std::to_string(code));
  if (code != NOERROR) return false;
  int fd = nti::EndpointFd(ep);
  say("cloexec " + std::to_string(fd >= 0 && (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0 ? 1 : 0));
  send_text(ep, "hello " + std::to_string(getpid()) + "\r\n");
  say("got " + receive_line(ep));
  send_text(ep, "bye\r\n");
  nti_close(ep);
  say("closed");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc >= 4 ? argv[1] : "";
  const int values = mode == "take-two" ? 2 : 1;
  if (argc < 3 + values || (mode != "take" && mode != "take-two" && mode != "grab")) {
    std::fprintf(stderr,
                 "usage: nti_peer take|grab VALUE WAIT_MS [UID] | take-two VALUE VALUE2 WAIT_MS\n");
    return 2;
  }
  auto value = static_cast<NTIEP>(std::strtoul(argv[2], nullptr, 0));
  auto second = static_cast<NTIEP>(values == 2 ? std::strtoul(argv[3], nullptr, 0) : 0);
  auto wait_ms = static_cast<u32>(std::strtoul(argv[2 + values], nullptr, 0));
  if (argc > 3 + values) {
    auto uid = static_cast<uid_t>(std::strtoul(argv[3 + values], nullptr, 0));
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
      say("setuid failed");
      return 2;
    }
  }
  if (mode == "grab") return grab(value, static_cast<int>(wait_ms));
  if (nti_init("") != NOERROR) {
    say("open failed");
    return 2;
  }
  say("ready");
  bool ok = take_and_talk(value, wait_ms);
  if (ok && values == 2) ok = take_and_talk(second, wait_ms);
  nti_cleanup();
  return ok ? 0 : 1;
}
