// inxlat, the inbound converter: takes the messages inworker safe-stored in the inbound work
// queue, routes every envelope recipient (local, relay or refused), moves relay recipients to
// the outbound queue within the hop limit, converts the RFC 822 header into items of a mail
// note in mail.box (one note per storage group, split when the recipients pass the summary
// budget), converts the body, and gives the queue message its final status (8, 9, 10, or 6
// for another try).
//
// Settings (quillon.ini), read at the start of every batch of messages (ICH_BATCH at most)
// unless said otherwise:
//    KESTREL_MAXHOPS=30              Received headers a message may carry; more: 14222, no note
//                                    and no relay. 0 or absent: 30
//    KESTREL_IBMAX_MSG_SIZE=0        largest message in kilobytes (x 1000 bytes); 0: no limit
//    KESTREL_IBIGNORE_RESENT=0       nonzero: the Resent- headers are converted (and win)
//    KESTREL_STRIPADDRESS=0          nonzero: addresses are routed in their route-address form
//    KESTREL_REJECT_RELAYS=0         nonzero: no recipient is relayed (14218), whatever the
//                                    client; otherwise only those inworker took from a client
//                                    of KESTREL_RELAY_NETWORKS (mta/ich/ich_route.h)
//    KESTREL_CONVERT_ORIGINATOR=0    nonzero: the From item holds the routed platform name
//    KESTREL_IMPLICIT_BCC=0          nonzero: a note's own recipients that no To, Cc or Bcc
//                                    names are listed in its BlindCopyTo (never those of other
//                                    notes); KESTREL_NO_IMPLICIT_BCC nonzero switches it off
//    KESTREL_NO_IMPLICIT_BCC=0
//    KESTREL_INLINE_TEXT_ATTACHMENTS=0, KESTREL_IB_TEXT_ALIGNMENT=0  (body conversion)
//    SMTP_ENABLE_MAC=                "0": Macintosh formats off (body conversion)
//    KESTREL_AVOID_SLASH_PROBLEM=    set: only "\" and ":" cut the path of a part's name
//    KESTREL_DECAPSULATE_PEERS=      addresses of the peers whose encapsulated notes are taken
//                                    out of their messages; none: attached as files
//    KESTREL_DECAPSULATE_MAXKB=65536 largest encapsulated database opened
//                                    (all four: mta/ich/mime/icmime.h)
// Read at start-up:
//    KESTREL_TRACK_IBLEAKS=0         nonzero: blocks still allocated at shut-down are written
//                                    to "inxlat.dmp" in the data directory (mode 0600)
//    SMTP_ENABLE_I18N=               "0", "no", "disable" or "vylqfipnkeoz": language support
//                                    off (texts are US-ASCII)
//    KESTREL_INBOUND_LINE_LENGTH=0   line length of converted text; 0: 75
//    SMTP_TEXTATTACHMENT=            obsolete: only logged
// From the configuration record: SMTPWork, SMTPFullHostDomain, SMTP822HeaderOption,
// SMTPReturnReceipts, SMTPRetryAttempts, SMTPTypeface, SMTPPointSize, the administrators.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "address/mts.h"
#include "mta/ich/ich_pool.h"
#include "mta/ich/ich_route.h"
#include "mta/ich/ich_scan.h"
#include "mta/runtime/mtaglob.h"
#include "mta/runtime/smtpcfg.h"
#include "mta/wq/wq.h"
#include "platform/db/db.h"
#include "platform/time/qtime.h"

struct ICMIMECONFIG;

struct MTAI18NSESSION;
using i64 = std::int64_t;

