// Moving a connection to another process. Every offering process listens on a Unix-domain
// port named by its pid (PortName) in the server's port directory, where only this user can
// make names. A taker connects to the port of the process its value
// names and keeps that connection, its channel, for every later hand-over from there. When a
// channel is made both check the other's credentials (the same user; the taker also that the
// port is held by the process the value names), and at each hand-over the offerer checks that
// the channel comes from the expected taker when it was given one. The taker asks on its
// channel for the value it was told to take; the offerer answers with the value and the
// descriptor (SCM_RIGHTS). An offerer that holds a channel from the expected taker does not
// wait for the question: it sends at once, and the connection is then the taker's, since no
// other process can receive from that channel. The offerer's copy is then closed with a
// plain close: the connection lives on in the message and then in the taker. Questions
// already answered are dropped on the next hand-over to that taker; a descriptor that comes
// for a value the taker was not told to take (its own take had timed out) is closed.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/nti/nti_internal.h"

using namespace nti;

namespace {

// The port may not be there yet when the taker is told of the offer: retry soon, then back
// off.
constexpr long kFirstRetryUs = 100;
constexpr long kMaxRetryUs = 50'000;
constexpr int kMaxFds = 4;  // room to see (and close) descriptors beyond the one expected
constexpr int kPortBacklog = 64;

struct Channel {
  int fd = -1;
  pid_t pid = 0;  // the process at the other end, from SO_PEERCRED when it was made
};

// One process's side of the hand-overs: its port and the channels on both ends. Offers and
// takes of one process go one at a time.
struct Handovers {
  std::mutex lock;
  pid_t owner = 0;                // the process these descriptors belong to
  int port = -1;                  // listening, for the takers of this process's offers
  std::vector<Channel> takers;    // accepted on the port
  std::vector<Channel> offerers;  // made to the ports of other processes
};

Handovers& handovers() {
  static Handovers h;
  return h;
}

void close_all(Handovers& h) {
  CloseFd(&h.port);
  for (Channel& c : h.takers) CloseFd(&c.fd);
  for (Channel& c : h.offerers) CloseFd(&c.fd);
  h.takers.clear();
  h.offerers.clear();
}

// Descriptors inherited over a fork are the parent's hand-overs: the child closes its copies.
void own(Handovers& h) {
  if (h.owner == getpid()) return;
  close_all(h);
  h.owner = getpid();
}

void drop(std::vector<Channel>& channels, std::size_t i) {
  CloseFd(&channels[i].fd);
  channels.erase(channels.begin() + static_cast<std::ptrdiff_t>(i));
}

int channel_socket() { return socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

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

// A message of one buffer with room for control data.
msghdr message(iovec* iov, void* control, std::size_t control_len) {
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = control_len;
  return msg;
}

bool peer_of(int fd, ucred* cred) {
  socklen_t len = sizeof *cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, cred, &len) == 0 && len == sizeof *cred;
}

// A broken exchange with one peer; a time-out is reported as such.
QSTATUS broken(Endpoint* e, int err, const char* call, const char* what) {
  if (err == ETIMEDOUT) return Fail(e, NTI_TIMEDOUT, 0, call);
  return FailLogged(e, ERR_NTI_HANDOVER, err, call, what);
}

// --- the offering side ----------------------------------------------------------------

constexpr const char* kOffer = "nti_externalize";

// Ports left by processes that died without their clean-up, this process's own pid among
// them (a process that had it before): nobody listens on them any more.
void remove_stale_ports(int dir) {
  int copy = fcntl(dir, F_DUPFD_CLOEXEC, 0);
  DIR* d = copy >= 0 ? fdopendir(copy) : nullptr;
  if (d == nullptr) {
    CloseFd(&copy);
    return;
  }
  while (const dirent* entry = readdir(d)) {
    const char* name = entry->d_name;
    if (name[0] == 0 || std::strspn(name, "0123456789") != std::strlen(name)) continue;
    const pid_t pid = static_cast<pid_t>(std::atoi(name));
    if (pid == getpid() || (kill(pid, 0) != 0 && errno == ESRCH)) unlinkat(dir, name, 0);
  }
  closedir(d);
}

QSTATUS bind_port(Handovers& h, Endpoint* e, int dir) {
  remove_stale_ports(dir);
  int fd = channel_socket();
  if (fd < 0) return FailSystem(e, errno, kOffer, "socket()");
  sockaddr_un addr{};
  socklen_t len = PortName(dir, getpid(), &addr);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    int err = errno;
    CloseFd(&fd);
    if (err == EADDRINUSE) {
      return FailLogged(e, ERR_NTI_OFFER_BUSY, err, kOffer,
                        "the hand-over name is held by another socket");
    }
    return FailSystem(e, err, kOffer, "bind()");
  }
  if (listen(fd, kPortBacklog) != 0) {
    int err = errno;
    CloseFd(&fd);
    unlinkat(dir, PortFile(getpid()).c_str(), 0);
    return FailSystem(e, err, kOffer, "listen()");
  }
  h.port = fd;
  return NOERROR;
}

