// Events of a connection and its end: look, disconnect, orderly release.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/nti/nti_internal.h"

using namespace nti;

namespace {

// What the socket of a connection shows without waiting: data, the peer's release, a reset.
u32 probe(Endpoint* e) {
  // After the peer's release nothing more can come: its indication is told once.
  if (e->state != State::Connected || e->reset || e->eof || e->fd < 0) return 0;
  pollfd p{e->fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return 0;
  char byte = 0;
  // Peeking leaves the byte in place for the next nti_rcv.
  ssize_t n = recv(e->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return NTI_EV_DATA;
  if (n == 0) {
    e->eof = true;
    e->event = NTI_EV_ORDREL;
    return e->event;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  // The returned code is dropped because nti_look reports the recorded event instead.
  Disconnected(e, errno, "nti_look");
  return e->event;
}

// The end of the connection was taken: record it for the caller.
QSTATUS ended(Endpoint* e, NTIDISCON* discon, i32 reason) {
  if (discon != nullptr) {
    discon->udata.len = 0;
    discon->reason = reason;
    discon->sequence = 0;
  }
  e->event = 0;
  // An endpoint whose connect was refused is still Bound and stays so, which lets it connect again
  // or be unbound.
  if (e->state == State::Connected) e->state = State::Ended;
  return NOERROR;
}

}  // namespace

QSTATUS nti_look(NTIEP ep, u32* event) {
  QSTATUS code = 0;
  Endpoint* e = Find(ep, &code);
  if (e == nullptr) return Fail(nullptr, code, 0, "nti_look");
  if (event == nullptr) return Fail(e, ERR_NTI_BAD_ARGUMENT, 0, "nti_look");
  *event = 0;
  // A pending event is told before the socket is asked, and again on each call until it is taken.
  if (e->event != 0) {
    *event = e->event;
    return NOERROR;
  }
  if (e->mode == NTI_MODE_LISTENER) {
    if (e->state != State::Bound || e->fd < 0) return NOERROR;
    pollfd p{e->fd, POLLIN, 0};
    // A pending_fd already held counts as a waiting connection without polling the listening
    // socket.
    if (e->pending_fd >= 0 || (poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0)) {
      *event = NTI_EV_CONNECT;
    }
    return NOERROR;
  }
  *event = probe(e);
  return NOERROR;
}

QSTATUS nti_rcvdis(NTIEP ep, NTIDISCON* discon) {
  const char* call = "nti_rcvdis";
  QSTATUS code = 0;
  Endpoint* e = Find(ep, &code);
  if (e == nullptr) return Fail(nullptr, code, 0, call);
  // Tested before the state, because a refused connect leaves its indication on an endpoint that
  // is only Bound.
  if (e->event == NTI_EV_DISCONNECT) return ended(e, discon, e->reason);
  if (e->state != State::Connected) return Fail(e, ERR_NTI_STATE, 0, call);
  // The peer had already released its side in order, so the reason is 0 and there is nothing to
  // wait for.
  if (e->eof) return ended(e, discon, 0);
  // Wait a little for the peer's end, reading and dropping what it still sends.
  Deadline d = DeadlineIn(NTI_RCVDIS_WAIT_MS);
  char scratch[4096];
  while (true) {
    ssize_t n = recv(e->fd, scratch, sizeof scratch, 0);
    if (n > 0) {
      // A peer that keeps sending would never let the loop reach WaitFd, so the deadline is
      // checked after each read as well. Data dropped up to then is lost although the caller is
      // told to try again.
      if (RemainingMs(d) == 0) return Fail(e, NTI_TRYAGAIN, 0, call);
      continue;
    }
    if (n == 0) {
      e->eof = true;
      return ended(e, discon, 0);
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      Disconnected(e, err, call);
      // The indication just recorded is taken in the same call, with the errno value as its
      // reason.
      return ended(e, discon, err);
    }
    int revents = WaitFd(e->fd, POLLIN, d);
    if (revents < 0) return FailSystem(e, errno, call, "poll()");
    if (revents == 0) return Fail(e, NTI_TRYAGAIN, 0, call);
  }
}

// Ends only our sending direction; the endpoint stays Connected and can still receive until the
// peer's release.
QSTATUS nti_sndrel(NTIEP ep) {
  const char* call = "nti_sndrel";
  QSTATUS code = 0;
  Endpoint* e = Find(ep, &code);
  if (e == nullptr) return Fail(nullptr, code, 0, call);
  if (e->state != State::Connected || e->released) return Fail(e, ERR_NTI_STATE, 0, call);
  if (e->reset) return e->event == NTI_EV_DISCONNECT ? NTI_LOOK : Fail(e, ERR_NTI_STATE, 0, call);
  if (shutdown(e->fd, SHUT_WR) != 0) {
    int err = errno;
    if (err == ENOTCONN) return Disconnected(e, err, call);
    return FailSystem(e, err, call, "shutdown()");
  }
  e->released = true;
  return NOERROR;
}

QSTATUS nti_rcvrel(NTIEP ep) {
  const char* call = "nti_rcvrel";
  QSTATUS code = 0;
  Endpoint* e = Find(ep, &code);
  if (e == nullptr) return Fail(nullptr, code, 0, call);
  if (e->state != State::Connected) return Fail(e, ERR_NTI_STATE, 0, call);
  // Unread data hides the release from the probe, so the caller gets NTI_TRYAGAIN until it has
  // received everything before it.
  if (!e->eof) probe(e);
  if (e->event == NTI_EV_DISCONNECT) return NTI_LOOK;
  if (!e->eof) return Fail(e, NTI_TRYAGAIN, 0, call);
  // Only the indication is cleared. The eof flag stays, so a repeated call succeeds again and
  // probe does not report the release twice.
  if (e->event == NTI_EV_ORDREL) e->event = 0;
  return NOERROR;
}
