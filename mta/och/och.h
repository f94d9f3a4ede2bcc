// outxlat, the outbound converter: the mail notes the router leaves in smtp.box become outbound
// queue messages, one per distinct recipient set, with their RFC 822 header and body streams;
// what cannot be sent gets a non-delivery record.
//
// Statuses: 0 success; bit 0x4000 (OC_MSG_FAILURE) marks a failure of the note being converted
// (it gets a non-delivery record, the task goes on); ERR_OC_SHUTTING_DOWN means a quit was seen;
// any other failure of a pass ends the task. Bit 0x8000 marks a status already logged.
//
// Settings (quillon.ini), read by the task itself:
//   KESTREL_OUTBOUND_LINE_LENGTH   right margin of rendered text; 0 or absent: 75
//   KESTREL_OCH_CVS_FAILURE_LIMIT  engine failures a session may report as note failures; 0: 3
//   KESTREL_OCH_KEEP_TABS          1: the engine renders TAB characters instead of blanks
//   KESTREL_OCH_DEBUG_TIMER        1: traces the conversion time of every note
//   SMTP_SUPPRESS_USER_SWITCHES    1: a note's MailFormat, SMTPEncoding, MacFileConversion are
//                                  not read
//   SMTP_OCH_REJECT_SMTP_ORIGINATED_MESSAGES  1: notes carrying SMTPOriginator are refused
//   SMTP_EXPORT_JPEG               1: pictures are exported as JPEG (else PCX)
//   SMTP_ENABLE_I18N               "0", "no", "disable", "vylqfipnkeoz" (any case): language
//                                  support off; anything else or absent: on
//   ADMIN_ACCESS, else ADMIN       managers of a new smtp.box
// and from the configuration record: SMTPMessageContent, SMTPEncodingScheme, SMTPMaxOutbMsgSize
// (KB, 0 = no limit), SMTPMacAttachConvertOption, SMTPOutbMailRestriction, SMTPRetryAttempts,
// SMTPFullHostDomain, SMTPReturnReceipts, SMTPWork, SMTPLanguageParam, the platform-domain list.
//
// States of an smtp.box note ($KESTRELOCHState), with the moves and who makes them:
//   absent/0 -> 4 converted: OCReleaseConvertedMsgs for the notes OCConvertMsg converted, once
//               their queue messages are durable (OCHQueueMsgCopies = the queue messages)
//   absent/0 -> 3 failed, non-delivery record queued: OCConvertMsgs
//   absent/0 -> 0 halted by a quit during the note: OCConvertMsgs
// States of the queue messages written here (WQMsgStatus):
//   building 14 -> pending 1, all of a batch in one stamp: OCReleaseConvertedMsgs
//   building 14 -> deleted: OCScanWQForBCCLeftMsgs (leftovers of a note not converted)
//   building 14 -> pending 1: OCScanWQForBCCLeftMsgs (every copy of a note in state 4)
//   non-delivery record -> 9 (note failed) or 10 (recipients failed): OCIssueNDR
// A pass converts its notes in batches of at most OC_RELEASE_MAX (OCReleaseConvertedMsgs): the
// queue messages of every note are saved at status 14 without waiting for the disk (the
// first of a note's queue messages is saved with the note only when others are cloned from
// it; the rest wait in memory and the batch's are saved together first), then
//   1. one sync of the queue makes them all durable,
//   2. the notes get their copy counts and state 4 in one synced commit of smtp.box,
//   3. one synced stamp releases all their queue messages (status 1).
// A crash before 2 leaves hidden copies of notes not yet converted: the next start deletes
// them and converts the notes again. A crash between 2 and 3 leaves hidden copies of converted
// notes: the next start releases them (OCScanWQForBCCLeftMsgs). No note is lost, and none is
// sent twice.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "address/asroute.h"
#include "address/mts.h"
#include "mta/ch/ch.h"
#include "mta/runtime/smtpcfg.h"
#include "mta/wq/wq.h"
#include "platform/db/db.h"

struct MTAI18NSESSION;

