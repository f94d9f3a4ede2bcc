// outdispatch, the outbound session controller: it indexes the outbound work queue by
// destination (the domain index of mta/osc/oscdomain.h), keeps a pool of at most
// SMTPMaxOutbTasks outworker processes started on demand, hands one due destination at a time
// to an idle one (slot record, QCMD_DISPATCH), merges the handlers' per-recipient results into
// the queue messages, serves the controller's transfer requests (one dial-up session at a
// time), passes its handlers' remote-pickup requests to indispatch, and notices handlers that
// died: their slot, busy count and domain are reclaimed and their messages retried.
//
// Settings (quillon.ini), besides the configuration record (`Domain`, `SMTPFullHostDomain`,
// `SMTPMaxOutbTasks` (read at start-up only), `KESTREL_ENABLE_DIALUP` and the dial-up
// connection records):
//   KESTREL_DEBUG_WQ  number, default 0: 1 dumps the domain index to the server log after
//                     every load ("<DEBUG>  Domain List Dump" ...) and logs each due choice.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mta/osc/oscdomain.h"
#include "mta/osc/oscslot.h"
#include "mta/pp/pp.h"
#include "mta/runtime/smtpcfg.h"
#include "mta/wq/wqtypes.h"
#include "platform/common/qtypes.h"
#include "platform/common/status.h"

inline constexpr u16 OSC_TASK_TYPE = 13137;
inline constexpr u32 OSC_TRACE_FLAGS = 0x10000008;  // trace component: outbound controller

// Dispatch states.
inline constexpr u16 OSC_DISPATCH_READY = 1;
inline constexpr u16 OSC_DISPATCH_ALL_BUSY = 2;

// Controller flags.
inline constexpr u32 OSC_FLAG_INDEX_BUILT = 0x1;
inline constexpr u32 OSC_FLAG_QUEUE_OPEN = 0x2;

inline constexpr u32 OSC_FIRST_WAIT_MS = 30000;
inline constexpr u32 OSC_WAIT_MS = 15000;
// The wait while a handler runs: its death is noticed within this time even when no message
// comes.
inline constexpr u32 OSC_BUSY_WAIT_MS = 1000;
inline constexpr u16 OSC_MSG_BUFFER = 256;
// The least time between two searches of the queue for new messages (each reads the summary
// of every message in it) while nothing announced new mail: the handlers' reports come much
// more often once the queue is long.
inline constexpr u32 OSC_SEARCH_INTERVAL_MS = 250;
// The longest time between two searches of the whole queue; the others look only at the
// notes after the last ones they found open (WQDOMAINLIST::SearchFrom).
inline constexpr u32 OSC_FULL_SEARCH_MS = 5000;
// Updates that load on while the last search listed more new messages than one update takes,
// handing out only the domain records that have OSC_EARLY_JOB_MESSAGES by then: a hundred
// messages shared by twenty destinations would otherwise go out five at a time, a session
// each. After that many updates every due record goes out.
inline constexpr u32 OSC_LOADS_PER_DISPATCH = 10;
// Messages a domain record needs to be handed out while the list is still being loaded: a busy
// destination's first hundred go to a handler at once, and the next ones start records for
// the other idle handlers, instead of every handler waiting for the whole list.
inline constexpr u32 OSC_EARLY_JOB_MESSAGES = 50;
// The longest the sync of merged results waits for the merges of the reports that come
// meanwhile, so that one sync covers them all.
inline constexpr u32 OSC_SYNC_DEFER_MS = 100;
inline constexpr i32 OSC_DEFAULT_LINGER = 30;
// The most handlers one controller keeps: the task table has no room for more.
inline constexpr u32 OSC_MAX_HANDLERS = 500;

// Index capacities.
inline constexpr u16 WQ_LOAD_CAPACITY = 100;    // messages loaded per update
inline constexpr u16 WQ_LIST_CAPACITY = 65406;   // new messages listed by one search
// Messages one domain record takes at the most; more mail for the destination starts a record
// of its own, which another handler can take at the same time.
inline constexpr u32 WQ_DREC_MAX_MESSAGES = 250;
inline constexpr u16 WQ_REQUEUE_CAPACITY = 65406;
inline constexpr u32 WQ_LOCKED_COMPACT_AT = 500;

