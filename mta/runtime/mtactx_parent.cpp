/*
 * Builds and tears down the shared global block and manages its task slots for the processes that
 * start tasks. MTACreateGlobal allocates the block, creates the public queue, loads the settings
 * and makes the controller's slot; MTADestroyGlobal takes it down, children first.
 * MTAInsertChildTask claims a slot, MTASetChildPid records its process, and MTADestroyCTX waits
 * for the child, ends it by signal if it must, and clears the slot. Parent and child meet in the
 * slot's startup, quit_now and shutdown fields and in the liveness variable, while a private table
 * records which children belong to this process.
 */
#include "mta/runtime/mtactx_parent.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "mta/runtime/mtacf.h"
#include "mta/runtime/mtachild.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtaipc.h"
#include "mta/runtime/smls.h"
#include "platform/arena/arena.h"
#include "platform/console/console.h"
#include "platform/db/db.h"
#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/log/logdb.h"
#include "platform/mq/mq.h"
#include "platform/proc/proc.h"

namespace {

constexpr u32 kTrace = SMLS_NORMAL | 0x200000;
constexpr const char* kPackage = "MTACTX PKG";
constexpr const char* kSource = "mta/runtime/mtactx_parent.cpp";
// This and the next two are the pauses, in milliseconds, between two looks at a slot field, a
// liveness variable and an ending process.
constexpr u32 kPollMs = 50;
constexpr u32 kLivenessPollMs = 150;
constexpr u32 kReapPollMs = 10;

// Once ended is set, the pid is neither waited for nor signalled again: after reaping, the system
// may give the same number to an unrelated process.
struct ChildEntry {
  pid_t pid = 0;       // 0: no process started for the slot (yet)
  bool ended = false;  // reaped
};

// bytes is a running total for this process: the global header and each slot it inserts add their
// size when made and take it off when freed. The slot area is not counted at allocation.
struct ParentState {
  long bytes = 0;
  std::map<i32, ChildEntry> children;  // slots this process inserted
  MTAWAITLIMITS limits = MTA_DEFAULT_WAIT_LIMITS;
};

ParentState& self() {
  static ParentState state;
  return state;
}

using Clock = std::chrono::steady_clock;

void pause_ms(u32 ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Uses the steady clock, so a change of the system time neither stretches nor shortens a wait.
long elapsed_ms(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Console lines of this package: logging may not be ready when they are written.
void console_error(const char* what, int line, QSTATUS status) {
  const LogArg args[] = {kPackage, what, line, kSource, static_cast<int>(status)};
  ConsoleWrite(LogFormat("%s: '%s' line %d file '%s' I:%d", args, 5).c_str());
}

// Marks a status whose message is already written. MTACreateGlobal tests the bit so that it does
// not print a second line for the same failure.
QSTATUS reported(QSTATUS s) { return static_cast<QSTATUS>(s | STS_REPORTED); }

// Checks neither range nor magic number, so callers keep the index below slot_count.
// MTAInsertChildTask needs it this way: a free slot has no magic number yet, and MTAGetCTXPtr
// would end the process.
MTATASKCONTEXT* slot_at(MTAGLOBCTX* g, u32 index) {
  return reinterpret_cast<MTATASKCONTEXT*>(reinterpret_cast<u8*>(g) + sizeof(MTAGLOBCTX)) +
         index;
}

// strnlen stops at the end of the field, so a field filled to its last byte without a terminator
// is not read past.
std::string field_text(const char* field, std::size_t size) {
  return std::string(field, strnlen(field, size));
}

// Copies a text into a fixed field, cut to the field; TRUE when it fitted.
bool copy_field(char* field, std::size_t size, const char* text) {
  // The size must be at least 1. With a size of 8, a text of 7 characters fits with its
  // terminator; one of 8 is cut to 7 and the result is false.
  std::size_t n = std::strlen(text);
  bool fits = n < size;
  if (!fits) n = size - 1;
  std::memcpy(field, text, n);
  field[n] = 0;
  return fits;
}

std::string controller_name(const MTAGLOBCTX* g) {
  return field_text(g->controller_name, sizeof g->controller_name);
}

// Drops a queue that was created but will not be used: it goes with its last handle.
void discard_queue(const char* name) {
  // Opened only to get a handle that can be closed. If the open fails, nothing is done and nothing
  // is reported.
  MQID h = MQID_NONE;
  if (MQOpen(name, MQ_OPEN_OPTIONS, &h) == NOERROR) MQClose(h, 0);
}

// Unknown stands for a slot filled by another process that holds no pid. The waits treat it as not
// dead and go on until their condition or limit.
enum class Life { Running, Dead, Unknown };

// Whether the task of a slot still runs. Our own children are asked with waitpid (which also
// reaps them), others by their pid in the slot; a slot we inserted without starting anything
// holds no process at all.
Life child_life(i32 ctx) {
  auto it = self().children.find(ctx);
  if (it != self().children.end()) {
    ChildEntry& e = it->second;
    // A slot without a process counts as dead, so MTADestroyCTX can free a child that was never
    // started without waiting.
    if (e.ended || e.pid <= 0) return Life::Dead;
    ProcessExit ex;
    if (OSProcessWait(e.pid, false, &ex) == NOERROR) {
      if (!ex.ended) return Life::Running;
      e.ended = true;
      return Life::Dead;
    }
    // Reaped elsewhere (a SIGCHLD handler of the task): only the process table can tell.
    if (OSProcessAlive(e.pid)) return Life::Running;
    e.ended = true;
    return Life::Dead;
  }
  pid_t pid = static_cast<pid_t>(MTAGetCTXPtr(ctx)->setup.thread_or_process_id);
  if (pid > 0) return OSProcessAlive(pid) ? Life::Running : Life::Dead;
  return Life::Unknown;
}

// Polls until the process has ended and is reaped; FALSE when it still runs after `ms`.
bool reap(ChildEntry& e, u32 ms) {
  auto start = Clock::now();
  for (;;) {
    ProcessExit ex;
    QSTATUS s = OSProcessWait(e.pid, false, &ex);
    // There are two ways to be finished: the wait reports the end, or the wait fails and the
    // process table no longer knows the pid. A failed wait alone is not enough. The look comes
    // before the time check, so even a limit of 0 gets one try.
    if ((s == NOERROR && ex.ended) || (s != NOERROR && !OSProcessAlive(e.pid))) {
      e.ended = true;
      return true;
    }
    if (elapsed_ms(start) >= static_cast<long>(ms)) return false;
    pause_ms(kReapPollMs);
  }
}

// Waits until `done` holds, `ms` have passed or the process of the slot has ended; TRUE when
// `done` held. Without a limit (ms 0) the wait still ends when the server quits.
template <typename Done>
bool wait_child(i32 ctx, Life* life, u32 ms, u32 poll_ms, Done done) {
  auto start = Clock::now();
  for (;;) {
    // The condition reads plain slot fields that another process writes; the fence keeps a round
    // from working with values read in the round before.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (done()) return true;
    *life = child_life(ctx);
    // The child may have raised its flag and exited between the first test and the look at its
    // life, so the condition is tested once more before the wait is called failed.
    if (*life == Life::Dead) return done();
    // A pending quit ends only the unlimited wait; with a limit, time alone decides.
    if (ms == 0 ? MQIsQuitPending(MQID_NONE) != FALSE
                : elapsed_ms(start) >= static_cast<long>(ms)) {
      return false;
    }
    pause_ms(poll_ms);
  }
}

// FALSE means the variable is missing or emptied, which is how wait_for_stop learns that the child
// has cleared it.
QBOOL liveness_value(i32 ctx, char* value, u16 size) {
  char name[ENV_MAX_NAME + 1];
  MTALivenessName(ctx, name, sizeof name);
  return EnvGetString(name, value, size);
}

// What a task that died without its clean-up leaves behind: its handles of the two queues,
// its status line, its liveness variable and its private blocks.
void reclaim_dead(i32 ctx, MTATASKCONTEXT* pctx) {
  char name[ENV_MAX_NAME + 1];
  MTALivenessName(ctx, name, sizeof name);
  char value[ENV_MAX_VALUE + 1];
  if (EnvGetString(name, value, sizeof value)) EnvSetString(name, "");
  // A task that raised shutdown has done its own clean-up, so its handles and status line are left
  // alone. The liveness variable above is emptied in either case.
  if (pctx->shutdown != 0) return;
  if (pctx->own_mq != MQID_NONE) MQClose(pctx->own_mq, 0);
  if (pctx->parent_mq != MQID_NONE) MQClose(pctx->parent_mq, 0);
  // The fields are reset so that no later pass over this slot closes the same handles again.
  pctx->own_mq = MQID_NONE;
  pctx->parent_mq = MQID_NONE;
  if (pctx->status_line_handle != 0) StatusLineDelete(pctx->status_line_handle);
  pctx->status_line_handle = 0;
  ArenaReclaimDead();
}

// The waits of MTADestroyCTX for a child: STARTUP when it is still missing, then SHUTDOWN and
// the emptied liveness variable. Each is bounded; a child of ours that outlives them is ended.
void wait_for_stop(i32 ctx, MTATASKCONTEXT* pctx) {
  const MTAWAITLIMITS& limits = self().limits;
  const i32 parent = pctx->parent_ctx;
  const std::string name = field_text(pctx->task_name, sizeof pctx->task_name);
  Life life = child_life(ctx);

  // Also a child between clearing abort_child and raising STARTUP is waited for.
  if (pctx->startup == 0 && pctx->shutdown == 0 && life != Life::Dead) {
    SMLSTraceText(kTrace, parent, "Waiting for Child Task: %s to flag STARTUP", name);
    // shutdown ends this wait too: a child already past its clean-up has no use for a startup
    // signal.
    bool came = wait_child(ctx, &life, limits.destroy_startup_ms, kPollMs,
                           [&] { return pctx->startup != 0 || pctx->shutdown != 0; });
    // With life Unknown there is no known process to end, so the code goes on. startup is then
    // still 0, which skips the quit request and the SHUTDOWN wait below.
    if (!came && life == Life::Running) {
      // Its slot is about to be reused: the process must not write into it any more.
      bool ended = MTAEndChildProcess(ctx, TRUE) != FALSE;
      SMLSQuickLogText(SMLS_WARNING, SMLS_LEVEL_MINIMAL, parent, 0,
                       ended ? "Child task %s never signalled startup; its process was ended"
                             : "Child task %s never signalled startup; its slot is freed",
                       name);
      return;
    }
  }
  // Nothing is left to wait for; MTADestroyCTX reclaims what the dead child held.
  if (life == Life::Dead) return;

  // A debugged child is not timed out (it may stand at a breakpoint) unless the server quits.
  const bool debugged = pctx->debugged != 0;
  const u32 stop_ms = debugged ? 0 : limits.stop_ms;
  auto start = Clock::now();
  // Both waits below share one budget. With stop_ms at 10000 and 7000 ms spent on SHUTDOWN, the
  // liveness wait gets 3000. A spent budget gives 1 and not 0, because wait_child takes 0 as no
  // limit at all.
  auto left = [&]() -> u32 {
    if (stop_ms == 0) return 0;
    long rest = static_cast<long>(stop_ms) - elapsed_ms(start);
    return rest > 0 ? static_cast<u32>(rest) : 1;
  };
  bool stopped = true;
  if (pctx->startup != 0) {
    SMLSTraceText(kTrace, parent, "Waiting for Child Task: %s to flag SHUTDOWN", name);
    // A quit requested earlier is not repeated. The flag is set before the queue is woken, so a
    // child that wakes finds it already there.
    if (pctx->quit_now == 0) {
      MTASetQuitNow(ctx, 1);
      // Wakes a child that waits on its queue; it would see the flag only after its slice.
      if (pctx->child_mq != MQID_NONE) MQSetQueueQuit(pctx->child_mq);
    }
    stopped = wait_child(ctx, &life, left(), kPollMs, [&] { return pctx->shutdown != 0; });
  }
  // For a task run as a process SHUTDOWN is not yet the end: the slot is kept until the liveness
  // variable is empty as well.
  if (stopped && life != Life::Dead && pctx->setup.run_mode == MTA_RUN_PROCESS) {
    char value[ENV_MAX_VALUE + 1];
    char var[ENV_MAX_NAME + 1];
    MTALivenessName(ctx, var, sizeof var);
    SMLSTraceText(kTrace, parent, "Waiting for Child Task: (%s) Environment Variable to be CLEARED",
                  name);
    if (liveness_value(ctx, value, sizeof value)) {
      SMLSTraceText(kTrace, parent, "Environment Variable (%s = %s)", var, value);
    }
    stopped = wait_child(ctx, &life, left(), kLivenessPollMs,
                         [&] { return !liveness_value(ctx, value, sizeof value); });
  }
  if (stopped || life == Life::Dead) return;
  // Whole seconds for the message only; a limit of 2500 ms reads as 2.
  const unsigned seconds = static_cast<unsigned>(limits.stop_ms / 1000);
  // FALSE asks with SIGTERM first and turns to SIGKILL only if that fails. The call also returns
  // FALSE for a child of another process, which leads to the second message.
  if (MTAEndChildProcess(ctx, FALSE)) {
    SMLSQuickLogText(SMLS_WARNING, SMLS_LEVEL_MINIMAL, parent, 0,
                     "Child task %s did not stop within %u seconds; its process was ended", name,
                     seconds);
  } else {
    SMLSQuickLogText(SMLS_WARNING, SMLS_LEVEL_MINIMAL, parent, 0,
                     "Child task %s did not stop within %u seconds; its slot is freed", name,
                     seconds);
  }
}

}  // namespace

// 0 stands for no setting and gives the default. Other values are pulled into the allowed range,
// so -5 gives MTA_MIN_TASKS and a value above MTA_MAX_TASKS gives that maximum.
u32 MTASlotCount(long configured) {
  if (configured == 0) return MTA_DEFAULT_TASKS;
  if (configured < static_cast<long>(MTA_MIN_TASKS)) return MTA_MIN_TASKS;
  if (configured > static_cast<long>(MTA_MAX_TASKS)) return MTA_MAX_TASKS;
  return static_cast<u32>(configured);
}

// Strips the labels from a hierarchical name: "CN=Mail/OU=East/O=Org" becomes "Mail/East/Org". A
// name without any '=' is taken over as it is. An empty component, as in "CN=/O=Org", is refused
// and leaves abbrev empty, while a result too long for the buffer is cut without an error.
QSTATUS MTAAbbreviateName(const char* canonical, char* abbrev, u16 size) {
  if (abbrev == nullptr || size == 0) return ERR_MTA_BAD_ARGUMENTS;
  abbrev[0] = 0;
  if (canonical == nullptr || *canonical == 0) return ERR_MTA_BAD_ARGUMENTS;
  std::string in(canonical);
  std::string out;
  if (in.find('=') == std::string::npos) {
    out = in;
  } else {
    std::size_t start = 0;
    for (;;) {
      std::size_t slash = in.find('/', start);
      // For the last part the count is npos, which substr reads as up to the end. In
      // "CN=Mail/O=Org" the first slash is at 7, so the first part is 7 characters long and the
      // next one starts at 8.
      std::string part = in.substr(start, slash == std::string::npos ? slash : slash - start);
      std::size_t eq = part.find('=');
      // A part without a label is kept whole, so "CN=Mail/Org" gives "Mail/Org".
      std::string value = eq == std::string::npos ? part : part.substr(eq + 1);
      if (value.empty()) return ERR_MTA_BAD_ARGUMENTS;
      if (!out.empty()) out += '/';
      out += value;
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
  copy_field(abbrev, size, out.c_str());
  return NOERROR;
}

// Makes the block and binds this process to it. The number of slots comes from the variable named
// after the controller with _MAX_TASKS added, and it stays fixed for the life of the block. The
// block remains locked until MTAFreeGlobal, since the binding keeps its address.
QSTATUS MTAAllocGlobal(u32 module, MTAGLOBCTX** retglobal) {
  if (retglobal == nullptr) return ERR_MTA_BAD_ARGUMENTS;
  *retglobal = nullptr;
  char name[32];
  OSLoadString(module, MTA_CONTROLLER_TASK_ID, name, sizeof name);
  const std::string max_tasks = std::string(name) + "_MAX_TASKS";
  const u32 slots = MTASlotCount(EnvGetNumber(max_tasks.c_str()));
  const u32 size = MTAGlobalContextSize(slots);
  MEMID handle = MEMID_NONE;
  QSTATUS s = OSMemAlloc(MTAGLOBCTX_BLOCK_TYPE, size, &handle);
  if (s != NOERROR) return s;
  auto* g = static_cast<MTAGLOBCTX*>(OSLockObject(handle));
  if (g == nullptr) {
    OSMemFree(handle);
    return ERR_BAD_HANDLE;
  }
  // Zero is the free state of a slot: in_use 0 lets it be claimed, and the missing magic number
  // makes MTAIsValidCTX refuse it.
  std::memset(g, 0, size);
  g->self_handle = handle;
  g->module = module;
  g->slot_count = slots;
  g->ismta_quiting = 0;
  std::memcpy(g->controller_name, name, sizeof g->controller_name);
  g->public_mq = MQID_NONE;
  g->reserved_flag = 0;
  g->controller_ctx = NULLTASKCONTEXT;
  self().bytes += static_cast<long>(sizeof(MTAGLOBCTX));
  // From here on MTAReturnGlobal and the slot accessors work, which the later steps of
  // MTACreateGlobal rely on.
  MTABindGlobal(g, handle);
  *retglobal = g;
  return NOERROR;
}

// Fills the settings part of the block. ServerName, Directory and Domain are required, and a
// missing one ends the start with a status marked as reported; ServerTasks and the two switches
// are optional.
QSTATUS MTAGetGlobalConfig(MTAGLOBCTX* g) {
  if (g == nullptr) return ERR_MTA_BAD_ARGUMENTS;
  char host[256] = {};
  // One byte is held back in the zeroed buffer because gethostname may leave a cut name without a
  // terminator.
  gethostname(host, sizeof host - 1);
  // The identity text is cut to its field: a long host name shortens it, nothing more.
  std::string identity = std::string("Kestrel Quillon server on ") + host;
  std::snprintf(g->platform_text, sizeof g->platform_text, "%.*s",
                static_cast<int>(sizeof g->platform_text - 1), identity.c_str());

  char value[ENV_MAX_VALUE + 1];
  // The platform's own name of this server is the one in quillon.ini.
  if (!EnvGetString("ServerName", value, sizeof value)) {
    console_error("ServerName missing from quillon.ini in MTAGetGlobalConfig()", __LINE__,
                  ERR_MTA_NO_INI_VAR);
    return reported(ERR_MTA_NO_INI_VAR);
  }
  copy_field(g->server_name, sizeof g->server_name, value);
  QSTATUS s = MTAAbbreviateName(g->server_name, g->server_name_abbrev, sizeof g->server_name_abbrev);
  if (s != NOERROR) {
    console_error("MTAAbbreviateName(ServerName) failed in MTAGetGlobalConfig()", __LINE__, s);
    return reported(s);
  }
  OSLoadString(g->module, 13057, g->version, sizeof g->version);

  QDBDatabase db{};
  u16 build = 0;
  s = QDBDbOpen(LOG_DB_NAME, &db);
  if (s == NOERROR) {
    s = QDBDbGetBuildVersion(db, &build);
    QDBDbClose(db);
  }
  // When the log database cannot be opened or asked, the lowest accepted build is assumed. The
  // start then goes on with a warning, since that value passes the test below.
  if (s != NOERROR) {
    build = MTA_MIN_BUILD;
    SMLSQuickLog(SMLS_WARNING, SMLS_LEVEL_MINIMAL, NULLTASKCONTEXT, 0, ERR_MTA_NO_BUILD, "136");
  }
  if (build < MTA_MIN_BUILD) {
    SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, NULLTASKCONTEXT, 0, ERR_MTA_OLD_BUILD);
    return reported(ERR_MTA_OLD_BUILD);
  }
  g->build_number = build;

  EnvGetString("ServerTasks", g->server_tasks, sizeof g->server_tasks);
  if (!EnvGetString("Directory", value, sizeof value)) {
    console_error("Directory missing from quillon.ini in MTAGetGlobalConfig()", __LINE__,
                  ERR_MTA_NO_INI_VAR);
    return reported(ERR_MTA_NO_INI_VAR);
  }
  copy_field(g->data_directory, sizeof g->data_directory, value);
  // The platform keeps no mail domain of its own: quillon.ini is the only source.
  if (!EnvGetString("Domain", value, sizeof value)) {
    console_error("Domain missing from quillon.ini in MTAGetGlobalConfig()", __LINE__,
                  ERR_MTA_NO_INI_VAR);
    return reported(ERR_MTA_NO_INI_VAR);
  }
  // A domain that is too long is used in its cut form with a warning and does not stop the start.
  if (!copy_field(g->mail_domain, sizeof g->mail_domain, value)) {
    SMLSQuickLogText(SMLS_WARNING, SMLS_LEVEL_MINIMAL, NULLTASKCONTEXT, 0,
                     "quillon.ini Domain is longer than %d characters; using \"%s\"",
                     static_cast<int>(sizeof g->mail_domain - 1), g->mail_domain);
  }

  const std::string cname = controller_name(g);
  // Only the first character of the value counts: "1", "true" and "Yes" switch on; "0" and "on" do
  // not.
  auto on = [&](const char* suffix) -> u32 {
    if (!EnvGetString((cname + suffix).c_str(), value, sizeof value)) return 0;
    // The test for 0 is needed because strchr also finds the terminator of its own text, so an
    // empty value would otherwise count as on.
    return value[0] != 0 && std::strchr("1TtYy", value[0]) != nullptr ? 1 : 0;
  };
  g->daily_hk_off = on("_DAILYHOUSEKEEPING_OFF");
  g->msgtracking_off = on("_MESSAGETRACKING_OFF");
  const u8 flags[4] = {0, 0, 0, 2};
  std::memcpy(g->controller_flags, flags, sizeof flags);
  TIMEDATE now{};
  TimeNow(&now);
  g->started = now;
  return NOERROR;
}

// On success the caller gets a bound block with both queues open and the controller's slot made.
// Until the last step *retglobal stays null, so a failed start hands out no half-built block.
QSTATUS MTACreateGlobal(u32 module, MTAGLOBCTX** retglobal) {
  if (retglobal == nullptr) return ERR_MTA_BAD_ARGUMENTS;
  *retglobal = nullptr;
  MTAGLOBCTX* g = nullptr;
  QSTATUS s = MTAAllocGlobal(module, &g);
  if (s != NOERROR) {
    console_error("MTACreateGlobal ()", __LINE__, s);
    return reported(s);
  }
  char name[29];
  if (OSLoadString(module, MTA_CONTROLLER_TASK_ID, name, sizeof name) == 0) {
    console_error("OSLoadString() failed in MTACreateGlobal()", __LINE__, ERR_MTA_NO_STRINGS);
    MTAFreeGlobal(g);
    return reported(ERR_MTA_NO_STRINGS);
  }
  // A controller named "Router" gets the queue "MQ$ROUTER". The cast to unsigned char is needed
  // because toupper is undefined for negative values.
  std::string queue = std::string("MQ$") + name;
  for (char& c : queue) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  s = MQCreate(queue.c_str(), MTA_PUBLIC_QUOTA, 0);
  if (s != NOERROR) {
    // The fixed queue name doubles as the lock against a second controller: if the queue is there
    // already, the start is refused. ERR_MQ_QUITTING goes back without a console line.
    if (s == ERR_MQ_EXISTS) {
      SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, NULLTASKCONTEXT, 0, ERR_MTA_ALREADY_RUNNING, name);
      s = ERR_MTA_ALREADY_RUNNING;
    } else if (s != ERR_MQ_QUITTING) {
      console_error("MQCreate() failed in MTACreateGlobal()", __LINE__, s);
    }
    MTAFreeGlobal(g);
    return reported(s);
  }

  // Everything built from here on is released again on a failure.
  i32 ctx = NULLTASKCONTEXT;
  // The order matters: MTADestroyCTX works inside the block, so the slot has to go before
  // MTAFreeGlobal. The public queue is dropped by name, because g->public_mq is filled only by the
  // final step and MTAFreeGlobal has no handle to close before that.
  auto abandon = [&](QSTATUS status) {
    MTACFTerm();
    if (ctx != NULLTASKCONTEXT && MTAIsValidCTX(ctx)) MTADestroyCTX(ctx);
    discard_queue(queue.c_str());
    MTAFreeGlobal(g);
    return status;
  };
  s = MTAGetGlobalConfig(g);
  if (s != NOERROR) {
    if ((s & STS_REPORTED) == 0) {
      console_error("MTAGetGlobalConfig() failed in MTACreateGlobal()", __LINE__, s);
    }
    return abandon(reported(s));
  }
  // The null parent is what makes this the controller's slot. The two steps after it run only
  // while the status is still good.
  s = MTAInsertChildTask(NULLTASKCONTEXT, name, &ctx);
  if (s == NOERROR) s = MTACreateAddInCTX(ctx);
  if (s == NOERROR) s = MTACreateAddInQueue(ctx);
  if (s != NOERROR) {
    if ((s & STS_REPORTED) == 0) {
      console_error("MTACreateAddInCTX() failed in MTACreateGlobal()", __LINE__, s);
    }
    return abandon(reported(s));
  }
  MQID public_mq = MQID_NONE;
  s = MQOpen(queue.c_str(), MQ_OPEN_OPTIONS, &public_mq);
  if (s != NOERROR) {
    SMLSTraceError(kTrace, ctx, s, "MQOpen()", __LINE__, kSource);
    return abandon(s);
  }
  g->public_mq = public_mq;
  SMLSSetStatus(ctx, "", 13088);
  *retglobal = g;
  return NOERROR;
}

// The order is fixed: status and log output first, then the COMN services, then the configuration,
// and last the binding of the context. Failures of the COMN and MTACFinit steps are returned under
// general codes; the detailed status of MTACFinit appears only on the console.
QSTATUS MTACreateAddInCTX(i32 ctx) {
  QSTATUS s = SMLSInit(ctx);
  if (s != NOERROR) {
    console_error("SMLSInit ()", __LINE__, s);
    return reported(s);
  }
  if (MTACOMNInit(ctx) != NOERROR) {
    console_error("MTAAppendCTX(of AddInMains CTX) Failed", __LINE__, ERR_MTA_COMN_INIT);
    return reported(ERR_MTA_COMN_INIT);
  }
  MTAGLOBCTX* g = MTAReturnGlobal(ctx);
  s = MTACFinit(g);
  if (s != NOERROR) {
    console_error("MTACFinit() failed", __LINE__, s);
    return reported(ERR_MTA_CONFIG_INIT);
  }
  s = MTACFGetConfigData(&g->cfdata);
  if (s != NOERROR) {
    console_error("MTACFGetConfigData()", __LINE__, s);
    // MTACFinit has already succeeded here, so its work is taken back before leaving.
    MTACFTerm();
    return reported(s);
  }
  if (MTAAppendCTX(ctx) != NOERROR) {
    SMLSTraceError(kTrace, ctx, ERR_MTA_NO_IPC, "MTAAppendCTX(AddInMain's) Failed", __LINE__,
                   kSource);
    return ERR_MTA_NO_IPC;
  }
  MTASetTraceLogHandle(ctx, 0);
  MTASetStatusLineHandle(ctx, 0);
  return NOERROR;
}

// MTAMakeUniqueMQName has to come first, because the queue is created under the mq_name it leaves
// in the slot. own_mq is filled only after a successful open, so MTADestroyCTX closes it only when
// there is a handle.
QSTATUS MTACreateAddInQueue(i32 ctx) {
  MTAMakeUniqueMQName(ctx);
  MTATASKCONTEXT* pctx = MTAGetCTXPtr(ctx);
  const std::string name = field_text(pctx->task_name, sizeof pctx->task_name);
  QSTATUS s = MQCreate(pctx->mq_name, MTA_PRIVATE_QUOTA, 0);
  if (s == ERR_MQ_EXISTS) {
    SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_NORMAL, ctx, 0, ERR_MTA_ALREADY_RUNNING, name);
    return reported(s);
  }
  if (s != NOERROR) {
    SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_NORMAL, ctx, s, "Unable to create the message queue of %s", name);
    return reported(s);
  }
  MQID own = MQID_NONE;
  s = MQOpen(pctx->mq_name, MQ_OPEN_OPTIONS, &own);
  if (s != NOERROR) {
    SMLSTraceError(kTrace, ctx, s, "MQOpen()", __LINE__, kSource);
    return s;
  }
  pctx->own_mq = own;
  return NOERROR;
}

