/*
 * Runs a task as a child process, from its arguments to its place in the shared global memory.
 * MTARunProcess joins the instance, and MTATaskEntry turns the arguments into one line for the
 * task's main function. MTAChildTaskInit takes such a line, binds the shared block, has
 * MTAChildTaskStartup open the log and the queues, and then announces the process in its context
 * slot. MTAChildTaskCleanup closes all this and hands the slot back. After it the global block is
 * no longer bound.
 */
#include "mta/runtime/mtachild.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtactx_parent.h"
#include "mta/runtime/mtaipc.h"
#include "mta/runtime/smls.h"
#include "platform/arena/arena.h"
#include "platform/console/console.h"
#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/mq/mq.h"
#include "platform/proc/instance.h"

namespace {

constexpr u32 kComponent = 0x200000;
constexpr u32 kTrace = SMLS_NORMAL | kComponent;

// Writes straight to the console, for failures at moments when the task's log is not open.
void console_error(const char* task, const char* what, int line, const char* file, QSTATUS s) {
  const LogArg args[] = {task, what, line, file, s};
  std::string text = LogFormat("%s: '%s' line %d file '%s' I:%d", args, 5);
  ConsoleWrite(text.c_str());
}

// Parses "%u %lx %d %s" strictly: fixed bases, no trailing garbage in a field.
bool parse_cmdline(const char* line, u32* mode, MEMID* handle, i32* ctx, char* extra,
                   std::size_t extra_size) {
  *mode = 0;
  *handle = 0;
  *ctx = 0;
  extra[0] = 0;
  const char* p = line;
  char* end = nullptr;
  auto field = [&](int base, unsigned long long* out) {
    while (*p == ' ') ++p;
    // strtoull accepts a sign and would turn "-1" into a huge positive number, so signs are
    // refused beforehand.
    if (*p == 0 || *p == '-' || *p == '+') return false;
    // The conversion sets errno on overflow but does not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    *out = std::strtoull(p, &end, base);
    // The number must end at a blank or at the end of the line: "12x" is refused.
    if (end == p || errno != 0 || (*end != ' ' && *end != 0)) return false;
    p = end;
    return true;
  };
  unsigned long long v = 0;
  if (!field(10, &v) || v > 0xFFFFFFFFull) return false;
  *mode = static_cast<u32>(v);
  if (!field(16, &v) || v > 0xFFFFFFFFull) return false;
  *handle = static_cast<MEMID>(v);
  while (*p == ' ') ++p;
  errno = 0;
  // The context id is read as signed, so a negative one passes here. MTAChildTaskInit checks its
  // range against the slot count.
  long id = std::strtol(p, &end, 10);
  if (end == p || errno != 0 || (*end != ' ' && *end != 0)) return false;
  *ctx = static_cast<i32>(id);
  p = end;
  while (*p == ' ') ++p;
  std::size_t n = 0;
  // The fourth field is optional. It ends at the first blank and is cut to fit its buffer.
  while (p[n] != 0 && p[n] != ' ' && n + 1 < extra_size) {
    extra[n] = p[n];
    ++n;
  }
  extra[n] = 0;
  return true;
}

// The parent may have died before MTAEndWithParent was asked for: then this process is already
// another's child and nobody would end it. A parent of unknown pid (the controller's slot) is
// taken as there; so is one behind a debugging tool.
bool parent_still_there(i32 ctx) {
  const MTATASKCONTEXT* own = MTAGetCTXPtr(ctx);
  if (own->debugged != 0) return true;
  const i32 parent = MTAGetParentCTX(ctx);
  if (!MTAIsValidCTX(parent)) return false;
  const pid_t pid = static_cast<pid_t>(MTAGetCTXPtr(parent)->setup.thread_or_process_id);
  // When a parent ends, the system gives its children a new parent, so a differing getppid shows
  // that the recorded one is gone.
  return pid <= 0 || getppid() == pid;
}

}  // namespace