// Statuses.
inline constexpr QSTATUS ICH_END_OF_DATA = 14211;  // no text; counts as success
inline constexpr QSTATUS ICH_ERR_RELAY = 14218;    // "This MTA does not accept relays."
inline constexpr QSTATUS ICH_ERR_HEADER = 14219;   // "Error converting header field"
inline constexpr QSTATUS ICH_ERR_CLOSE_FILE = 14220;
inline constexpr QSTATUS ICH_ERR_CLOSE_DOC = 14221;
inline constexpr QSTATUS ICH_ERR_HOPS = 14222;     // "Message has exceeded maximum hop count"
inline constexpr QSTATUS ICH_ERR_SYNTAX = 14227;   // "Address syntax error"
inline constexpr QSTATUS ICH_MSG_CHECKING = 14228; // "Checking for messages"
inline constexpr QSTATUS ICH_MSG_ADDR_SYNTAX = 14229;  // "Address has syntax error: %s"
inline constexpr QSTATUS ICH_ERR_TEMPFILE = 14253;
inline constexpr QSTATUS ICH_ERR_TOO_LARGE = 14257;
inline constexpr QSTATUS ICH_ERR_NO_MEMORY = 29509;  // 13125 with the try-again bit
inline constexpr QSTATUS ICH_RETRY = 0x4000;
inline constexpr QSTATUS ICH_CODE_MASK = 0x3FFF;

inline constexpr u32 ICH_TRACE_FLAGS = 0x10000001;
inline constexpr u32 ICH_BATCH = 100;
inline constexpr u32 ICH_SUMMARY_LIMIT = 0x3000;  // 12,288 bytes of summary items
inline constexpr u32 ICH_DEFAULT_MAXHOPS = 30;
inline constexpr u32 ICH_BLOCK_SIZE = 64512;       // bytes read from the body at a time
inline constexpr u32 ICH_LINE_MAX = 32768;         // a longer header reaches its handler in pieces
inline constexpr u32 ICH_CHUNK_BYTES = 15360;      // rich text made from one chunk at most
inline constexpr u32 ICH_CHUNK_LINES = 900;
inline constexpr u32 ICH_FROM_MAX = 4095;
inline constexpr u16 ICH_NO_PENDING = 0xFFFF;

// ---- Recipient lists ----------------------------------------------------------------------
struct ICRECIP {
  ICRECIP* next;
  char* name;     // the platform name delivered to (or the RFC 822 address)
  char* name822;  // the RFC 822 address routed from; null for header entries
  u16 pending;    // the queue recipient, ICH_NO_PENDING for header entries
  u16 record;     // its recipient record
};
struct ICRECIPLIST {
  ICRECIP* first = nullptr;
  ICRECIP* pRecipTail = nullptr;
  u32 total = 0;
  u32 longest = 0;
  u32 count = 0;
};
struct ICRECIPDESC {
  u16 group = 0;
  QDBNote note = QDB_NONE;
  ICRECIPLIST list;
};

// Header recipient lists.
enum ICHDRLIST { HL_TO, HL_CC, HL_BCC, HL_REPLYTO, HL_RECEIPT, HL_APPTO, HL_RTO, HL_RCC, HL_RBCC,
                 HL_RREPLYTO, HL_COUNT };

struct ICDATE {
  u32 valid = 0;
  TIMEDATE time{};
};

// The per-message state.
struct ICMSGSTATE {
  WQQUEUE* queue = nullptr;
  WQMSGLIST* list = nullptr;
  WQMSG* msg = nullptr;
  QDBDatabase mail_file = QDB_NONE;
  QDBNote note = QDB_NONE;  // the current note
  u16 index = 0;
  u16 count = 0;
  u16 recipient_count = 0;
  u32 alignment = 0;
  u32 max_size_kb = 0;
  i64 summary_total = 0;
  i64 header_recip_count = 0;
  i64 summary_budget = 0;
  u32 split = 0;
  u32 truncate = 0;
  u32 mac_support = 1;
  u32 group_present[3] = {};
  u32 keep_text_attachments = 1;
  u32 resent_ignored = 1;
  u32 strip = 0;
  u32 implicit_bcc = 0;
  u32 reject_relays = 0;
  u32 convert_originator = 0;
  char* env_from = nullptr;
  char* hdr_from = nullptr;
  char* hdr_afrom = nullptr;
  char* hdr_rfrom = nullptr;
  u32 originator_invalid = 0;
  u32 recipients_dropped = 0;
  ICPOOL pools[4];  // list, text, scratch, MIME
  ICRECIPDESC groups[3];
  ICRECIPLIST hdr[HL_COUNT];
  ICDATE date, posted_date, resent_date;
  char* subject = nullptr;
  char* message_id = nullptr;
  char* queue_id = nullptr;
  ICRECIPLIST relays;
  u32 local_count = 0;
  u32 relay_count = 0;
  // The relay copy made for this message, held (status 14) until the message is booked.
  QDBNoteId relay_copy = 0;
  u32 hop_count = 0;
  u32 max_hops = ICH_DEFAULT_MAXHOPS;
  u32 headers_read = 0;   // the header pass reached the empty line
  u32 body_start = 0;     // stream position of the body
  u32 header_length = 0;  // bytes of the header section
  u16 current_group = 0;
  u32 budget_done = 0;    // the header lists that will not be written are out of the total
  // The queue notes this run has tried: a message left waiting (it cannot be opened, or is
  // to be tried again later) is not taken again in the same run, so every run ends.
  std::unordered_set<QDBNoteId> tried;
  void* mime = nullptr;   // the body conversion's state (mta/ich/mime): ICEndBodyConversion
  // The body conversion's quillon.ini settings, read with the other switches for each list of
  // messages (ICReadBodySettings); none: read for the message.
  std::shared_ptr<ICMIMECONFIG> body_settings;
  // What the message stored: the ICH_ITEM_NOTE_SOURCE values of its mail notes (also those
  // found stored before), and whether its relay copy was made now.
  u32 notes_written = 0;
  std::vector<std::string> note_sources;
  bool relayed = false;
};