// Releases the block whatever the slots hold and does not wait for children; callers destroy the
// slots first. A failure to close the public queue is returned but does not stop the release.
QSTATUS MTAFreeGlobal(MTAGLOBCTX* g) {
  if (g == nullptr) return ERR_MTA_BAD_ARGUMENTS;
  QSTATUS s = NOERROR;
  if (g->public_mq != MQID_NONE) {
    s = MQClose(g->public_mq, 0);
    if (s != NOERROR) console_error("MQClose()", __LINE__, s);
    g->public_mq = MQID_NONE;
  }
  // This process's bindings go with the block: nothing may reach into it afterwards.
  MTAAppendCTX(NULLTASKCONTEXT);
  SMLSReset();
  MTAUnbindGlobal();
  // The handle is stored inside the block itself, so it is copied out before unlocking and freeing
  // make g unusable.
  MEMID handle = g->self_handle;
  OSUnlockObject(handle);
  OSMemFree(handle);
  self().bytes -= static_cast<long>(sizeof(MTAGLOBCTX));
  return s;
}

// Ends the children one after another, so the waits for slow ones add up. The controller goes
// last, since its children trace through their parent's context while they are taken down.
QSTATUS MTADestroyGlobal(MTAGLOBCTX* g) {
  if (g == nullptr) return ERR_MTA_BAD_ARGUMENTS;
  MTACFTerm();
  // Children still in the table would go on writing into a freed block.
  for (i32 id = MTANextCTX(NULLTASKCONTEXT); id != NULLTASKCONTEXT; id = MTANextCTX(id)) {
    // Destroying the current slot does not break the walk: MTANextCTX counts on from the id and
    // does not read the slot again.
    if (id != g->controller_ctx && MTAIsValidCTX(id)) MTADestroyCTX(id);
  }
  if (g->controller_ctx != NULLTASKCONTEXT) {
    if (MTAIsValidCTX(g->controller_ctx)) {
      QSTATUS s = MTADestroyCTX(g->controller_ctx);
      if (s != NOERROR) console_error("MTADestroyCTX ()", __LINE__, s);
    }
    g->controller_ctx = NULLTASKCONTEXT;
  }
  QSTATUS s = MTAFreeGlobal(g);
  if (s != NOERROR) {
    console_error("MTADestroyGlobal ()", __LINE__, s);
    return reported(s);
  }
  return NOERROR;
}