// Joins the words with single blanks and returns the length, or -1 with an empty buffer when they
// do not fit. Each word is counted with one extra byte: with bufsize 10, one word of 7 characters
// counts 8 and passes, while one of 8 counts 9 and is refused.
int MTAAssembleCmdLine(int count, const char* const* words, int bufsize, char* buffer) {
  if (buffer == nullptr || bufsize <= 0) return -1;
  buffer[0] = 0;
  int total = 0;
  for (int i = 0; i < count; ++i) {
    total += static_cast<int>(std::strlen(words[i])) + 1;
    if (total >= bufsize - 1) {
      buffer[0] = 0;
      return -1;
    }
  }
  std::string line;
  for (int i = 0; i < count; ++i) {
    if (i > 0) line += ' ';
    line += words[i];
  }
  std::memcpy(buffer, line.c_str(), line.size() + 1);
  return static_cast<int>(line.size());
}

QSTATUS MTATaskEntry(int argc, char** argv, MTATaskMain task_main, QSTATUS* main_result) {
  char line[MTA_CMDLINE_SIZE];
  int n = MTAAssembleCmdLine(argc - 1, argv + 1, sizeof line, line);
  // No arguments give 0 and end here. A line that was too long gives -1, whose low 16 bits are not
  // zero, so the task still runs and receives an empty line.
  if ((n & 0xFFFF) == 0) return ERR_MTA_BAD_ARGUMENTS;
  if (n < 0) line[0] = 0;
  QSTATUS s = task_main(line);
  // The task's own status is handed out separately, so that the return value tells just whether
  // the task was started.
  if (main_result != nullptr) *main_result = s;
  return NOERROR;
}

// SIGKILL cannot be caught, so a task ended this way does not run MTAChildTaskCleanup.
void MTAEndWithParent() { prctl(PR_SET_PDEATHSIG, SIGKILL); }

int MTARunProcess(int argc, char** argv, MTATaskMain task_main) {
  // Asked for before any other work, to keep the time short in which the parent could end
  // unnoticed. parent_still_there covers what remains of it.
  MTAEndWithParent();
  // Started within an instance, the program joins it; by hand it runs on without one, so that
  // the command-line check below can say what is wrong.
  const char* data = std::getenv(QUILLON_DATA_VAR);
  if (data != nullptr && *data != 0) {
    QSTATUS s = QuillonInitProcess(data);
    if (s != NOERROR) {
      char text[256];
      OSErrorText(s, PLATFORM_MODULE, text, sizeof text);
      MTAShowInitError(text);
      return 1;
    }
  }
  MTAProgramModule();
  QSTATUS main_result = NOERROR;
  QSTATUS s = MTATaskEntry(argc, argv, task_main, &main_result);
  // Prints only a failure to start the task. A failure of the task itself shows in the exit status
  // alone.
  if (s != NOERROR && (s & STS_REPORTED) == 0) {
    char text[256];
    OSErrorText(s, MTAProgramModule(), text, sizeof text);
    MTAShowInitError(text);
  }
  QuillonTermProcess();
  return (s != NOERROR || ERR(main_result) != 0) ? 1 : 0;
}

void MTAShowInitError(const char* text) {
  std::fprintf(stderr, "\r\n%s\r\n\r\n", text != nullptr ? text : "");
}

// Builds the name of the environment variable for a task from the controller name and the task
// name. Each is held to 32 characters, so the result fits the 80 bytes MTAChildTaskCleanup
// provides.
void MTALivenessName(i32 ctx, char* buffer, unsigned size) {
  MTAGLOBCTX* g = MTAReturnGlobal(ctx);
  std::string name = g == nullptr ? std::string("KESTREL")
                                  : std::string(g->controller_name, strnlen(g->controller_name, 32));
  name += std::string(MTAGetTaskName(ctx), strnlen(MTAGetTaskName(ctx), 32));
  std::snprintf(buffer, size, "%s", name.c_str());
}