// --- Statuses and message ids (the string table) ------------------------------------------------
inline constexpr QSTATUS OC_MSG_FAILURE = 0x4000;
inline constexpr QSTATUS OC_LOGGED = 0x8000;
inline constexpr QSTATUS OC_REASON_MASK = 0x3FFF;

inline constexpr QSTATUS OC_TASK_TYPE = 14144;
inline constexpr QSTATUS OC_STR_SMTPBOX = 14144;          // "smtp.box"
inline constexpr QSTATUS OC_STR_SMTPBOX_TEMPLATE = 14145;  // "smtpbox.qdt"
inline constexpr QSTATUS OC_STR_SMTPBOX_TITLE = 14146;     // "SMTP Mail Box"
inline constexpr QSTATUS OC_MSG_STARTING = 14147;
inline constexpr QSTATUS OC_MSG_STARTUP_COMPLETE = 14148;
inline constexpr QSTATUS OC_MSG_SHUTDOWN_BEGIN = 14149;
inline constexpr QSTATUS OC_MSG_SHUTDOWN_COMPLETE = 14150;
inline constexpr QSTATUS OC_MSG_SMTPBOX_CREATED = 14151;
inline constexpr QSTATUS OC_MSG_PROCESSING = 14153;
inline constexpr QSTATUS OC_MSG_CONVERTED = 14155;
inline constexpr QSTATUS OC_STR_CONVERSION = 14158;        // "SMTP Conversion"
inline constexpr QSTATUS OC_MSG_RELOADING = 14159;
inline constexpr QSTATUS OC_MSG_CONVERTING = 14160;
inline constexpr QSTATUS OC_MSG_SCANNING = 14161;
inline constexpr QSTATUS ERR_OC_SMTP_ORIGIN = 14162;
inline constexpr QSTATUS OC_MSG_WAITING_MEMORY = 14164;
inline constexpr QSTATUS ERR_OC_SHUTTING_DOWN = 14165;
inline constexpr QSTATUS ERR_OC_TOO_LARGE = 14166;
inline constexpr QSTATUS ERR_OC_GLOBAL_DOMAIN = 14167;
inline constexpr QSTATUS OC_MSG_FATAL = 14168;
inline constexpr QSTATUS ERR_OC_BAD_RECIPIENT = 14173;
inline constexpr QSTATUS ERR_OC_AS_CONFIG = 14174;
inline constexpr QSTATUS ERR_OC_AS_FATAL = 14175;
inline constexpr QSTATUS ERR_OC_DATE = 14176;
inline constexpr QSTATUS OC_MSG_FILE_SYSTEM = 14177;
inline constexpr QSTATUS OC_MSG_NOT_CONVERTED = 14178;
inline constexpr QSTATUS ERR_OC_ITEM_MISSING = 14180;
inline constexpr QSTATUS ERR_OC_NO_STRING = 14181;
inline constexpr QSTATUS ERR_OC_SEALED = 14183;
inline constexpr QSTATUS ERR_OC_ATTACHMENT = 14186;
inline constexpr QSTATUS ERR_OC_GSM_FREE = 14188;
inline constexpr QSTATUS ERR_OC_GSM_ALLOC = 14189;
inline constexpr QSTATUS ERR_OC_LOCK = 14190;
inline constexpr QSTATUS ERR_OC_SMTPBOX_CREATE = 14191;
inline constexpr QSTATUS ERR_OC_SMTPBOX_OPEN = 14192;
inline constexpr QSTATUS ERR_OC_SMTPBOX_CLOSE = 14193;
inline constexpr QSTATUS ERR_OC_WQ_OPEN = 14195;
inline constexpr QSTATUS ERR_OC_WQ_CLOSE = 14196;
inline constexpr QSTATUS ERR_OC_SMTPBOX_SCAN = 14197;
inline constexpr QSTATUS ERR_OC_ADDRESS_DATA = 14200;
inline constexpr QSTATUS ERR_OC_CONFIG = 14201;
inline constexpr QSTATUS ERR_OC_CONVERT_ADDRESS = 14202;
inline constexpr QSTATUS ERR_OC_FILE_SYSTEM = 14203;
inline constexpr QSTATUS ERR_OC_ITEM_TYPE = 14204;
inline constexpr QSTATUS ERR_OC_BAD_HEADER_ADDRESS = 14139;
inline constexpr QSTATUS ERR_OC_NON_ASCII = 14245;
inline constexpr QSTATUS OC_MSG_HEADER_DROPPED = 14249;
inline constexpr QSTATUS OC_STR_VERSION = 13057;
inline constexpr QSTATUS OC_STR_OUTBOUND_QUEUE = 13288;   // "SMTP MTA Outbound Work Queue"
inline constexpr QSTATUS OC_STS_INITIALIZING = 13088;
inline constexpr QSTATUS OC_STS_IDLE = 13089;
inline constexpr QSTATUS OC_STS_SHUTTING_DOWN = 13103;
inline constexpr QSTATUS OC_STS_QUIT = 13110;
inline constexpr QSTATUS OC_MSG_UNKNOWN_QCMD = 13115;