namespace {

// Takes a free slot, or one whose claimer was killed between claiming and making it (which
// would otherwise stay taken until the global area is made again).
bool claim_slot(u32* in_use) {
  // The claim word carries the claimer's pid above the state bits, so another process can later
  // find out whether the claimer still lives.
  const u32 mine = MTA_SLOT_CLAIMED | static_cast<u32>(getpid()) << MTA_SLOT_PID_SHIFT;
  u32 seen = 0;
  if (__atomic_compare_exchange_n(in_use, &seen, mine, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_RELAXED)) {
    return true;
  }
  // The failed exchange has put the value it found into seen. A slot in any state other than
  // claimed is left to its user.
  if ((seen & MTA_SLOT_STATE_MASK) != MTA_SLOT_CLAIMED) return false;
  const auto claimer = static_cast<pid_t>(seen >> MTA_SLOT_PID_SHIFT);
  // Signal 0 sends nothing and only asks whether the process exists. Only ESRCH proves that it is
  // gone; a refusal for lack of permission means that it is still there.
  if (claimer == 0 || kill(claimer, 0) == 0 || errno != ESRCH) return false;
  // Expects exactly the dead claimer's word, so when two processes find the same leftover, only
  // one of them gets the slot.
  return __atomic_compare_exchange_n(in_use, &seen, mine, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_RELAXED);
}

}  // namespace