QSTATUS MTACOMNInit(i32 ctx) {
  MTAGLOBCTX* g = MTAReturnGlobal(ctx);
  if (g == nullptr) return ERR_MTA_NO_GLOBAL;
  // The flag is shared by all tasks, so it is cleared when the controller starts and left alone
  // when a child does.
  if (ctx == g->controller_ctx) g->reserved_flag = 0;
  if (ctx != NULLTASKCONTEXT) MTAGetCTXPtr(ctx)->gsm_bytes = 0;
  return NOERROR;
}

// Appends the tick count in hexadecimal to the task name, so that tasks of the same name started
// at different ticks get different queues.
void MTAMakeUniqueMQName(i32 ctx) {
  MTATASKCONTEXT* pctx = MTAGetCTXPtr(ctx);
  std::string name(pctx->task_name, strnlen(pctx->task_name, 32));
  char tick[16];
  std::snprintf(tick, sizeof tick, "%08lX", static_cast<unsigned long>(TimeTickCount()));
  name += tick;
  std::snprintf(pctx->mq_name, sizeof pctx->mq_name, "%s", name.c_str());
}

QSTATUS MTAChildTaskInit(const char* cmdline, i32* ctx) {
  if (ctx != nullptr) *ctx = NULLTASKCONTEXT;
  u32 mode = 0;
  MEMID handle = 0;
  i32 id = 0;
  char extra[256];
  bool parsed = cmdline != nullptr && parse_cmdline(cmdline, &mode, &handle, &id, extra, sizeof extra);
  // Beyond being readable, the line must have at least one of the top four bits set in its mode
  // and carry a handle that is not 0. A start by hand normally fails here and gets the explanation
  // on the console.
  if (!parsed || (mode & 0xF0000000u) == 0 || handle == 0) {
    char status_text[256];
    OSErrorText(ERR_MTA_BAD_ARGUMENTS, MTAProgramModule(), status_text, sizeof status_text);
    ConsoleWrite((std::string(MTA_NOT_FROM_SHELL_TEXT) + ": " + status_text).c_str());
    char line[64];
    std::snprintf(line, sizeof line, "GSM Handle= %X", handle);
    ConsoleWrite(line);
    return static_cast<QSTATUS>(ERR_MTA_BAD_ARGUMENTS | STS_REPORTED);
  }
  if (mode == MTA_RUN_THREAD) {
    // Tasks run as processes here; a thread-mode line cannot be served.
    console_error("Task Name Unavailable", "QuillonInitThread() failed", __LINE__, __FILE__,
                  ERR_MTA_BAD_ARGUMENTS);
    return ERR_MTA_BAD_ARGUMENTS;
  }
  auto* g = static_cast<MTAGLOBCTX*>(OSLockObject(handle));
  if (g == nullptr) {
    ConsoleWrite("Unable to lock Quillon Global Shared Memory: MTAChildTaskInit()");
    return ERR_MTA_LOCK_GLOBAL;
  }
  // The context functions used from here on work on the bound block, so binding comes before any
  // of them.
  MTABindGlobal(g, handle);
  // The slot must be one the parent inserted for us before anything is written into it.
  i32 index = id - MTA_FIRST_CTX;
  if (index < 0 || static_cast<u32>(index) >= g->slot_count) {
    // Nothing has been set up in a slot yet, so the lock and the binding are undone directly and
    // not through MTAChildTaskCleanup.
    OSUnlockObject(handle);
    MTAUnbindGlobal();
    ConsoleWrite("MTAChildTaskInit(): context id out of range");
    return ERR_MTA_BAD_ARGUMENTS;
  }
  if (ctx != nullptr) *ctx = id;
  QSTATUS s = MTAChildTaskStartup(id);
  if (s != NOERROR) {
    SMLSTraceError(kTrace, id, s, "MTAChildTaskStartup()", __LINE__, __FILE__);
    // Startup may have stopped halfway. The cleanup tests each handle before closing it, so it can
    // follow a failure at any step.
    QSTATUS c = MTAChildTaskCleanup(id, 0);
    if (c != NOERROR) SMLSTraceError(kTrace, id, c, "MTAChildTaskCleanup()", __LINE__, __FILE__);
    return static_cast<QSTATUS>(s | STS_REPORTED);
  }
  MTATASKCONTEXT* pctx = MTAGetCTXPtr(id);
  pctx->abort_child = 0;
  pctx->setup.thread_or_process_id = static_cast<u32>(getpid());
  // Keeps the process id ahead of the startup flag in memory, so that a process waiting for the
  // flag finds the id already in place.
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  pctx->startup = 1;
  if (!parent_still_there(id)) {
    ConsoleWrite("MTAChildTaskInit(): the task that started this one is gone; it ends");
    MTAChildTaskCleanup(id, 0);
    return static_cast<QSTATUS>(ERR_MTA_BAD_ARGUMENTS | STS_REPORTED);
  }
  return NOERROR;
}