// Allocation tags (diagnosis only).
inline constexpr u16 OC_TAG_UNIQUE_MSG = 14162;
inline constexpr u16 OC_TAG_BCC_HASH = 14160;

inline constexpr u32 OC_TRACE_FLAGS = 0x10000002;  // trace component 0x2
inline constexpr u32 OC_RENDER_KEEP_TABS = 0x10000020;  // render flags of KESTREL_OCH_KEEP_TABS
inline constexpr u32 OC_SCAN_MAX = 100;            // notes converted per scan
inline constexpr u32 OC_RELEASE_MAX = 100;         // notes released together, at most
inline constexpr u32 OC_RELEASE_BYTES = 16u << 20; // and the most their open notes may hold
inline constexpr u16 OC_LEFTOVER_MAX = 32000;
inline constexpr u32 OC_BCC_BUCKETS = 523;
inline constexpr std::size_t OC_RECIPIENT_MAX = 304;  // longer envelope recipients are refused
inline constexpr std::size_t OC_TEXT_MAX = 256;
// A failing body append is tried this often, with waits growing from 100 ms to 5 s, before the
// task gives up (a full disk must not spin the CPU).
inline constexpr int OC_APPEND_TRIES = 20;

inline constexpr const char* OC_SELECT_FORMULA =
    "(($KESTRELOCHState=0)|(!@IsAvailable($KESTRELOCHState)))";
inline constexpr const char* OC_LEFTOVER_FORMULA = "(WQMsgStatus = 14)";
inline constexpr const char* OC_ITEM_STATE = "$KESTRELOCHState";
inline constexpr const char* OC_ITEM_COPIES = "OCHQueueMsgCopies";

// --- Records ------------------------------------------------------------------------------------
struct OCContentSwitches {
  u32 mime;
  u16 encoding;   // 1 base64, 2 quoted-printable, 3 uuencode, 4 none
  u16 encapMode;  // 0 none, 1 both forms saving space, 2 encapsulation only, 3 both forms
  u32 fullConvert;
  u32 bothForms;
  u32 saveSpace;
  u32 textOnly;
  u32 convertParts;
  u32 partFlags[3];
};

// One envelope recipient as routed.
struct OCRoute {
  std::string noteAddress;  // the entry as the note's recipient list has it
  u32 serverFlag = 0;       // 0 Internet; 1 or 2 a server of the directory
  std::string rfc822;       // at most 256 characters
  std::string nextHop;      // at most 256 characters
  u16 recipientFlag = 0;    // the record value: 2 MX lookup, 3 direct connection
  std::string detail;       // failure detail for the non-delivery record
  QSTATUS routerStatus = 0;
};

struct OCUniqueMsg {
  WQMSG msg{};
  u32 hasQueueMsg = 0;
  u32 isClone = 0;          // its queue message is a clone of the first one's
  u32 uniqueIndex = 0;
  const char* queueMsgId = nullptr;
  std::string messageId;    // without the angle brackets
  OCRoute firstRecipient;
  u32 stateFlags = 0;
  u32 headerBytes = 0;      // of its own header stream
  u32 isBccCopy = 0;
  u16 bccIndex = 0;
  u16 firstRecipientIndex = 0;
  std::vector<u16> recipientIndexes;
  // Every recipient of the set while it has no queue message yet (a set cloned at the commit
  // gets all of them, not only its first).
  std::vector<OCRoute> pendingRoutes;
  OCUniqueMsg* next = nullptr;  // the one created before
};

