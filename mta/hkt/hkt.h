// hkt, the housekeeping task: started by the controller as "hkt", it polls both work queues
// every SMTPPollingPeriod seconds. The outbound pass purges transmitted messages (with their
// smtp.box copy counts and the delivery and trace reports asked for), turns failures into
// non-delivery reports in mail.box or, for mail that came in over SMTP, into undeliverable-mail
// notifications; the inbound pass purges converted messages and answers failed ones with a
// notification. What cannot be answered is made dead, with a Postmaster Notification to the
// administrators. Each pass publishes the queue's waiting and dead counts (Smtp.Waiting,
// Smtp.Dead).
//
// Settings (quillon.ini), besides the configuration record (SMTPPollingPeriod,
// SMTPAdministrator, Domain, SMTPQuillonDomainSepChar, SMTPFullHostDomain, SMTPRetryAttempts,
// SMTPMessageContent, SMTPLanguageParam):
//   KESTREL_IBMAX_MSG_SIZE     number, default 0: the limit named in the notification of a
//                              message refused as too large ("... <n> Kilobytes Max"); read at
//                              each such notification
//   KESTREL_UMN_PER_SENDER     number, default 10: undeliverable-mail notifications one envelope
//                              sender gets per hour; a failed message past it is made dead
//                              without one (0: no limit); read at start-up and at a refresh
//
// Queue-message moves made here (see mta/wq/wqrecords.h for the whole list):
//   outbound 3, 4, 5, 9, 10 -> 13 then deleted   HKTProcessOutbMsgList (PURGE)
//   inbound 8, 9, 10 -> 13 then deleted          HKTProcessInbMsgList (PURGE)
//   13 -> deleted                                either pass (a deletion that failed before)
//   inbound 9, 10 -> outbound 1                  HKTSendSmtpUmnFromInb (the notification)
//   any listed -> 11 dead                        WQOutbHKReQueueMessage / WQInbHKReQueueMessage
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "address/mts.h"
#include "mta/i18n/mtai18n.h"
#include "mta/runtime/darray.h"
#include "mta/wq/wq.h"
#include "platform/common/status.h"
#include "platform/db/db.h"
#include "platform/router/router.h"

inline constexpr u16 HKT_TASK_TYPE = 14080;
inline constexpr u32 HKT_TRACE_FLAGS = 0x10000100;  // trace component: housekeeping
inline constexpr const char* HKT_SOURCE = "mta\\hkt_pi.lib\\s\\hktmain";

inline constexpr u32 HKT_WAIT_MS = 5000;
inline constexpr u16 HKT_MSG_BUFFER = 256;
inline constexpr u16 HKT_LIST_CAPACITY = 1000;
inline constexpr u16 HKT_COUNT_CAPACITY = 32000;
inline constexpr u32 HKT_UMN_BLOCK = 60416;        // the notification text and its NUL
inline constexpr u32 HKT_UMN_REASON_ROOM = 59390;  // a reason line begins only below this
inline constexpr u32 HKT_UMN_END_ROOM = 60412;     // an address or the closing lines below this
inline constexpr u32 HKT_NDR_LIST_MAX = 12288;
inline constexpr i32 HKT_DEFAULT_UMN_PER_SENDER = 10;
inline constexpr i32 HKT_UMN_WINDOW_SECONDS = 3600;

// List actions.
inline constexpr u16 HKT_ACT_DEAD = 0;
inline constexpr u16 HKT_ACT_PURGE = 1;
inline constexpr u16 HKT_ACT_REQUEUE = 2;
inline constexpr u16 HKT_ACT_MOVED = 3;