// Builds up the task's surroundings in order of need: shared counters, log, IPC context, its own
// queue, the parent's queue, and last the status line. On failure it returns at once and leaves
// the closing to MTAChildTaskCleanup.
QSTATUS MTAChildTaskStartup(i32 ctx) {
  QSTATUS s = MTACOMNInit(ctx);
  if (s != NOERROR) {
    SMLSTraceError(kTrace, ctx, 13135, "MTACOMNInit() Failed in MTAChildTaskStartup()", __LINE__,
                   __FILE__);
    return ERR_MTA_COMN_INIT;
  }
  s = SMLSInit(ctx);
  if (s != NOERROR) {
    // The log could not be opened, so the console is the place to report it.
    console_error(MTAGetTaskName(ctx), "SMLSInit ()", __LINE__, __FILE__, s);
    return s;
  }
  if (MTAAppendCTX(ctx) != NOERROR) {
    SMLSTraceError(kTrace, ctx, ERR_MTA_NO_IPC, "MTAChildTaskStartup() Failed", __LINE__,
                   __FILE__);
    return ERR_MTA_NO_IPC;
  }
  SMLSOpenTraceLog(ctx);
  MTAMakeUniqueMQName(ctx);
  MTATASKCONTEXT* pctx = MTAGetCTXPtr(ctx);
  SMLSTraceText(kTrace, ctx, "Child task's MQ name: %s", pctx->mq_name);

  const int pauses_ms[] = {50, 100, 150};
  for (int attempt = 0;; ++attempt) {
    s = MQCreate(pctx->mq_name, MTA_PRIVATE_QUOTA, 0);
    // Only a name already in use is worth waiting for. There are four attempts with pauses of 50,
    // 100 and 150 ms between them, 300 ms in all, and other errors end the loop at once.
    if (s != ERR_MQ_EXISTS || attempt == 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(pauses_ms[attempt]));
  }
  if (s != NOERROR) {
    SMLSTraceError(kTrace, ctx, s, "MQCreate()", __LINE__, __FILE__);
    return s;
  }
  SMLSTraceText(kTrace, ctx, "Opening childs MQ");
  MQID own = MQID_NONE;
  s = MQOpen(pctx->mq_name, MQ_OPEN_OPTIONS, &own);
  if (s != NOERROR) {
    SMLSTraceError(kTrace, ctx, s, "Task MQOpen()", __LINE__, __FILE__);
    return s;
  }
  pctx->own_mq = own;

  i32 parent = pctx->parent_ctx;
  // The name is read from the parent's slot, so the parent must have written its queue name there
  // before it starts a child.
  const char* parent_mq_name = MTAGetCTXPtr(parent)->mq_name;
  SMLSTraceText(kTrace, ctx, "Opening parent's MQ: %s", parent_mq_name);
  MQID parent_mq = MQID_NONE;
  for (int attempt = 0; attempt < 4; ++attempt) {
    s = MQOpen(parent_mq_name, MQ_OPEN_OPTIONS, &parent_mq);
    if (s == NOERROR) break;
    SMLSTraceText(kTrace, ctx, "Parent MQOpen() failed, retrying...");
  }
  if (s != NOERROR) {
    MQClose(pctx->own_mq, 0);
    // Resetting the handle keeps the later cleanup from flushing and closing the queue a second
    // time.
    pctx->own_mq = MQID_NONE;
    return s;
  }
  pctx->parent_mq = parent_mq;

  SMLSCreateStatusLine(ctx);
  SMLSSetStatus(ctx, "", 13101, MTAGetTaskName(ctx));
  SMLSTraceMsg(kTrace, ctx, 13101, MTAGetTaskName(ctx));
  SMLSTraceMsg(kTrace, ctx, 13102, MTAGetTaskName(ctx));
  MTASetTaskBusyState(ctx, 0);
  return NOERROR;
}

