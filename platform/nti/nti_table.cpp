// The endpoint table of this process: set-up, clean-up, open, close and error information.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/log/log.h"
#include "platform/nti/nti_internal.h"

namespace nti {
namespace {

// The lock covers the table's own fields and the claiming and releasing of slots. It is not held
// while a caller works with the endpoint that Find returned.
struct Table {
  std::mutex lock;
  bool ready = false;
  pid_t pid = 0;
  u32 cursor = 0;  // the next index to try: a closed value is not reused at once
  Endpoint slots[NTI_MAX_ENDPOINTS];
  NTIERRINFO last{};
};

Table& table() {
  static Table t;
  return t;
}

// Both callers hold the table's lock. Closing a listener also drops a connection it took but never
// accepted, and the reset clears in_use, so that Find refuses the value from then on.
void release(Endpoint* e) {
  CloseFd(&e->fd);
  CloseFd(&e->pending_fd);
  *e = Endpoint{};
}

}  // namespace

Endpoint* Find(NTIEP value, QSTATUS* code) {
  Table& t = table();
  std::lock_guard guard(t.lock);
  if (!t.ready) {
    *code = ERR_NTI_NOT_INIT;
    return nullptr;
  }
  // nti_open puts the slot index in the low bits. The mask gets it back only while
  // NTI_MAX_ENDPOINTS is a power of two that fits in NTI_INDEX_BITS.
  u32 index = value & (NTI_MAX_ENDPOINTS - 1);
  Endpoint* e = &t.slots[index];
  // The low bits alone prove nothing: a value from another process can land on a slot that is in
  // use here, so the process id and the whole value must match too.
  if (ValuePid(value) != t.pid || !e->in_use || e->value != value) {
    *code = ERR_NTI_BAD_ENDPOINT;
    return nullptr;
  }
  return e;
}

// Takes the table's lock, which is not recursive: a caller that holds it must let go first or it
// would block on itself, as would a caller of FailLogged or FailSystem.
QSTATUS Fail(Endpoint* e, QSTATUS code, int err, const char* call) {
  NTIERRINFO info{};
  info.code = code;
  info.sys_errno = err;
  std::snprintf(info.call, sizeof info.call, "%s", call != nullptr ? call : "");
  if (e != nullptr) e->last = info;
  Table& t = table();
  std::lock_guard guard(t.lock);
  t.last = info;
  return code;
}

QSTATUS FailLogged(Endpoint* e, QSTATUS code, int err, const char* call, const char* what) {
  char reason[128] = "";
  // With err 0 the reason stays empty and the line ends after `what`; with EMFILE it reads
  // "nti_listen: accept4() (Too many open files)".
  if (err != 0) std::snprintf(reason, sizeof reason, " (%s)", ErrnoText(err));
  const LogArg args[] = {call, what, reason};
  LogAddText(LOG_TYPE_FAILURE, code, "%s: %s%s", args, 3);
  return Fail(e, code, err, call);
}

QSTATUS FailSystem(Endpoint* e, int err, const char* call, const char* what) {
  if (err == EADDRINUSE) return Fail(e, NTI_ADDRBUSY, err, call);
  return FailLogged(e, ERR_NTI_SYSTEM, err, call, what);
}

// Unlike Fail, this needs an endpoint: the event and the reason stay on it, and NTI_LOOK tells the
// caller that an event is waiting there.
QSTATUS Disconnected(Endpoint* e, int err, const char* call) {
  e->reset = true;
  e->event = NTI_EV_DISCONNECT;
  e->reason = err;
  return Fail(e, NTI_LOOK, err, call);
}

const char* ErrnoText(int err) {
  // The text is static, so it needs no buffer and no lock. An unknown number gives null, which
  // must not reach a %s.
  const char* text = strerrordesc_np(err);
  return text != nullptr ? text : "unknown error";
}

void CloseFd(int* fd) {
  if (*fd < 0) return;
  int saved = errno;
  close(*fd);  // a plain close: a connection handed over stays open in its taker
  errno = saved;
  *fd = -1;
}

void SetNoDelay(int fd) {
  int on = 1;
  // The result is not looked at: without the option the connection still works, only with possible
  // delays.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

u32 EndpointSends(NTIEP value) {
  QSTATUS code = 0;
  Endpoint* e = Find(value, &code);
  return e == nullptr ? 0 : __atomic_load_n(&e->sends, __ATOMIC_RELAXED);
}

int EndpointFd(NTIEP value) {
  QSTATUS code = 0;
  Endpoint* e = Find(value, &code);
  return e == nullptr ? -1 : e->fd;
}

}  // namespace nti

using namespace nti;

QSTATUS nti_init(const char* text) {
  if (text != nullptr && *text != 0) return Fail(nullptr, ERR_NTI_BAD_ARGUMENT, 0, "nti_init");
  Table& t = table();
  std::lock_guard guard(t.lock);
  pid_t pid = getpid();
  // Calling again in the same process changes nothing, so endpoints already open stay valid.
  if (t.ready && t.pid == pid) return NOERROR;
  // A table copied into a forked child names its parent's endpoints: start afresh.
  for (Endpoint& e : t.slots) e = Endpoint{};
  t.ready = true;
  t.pid = pid;
  t.cursor = 0;
  t.last = NTIERRINFO{};
  return NOERROR;
}

QSTATUS nti_cleanup() {
  // Before the table's lock: a hand-over in progress takes the table's lock under its own.
  HandoverReset();
  Table& t = table();
  std::lock_guard guard(t.lock);
  // In a forked child that never called nti_init the slots describe the parent's endpoints, so
  // they are left alone and the table is only marked as not ready.
  if (t.ready && t.pid == getpid()) {
    for (Endpoint& e : t.slots) {
      if (e.in_use) release(&e);
    }
  }
  t.ready = false;
  t.last = NTIERRINFO{};
  return NOERROR;
}

QSTATUS nti_open(const char* protocol, u16 mode, NTIINFO* info, NTIEP* ep) {
  if (ep != nullptr) *ep = NTI_NOENDPOINT;
  if (ep == nullptr || protocol == nullptr || strcasecmp(protocol, "TCP") != 0 ||
      (mode != NTI_MODE_CONNECTION && mode != NTI_MODE_LISTENER)) {
    return Fail(nullptr, ERR_NTI_BAD_ARGUMENT, 0, "nti_open");
  }
  Table& t = table();
  // A unique_lock, because the failure paths must unlock before Fail takes the same lock.
  std::unique_lock guard(t.lock);
  if (!t.ready) {
    guard.unlock();
    return Fail(nullptr, ERR_NTI_NOT_INIT, 0, "nti_open");
  }
  // A value is 32 bits with the process id above the index. A larger id would lose its top bits in
  // the shift, and ValuePid would name another process. With 10 index bits, for instance, ids
  // would have to stay below 4194304.
  if (static_cast<u32>(t.pid) >= (1u << (32 - NTI_INDEX_BITS))) {
    guard.unlock();
    return FailLogged(nullptr, ERR_NTI_SYSTEM, 0, "nti_open", "process id too large for a value");
  }
  // Goes round the table once from the cursor. A slot opened again by this process gets the very
  // same value, so reuse is put off: with slots 0 and 1 open and the cursor at 2, closing 0 and
  // opening again tries slot 2 first, and the old value stays refused for now.
  for (u32 tried = 0; tried < NTI_MAX_ENDPOINTS; ++tried) {
    u32 index = t.cursor;
    t.cursor = (t.cursor + 1) % NTI_MAX_ENDPOINTS;
    Endpoint& e = t.slots[index];
    if (e.in_use) continue;
    e = Endpoint{};
    e.in_use = true;
    e.mode = mode;
    e.value = (static_cast<u32>(t.pid) << NTI_INDEX_BITS) | index;
    *ep = e.value;
    if (info != nullptr) {
      *info = NTIINFO{static_cast<i32>(NTI_ADDRLEN), -2, 0, -2, -2, -2, NTI_COTS_ORD, 0};
    }
    return NOERROR;
  }
  guard.unlock();
  return Fail(nullptr, ERR_NTI_TABLE_FULL, 0, "nti_open");
}

QSTATUS nti_close(NTIEP ep) {
  QSTATUS code = 0;
  Endpoint* e = Find(ep, &code);
  if (e == nullptr) return Fail(nullptr, code, 0, "nti_close");
  Table& t = table();
  std::lock_guard guard(t.lock);
  release(e);
  return NOERROR;
}

QSTATUS nti_errinfo(NTIEP ep, NTIERRINFO* info) {
  if (info == nullptr) return ERR_NTI_BAD_ARGUMENT;
  QSTATUS code = 0;
  // A value Find refuses is not an error here: the caller gets the last failure of the process,
  // which is how the cause of a failed nti_open can be read. Nothing is recorded on the way, so
  // asking does not overwrite the answer.
  if (Endpoint* e = Find(ep, &code)) {
    *info = e->last;
    return NOERROR;
  }
  Table& t = table();
  std::lock_guard guard(t.lock);
  *info = t.last;
  return NOERROR;
}

// Works from the record alone, so the endpoint may be closed by now. A text longer than size is
// cut and still ends in a NUL.
QSTATUS nti_errtext(NTIEP /*ep*/, const NTIERRINFO* info, u16 size, char* text) {
  if (text == nullptr || size == 0 || info == nullptr) return ERR_NTI_BAD_ARGUMENT;
  char what[256];
  OSErrorText(info->code, PLATFORM_MODULE, what, sizeof what);
  if (info->sys_errno != 0) {
    std::snprintf(text, size, "%s: %s (errno %d: %s)", info->call, what, info->sys_errno,
                  ErrnoText(info->sys_errno));
  } else {
    std::snprintf(text, size, "%s: %s", info->call, what);
  }
  return NOERROR;
}