// Takes the first slot it can claim and prepares it for a task that is not yet running. The new id
// goes to *pchild_ctx, which stays NULLTASKCONTEXT on failure. The process itself is added later
// through MTASetChildPid.
QSTATUS MTAInsertChildTask(i32 parent, const char* name, i32* pchild_ctx) {
  MTA_ASSERT(pchild_ctx != NULL);
  MTA_ASSERT(name != NULL && name[0] != '\0');
  *pchild_ctx = NULLTASKCONTEXT;
  MTAGLOBCTX* g = MTAReturnGlobal(parent);
  if (g == nullptr) return ERR_MTA_NO_GLOBAL;
  // The name must keep its terminator in the field, or lookups by name would miss it.
  if (std::strlen(name) >= sizeof(MTATASKCONTEXT::task_name)) return ERR_MTA_BAD_ARGUMENTS;
  // On a fresh block the controller gets the first slot, so this makes it its own parent.
  // MTAGetNextChildCTX has to leave it out for that reason.
  const i32 parent_id = parent == NULLTASKCONTEXT ? MTA_FIRST_CTX : MTAGetCTXPtr(parent)->own_ctx;
  for (u32 i = 0; i < g->slot_count; ++i) {
    MTATASKCONTEXT* pctx = slot_at(g, i);
    // Parents in other processes take slots at the same time: a free slot is claimed with one
    // atomic step (MTA_SLOT_CLAIMED: taken, not yet made), so that two never fill the same one.
    auto* in_use = reinterpret_cast<u32*>(reinterpret_cast<u8*>(pctx) + offsetof(MTATASKCONTEXT, in_use));
    if (!claim_slot(in_use)) continue;
    // Cleared in two pieces around in_use. One sweep over the whole slot would also wipe the
    // claim, and another process could take the slot while it is being filled.
    std::memset(pctx, 0, offsetof(MTATASKCONTEXT, in_use));
    std::memset(reinterpret_cast<u8*>(pctx) + offsetof(MTATASKCONTEXT, in_use) + sizeof(u32), 0,
                sizeof *pctx - offsetof(MTATASKCONTEXT, in_use) - sizeof(u32));
    const i32 id = MTA_FIRST_CTX + static_cast<i32>(i);
    pctx->own_ctx = id;
    pctx->parent_ctx = parent_id;
    copy_field(pctx->task_name, sizeof pctx->task_name, name);
    pctx->module = g->module;
    // Starts raised; the child clears it on its way to raising STARTUP.
    pctx->abort_child = 1;
    TimeNow(&pctx->last_activity);
    if (parent == NULLTASKCONTEXT) pctx->setup.task_type = MTA_CONTROLLER_TASK_TYPE;
    pctx->magic_number = MTATASKCONTEXT_MAGIC_NUMBER;
    // Walkers in other processes take only made slots (in_use 1): it goes in last.
    __atomic_store_n(in_use, 1u, __ATOMIC_SEQ_CST);
    self().bytes += static_cast<long>(sizeof(MTATASKCONTEXT));
    // The empty entry marks the slot as this process's own. Until MTASetChildPid fills in a pid,
    // child_life reports it as dead.
    self().children[id] = ChildEntry{};
    if (parent == NULLTASKCONTEXT) g->controller_ctx = id;
    *pchild_ctx = id;
    return NOERROR;
  }
  // Reached when no slot could be claimed, so a full table gives the same status as a name that is
  // too long.
  return ERR_MTA_BAD_ARGUMENTS;
}