// Messages of the string table.
inline constexpr QSTATUS OSC_MSG_STARTUP_COMPLETE = 13081;
inline constexpr QSTATUS OSC_MSG_SHUTTING_DOWN = 13083;
inline constexpr QSTATUS OSC_MSG_IDLE = 13089;
inline constexpr QSTATUS OSC_MSG_RELOADING = 13093;
inline constexpr QSTATUS OSC_MSG_SIGNALLING = 13101;
inline constexpr QSTATUS OSC_MSG_HANDLER_STARTED = 13102;
inline constexpr QSTATUS OSC_MSG_TELL_QUIT = 13109;
inline constexpr QSTATUS OSC_MSG_TELL_ALL_QUIT = 13111;
inline constexpr QSTATUS OSC_MSG_UNKNOWN_QCMD = 13115;
inline constexpr QSTATUS OSC_MSG_GSM_FAILURE = 13125;
inline constexpr QSTATUS OSC_MSG_START_FAILED = 13146;
inline constexpr QSTATUS OSC_MSG_NOTIFICATION = 13149;
inline constexpr QSTATUS OSC_MSG_FATAL_ERROR = 13150;
inline constexpr QSTATUS OSC_MSG_ZERO_HANDLERS = 13151;
inline constexpr QSTATUS OSC_MSG_SESSION_COMPLETED = 13153;
inline constexpr QSTATUS OSC_MSG_SESSION_FAILED = 13154;
inline constexpr QSTATUS OSC_MSG_ALL_BUSY = 13155;
inline constexpr QSTATUS OSC_MSG_SHUTDOWN_COMPLETE = 13173;

// The index of the outbound queue (one per controller; not shared).
struct WQDOMAINLIST {
  WQQUEUE hQueue = {};
  MEMID hBuckets = MEMID_NONE;  // WQ_DOMAIN_BUCKETS handles of the chain heads
  MEMID* Buckets = nullptr;     // this process's address of the bucket block
  i32 DomainCount = 0;           // domain records created (not read)
  DARRAY* LockedMsgTable = nullptr;  // WQLOCKEDMSG per held queue message
  // Message records made in each domain record (by its handle; set to 0 when a record is
  // made): a record that has WQ_DREC_MAX_MESSAGES is not extended any more.
  std::unordered_map<MEMID, u32> RecordMessages;
  // Messages listed by the last search and not loaded yet (from PendingNext on): the new ones
  // and those still being built (status 14), which the load passes over.
  std::vector<QDBNoteId> Pending;
  std::size_t PendingNext = 0;
  // A search looks at the notes after SearchFrom only: every note up to it was, at the last
  // search, neither new nor being built, or was loaded then. Notes are numbered in the order
  // of their commits, so a note made later lies after it; one that turns new again without
  // that (an operator's change of a finished message) is found by the full search that
  // FullSearch asks for (the controller sets it every OSC_FULL_SEARCH_MS).
  QDBNoteId SearchFrom = 0;
  bool FullSearch = true;
  bool SearchedFull = false;  // the last search looked at the whole queue
  // Of the last search's list: the lowest note that its load left open (being built, or a
  // new one that could not be loaded), and the highest note listed.
  QDBNoteId ListedOpen = 0;
  QDBNoteId ListedTop = 0;
  // An update whose list is used up searches the queue again only while this is set (the
  // controller clears it between searches that come too close); Searched tells that it did.
  bool SearchAllowed = true;
  bool Searched = false;
  // Merged results committed and not synced yet (WQOutbMakeMergesDurable).
  bool SyncOwed = false;
  // Domain records handed to a handler since their last merge: only they can hold finished
  // message records, so the merge looks at them alone instead of walking the whole index.
  std::unordered_set<MEMID> HandedOut;
  // Of those, the ones handed to an outworker: it keeps what its peers took itself (in its
  // journal, or in the queue when it has none), so the merge need not store that early.
  std::unordered_set<MEMID> SelfRecorded;
  // Domain records with fewer message records than this are not chosen (0: any due record).
  u32 LeastMessages = 0;
  // Message records of held domains whose transmitted recipients are stored already (record
  // handle and message id), so that each is stored once before its merge.
  std::unordered_set<std::uint64_t> StoredEarly;
  // Called by the merge once it has read and changed its messages, before it stores them
  // (tests: another writer's store at that moment); empty for none.
  std::function<void()> MergeStoreHook;
};