QSTATUS open_port(Handovers& h, Endpoint* e) {
  if (h.port >= 0) return NOERROR;
  int dir = -1;
  QSTATUS code = OpenPortDirectory(e, kOffer, &dir);
  if (code != NOERROR) return code;
  code = bind_port(h, e, dir);
  CloseFd(&dir);
  return code;
}

// Takes the takers waiting on the port as channels, those of this user only. A taker that
// connects again had given up its old channel. False when the port cannot take one now (out
// of descriptors, say).
bool accept_takers(Handovers& h, Endpoint* e) {
  while (true) {
    int c = accept4(h.port, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) {
      // None left, or a taker that gave up already: not missed.
      return errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR;
    }
    ucred cred{};
    if (!peer_of(c, &cred) || CheckPeer(cred, geteuid(), 0) != NOERROR) {
      char what[160];
      std::snprintf(what, sizeof what, "refused taker pid %d uid %u (wanted uid %u)",
                    static_cast<int>(cred.pid), static_cast<unsigned>(cred.uid),
                    static_cast<unsigned>(geteuid()));
      FailLogged(e, ERR_NTI_PEER_REFUSED, 0, kOffer, what);
      CloseFd(&c);
      continue;
    }
    for (std::size_t i = h.takers.size(); i-- > 0;) {
      if (h.takers[i].pid == cred.pid) drop(h.takers, i);
    }
    h.takers.push_back({c, cred.pid});
  }
}

// Reads what waits on a taker's channel without waiting: the question of value `wanted`, or
// none. False when the channel ended.
bool read_questions(int fd, NTIEP wanted, bool* asked) {
  *asked = false;
  while (true) {
    HandoverRequest req{};
    ssize_t n = recv(fd, &req, sizeof req, MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (n == 0) return false;
    if (n == sizeof req && req.magic == kHandoverMagic && req.value == wanted) *asked = true;
  }
}

// Sends the connection with its value on a channel: false when the channel is gone.
bool send_offer(int channel, Endpoint* e, const Deadline& d) {
  HandoverOffer offer{kHandoverOfferMagic, e->value};
  iovec iov{&offer, sizeof offer};
  union {
    cmsghdr align;
    char buf[CMSG_SPACE(sizeof(int))];
  } control{};
  msghdr msg = message(&iov, control.buf, sizeof control.buf);
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cm), &e->fd, sizeof(int));
  return send_within(channel, &msg, d) == static_cast<ssize_t>(sizeof offer);
}

// The expected taker's channel: the connection goes to it at once. False when there is none
// (or it ended), and the offer waits for the taker's question instead.
bool offer_at_once(Handovers& h, Endpoint* e, pid_t taker, const Deadline& d) {
  for (std::size_t i = 0; i < h.takers.size(); ++i) {
    if (h.takers[i].pid != taker) continue;
    bool asked = false;
    if (read_questions(h.takers[i].fd, e->value, &asked) && send_offer(h.takers[i].fd, e, d)) {
      return true;
    }
    drop(h.takers, i);
    return false;
  }
  return false;
}

// Waits for a taker to ask for this connection, on the channels there are and on those made
// meanwhile. A channel of another process than the expected one that asks for it is closed.
QSTATUS offer_on_question(Handovers& h, Endpoint* e, pid_t taker, const Deadline& d) {
  while (true) {
    std::vector<pollfd> fds{{h.port, POLLIN, 0}};
    for (const Channel& c : h.takers) fds.push_back({c.fd, POLLIN, 0});
    int ms = RemainingMs(d);
    if (ms == 0) return Fail(e, NTI_TIMEDOUT, 0, kOffer);
    int n = poll(fds.data(), fds.size(), ms);
    if (n < 0 && errno != EINTR) return FailSystem(e, errno, kOffer, "poll()");
    if (n <= 0) continue;
    // Channels from the last end first, so that dropping one leaves the others' places.
    for (std::size_t k = fds.size() - 1; k >= 1; --k) {
      if (fds[k].revents == 0) continue;
      const std::size_t i = k - 1;
      bool asked = false;
      if (!read_questions(h.takers[i].fd, e->value, &asked)) {
        drop(h.takers, i);
        continue;
      }
      if (!asked) continue;
      if (taker > 0 && h.takers[i].pid != taker) {
        char what[160];
        std::snprintf(what, sizeof what, "refused taker pid %d (wanted pid %d)",
                      static_cast<int>(h.takers[i].pid), static_cast<int>(taker));
        FailLogged(e, ERR_NTI_PEER_REFUSED, 0, kOffer, what);
        drop(h.takers, i);
        continue;
      }
      if (send_offer(h.takers[i].fd, e, AtLeast(d, NTI_HANDOVER_GRACE_MS))) return NOERROR;
      drop(h.takers, i);  // it went away: the offer stays open for another question
    }
    // A port that stays ready while nothing can be taken is not polled in a busy loop.
    if (fds[0].revents != 0 && !accept_takers(h, e)) SleepMs(10, d);
  }
}

