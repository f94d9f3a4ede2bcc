// The stored form of a work-queue message: item names, message states and the records kept
// in its user-data items. Every task of the system reads and writes these notes, so the
// layouts are fixed to the byte: packed, little-endian, checked below.
#pragma once

#include <cstddef>

#include "platform/db/qdb_types.h"

// Store format of the note (item WQVerWQS) and message format (item WQVerWQ).
inline constexpr u32 WQS_STORE_VERSION = 4;
inline constexpr u32 WQS_STORE_VERSION3 = 3;
inline constexpr u32 WQ_MSG_VERSION = 3;

// Store types (WQSMSGINFO.wStoreType).
inline constexpr u16 WQS_STORE_INBOUND = 1;
inline constexpr u16 WQS_STORE_OUTBOUND = 2;

// Who made a message (msg_state_block_t.wOriginator).
inline constexpr u32 WQ_ORIGINATOR_OUTXLAT = 1;
inline constexpr u32 WQ_ORIGINATOR_SMTP = 3;

// Report flags (msg_state_block_t.dwReportFlags).
inline constexpr u32 WQ_REPORT_DELIVERY = 0x1;
inline constexpr u32 WQ_REPORT_TRACE = 0x2;

// Message states, the number item WQMsgStatus (and the state word of a recipient record).
// Moves of a queue message, with the function that makes each (a task's name where that task
// makes it through its own code):
//   (none) -> 14 building    WQSCloneMsgStore (a copy, hidden until it is saved)
//   14 -> its saved status   WQCloseClonedMessage, WQCloseMessage (WQSCloseAndSaveMsg)
//   14 -> 1 pending          inxlat's relay copy, saved held, once its inbound message is
//                            booked (ICFinishRelayCopies, ICResolveRelayCopies in mta/ich)
//   (none) -> 1 pending      WQOutbCreateMessage; WQCloneOutbMessage, WQMoveInbMsgToOutbQueueExt
//                            (relayed and returned mail, saved by WQCloseClonedMessage)
//   (none) -> 6 pending      WQCreateMessage (inworker's safe-store, smtp_encode_originator)
//   1, 2 -> 12 held          outdispatch's index load (WQOutbLoadNewMessages)
//   1, 2 -> 5 finished       the same load, for a message with a recipient lacking an address
//                            or a next hop (every reason 13301)
//   12 -> 1 pending          outdispatch's index start and end (WQOutbRequeueHeldMessages)
//   12 -> 3 transmitted      outdispatch's merge of its handlers' results (OSCUpdateDomainList):
//                            every recipient transmitted
//   12 -> 5 finished         the same merge: the last recipient done, one or more failed
//   1, 14 -> 9, 10 failed    WQOutbSetNDRInfo (9 with a reason for the whole message, 10 per
//                            recipient)
//   6, 7 -> 8 converted      WQInbPurgeMessage (mode 1, every recipient converted)
//   6, 7 -> 9, 10 failed     WQInbPurgeMessage (mode 1: 10 when a recipient failed, 9 with a
//                            reason for the whole message)
//   6, 7 -> 6 or 10          WQInbPurgeMessage (mode 0, the conversion to be tried again: 6
//                            while retries are left, else 10)
//   3, 4, 5, 9, 10 -> 13     hkt's outbound pass, just before the note is deleted
//   8, 9, 10 -> 13           hkt's inbound pass, the same
//   any -> 11 dead           hkt (WQOutbHKReQueueMessage, WQInbHKReQueueMessage) when a message
//                            cannot be reported; the same calls give a message back its status
// A recipient record's state word: 1 pending -> 3 transmitted, 2 retry (with reason and next
// retry time) or 4 failed (with reason), by outdispatch's merge; 6 pending -> 8 converted or
// 9 failed (with reason), by WQInbSetRecipientStatus; 9 with reason 13301 at creation when the
// recipient was refused (WQOutbAppendRecipientsList with a reason).
inline constexpr u32 WQ_STATUS_OUTB_PENDING = 1;
inline constexpr u32 WQ_STATUS_OUTB_RETRY = 2;
inline constexpr u32 WQ_STATUS_OUTB_DELIVERED = 3;
inline constexpr u32 WQ_STATUS_OUTB_FAILED = 4;
inline constexpr u32 WQ_STATUS_OUTB_LOAD_FAILED = 5;
inline constexpr u32 WQ_STATUS_INB_PENDING = 6;
inline constexpr u32 WQ_STATUS_INB_RETRY = 7;
inline constexpr u32 WQ_STATUS_INB_CONVERTED = 8;
inline constexpr u32 WQ_STATUS_FAILED_REASON = 9;
inline constexpr u32 WQ_STATUS_FAILED = 10;
inline constexpr u32 WQ_STATUS_DEAD = 11;
inline constexpr u32 WQ_STATUS_OUTB_HELD = 12;
inline constexpr u32 WQ_STATUS_PURGING = 13;
inline constexpr u32 WQ_STATUS_BUILDING = 14;

