// indispatch, the inbound session controller: it owns the SMTP listener, keeps a pool of at
// most SMTPMaxInbTasks inworker processes started on demand, and hands each accepted
// connection to an idle one (slot record, QCMD_CONNECT_REQ, then the transport's
// externalize/internalize hand-over). It relays the handlers' notices of stored messages to
// the controller, loads the denied-domain list the handlers apply, notices handlers that died
// and frees their slots, and attaches to a dial-up line on request of outdispatch.
//
// Settings (quillon.ini; nothing after '=': unset when absent), read at start; * marks one read
// again on "refresh config":
//    KESTREL_IPPORT=25             port of the listener: its leading digits; 0 or more than 65535
//                                  fails the start
//    KESTREL_IPADDR=               dotted IPv4 address to listen on (unset: every address); any
//                                  other text fails the start
//    KESTREL_DENIED_DOMAINS=       file of denied domains, one a line, resolved to addresses and
//                                  shared with the handlers
// *  KESTREL_MAX_CLIENT_SESSIONS=0 handlers one client address may hold at once; 0 or less: half
//                                  the handlers, at least 1
// The handler count is SMTPMaxInbTasks of the server document (names.qdb, default 3); these
// keys are literal names, not the controller's name and a suffix. KESTREL_TRACE_LEVEL,
// MAIL_LOG_TO_MISCEVENTS and KESTREL_DEBUG_TASKS/_TOOL (for inworkerN): as every task
// (mta/runtime/mtaglob.h).
#pragma once

#include <cstdint>
#include <vector>

#include "mta/isc/isc_rlan.h"
#include "mta/isc/iscslot.h"
#include "mta/pp/pp.h"
#include "platform/common/qtypes.h"
#include "platform/common/status.h"
#include "platform/nti/nti.h"

inline constexpr u16 ISC_TASK_TYPE = 13172;  // indispatch's string base, also its handlers'
inline constexpr const char* ISC_HANDLER_TASK = "inworker";
inline constexpr u32 ISC_TRACE_FLAGS = 0x10000004;  // trace component: inbound controller

// Controller states.
inline constexpr u16 ISC_STATE_LISTENING = 3;
inline constexpr u16 ISC_STATE_ALL_BUSY = 4;

inline constexpr u32 ISC_LOOP_WAIT_MS = 1;
inline constexpr u32 ISC_LISTEN_WAIT_MS = 2000;
inline constexpr u32 ISC_LISTEN_SLICE_MS = 20;  // the queue is looked at between slices
// While every handler is busy the queue is waited on in slices this long, so that a handler
// that died frees its slot at once and waiting clients are seen.
inline constexpr u32 ISC_BUSY_SLICE_MS = 200;
// How often every handler's process is asked whether it still runs, beyond the looks that
// follow a child's end.
inline constexpr std::uint64_t ISC_FULL_RECLAIM_MS = 1000;
// Connections already queued that one listening pass hands over before it reads messages.
inline constexpr int ISC_CONNECTIONS_PER_PASS = 16;
inline constexpr u32 ISC_HANDOVER_WAIT_MS = 15000;
inline constexpr u16 ISC_MSG_BUFFER = 256;
// The most handlers one controller keeps: the task table has no room for more.
inline constexpr u32 ISC_MAX_HANDLERS = 500;
// How long the refusal of a connection no handler can take may take to send.
inline constexpr u32 ISC_REFUSAL_SEND_MS = 2000;

