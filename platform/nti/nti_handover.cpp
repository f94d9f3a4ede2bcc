// Moving a connection to another process. The offering process listens on a Unix-domain
// rendezvous named by the endpoint value; the taker connects, both check the other's
// credentials (the same user; the taker also that the offer comes from the process the value
// names, the offerer that the taker is the expected process when it was given one), the
// taker asks for the value, the offerer sends the descriptor (SCM_RIGHTS) and the taker
// confirms. The offerer's copy is then closed with a plain close: the connection lives on.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/nti/nti_internal.h"

using namespace nti;

namespace {

// The offer usually follows the request within a fraction of a millisecond: retry soon,
// then back off.
constexpr long kFirstRetryUs = 100;
constexpr long kMaxRetryUs = 50'000;
constexpr int kMaxFds = 4;  // room to see (and close) descriptors beyond the one expected

int rendezvous_socket() { return socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

// One non-blocking socket call retried within the deadline while the socket is not ready: the
// byte count, or -1 with errno (ETIMEDOUT when time ran out).
template <typename Call>
ssize_t within(int fd, short events, const Deadline& d, Call call) {
  while (true) {
    ssize_t n = call();
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    int revents = WaitFd(fd, events, d);
    if (revents < 0) return -1;
    if (revents == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
  }
}

ssize_t recv_within(int fd, msghdr* msg, int flags, const Deadline& d) {
  return within(fd, POLLIN, d, [&] { return recvmsg(fd, msg, flags | MSG_DONTWAIT); });
}

ssize_t send_within(int fd, const msghdr* msg, const Deadline& d) {
  return within(fd, POLLOUT, d, [&] { return sendmsg(fd, msg, MSG_NOSIGNAL | MSG_DONTWAIT); });
}

ssize_t send_bytes(int fd, const void* data, std::size_t len, const Deadline& d) {
  iovec iov{const_cast<void*>(data), len};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  return send_within(fd, &msg, d);
}

ssize_t recv_bytes(int fd, void* data, std::size_t len, const Deadline& d) {
  iovec iov{data, len};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  return recv_within(fd, &msg, 0, d);
}

bool peer_of(int fd, ucred* cred) {
  socklen_t len = sizeof *cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, cred, &len) == 0 && len == sizeof *cred;
}

// A broken exchange with one peer; a time-out is reported as such.
STATUS broken(Endpoint* e, int err, const char* call, const char* what) {
  if (err == ETIMEDOUT) return Fail(e, NTI_TIMEDOUT, 0, call);
  return FailLogged(e, ERR_NTI_HANDOVER, err, call, what);
}

// The offerer's side with one taker. *sent tells whether the descriptor went out: after
// that the offer is over, confirmed or not (the right taker has it, or nobody will).
STATUS offer_to(Endpoint* e, int c, pid_t taker, const Deadline& d, bool* sent) {
  *sent = false;
  const char* call = "nti_externalize";
  ucred cred{};
  if (!peer_of(c, &cred)) return broken(e, errno, call, "the taker's credentials are unknown");
  if (CheckPeer(cred, geteuid(), taker) != NOERROR) {
    char what[160];
    std::snprintf(what, sizeof what, "refused taker pid %d uid %u (wanted uid %u, pid %d)",
                  static_cast<int>(cred.pid), static_cast<unsigned>(cred.uid),
                  static_cast<unsigned>(geteuid()), static_cast<int>(taker));
    return FailLogged(e, ERR_NTI_PEER_REFUSED, 0, call, what);
  }
  Deadline g = AtLeast(d, NTI_HANDOVER_GRACE_MS);
  HandoverRequest req{};
  ssize_t n = recv_bytes(c, &req, sizeof req, g);
  if (n < 0) return broken(e, errno, call, "no request from the taker");
  if (n != sizeof req || req.magic != kHandoverMagic || req.value != e->value) {
    return broken(e, 0, call, "the taker asked for another connection");
  }
  char byte = kHandoverDescriptor;
  iovec iov{&byte, 1};
  union {
    cmsghdr align;
    char buf[CMSG_SPACE(sizeof(int))];
  } control{};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.buf;
  msg.msg_controllen = sizeof control.buf;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cm), &e->fd, sizeof(int));
  if (send_within(c, &msg, g) != 1) return broken(e, errno, call, "the descriptor was not sent");
  *sent = true;
  char ack = 0;
  n = recv_bytes(c, &ack, 1, g);
  if (n < 0) return broken(e, errno, call, "the taker did not confirm");
  if (n != 1 || ack != kHandoverTaken) return broken(e, 0, call, "the taker went away before confirming");
  return NOERROR;
}