// Messages of the string table.
inline constexpr QSTATUS HKT_MSG_INVALID_ARGS = 13076;
inline constexpr QSTATUS HKT_MSG_STARTUP_COMPLETE = 13081;
inline constexpr QSTATUS HKT_MSG_SHUTTING_DOWN = 13083;
inline constexpr QSTATUS HKT_MSG_INITIALIZING = 13088;
inline constexpr QSTATUS HKT_MSG_IDLE = 13089;
inline constexpr QSTATUS HKT_MSG_RELOADING = 13093;
inline constexpr QSTATUS HKT_MSG_TASK_SHUTTING_DOWN = 13103;
inline constexpr QSTATUS HKT_MSG_TASK_QUITTING = 13104;
inline constexpr QSTATUS HKT_MSG_OBEYING_QUIT = 13110;
inline constexpr QSTATUS HKT_MSG_SHUTDOWN_COMPLETE = 13113;
inline constexpr QSTATUS HKT_MSG_UNKNOWN_QCMD = 13115;
inline constexpr QSTATUS HKT_MSG_LOCK_FAILED = 13124;
inline constexpr QSTATUS HKT_MSG_GSM_FAILURE = 13125;
inline constexpr QSTATUS HKT_MSG_NDR_TRACK = 13069;
inline constexpr QSTATUS HKT_MSG_TRACK_FORMAT = 13066;
inline constexpr QSTATUS HKT_MSG_UMN_TRACK = 13070;
inline constexpr QSTATUS HKT_ERR_OCH_WORKING = 14080;  // 0x3700
inline constexpr QSTATUS HKT_STR_DEAD_IN_OUTBOUND = 14082;
inline constexpr QSTATUS HKT_STR_FAILURE_REASONS = 14084;
inline constexpr QSTATUS HKT_STR_RETURNED_MESSAGE = 14085;
inline constexpr QSTATUS HKT_MSG_PROCESSING_INBOUND = 14086;
inline constexpr QSTATUS HKT_MSG_PROCESSING_OUTBOUND = 14087;
inline constexpr QSTATUS HKT_MSG_ROUTED_AS = 14088;
inline constexpr QSTATUS HKT_ERR_WQ_API = 14089;
inline constexpr QSTATUS HKT_ERR_AUTOMATIC = 14092;
inline constexpr QSTATUS HKT_STR_DEAD_IN_SMTPBOX = 14093;
inline constexpr QSTATUS HKT_MSG_OPEN_FAILED = 14094;
inline constexpr QSTATUS HKT_ERR_NDR_POST = 14095;
inline constexpr QSTATUS HKT_STR_MTA_TITLE = 14096;
inline constexpr QSTATUS HKT_MSG_EMPTY_ITEM = 14097;
inline constexpr QSTATUS HKT_ERR_MISSING_ITEM = 14098;
inline constexpr QSTATUS HKT_ERR_UMN_ADDRESS = 14099;
inline constexpr QSTATUS HKT_ERR_NO_ADMIN = 14100;
inline constexpr QSTATUS HKT_MSG_NOW_DEAD = 14101;
inline constexpr QSTATUS HKT_MSG_UMN_ROUTED = 14102;
inline constexpr QSTATUS HKT_ERR_NO_FAILED_RECIPS = 14103;
inline constexpr QSTATUS HKT_MSG_PROCESSED = 14104;
inline constexpr QSTATUS HKT_ERR_NOT_FROM_QUILLON = 14105;
inline constexpr QSTATUS HKT_ERR_BAD_REASON = 14106;
inline constexpr QSTATUS HKT_ERR_DATE = 14107;
inline constexpr QSTATUS HKT_ERR_COPY_COUNT = 14108;
inline constexpr QSTATUS HKT_STR_UNKNOWN_ERROR = 14109;
inline constexpr QSTATUS HKT_STR_DEAD_IN_INBOUND = 14110;
inline constexpr QSTATUS HKT_ERR_TOO_LARGE = 14257;
inline constexpr QSTATUS HKT_STR_PREVIOUS_REASON = 14262;
inline constexpr QSTATUS HKT_STR_KILOBYTES_MAX = 14263;

// Items and texts.
inline constexpr const char* HKT_OUTBMSG_STATE = "$KESTRELOCHState";
inline constexpr const char* HKT_OUTBMSG_COPYCNT = "OCHQueueMsgCopies";
inline constexpr const char* HKT_ADMINNOTE_LOOPSTOP = "$KESTRELHKTLoopStop";
inline constexpr i32 HKT_OCH_CONVERTED = 4;
inline constexpr const char* HKT_NOTICE_TYPE = "MESSAGE FATAL ERROR";
inline constexpr const char* HKT_MTA_ID = "MTA internal message Id";
inline constexpr const char* HKT_QUILLON_ID = "Quillon message Id";
inline constexpr u32 HKT_FONT_NOTICE = 0x0A000101;

// Message types of a mail note as the mail service tells them.
inline constexpr u16 HKT_MAILTYPE_MEMO = 1;
inline constexpr u16 HKT_MAILTYPE_DELIVERY_REPORT = 2;
inline constexpr u16 HKT_MAILTYPE_NDR = 3;
inline constexpr u16 HKT_MAILTYPE_RECEIPT = 4;

// Tracking modes of HKTMsgtRecipientActivity.
inline constexpr int HKT_MSGT_CLEAR = 0;
inline constexpr int HKT_MSGT_COLLECT = 1;
inline constexpr int HKT_MSGT_WRITE = 2;

