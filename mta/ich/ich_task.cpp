// The inxlat task: start-up, the wait for notices and the timer, conversion runs, shut-down.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "address/asroute.h"
#include "mta/ich/ich.h"
#include "mta/runtime/mtachild.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtactx_parent.h"
#include "mta/runtime/mtaglob.h"
#include "mta/runtime/mtaipc.h"
#include "mta/runtime/smls.h"
#include "platform/env/env.h"
#include "platform/mail/mail.h"
#include "platform/proc/instance.h"

namespace {

// The first wait is 1 ms, so the first conversion run starts right after start-up. From then on
// the timer asks for a run after 300000 ms, five minutes, without a message. The 1000 ms wait
// serves a task that failed to start or is quitting and merely listens for commands.
constexpr u32 kFirstWaitMs = 1;
constexpr u32 kWaitMs = 300000;
constexpr u32 kFailedWaitMs = 1000;
constexpr QSTATUS kMsgStartupComplete = 13081;
constexpr QSTATUS kMsgShuttingDown = 13083;
constexpr QSTATUS kMsgIdle = 13089;
constexpr QSTATUS kMsgTaskShuttingDown = 13103;
constexpr QSTATUS kMsgPerformingWork = 13105;
constexpr QSTATUS kMsgObeyingQuit = 13110;
constexpr QSTATUS kMsgShutdownComplete = 13113;
constexpr QSTATUS kMsgUnknownQcmd = 13115;

// A failed put is traced and otherwise ignored, so the caller goes on in the same way whether or
// not the parent got the command.
void PutParent(i32 ctx, u32 command) {
  const QSTATUS st = MTAPutMsg(ctx, MTAGetParentMQ(ctx), command, 0, nullptr);
  if (st != NOERROR) SMLSTraceError(ICH_TRACE_FLAGS, ctx, st, "MTAPutMsg()", __LINE__, __FILE__);
}

// The work directory: SMTPWork when it exists, else the data directory.
std::string WorkDirectory(const MTACFDATA& cf) {
  // The length is bounded by the field size, since the field may be full and have no terminating
  // NUL. If SMTPWork does not exist and "Directory" is not set, the SMTPWork text is returned even
  // so, possibly empty.
  std::string work(cf.SMTPWork, strnlen(cf.SMTPWork, sizeof cf.SMTPWork));
  if (!work.empty() && ::access(work.c_str(), F_OK) == 0) return work;
  char dir[512] = "";
  EnvGetString("Directory", dir, sizeof dir);
  return dir[0] != 0 ? std::string(dir) : work;
}

// The data directory (where the run marker is kept), else the work directory.
std::string DataDirectory(const MTACFDATA& cf) {
  if (!QuillonDataDirectory().empty()) return QuillonDataDirectory();
  char dir[512] = "";
  EnvGetString("Directory", dir, sizeof dir);
  return dir[0] != 0 ? std::string(dir) : WorkDirectory(cf);
}

}  // namespace

const char* ICTaskName(i32 ctx) { return ctx == NULLTASKCONTEXT ? "inxlat" : MTAGetTaskName(ctx); }

i32 ICShellCTX(i32 ctx) { return ctx == NULLTASKCONTEXT ? ctx : MTAGetShellCTX(ctx); }

void ICLogText(const ICHSTATE* h, u16 level, const char* text) {
  SMLSQuickLogText(level <= SMLS_LEVEL_MINIMAL ? SMLS_FAILURE : SMLS_NORMAL, level, h->ctx, 0,
                   "%s", text);
}

void ICLogMsg(const ICHSTATE* h, u16 level, QSTATUS msgid, const char* arg) {
  const u32 kind = level <= SMLS_LEVEL_MINIMAL ? SMLS_FAILURE : SMLS_NORMAL;
  // Two separate calls, so that a message without an argument is not handed a null pointer as one.
  if (arg != nullptr)
    SMLSQuickLog(kind, level, h->ctx, 0, msgid, arg);
  else
    SMLSQuickLog(kind, level, h->ctx, 0, msgid);
}