// Start with NULLTASKCONTEXT in the cookie and pass it back unchanged to get the next child of
// this parent. When none is left the result is FALSE and the cookie keeps its last value. A name
// buffer needs 32 bytes: up to 31 characters and the terminator.
QBOOL MTAGetNextChildCTX(i32 parent, char* name, i32* returned_cookie) {
  MTA_ASSERT(returned_cookie != 0);
  MTAGLOBCTX* g = MTAReturnGlobal(parent);
  if (g == nullptr) return FALSE;
  for (i32 id = MTANextCTX(*returned_cookie); id != NULLTASKCONTEXT; id = MTANextCTX(id)) {
    if (id == MTA_FIRST_CTX || id == g->controller_ctx || !MTAIsValidCTX(id)) continue;
    const MTATASKCONTEXT* pctx = slot_at(g, static_cast<u32>(id - MTA_FIRST_CTX));
    if (pctx->parent_ctx != parent) continue;
    *returned_cookie = id;
    if (name != nullptr) {
      std::size_t n = strnlen(pctx->task_name, 31);
      std::memcpy(name, pctx->task_name, n);
      name[n] = 0;
    }
    return TRUE;
  }
  return FALSE;
}

// Blocks until the child has stopped or the limits have run out, then releases the parent's hold
// on it and empties the slot. The controller's own slot is freed without any wait. Queue errors
// are traced but do not stop the work, so the result is NOERROR whenever the call returns.
QSTATUS MTADestroyCTX(i32 ctx) {
  MTA_ASSERT(ctx != NULLTASKCONTEXT);
  MTA_ASSERT(ctx != 0);
  MTATASKCONTEXT* pctx = MTAGetCTXPtr(ctx);
  MTAGLOBCTX* g = MTAReturnGlobal(ctx);
  const bool own_slot = ctx == g->controller_ctx;
  // A child is traced under its parent's context, because its own slot is about to disappear.
  const i32 trace_ctx = own_slot ? ctx : pctx->parent_ctx;
  if (!own_slot) wait_for_stop(ctx, pctx);

  if (pctx->child_mq != MQID_NONE) {
    QSTATUS s = MTAFlushMsgs(pctx->child_mq);
    if (s != NOERROR) SMLSTraceError(kTrace, trace_ctx, s, "MTAFlushMsgs()", __LINE__, kSource);
    s = MQClose(pctx->child_mq, 0);
    if (s != NOERROR) SMLSTraceError(kTrace, trace_ctx, s, "MQClose()", __LINE__, kSource);
    pctx->child_mq = MQID_NONE;
  }
  if (own_slot && pctx->own_mq != MQID_NONE) {
    // The controller's private queue goes with its slot.
    MTAFlushMsgs(pctx->own_mq);
    MQClose(pctx->own_mq, 0);
    pctx->own_mq = MQID_NONE;
  }
  if (!own_slot) {
    auto it = self().children.find(ctx);
    if (it != self().children.end() && child_life(ctx) == Life::Running) {
      // It has finished its clean-up and is on its way out.
      if (!reap(it->second, self().limits.kill_ms)) MTAEndChildProcess(ctx, FALSE);
    }
    // Only a dead task's leftovers are taken back; a process that still runs may be using those
    // handles.
    if (child_life(ctx) == Life::Dead) reclaim_dead(ctx, pctx);
  }
  // Comes after the last child_life call, which needs the entry to tell this process's children
  // from others.
  self().children.erase(ctx);
  pctx->in_use = 0;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  std::memset(pctx, 0, sizeof *pctx);
  self().bytes -= static_cast<long>(sizeof(MTATASKCONTEXT));
  return NOERROR;
}

