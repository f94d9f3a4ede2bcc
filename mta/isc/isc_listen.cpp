// The SMTP listener: one listening endpoint per process, bound at start-up (retried while the
// address is in use), polled by the controller's loop, one connection accepted per poll.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "mta/isc/isc.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/smls.h"
#include "platform/env/env.h"
#include "platform/mq/mq.h"

namespace {

constexpr u16 kDefaultPort = 25;
constexpr u32 kBindDelayMs = 500;
constexpr int kBindRepeats = 480;  // after the first attempt: 481 in all, about four minutes
// Clients beyond the queue have their connection attempts dropped and retry after seconds, so
// the queue holds a burst of clients while the handlers are busy.
constexpr u16 kListenQueue = 128;

bool address_in_use(QSTATUS code) { return code == NTI_ADDRBUSY || code == NTI_ADDRINUSE; }

// KESTREL_IPADDR as an address: true with *addr (network order) when it is set; *bad when it
// is set but no dotted IPv4 address.
bool configured_address(i32 ctx, in_addr* addr, bool* bad) {
  char text[31] = "";
  *bad = false;
  // Unset and empty count the same: the result is false with *bad false, and smtp_socket keeps
  // INADDR_ANY.
  if (!EnvGetString("KESTREL_IPADDR", text, sizeof text) || text[0] == 0) return false;
  SMLSTraceText(ISC_TRACE_FLAGS, ctx, "Use Quillon INI variable, KESTREL_IPADDR: %s", text);
  if (inet_aton(text, addr) == 0) {
    SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx, 0,
                     "KESTREL_IPADDR %s is not a dotted IPv4 address of this server", text);
    *bad = true;
  }
  // True is returned for unusable text too, so the caller must test *bad before it relies on
  // *addr.
  return true;
}

}  // namespace

ISCLISTENER& smtp_listener() {
  static ISCLISTENER listener;
  return listener;
}

// Puts a default record in place and makes no NTI call, so closing an endpoint still held in the
// record is up to the caller.
void smtp_listener_reset() { smtp_listener() = ISCLISTENER{}; }

// Reads the leading digits and stops at the first other character: "2525" gives 2525, "25x" gives
// 25, "abc" gives 0 and "70000" gives 0. The buffer holds at most six characters, so the sum stays
// at or below 999999 and cannot overflow.
u16 smtp_port() {
  char text[7] = "";
  if (!EnvGetString("KESTREL_IPPORT", text, sizeof text) || text[0] == 0) {
    return kDefaultPort;
  }
  u32 port = 0;
  for (const char* p = text; std::isdigit(static_cast<unsigned char>(*p)) != 0; ++p) {
    port = port * 10 + static_cast<u32>(*p - '0');
  }
  // 0 would bind a port of the system's choosing, which no client knows: refused at bind.
  return port <= 0xFFFF ? static_cast<u16>(port) : 0;
}

// Returns true as soon as a quit is seen, false once the time is up. The wait is cut into slices
// so that a quit is noticed within about 50 ms: for ms = 120 it sleeps 50, 50 and 20, testing for
// a quit before each sleep and once more at the end. With ms = 0 it tests once and does not sleep.
bool ISCDelay(i32 ctx, u32 ms) {
  constexpr u32 kSliceMs = 50;
  for (u32 waited = 0;; waited += kSliceMs) {
    if (MTAGetQuitNow(ctx) != 0 || MQIsQuitPending(MQID_NONE) ||
        MQIsQuitPending(MTAGetOwnMQ(ctx))) {
      return true;
    }
    if (waited >= ms) return false;
    // The cap of 50 ms keeps the nanoseconds at 50000000 or less, under the limit of one second
    // that nanosleep sets for this field.
    timespec ts{0, static_cast<long>(std::min(kSliceMs, ms - waited)) * 1000000L};
    nanosleep(&ts, nullptr);
  }
}

// Opens and binds the listener. *ep is set only on success; on a failure after the open the
// endpoint is closed here, so the caller has nothing to release.
QSTATUS smtp_socket(i32 ctx, u16 port, NTIEP* ep) {
  *ep = NTI_NOENDPOINT;
  NTIEP listener = NTI_NOENDPOINT;
  QSTATUS code = nti_open("TCP", NTI_MODE_LISTENER, nullptr, &listener);
  if (code != NOERROR) {
    NtiError(NTI_NOENDPOINT, &code, "*** nti_open");
    return code;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  bool bad = false;
  in_addr configured{};
  if (configured_address(ctx, &configured, &bad)) addr.sin_addr = configured;
  // Both settings are checked before the bind, so a wrong value fails at once instead of going
  // through the retry loop.
  if (bad || port == 0) {
    if (port == 0) {
      SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx, 0,
                       "KESTREL_IPPORT holds no port number from 1 to 65535");
    }
    code = ERR_NTI_BAD_ADDRESS;
    NtiClose(listener);
    return code;
  }
  SMLSSetStatus(ctx, "", ISC_MSG_BINDING, static_cast<int>(port));

  NTIBIND req{};
  req.addr = NTINETBUF{NTI_ADDRLEN, NTI_ADDRLEN, &addr};
  req.qlen = kListenQueue;
  sockaddr_in bound{};
  NTIBIND ret{};
  ret.addr = NTINETBUF{NTI_ADDRLEN, 0, &bound};
  for (int repeat = 0;; ++repeat) {
    code = nti_bind(listener, &req, &ret);
    // Only an address in use is worth waiting for; another error ends the loop at its first
    // appearance.
    if (code == NOERROR || !address_in_use(code) || repeat >= kBindRepeats) break;
    // When a quit cuts the wait short, code still holds the bind error, so the failure path below
    // closes the endpoint.
    if (ISCDelay(ctx, kBindDelayMs)) break;
  }
  if (code != NOERROR) {
    NtiError(listener, &code, "*** nti_bind");
    NtiClose(listener);
    return code;
  }
  *ep = listener;
  return NOERROR;
}