// The line and file passed on are those of this helper and not of its caller, so the text in what
// is the part that tells one trace from another.
void ICTrace(const ICHSTATE* h, QSTATUS status, const char* what) {
  SMLSTraceError(ICH_TRACE_FLAGS, h->ctx, static_cast<QSTATUS>(status & ICH_CODE_MASK), what,
                 __LINE__, __FILE__);
}

// Creating dummy.tmp at start-up shows that the work directory can be written before a message
// depends on it. An existing file is emptied, and the file is left in place. With an empty
// directory name it goes to the current directory.
QSTATUS ICOpenDummyFile(const ICHSTATE* h) {
  std::string path = WorkDirectory(*h->cf);
  if (!path.empty() && path.back() != '/') path += '/';
  path += "dummy.tmp";
  std::FILE* f = std::fopen(path.c_str(), "w+");
  if (f == nullptr) {
    ICTrace(h, ICH_ERR_TEMPFILE, "ICOpenDummyFile() ");
    return ICH_ERR_TEMPFILE;
  }
  std::fclose(f);
  return NOERROR;
}

// Builds what the runs need, each step using the ones before it. Most early returns leave what was
// built in h, and ICShutdown releases it after a failed start too. A resource added here therefore
// needs its release there, and that release must cope with a start that stopped earlier.
QSTATUS ICInitGen(ICHSTATE* h) {
  QSTATUS st = MailGetDomainName(h->mail_domain);
  if (st != NOERROR) {
    // Without a configured mail domain the configuration's own domain stands in.
    std::snprintf(h->mail_domain, sizeof h->mail_domain, "%s", h->cf->Domain);
  }
  // The pools are emptied before the first one is started: ICShutdown destroys the whole array, so
  // after a failure at the third pool the later ones must already hold a defined empty state.
  for (ICPOOL& pool : h->m.pools) pool = ICPOOL{};
  const u32 kinds[4] = {POOL_LIST, POOL_TEXT, POOL_SCRATCH, POOL_MIME};
  for (int i = 0; i < 4; ++i) {
    if (!ICPoolStart(&h->m.pools[i], kinds[i])) {
      ICTrace(h, ICH_ERR_NO_MEMORY, "MTAMalloc() ");
      return ICH_ERR_NO_MEMORY;
    }
  }
  // The MTA tables first: the language session takes their charset table.
  h->mts = static_cast<MTSTABLES*>(ICMalloc(ICHSTATE_MEM, sizeof(MTSTABLES)));
  if (h->mts == nullptr) return ICH_ERR_NO_MEMORY;
  QSTATUS ext = NOERROR;
  st = MTSInit(MTS_LOAD_FILEID | MTS_LOAD_CHARSET, h->mts, &ext, h->ctx);
  if (st != NOERROR) {
    // Without the tables database in the data directory the conversion goes on with the
    // charsets the languages know themselves.
    ICTrace(h, st, "MTSInit() ");
    SMLSQuickLog(SMLS_WARNING, SMLS_LEVEL_MINIMAL, h->ctx, 0, st);
    ICFree(h->mts);
    // A null mts stands for running without the tables; ICShutdown tests it before it closes them.
    h->mts = nullptr;
  }
  st = ICInitCVSSession(h);  // the language session with it
  if (st != NOERROR) {
    ICFreeCVSSession(h);
    return st;
  }
  st = ASCfgFromRecord(h->cf, h->server_name, h->i18n);
  if (st != NOERROR) ICTrace(h, st, "CHCfgAS() ");  // the tables are built even so
  ASSetInbAdministrators(h->cf);
  RTRouter router = RT_NONE;
  QDBDatabase db = QDB_NONE;
  st = ASSMTPInit("names.qdb", h->server_name, h->mail_domain, &router, &db);
  if (st != NOERROR) {
    ICTrace(h, st, "ASSMTPInit() ");
    ICLogText(h, SMLS_LEVEL_MINIMAL, "ASSMTPInit() failed: the directory names.qdb cannot be used");
    // ICShutdown makes these two calls again when the failed task ends, so both have to accept a
    // session that is closed already.
    ICCloseI18n(h);
    ICFreeCVSSession(h);
    return static_cast<QSTATUS>(st | STS_REPORTED);
  }
  h->directory = db;
  h->route.router = router;
  h->route.directory = db;
  h->route.mail_domain = h->mail_domain;
  // The route keeps a pointer into h itself, so an ICHSTATE must stay at its address from here
  // until ICShutdown resets the route. ICMain keeps it inside a heap object for its whole life.
  h->route.memo = &h->route_memo;
  st = ICOpenDummyFile(h);
  // The run is marked only once the work directory has proved writable; ICShutdown takes the mark
  // away.
  if (st == NOERROR) ICMarkRun(h, DataDirectory(*h->cf));
  return st;
}

