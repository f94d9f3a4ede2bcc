// Platform network transport: TCP over IPv4 as endpoints, bind and call records, events and
// disconnect records, over non-blocking BSD sockets and poll. A connection moves to another
// process of the same user with nti_externalize / nti_internalize (its descriptor passed over
// a Unix-domain socket, both sides checked by their peer credentials).
//
// Every call returns a transport code: 0, NTI_LOOK (9), NTI_TRYAGAIN (17), NTI_ADDRBUSY (23),
// NTI_TIMEDOUT (31) or one of the ERR_NTI_ codes, all from 0x1190 up and so protocol errors
// (NTI_PROTOERR and above) whose text nti_errtext gives. Callers compare the codes by value,
// so the transport never marks them as reported; it writes one server-log line itself only
// for what only it can explain (a failed system call, a refused or broken hand-over).
//
// Endpoints belong to the process that opened them (one thread at a time per endpoint).
// Every wait is bounded: by the caller's time-out, or by the limits below.
#pragma once

#include <sys/types.h>

#include "platform/common/qtypes.h"
#include "platform/common/status.h"

// An endpoint value: the owning process id shifted left by 10, or-ed with its table index.
// It names the owner, so a taker knows which process must offer it. Never 0.
using NTIEP = u32;
inline constexpr NTIEP NTI_NOENDPOINT = 0;
inline constexpr u32 NTI_MAX_ENDPOINTS = 1024;
inline constexpr unsigned NTI_INDEX_BITS = 10;

inline constexpr u16 NTI_MODE_CONNECTION = 0;  // nti_open: an endpoint for one connection
inline constexpr u16 NTI_MODE_LISTENER = 1;    // nti_open: a listening endpoint
inline constexpr u16 NTI_MODE_BLOCKING = 0;    // nti_setmode
inline constexpr u16 NTI_MODE_POLLING = 1;

// The one IPv4 socket address size the transport takes (family 2, port, address, 8 zeros).
inline constexpr u32 NTI_ADDRLEN = 16;
// Codes from here up are protocol errors.
inline constexpr QSTATUS NTI_PROTOERR = 4096;
// The other "address in use" code callers test; this transport always answers 23.
inline constexpr QSTATUS NTI_ADDRINUSE = 4178;

// Events of nti_look.
inline constexpr u32 NTI_EV_DATA = 0x0001;        // data can be received
inline constexpr u32 NTI_EV_CONNECT = 0x0002;     // a connect indication waits on a listener
inline constexpr u32 NTI_EV_DISCONNECT = 0x0100;  // the connection was reset or refused
inline constexpr u32 NTI_EV_ORDREL = 0x0400;      // the peer released its side (end of data)

inline constexpr u16 NTI_POLL_CONNECT = 0x0001;  // poll events bit 0: a connect indication

// Limits of the waits the callers give no time-out for.
inline constexpr u32 NTI_CONNECT_WAIT_MS = 60000;  // nti_connect
inline constexpr u32 NTI_RCVDIS_WAIT_MS = 200;     // nti_rcvdis waiting for the peer's end
inline constexpr u32 NTI_HANDOVER_GRACE_MS = 2000;  // a hand-over begun in time may finish

inline constexpr u16 NTI_REQUEST_VERSION = 1;
inline constexpr u16 NTI_ERRTEXT_SIZE = 512;

struct NTINETBUF {
  u32 maxlen;  // room in buf
  u32 len;     // bytes used
  void* buf;
};

struct NTIBIND {
  NTINETBUF addr;
  u32 qlen;  // listeners: connect indications the system queues
};

struct NTICALL {
  NTINETBUF addr;   // the peer's IPv4 socket address
  NTINETBUF opt;    // no options: len is always 0
  NTINETBUF udata;  // no connect data: len is always 0
  i32 sequence;    // the indication's number, from nti_listen to nti_accept
};

struct NTIDISCON {
  NTINETBUF udata;  // no disconnect data: len is always 0
  i32 reason;      // the system's error number; 0 when the peer closed in order
  i32 sequence;
};

struct NTIPOLL {
  NTIEP ep;
  u16 events;   // NTI_POLL_CONNECT
  u16 revents;  // set by nti_poll
  u32 reserved;
  u32 user;  // the caller's, untouched
};

struct NTIINFO {
  i32 addr;      // address size: 16
  i32 options;   // -2: no options
  i32 tsdu;      // 0: a byte stream
  i32 etsdu;     // -2: no expedited data
  i32 connect;   // -2: no connect data
  i32 discon;    // -2: no disconnect data
  i32 servtype;  // NTI_COTS_ORD
  i32 flags;
};
inline constexpr i32 NTI_COTS_ORD = 2;  // connection mode with orderly release