// --- the taking side ------------------------------------------------------------------

constexpr const char* kTake = "nti_internalize";

// The channel to the port of `pid`, made when there is none (waiting for the port until the
// deadline): its index, or -1 with *code set.
int channel_to(Handovers& h, Endpoint* e, pid_t pid, const Deadline& d, QSTATUS* code) {
  for (std::size_t i = 0; i < h.offerers.size(); ++i) {
    if (h.offerers[i].pid == pid) return static_cast<int>(i);
  }
  int dir = -1;
  *code = OpenPortDirectory(e, kTake, &dir);
  if (*code != NOERROR) return -1;
  sockaddr_un addr{};
  socklen_t len = PortName(dir, pid, &addr);
  int c = -1;
  long retry_us = kFirstRetryUs;
  while (true) {
    c = channel_socket();
    if (c < 0) {
      *code = FailSystem(e, errno, kTake, "socket()");
      CloseFd(&dir);
      return -1;
    }
    if (connect(c, reinterpret_cast<const sockaddr*>(&addr), len) == 0) break;
    int err = errno;
    CloseFd(&c);
    if (err != ECONNREFUSED && err != ENOENT && err != EAGAIN && err != EINTR) {
      *code = FailSystem(e, err, kTake, "connect()");
      CloseFd(&dir);
      return -1;
    }
    if (RemainingMs(d) == 0) {
      *code = Fail(e, NTI_TIMEDOUT, 0, kTake);
      CloseFd(&dir);
      return -1;
    }
    SleepUs(retry_us, d);
    retry_us = retry_us * 2 < kMaxRetryUs ? retry_us * 2 : kMaxRetryUs;
  }
  CloseFd(&dir);
  ucred cred{};
  if (!peer_of(c, &cred)) {
    *code = broken(e, errno, kTake, "the offerer's credentials are unknown");
    CloseFd(&c);
    return -1;
  }
  if (CheckPeer(cred, geteuid(), pid) != NOERROR) {
    char what[160];
    std::snprintf(what, sizeof what, "the hand-over port of pid %d is held by pid %d uid %u",
                  static_cast<int>(pid), static_cast<int>(cred.pid),
                  static_cast<unsigned>(cred.uid));
    *code = FailLogged(e, ERR_NTI_PEER_REFUSED, 0, kTake, what);
    CloseFd(&c);
    return -1;
  }
  h.offerers.push_back({c, pid});
  return static_cast<int>(h.offerers.size() - 1);
}

// The descriptors a message carries, at most kMaxFds.
int received_fds(msghdr* msg, int* fds) {
  int count = 0;
  for (cmsghdr* cm = CMSG_FIRSTHDR(msg); cm != nullptr; cm = CMSG_NXTHDR(msg, cm)) {
    if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
    std::size_t k = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < k && count < kMaxFds; ++i) {
      std::memcpy(&fds[count++], CMSG_DATA(cm) + i * sizeof(int), sizeof(int));
    }
  }
  return count;
}

bool is_tcp(int fd) {
  int domain = 0;
  int type = 0;
  socklen_t len = sizeof domain;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_INET) return false;
  len = sizeof type;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
}

enum class Take { Done, Failed, ChannelEnded };