QSTATUS ICStartup(ICHSTATE* h, i32 ctx, const MTACFDATA& cf) {
  h->ctx = ctx;
  ICTrackLeaksSwitch(&h->leak_tracking);
  // Tracking is switched before the first ICMalloc below, so that the configuration block falls
  // under the same setting as what is allocated later.
  ICLeakTrackingSet(h->leak_tracking != 0);
  ICLogText(h, SMLS_LEVEL_VERBOSE, "Loading SMTP MTA Configuration");
  h->cf = static_cast<MTACFDATA*>(ICMalloc(ICHSTATE_MEM, sizeof(MTACFDATA)));
  if (h->cf == nullptr) return ICH_ERR_NO_MEMORY;
  // The task works on its own copy of the record. A change in the global one takes effect when
  // ICMain handles QCMD_REFRESH_CONFIG, which happens between runs and not in the middle of one.
  std::memcpy(h->cf, &cf, sizeof cf);
  const long line = EnvGetNumber("KESTREL_INBOUND_LINE_LENGTH");
  // Values from 1 to 65534 are taken, which keeps the cast to u16 exact. Others, such as 0, -5 or
  // 65535, give 75.
  h->line_length = line > 0 && line < 0xFFFF ? static_cast<u16>(line) : 75;
  return ICInitGen(h);
}

void ICShutdown(ICHSTATE* h) {
  ICUnmarkRun(h);
  ICCloseSpareInbound(h);
  ICCloseKeptMail(h);
  if (h->directory != QDB_NONE || h->route.router != RT_NONE)
    ASSMTPTerm(h->directory, h->route.router);
  h->directory = QDB_NONE;
  h->route = ASROUTECTX{};
  ICCloseI18n(h);
  ICFreeCVSSession(h);
  // The tables go after the language session, which uses their charset table.
  if (h->mts != nullptr) {
    if (MTSClose(h->mts) != NOERROR) ICLogMsg(h, SMLS_LEVEL_MINIMAL, 14255);
    ICFree(h->mts);
    h->mts = nullptr;
  }
  for (ICPOOL& pool : h->m.pools) ICPoolDestroy(&pool);
  if (h->cf != nullptr) ICFree(h->cf);
  h->cf = nullptr;
}