struct OCHashEntry {
  std::string key;
  u16 data = 0;
  OCHashEntry* next = nullptr;
};
struct OCHashTable {
  std::vector<OCHashEntry*> buckets;
};

struct OCFailedRecipient {
  u16 reason;
  u16 index;
};

struct OCMsgState {
  QDBNoteId noteId = 0;
  QDBNote noteHandle = 0;
  u32 bodyBytes = 0;
  std::string noteOriginator;
  std::string envelopeFrom;
  std::vector<std::string> recipients;  // the list in use (a report's SMTPOriginator instead)
  std::vector<std::string> bccList;
  OCHashTable* bccHash = nullptr;
  u32 isReport = 0;
  u32 useReportOriginator = 0;
  std::vector<std::string> reportOriginator;
  u16 traceReport = 0;
  u16 deliveryReport = 0;
  u32 uniqueCount = 0;
  OCUniqueMsg* uniqueList = nullptr;
  OCUniqueMsg* uniqueCursor = nullptr;
  u32 hasBcc = 0;
  u32 maxTextPartLength = 0;
  std::vector<OCFailedRecipient> failed;
  std::vector<std::string> failedDetails;
  u16 ndrReason = 0;
  u32 halted = 0;
  QDBNoteIdentity oid{};
  char msgId[18] = {};
  char smtpId[18] = {};
  u32 mimeStored = 0;
  std::vector<std::string> smimeNames;
  OCUniqueMsg* sharedInternet = nullptr;  // recipients of server flag 0
  OCUniqueMsg* sharedServer = nullptr;    // recipients of server flag 1 or 2
  std::string fromDomain;                 // the originating domain; empty when none
  u32 hasFromDomain = 0;
  u32 released = 0;                       // queue messages released by the stamp
  i32 macOption = 0;                      // SMTPMacAttachConvertOption for this note
};

// A note converted in this batch: its queue messages, saved and not released yet, and the
// open smtp.box note with its state and copy count set, stored by the release. Messages not
// saved yet (a note's only one, or the clones of its first) wait finished in memory until the
// release saves the batch's in one transaction; their ids then join queueMsgs.
struct OCConvertedNote {
  QDBNoteId noteId = 0;
  std::vector<QDBNoteId> queueMsgs;
  std::vector<WQMSG> unsaved;
  QDBNote note = 0;
};

struct OCFormsCache;  // mta/och/mime/ocforms.h