// The taker's side: the descriptor of the one connection the message carries, or -1.
int take_descriptor(msghdr* msg, ssize_t n) {
  int fds[kMaxFds];
  int count = 0;
  for (cmsghdr* cm = CMSG_FIRSTHDR(msg); cm != nullptr; cm = CMSG_NXTHDR(msg, cm)) {
    if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
    std::size_t k = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < k && count < kMaxFds; ++i) {
      std::memcpy(&fds[count++], CMSG_DATA(cm) + i * sizeof(int), sizeof(int));
    }
  }
  bool good = n == 1 && static_cast<char*>(msg->msg_iov->iov_base)[0] == kHandoverDescriptor &&
              (msg->msg_flags & MSG_CTRUNC) == 0 && count == 1;
  int domain = 0;
  int type = 0;
  socklen_t len = sizeof domain;
  if (good) {
    good = getsockopt(fds[0], SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_INET;
    len = sizeof type;
    good = good && getsockopt(fds[0], SOL_SOCKET, SO_TYPE, &type, &len) == 0 &&
           type == SOCK_STREAM;
  }
  if (good) return fds[0];
  for (int i = 0; i < count; ++i) CloseFd(&fds[i]);
  return -1;
}

STATUS take_from(Endpoint* e, int c, NTIEP offered, const Deadline& d) {
  const char* call = "nti_internalize";
  ucred cred{};
  if (!peer_of(c, &cred)) return broken(e, errno, call, "the offerer's credentials are unknown");
  if (CheckPeer(cred, geteuid(), ValuePid(offered)) != NOERROR) {
    char what[160];
    std::snprintf(what, sizeof what, "the offer of %08X is held by pid %d uid %u",
                  static_cast<unsigned>(offered), static_cast<int>(cred.pid),
                  static_cast<unsigned>(cred.uid));
    return FailLogged(e, ERR_NTI_PEER_REFUSED, 0, call, what);
  }
  Deadline g = AtLeast(d, NTI_HANDOVER_GRACE_MS);
  HandoverRequest req{kHandoverMagic, offered};
  if (send_bytes(c, &req, sizeof req, g) != static_cast<ssize_t>(sizeof req)) {
    return broken(e, errno, call, "the request was not sent");
  }
  char byte = 0;
  iovec iov{&byte, 1};
  union {
    cmsghdr align;
    char buf[CMSG_SPACE(sizeof(int) * kMaxFds)];
  } control{};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.buf;
  msg.msg_controllen = sizeof control.buf;
  ssize_t n = recv_within(c, &msg, MSG_CMSG_CLOEXEC, g);
  if (n < 0) return broken(e, errno, call, "no descriptor came");
  if (n == 0) return broken(e, 0, call, "the offering process refused or went away");
  int fd = take_descriptor(&msg, n);
  if (fd < 0) return broken(e, 0, call, "the message held no TCP connection");
  // The descriptor shares its open file with the offerer's: it is non-blocking already.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  char ack = kHandoverTaken;
  if (send_bytes(c, &ack, 1, g) != 1) {
    // The offerer gave up: it reports the hand-over failed and closes, so this side closes too.
    int err = errno;
    CloseFd(&fd);
    return broken(e, err == ETIMEDOUT ? EPIPE : err, call, "the offerer did not wait for the confirmation");
  }
  e->fd = fd;
  e->state = State::Connected;
  socklen_t len = sizeof e->peer;
  getpeername(fd, reinterpret_cast<sockaddr*>(&e->peer), &len);
  return NOERROR;
}

}  // namespace