// Frees the slot of a task that another process inserted; slots of this process are refused and go
// through MTADestroyCTX. There is no wait and no look at whether the task still runs, so the
// caller must already know that it is dead. The byte total is left alone because this process
// never counted the slot.
QSTATUS MTAFreeStrayCTX(i32 ctx) {
  if (!MTAIsValidCTX(ctx) || self().children.count(ctx) != 0) return ERR_MTA_BAD_ARGUMENTS;
  MTATASKCONTEXT* pctx = MTAGetCTXPtr(ctx);
  if (pctx->child_mq != MQID_NONE) MQClose(pctx->child_mq, 0);
  pctx->child_mq = MQID_NONE;
  reclaim_dead(ctx, pctx);
  pctx->in_use = 0;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  std::memset(pctx, 0, sizeof *pctx);
  return NOERROR;
}

// Makes the same checks as MTAGetCTXPtr but answers FALSE where that one ends the process, so it
// suits ids that may be stale. TRUE tells only that the slot is made, not that its task runs.
QBOOL MTAIsValidCTX(i32 ctx) {
  if (ctx == NULLTASKCONTEXT || ctx == 0) return FALSE;
  MTAGLOBCTX* g = MTAReturnGlobal(ctx);
  if (g == nullptr) return FALSE;
  const i32 index = ctx - MTA_FIRST_CTX;
  if (index < 0 || static_cast<u32>(index) >= g->slot_count) return FALSE;
  return slot_at(g, static_cast<u32>(index))->magic_number == MTATASKCONTEXT_MAGIC_NUMBER
             ? TRUE
             : FALSE;
}