struct OCTaskState {
  i32 ctx = -1;
  OCFormsCache* forms = nullptr;  // the forms database and its cache, from start-up to shut-down
  char versionText[256] = {};
  MTACFDATA* config = nullptr;  // the task's copy, refreshed by every load
  u32 engineOptions = 0;
  // Plain text bodies that the renderer would lay out as they stand are laid out without it
  // (OCPlainBodyPart); false sends every body through the renderer (the tests compare both).
  bool plainRoad = true;
  u16 lineLength = 75;
  u32 cvsFailureLimit = 3;
  OCContentSwitches switches{};
  i32 configuredMacOption = 0;  // as the configuration gives it, restored for every note
  char mailDomain[33] = {};
  char serverName[256] = {};
  u32 msgSize = 0;
  // smtp.box
  QDBDatabase smtpBox = 0;
  std::vector<QDBNoteId> pending;  // the ids of the last scan
  TIMEDATE boxModified{};  // the database's change counter at the last scan
  u32 boxScanned = 0;       // a scan has been made since the start
  // The last id of a scan that left matching notes beyond its list: the next scan goes on after
  // it, so the notes before are not read again; 0 after a scan that reached the end.
  QDBNoteId scanAfter = 0;
  // outbound queue
  WQQUEUE queue{};
  u32 queueOpen = 0;
  u32 leftoverScanNeeded = 0;
  std::vector<OCConvertedNote> converted;  // the batch OCReleaseConvertedMsgs releases
  u32 convertedBytes = 0;                  // what the batch's open notes hold
  // services
  RTRouter router = RT_NONE;
  QDBDatabase directory = 0;
  u32 asStarted = 0;
  MTSTABLES tables{};
  u32 tablesOpen = 0;
  u32 cvsSession = 0;
  // The engine settings OCSetCVSConfig made, and the engine's settings number after it: while
  // both are the same, the next note finds the settings as they must be.
  struct OCCVSApplied {
    bool valid = false;
    u32 session = 0;
    u32 generation = 0;
    u32 maxTextPartLength = 0;
    u16 lineLength = 0;
    i32 exportJpeg = 0;
    const MTAI18NSESSION* i18n = nullptr;
    char workPath[257] = {};
  } cvsApplied;
  u32 cvsOpen = 0;
  u32 budgetArmed = 0;
  u32 budgetLeft = 0;
  MTAI18NSESSION* i18n = nullptr;
  u32 i18nOff = 0;
  OCMsgState msg;
  std::string headerBuffs[3];
  u32 headersOpen = 0;
  u32 batchCount = 0;
  u32 batchSize = 5;
  // The per-note ini switches, read at the start of every pass.
  i32 suppressUserSwitches = 0;  // SMTP_SUPPRESS_USER_SWITCHES
  i32 rejectSmtpOriginated = 0;  // SMTP_OCH_REJECT_SMTP_ORIGINATED_MESSAGES
  i32 exportJpeg = 0;            // SMTP_EXPORT_JPEG
  i32 debugTimer = 0;            // KESTREL_OCH_DEBUG_TIMER
};

// --- 7.101 the task --------------------------------------------------------------------------
// The task's main routine (the process entry hands it the command line).
QSTATUS OCMain(const char* cmdline);
QSTATUS OCStartup(OCTaskState* ts);
QSTATUS OCShutdown(OCTaskState* ts);
QSTATUS OCLoadMTAConfig(OCTaskState* ts, int mode);
QSTATUS OCInterpretConfig(OCTaskState* ts);
void OCSetContentSwitches(OCTaskState* ts, i32 content, i32 encoding);
void OCDeriveContentSwitches(OCTaskState* ts, i32 content, i32 encoding);
QSTATUS OCMakeCFQuillonDomainsLower(OCTaskState* ts);
// 14165 (and the note marked halted) when the task must quit.
QSTATUS OCMTAStatusUpdate(OCTaskState* ts);
// Reads an ini number (0 when absent or not a number).
i32 OCIniNumber(const char* name);
// Reads the per-note ini switches (once a pass: they are looked up for every note).
void OCReadNoteSettings(OCTaskState* ts);

// --- 7.108 memory, hash tables, items ---------------------------------------------------------
// A new task state (zeroed, its configuration copy allocated) held as the context's user data.
QSTATUS OCMemInit(i32 ctx, OCTaskState** ts);
QSTATUS OCMemTerm(OCTaskState* ts);
// size bytes of the task's accounted memory under `tag`; while memory is short it waits in
// 500 ms steps (logging 14164 every minute) until there is some, or returns null (the note
// marked halted) when the task must quit.
void* OCMemAlloc(OCTaskState* ts, u16 tag, u32 size);
QSTATUS OCMemFree(OCTaskState* ts, void* block);
u32 OCDefaultHash(const char* key, u32 length, u32 buckets);
QSTATUS OCCreateHashTable(u32 count, OCHashTable** table);
QSTATUS OCDestroyHashTable(OCHashTable* table);
QSTATUS OCAddHashTable(OCHashTable* table, const std::string& key, u16 data);
// The data of the entry added last under the key, or false.
bool OCQueryHashTable(const OCHashTable* table, const std::string& key, u16* data);
QSTATUS OCClearHashTable(OCHashTable* table);
bool OCNoteItemPresent(OCTaskState* ts, const char* name);
// The first entry of a text or text-list item, cut to size; empty when absent.
std::string OCGetItemText(OCTaskState* ts, const char* name, std::size_t size);
QSTATUS OCNoteNumberItemUpdate(OCTaskState* ts, const char* name, double value);
// The entries of a text list (a text counts as a list of one). ERR_NO_SUCH_ITEM when absent,
// ERR_OC_ITEM_TYPE | OC_MSG_FAILURE for another type.
QSTATUS OCReadTextList(QDBNote note, const char* name, std::vector<std::string>* entries);