STATUS nti_externalize(NTIEP ep, DWORD wait_ms, pid_t taker) {
  const char* call = "nti_externalize";
  STATUS code = 0;
  Endpoint* e = Find(ep, &code);
  if (e == nullptr) return Fail(nullptr, code, 0, call);
  if (e->state != State::Connected || e->reset || e->fd < 0) return Fail(e, ERR_NTI_STATE, 0, call);
  int rv = rendezvous_socket();
  if (rv < 0) return FailSystem(e, errno, call, "socket()");
  sockaddr_un addr{};
  socklen_t len = RendezvousName(ep, &addr);
  if (bind(rv, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    int err = errno;
    CloseFd(&rv);
    if (err == EADDRINUSE) {
      return FailLogged(e, ERR_NTI_OFFER_BUSY, err, call, "the hand-over name is held by another socket");
    }
    return FailSystem(e, err, call, "bind()");
  }
  if (listen(rv, 4) != 0) {
    int err = errno;
    CloseFd(&rv);
    return FailSystem(e, err, call, "listen()");
  }
  Deadline d = DeadlineIn(wait_ms);
  STATUS result = NOERROR;
  while (true) {
    int revents = WaitFd(rv, POLLIN, d);
    if (revents < 0) {
      result = FailSystem(e, errno, call, "poll()");
      break;
    }
    if (revents == 0) {
      result = Fail(e, NTI_TIMEDOUT, 0, call);
      break;
    }
    int c = accept4(rv, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR) {
        continue;  // the taker gave up already; wait on
      }
      result = FailSystem(e, errno, call, "accept4()");
      break;
    }
    bool sent = false;
    result = offer_to(e, c, taker, d, &sent);
    CloseFd(&c);
    if (result == NOERROR) {
      e->state = State::Externalized;
      break;
    }
    // Waiting on after the descriptor went to the right taker would only hold the caller up
    // until the time-out: nobody else may take it.
    if (result == NTI_TIMEDOUT || sent) break;
    // A refused or broken taker: the offer stays open for the right one.
  }
  CloseFd(&rv);
  return result;
}

STATUS nti_internalize(NTIEP offered, NTIEP ep, DWORD wait_ms) {
  const char* call = "nti_internalize";
  STATUS code = 0;
  Endpoint* e = Find(ep, &code);
  if (e == nullptr) return Fail(nullptr, code, 0, call);
  if (ValuePid(offered) <= 0) return Fail(e, ERR_NTI_BAD_ARGUMENT, 0, call);
  if (e->mode != NTI_MODE_CONNECTION || (e->state != State::Open && e->state != State::Bound) ||
      e->fd >= 0) {
    return Fail(e, ERR_NTI_STATE, 0, call);
  }
  sockaddr_un addr{};
  socklen_t len = RendezvousName(offered, &addr);
  Deadline d = DeadlineIn(wait_ms);
  int c = -1;
  long retry_us = kFirstRetryUs;
  // The request to take a connection may come before its offer: retry until it is there.
  while (true) {
    c = rendezvous_socket();
    if (c < 0) return FailSystem(e, errno, call, "socket()");
    if (connect(c, reinterpret_cast<const sockaddr*>(&addr), len) == 0) break;
    int err = errno;
    CloseFd(&c);
    if (err != ECONNREFUSED && err != ENOENT && err != EAGAIN && err != EINTR) {
      return FailSystem(e, err, call, "connect()");
    }
    if (RemainingMs(d) == 0) return Fail(e, NTI_TIMEDOUT, 0, call);
    SleepUs(retry_us, d);
    retry_us = retry_us * 2 < kMaxRetryUs ? retry_us * 2 : kMaxRetryUs;
  }
  code = take_from(e, c, offered, d);
  CloseFd(&c);
  return code;
}
