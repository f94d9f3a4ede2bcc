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
using NTIEP = DWORD;
inline constexpr NTIEP NTI_NOENDPOINT = 0;
inline constexpr DWORD NTI_MAX_ENDPOINTS = 1024;
inline constexpr unsigned NTI_INDEX_BITS = 10;

inline constexpr WORD NTI_MODE_CONNECTION = 0;  // nti_open: an endpoint for one connection
inline constexpr WORD NTI_MODE_LISTENER = 1;    // nti_open: a listening endpoint
inline constexpr WORD NTI_MODE_BLOCKING = 0;    // nti_setmode
inline constexpr WORD NTI_MODE_POLLING = 1;

// The one IPv4 socket address size the transport takes (family 2, port, address, 8 zeros).
inline constexpr DWORD NTI_ADDRLEN = 16;
// Codes from here up are protocol errors.
inline constexpr STATUS NTI_PROTOERR = 4096;
// The other "address in use" code callers test; this transport always answers 23.
inline constexpr STATUS NTI_ADDRINUSE = 4178;

// Events of nti_look.
inline constexpr DWORD NTI_EV_DATA = 0x0001;        // data can be received
inline constexpr DWORD NTI_EV_CONNECT = 0x0002;     // a connect indication waits on a listener
inline constexpr DWORD NTI_EV_DISCONNECT = 0x0100;  // the connection was reset or refused
inline constexpr DWORD NTI_EV_ORDREL = 0x0400;      // the peer released its side (end of data)

inline constexpr WORD NTI_POLL_CONNECT = 0x0001;  // poll events bit 0: a connect indication

// Limits of the waits the callers give no time-out for.
inline constexpr DWORD NTI_CONNECT_WAIT_MS = 60000;  // nti_connect
inline constexpr DWORD NTI_RCVDIS_WAIT_MS = 200;     // nti_rcvdis waiting for the peer's end
inline constexpr DWORD NTI_HANDOVER_GRACE_MS = 2000;  // a hand-over begun in time may finish

inline constexpr WORD NTI_REQUEST_VERSION = 1;
inline constexpr WORD NTI_ERRTEXT_SIZE = 512;

struct NTINETBUF {
  DWORD maxlen;  // room in buf
  DWORD len;     // bytes used
  void* buf;
};

struct NTIBIND {
  NTINETBUF addr;
  DWORD qlen;  // listeners: connect indications the system queues
};

struct NTICALL {
  NTINETBUF addr;   // the peer's IPv4 socket address
  NTINETBUF opt;    // no options: len is always 0
  NTINETBUF udata;  // no connect data: len is always 0
  LONG sequence;    // the indication's number, from nti_listen to nti_accept
};

struct NTIDISCON {
  NTINETBUF udata;  // no disconnect data: len is always 0
  LONG reason;      // the system's error number; 0 when the peer closed in order
  LONG sequence;
};

struct NTIPOLL {
  NTIEP ep;
  WORD events;   // NTI_POLL_CONNECT
  WORD revents;  // set by nti_poll
  DWORD reserved;
  DWORD user;  // the caller's, untouched
};

struct NTIINFO {
  LONG addr;      // address size: 16
  LONG options;   // -2: no options
  LONG tsdu;      // 0: a byte stream
  LONG etsdu;     // -2: no expedited data
  LONG connect;   // -2: no connect data
  LONG discon;    // -2: no disconnect data
  LONG servtype;  // NTI_COTS_ORD
  LONG flags;
};
inline constexpr LONG NTI_COTS_ORD = 2;  // connection mode with orderly release

struct NTIERRINFO {
  STATUS code;    // the last failing call's code
  int sys_errno;  // its system error number, 0 when none
  char call[24];  // its name
};

// A receive or send. The caller fills version, size, ep, buffer, length and timeout (after
// nti_clearreq); the transport keeps its state in the rest. The buffer is this process's.
#pragma pack(push, 1)
struct NTIREQUEST {
  WORD version;  // NTI_REQUEST_VERSION
  WORD size;     // sizeof(NTIREQUEST)
  NTIEP ep;
  char* buffer;
  WORD length;  // receive: room in buffer; send: bytes to send
  WORD reserved1;
  WORD reserved2;
  DWORD timeout;  // ms; 0 takes only what is ready at once
  WORD state;     // the transport's: started, completed
  DWORD bytes;
  STATUS status;
  BYTE rest[56];
};
#pragma pack(pop)
static_assert(sizeof(NTIREQUEST) == 90);