// --- 7.109 logging, tracking, notice, databases ----------------------------------------------
QSTATUS OCLogMsgCnvSuccess(OCTaskState* ts);
QSTATUS OCLogMsgCnvFailure(OCTaskState* ts);
QSTATUS OCLogRecipientError(OCTaskState* ts, const char* address, u16 flag, const char* reason);
void OCLogStartTimer(u32* ticks);
void OCLogTimeDiff(OCTaskState* ts, u32 start, const char* label);
QSTATUS OCTrackUniqueMsg(OCTaskState* ts, const OCUniqueMsg* u);
void OCInitCnvMsgsPendingBatch(OCTaskState* ts, u32 found);
QSTATUS OCIPCIssueCnvMsgsPending(OCTaskState* ts, bool final_notice);
struct OCDbCreateParams {
  std::string templateDir, templateName, dbDir, dbName, title, admins;
  u16 dbClass = QDB_DBCLASS_ORDINARY;
  u32 createOption = 0;
};
QSTATUS OCCreateDbFromTemplate(OCTaskState* ts, const OCDbCreateParams& p, QDBDatabase* retdb);
std::string OCBuildPathName(const std::string& dir, const std::string& name);
// The first OC_SCAN_MAX documents after note id `after` (0: all) that the formula selects.
// The search ends at the first match past the list: *found is the matches seen, so more than
// ids->size() means more notes are waiting.
QSTATUS OCSearchQDB(QDBDatabase db, const char* formula, std::vector<QDBNoteId>* ids,
                   u32* found, QDBNoteId after = 0);
QSTATUS OCLogFileSystemError(OCTaskState* ts, const char* name, unsigned long error);
// Makes the note a new note of db (a new originator id, no note id).
QSTATUS CHAssignNoteToDb(QDBNote note, QDBDatabase db);
// The temporary database of an encapsulated note: created with class 0xFF0D, else 0xFF0A,
// titled "Encapsulated Note <path>", with the note `make` puts into it (and `extra` changes),
// stored and closed. A failed attempt leaves no file behind.
using OCEncapMakeNote = QSTATUS (*)(QDBDatabase db, void* value, QDBNote* retnote);
using OCEncapExtra = QSTATUS (*)(void* value, QDBDatabase db, QDBNote note);
QSTATUS OCEncapCreateDb(const std::string& path, OCEncapMakeNote make, void* value,
                       OCEncapExtra extra, void* extra_value);

// --- 7.102 smtp.box and the driver -------------------------------------------------------------
QSTATUS OCInitSMTPBOX(OCTaskState* ts);
QSTATUS OCCreateSMTPBOX(OCTaskState* ts);
QSTATUS OCFreeSMTPBOX(OCTaskState* ts);
QSTATUS OCProcessPendingMsgs(OCTaskState* ts);
QSTATUS OCScanSMTPBOXForPendingMsgs(OCTaskState* ts);
QSTATUS OCConvertMsgs(OCTaskState* ts);
QSTATUS OCOpenMsg(OCTaskState* ts);
QSTATUS OCCloseMsg(OCTaskState* ts);
QSTATUS OCSetSMTPBOXMsgState(OCTaskState* ts, u32 state);
QSTATUS OCSetSMTPBOXMsgCopyCount(OCTaskState* ts);
// Releases the batch of converted notes (see the head of this file); the batch is empty after.
QSTATUS OCReleaseConvertedMsgs(OCTaskState* ts);