// The controller state, zero at start-up. The slot table and the slots are shared memory
// (handles only); the rest lives in this process.
struct OSCBLOCK {
  u32 flags = 0;  // OSC_FLAG_*
  u16 dispatch_state = 0;
  u16 busy_count = 0;  // handlers that were handed a job and have not reported
  SMTPPDDATA pd = {};
  u32 handlers = 0;  // N
  MEMID slot_table_handle = MEMID_NONE;
  MEMID* slot_table = nullptr;  // N slot handles
  std::vector<OSCSLOT*> slots;    // their addresses in this process
  // Per slot: the handler counted in busy_count (a job was put and not yet reported).
  std::vector<u8> slot_busy;
  // The handler of the slot may have journalled what its peers took since its journal was
  // last emptied (OSCEmptySentJournal).
  std::vector<u8> journal_dirty;
  // The context of each slot's handler as last found (checked before use).
  mutable std::vector<i32> handler_ctx;
  std::uint64_t full_reclaim_ms = 0;
  u32 pending_mail = 0;
  u16 cur_domain_length = 0;
  const char* cur_domain = nullptr;
  WQQUEUE queue = {};
  WQDOMAINLIST dlist = {};
  MEMID cur_drec_handle = MEMID_NONE;
  WQDREC* cur_drec = nullptr;
  // The transfer request of this pass (Transfer text) and what persists of it.
  char connection_name[OSC_NAME_SIZE] = {};
  char ras_entry[OSC_NAME_SIZE] = {};
  i32 linger = 0;
  char transfer_domain[OSC_DOMAIN_SIZE] = {};
  u32 dialup_enabled = 0;
  std::vector<MTACFCONNECTION> connections;
  u32 run_local_command = 0;
  u32 remote_pickup_allowed = 0;
  u32 dialup_pending = 0;
  u32 wait_ms = OSC_FIRST_WAIT_MS;
  u32 loads_held = 0;  // updates since the last dispatch that loaded without one
  u32 got_notification = 0;  // a QCMD_OUTB_PENDING came: the wait is OSC_WAIT_MS for good
  // The last search of the queue for new messages (monotonic ms), and a search put off
  // because it came sooner than OSC_SEARCH_INTERVAL_MS after it.
  std::uint64_t last_search_ms = 0;
  bool search_deferred = false;
  std::uint64_t full_search_ms = 0;  // the last search of the whole queue (monotonic ms)
  // A notice of new mail (QCMD_OUTB_PENDING) not yet followed by a search: a run of notices
  // that wait in the queue together is served by one search, after the last of them.
  bool search_owed = false;
  // When the earliest retry time in the index comes (monotonic ms; 0: none waits for its
  // time): a pass runs then, whatever else comes or does not.
  std::uint64_t retry_due_ms = 0;
  // When the merges not synced yet began to wait for their sync (monotonic ms; 0: none waits).
  std::uint64_t sync_owed_since_ms = 0;
  // Every refresh since the last sync merged what it found: the sync covers the jobs of the
  // handlers that have reported, and their journals may be emptied.
  bool merges_ok = true;
};

// ---- Task (osc_main.cpp, osc_startup.cpp) ---------------------------------------------------
// Task main, called by the task entry with the joined command line.
QSTATUS SMTPOSCThread(const char* cmdline);
// 0, or the status that failed the start-up.
QSTATUS OSCStartup(i32 ctx, OSCBLOCK* block);
// mode 1 synchronous (QCMD_SHUTDOWN), 0 asynchronous. Ends with the task's clean-up: the
// context must not be used after it.
QSTATUS OSCShutdown(i32 ctx, OSCBLOCK* block, int mode);
QSTATUS OSCHaltChildrenSync(i32 ctx);
QSTATUS OSCHaltChildrenAsync(i32 ctx);
// 1 with the context of the first handler in state 6, else 0 with -1.
int OSCDialupBusy(i32 ctx, OSCBLOCK* block, i32* handler);
// One message of the task queue. Returns true when the task must end (the shutdown has run);
// *refresh false when the pass goes back to the wait without a refresh (invalid sender).
bool OSCHandleMessage(OSCBLOCK* block, i32 ctx, i32 sender, u32 sequence, u32 command,
                      const char* data, u16 size, bool* refresh);
