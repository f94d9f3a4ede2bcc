// Receives and sends. nti_rcv / nti_snd check and start a request; nti_wait carries it out
// within the request's time-out, never past it.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/nti/nti_internal.h"

using namespace nti;

namespace {

constexpr WORD kIdle = 0;
constexpr WORD kReceive = 1;
constexpr WORD kSend = 2;
constexpr WORD kCompleted = 3;

// Errors that end a connection: a disconnect indication.
bool connection_lost(int err) {
  return err == ECONNRESET || err == EPIPE || err == ENOTCONN || err == ETIMEDOUT ||
         err == EHOSTUNREACH || err == ENETUNREACH || err == ECONNABORTED;
}

STATUS start(NTIREQUEST* req, WORD kind, const char* call) {
  if (req == nullptr || req->version != NTI_REQUEST_VERSION || req->size != sizeof(NTIREQUEST) ||
      req->buffer == nullptr || req->length == 0) {
    return Fail(nullptr, ERR_NTI_BAD_ARGUMENT, 0, call);
  }
  STATUS code = 0;
  Endpoint* e = Find(req->ep, &code);
  if (e == nullptr) return Fail(nullptr, code, 0, call);
  if (e->state != State::Connected) return Fail(e, ERR_NTI_STATE, 0, call);
  if (kind == kSend && e->released) return Fail(e, ERR_NTI_STATE, 0, call);
  req->state = kind;
  req->bytes = 0;
  req->status = NOERROR;
  return NOERROR;
}

STATUS receive(Endpoint* e, NTIREQUEST* req, DWORD* bytes) {
  const char* call = "nti_rcv";
  *bytes = 0;
  if (e->reset) return e->event == NTI_EV_DISCONNECT ? NTI_LOOK : Fail(e, ERR_NTI_STATE, 0, call);
  Deadline d = DeadlineIn(req->timeout);
  while (true) {
    ssize_t n = recv(e->fd, req->buffer, req->length, 0);
    if (n > 0) {
      *bytes = static_cast<DWORD>(n);
      return NOERROR;
    }
    if (n == 0) {
      e->eof = true;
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

STATUS send_all(Endpoint* e, NTIREQUEST* req, DWORD* bytes) {
  const char* call = "nti_snd";
  *bytes = 0;
  if (e->reset) return e->event == NTI_EV_DISCONNECT ? NTI_LOOK : Fail(e, ERR_NTI_STATE, 0, call);
  Deadline d = DeadlineIn(req->timeout);
  DWORD sent = 0;
  while (sent < req->length) {
    ssize_t n = send(e->fd, req->buffer + sent, req->length - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<DWORD>(n);
      *bytes = sent;
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      if (connection_lost(err)) return Disconnected(e, err, call);
      return FailSystem(e, err, call, "send()");
    }
    int revents = WaitFd(e->fd, POLLOUT, d);
    if (revents < 0) return FailSystem(e, errno, call, "poll()");
    if (revents == 0) return Fail(e, NTI_TIMEDOUT, 0, call);
  }
  return NOERROR;
}

}  // namespace

STATUS nti_clearreq(NTIREQUEST* req, WORD size, WORD flags) {
  if (req == nullptr || size != sizeof(NTIREQUEST) || flags != 0) {
    return Fail(nullptr, ERR_NTI_BAD_ARGUMENT, 0, "nti_clearreq");
  }
  std::memset(req, 0, sizeof *req);
  req->version = NTI_REQUEST_VERSION;
  req->size = sizeof(NTIREQUEST);
  return NOERROR;
}

STATUS nti_rcv(NTIREQUEST* req) { return start(req, kReceive, "nti_rcv"); }

STATUS nti_snd(NTIREQUEST* req) { return start(req, kSend, "nti_snd"); }

BOOL nti_wait(NTIREQUEST* req, DWORD* bytes, STATUS* status) {
  if (req == nullptr || (req->state != kReceive && req->state != kSend && req->state != kCompleted)) {
    return FALSE;
  }
  if (req->state != kCompleted) {
    STATUS code = 0;
    DWORD done = 0;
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