// --- 7.103 the pipeline ------------------------------------------------------------------------
QSTATUS OCConvertMsg(OCTaskState* ts);
void OCClearMsgState(OCTaskState* ts);
QSTATUS OCInitMsgConversion(OCTaskState* ts);
QSTATUS OCTermMsgConversion(OCTaskState* ts);
void OCInitMsgMIME(OCTaskState* ts);
QSTATUS OCReadMsgSwitches(OCTaskState* ts);
QSTATUS OCReadMsgFlags(OCTaskState* ts);
QSTATUS OCSetupForQuillonNDR(OCTaskState* ts);
QSTATUS OCValidateEncryption(OCTaskState* ts);

// --- 7.104 envelope and unique messages --------------------------------------------------------
QSTATUS OCConvEnvelope(OCTaskState* ts);
QSTATUS OCConvEnvRecipientList(OCTaskState* ts);
QSTATUS OCLoadRecipientToMsg(OCTaskState* ts, const OCRoute& r, u16 index, bool isBcc,
                            u16 bccIndex);
QSTATUS OCHashBCCList(OCTaskState* ts);
// The key of a Bcc entry: cut before its second '@' outside double quotes.
std::string OCBccKey(const std::string& entry);
QSTATUS OCClearBCCHashTable(OCTaskState* ts);
QSTATUS OCConvEnvFrom(OCTaskState* ts);
QSTATUS OCCreateUniqueMsg(OCTaskState* ts, const OCRoute& r, OCUniqueMsg** out);
QSTATUS OCFreeUniqueMsgs(OCTaskState* ts);
// first: from the head; else after the one returned last. Only those with a queue message.
OCUniqueMsg* OCScanUniqueMsgList(OCTaskState* ts, bool first);
QSTATUS OCValidateSMTPOrigin(OCTaskState* ts);
QSTATUS OCValidateGlobalDomainRestrictions(OCTaskState* ts);
bool OCCheckFromDomainPath(OCTaskState* ts, const std::string& path);

// --- 7.105 queue writing -----------------------------------------------------------------------
QSTATUS OCInitWQ(OCTaskState* ts);
QSTATUS OCFreeWQ(OCTaskState* ts);
QSTATUS OCWriteUniqueMsgInfoToWQ(OCTaskState* ts, OCUniqueMsg* u);
QSTATUS OCWQOutbAppendSMTPBodyHeader(OCTaskState* ts, OCUniqueMsg* u, const void* text,
                                    u32 length);
QSTATUS OCWQOutbAppendSMTPBody(OCTaskState* ts, OCUniqueMsg* u, const void* text, u32 length);
// Counts the bytes appended to u (body: the shared body). The limit compares the body plus
// the one header of a queue message with SMTPMaxOutbMsgSize: each queue message carries the
// body once.
QSTATUS OCSTATIncMsgSize(OCTaskState* ts, OCUniqueMsg* u, u32 length, bool body);
// With commit, saves every queue message of the note at status 14 without waiting for the
// disk and adds the note to the batch (m.released = its queue messages); else discards them.
QSTATUS OCUpdateUniqueMsgs(OCTaskState* ts, bool commit, bool nonAscii);
QSTATUS OCSaveBaseUniqueMsg(OCTaskState* ts, OCUniqueMsg* b);
QSTATUS OCCloneUniqueMsgs(OCTaskState* ts, OCUniqueMsg* u, OCUniqueMsg* b);
QSTATUS OCDeleteWQStreamAttachment(WQMSG* msg, const char* name);
// The messages at status 14: the copies of a note in state 4 (all of them there, as its copy
// count says) are released, every other one is deleted.
QSTATUS OCScanWQForBCCLeftMsgs(OCTaskState* ts);

// --- 7.106 non-delivery records ----------------------------------------------------------------
void OCInitNDRHandling(OCTaskState* ts);
void OCSetNDRReason(OCTaskState* ts, u16 reason);
QSTATUS OCNDRRecipient(OCTaskState* ts, u16 index, u16 reason, const std::string& detail);
QSTATUS OCIssueNDR(OCTaskState* ts);
void OCTermNDRHandling(OCTaskState* ts);

