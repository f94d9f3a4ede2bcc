// outworker, the outbound session handler: one process per handler slot of outdispatch. It
// waits for QCMD_DISPATCH, takes the slot named by the message and serves that job: for a
// dial-up destination it brings the remote-LAN line up first (and may run a configured local
// command), then either sends only ETRN or delivers the destination's message list over one
// SMTP connection, writing every recipient's outcome into the domain index; it lingers on a
// dial-up line for a remote pickup, hangs up, and reports the job with QCMD_XMIT_COMPLETE or
// QCMD_XMIT_FAILED. It stays alive between jobs until outdispatch or the controller stops it.
//
// Settings (quillon.ini unless said otherwise; `MTACFDATA` fields come from the controller):
//   SMTPAddrResolutionCntl   lookup mode + 1 (1 DNS, 2 hosts file, 3 DNS then hosts file)
//   SMTPRetryInterval        minutes from a booked retry to the next attempt
//   SMTPDomainSuffixes       the ETRN domains, as KESTREL_ETRN_DOMAINS selects
//   SMTPFullHostDomain       this server's name in EHLO/HELO (read at start-up only)
//   Domain                   the platform domain of the protocol driver
//   KESTREL_ETRN_DOMAINS     number: 1 ETRN for the first suffix, 2 for all; else none (and
//                            then the client greets with HELO, unless
//                            KESTREL_SMTP_PIPELINING asks for EHLO)
//   KESTREL_RLANCMD_<entry>  text, at most 255: the local command of RAS entry <entry>, run
//                            when the job asks for it, split at blanks into an argument
//                            vector (no shell); logged by its setting's name only
//   KESTREL_SMTP_PIPELINING  number, default 0: 1 greets with EHLO (HELO when it is refused)
//                            and, when the peer offers PIPELINING (RFC 2920), sends each
//                            message's MAIL, RCPTs and DATA in one write
//   KESTREL_DEBUG_WQ         see mta/osc/osh_mlist.h
//   SMTP_OPORT, SMTP_PORT    process environment: see mta/osc/osh_smtp.h
//
// Delivery session step results: OSH_STEP_OK go on; OSH_MSG_FATAL the current message is
// finished (its recipients are marked) and the next one follows after RSET; OSH_LIST_FATAL
// the rest of the list is finished and the session ends; OSH_LOCAL_FAILURE a close or a
// list-wide marking failed here.
//
// A recipient counts as transmitted only once the peer accepted it at RCPT and answered the
// final "." with 2xx; everything else the session did not mark is retried by outdispatch.
#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

#include "mta/osc/osh_mlist.h"
#include "mta/osc/osh_smtp.h"
#include "mta/pp/pp.h"
#include "mta/runtime/smtpcfg.h"
#include "mta/wq/wq.h"
#include "platform/common/qtypes.h"
#include "platform/time/qtime.h"

inline constexpr u32 OSH_WAIT_MS = 30000;
inline constexpr u16 OSH_MTRK_BLOCK_TYPE = 45907;
inline constexpr u32 OSH_ADDRESS_BUF = 1024;  // an originator or recipient as read
inline constexpr u32 OSH_MESSAGE_SIZE = OSH_REPLY_TEXT_SIZE + 512;
inline constexpr u32 OSH_MIN_LINGER_SECS = 60;  // after a dial-up delivery
inline constexpr std::size_t OSH_RLANCMD_SIZE = 256;
// How long a LAN job's connection stays open after the job, for the destination's next
// job: mail that arrived while the session ran rides the same connection.
inline constexpr u32 OSH_KEEP_CONNECTION_MS = 2000;

// Step results of the delivery session.
inline constexpr int OSH_STEP_OK = 0;
inline constexpr int OSH_MSG_FATAL = 1;
inline constexpr int OSH_LIST_FATAL = 2;
inline constexpr int OSH_LOCAL_FAILURE = 0xFFFF;

// Session flags.
inline constexpr u32 OSH_FLAG_LIST_OPEN = 0x1;
inline constexpr u32 OSH_FLAG_CONNECTED = 0x2;
inline constexpr u32 OSH_FLAG_MSG_OPEN = 0x4;
inline constexpr u32 OSH_FLAG_EHLO = 0x8;        // a connect whose EHLO was accepted
inline constexpr u32 OSH_FLAG_EHLO_ETRN = 0x10;  // the same in an ETRN-only session