// Closes what the task holds and goes on after a failure, so that one bad handle does not keep the
// others open. When several steps fail, the latest status is returned, marked as already reported.
QSTATUS MTAChildTaskCleanup(i32 ctx, int /*mode*/) {
  QSTATUS last = NOERROR;
  MTATASKCONTEXT* pctx = MTAGetCTXPtr(ctx);
  if (pctx->parent_mq != MQID_NONE) {
    QSTATUS s = MQClose(pctx->parent_mq, 0);
    if (s != NOERROR) {
      SMLSTraceError(kTrace, ctx, s, "MQClose()", __LINE__, __FILE__);
      last = s;
    }
    pctx->parent_mq = MQID_NONE;
  }
  // The closing message goes to the parent's status line, since the task's own is deleted next.
  if (pctx->parent_ctx != NULLTASKCONTEXT) {
    MEMID parent_line = MTAGetStatusLineHandle(pctx->parent_ctx);
    if (parent_line != MEMID_NONE) {
      char format[SMLS_MAX_LINE + 1];
      OSLoadString(MTAProgramModule(), 13123, format, sizeof format);
      const LogArg arg(MTAGetTaskName(ctx));
      StatusLineSetText(parent_line, LogFormat(format, &arg, 1).c_str());
    }
  }
  if (pctx->status_line_handle != 0) {
    StatusLineDelete(pctx->status_line_handle);
    SMLSDeleteStatusLine(ctx);
  }
  if (pctx->own_mq != MQID_NONE) {
    // Messages still waiting are removed before the task's queue is closed.
    QSTATUS s = MTAFlushMsgs(pctx->own_mq);
    if (s != NOERROR) {
      SMLSTraceError(kTrace, ctx, s, "MTAFlushMsgs()", __LINE__, __FILE__);
      last = s;
    }
    s = MQClose(pctx->own_mq, 0);
    if (s != NOERROR) {
      SMLSTraceError(kTrace, ctx, s, "MQClose()", __LINE__, __FILE__);
      last = s;
    }
    pctx->own_mq = MQID_NONE;
  }
  // The trace log closes after the queues, so that their errors can still be traced. Its own
  // failure goes to the console.
  if (pctx->trace_log_handle != 0) {
    QSTATUS s = SMLSCloseTraceLog(ctx);
    if (s != NOERROR) {
      console_error(MTAGetTaskName(ctx), "SMLSCloseTraceLog() failed", __LINE__, __FILE__, s);
      last = s;
    }
  }
  char liveness[80];
  // The name is built from the global block and the slot, so it has to be ready before the block
  // is unbound. The last EnvSetString uses this copy.
  MTALivenessName(ctx, liveness, sizeof liveness);
  char value[ENV_MAX_VALUE + 1];
  if (EnvGetString(liveness, value, sizeof value)) EnvSetString(liveness, "W");
  // Everything written to the slot above must be in memory before the shutdown flag is. No access
  // to pctx may follow the flag.
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  pctx->shutdown = 1;
  // From here on the slot belongs to the parent again.
  MEMID handle = MTAGlobalHandle();
  if (handle != MEMID_NONE) OSUnlockObject(handle);
  MTAUnbindGlobal();
  EnvSetString(liveness, "");
  return last == NOERROR ? NOERROR : static_cast<QSTATUS>(last | STS_REPORTED);
}