// After a message or a time-out: refresh the index and dispatch while mail is due.
void OSCRefreshAndDispatch(OSCBLOCK* block, i32 ctx);
// The sync of the merged results once it is due (OSC_SYNC_DEFER_MS after the first merge it
// covers), and the journals it lets go of; the loop calls it at every turn.
void OSCSyncMergesWhenDue(OSCBLOCK* block, i32 ctx);
// Clears the transfer-request fields of a pass.
void OSCClearTransferRequest(OSCBLOCK* block);
// A TRANSFER text (at most 256 bytes are read).
void OSCTransferRequest(OSCBLOCK* block, i32 ctx, const char* text, u16 size);

// Splits a TRANSFER text by position: fields separated by single blanks, an empty field kept
// as an empty position. Returns the number of fields (at most 5 are kept; the first is the
// keyword); each field is cut to its buffer.
struct OSCTRANSFERFIELDS {
  char keyword[16];
  char connection[OSC_NAME_SIZE];
  char domain[OSC_DOMAIN_SIZE];
  char ras_entry[OSC_NAME_SIZE];
  char linger[16];
};
int OSCParseTransferText(const char* text, OSCTRANSFERFIELDS* fields);
// A handler's QCMD_REMOTE_PICKUP: the DIALUP text to indispatch when the slot dialled and
// remote pickup is allowed.
void OSCRemotePickup(OSCBLOCK* block, i32 ctx, i32 sender);
// A handler's QCMD_XMIT_COMPLETE (completed true) or QCMD_XMIT_FAILED.
void OSCHandlerFinished(OSCBLOCK* block, i32 ctx, i32 sender, bool completed);

// ---- Dispatch (osc_dispatch.cpp, osc_config.cpp) -------------------------------------------
u16 OSCDispatchList(OSCBLOCK* block, i32 ctx);
u16 OSCStartHandler(i32 ctx, i32* handler, OSCBLOCK* block, u32 index);
QSTATUS OSCRefreshDomainList(OSCBLOCK* block, i32 ctx);
void OSCUpdateDomainList(OSCBLOCK* block, i32 ctx);
void OSCGetConfigData(OSCBLOCK* block, i32 ctx, int mode);
// The context of the running handler of slot `index`, NULLTASKCONTEXT when there is none.
i32 OSCHandlerCTX(i32 ctx, const OSCBLOCK* block, u32 index);
// The slot index of a handler context (by the number after "outworker" in its name), or -1.
i32 OSCSlotOfHandler(const OSCBLOCK* block, i32 handler);
// A handler of slot `index` reported (or was found dead): its busy count is freed once.
void OSCHandlerDone(OSCBLOCK* block, u32 index);
// Frees the slots of handlers whose process has ended: busy count, state, and the domain they
// held (released so that its messages are retried). Returns how many were freed.
u32 OSCReclaimHandlers(OSCBLOCK* block, i32 ctx);
// Frees the task slots of handlers left by an outdispatch that died before this one: slots
// named "outworker<n>" that no handler of this process holds and whose process has ended (one
// still running ends with its parent and is freed at a later call). Without this the new
// outdispatch can never start a handler of that name again. Returns how many were freed.
u32 OSCFreeStrayHandlers(i32 ctx);
// Releases a domain record a dead handler held: the message record it was in counts as
// attempted (Done), records it never reached are due again, and OSHLock is cleared.
void OSCReleaseAbandonedDomain(MEMID drec_handle);

// ---- Remote-LAN schedule (osc_sched.cpp) ----------------------------------------------------
void OSCScheduleBegin(i32 ctx, const char* connection);
void OSCScheduleRefused(i32 ctx, const char* connection);