// String-table messages of the handler.
inline constexpr QSTATUS OSH_MSG_MTRK_FORMAT = 13066;
inline constexpr QSTATUS OSH_MSG_MTRK_LEGEND = 13068;
inline constexpr QSTATUS OSH_MSG_INVALID_ARGS = 13076;
inline constexpr QSTATUS OSH_MSG_STARTUP_COMPLETE = 13081;
inline constexpr QSTATUS OSH_MSG_SHUTTING_DOWN = 13083;
inline constexpr QSTATUS OSH_MSG_IDLE = 13089;
inline constexpr QSTATUS OSH_MSG_RELOADING = 13093;
inline constexpr QSTATUS OSH_MSG_SIGNALLING = 13101;
inline constexpr QSTATUS OSH_MSG_TASK_SHUTTING_DOWN = 13103;
inline constexpr QSTATUS OSH_MSG_UNKNOWN_QCMD = 13115;
inline constexpr QSTATUS OSH_MSG_GSM_MALLOC = 13125;
inline constexpr QSTATUS OSH_MSG_STARTUP_FAILED = 13139;
inline constexpr QSTATUS OSH_MSG_INITIATING_SHUTDOWN = 13140;
inline constexpr QSTATUS OSH_R_DIAL_FAILED = 13141;  // also a reason
inline constexpr QSTATUS OSH_MSG_ACTIVE = 13152;
inline constexpr QSTATUS OSH_MSG_ATTEMPTING = 13157;
inline constexpr QSTATUS OSH_MSG_NO_MAIL = 13158;
inline constexpr QSTATUS OSH_MSG_SHUTDOWN_COMPLETE = 13173;

// The message-tracking record of the message being sent.
#pragma pack(push, 1)
struct OSHMTRK {
  char host[257];
  char input_id[18];
  char internal_id[18];
  char recipient[49];
  u8 activity;  // 6 transmitted, 1 failed, 0 unset
};
#pragma pack(pop)
static_assert(sizeof(OSHMTRK) == 343);

inline constexpr u8 OSH_MTRK_TRANSMITTED = 6;
inline constexpr u8 OSH_MTRK_FAILED = 1;

// The session record, one per process for its whole run.
struct OSHSESSION {
  u16 msg_count = 0;
  u16 msg_index = 0;
  u16 recip_count = 0;
  const char* dest_name = nullptr;  // upper-cased, not terminated; valid while the list is open
  u16 dest_len = 0;
  u32 dest_flags = 0;
  u32 flags = 0;
  OSCSLOT* slot = nullptr;  // the locked slot of the current job
  MEMID slot_handle = MEMID_NONE;
  WQSRECIPDATA recip{};
  WQOUTBLIST list{};
  WQOUTBMSG msg{};
  WQQUEUE queue{};
  bool queue_open = false;
  i32 ctx = NULLTASKCONTEXT;
  // Recipients the peer accepted at RCPT in the current message (entry indexes).
  std::vector<u16> accepted;
  // The journal of what the peers took (mta/osc/oscsent.h), -1 while none is open: the
  // session then stores it in the queue at once (WQOutbRecordSent).
  int sent_fd = -1;
  // Recipients journalled or stored as transmitted since the last sync: the list's close
  // syncs once for the whole job.
  bool sent_unsynced = false;
  bool sent_in_queue = false;  // some of them went into the queue
  // Dial-up.
  i32 linger_seconds = 0;
  bool line_up = false;
  u32 line_handle = 0;
  u16 port_index = 0;
  char ras_entry[OSC_NAME_SIZE] = {};
  i32 run_local_command = 0;
  bool local_command_ran = false;
  TIMEDATE deadline{};
  bool has_deadline = false;
  // Configuration.
  SMTPPDDATA pd{};
  int lookup_mode = 0;
  i32 retry_interval = 0;  // minutes
  bool pipelining_wanted = false;  // KESTREL_SMTP_PIPELINING
  u32 etrn_count = 0;
  char etrn[MTACF_MAX_SUFFIXES][MTACF_LONG_TEXT] = {};
  OSHMTRK* mtrk = nullptr;
  // A healthy connection stays open at the end of the job (set by the task for LAN jobs;
  // off, the session closes it with QUIT as it ends).
  bool keep_connection = false;
  // The connection left open by the last job: its destination and when it was left (tick
  // count in ms); empty when none is.
  char kept_domain[OSC_DOMAIN_SIZE] = {};
  u32 kept_since_ms = 0;
  // The current job's connection was left open by an earlier job (it may have ended since).
  bool reused = false;
  char body[OSH_BODY_CHUNK] = {};
};