// The shared record is filled only after smtp_socket succeeded. A failed call leaves initialised
// at 0, so smtp_listen keeps answering -2 and the call can be repeated.
QSTATUS smtp_initialize(i32 ctx) {
  ISCLISTENER& l = smtp_listener();
  // A second call keeps the endpoint and port of the first, even if KESTREL_IPPORT has changed
  // since.
  if (l.initialised != 0) {
    SMLSTraceText(ISC_TRACE_FLAGS, ctx, "Already intitialized");
    return NOERROR;
  }
  char text[7] = "";
  if (EnvGetString("KESTREL_IPPORT", text, sizeof text) && text[0] != 0) {
    SMLSTraceText(ISC_TRACE_FLAGS, ctx, "Use Quillon INI variable, KESTREL_IPPORT: %s", text);
  }
  const u16 port = smtp_port();
  NTIEP ep = NTI_NOENDPOINT;
  QSTATUS code = smtp_socket(ctx, port, &ep);
  if (code != NOERROR) {
    SMLSTraceText(ISC_TRACE_FLAGS, ctx, "smtp_socket failed at line %d of %s", __LINE__, __FILE__);
    return code;
  }
  l.ep = ep;
  l.port = port;
  l.initialised = 1;
  SMLSTraceText(ISC_TRACE_FLAGS, ctx, "Initialized on port %d", static_cast<int>(port));
  return NOERROR;
}

// Returns 0 with a connected endpoint in *ep, which the caller then has to close, and the client's
// address in peer_sockaddr, which needs room for NTI_ADDRLEN bytes. Every other outcome is -2, a
// poll without a client included.
int smtp_listen(u8* peer_sockaddr, NTIEP* ep, u32 wait_ms) {
  *ep = NTI_NOENDPOINT;
  ISCLISTENER& l = smtp_listener();
  if (l.initialised == 0) return -2;
  const i32 ctx = pp_state().context;
  // The listener stays in polling mode until nti_listen has answered. Each return in between sets
  // it back to blocking, and a new one must do so too.
  nti_setmode(l.ep, NTI_MODE_POLLING);
  NTIPOLL poll{l.ep, NTI_POLL_CONNECT, 0, 0, 0};
  NTIPOLL* ready = nullptr;
  QSTATUS code = nti_poll(wait_ms, &poll, &ready);
  if (code != NOERROR || ready == nullptr) {
    // No error and nothing ready is the quiet case, which passes without a log entry.
    if (code != NOERROR) NtiError(l.ep, &code, "*** nti_poll");
    nti_setmode(l.ep, NTI_MODE_BLOCKING);
    return -2;
  }
  if ((ready->revents & NTI_POLL_CONNECT) == 0) {
    SMLSTraceText(ISC_TRACE_FLAGS, ctx, "nti_poll unexpected event");
    nti_setmode(l.ep, NTI_MODE_BLOCKING);
    return -2;
  }
  sockaddr_in peer{};
  NTICALL call{};
  call.addr = NTINETBUF{NTI_ADDRLEN, 0, &peer};
  code = nti_listen(l.ep, &call);
  if (code != NOERROR) {
    NtiError(l.ep, &code, "*** nti_listen");
    nti_setmode(l.ep, NTI_MODE_BLOCKING);
    return -2;
  }
  nti_setmode(l.ep, NTI_MODE_BLOCKING);
  NTIEP conn = NTI_NOENDPOINT;
  code = nti_open("TCP", NTI_MODE_CONNECTION, nullptr, &conn);
  if (code != NOERROR) {
    NtiError(NTI_NOENDPOINT, &code, "*** nti_open");
    return -2;
  }
  code = nti_bind(conn, nullptr, nullptr);
  if (code != NOERROR) {
    NtiError(conn, &code, "*** nti_bind");
    NtiClose(conn);
    return -2;
  }
  // call is the one nti_listen filled in; it tells which waiting connection goes to conn, so it
  // must stay unchanged between the two calls.
  code = nti_accept(l.ep, conn, &call);
  if (code != NOERROR) {
    NtiError(conn, &code, "*** nti_accept");
    // The result gets a variable of its own, and the endpoint is closed whether or not the unbind
    // worked.
    QSTATUS unbound = nti_unbind(conn);
    if (unbound != NOERROR) NtiError(conn, &unbound, "*** nti_unbind");
    NtiClose(conn);
    return -2;
  }
  // Copied only after the accept, so a failed call leaves the caller's buffer as it was.
  std::memcpy(peer_sockaddr, &peer, NTI_ADDRLEN);
  char dotted[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof dotted);
  SMLSTraceText(ISC_TRACE_FLAGS, ctx, "Connection from %s/%d", dotted,
                static_cast<int>(ntohs(peer.sin_port)));
  *ep = conn;
  return 0;
}
