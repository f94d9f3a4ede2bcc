// inworker, the inbound session handler: one process per handler slot of indispatch. It takes
// a connection over from indispatch, runs the SMTP server dialogue on it and safe-stores every
// message in the inbound work queue before it answers "250", then reports the end of the
// session and waits for the next one.
//
// The dialogue runs over any connected transport endpoint: ish_session_open starts it on an
// endpoint this process holds (the task takes it over with smtp_accept first), so the whole
// dialogue can be driven in process over a loopback connection.
//
// Settings (quillon.ini; nothing after '=': off when absent), read at start and on "refresh
// config" unless said otherwise:
//    ESMTPMaxInbMsgSize=0          largest message in units of 1000 bytes, announced as SIZE after
//                                  EHLO and held after HELO too; 0 or less: no limit
//    KESTREL_MAX_RCPTS=1000        recipients per message, more get "452"; 0 or less: the default
//    KESTREL_SESSION_SECS=1800     the longest session, then "421" and the close; 0 or less: the
//                                  default
//    KESTREL_STRICT_821LINE_SYNTAX= first character 1, T, t, Y or y: commands must end with CR LF
//    KESTREL_VRFY=, KESTREL_EXPN=  "1": the command is answered from the directory's "$Users"
//                                  (ish_vrfy.cpp), else "502" (read at each command); EHLO
//                                  offers EXPN only while KESTREL_EXPN is "1" (read at each EHLO)
//    KESTREL_WIN95=                "1": the close sends an orderly release and waits for the
//                                  client's end first (mta/pp; read at each close)
//    KESTREL_DUMP_BADNOTES=0       nonzero: a failed store writes the items of its note to the log
//                                  (mta/wq; read at each failure)
// These are literal names. KESTREL_HELO_DOMAIN_VERIFY comes through the controller's record
// (mta/addin/addin_entry.h), the denied domains through indispatch (isc.h); KESTREL_TRACE_LEVEL
// and MAIL_LOG_TO_MISCEVENTS as every task (mta/runtime/mtaglob.h).
#pragma once

#include <cstdint>
#include <cstring>

#include "mta/isc/iscslot.h"
#include "mta/pp/pp.h"
#include "mta/pp/ppline.h"
#include "mta/wq/wq.h"
#include "platform/common/qtypes.h"

inline constexpr u32 ISH_TRACE_FLAGS = 0x10000010;  // the inbound-handler component
inline constexpr u32 ISH_WAIT_MS = 60000;
inline constexpr u32 ISH_INTERNALIZE_MS = 60000;
inline constexpr u32 ISH_MTRK_SIZE = 396;
inline constexpr u32 ISH_BODYBUF_SIZE = 8192;
inline constexpr u32 ISH_REPLY_SIZE = 512;
inline constexpr u32 ISH_REASON_SIZE = 144;
inline constexpr u32 ISH_HELO_MAX = 255;
inline constexpr u32 ISH_ADDRESS_MAX = 255;

// How long a client may stay silent while every handler is busy and others wait.
inline constexpr u32 ISH_STRESS_IDLE_MS = 10000;

// Bounds the dialogue keeps besides the message size (quillon.ini; 0 or absent: the default).
inline constexpr u32 ISH_DEFAULT_MAX_RCPTS = 1000;     // KESTREL_MAX_RCPTS, per message
inline constexpr u32 ISH_DEFAULT_SESSION_SECS = 1800;  // KESTREL_SESSION_SECS, per connection

// String-table messages of the handler.
inline constexpr QSTATUS ISH_MSG_VERSION = 13057;
inline constexpr QSTATUS ISH_MSG_MTRK_FORMAT = 13064;
inline constexpr QSTATUS ISH_MSG_MTRK_LEGEND = 13065;
inline constexpr QSTATUS ISH_MSG_STARTUP_COMPLETE = 13081;
inline constexpr QSTATUS ISH_MSG_SHUTTING_DOWN = 13083;
inline constexpr QSTATUS ISH_MSG_IDLE = 13089;
inline constexpr QSTATUS ISH_MSG_RELOADING = 13093;
inline constexpr QSTATUS ISH_MSG_TASK_SHUTTING_DOWN = 13103;
inline constexpr QSTATUS ISH_MSG_UNKNOWN_QCMD = 13115;
inline constexpr QSTATUS ISH_MSG_GSM_MALLOC = 13125;
inline constexpr QSTATUS ISH_MSG_DENIED_MAIL = 13142;
inline constexpr QSTATUS ISH_MSG_HELO_AUTH = 13143;
inline constexpr QSTATUS ISH_MSG_HELO_DENIED = 13144;
inline constexpr QSTATUS ISH_MSG_ACTIVE = 13152;
inline constexpr QSTATUS ISH_MSG_SHUTDOWN_COMPLETE = 13173;
inline constexpr QSTATUS ISH_MSG_ATTEMPTING = 13197;
inline constexpr QSTATUS ISH_MSG_ACCEPT_FAILED = 13198;
inline constexpr QSTATUS ISH_MSG_SAFE_STORED = 13199;
inline constexpr QSTATUS ISH_MSG_NOTIFY_SENT = 13200;
inline constexpr QSTATUS ISH_MSG_STARTUP_FAILED = 13203;
inline constexpr QSTATUS ISH_MSG_UNKNOWN_RESULT = 13204;
inline constexpr QSTATUS ISH_MSG_NO_HOSTNAME = 13207;