// Converts the queue list by list until it is used up, a quit is asked for or a step fails. A
// failed conversion does not end the loop: its status is overwritten by the next list, so the
// result tells about the last list, unless the booking failed.
QSTATUS ICConvertQueuedMsgs(ICHSTATE* h, WQQUEUE* queue) {
  ICTakeKeptMail(h);
  QSTATUS st = ICOpenLaneMail(h);
  if (st != NOERROR) return st;
  h->m.queue = queue;
  h->m.tried.clear();
  ICResolveRelayCopies(h, queue);
  ASInbRouteCacheReset();
  // The flag stays set until the search succeeds, so a failed search is repeated at the next run.
  if (h->recover && ICFindStoredNotes(h, queue) == NOERROR) h->recover = false;
  // Each list of the run goes on after the highest id of the one before, so the run reads
  // every queue note once; a message left waiting is taken up by the next run, which starts
  // from the first note again.
  QDBNoteId after = 0;
  // A quit is looked for between lists, so a list that has begun is finished first. Without a task
  // context there is nobody to ask and the loop runs to the end of the queue.
  for (bool first = true; h->ctx == NULLTASKCONTEXT || MTAGetQuitNow(h->ctx) == 0; first = false) {
    // The next list converts on the other lane while the one before is booked.
    if (!first) ICSwitchLane(h);
    WQMSGLIST list{};
    u16 count = 0;
    st = WQInbCreateMessageListAfter(h->m.queue, after, &list, &count);
    if (st != NOERROR) {
      ICTrace(h, st, "WQInbCreateMessageList() ");
      break;
    }
    // With ids 5, 9 and 7 in the list, after becomes 9 and the next list starts beyond it. A list
    // whose ids are all in m.tried ends the run, which keeps the loop from going round on the same
    // messages.
    bool fresh = false;
    for (u16 i = 0; i < count; ++i) {
      const QDBNoteId id = WQGetMessageListEntry(&list, i);
      fresh = fresh || h->m.tried.count(id) == 0;
      if (id > after) after = id;
    }
    if (count == 0 || !fresh || ICOpenLaneMail(h) != NOERROR) {
      WQInbFreeMessageList(&list);
      break;  // (without a mail.box of the lane: the next run takes the rest)
    }
    SMLSQuickLogText(SMLS_NORMAL, SMLS_LEVEL_INFORMATIONAL, h->ctx, 0, "Converting %d messages",
                     static_cast<int>(count));
    h->m.list = &list;
    h->m.count = count;
    st = ICConvertMsgs(h);
    // The list is a local of this pass, so the pointer in h is cleared before the list is freed
    // and goes out of scope.
    h->m.list = nullptr;
    const QSTATUS fst = WQInbFreeMessageList(&list);
    if (fst != NOERROR) {
      ICTrace(h, fst, "WQInbFreeMessageList() ");
      ICLogMsg(h, SMLS_LEVEL_MINIMAL, ICH_ERR_CLOSE_FILE);
      break;
    }
    if (h->booking_failed) break;  // what is left waits for the next run
  }
  // The last list may still be in booking here, so the lanes can be closed only after this wait. A
  // booking error replaces the conversion status.
  const QSTATUS booked = ICWaitBooking(h);
  if (booked != NOERROR) st = booked;
  ICCloseLanes(h, queue);
  return st;
}

namespace {

struct TASKSTATE {
  ICHSTATE h;
  WQQUEUE queue{};
  bool queue_open = false;
  bool started = false;
};

// Runs after a failed start as well as a good one. mode is 1 after QCMD_SHUTDOWN and 0 otherwise.
// The child clean-up comes last because the logging before it uses the task's context.
void Shutdown(TASKSTATE* t, int mode) {
  ICHSTATE* h = &t->h;
  // A quit that was asked for is a normal event, logged at every level but not as an error.
  SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_MINIMAL, h->ctx, 0, kMsgShuttingDown);
  if (t->queue_open) {
    const QSTATUS st = WQOutbCloseMessageQueue(&t->queue);
    if (st != NOERROR) {
      ICTrace(h, st, "WQInbCloseMessageQueue() ");
      ICLogMsg(h, SMLS_LEVEL_MINIMAL, ICH_ERR_CLOSE_FILE);
    }
    t->queue_open = false;
  }
  // The path is built now because ICShutdown frees h->cf, from which the directory is read.
  const std::string dump = (h->cf != nullptr ? WorkDirectory(*h->cf) : std::string(".")) + "/" +
                           MTAGetTaskName(h->ctx) + ".dmp";
  ICShutdown(h);
  ICLogMsg(h, SMLS_LEVEL_NORMAL, kMsgShutdownComplete);
  // Counted after ICShutdown, so what is still allocated is what nobody released.
  if (ICLeakCount() > 0) {
    const std::string& path = dump;
    if (!ICDumpLeaks(path.c_str()))
      SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, h->ctx, 0, "Cannot write %s",
                       path.c_str());
  }
  ICLeakTrackingSet(false);
  const QSTATUS st = MTAChildTaskCleanup(h->ctx, mode);
  if (st != NOERROR)
    SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, MTAGetShellCTX(h->ctx), 0,
                     "MTAChildTaskCleanup() failed, rcode=%d", static_cast<int>(st));
}