// Messages of the string table.
inline constexpr QSTATUS ISC_MSG_STARTUP_COMPLETE = 13081;
inline constexpr QSTATUS ISC_MSG_SHUTTING_DOWN = 13083;
inline constexpr QSTATUS ISC_MSG_IDLE = 13089;
inline constexpr QSTATUS ISC_MSG_RELOADING = 13093;
inline constexpr QSTATUS ISC_MSG_SIGNALLING = 13101;
inline constexpr QSTATUS ISC_MSG_HANDLER_STARTED = 13102;
inline constexpr QSTATUS ISC_MSG_TASK_SHUTTING_DOWN = 13103;
inline constexpr QSTATUS ISC_MSG_TELL_QUIT = 13109;
inline constexpr QSTATUS ISC_MSG_OBEYING_QUIT = 13110;
inline constexpr QSTATUS ISC_MSG_UNKNOWN_QCMD = 13115;
inline constexpr QSTATUS ISC_MSG_SHUTDOWN_COMPLETE = 13173;
inline constexpr QSTATUS ISC_MSG_ALLOC_FAILED = 13174;
inline constexpr QSTATUS ISC_MSG_LISTENING = 13182;
inline constexpr QSTATUS ISC_MSG_BINDING = 13186;
inline constexpr QSTATUS ISC_MSG_ALL_CONFIGURED_BUSY = 13187;
inline constexpr QSTATUS ISC_MSG_ZERO_HANDLERS = 13188;
inline constexpr QSTATUS ISC_MSG_START_FAILED = 13189;
inline constexpr QSTATUS ISC_MSG_ALL_BUSY = 13190;
inline constexpr QSTATUS ISC_MSG_STACK_FAILED = 13191;
inline constexpr QSTATUS ISC_MSG_SESSION_COMPLETED = 13201;
inline constexpr QSTATUS ISC_MSG_SESSION_FAILED = 13202;

// The last DIALUP request.
struct ISCDIALUP {
  char domain[512];
  char ras_entry[257];
  u16 port_index;
  i32 linger_seconds;
};

// The controller's task block. The slot table and the slots are shared memory (handles
// only); the block itself lives in this process.
// A handler launched ahead of need, while it starts.
struct ISCSPARE {
  i32 ctx = NULLTASKCONTEXT;
  u32 index = 0;                  // its slot
  std::uint64_t launched_ms = 0;  // monotonic milliseconds
};

struct ISCBLOCK {
  u16 state = 0;
  MEMID slot_table_handle = MEMID_NONE;
  MEMID* slot_table = nullptr;    // N slot handles
  std::vector<ISCSLOT*> slots;      // their addresses in this process
  // The context of each slot's handler as last found (checked before use), so that the pool
  // is not looked up by name in the task table for every connection.
  mutable std::vector<i32> handler_ctx;
  std::uint64_t full_reclaim_ms = 0;  // the last liveness scan of every handler
  NTIEP endpoint = NTI_NOENDPOINT;  // the accepted connection, until it is handed over
  u8 peer_sockaddr[16] = {};
  SMTPPDDATA pd = {};
  u32 handlers = 0;  // N
  u32 listen_wait_ms = 0;
  MEMID denied_head = MEMID_NONE;
  u32 denied_count = 0;
  ISCDIALUP dialup = {};
  u32 rlan_handle = 0;
  RLANCONNREC rlan_record = {};
  u32 rlan_active = 0;
  std::uint64_t rlan_release_ms = 0;  // monotonic milliseconds
  u32 wait_ms = ISC_LOOP_WAIT_MS;   // the task loop's next wait
  bool busy_logged = false;  // 13190 was logged in this busy period
  u32 client_max = 1;        // KESTREL_MAX_CLIENT_SESSIONS: handlers one client address may hold
  // The handlers launched ahead of need and still starting (ISCCheckSpareHandlers).
  std::vector<ISCSPARE> spares;
};

// Task main, called by the task entry with the joined command line.
QSTATUS SMTPISCThread(const char* cmdline);

// 0, or the status that failed the start-up (already logged).
QSTATUS ISCStartup(i32 ctx, ISCBLOCK* block);
// mode 1: synchronous (QCMD_SHUTDOWN), 0: asynchronous (QCMD_QUIT). Ends with the task's
// clean-up: the context must not be used after it.
QSTATUS ISCShutdown(i32 ctx, ISCBLOCK* block, int mode);
// mode 1 at start-up, 2 on a refresh (which reads neither the file, the host name nor N).
void ISCGetConfigData(ISCBLOCK* block, i32 ctx, int mode);