struct NTIERRINFO {
  QSTATUS code;    // the last failing call's code
  int sys_errno;  // its system error number, 0 when none
  char call[24];  // its name
};

// A receive or send. The caller fills version, size, ep, buffer, length and timeout (after
// nti_clearreq); the transport keeps its state in the rest. The buffer is this process's.
#pragma pack(push, 1)
struct NTIREQUEST {
  u16 version;  // NTI_REQUEST_VERSION
  u16 size;     // sizeof(NTIREQUEST)
  NTIEP ep;
  char* buffer;
  u16 length;  // receive: room in buffer; send: bytes to send
  u16 reserved1;
  u16 reserved2;
  u32 timeout;  // ms; 0 takes only what is ready at once
  u16 state;     // the transport's: started, completed
  u32 bytes;
  QSTATUS status;
  u8 rest[56];
};
#pragma pack(pop)
static_assert(sizeof(NTIREQUEST) == 90);

// Set-up of this process's transport. The text must be empty. Clean-up closes every endpoint.
QSTATUS nti_init(const char* text);
QSTATUS nti_cleanup();

// protocol "TCP"; mode NTI_MODE_LISTENER or NTI_MODE_CONNECTION; info may be null.
QSTATUS nti_open(const char* protocol, u16 mode, NTIINFO* info, NTIEP* ep);
// A listener binds req->addr (16 bytes, IPv4) with req->qlen; a connection endpoint passes
// null for both. ret (may be null) receives the bound address, with the port the system chose.
QSTATUS nti_bind(NTIEP ep, const NTIBIND* req, NTIBIND* ret);
QSTATUS nti_unbind(NTIEP ep);
QSTATUS nti_setmode(NTIEP ep, u16 mode);

// Waits up to wait_ms for a connect indication on poll->ep. *ready is poll when something is
// ready (revents bit 0: a connect indication), null when the wait ran out.
QSTATUS nti_poll(u32 wait_ms, NTIPOLL* poll, NTIPOLL** ready);
// Takes a connect indication into call (the peer's address, the sequence); 17 when none waits.
QSTATUS nti_listen(NTIEP listener, NTICALL* call);
// Accepts the indication of call (null: the one waiting) on ep, opened and bound for it.
QSTATUS nti_accept(NTIEP listener, NTIEP ep, const NTICALL* call);
// Connects ep (bound) to sndcall->addr within NTI_CONNECT_WAIT_MS; rcvcall (may be null)
// receives the peer's address. A refused connect gives 9 with a disconnect event.
QSTATUS nti_connect(NTIEP ep, const NTICALL* sndcall, NTICALL* rcvcall);

// Clears a request of `size` bytes (sizeof(NTIREQUEST)) and sets its version and size.
QSTATUS nti_clearreq(NTIREQUEST* req, u16 size, u16 flags);
// Start a transfer; nti_wait carries it out within the request's time-out. A receive takes
// what has arrived (at most length bytes; 0 bytes: the peer released the connection); a send
// sends all length bytes. Status: 0, 31, or 9 with a disconnect event.
QSTATUS nti_rcv(NTIREQUEST* req);
QSTATUS nti_snd(NTIREQUEST* req);
// Nonzero when the request completed, with its bytes and status; 0 for a request not started.
QBOOL nti_wait(NTIREQUEST* req, u32* bytes, QSTATUS* status);

// The pending event (NTI_EV_*), 0 when there is none.
QSTATUS nti_look(NTIEP ep, u32* event);
// Takes the end of the connection: 0 (discon, may be null, gets the reason) once the peer
// reset or released it, else waits up to NTI_RCVDIS_WAIT_MS, dropping data, then 17.
QSTATUS nti_rcvdis(NTIEP ep, NTIDISCON* discon);
// Orderly release: send the end of this side; take the peer's (17 while it has not come).
QSTATUS nti_sndrel(NTIEP ep);
QSTATUS nti_rcvrel(NTIEP ep);
// The last failure on ep (of the process when ep is unknown), and its text.
QSTATUS nti_errinfo(NTIEP ep, NTIERRINFO* info);
QSTATUS nti_errtext(NTIEP ep, const NTIERRINFO* info, u16 size, char* text);
QSTATUS nti_close(NTIEP ep);

// Offers the connection of ep to another process of the same user and waits up to wait_ms
// until one has taken it. taker: the process that must take it, 0 for any of the same user.
// The caller then closes ep; the connection stays open in the taker.
QSTATUS nti_externalize(NTIEP ep, u32 wait_ms, pid_t taker = 0);
// Takes over the connection that the process named by `offered` offers (retrying until the
// offer exists or wait_ms ran out) into ep, opened with NTI_MODE_CONNECTION.
QSTATUS nti_internalize(NTIEP offered, NTIEP ep, u32 wait_ms);