inline constexpr std::size_t HKT_TEXT = 4096;

// The task's state: one per hkt process, in its accounted shared memory (only this process
// uses it), reached through MTAGetCTXUserData.
struct HKTCntrl_t {
  i32 lPollSeconds;
  i32 lAdminCount;
  const char* pszAdmins[8];
  char szDomain[32];
  char chDomainSepChar[2];
  char szFullHostDomain[256];
  u16 wRetryAttempts;
  char szMtaTitle[256];
  char szServerName[256];
  TIMEDATE tdNextPoll;
  QDBDatabase hSmtpBox;
  WQQUEUE OutbQueue;
  WQQUEUE InbQueue;
  QDBDatabase hMailBox;
  char szUmnSubject[256];
  char szCrLf[256];
  char szPostmaster[HKT_TEXT];
  char szFailureReasonsLine[256];
  char szReturnedMessageLine[256];
  char szWQFrom[HKT_TEXT];
  u16 wWQFromLen;
  char szUmnTrackText[HKT_TEXT];
  char szUmnDate[128];
  char szMsgtText[6][HKT_TEXT];
  u8 bMsgtCode;
  u16 wMsgtFmtId;
  u16 wMsgtDescId;
  MTAI18NSESSION* hI18n;
  MTSTABLES Mts;
  i32 lMimeHeaders;
  RTRouter hRouting;
  QDBDatabase hNamesDb;
  char szDomainLower[33];
  char szServerLower[257];
  // Ours: notifications per envelope sender and hour (KESTREL_UMN_PER_SENDER), 0 no limit.
  i32 lUmnPerSender;
  bool fStarted;  // start-up completed: polls and refreshes are served
  u32 dwUmnQueued;  // notifications queued by this poll: outdispatch is told of them after it
};

// The state of one opened queue message as the passes see it.
struct HKTMSGSTATE {
  u16 wStatus;
  u16 wOriginator;
  u16 wFailureReason;
  char szErrStr[512];
  QDBNoteId dwSourceNoteId;
  i32 fDeliveryReport;
  i32 fTraceReport;
  u16 wFailedCount;
  std::vector<u16> FailedRecips;  // the failed-recipient index: recipient indexes in order
};

struct HKTRECIPINFO {
  u16 wState;
  u16 wFailureReason;
  const char* pszAddress;
  u16 wAddressLen;
};

// An 8-byte note identifier: bytes 8-15 of the note's 28-byte identity.
struct HKTMSGID {
  u32 w[2];
};

HKTCntrl_t* HKTGetCntrl(i32 ctx);

// ---- Task (hkt_main.cpp, hkt_startup.cpp) ------------------------------------------------------
QSTATUS HKTTaskEntry(int argc, char** argv);
QSTATUS HKTMain(const char* cmdline);
// The loop from the first wait to the shutdown; start_status is HKTStartup's result.
QSTATUS HKTRunLoop(i32 ctx, QSTATUS start_status);
// One poll: open, both passes, close. A failing pass is returned (the task then shuts down).
QSTATUS HKTPoll(i32 ctx);
// The wait before the next poll is due, recomputed from tdNextPoll (at least 1 ms, at most
// HKT_WAIT_MS); 0 when a poll is due now.
u32 HKTWaitBeforePoll(const HKTCntrl_t* cb);
QSTATUS HKTStartup(i32 ctx);
QSTATUS HKTLoadMTAConfig(i32 ctx);
QSTATUS HKTReLoadMTAConfig(i32 ctx);
QSTATUS HKTRefreshConfig(i32 ctx);
QSTATUS HKTOpenAllDbs(i32 ctx);
QSTATUS HKTCloseAllDbs(i32 ctx);
// Releases everything; with cleanup the task's registration ends too (the context must not
// be used after it).
QSTATUS HKTShutdown(i32 ctx, int synchronous, bool cleanup = true);