// --- 7.121 engine, tables, address glue -------------------------------------------------------
QSTATUS OCInitCVSSession(OCTaskState* ts);
QSTATUS OCFreeCVSSession(OCTaskState* ts);
QSTATUS OCSetCVSConfig(OCTaskState* ts);
QSTATUS OCMapCVSError(OCTaskState* ts, u32 code);
QSTATUS OCInitMTS(OCTaskState* ts);
QSTATUS OCFreeMTS(OCTaskState* ts);
QSTATUS OCInitAS(OCTaskState* ts);
QSTATUS OCFreeAS(OCTaskState* ts);
QSTATUS OCInitPerMsgAddressHandling(OCTaskState* ts);
void OCTermPerMsgAddressHandling(OCTaskState* ts);
QSTATUS OCConvertRecipientAddress(OCTaskState* ts, OCRoute* r);
QSTATUS OCFixupOriginatorAddress(OCTaskState* ts, const std::string& address, std::string* out);
QSTATUS OCFixupOriginatorHeaderAddress(OCTaskState* ts, const std::string& address,
                                      std::string* out);
QSTATUS OCConvertHeaderAddress(OCTaskState* ts, const std::string& address, std::string* out);
QSTATUS OCMapASError(QSTATUS code);

// --- 7.125 language glue -------------------------------------------------------------------------
QSTATUS OCINITi18n(OCTaskState* ts);
QSTATUS OCTERMi18n(OCTaskState* ts);
QSTATUS OCi18nConfig(OCTaskState* ts);
// One header text encoded (Q/B encoded words, folded at 75 with CRLF TAB) from `column` on.
QSTATUS OCi18nConvertHeader(OCTaskState* ts, bool whole, i32 column, const std::string& text,
                           std::string* out);
// A file name for a header parameter: encoded whole from column 0 (the caller still escapes
// quotes and backslashes of the parameter).
QSTATUS OCi18nConvertFileNameHeader(OCTaskState* ts, const std::string& name, std::string* out);
// A file name for a uuencode "begin" line: control characters removed, translated into the
// default charset.
QSTATUS OCi18nUUENCODEFileName(OCTaskState* ts, const std::string& name, std::string* out);
// "0", "no", "disable", "vylqfipnkeoz" (any case) switch language support off.
bool OCI18nDisabledBy(const char* value);

// --- 7.123 headers ---------------------------------------------------------------------------------
QSTATUS OCConvertHeaders(OCTaskState* ts);
QSTATUS OCCommitHeadersToUniqueMsg(OCTaskState* ts, OCUniqueMsg* u);
QSTATUS OCAppendReceivedHeader(OCTaskState* ts, OCUniqueMsg* u);
void OCMakeMessageIDStr(OCTaskState* ts, OCUniqueMsg* u);
QSTATUS OCConvertTIMEDATEtoRFCStr(const TIMEDATE* time, std::string* out);
QSTATUS OCWriteHeaderBuffsToUMsg(OCTaskState* ts, OCUniqueMsg* u);
void OCFreeHeaderBuffs(OCTaskState* ts);
// A header text with every CR, LF and NUL (and the TAB a fold leaves) made one blank, runs of
// blanks left as they are.
std::string OCUnfoldHeaderText(const std::string& text);

// --- Body ------------------------------------------------------------------------------------------
// The one place the body of a note is converted: writes the note's body into `target`, the first
// queue message of the note, through OCWQOutbAppendSMTPBody (its WQBody stream; the clones copy
// it). With MIME the stream begins with the message's MIME header. Status as the pipeline's.
QSTATUS OCConvertBody(OCTaskState* ts, QDBNote note, OCUniqueMsg* target);
// The body rendered as QMCS text, each line ended by CRLF (empty when the note has no body).
// Stands in for the engine's renderer until it lands: the Body item's text through the
// rich-text reader.
QSTATUS OCRenderBodyText(OCTaskState* ts, QDBNote note, std::string* text);
// The forms database and its cache (mta/och/mime/ocforms.h), opened at start-up.
QSTATUS OCInitFormsRendering(OCTaskState* ts);
QSTATUS OCTermFormsRendering(OCTaskState* ts);