// The messages converted and not booked yet (ich_batch.cpp): finished (WQInbFinishMessage)
// and open, with what each of them stored.
struct ICBATCHENTRY {
  std::string queue_id;
  std::vector<std::string> note_sources;
  bool relayed = false;
  QDBNoteId relay_copy = 0;  // held until the message is booked
};
struct ICBATCH {
  std::vector<WQMSG> msgs;
  std::vector<ICBATCHENTRY> entries;
  bool mail_owed = false;  // mail.box has commits of the batch that are not synced yet
  bool outq_owed = false;  // the outbound queue has
  std::string tracking;    // the tracking records of a message's notes, written together
};
// The handles one list is converted with: the inbound queue it is read from, mail.box and
// the outbound queue it writes.
struct ICLANE {
  WQQUEUE* queue = nullptr;
  QDBDatabase mail_file = QDB_NONE;
  WQQUEUE outq{};
  bool outq_open = false;
};
// A converted list on its way to being booked (ich_batch.cpp): made durable and booked by a
// thread of its own, through the handles of its lane, while the next list converts on the
// other lane.
struct ICBOOKING {
  std::vector<WQMSG> msgs;
  std::vector<ICBATCHENTRY> entries;
  QDBDatabase mail_sync = QDB_NONE;  // mail.box, when it has commits of the list to sync
  WQQUEUE outq{};                    // the lane's outbound queue (hDB QDB_NONE: not open)
  bool outq_sync = false;            // with commits of the list to sync
  QSTATUS status = NOERROR;
  const char* failed_call = nullptr;  // traced by the converting thread
  std::atomic<bool> done{false};
  std::thread thread;
  ~ICBOOKING() {
    if (thread.joinable()) thread.join();  // never left running (ICWaitBooking settles it)
  }
};
inline ICPOOL* ListPool(ICMSGSTATE* m) { return &m->pools[0]; }
inline ICPOOL* TextPool(ICMSGSTATE* m) { return &m->pools[1]; }
inline ICPOOL* ScratchPool(ICMSGSTATE* m) { return &m->pools[2]; }