// ---- Work-queue access (hkt_wq.cpp) ------------------------------------------------------------
QSTATUS WQOutbHKCreateMsgList(const WQQUEUE* q, WQMSGLIST* list, u16* count);
QSTATUS WQInbHKCreateMessageList(const WQQUEUE* q, WQMSGLIST* list, u16* count);
QSTATUS WQOutbHKCreateWaitingMsgList(const WQQUEUE* q, WQMSGLIST* list, u16* count);
QSTATUS WQInbHKCreateWaitingMsgList(const WQQUEUE* q, WQMSGLIST* list, u16* count);
QSTATUS WQOutbHKCreateDeadMsgList(const WQQUEUE* q, WQMSGLIST* list, u16* count);
QSTATUS WQInbHKCreateDeadMsgList(const WQQUEUE* q, WQMSGLIST* list, u16* count);
QSTATUS WQOutbHKFreeMsgList(WQMSGLIST* list);
QSTATUS WQInbHKFreeMessageList(WQMSGLIST* list);
QSTATUS WQOutbHKOpenMessageQueue(WQQUEUE* q);
QSTATUS WQInbHKOpenMessageQueue(WQQUEUE* q);
QSTATUS WQHKOpenMessageByIndex(const WQMSGLIST* list, u16 index, WQMSG* msg);
QSTATUS WQOutbHKOpenMessage(const WQMSGLIST* list, u16 index, WQMSG* msg);
QSTATUS WQInbHKOpenMessage(const WQMSGLIST* list, u16 index, WQMSG* msg);
QSTATUS WQOutbHKReQueueMessage(WQMSG* msg, u32 status);
QSTATUS WQInbHKReQueueMessage(WQMSG* msg, u32 status);
// Closes an opened message without storing (streams, index, note).
void WQHKCloseMessage(WQMSG* msg);
QSTATUS WQOutbHKGetMessageState(WQMSG* msg, HKTMSGSTATE* state);
QSTATUS WQInbHKGetMessageState(WQMSG* msg, HKTMSGSTATE* state);
QSTATUS WOutbHKGetRecipientInfo(WQMSG* msg, u16 index, HKTRECIPINFO* info);
QSTATUS WInbHKGetRecipientInfo(WQMSG* msg, u16 index, HKTRECIPINFO* info);
QSTATUS WOutbHKSetRecipientState(WQMSG* msg, u16 index, u32 state);
QSTATUS WQOutbHKAppendNDRHeader(WQMSG* msg, const char* text, u32 length);
QSTATUS WQMoveInbMsgToOutbQueue(const WQQUEUE* in, const WQQUEUE* out, WQMSG* msg, WQMSG* moved);
QSTATUS WQInbGetMsgSize(WQMSG* msg, u32* size);
QSTATUS WQOutbGetMsgSize(WQMSG* msg, u32* size);
u32 WQSGetDSBArraySize(const WQSDATASTREAM* stream);
void MTAFormatMsgId(const HKTMSGID* id, char* text, int ignored, std::size_t size);

// ---- Passes (hkt_pass.cpp, hkt_inb.cpp) -------------------------------------------------------
QSTATUS HKTMainLoop(i32 ctx, u32 selector, const void* ignored, u32 zero);
QSTATUS HKTProcessOutbMsgList(i32 ctx, const WQMSGLIST* list, u16 count);
QSTATUS HKTProcessInbMsgList(i32 ctx, const WQMSGLIST* list, u16 count);
u16 HKTProcessInbMsg(i32 ctx, WQMSG* msg, u32* new_status, QDBNoteId* note_id, QDBIdTable ibwq);
bool HKTIsUmnOrRetRcpt(i32 ctx, WQMSG* msg, const HKTMSGSTATE* state, QSTATUS* status);
// True for an envelope sender that names an automatic sender (empty, a mailer daemon or a
// postmaster), in any letter case.
bool HKTIsAutomaticSender(const char* from);
QSTATUS HKTDecrementOutbMsgCopyCnt(i32 ctx, QDBNote note, i32* copies);
// True when the outbound converter is done with the note: $KESTRELOCHState 4 and a copy count.
bool HKTOchDoneWith(QDBNote note);
// Adds to a statistic of the facility "MTA" (set when `set`).
void HKTStatUpdate(const char* name, i32 value, bool set);

// ---- Notifications and reasons (hkt_umn.cpp, hkt_reasons.cpp) ---------------------------------
QSTATUS HKTSendSmtpUmnFromOutb(i32 ctx, WQMSG* msg, const HKTMSGSTATE* state, HKTMSGID* id);
QSTATUS HKTSendSmtpUmnFromInb(i32 ctx, WQMSG* msg, const HKTMSGSTATE* state, HKTMSGID* id);
QSTATUS HKTProcessWQBasedRecips(i32 ctx, bool inbound, WQMSG* msg, u16 reason, std::string* text);
QSTATUS HKTConvertTIMEDATEtoRFCStr(i32 ctx, const TIMEDATE* td, char* text, std::size_t size,
                                  u16* length);
QSTATUS HKTi18nConvertMsg(HKTCntrl_t* cb, const char* text, u32 length, char* out, u32 outsize,
                         u32* retlength);