i32 MTAGetCTXId(const MTATASKCONTEXT* pctx) {
  MTA_ASSERT(pctx != 0);
  MTA_ASSERT(pctx->magic_number == MTATASKCONTEXT_MAGIC_NUMBER);
  return pctx->own_ctx;
}

void MTASetQuitNow(i32 ctx, u32 value) {
  MTAGetCTXPtr(ctx)->quit_now = value;
  // Orders the flag before whatever the caller does next, such as waking the child's queue in
  // wait_for_stop.
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

MQID MTAGetChildQueue(i32 ctx) { return MTAGetCTXPtr(ctx)->child_mq; }

QSTATUS MTAGetTaskSetup(i32 ctx, MTATASKSETUP* setup) {
  if (setup == nullptr) return ERR_MTA_BAD_ARGUMENTS;
  std::memcpy(setup, &MTAGetCTXPtr(ctx)->setup, sizeof *setup);
  return NOERROR;
}

// The pid is kept twice: the slot's copy lets other processes look it up, and the table entry lets
// this one wait for the child and signal it. The entry is replaced with ended false, so the call
// belongs after each new start.
void MTASetChildPid(i32 ctx, pid_t pid) {
  MTAGetCTXPtr(ctx)->setup.thread_or_process_id = static_cast<u32>(pid);
  self().children[ctx] = ChildEntry{pid, false};
}

// 0 means that the slot is not in this process's table or has no process yet. The pid of a child
// that has ended is still returned.
pid_t MTAGetChildPid(i32 ctx) {
  auto it = self().children.find(ctx);
  return it == self().children.end() ? 0 : it->second.pid;
}

// Unknown counts as alive, so a slot of another process without a pid is not taken for a dead one.
QBOOL MTAIsChildAlive(i32 ctx) { return child_life(ctx) != Life::Dead ? TRUE : FALSE; }

// TRUE can come before the process is gone: a raised shutdown is enough. The second look covers a
// child that died without raising it.
QBOOL MTAChildStopped(i32 ctx) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (MTAGetCTXPtr(ctx)->shutdown != 0) return TRUE;
  return child_life(ctx) == Life::Dead ? TRUE : FALSE;
}