void Run(TASKSTATE* t) {
  ICHSTATE* h = &t->h;
  SMLSSetStatus(h->ctx, nullptr, kMsgPerformingWork, MTAGetTaskName(h->ctx));
  ICLogMsg(h, SMLS_LEVEL_VERBOSE, ICH_MSG_CHECKING);
  if (MTAGetQuitNow(h->ctx) != 0) return;
  // Bit 0 alone is set and later cleared; the other bits of the busy state are kept.
  MTASetTaskBusyState(h->ctx, MTAGetTaskBusyState(h->ctx) | 1);
  ICConvertQueuedMsgs(h, &t->queue);
  MTASetTaskBusyState(h->ctx, MTAGetTaskBusyState(h->ctx) & ~1u);
  // inworker sends no notice while the busy bit is set: a message stored after the last list
  // of the run and before the bit was cleared is found by one more look, not at the next poll.
  WQMSGLIST list{};
  u16 count = 0;
  if (WQInbCreateMessageList(&t->queue, &list, &count) != NOERROR) return;
  bool fresh = false;
  for (u16 i = 0; i < count && !fresh; ++i)
    fresh = h->m.tried.count(WQGetMessageListEntry(&list, i)) == 0;
  WQInbFreeMessageList(&list);
  // The new look is posted as a command and not made in a loop here, so that quit and
  // configuration commands waiting in the queue get their turn between two runs.
  if (fresh) MTAPutMsg(h->ctx, MTAGetOwnMQ(h->ctx), QCMD_ICH_PROCESS, 0, nullptr);
}

}  // namespace

