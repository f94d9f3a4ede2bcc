// Connecting an endpoint to a peer's IPv4 socket address, within NTI_CONNECT_WAIT_MS.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/nti/nti_internal.h"

using namespace nti;

namespace {

// Errors by which the network or the peer refuses the connection: a disconnect indication.
bool refused(int err) {
  return err == ECONNREFUSED || err == ENETUNREACH || err == EHOSTUNREACH || err == ENETDOWN ||
         err == EHOSTDOWN || err == ECONNRESET;
}

// Takes over fd: it ends up in the endpoint on success and is closed on every other path.
QSTATUS finish(Endpoint* e, int fd, int err) {
  const char* call = "nti_connect";
  if (err == 0) {
    e->fd = fd;
    e->state = State::Connected;
    return NOERROR;
  }
  CloseFd(&fd);
  if (err == ETIMEDOUT) return Fail(e, NTI_TIMEDOUT, err, call);
  if (refused(err)) {
    // The endpoint stays bound, as before the attempt: unbind and close, or connect again.
    QSTATUS code = Disconnected(e, err, call);
    // Left set, this flag would make receives, sends and nti_sndrel refuse a later connection on
    // the same endpoint.
    e->reset = false;
    return code;
  }
  if (err == EADDRNOTAVAIL) return Fail(e, ERR_NTI_BAD_ADDRESS, err, call);
  return FailSystem(e, err, call, "connect()");
}

}  // namespace

QSTATUS nti_connect(NTIEP ep, const NTICALL* sndcall, NTICALL* rcvcall) {
  const char* call = "nti_connect";
  QSTATUS code = 0;
  Endpoint* e = Find(ep, &code);
  if (e == nullptr) return Fail(nullptr, code, 0, call);
  if (sndcall == nullptr) return Fail(e, ERR_NTI_BAD_ARGUMENT, 0, call);
  const sockaddr_in* addr = Ipv4Of(sndcall->addr);
  if (addr == nullptr) return Fail(e, ERR_NTI_BAD_ADDRESS, 0, call);
  // Checked before connecting, so that a reply buffer that is too small cannot fail the call once
  // a connection exists.
  if (rcvcall != nullptr && (rcvcall->addr.buf == nullptr || rcvcall->addr.maxlen < NTI_ADDRLEN)) {
    return Fail(e, ERR_NTI_BUFFER_SMALL, 0, call);
  }
  if (e->mode != NTI_MODE_CONNECTION || e->state != State::Bound || e->fd >= 0) {
    return Fail(e, ERR_NTI_STATE, 0, call);
  }
  // An indication left by an earlier refused attempt would otherwise be reported by nti_look for
  // this one.
  e->event = 0;
  e->peer = *addr;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return FailSystem(e, errno, call, "socket()");
  SetNoDelay(fd);
  int err = 0;
  if (connect(fd, reinterpret_cast<const sockaddr*>(addr), sizeof *addr) != 0) err = errno;
  // An interrupted connect goes on in the background just like one in progress, so both wait for
  // the outcome instead of calling connect again.
  if (err == EINPROGRESS || err == EINTR) {
    int revents = WaitFd(fd, POLLOUT, DeadlineIn(NTI_CONNECT_WAIT_MS));
    if (revents < 0) {
      err = errno;
    } else if (revents == 0) {
      // Our own time limit takes the same path through finish as a time-out reported by the
      // system.
      err = ETIMEDOUT;
    } else {
      socklen_t len = sizeof err;
      // Being writable only says that the attempt is over. SO_ERROR holds its result and replaces
      // the EINPROGRESS in err, with 0 for success.
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
  }
  code = finish(e, fd, err);
  if (code == NOERROR && rcvcall != nullptr) {
    PutAddress(&rcvcall->addr, *addr);
    rcvcall->opt.len = 0;
    rcvcall->udata.len = 0;
    rcvcall->sequence = 0;
  }
  return code;
}