// ---- Domain index (osc_wq*.cpp) ------------------------------------------------------------
QSTATUS WQOutbInitDomainList(const WQQUEUE* queue, WQDOMAINLIST* list);
QSTATUS WQOutbTermDomainList(WQDOMAINLIST* list);
// WQ_NEW_MESSAGES when some domain is due after the update, WQ_NO_NEW_MESSAGES when none is,
// or the failing step's status.
QSTATUS WQOutbUpdateDomainList(WQDOMAINLIST* list);
// 0 with the chosen domain record held (OSHLock 1), its handle, name and name length;
// WQ_NO_MORE_HANDLES with length 0 and a null name when no eligible domain is due.
QSTATUS WQOutbGetSafeMessageListHandle(OSCBLOCK* block, WQDOMAINLIST* list, MEMID* rethandle,
                                      const char** retdomain, u16* retlength);
// The jobs the LAN mail waiting in the index and in the last search's list would make, up to
// most: each due domain record that no handler holds, and a job per OSC_EARLY_JOB_MESSAGES
// listed messages not yet loaded.
u32 WQOutbJobsWaiting(OSCBLOCK* block, WQDOMAINLIST* list, u32 most);
// The earliest retry time still to come of a message record in a domain record that no
// handler holds (true), or false when no such record waits for its time.
bool WQOutbEarliestRetry(const WQDOMAINLIST* list, TIMEDATE* earliest);
// Index of the first configured dial-up connection whose destination domain begins with the
// name (its length, case ignored), or -1.
i32 OSCFindConnectionRecord(const OSCBLOCK* block, const char* name, u16 length);

// Steps, exposed for the tests.
// Stores what the handlers' journals hold (mta/osc/oscsent.h) in the queue as transmitted,
// syncs, and empties them; a journal is kept when that fails. Run by WQOutbInitDomainList
// before the held messages are taken up.
QSTATUS WQOutbReplaySentJournals(WQDOMAINLIST* list);
// Empties the journal of a handler (its task name) whose jobs are all merged and synced.
void OSCEmptySentJournal(const WQQUEUE* queue, const char* task_name);
QSTATUS WQOutbRequeueHeldMessages(WQDOMAINLIST* list);
// Loads at most WQ_LOAD_CAPACITY new messages (status 1 or 2) from the list of the last
// search, searching the queue again (while SearchAllowed) once that list is used up; the
// messages it indexes are set to status 12 together, in one transaction (not waited for: a
// held message goes back to 1 at start-up anyway).
QSTATUS WQOutbLoadNewMessages(WQDOMAINLIST* list);
// Listed new messages wait for the next update.
bool WQOutbMoreToLoad(const WQDOMAINLIST* list);
// Stores the results of the handlers that have reported into their queue messages, all in one
// transaction committed without waiting for the disk: WQOutbMakeMergesDurable, called once the
// due domains have been handed out, syncs them, so that a handler waits for no disk.
QSTATUS WQOutbMergeHandlerResults(WQDOMAINLIST* list);
// Syncs what the merges since the last call committed (nothing when none did) and runs the
// checkpoint the queue's commits owe.
QSTATUS WQOutbMakeMergesDurable(WQDOMAINLIST* list);
void WQOutbCompactLockedMsgTable(WQDOMAINLIST* list);
void WQOutbDumpDomainList(const WQDOMAINLIST* list);
// Due test: marks every due message record of the domain (TryXmit 1); true when one is due.
bool WQDomainNeedsProc(WQDREC* drec, bool ignore_time);
// Chain index of a destination text (sum of its bytes as signed 8-bit values, modulo 2039).
u32 WQDomainHash(const char* text, u16 length);
// quillon.ini KESTREL_DEBUG_WQ is 1.
bool WQDebugEnabled();

// Wrappers of the main loop and the dispatcher: trace entry and exit, log a failure.
QSTATUS OSCWQOpenMessageQueue(OSCBLOCK* block, i32 ctx);
QSTATUS OSCWQInitDomainList(OSCBLOCK* block, i32 ctx);
QSTATUS OSCWQTermDomainList(OSCBLOCK* block, i32 ctx);
QSTATUS OSCWQCloseMessageQueue(OSCBLOCK* block, i32 ctx);
QSTATUS OSCWQRefreshDomainList(OSCBLOCK* block, i32 ctx);
QSTATUS OSCWQGetSafeListHandle(OSCBLOCK* block, i32 ctx);
QSTATUS OSCLogFatalError(i32 ctx, const char* function, QSTATUS status);