// Results of the dialogue.
inline constexpr int ISH_OK = 0;
inline constexpr int ISH_QUIT = 1;     // told to quit during DATA
inline constexpr int ISH_FAILED = -2;  // a store failure, or a command refused
inline constexpr int ISH_CLOSED = -7;  // the connection ended

// The message-tracking record of the message being received.
#pragma pack(push, 1)
struct ISHMTRK {
  char host[257];
  char input_id[18];
  char internal_id[18];
  char originator[49];
  u32 size;
};
#pragma pack(pop)
static_assert(sizeof(ISHMTRK) <= ISH_MTRK_SIZE);

// The state of one connection's dialogue.
struct ISHSESSION {
  NTIEP ep = NTI_NOENDPOINT;  // the client's connection; NTI_NOENDPOINT: none
  u32 helo_count = 0;       // accepted HELO/EHLO; 0: not greeted
  u32 mail_count = 0;       // 1 while a MAIL is accepted
  u32 rcpt_count = 0;
  u32 ehlo = 0;  // the first greeting was EHLO
  u32 in_data = 0;
  u32 stored = 0;              // messages stored on this connection
  u32 last_stored = 0;         // the last DATA stored its message
  std::int64_t deadline_ms = 0;  // monotonic end of the session; 0: none
  PPLINEREADER reader{};
  char line[PP_SERVER_LINE + 1] = {};
  u32 line_len = 0;
  u32 eol = 0;  // end-of-line position of the last command, in argument coordinates
  u32 wait_end = 0;  // why the last receive wait ended early: ISH_WAIT_QUIT, ISH_WAIT_STRESS
};
inline constexpr u32 ISH_WAIT_QUIT = 1;    // the task was told to stop
inline constexpr u32 ISH_WAIT_STRESS = 2;  // idle too long while the pool is under stress

// The task block.
struct ISHBLOCK {
  u32 flags = 0;  // ISH_FLAG_QUEUE_OPEN
  char helo_name[ISH_HELO_MAX + 1] = {};
  ISCSLOT* slot = nullptr;  // the locked slot of the current connection
  MEMID slot_handle = MEMID_NONE;
  WQQUEUE queue{};
  WQMSG msg{};
  u32 msg_open = 0;  // a message is under construction
  char msg_id[WQ_MSGID_MAX + 1] = {};
  i32 ctx = NULLTASKCONTEXT;
  MQID parent_mq = MQID_NONE;  // where the session reports go
  ISHMTRK* mtrk = nullptr;
  u32 as_ready = 0;
  u32 relay_tables = 0;  // the relay check's address tables: 0 not loaded, 1 loaded, 2 none
  u32 strict821 = 0;
  SMTPPDDATA pd{};
  u32 helo_check = 0;
  MEMID denied = MEMID_NONE;  // head of indispatch's denied-domain list
  const u32* pool_state = nullptr;  // indispatch's work-state word (ISC_WORK_STRESSED); null: none
  u32 max_size_kb = 0;        // 0: no limit
  u32 size_exceeded = 0;
  u32 max_rcpts = ISH_DEFAULT_MAX_RCPTS;
  u32 session_secs = ISH_DEFAULT_SESSION_SECS;
  char body[ISH_BODYBUF_SIZE] = {};
  u32 body_fill = 0;
  char reason[ISH_REASON_SIZE] = {};  // the last store failure
  ISHSESSION s;
};
inline constexpr u32 ISH_FLAG_QUEUE_OPEN = 0x1;

// Copies at most size - 1 bytes of from and a NUL: the bounded copy of texts into records.
inline void ish_copy(char* to, std::size_t size, const char* from) {
  if (size == 0) return;
  std::size_t n = from != nullptr ? strnlen(from, size - 1) : 0;
  if (n > 0) std::memcpy(to, from, n);
  to[n] = 0;
}