// The task's state.
struct ICHSTATE {
  i32 ctx = NULLTASKCONTEXT;
  MTACFDATA* cf = nullptr;  // the task's copy of the configuration record
  ASROUTECTX route;
  ASINBROUTEMEMO route_memo;  // route.memo once started: the current message's routes
  QDBDatabase directory = QDB_NONE;
  char mail_domain[MTACF_DOMAIN_TEXT] = {};
  char server_name[257] = {};
  MTSTABLES* mts = nullptr;        // the MTA tables (file kinds, charsets)
  MTAI18NSESSION* i18n = nullptr;  // null: language support off
  u32 i18n_disabled = 0;
  u16 line_length = 75;
  u32 cvs_session = 0;
  u32 cvs_open = 0;
  u32 cvs_flags = 0;  // conversion flags of the next chunk
  u32 leak_tracking = 0;
  // The inbound messages whose relay copy is in the outbound queue (ICH_ITEM_RELAY_SOURCE),
  // read from it once, at this process's first relay (ich_relay.cpp).
  std::set<std::string> handed_on;
  bool handed_on_read = false;
  // The outbound queue, open from the run's first relay to its end.
  WQQUEUE outq{};
  bool outq_open = false;
  ICBATCH batch;
  // The lists of a run take turns on two lanes of handles: h->m.queue, h->m.mail_file and
  // h->outq are the converting list's, spare_lane the other's (its mail.box and outbound
  // queue opened when a run has a second list and closed at the run's end; its inbound queue
  // handle, spare_inbound, kept until shut-down).
  ICLANE spare_lane;
  // The lanes' mail.box handles, kept from a run's end to the next run: closing the last
  // handle of a file copies its whole WAL into it and syncs both, once per run.
  QDBDatabase kept_mail[2] = {QDB_NONE, QDB_NONE};
  WQQUEUE spare_inbound{};
  bool spare_inbound_open = false;
  std::unique_ptr<ICBOOKING> booking;  // the list booked meanwhile, if any
  bool booking_failed = false;         // a booking of this run failed: the run ends
  // ICH_ITEM_NOTE_SOURCE values of mail notes stored for messages that are still waiting:
  // their next conversion stores them no more.
  std::unordered_set<std::string> stored_before;
  // The run marker (ICH_RUN_MARKER): found at start-up, the last inxlat of the data directory
  // did not shut down, and the first run looks in mail.box for what it stored.
  std::string run_marker;
  bool recover = false;
  bool relay_copies_resolved = false;  // ICResolveRelayCopies ran in this process
  // The body conversion's state, kept from message to message with its buffers (m.mime points
  // to it while a message is converted; ICEndBodyConversion resets it).
  std::shared_ptr<void> mime_kept;
  ICMSGSTATE m;
};

// ---- Task (ich_task.cpp) ------------------------------------------------------------------
QSTATUS ICMain(const char* cmdline);
// Start-up and shut-down of everything but the task context; usable without a task (tests):
// ctx may be NULLTASKCONTEXT, cf the configuration to use.
QSTATUS ICStartup(ICHSTATE* h, i32 ctx, const MTACFDATA& cf);
QSTATUS ICInitGen(ICHSTATE* h);
QSTATUS ICOpenDummyFile(const ICHSTATE* h);
void ICShutdown(ICHSTATE* h);
// One conversion run: mail.box open, batches of the queue until none is left.
QSTATUS ICConvertQueuedMsgs(ICHSTATE* h, WQQUEUE* queue);