// ---- Task (osh_task.cpp) -----------------------------------------------------------------
QSTATUS SMTPOSHThread(const char* cmdline);
// The journal of what the peers took: opened beside the queue at start-up (a failure is
// logged, and the session stores into the queue instead), one append per message the peer
// took (false when it could not be written), one sync per job.
QSTATUS OSHSentJournalOpen(OSHSESSION* s, const char* task_name);
void OSHSentJournalClose(OSHSESSION* s);
bool OSHSentJournalAppend(OSHSESSION* s);
void OSHSentJournalSync(OSHSESSION* s);

QSTATUS OSHStartup(i32 ctx, OSHSESSION* s);
QSTATUS OSHShutdown(i32 ctx, OSHSESSION* s, int mode);
// Waits up to seconds, in short slices, ending early when the task is to stop. 0.
QSTATUS OSHLingerWait(i32 ctx, i32 seconds);
// Serves the job of the slot named by the handle and answers the parent; the reply code.
u32 OSHServeJob(OSHSESSION* s, MEMID slot_handle);

// ---- Dial-up of a job (osh_dialup.cpp) ---------------------------------------------------
// Brings the line of the slot's RAS entry up when it is not up yet: true when it is up.
bool OSHDial(OSHSESSION* s);
// Runs the slot's local command when the job asks for it (after a successful dial).
void OSHRunLocalCommand(OSHSESSION* s);
// Hangs the line up after a job; a failure leaves it up for the next job and shut-down.
void OSHHangUp(OSHSESSION* s);

// ---- Delivery session (osh_session.cpp) ---------------------------------------------------
int OSHSendMail(OSHSESSION* s, i32 ctx);
int OSHSendETRN(OSHSESSION* s, i32 ctx);
int OSHGetOutbdMessage(OSHSESSION* s, i32 ctx);
int OSHConnectToPeer(OSHSESSION* s, i32 ctx);
int OSHSendEnvelope(OSHSESSION* s, i32 ctx);
int OSHSendData(OSHSESSION* s, i32 ctx);
int OSHCloseMessage(OSHSESSION* s, i32 ctx);
int OSHCloseMessageList(OSHSESSION* s, i32 ctx);
int OSHCloseConnection(OSHSESSION* s, i32 ctx);
// Closes (with QUIT) the connection an earlier job left open, when there is one.
void OSHCloseKeptConnection(OSHSESSION* s, i32 ctx);
// Milliseconds the kept connection may still wait for its destination's next job, 0 when
// none is kept or its time is over.
u32 OSHKeptConnectionLeft(const OSHSESSION* s);
void OSHGetConfigData(OSHSESSION* s, i32 ctx, int mode);

// ---- Outcome marking (osh_mark.cpp) --------------------------------------------------------
// The next retry time: now plus the retry interval.
void OSHNextRetryTime(const OSHSESSION* s, TIMEDATE* time);
void OSHScheduleRecipRetry(OSHSESSION* s, u16 i, QSTATUS reason);
void OSHRecipNonDeliv(OSHSESSION* s, u16 i, QSTATUS reason);
void OSHMsgNonDeliv(OSHSESSION* s, QSTATUS reason);
// Marks every recipient the peer accepted in this message as transmitted.
void OSHMarkAcceptedSent(OSHSESSION* s);
int OSHScheduleMsgListRetry(OSHSESSION* s, i32 ctx, QSTATUS reason);
int OSHMsgListNonDeliv(OSHSESSION* s, i32 ctx, QSTATUS reason);

// ---- Message tracking (osh_mtrk.cpp) -------------------------------------------------------
void OSHMTrkGetHost(OSHSESSION* s);
void OSHMTrkGetMsgIdStr(OSHSESSION* s, const char* id);
void OSHMTrkGetRcpt(OSHSESSION* s, const char* address, std::size_t length);
void OSHMtrkSetActivity(OSHSESSION* s, u32 reply);
void OSHMtrkLog(OSHSESSION* s);
void OSHMtrkReset(OSHSESSION* s);

// Copies at most size - 1 bytes of from and a NUL.
inline void osh_copy(char* to, std::size_t size, const char* from, std::size_t n) {
  if (size == 0) return;
  if (from == nullptr) n = 0;
  if (n > size - 1) n = size - 1;
  if (n > 0) std::memcpy(to, from, n);
  to[n] = 0;
}