// After a failed start the task does not return. It reports QCMD_STARTUP_FAILED and stays in the
// loop without converting until it is told to end, then returns NOERROR; the parent learns of the
// failure from the command alone.
QSTATUS ICMain(const char* cmdline) {
  i32 ctx = NULLTASKCONTEXT;
  QSTATUS st = MTAChildTaskInit(cmdline, &ctx);
  if (ERR(st) != 0) {
    SMLSTraceError(ICH_TRACE_FLAGS, ctx, st, "MTAChildTaskInit()", __LINE__, __FILE__);
    return st;
  }
  auto task = std::make_unique<TASKSTATE>();
  ICHSTATE* h = &task->h;
  h->ctx = ctx;
  if (EnvGetNumber("SMTP_TEXTATTACHMENT") != 0)
    ICLogText(h, SMLS_LEVEL_INFORMATIONAL, "SMTP_TEXTATTACHMENT is obsolete");
  MTAGLOBCTX* g = MTAReturnGlobal(ctx);
  if (g == nullptr) {
    ICLogText(h, SMLS_LEVEL_MINIMAL, "pGlobal != NULL");
    st = ERR_BAD_ARGUMENT;
  } else {
    std::snprintf(h->server_name, sizeof h->server_name, "%s", g->server_name);
    st = ICStartup(h, ctx, g->cfdata);
  }
  if (st == NOERROR) {
    ICLogText(h, SMLS_LEVEL_VERBOSE, "Initializing SMTP MTA Work Queue");
    st = WQInbOpenMessageQueue(&task->queue);
    if (st != NOERROR) ICTrace(h, st, "WQInbOpenMessageQueue() ");
    task->queue_open = st == NOERROR;
  } else {
    ICTrace(h, st, "ICStartup() ");
  }
  if (st != NOERROR) {
    SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx, st, static_cast<QSTATUS>(st & ICH_CODE_MASK));
    PutParent(ctx, QCMD_STARTUP_FAILED);
  } else {
    SMLSSetStatus(ctx, nullptr, kMsgIdle);
    ICLogMsg(h, SMLS_LEVEL_NORMAL, kMsgStartupComplete);
    task->started = true;
  }
  u32 wait = kFirstWaitMs;
  bool pending = false;
  int mode = 0;
  for (;;) {
    i32 sender = NULLTASKCONTEXT;
    u32 tick = 0;
    u32 command = 0;
    u8 data[256] = {};
    u16 size = 0;
    st = MTAMultiWait(wait, MTAGetOwnMQ(ctx), &sender, &tick, &command, sizeof data, data, &size);
    const QSTATUS code = static_cast<QSTATUS>(st & ICH_CODE_MASK);
    if (code == ERR_MQ_NOTHING) {
      if (MTAGetQuitNow(ctx) != 0 || !task->started) {
        wait = kFailedWaitMs;
      } else {
        // The timer posts the same command that a notice leads to, so runs start at one place in
        // the loop. At start-up the 1 ms wait expires, the command is posted, the next wait
        // delivers it and Run begins.
        MTAPutMsg(ctx, MTAGetOwnMQ(ctx), QCMD_ICH_PROCESS, 0, nullptr);
        wait = kWaitMs;
      }
      continue;
    }
    if (code == ERR_MQ_EMPTY_DATA) {
      SMLSSetStatus(ctx, nullptr, kMsgIdle);
      continue;
    }
    if (code == ERR_NULL_QUEUE || code == ERR_MQ_QUITTING) {
      SMLSSetStatus(ctx, nullptr, kMsgObeyingQuit);
      break;
    }
    if (code != NOERROR) {
      SMLSTraceText(ICH_TRACE_FLAGS, ctx, "ICMain() MTAMultiWait error");
      continue;
    }
    // Both sides are masked, so bits outside QCMD_MASK do not affect which command is recognised.
    const u32 q = command & QCMD_MASK;
    if (q == (QCMD_SHUTDOWN & QCMD_MASK)) {
      SMLSSetStatus(ctx, nullptr, kMsgTaskShuttingDown, MTAGetTaskName(ctx));
      mode = 1;
      break;
    }
    if (q == (QCMD_QUIT & QCMD_MASK)) {
      SMLSSetStatus(ctx, nullptr, kMsgObeyingQuit);
      PutParent(ctx, QCMD_QUITTING);
      break;
    }
    if (q == (QCMD_REFRESH_CONFIG & QCMD_MASK)) {
      ICLogText(h, SMLS_LEVEL_VERBOSE, "Reloading SMTP MTA Configuration");
      if (g != nullptr && h->cf != nullptr) {
        std::memcpy(h->cf, &g->cfdata, sizeof(MTACFDATA));
        if (ASCfgFromRecord(h->cf, h->server_name, h->i18n) != NOERROR)
          SMLSTraceText(ICH_TRACE_FLAGS, ctx, "CHCfgAS() ");
        ASSetInbAdministrators(h->cf);
        // Cached routes were worked out under the old configuration and would outlive it without
        // this reset.
        ASInbRouteCacheReset();
        i32 n = 0;
        ASReInit(h->route.router, &n);
      }
    } else if (q == (QCMD_INB_PENDING & QCMD_MASK)) {
      // Several notices lead to one run: if three arrive before the posted command is taken, the
      // first posts it and the other two find pending set.
      if (!pending) {
        MTAPutMsg(ctx, MTAGetOwnMQ(ctx), QCMD_ICH_PROCESS, 0, nullptr);
        pending = true;
      }
    } else if (q == (QCMD_ICH_PROCESS & QCMD_MASK)) {
      // Cleared before the run and not after it, so that a notice handled later can post a new
      // command.
      pending = false;
      if (task->started) Run(task.get());
    } else {
      // The sender may be gone by now, so its context is checked before its name is asked for.
      SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_NORMAL, MTAGetShellCTX(ctx), 0, kMsgUnknownQcmd,
                   MTAGetTaskName(ctx), static_cast<unsigned long>(tick),
                   static_cast<unsigned long>(q),
                   MTAIsValidCTX(sender) ? MTAGetTaskName(sender) : "(unknown)");
    }
    SMLSSetStatus(ctx, nullptr, kMsgIdle);
  }
  Shutdown(task.get(), mode);
  return NOERROR;
}