// ---- Batches (ich_batch.cpp) --------------------------------------------------------------
// Messages are booked in batches. Each message's mail notes and relay copy are committed
// without waiting for the disk, and its new status is kept in memory (ICBatchAdd); the batch
// end syncs mail.box and the outbound queue once each, and only then stores every status of
// the batch in one synced transaction. So no status is final before what the message stored
// is on the disk; a crash in between leaves the messages waiting, to be converted again, and
// that conversion stores no note (ICH_ITEM_NOTE_SOURCE) and no relay copy
// (ICH_ITEM_RELAY_SOURCE) a second time.
//
// The item of every mail note that names what it was made from: "<queue id>#<n>", the n-th
// note stored for that queue message (none when the message has no queue id).
inline constexpr const char* ICH_ITEM_NOTE_SOURCE = "ICHNoteSource";
// The file in the data directory that marks a running inxlat, removed at shut-down.
inline constexpr const char* ICH_RUN_MARKER = "inxlat.run";
// Takes the finished message h->m.msg (and what it stored) into the batch.
void ICBatchAdd(ICHSTATE* h);
// Writes the tracking records held for the message's notes (h->batch.tracking) in one write.
void ICWriteTracking(ICHSTATE* h);
// A message that cannot be booked: closed unsaved; what it stored is remembered.
void ICBatchForget(ICHSTATE* h);
// Ends the list's batch: waits for the booking of the list before (ICWaitBooking), then hands
// this one to a booking thread, which syncs mail.box and the outbound queue through the
// list's lane and only then stores the statuses, while the next list converts on the other
// lane (ICSwitchLane). Once a booking of the run has failed, the batch is not booked (its
// messages stay waiting, to be converted again by the next run) and the run ends. The status
// of the booking waited for.
QSTATUS ICEndBatch(ICHSTATE* h);
// Settles the booking in flight once it has finished: what it stored is forgotten or
// remembered, its relay copies handed on or dropped (ICFinishRelayCopies). ICPollBooking does
// not wait; ICWaitBooking does and returns its status (ERR_* of the first sync or store that
// failed: the messages then stay waiting, and this process stores nothing of theirs again),
// NOERROR when none is in flight.
void ICPollBooking(ICHSTATE* h);
QSTATUS ICWaitBooking(ICHSTATE* h);
// The next list of the run is taken on the other lane (its inbound queue handle opened once
// per process; one lane only when that cannot be opened). ICOpenLaneMail opens the lane's
// mail.box once a list is taken on it (the outbound queue is opened by the first relay).
void ICSwitchLane(ICHSTATE* h);
QSTATUS ICOpenLaneMail(ICHSTATE* h);
// At the run's end, once no booking is in flight: the lanes' outbound queue handles closed,
// their mail.box handles kept for the next run (ICTakeKeptMail) unless a booking failed;
// h->m.queue is queue again. ICCloseSpareInbound and ICCloseKeptMail at shut-down.
void ICCloseLanes(ICHSTATE* h, WQQUEUE* queue);
void ICCloseSpareInbound(ICHSTATE* h);
// A run's start: the mail.box handles kept by the run before become the lanes' own.
void ICTakeKeptMail(ICHSTATE* h);
void ICCloseKeptMail(ICHSTATE* h);
// The ICH_ITEM_NOTE_SOURCE values in mail.box of the queue's waiting messages, into
// h->stored_before (after a start that found the run marker).
QSTATUS ICFindStoredNotes(ICHSTATE* h, WQQUEUE* queue);
// Writes the run marker in the directory, naming this process, synced; h->recover when it was
// there already. ICUnmarkRun removes it when it still names this process.
void ICMarkRun(ICHSTATE* h, const std::string& directory);
void ICUnmarkRun(ICHSTATE* h);

// ---- Driver (ich_driver.cpp) --------------------------------------------------------------
QSTATUS ICConvertMsgs(ICHSTATE* h);
QSTATUS ICInitMsg(ICHSTATE* h);
QSTATUS ICConvertMsg(ICHSTATE* h);
QSTATUS ICTermMsg(ICHSTATE* h, QSTATUS status);
QSTATUS ICCheckMsgSize(ICHSTATE* h);
QSTATUS ICCreateMailMessage(ICHSTATE* h);
QSTATUS ICWriteMsg(ICHSTATE* h, QSTATUS status, const ICRECIPLIST* recipients);
void ICSaveOriginatorRoute(ICHSTATE* h);
void ICClearMsgState(ICHSTATE* h);
void ICReadMsgSwitches(ICMSGSTATE* m);

// ---- Envelope and relays (ich_envelope.cpp, ich_relay.cpp) --------------------------------
// The item of a relay copy in the outbound queue that names the inbound message it was made
// from (its queue id). An inxlat that dies after storing the copy and before booking the
// inbound message converted leaves the message to its successor, which converts it again:
// the item lets that one see that the relay recipients were handed on already.
//
// A relay copy is stored held (WQ_STATUS_BUILDING, taken by no task) and handed on (status 1)
// only once its inbound message is booked (ICEndBatch): a copy that could be sent, and purged
// once sent, before the booking would leave nothing to tell the next inxlat that the message
// went out already. The moves of a copy:
//   (none) -> 14 held        ICPutRelays: stored with its recipients and its source
//   14 -> 1 pending          ICEndBatch: the inbound message is booked
//   14 -> (deleted)          ICEndBatch, ICTermMsg: the booking failed (the message is
//                            converted again)
//   14 -> 1 or (deleted)     ICResolveRelayCopies, at the start of a conversion run of a new
//                            process: handed on when its source is booked (or gone), deleted
//                            when its source still waits for conversion
inline constexpr const char* ICH_ITEM_RELAY_SOURCE = "ICHRelaySource";
// Settles the relay copies an inxlat that died left held (see above); once per process.
void ICResolveRelayCopies(ICHSTATE* h, const WQQUEUE* inbound);
// Hands on the held relay copies of booked messages (booked true); otherwise the stored
// status of each message decides: handed on when it is booked after all, deleted when it
// still waits, left held for ICResolveRelayCopies when it cannot be read.
// outq: the handle of the outbound queue to use (null: h->outq when open, else one of its
// own).
void ICFinishRelayCopies(ICHSTATE* h, const std::vector<ICBATCHENTRY>& entries, bool booked,
                         const WQQUEUE* outq = nullptr);
