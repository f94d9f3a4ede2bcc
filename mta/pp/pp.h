// The protocol-driver transport layer of the SMTP session tasks (outworker, indispatch,
// inworker): the context it logs and allocates under, allocation with retry, the protocol
// driver's start, closing and cleaning up the transport, decoding transport codes into trace
// lines, the sockets start-up for name lookups, transfer timing, and work-queue error logs.
// Its trace lines go under the protocol-layer component bit 0x80.
#pragma once

#include "mta/runtime/mtaglob.h"
#include "platform/common/qtypes.h"
#include "platform/common/status.h"
#include "platform/nti/nti.h"

inline constexpr u32 PP_TRACE_FLAGS = 0x10000080;
inline constexpr int PP_ALLOC_TRIES = 3;
inline constexpr int PP_ALLOC_DELAY_MS = 500;
// The close with an orderly release waits this many nti_rcvdis turns (NTI_RCVDIS_WAIT_MS
// each) for the client's end, then closes anyway.
inline constexpr int PP_RCVDIS_TRIES = 25;

inline constexpr QSTATUS PP_MSG_ALLOC_FAILED = 13174;  // "Error Allocing Quillon Memory"
inline constexpr QSTATUS PP_MSG_WQ_HINT_COMPACT = 13205;
inline constexpr QSTATUS PP_MSG_WQ_HINT_CORRUPT = 13206;
inline constexpr QSTATUS PP_MSG_NTI_INIT_FAILED = 13224;
inline constexpr QSTATUS PP_MSG_NTI_CLEANUP_FAILED = 13229;

// The protocol-driver data each session task fills from its configuration before
// smtp_pd_init; the layer reads only the host name.
struct SMTPPDDATA {
  char local_domain[33];  // `Domain`
  char host_name[257];    // `SMTPFullHostDomain`: this server's fully qualified name
};

// The layer's state, one per process.
struct PPSTATE {
  i32 context = NULLTASKCONTEXT;  // the task context the layer allocates and logs under
  u32 initialised = 0;           // set by the first smtp_pd_init
  const char* host_name = nullptr;  // in the SMTPPDDATA given to smtp_pd_init
  u32 internalized = 0;          // this process took a connection over; never cleared
  u32 sockets_started = 0;
};
PPSTATE& pp_state();
// Forgets the state (tests; a task sets it once at start-up).
void pp_reset_state();
// The host name given to smtp_pd_init, "" before it.
const char* pp_host_name();

void pp_set_context(i32 ctx);
// A zero-filled shared-memory block of the given type, charged to the layer's context: three
// attempts 500 ms apart; the first failure is logged (13174). Null after the third.
void* pp_alloc_gsm(u32 size, u16 type);
// Starts the transport once per process. A failure is logged (13224) and returned marked as
// reported; the task carries on and its first transport call fails in turn.
QSTATUS smtp_pd_init(SMTPPDDATA* data);

// Closes an endpoint; with KESTREL_WIN95 "1" in a process that took its connection over,
// after an orderly release and waiting (bounded) for the client's end. The last transport code.
QSTATUS NtiClose(NTIEP ep);
// Cleans up the transport at task end; a failure is logged (13229).
void NtiCleanup();
// Traces what a failed transport call's code means; never changes the code.
void NtiError(NTIEP ep, const QSTATUS* code, const char* label);

// The sockets start-up of name lookups, once per process: 0 (nothing to start on Linux).
int pp_sock_init();

// Transfer timing in whole calendar seconds.
void timer_start(u32* timer);
// Traces "<label>: <bytes> bytes in <s> seconds (<rate> Kbytes/s)"; 0 seconds count as 1
// for the rate.
void timer_end(const u32* timer, u32 bytes, const char* label);

// Logs a work-queue status and the hint that goes with it (13206 for the queue's own codes,
// else 13205). A status already reported (0x8000) gets only the hint.
void WQLogError(i32 ctx, QSTATUS status);