QSTATUS HKTi18nGetCharsetName(HKTCntrl_t* cb, char* out, u32 outsize);
u32 HKTStripFormatSpecs(char* text, u32 length);
u16 MTAGetCTXTaskType(i32 ctx);
// The failed-recipient and reason lists of an NDR (text-list blocks with their type word) and the
// first reason.
QSTATUS HKTProcessOutbXmitRecips(i32 ctx, WQMSG* msg, const HKTMSGSTATE* state, MEMID* recips,
                                u32* recips_size, char* first_reason, MEMID* reasons,
                                u32* reasons_size);
QSTATUS HKTLoadFailureReasons(i32 ctx, QDBNote note, HKTMSGID* id, QSTATUS reason, char* reason_text,
                             std::size_t reason_size, QSTATUS location, char* location_text,
                             std::size_t location_size);
// The string of id, at most size - 1 characters; the fallback text when it does not load.
void HKTLoadReason(QSTATUS id, char* out, std::size_t size);
// An envelope sender a notification may go to: one RFC 821 path without control characters;
// *address gets it without its angle brackets.
bool HKTUsableReversePath(const char* from, std::string* address);
// Notifications one sender may still get now (the per-sender limit); counts this one.
bool HKTUmnAllowed(HKTCntrl_t* cb, const char* sender);
void HKTUmnLimitReset();

// ---- Outbound housekeeping (hkt_outb.cpp) ------------------------------------------------------
u16 HKTProcessOutbMsg(i32 ctx, WQMSG* msg, u32* new_status, QDBNoteId* note_id, QDBIdTable obwq,
                      QDBIdTable smtpbox);

// ---- Reports and notices in mail.box (hkt_memo.cpp, hkt_ndr.cpp) -------------------------------
QSTATUS HKTCreateQuillonMsg(i32 ctx, QDBDatabase file, const char* form, const char* from,
                           QDBNote* memo);
QSTATUS HKTPostQuillonMsg(i32 ctx, QDBNote memo, HKTMSGID* id);
QSTATUS HKTDestroyQuillonMsg(i32 ctx, QDBNote note);
QSTATUS HKTSndTraceReport(i32 ctx, QDBNote source, int kind);
QSTATUS HKTSndAdminMsg(i32 ctx, const char* type, const QSTATUS* status, const HKTMSGID* id,
                      const QDBNoteId* note_id, const char* reason, const char* body);
QSTATUS HKTComposeAdminMsg(i32 ctx, QDBNote memo, const char* const* admins, i32 count,
                          const char* type, const QSTATUS* status, const HKTMSGID* id,
                          const QDBNoteId* note_id, const char* reason, const char* body);
QSTATUS HKTCopyQuillonMsg(i32 ctx, QDBNote source, QDBDatabase mailbox, QDBNote* copy);
QSTATUS HKTSndQuillonNDR(i32 ctx, QDBNote source, QDBNote copy, MEMID* recips, u32 recips_size,
                        const char* reason, MEMID* reasons, u32* reasons_size);
QSTATUS HKTMakeQuillonMsgDead(i32 ctx, QDBNote note, HKTMSGID* id);
bool HKTIsAutomatedMail(i32 ctx, QDBDatabase smtpbox, QDBNoteId id, QDBNote* note, QSTATUS* st);
int HKTGetQuillonMsgId(QDBNote note, HKTMSGID* id);
QSTATUS HKTMsgtRecipientActivity(i32 ctx, const char* const texts[6], const u8* code,
                                const u16* fmt, const u16* desc, int mode);
QSTATUS MTACopyBid2Bid(i32 ctx, QDBItemBlock source, u32 length, MEMID* out, u32* outlength);
QSTATUS MTAStrArray2TextList(const char* const* strings, i32 count, bool prefix, MEMID* list,
                            u32* size);
QSTATUS MTAItemAppendTDRange(QDBNote note, const char* name, const TIMEDATE* lower,
                            const TIMEDATE* upper);
// The mail service's message type of a note (HKT_MAILTYPE_*), from its Form.
u16 HKTMailMessageType(QDBNote note);
// The route-trail entry: server, separator, host domain and "(SMTP/MIME MTA)", at most 255.
std::string HKTRouteTrailEntry(const HKTCntrl_t* cb);
// The sender address of a note: From[@FromDomain], at most 255 characters; empty when the
// note has no From text.
std::string HKTNoteSender(QDBNote note);
// The status of a report that has no addressee: it is not posted.
inline constexpr QSTATUS HKT_ERR_NO_ADDRESSEE = HKT_ERR_MISSING_ITEM;
