// Listening: polling a listener for a connect indication, taking it, and accepting it on a
// new endpoint. nti_listen accepts the connection from the system at once (the indication is
// then a descriptor of this endpoint), so that nti_accept can never block.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/nti/nti_internal.h"

using namespace nti;

namespace {

// A connection endpoint can be Bound too, with fd -1 until nti_accept gives it one, so the mode
// has to be checked along with the state before e->fd goes to poll() or accept4().
bool is_listening(const Endpoint* e) {
  return e->mode == NTI_MODE_LISTENER && e->state == State::Bound && e->fd >= 0;
}

}  // namespace

QSTATUS nti_poll(u32 wait_ms, NTIPOLL* poll_rec, NTIPOLL** ready) {
  const char* call = "nti_poll";
  if (ready != nullptr) *ready = nullptr;
  if (poll_rec == nullptr || ready == nullptr || (poll_rec->events & NTI_POLL_CONNECT) == 0) {
    return Fail(nullptr, ERR_NTI_BAD_ARGUMENT, 0, call);
  }
  poll_rec->revents = 0;
  QSTATUS code = 0;
  Endpoint* e = Find(poll_rec->ep, &code);
  if (e == nullptr) return Fail(nullptr, code, 0, call);
  if (!is_listening(e)) return Fail(e, ERR_NTI_STATE, 0, call);
  // nti_listen has already taken this connection off the system's queue, so poll() on the
  // listening socket would not report it. It is announced again, without waiting, until nti_accept
  // takes it.
  if (e->pending_fd >= 0) {
    poll_rec->revents = NTI_POLL_CONNECT;
    *ready = poll_rec;
    return NOERROR;
  }
  int revents = WaitFd(e->fd, POLLIN, DeadlineIn(wait_ms));
  if (revents < 0) return FailSystem(e, errno, call, "poll()");
  // Running out of time is no failure: the status is NOERROR, with revents 0 and *ready null. A
  // caller tells the two outcomes apart by *ready.
  if (revents == 0) return NOERROR;
  if ((revents & POLLIN) != 0) poll_rec->revents = NTI_POLL_CONNECT;
  *ready = poll_rec;
  return NOERROR;
}

QSTATUS nti_listen(NTIEP listener, NTICALL* call_rec) {
  const char* call = "nti_listen";
  QSTATUS code = 0;
  Endpoint* e = Find(listener, &code);
  if (e == nullptr) return Fail(nullptr, code, 0, call);
  if (call_rec == nullptr) return Fail(e, ERR_NTI_BAD_ARGUMENT, 0, call);
  // Checked before accept4(), so that a call refused for its buffer takes no connection off the
  // queue.
  if (call_rec->addr.buf == nullptr || call_rec->addr.maxlen < NTI_ADDRLEN) {
    return Fail(e, ERR_NTI_BUFFER_SMALL, 0, call);
  }
  if (!is_listening(e)) return Fail(e, ERR_NTI_STATE, 0, call);
  // A listener holds at most one indication. Calling again before nti_accept accepts nothing new
  // but returns the same address and sequence once more.
  if (e->pending_fd < 0) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = accept4(e->fd, reinterpret_cast<sockaddr*>(&peer), &len,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      // Nothing waits, or the client gave up before it was taken.
      if (err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED || err == EINTR) {
        return Fail(e, NTI_TRYAGAIN, err, call);
      }
      return FailSystem(e, err, call, "accept4()");
    }
    SetNoDelay(fd);
    e->pending_fd = fd;
    e->pending_addr = peer;
    // next_seq starts at 0, so the first connection gets 1 and the second 2; a call that finds an
    // indication already held uses up no number.
    e->pending_seq = ++e->next_seq;
  }
  PutAddress(&call_rec->addr, e->pending_addr);
  call_rec->opt.len = 0;
  call_rec->udata.len = 0;
  call_rec->sequence = e->pending_seq;
  return NOERROR;
}

QSTATUS nti_accept(NTIEP listener, NTIEP ep, const NTICALL* call_rec) {
  const char* call = "nti_accept";
  QSTATUS code = 0;
  Endpoint* l = Find(listener, &code);
  if (l == nullptr) return Fail(nullptr, code, 0, call);
  Endpoint* e = Find(ep, &code);
  if (e == nullptr) return Fail(l, code, 0, call);
  if (e == l) return Fail(l, ERR_NTI_BAD_ARGUMENT, 0, call);
  if (!is_listening(l) || l->pending_fd < 0) return Fail(l, ERR_NTI_STATE, 0, call);
  // With a record, only the indication it describes is accepted: sequence 1 is refused once 2 is
  // pending. A null record takes whatever is pending.
  if (call_rec != nullptr && call_rec->sequence != l->pending_seq) {
    return Fail(l, ERR_NTI_BAD_ARGUMENT, 0, call);
  }
  // The new endpoint must be bound and still without a descriptor. A refusal here moves nothing,
  // so the indication stays pending and can be accepted on another endpoint.
  if (e->mode != NTI_MODE_CONNECTION || e->state != State::Bound || e->fd >= 0) {
    Fail(l, ERR_NTI_STATE, 0, call);  // the caller may decode either endpoint
    return Fail(e, ERR_NTI_STATE, 0, call);
  }
  e->fd = l->pending_fd;
  e->peer = l->pending_addr;
  e->state = State::Connected;
  // The descriptor now belongs to e. Were it left here as well, closing the listener would close
  // the accepted connection, and nti_listen would keep returning the old indication.
  l->pending_fd = -1;
  return NOERROR;
}