QSTATUS ICConvertEnvelope(ICHSTATE* h);
QSTATUS ICConvEnvFrom(ICHSTATE* h);
QSTATUS ICConvEnvRecips(ICHSTATE* h);
void ICFailRecipient(ICHSTATE* h, u16 pending, QSTATUS code);
QSTATUS ICAddEnvRecip(ICMSGSTATE* m, ICRECIPLIST* list, const char* name, const char* name822,
                      u16 pending);
QSTATUS ICAddRecip(ICMSGSTATE* m, ICRECIPLIST* list, const char* name);
void ICTallyRecip(ICMSGSTATE* m, ICRECIPLIST* list, const char* name);
void ICClearRecipList(ICRECIPLIST* list);
ICRECIP* ICFindRecipInList(const ICRECIPLIST* list, const char* name);
QSTATUS ICPutEnvelope(ICHSTATE* h, const ICRECIPLIST* recipients);
QSTATUS ICPutRelays(ICHSTATE* h);

// ---- Split (ich_split.cpp) ----------------------------------------------------------------
void ICComputeSummaryBudget(ICMSGSTATE* m);
void ICSetSplitMode(ICMSGSTATE* m);
QSTATUS ICNoSplitMsg(ICHSTATE* h, const ICRECIPLIST* recipients);
QSTATUS ICSplitMsg(ICHSTATE* h);
// Cuts a list into sets whose name lengths add up to at most budget; a name longer than the
// budget gets a set of its own. Appended to *sets in order.
QSTATUS ICBuildRecipSets(ICMSGSTATE* m, const ICRECIPLIST* list, i64 budget,
                         ICRECIPLIST** sets, u32* count);
QSTATUS CHAssignNoteToDb(QDBNote note, QDBDatabase db);

// ---- Headers (ich_header.cpp, ich_date.cpp, ich_put.cpp, ich_hdrio.cpp) -----------------------
using ICHDRFN = QSTATUS (*)(ICHSTATE* h, const char* value);
struct ICHDRENTRY {
  const char* name;  // lower case with its colon
  ICHDRFN fn;
};
QSTATUS ICGetHeaders(ICHSTATE* h);
// Reads header lines from the body's read position up to the empty line, through the table.
QSTATUS ICGetHeaderLines(ICHSTATE* h, const ICHDRENTRY* table, int count);
// The index of the table entry for the line, or -1; *value points after the colon and blanks.
int ICFindHeader(const ICHDRENTRY* table, int count, const char* line, const char** value);
const ICHDRENTRY* ICHeaderTable(int* count);
const ICHDRENTRY* ICReceivedTable(int* count);

struct ICDATEPARTS {
  int year, month, day, hour, minute, second, hundredths, zone_minutes, flags;
};
inline constexpr int ICDATE_ZONE = 0x1;
inline constexpr int ICDATE_SECONDS = 0x2;
// 0 or -1. current_year sets the two-digit-year window.
int ICParseRFC822Date(const char* text, int current_year, ICDATEPARTS* out);
bool ICIsLeapYear(int year);
int ICDayOfWeek(int year, int month, int day);  // 1 Sunday .. 7, -1 for an impossible date
// The UTC time of a parsed date; false for an impossible one.
bool ICDateToTime(const ICDATEPARTS& parts, TIMEDATE* out);
// Converts a date header: *valid set, the time (the current time when invalid).
void ICCnvDate(ICHSTATE* h, const char* text, ICDATE* out);

QSTATUS ICPutHeaders(ICHSTATE* h, const ICRECIPLIST* recipients);
QSTATUS ICAddHeaderRecips(ICHSTATE* h, const char* item, const ICRECIPLIST* list);
const char* ICPickOriginator(const ICMSGSTATE* m);