// Gives each spare handler that has started its slot (frees the slot of one that failed).
// ISC_SPARES_NO_WAIT takes what has started; ISC_SPARES_ONE waits until one is ready or none
// is left; ISC_SPARES_ALL waits for every one.
inline constexpr int ISC_SPARES_NO_WAIT = 0;
inline constexpr int ISC_SPARES_ONE = 1;
inline constexpr int ISC_SPARES_ALL = 2;
void ISCCheckSpareHandlers(ISCBLOCK* block, i32 ctx, int wait);
// The context of the running handler of slot `index`, NULLTASKCONTEXT when there is none.
i32 ISCHandlerCTX(i32 ctx, const ISCBLOCK* block, u32 index);
// 0 or 0xFFFF.
u16 ISCStartHandler(i32 ctx, i32* handler, ISCBLOCK* block, u32 index);
// Polls the listener once and hands over what it accepted.
void ISCListenAndDispatch(ISCBLOCK* block, i32 ctx);
// Hands block->endpoint to an idle handler; on failure the connection is closed. 0 or 0xFFFF.
u16 ISCDispatchConnectReq(ISCBLOCK* block, i32 ctx);
// 1 when any handler has work-state bit 0 or 1 set.
int ISCHandlerBusy(i32 ctx, ISCBLOCK* block);
// Frees the slots of handlers whose process has ended (or that stopped on their own), so
// that they count as idle and can be started again. Returns how many were freed.
u32 ISCReclaimHandlers(ISCBLOCK* block, i32 ctx);
// Frees the task slots of handlers this controller did not start (those of a controller that
// died before it), once their process has ended. Returns how many were freed.
u32 ISCFreeStrayHandlers(i32 ctx);
// Once per task-loop turn while every handler is busy: the busy line once per busy period,
// the stress bit of the work state while clients wait, a short wait. Outside a busy period it
// clears both.
void ISCWatchBusyPeriod(ISCBLOCK* block, i32 ctx);
// Halts every handler; status lines as for a shutdown or a quit.
QSTATUS ISCHaltChildrenSync(i32 ctx);
QSTATUS ISCHaltChildrenAsync(i32 ctx);

// One message of the task queue. Returns true when the task must end (the shutdown has run).
bool ISCHandleMessage(ISCBLOCK* block, i32 ctx, i32 sender, u32 sequence, u32 command,
                      const char* data, u16 size);

// A DIALUP text of outdispatch.
void ISCDialupRequest(ISCBLOCK* block, i32 ctx, const char* text);
// Releases the remote-LAN line once its time has come and no handler is busy.
void ISCCheckRLANRelease(ISCBLOCK* block, i32 ctx, bool at_shutdown);
std::uint64_t ISCNowMs();

// The SMTP listener, one per process.
struct ISCLISTENER {
  NTIEP ep = NTI_NOENDPOINT;
  u16 port = 0;
  u32 initialised = 0;
};
ISCLISTENER& smtp_listener();
// Forgets the listener (after the transport's clean-up closed it, and in tests).
void smtp_listener_reset();
// KESTREL_IPPORT's leading digits, else 25.
u16 smtp_port();
// Opens the listener once per process: 0 or the transport code of the failed open or bind.
QSTATUS smtp_initialize(i32 ctx);
QSTATUS smtp_socket(i32 ctx, u16 port, NTIEP* ep);
// 0 with a new endpoint and the peer's 16-byte socket address, -2 when nothing was accepted.
int smtp_listen(u8* peer_sockaddr, NTIEP* ep, u32 wait_ms);
// Sleeps ms; true (at once) when the task must end.
bool ISCDelay(i32 ctx, u32 ms);