// ---- Task (ish_task.cpp) ----------------------------------------------------------------
QSTATUS SMTPISHThread(const char* cmdline);
QSTATUS ISHStartup(i32 ctx, ISHBLOCK* b);
QSTATUS ISHShutdown(i32 ctx, ISHBLOCK* b, int mode);
// Mode 1 at start-up, 2 on a refresh (the host name stays as it was).
void ISHGetConfigData(ISHBLOCK* b, i32 ctx, int mode);
void ISHSendInbNotify(ISHBLOCK* b);
// Serves the connection of the slot named by the handle, reports its end to the parent.
void ISHServeConnection(ISHBLOCK* b, MEMID slot_handle);
// Marks the session as over for indispatch's count of the sessions of each client address,
// before the client can open its next one (and before the end is reported).
void ISHReleasePeerAddress(ISHBLOCK* b);
// The dialogue until the connection ends; the session result (0 when a message was stored).
// *quit is set when the task was told to quit, in which case nothing is to be reported.
int ISHReceiveMail(ISHBLOCK* b, bool* quit);

// ---- Dialogue (ish_smtp.cpp, ish_cmds.cpp) ------------------------------------------------
// Takes the connection of the slot over and greets: 0, -7 greeting not sent, -2 not taken.
int smtp_accept(ISHBLOCK* b);
// Starts the dialogue on a connected endpoint of this process: fills the slot's peer fields,
// greets. Same results as smtp_accept.
int ish_session_open(ISHBLOCK* b, NTIEP ep);
// One stretch of dialogue: 0 after a DATA transaction (stored or refused for its size), -2 a
// DATA transaction failed in the store, 1 told to quit during DATA, -7 the connection ended.
int smtp_receive_mail(ISHBLOCK* b);
void disconnect_peer(ISHBLOCK* b, const char* reason);
int netreply(ISHBLOCK* b, const char* text);
// The lines of one reply, sent in one write.
int netreply_lines(ISHBLOCK* b, const char* const* texts, u32 count);
void netreply_error(ISHBLOCK* b, const char* text);
void reset_session(ISHBLOCK* b);
// The next line into b->s.line; false when the connection ended (it is closed then).
bool ish_getline(ISHBLOCK* b);

int helo(ISHBLOCK* b, const char* arg, bool ehlo);
int mail(ISHBLOCK* b, char* arg);
int rcpt(ISHBLOCK* b, char* arg);
bool data_ok(ISHBLOCK* b);
int data(ISHBLOCK* b);
int rset(ISHBLOCK* b);
int quit(ISHBLOCK* b);
int confirm(ISHBLOCK* b);
int help(ISHBLOCK* b, const char* arg);
int vrfy_expn(ISHBLOCK* b, const char* arg, int mode);
// KESTREL_VRFY (mode 0) or KESTREL_EXPN (mode 1) is "1" (ish_vrfy.cpp).
bool ish_vrfy_enabled(int mode);
// Closes the address services VRFY and EXPN opened in this process (tests).
void ish_vrfy_reset();

// The address between the angle brackets (or the whole text), white space compressed, into
// out (room for outsize bytes; a longer address is cut).
void adrfix(const char* text, char* out, std::size_t outsize);
// True when text holds a byte that must not reach a header or an item: a control byte
// (TAB only where allow_tab) or DEL.
bool ish_has_control(const char* text, std::size_t len, bool allow_tab);
// True when the denied list holds an entry whose address is the dotted address (the client's
// greeting), or whose text equals the domain ignoring case (the sender's domain).
bool ish_denied_address(const ISHBLOCK* b, const char* dotted);
bool ish_denied_domain(const ISHBLOCK* b, const char* domain);

// ---- Safe-store (ish_store.cpp) -------------------------------------------------------------
int smtp_encode_originator(ISHBLOCK* b, const char* sender);
// value: the recipient record's value (ICH_RECIP_RELAY_ALLOWED for a permitted relay).
int smtp_encode_recipient(ISHBLOCK* b, const char* recipient, u32 value = 0);
// The relay rule at RCPT (ish_relay.cpp): ISH_OK with the record value to store, or ISH_FAILED
// after replying "550".
int ish_relay_check(ISHBLOCK* b, const char* address, u32* value);
int smtp_encode_reset(ISHBLOCK* b);
int store_message_init(ISHBLOCK* b);
int store_message_data(ISHBLOCK* b, const char* bytes, u32 len);
int store_message_end(ISHBLOCK* b);
int ISHBufferToWQ(ISHBLOCK* b, const char* bytes, u32 len);
void ISHDiscardMessage(ISHBLOCK* b);
// The "Received:" line with its CR LF; 0, or -1 when the date cannot be made.
int ISHGenerateRecvLine(const ISHBLOCK* b, char* out, std::size_t outsize);

// ---- Message tracking (ish_mtrk.cpp) ------------------------------------------------------
void ISHMTrkGetHost(ISHBLOCK* b);
void ISHMTrkGetMsgIdStr(ISHBLOCK* b, const char* id);
void ISHMTrkGetOrig(ISHBLOCK* b, const char* sender);
void ISHMtrkLog(ISHBLOCK* b);
void ISHMtrkReset(ISHBLOCK* b);