// Items of a queue-message note.
inline constexpr char WQVerWQS[] = "WQVerWQS";
inline constexpr char WQVerWQ[] = "WQVerWQ";
inline constexpr char WQMsgStatus[] = "WQMsgStatus";
inline constexpr char WQMsgNextEventTime[] = "WQMsgNextEventTime";
inline constexpr char WQMsgID[] = "WQMsgID";
inline constexpr char WQFrom[] = "WQFrom";
inline constexpr char WQErrStr[] = "WQErrStr";
inline constexpr char WQPostedDate[] = "WQPostedDate";
inline constexpr char WQIBNHE[] = "WQIBNHE";
inline constexpr char WQSRecip[] = "WQSRecip";  // WQSRecip0, WQSRecip1, ...
inline constexpr char WQSNHE[] = "WQSNHE";
inline constexpr char WQSPO[] = "WQSPO";
inline constexpr char WQSRecipData[] = "WQSRecipData";
inline constexpr char WQSAttachInfo[] = "WQSAttachInfo";
inline constexpr char WQSMsgInfo[] = "WQSMsgInfo";
inline constexpr char WQSMsgSize[] = "WQSMsgSize";
inline constexpr char WQSDSBArray[] = "WQSDSBArray";  // WQSDSBArray<stream>
inline constexpr char WQSFileItem[] = "$FILE";

// The data streams, in the order they are started, closed and read.
inline constexpr char WQPreHeader[] = "WQPreHeader";
inline constexpr char WQBodyHeader[] = "WQBodyHeader";
inline constexpr char WQBody[] = "WQBody";
inline constexpr int WQ_PREHEADER = 0;
inline constexpr int WQ_BODYHEADER = 1;
inline constexpr int WQ_BODY = 2;
inline constexpr int WQ_STREAMS = 3;

// Format names of the user-data items.
inline constexpr char WQS_FORMAT_MSGINFO[] = "i";
inline constexpr char WQS_FORMAT_RECIPDATA[] = "WQSRecipData";
inline constexpr char WQS_FORMAT_ATTACHINFO[] = "a";
inline constexpr char WQS_FORMAT_BLOCKLIST[] = "r";

// A user-data value: the type word, then this head, then the data.
inline constexpr u32 WQS_USERDATA_HEAD = 32;  // length byte + 31 bytes of format name
inline constexpr u32 WQS_USERDATA_PREFIX = 2 + WQS_USERDATA_HEAD;

// Stream blocks: every block but the last of a stream holds this many bytes.
inline constexpr u32 WQS_BLOCK_SIZE = 131072;
// An inbound recipient list moves on to the next WQSRecip<n> past this many bytes.
inline constexpr u32 WQS_RECIPLIST_LIMIT = 60415;
// Longest message id text (WQMsgID), without its terminator.
inline constexpr u16 WQ_MSGID_MAX = 64;