QBOOL MTAAnyChildEnded() {
  for (const auto& [ctx, e] : self().children) {
    if (e.ended) return TRUE;
  }
  siginfo_t info{};
  // WNOHANG returns at once, and WNOWAIT leaves an ended child unreaped so that child_life can
  // still collect it. The zeroed info tells the cases apart: si_pid stays 0 when children exist
  // but none has ended. P_ALL covers all children of the process, including those without a slot.
  if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return FALSE;  // no children
  return info.si_pid != 0 ? TRUE : FALSE;
}

// Signals only processes in this process's own table. TRUE means that the process is gone and
// reaped. Each signal is given kill_ms to work, so with 2000 ms a stubborn child can hold the
// caller for about 4 seconds, or 2 when at_once leaves SIGTERM out.
QBOOL MTAEndChildProcess(i32 ctx, QBOOL at_once) {
  auto it = self().children.find(ctx);
  if (it == self().children.end() || it->second.pid <= 0) return FALSE;
  ChildEntry& e = it->second;
  if (e.ended) return TRUE;
  const u32 wait_ms = self().limits.kill_ms;
  if (!at_once) {
    kill(e.pid, SIGTERM);
    if (reap(e, wait_ms)) return TRUE;
  }
  kill(e.pid, SIGKILL);
  if (reap(e, wait_ms)) return TRUE;
  SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, NULLTASKCONTEXT, 0,
                   "Process %d of task %s did not end after SIGKILL", static_cast<int>(e.pid),
                   MTAGetTaskName(ctx));
  return FALSE;
}

const MTAWAITLIMITS& MTAGetWaitLimits() { return self().limits; }

// The limits are copied, so the caller's structure need not outlive the call; null brings back the
// defaults.
void MTASetWaitLimits(const MTAWAITLIMITS* limits) {
  self().limits = limits != nullptr ? *limits : MTA_DEFAULT_WAIT_LIMITS;
}

long MTAGetParentBytes() { return self().bytes; }

// Forgets the children, the byte total and any changed limits. No process is ended and no slot is
// freed by it.
void MTAParentResetProcess() { self() = ParentState{}; }