// Asks for the value on a channel and waits for its descriptor.
Take take_on(Endpoint* e, int channel, NTIEP offered, const Deadline& d, QSTATUS* code) {
  HandoverRequest req{kHandoverMagic, offered};
  iovec out{&req, sizeof req};
  msghdr ask = message(&out, nullptr, 0);
  if (send_within(channel, &ask, d) != static_cast<ssize_t>(sizeof req)) {
    if (errno == EPIPE || errno == ECONNRESET) return Take::ChannelEnded;
    *code = broken(e, errno, kTake, "the request was not sent");
    return Take::Failed;
  }
  while (true) {
    HandoverOffer offer{};
    iovec in{&offer, sizeof offer};
    union {
      cmsghdr align;
      char buf[CMSG_SPACE(sizeof(int) * kMaxFds)];
    } control{};
    msghdr msg = message(&in, control.buf, sizeof control.buf);
    ssize_t n = recv_within(channel, &msg, MSG_CMSG_CLOEXEC, d);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return Take::ChannelEnded;
    if (n < 0) {
      *code = broken(e, errno, kTake, "no descriptor came");
      return Take::Failed;
    }
    int fds[kMaxFds];
    const int count = received_fds(&msg, fds);
    const bool ours = n == static_cast<ssize_t>(sizeof offer) &&
                      offer.magic == kHandoverOfferMagic && offer.value == offered;
    if (ours && count == 1 && (msg.msg_flags & MSG_CTRUNC) == 0 && is_tcp(fds[0])) {
      // The descriptor shares its open file with the offerer's: it is non-blocking already.
      int flags = fcntl(fds[0], F_GETFL);
      if (flags >= 0 && (flags & O_NONBLOCK) == 0) fcntl(fds[0], F_SETFL, flags | O_NONBLOCK);
      e->fd = fds[0];
      e->state = State::Connected;
      socklen_t len = sizeof e->peer;
      getpeername(e->fd, reinterpret_cast<sockaddr*>(&e->peer), &len);
      return Take::Done;
    }
    for (int i = 0; i < count; ++i) CloseFd(&fds[i]);
    if (ours) {
      *code = broken(e, 0, kTake, "the message held no TCP connection");
      return Take::Failed;
    }
    // A connection for a take that had given up: it is closed, and this one waits on.
  }
}

}  // namespace

namespace nti {

void HandoverReset() {
  Handovers& h = handovers();
  std::lock_guard guard(h.lock);
  // This process's port name goes with its port; a forked child's copy names its parent's.
  if (h.owner == getpid() && h.port >= 0) {
    int dir = -1;
    if (OpenPortDirectory(nullptr, "nti_cleanup", &dir) == NOERROR) {
      unlinkat(dir, PortFile(getpid()).c_str(), 0);
      CloseFd(&dir);
    }
  }
  close_all(h);
  h.owner = getpid();
}

}  // namespace nti

QSTATUS nti_externalize(NTIEP ep, u32 wait_ms, pid_t taker) {
  QSTATUS code = 0;
  Endpoint* e = Find(ep, &code);
  if (e == nullptr) return Fail(nullptr, code, 0, kOffer);
  if (e->state != State::Connected || e->reset || e->fd < 0) {
    return Fail(e, ERR_NTI_STATE, 0, kOffer);
  }
  Handovers& h = handovers();
  std::lock_guard guard(h.lock);
  own(h);
  code = open_port(h, e);
  if (code != NOERROR) return code;
  (void)accept_takers(h, e);  // what it cannot take now, the wait for a question tries again
  const Deadline d = DeadlineIn(wait_ms);
  if (taker <= 0 || !offer_at_once(h, e, taker, d)) {
    code = offer_on_question(h, e, taker, d);
    if (code != NOERROR) return code;
  }
  e->state = State::Externalized;
  return NOERROR;
}

QSTATUS nti_internalize(NTIEP offered, NTIEP ep, u32 wait_ms) {
  QSTATUS code = 0;
  Endpoint* e = Find(ep, &code);
  if (e == nullptr) return Fail(nullptr, code, 0, kTake);
  if (ValuePid(offered) <= 0) return Fail(e, ERR_NTI_BAD_ARGUMENT, 0, kTake);
  if (e->mode != NTI_MODE_CONNECTION || (e->state != State::Open && e->state != State::Bound) ||
      e->fd >= 0) {
    return Fail(e, ERR_NTI_STATE, 0, kTake);
  }
  Handovers& h = handovers();
  std::lock_guard guard(h.lock);
  own(h);
  const Deadline d = DeadlineIn(wait_ms);
  const pid_t pid = ValuePid(offered);
  for (int attempt = 0;; ++attempt) {
    const bool kept = std::any_of(h.offerers.begin(), h.offerers.end(),
                                  [&](const Channel& c) { return c.pid == pid; });
    const int i = channel_to(h, e, pid, d, &code);
    if (i < 0) return code;
    const Take got = take_on(e, h.offerers[static_cast<std::size_t>(i)].fd, offered,
                             AtLeast(d, NTI_HANDOVER_GRACE_MS), &code);
    if (got == Take::Done) return NOERROR;
    if (got == Take::Failed) return code;
    drop(h.offerers, static_cast<std::size_t>(i));
    // A channel kept from an earlier take that the offerer no longer holds is made anew, once.
    if (!kept || attempt > 0) {
      return broken(e, 0, kTake, "the offering process refused or went away");
    }
  }
}