// Set-up of this process's transport. The text must be empty. Clean-up closes every endpoint.
STATUS nti_init(const char* text);
STATUS nti_cleanup();

// protocol "TCP"; mode NTI_MODE_LISTENER or NTI_MODE_CONNECTION; info may be null.
STATUS nti_open(const char* protocol, WORD mode, NTIINFO* info, NTIEP* ep);
// A listener binds req->addr (16 bytes, IPv4) with req->qlen; a connection endpoint passes
// null for both. ret (may be null) receives the bound address, with the port the system chose.
STATUS nti_bind(NTIEP ep, const NTIBIND* req, NTIBIND* ret);
STATUS nti_unbind(NTIEP ep);
STATUS nti_setmode(NTIEP ep, WORD mode);

// Waits up to wait_ms for a connect indication on poll->ep. *ready is poll when something is
// ready (revents bit 0: a connect indication), null when the wait ran out.
STATUS nti_poll(DWORD wait_ms, NTIPOLL* poll, NTIPOLL** ready);
// Takes a connect indication into call (the peer's address, the sequence); 17 when none waits.
STATUS nti_listen(NTIEP listener, NTICALL* call);
// Accepts the indication of call (null: the one waiting) on ep, opened and bound for it.
STATUS nti_accept(NTIEP listener, NTIEP ep, const NTICALL* call);
// Connects ep (bound) to sndcall->addr within NTI_CONNECT_WAIT_MS; rcvcall (may be null)
// receives the peer's address. A refused connect gives 9 with a disconnect event.
STATUS nti_connect(NTIEP ep, const NTICALL* sndcall, NTICALL* rcvcall);

// Clears a request of `size` bytes (sizeof(NTIREQUEST)) and sets its version and size.
STATUS nti_clearreq(NTIREQUEST* req, WORD size, WORD flags);
// Start a transfer; nti_wait carries it out within the request's time-out. A receive takes
// what has arrived (at most length bytes; 0 bytes: the peer released the connection); a send
// sends all length bytes. Status: 0, 31, or 9 with a disconnect event.
STATUS nti_rcv(NTIREQUEST* req);
STATUS nti_snd(NTIREQUEST* req);
// Nonzero when the request completed, with its bytes and status; 0 for a request not started.
BOOL nti_wait(NTIREQUEST* req, DWORD* bytes, STATUS* status);

// The pending event (NTI_EV_*), 0 when there is none.
STATUS nti_look(NTIEP ep, DWORD* event);
// Takes the end of the connection: 0 (discon, may be null, gets the reason) once the peer
// reset or released it, else waits up to NTI_RCVDIS_WAIT_MS, dropping data, then 17.
STATUS nti_rcvdis(NTIEP ep, NTIDISCON* discon);
// Orderly release: send the end of this side; take the peer's (17 while it has not come).
STATUS nti_sndrel(NTIEP ep);
STATUS nti_rcvrel(NTIEP ep);
// The last failure on ep (of the process when ep is unknown), and its text.
STATUS nti_errinfo(NTIEP ep, NTIERRINFO* info);
STATUS nti_errtext(NTIEP ep, const NTIERRINFO* info, WORD size, char* text);
STATUS nti_close(NTIEP ep);

// Offers the connection of ep to another process of the same user and waits up to wait_ms
// until one has taken it. taker: the process that must take it, 0 for any of the same user.
// The caller then closes ep; the connection stays open in the taker.
STATUS nti_externalize(NTIEP ep, DWORD wait_ms, pid_t taker = 0);
// Takes over the connection that the process named by `offered` offers (retrying until the
// offer exists or wait_ms ran out) into ep, opened with NTI_MODE_CONNECTION.
STATUS nti_internalize(NTIEP offered, NTIEP ep, DWORD wait_ms);