#pragma pack(push, 1)

// The message's state, at the end of WQSMsgInfo.
struct msg_state_block_t {
  u32 dwMsgSize;    // bytes of the three data streams
  QDBNoteId NoteID;      // in memory only: the queue note, set when opened or stored
  u16 wRecipients;   // recipients appended
  u16 wValue1;       // given by the creator
  u16 wValue2;       // given by the creator
  u16 wRetriesLeft;  // copied into each new outbound recipient record
  u8 Reserved1[12];
  QDBNoteId SourceNoteID;  // the mail note in smtp.box the message was made from
  u32 dwReportFlags;  // WQ_REPORT_*
  u32 dwFailReason;   // string-table id of the failure, 0 for none
  u32 wOriginator;    // WQ_ORIGINATOR_* (32 bits wide despite its name)
  u32 Reserved2;
};

// WQSMsgInfo of store version 4 after its type word; also the in-memory image of either
// version (a version-3 record is widened into it when read).
struct WQSMSGINFO {
  u8 bHeadLength;      // WQS_USERDATA_HEAD
  char szFormat[31];     // "i", NUL-padded
  u32 dwStoreVersion;  // not stored in version 3
  u16 wStoreType;
  u16 wAttachInfo;  // 1 when WQSAttachInfo is present
  u16 wRecipItems;  // WQSRecip<n> items, at least 1
  msg_state_block_t State;
};

// One entry of WQSRecipData.
struct WQSRECIPDATA {
  u32 dwValue;       // given by the creator with the recipient
  u32 dwReason;      // string-table id of the failure (inbound: the conversion status)
  TIMEDATE tdNextTry;  // next delivery attempt, 0 until a retry is booked
  u32 dwStatus;      // numbered like WQMsgStatus
  u16 wRetriesLeft;
};

#pragma pack(pop)

static_assert(sizeof(msg_state_block_t) == 48);
static_assert(offsetof(msg_state_block_t, NoteID) == 4);
static_assert(offsetof(msg_state_block_t, wRecipients) == 8);
static_assert(offsetof(msg_state_block_t, wValue1) == 10);
static_assert(offsetof(msg_state_block_t, wValue2) == 12);
static_assert(offsetof(msg_state_block_t, wRetriesLeft) == 14);
static_assert(offsetof(msg_state_block_t, SourceNoteID) == 28);
static_assert(offsetof(msg_state_block_t, dwReportFlags) == 32);
static_assert(offsetof(msg_state_block_t, dwFailReason) == 36);
static_assert(offsetof(msg_state_block_t, wOriginator) == 40);
static_assert(sizeof(WQSMSGINFO) == 90);
static_assert(offsetof(WQSMSGINFO, dwStoreVersion) == 32);
static_assert(offsetof(WQSMSGINFO, wStoreType) == 36);
static_assert(offsetof(WQSMSGINFO, wAttachInfo) == 38);
static_assert(offsetof(WQSMSGINFO, wRecipItems) == 40);
static_assert(offsetof(WQSMSGINFO, State) == 42);
static_assert(sizeof(WQSRECIPDATA) == 22);
static_assert(offsetof(WQSRECIPDATA, dwReason) == 4);
static_assert(offsetof(WQSRECIPDATA, tdNextTry) == 8);
static_assert(offsetof(WQSRECIPDATA, dwStatus) == 16);
static_assert(offsetof(WQSRECIPDATA, wRetriesLeft) == 20);

// Version 3 of WQSMsgInfo: the head, then everything from the store type on.
inline constexpr u32 WQS_MSGINFO_SIZE = sizeof(WQSMSGINFO);
inline constexpr u32 WQS_MSGINFO3_SIZE = WQS_MSGINFO_SIZE - 4;
static_assert(WQS_MSGINFO3_SIZE == 86);
