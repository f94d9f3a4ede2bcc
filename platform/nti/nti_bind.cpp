// Binding endpoints: a listener gets its socket, address and queue here; a connection endpoint
// only becomes ready for nti_connect or nti_accept.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/nti/nti_internal.h"

namespace nti {

// The IPv4 socket address of a bind or call record, or null when it is not one.
const sockaddr_in* Ipv4Of(const NTINETBUF& buf) {
  if (buf.buf == nullptr || buf.len != NTI_ADDRLEN) return nullptr;
  const auto* sin = static_cast<const sockaddr_in*>(buf.buf);
  return sin->sin_family == AF_INET ? sin : nullptr;
}

// Copies an address into a caller's buffer of at least 16 bytes.
QSTATUS PutAddress(NTINETBUF* buf, const sockaddr_in& addr) {
  if (buf->buf == nullptr || buf->maxlen < NTI_ADDRLEN) return ERR_NTI_BUFFER_SMALL;
  std::memcpy(buf->buf, &addr, NTI_ADDRLEN);
  buf->len = NTI_ADDRLEN;
  return NOERROR;
}

}  // namespace nti

using namespace nti;

namespace {

QSTATUS bind_listener(Endpoint* e, const NTIBIND* req, NTIBIND* ret) {
  const char* call = "nti_bind";
  if (req == nullptr) return Fail(e, ERR_NTI_BAD_ARGUMENT, 0, call);
  const sockaddr_in* addr = Ipv4Of(req->addr);
  if (addr == nullptr) return Fail(e, ERR_NTI_BAD_ADDRESS, 0, call);
  if (ret != nullptr && (ret->addr.buf == nullptr || ret->addr.maxlen < NTI_ADDRLEN)) {
    return Fail(e, ERR_NTI_BUFFER_SMALL, 0, call);
  }
  u32 qlen = req->qlen == 0 ? 1 : req->qlen;
  if (qlen > SOMAXCONN) qlen = SOMAXCONN;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return FailSystem(e, errno, call, "socket()");
  // A restarted listener must not wait out the TIME_WAIT of its previous connections.
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<const sockaddr*>(addr), sizeof *addr) != 0) {
    int err = errno;
    CloseFd(&fd);
    if (err == EADDRNOTAVAIL) return Fail(e, ERR_NTI_BAD_ADDRESS, err, call);
    return FailSystem(e, err, call, "bind()");
  }
  if (listen(fd, static_cast<int>(qlen)) != 0) {
    int err = errno;
    CloseFd(&fd);
    return FailSystem(e, err, call, "listen()");
  }
  if (ret != nullptr) {
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    PutAddress(&ret->addr, bound);
    ret->qlen = qlen;
  }
  e->fd = fd;
  e->state = State::Bound;
  return NOERROR;
}

}  // namespace

QSTATUS nti_bind(NTIEP ep, const NTIBIND* req, NTIBIND* ret) {
  QSTATUS code = 0;
  Endpoint* e = Find(ep, &code);
  if (e == nullptr) return Fail(nullptr, code, 0, "nti_bind");
  if (e->state != State::Open) return Fail(e, ERR_NTI_STATE, 0, "nti_bind");
  if (e->mode == NTI_MODE_LISTENER) return bind_listener(e, req, ret);
  // A connection endpoint takes its address from the system when it connects.
  if (req != nullptr && req->addr.len != 0) return Fail(e, ERR_NTI_BAD_ARGUMENT, 0, "nti_bind");
  if (ret != nullptr) {
    ret->addr.len = 0;
    ret->qlen = 0;
  }
  e->state = State::Bound;
  return NOERROR;
}

QSTATUS nti_unbind(NTIEP ep) {
  QSTATUS code = 0;
  Endpoint* e = Find(ep, &code);
  if (e == nullptr) return Fail(nullptr, code, 0, "nti_unbind");
  if (e->state != State::Bound) return Fail(e, ERR_NTI_STATE, 0, "nti_unbind");
  CloseFd(&e->fd);
  CloseFd(&e->pending_fd);
  e->state = State::Open;
  e->event = 0;
  e->reset = false;
  return NOERROR;
}

// Every wait of the transport has a time-out of its own, so both modes wait alike; the mode
// is checked and kept.
QSTATUS nti_setmode(NTIEP ep, u16 mode) {
  QSTATUS code = 0;
  Endpoint* e = Find(ep, &code);
  if (e == nullptr) return Fail(nullptr, code, 0, "nti_setmode");
  if (mode != NTI_MODE_BLOCKING && mode != NTI_MODE_POLLING) {
    return Fail(e, ERR_NTI_BAD_ARGUMENT, 0, "nti_setmode");
  }
  e->poll_mode = mode;
  return NOERROR;
}
