// Receives and sends. nti_rcv / nti_snd check and start a request; nti_wait carries it out
// within the request's time-out, never past it.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/nti/nti_internal.h"

using namespace nti;

namespace {

// Values of a request's state. A request zeroed by nti_clearreq is idle, and nti_wait turns it
// away until nti_rcv or nti_snd has started it.
constexpr u16 kIdle = 0;
constexpr u16 kReceive = 1;
constexpr u16 kSend = 2;
constexpr u16 kCompleted = 3;

// Errors that end a connection: a disconnect indication.
bool connection_lost(int err) {
  return err == ECONNRESET || err == EPIPE || err == ENOTCONN || err == ETIMEDOUT ||
         err == EHOSTUNREACH || err == ENETUNREACH || err == ECONNABORTED;
}

// Moves no data: it only marks the request, so the buffer must stay valid until nti_wait has
// carried it out.
QSTATUS start(NTIREQUEST* req, u16 kind, const char* call) {
  if (req == nullptr || req->version != NTI_REQUEST_VERSION || req->size != sizeof(NTIREQUEST) ||
      req->buffer == nullptr || req->length == 0) {
    return Fail(nullptr, ERR_NTI_BAD_ARGUMENT, 0, call);
  }
  QSTATUS code = 0;
  Endpoint* e = Find(req->ep, &code);
  if (e == nullptr) return Fail(nullptr, code, 0, call);
  if (e->state != State::Connected) return Fail(e, ERR_NTI_STATE, 0, call);
  // Our release shuts the sending direction only, so receives may still start.
  if (kind == kSend && e->released) return Fail(e, ERR_NTI_STATE, 0, call);
  req->state = kind;
  req->bytes = 0;
  req->status = NOERROR;
  return NOERROR;
}

// Completes with the first data that arrives, which may be less than the length asked for. NOERROR
// with 0 bytes means that the peer has released its side.
QSTATUS receive(Endpoint* e, NTIREQUEST* req, u32* bytes) {
  const char* call = "nti_rcv";
  *bytes = 0;
  // While the disconnect indication has not been taken, NTI_LOOK sends the caller to fetch it.
  if (e->reset) return e->event == NTI_EV_DISCONNECT ? NTI_LOOK : Fail(e, ERR_NTI_STATE, 0, call);
  Deadline d = DeadlineIn(req->timeout);
  while (true) {
    // Tried before any waiting, so data already there is returned even with a time-out of 0.
    ssize_t n = recv(e->fd, req->buffer, req->length, 0);
    if (n > 0) {
      *bytes = static_cast<u32>(n);
      return NOERROR;
    }
    if (n == 0) {
      e->eof = true;
      // An indication already pending is not overwritten.
      if (e->event == 0) e->event = NTI_EV_ORDREL;
      return NOERROR;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      if (connection_lost(err)) return Disconnected(e, err, call);
      return FailSystem(e, err, call, "recv()");
    }
    int revents = WaitFd(e->fd, POLLIN, d);
    if (revents < 0) return FailSystem(e, errno, call, "poll()");
    if (revents == 0) return Fail(e, NTI_TIMEDOUT, 0, call);
  }
}

// Succeeds only when the whole length was handed to the socket. After a failure *bytes tells how
// much went before it: if 6000 of 10000 bytes were accepted and the time ran out, the result is
// NTI_TIMEDOUT with 6000.
QSTATUS send_all(Endpoint* e, NTIREQUEST* req, u32* bytes) {
  const char* call = "nti_snd";
  *bytes = 0;
  if (e->reset) return e->event == NTI_EV_DISCONNECT ? NTI_LOOK : Fail(e, ERR_NTI_STATE, 0, call);
  Deadline d = DeadlineIn(req->timeout);
  u32 sent = 0;
  while (sent < req->length) {
    // Counts calls of send, including those repeated after EINTR or a full socket buffer, not
    // requests.
    __atomic_add_fetch(&e->sends, 1u, __ATOMIC_RELAXED);
    // Without MSG_NOSIGNAL a closed connection would raise SIGPIPE; this way it comes back as
    // EPIPE and becomes a disconnect.
    ssize_t n = send(e->fd, req->buffer + sent, req->length - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<u32>(n);
      *bytes = sent;
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      if (connection_lost(err)) return Disconnected(e, err, call);
      return FailSystem(e, err, call, "send()");
    }
    // The deadline is set once for the whole request; partial progress does not extend it.
    int revents = WaitFd(e->fd, POLLOUT, d);
    if (revents < 0) return FailSystem(e, errno, call, "poll()");
    if (revents == 0) return Fail(e, NTI_TIMEDOUT, 0, call);
  }
  return NOERROR;
}

}  // namespace

QSTATUS nti_clearreq(NTIREQUEST* req, u16 size, u16 flags) {
  if (req == nullptr || size != sizeof(NTIREQUEST) || flags != 0) {
    return Fail(nullptr, ERR_NTI_BAD_ARGUMENT, 0, "nti_clearreq");
  }
  std::memset(req, 0, sizeof *req);
  req->version = NTI_REQUEST_VERSION;
  req->size = sizeof(NTIREQUEST);
  return NOERROR;
}

QSTATUS nti_rcv(NTIREQUEST* req) { return start(req, kReceive, "nti_rcv"); }

QSTATUS nti_snd(NTIREQUEST* req) { return start(req, kSend, "nti_snd"); }

// The return value only says whether the request had been started; the outcome of the transfer is
// in *status.
QBOOL nti_wait(NTIREQUEST* req, u32* bytes, QSTATUS* status) {
  if (req == nullptr || (req->state != kReceive && req->state != kSend && req->state != kCompleted)) {
    return FALSE;
  }
  // A completed request keeps its result, so waiting on it again reports the same values without a
  // second transfer.
  if (req->state != kCompleted) {
    QSTATUS code = 0;
    u32 done = 0;
    // Looked up again because the endpoint may have been closed or changed state since the request
    // was started.
    Endpoint* e = Find(req->ep, &code);
    if (e == nullptr) {
      code = Fail(nullptr, code, 0, req->state == kReceive ? "nti_rcv" : "nti_snd");
    } else if (e->state != State::Connected) {
      code = Fail(e, ERR_NTI_STATE, 0, req->state == kReceive ? "nti_rcv" : "nti_snd");
    } else {
      code = req->state == kReceive ? receive(e, req, &done) : send_all(e, req, &done);
    }
    req->bytes = done;
    req->status = code;
    req->state = kCompleted;
  }
  if (bytes != nullptr) *bytes = req->bytes;
  if (status != nullptr) *status = req->status;
  return TRUE;
}