// The header line reader over the WQBody stream: unfolded lines without CR LF; a line longer
// than ICH_LINE_MAX comes in pieces (*more set for all but the last). 14211 at the end.
struct ICHDRREADER {
  WQMSG* msg = nullptr;
  std::string block;  // bytes read and not yet taken
  std::size_t at = 0;
  bool eof = false;
  u32 consumed = 0;   // stream bytes taken since the start
};
QSTATUS ICReadHeaderLine(ICHDRREADER* r, std::string* line, bool* more);

// ---- Engine session, text and body (ich_cvs.cpp, ich_i18n.cpp, ich_body.cpp) ---------------
QSTATUS ICInitI18n(ICHSTATE* h);
void ICCloseI18n(ICHSTATE* h);
// RFC 2047 words of a header decoded into QMCS (the text itself when language support is off
// or decoding fails).
std::string ICDecodeHeaderText(ICHSTATE* h, const char* text);
// A file name from a Macintosh file (AppleSingle, AppleDouble, BinHex) into QMCS, read in the
// Macintosh set of the session's default charset. false (out untouched) when language support
// is off or the conversion fails.
bool ICConvertMacName(ICHSTATE* h, const std::string& name, std::string* out);
// The platform set of a text the engine is to convert, chosen by the language session from the
// part's declared charset (null: none), detection and the languages' default. Language
// support off: *set as the caller set it. A charset only a language's own converter reads
// makes a converted copy: *text and *length then describe it, *set is its set, and the caller
// frees *converted (else null) with MTAi18nFree after the conversion.
void ICDetectTextCharset(ICHSTATE* h, const char* declared, const char** text, std::size_t* length,
                         u16* set, void** converted);
// The MTA tables' file kind of an attachment's decoded contents (the file at path, or when
// path is null the length bytes at data), then the part's MIME type and subtype (either may be
// null), then the extension of name (may be null). MTS_ERR_* when nothing identifies it or no
// tables are loaded.
QSTATUS ICMTSMapFileId(ICHSTATE* h, const char* path, const char* data, u32 length, const char* name,
                       const char* type, const char* subtype, MTSFILEIDINFO* retinfo);
// Text (in the given charset, plain text with CR LF line ends) as rich-text items of the note,
// in chunks of at most 15,360 bytes and 900 lines, each cut before a CR LF that is dropped.
// description (may be null) goes into the first chunk's body-part header.
// format: the engine's part type, plain text (10) or enriched text (14).
QSTATUS ICCnvToRichText(ICHSTATE* h, QDBNote note, const char* text, std::size_t length,
                        const char* item, const char* charset, const char* description = nullptr,
                        u32 format = 10);
// One chunk converted by the engine into rich-text records (no type word).
QSTATUS ICTextToRichText(ICHSTATE* h, const char* text, std::size_t length, const char* charset,
                         const char* description, std::string* records, u32 format = 10);
// The same with the platform set of the chunk given.
QSTATUS ICTextToRichText(ICHSTATE* h, const char* text, std::size_t length, u16 set,
                         const char* description, std::string* records, u32 format = 10);
// The engine session: opened at start-up with the inbound settings, closed at shut-down.
QSTATUS ICInitCVSSession(ICHSTATE* h);
QSTATUS ICSetCVSText(ICHSTATE* h);
void ICFreeCVSSession(ICHSTATE* h);
// The body conversion of one note: reads the queue message's WQBody stream from the body's
// start and writes the note's Body items. This is the one place the body goes in.
QSTATUS ICConvertBody(ICHSTATE* h, WQMSG* msg, QDBNote note);
// Ends the body conversion's state of the message (temporary files, a decapsulated source).
void ICEndBodyConversion(ICHSTATE* h);
// Reads the body conversion's quillon.ini settings into m->body_settings (ICReadMsgSwitches).
void ICReadBodySettings(ICMSGSTATE* m);

// Log helpers (ich_task.cpp). ICShellCTX: the controller's context (none without a task).
i32 ICShellCTX(i32 ctx);
const char* ICTaskName(i32 ctx);
void ICLogText(const ICHSTATE* h, u16 level, const char* text);
void ICLogMsg(const ICHSTATE* h, u16 level, QSTATUS msgid, const char* arg = nullptr);
void ICTrace(const ICHSTATE* h, QSTATUS status, const char* what);
