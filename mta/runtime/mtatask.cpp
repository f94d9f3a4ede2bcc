/*
 * Starts and stops the child processes of a parent task, with the child's context slot as the
 * meeting point. MTALaunchChildTask fills the slot and creates the process, MTAChildTaskStarting
 * is polled while the child comes up, and MTAFinishChildTask then opens its queue or gives the
 * slot back. The slot's startup and shutdown flags tell the parent how far the child has got. A
 * halt sends QCMD_SHUTDOWN, raises the quit flag and destroys the context, in that order.
 */
#include "mta/runtime/mtatask.h"

#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtactx_parent.h"
#include "mta/runtime/mtaipc.h"
#include "mta/runtime/smls.h"
#include "platform/env/env.h"
#include "platform/mq/mq.h"
#include "platform/proc/instance.h"
#include "platform/proc/proc.h"

namespace {

constexpr u32 kTrace = SMLS_NORMAL | 0x200000;
constexpr const char* kSource = "mta/runtime/mtatask.cpp";
// A child raises STARTUP a few milliseconds after its start: it is looked for every
// millisecond at first (a pool that grows on demand waits for each child it starts), then
// every kStartupPollMs.
constexpr u32 kStartupPollMs = 50;
constexpr u32 kStartupQuickPollMs = 1;
constexpr u32 kStartupQuickMs = 200;

// One permitted location of a tool. A name may have several rows, which MTADebugToolFor tries in
// table order.
struct DebugTool {
  const char* name;
  const char* path;
};
// The only programs a task is ever started under.
constexpr DebugTool kDebugTools[] = {
    {"valgrind", "/usr/bin/valgrind"},
    {"valgrind", "/usr/local/bin/valgrind"},
    {"gdbserver", "/usr/bin/gdbserver"},
    {"gdbserver", "/usr/local/bin/gdbserver"},
};

// Marks a status as already logged; SMTPStartChildTask tests the bit so that a failure is not
// logged twice.
QSTATUS reported(QSTATUS s) { return static_cast<QSTATUS>(s | STS_REPORTED); }

// Context fields have a fixed size and may be full to the last byte, so the length is bounded
// instead of relying on a terminator.
std::string field_text(const char* field, std::size_t size) {
  return std::string(field, strnlen(field, size));
}

// Cuts the text to fit and always terminates it: "outxlat" in a 4-byte field becomes "out". size
// must be at least 1, since size - 1 is unsigned.
void copy_field(char* field, std::size_t size, const char* text) {
  std::size_t n = strnlen(text, size - 1);
  std::memcpy(field, text, n);
  field[n] = 0;
}

// The platform's termination test: the server is shutting down.
bool terminating() { return MQIsQuitPending(MQID_NONE) != FALSE; }

// Compares whole entries, not prefixes. Trailing slashes are dropped first, so "/usr/bin/" matches
// "/usr/bin", while a lone "/" is kept. dir itself must come without a trailing slash.
bool in_path(const char* path_env, const std::string& dir) {
  if (path_env == nullptr) return false;
  std::string path(path_env);
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = path.find(':', start);
    // For the last entry colon is npos, which as a length means the rest of the string.
    std::string entry = path.substr(start, colon == std::string::npos ? colon : colon - start);
    while (entry.size() > 1 && entry.back() == '/') entry.pop_back();
    if (entry == dir) return true;
    if (colon == std::string::npos) return false;
    start = colon + 1;
  }
}

// The regular-file test matters because a directory with search permission would also pass
// access().
bool executable_file(const char* path) {
  struct stat st{};
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

// Splits at spaces alone and knows no quoting: "-a  b" gives "-a" and "b", and a tab stays inside
// its word. An argument containing a space therefore cannot be passed to a child.
std::vector<std::string> split_words(const char* text) {
  std::vector<std::string> words;
  std::string word;
  for (const char* p = text; *p != 0; ++p) {
    if (*p == ' ') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += *p;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

// Children find the instance through QUILLON_DATA: they join the one their parent runs in.
void export_instance() {
  const std::string& dir = QuillonDataDirectory();
  if (dir.empty()) return;
  const char* current = getenv(QUILLON_DATA_VAR);
  // Has to happen before the process is started, because it changes this process's own environment
  // for the child to inherit.
  if (current == nullptr || dir != current) setenv(QUILLON_DATA_VAR, dir.c_str(), 1);
}

// Builds a setting name from the controller's name: "KESTREL" and "_DEBUG_TOOL" give
// "KESTREL_DEBUG_TOOL". The global context must be reachable, as it is not checked for null.
std::string ini_name(i32 ctx, const char* suffix) {
  const MTAGLOBCTX* g = MTAReturnGlobal(ctx);
  return field_text(g->controller_name, sizeof g->controller_name) + suffix;
}

}  // namespace

QSTATUS MTAFillTaskSetup(MTATASKSETUP* setup, u32 run_mode, u32 thread_arg, u32 stack_size,
                        const char* name, u32 setup_word1, u32 setup_word2, u16 task_type) {
  if (setup == nullptr) return ERR_MTA_BAD_ARGUMENTS;
  // Cleared before the name is checked, so a setup refused for its name is blank and holds nothing
  // from earlier use.
  std::memset(setup, 0, sizeof *setup);
  // The name must leave room for its terminator in the context's task_name; a longer one is
  // refused, not cut.
  if (name == nullptr || *name == 0 || std::strlen(name) >= sizeof(MTATASKCONTEXT::task_name)) {
    return ERR_MTA_BAD_ARGUMENTS;
  }
  setup->run_mode = run_mode;
  setup->task_type = task_type;
  setup->setup_word1 = setup_word1;
  if (run_mode == MTA_RUN_PROCESS) {
    // The task name "InXlat" gives the image "ninxlat". Lowering the case lets names that differ
    // only in case lead to the same program.
    std::string image = "n";
    for (const char* p = name; *p != 0; ++p) {
      image += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    }
    copy_field(setup->image_name, sizeof setup->image_name, image.c_str());
    setup->setup_word2 = setup_word2;
  } else if (run_mode == MTA_RUN_THREAD) {
    setup->thread_arg = thread_arg;
    // 32000 is raised to 32535, while 40000 is kept.
    setup->stack_size = stack_size > MTA_MIN_THREAD_STACK - 1 ? stack_size : MTA_MIN_THREAD_STACK;
  } else {
    return ERR_MTA_BAD_ARGUMENTS;
  }
  return NOERROR;
}

QSTATUS SMTPStartChildTask(i32 parent, const char* name, const char* args, u16 task_type) {
  SMLSTraceText(kTrace, parent, "Entering SMTPStartChildTask(%s)", name != nullptr ? name : "");
  MTATASKSETUP setup;
  QSTATUS s = MTAFillTaskSetup(&setup, MTA_RUN_PROCESS, 0, 0, name, 0, 0,
                              task_type != 0 ? task_type : MTA_CONTROLLER_TASK_TYPE);
  if (s != NOERROR) {
    SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, parent, s, "%s failed for task %s", "MTAFillTaskSetup()",
                     name != nullptr ? name : "");
    return reported(s);
  }
  i32 child = NULLTASKCONTEXT;
  s = MTACreateChildTask(parent, &child, name, args, &setup);
  const QSTATUS code = ERR(s);
  // A parent that is stopping, or a task that already runs, leaves nothing to do, so the caller is
  // told NOERROR. NOERROR is thus no proof that this call started a process.
  if (s == NOERROR || code == ERR_NULL_QUEUE || code == ERR_MQ_QUITTING ||
      code == ERR_MTA_DUPLICATE_TASK) {
    return NOERROR;
  }
  if ((s & STS_REPORTED) == 0) {
    SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, parent, s, "%s failed for task %s", "MTACreateChildTask()",
                     name);
  }
  return reported(s);
}

// Returns as soon as the process is created, before the child is known to work. The caller must
// follow a NOERROR with MTAChildTaskStarting and MTAFinishChildTask, or the child's queue is never
// opened.
QSTATUS MTALaunchChildTask(i32 parent, i32* child, const char* name, const char* args,
                           const MTATASKSETUP* setup) {
  if (child != nullptr) *child = NULLTASKCONTEXT;
  if (setup == nullptr || name == nullptr || *name == 0) return ERR_MTA_BAD_ARGUMENTS;
  // Checked before a slot is taken, so a stopping parent gains no new child to halt.
  if (terminating() || MTAGetQuitNow(parent) != 0 || MQIsQuitPending(MTAGetOwnMQ(parent))) {
    return ERR_NULL_QUEUE;
  }
  i32 existing = NULLTASKCONTEXT;
  // Only "no such task" lets the start go on. Another result of the lookup, success included, is
  // answered as a duplicate.
  if (MTAFindCTXByName(name, &existing) != ERR_MTA_BAD_TASKNAME) return ERR_MTA_DUPLICATE_TASK;
  i32 id = NULLTASKCONTEXT;
  QSTATUS s = MTAInsertChildTask(parent, name, &id);
  if (s != NOERROR) {
    SMLSTraceError(kTrace, parent, s, "MTAInsertChildTask() Failed", __LINE__, kSource);
    return s;
  }
  MTATASKCONTEXT* pctx = MTAGetCTXPtr(id);
  std::memcpy(&pctx->setup, setup, sizeof pctx->setup);
  // args replaces whatever arguments the caller's setup carried; null means none. Text too long
  // for the field is cut.
  copy_field(pctx->setup.arguments, sizeof pctx->setup.arguments, args != nullptr ? args : "");
  // Both flags are cleared before the process exists. Cleared later, they could wipe out a signal
  // the child had already raised, and the parent would wait for it in vain.
  pctx->startup = 0;
  pctx->shutdown = 0;
  SMLSSetStatus(parent, "", 13106, name);
  SMLSTraceText(kTrace, parent, "MTACreateChildTask(%s)", name);

  const u32 mode = pctx->setup.run_mode;
  if (mode == MTA_RUN_THREAD) {
    s = MTACreateThread(id);
  } else if (mode == MTA_RUN_PROCESS) {
    s = MTACreateProcess(id);
  } else {
    // Nothing would ever raise STARTUP: refuse at once instead of waiting for it.
    SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, parent, 0, "Task %s has no run mode it can be started in",
                     name);
    s = reported(ERR_MTA_BAD_ARGUMENTS);
  }
  if (s != NOERROR) {
    SMLSTraceText(kTrace, parent, "MTACreateProcess() failed");
    // The slot is given up here only while abort_child is set; otherwise the failure is just
    // traced.
    if (pctx->abort_child != 0) {
      SMLSTraceText(kTrace, parent, "abort_child flag still true");
      QSTATUS d = MTADestroyCTX(id);
      if (d != NOERROR) SMLSTraceText(kTrace, parent, "MTADestroyCTX() failed");
    } else {
      SMLSTraceText(kTrace, parent, "MTACreateProcess() failed, child able to request termination");
    }
    return s;
  }
  if (child != nullptr) *child = id;
  return NOERROR;
}

// FALSE means that waiting is over, not that the child is up: it may have started, shut down, died
// or run out of time. MTAFinishChildTask tells these apart.
QBOOL MTAChildTaskStarting(i32 child, u32 waited_ms) {
  if (!MTAIsValidCTX(child)) return FALSE;
  const MTATASKCONTEXT* pctx = MTAGetCTXPtr(child);
  // The flags are changed by another process, so the fence precedes each look at them.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (pctx->startup != 0 || pctx->shutdown != 0 || !MTAIsChildAlive(child)) return FALSE;
  // Under a debugging tool a person may hold the child at a breakpoint for any length of time, so
  // the startup limit does not apply.
  if (pctx->debugged != 0) return terminating() ? FALSE : TRUE;
  return waited_ms < MTAGetWaitLimits().startup_ms ? TRUE : FALSE;
}

// *child is reset to NULLTASKCONTEXT once the id has proved valid and is set again only after the
// queue is open, so the later failure exits leave the caller without a stale id.
QSTATUS MTAFinishChildTask(i32 parent, i32* child) {
  const i32 id = child != nullptr ? *child : NULLTASKCONTEXT;
  if (!MTAIsValidCTX(id)) return ERR_MTA_BAD_ARGUMENTS;
  MTATASKCONTEXT* pctx = MTAGetCTXPtr(id);
  const char* name = MTAGetTaskName(id);
  *child = NULLTASKCONTEXT;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // A child that raised STARTUP and then SHUTDOWN has already given up, so it counts as failed
  // too.
  if (pctx->startup == 0 || pctx->shutdown != 0) {
    SMLSTraceText(kTrace, parent, "Child task %s failed to start", name);
    SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, parent, 0, "Child task %s failed to start", name);
    // A child that is merely slow is still running here. It is ended before its slot goes, so that
    // no process is left working on a context that has been destroyed.
    if (MTAIsChildAlive(id)) MTAEndChildProcess(id, TRUE);
    MTADestroyCTX(id);
    return reported(ERR_MTA_TASK_NOT_STARTED);
  }

  char queue[sizeof pctx->mq_name + 1];
  copy_field(queue, sizeof queue, pctx->mq_name);
  MQID child_mq = MQID_NONE;
  // Without an open queue the parent could not send QCMD_SHUTDOWN, so a failure here costs the
  // child its slot although it did start.
  QSTATUS s = MQOpen(queue, MQ_OPEN_OPTIONS, &child_mq);
  if (s != NOERROR) {
    SMLSTraceError(kTrace, parent, s, "MQOpen() child_hmq", __LINE__, kSource);
    SMLSTraceText(kTrace, parent, "An error occured in MTACreateChildTask(), opening: %s %s",
                  queue, " it appears the child is able to request termination");
    SMLSTraceText(kTrace, parent,
                  "Child task %s message queue: %s is unavailable, checking for termination",
                  name, queue);
    if (MTADestroyCTX(id) != NOERROR) SMLSTraceText(kTrace, parent, "MTADestroyCTX() failed");
    return s;
  }
  pctx->child_mq = child_mq;
  *child = id;
  return NOERROR;
}

QSTATUS MTACreateChildTask(i32 parent, i32* child, const char* name, const char* args,
                          const MTATASKSETUP* setup) {
  i32 id = NULLTASKCONTEXT;
  if (child != nullptr) *child = NULLTASKCONTEXT;
  QSTATUS s = MTALaunchChildTask(parent, &id, name, args, setup);
  if (s != NOERROR) return s;
  // Every wait counts except under a debugging tool, where only the platform's quit ends it;
  // a child whose process has ended is not waited for at all.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    // The loop's end decides nothing: success, death and timeout all go on to MTAFinishChildTask.
    // Polls come every 1 ms for the first 200 ms and every 50 ms after that.
    if (MTAChildTaskStarting(id, static_cast<u32>(waited)) == FALSE) break;
    const u32 poll = waited < kStartupQuickMs ? kStartupQuickPollMs : kStartupPollMs;
    std::this_thread::sleep_for(std::chrono::milliseconds(poll));
  }
  s = MTAFinishChildTask(parent, &id);
  if (s == NOERROR && child != nullptr) *child = id;
  return s;
}

// The slot must already hold its setup, parent and task name, as MTALaunchChildTask leaves it. The
// pid is stored only when the start succeeds, and a failure leaves debugged at 0.
QSTATUS MTACreateProcess(i32 child) {
  MTATASKCONTEXT* pctx = MTAGetCTXPtr(child);
  const MTAGLOBCTX* g = MTAReturnGlobal(child);
  const i32 parent = pctx->parent_ctx;
  pctx->debugged = 0;
  const std::string task = field_text(pctx->task_name, sizeof pctx->task_name);
  const std::string image = field_text(pctx->setup.image_name, sizeof pctx->setup.image_name);
  // The program is the setup's image, not the task name: the handlers "inworker0",
  // "inworker1", ... all run the one program ninworker.
  std::string program_path;
  QSTATUS s = OSProgramPath(image.c_str(), &program_path);

  char mode[16];
  char handle[16];
  char id[16];
  std::snprintf(mode, sizeof mode, "%u", static_cast<unsigned>(pctx->setup.run_mode));
  std::snprintf(handle, sizeof handle, "%lx", static_cast<unsigned long>(g->self_handle));
  std::snprintf(id, sizeof id, "%d", static_cast<int>(child));
  // The child relies on this order. Context 7 with the arguments "a b" receives the run mode, the
  // handle in hex, "7", "a" and "b".
  std::vector<std::string> words = {mode, handle, id};
  char args[sizeof pctx->setup.arguments + 1];
  copy_field(args, sizeof args, pctx->setup.arguments);
  for (std::string& w : split_words(args)) words.push_back(std::move(w));

  char tasks[ENV_MAX_VALUE + 1];
  char tool[ENV_MAX_VALUE + 1];
  EnvGetString(ini_name(child, "_DEBUG_TASKS").c_str(), tasks, sizeof tasks);
  EnvGetString(ini_name(child, "_DEBUG_TOOL").c_str(), tool, sizeof tool);

  export_instance();
  pid_t pid = 0;
  std::vector<std::string> command;
  // An image name the program directory cannot hold is reported below like a missing program.
  if (s == NOERROR && tool[0] != 0 &&
      MTADebugToolFor(child, task.c_str(), tool, tasks, getenv("PATH"), &command)) {
    // command[0] is the tool to run. Its own arguments come first, then the program's path, then
    // the program's words, so the tool takes the rest as the command to debug.
    std::vector<std::string> argv(command.begin() + 1, command.end());
    argv.push_back(program_path);
    argv.insert(argv.end(), words.begin(), words.end());
    // Lifts the startup limit in MTAChildTaskStarting; it is taken back below if the start fails.
    pctx->debugged = 1;
    s = OSStartProgram(command[0], argv, &pid);
  } else if (s == NOERROR) {
    std::string list(tasks);
    // Reached with a tool configured and the task listed only when MTADebugToolFor turned the tool
    // down. The list is copied again because the search cuts its input apart.
    if (tool[0] != 0 && MTATaskInList(task.c_str(), " ,;", list.data())) {
      SMLSQuickLogText(SMLS_WARNING, SMLS_LEVEL_MINIMAL, parent, 0,
                       "Debugging tool %s is not allowed or not found; %s starts without it",
                       tool, task);
    }
    s = OSStartProgram(program_path, words, &pid);
  }
  if (s != NOERROR) {
    pctx->debugged = 0;
    // A failure of OSProgramPath ends here as well, since both start branches require NOERROR.
    SMLSQuickLog(SMLS_WARNING, SMLS_LEVEL_MINIMAL, parent, s, ERR_MTA_CREATE_PROCESS, image);
    return reported(ERR_MTA_CREATE_PROCESS);
  }
  MTASetChildPid(child, pid);
  return NOERROR;
}

QSTATUS MTACreateThread(i32 /*child*/) {
  MTA_ASSERT(1 == 0);
  return ERR_MTA_BAD_ARGUMENTS;
}

// Writes terminators into list, so callers pass a copy. With the separators " ,;" the list "hkt;
// InXlat" holds "hkt" and "InXlat", and the name "inxlat" matches the second. Whole tokens are
// compared: "inworker" does not match "inworker0".
QBOOL MTATaskInList(const char* name, const char* separators, char* list) {
  if (name == nullptr || *name == 0 || separators == nullptr || *separators == 0 ||
      list == nullptr || *list == 0) {
    return FALSE;
  }
  char* save = nullptr;
  for (char* token = strtok_r(list, separators, &save); token != nullptr;
       token = strtok_r(nullptr, separators, &save)) {
    if (strcasecmp(token, name) == 0) return TRUE;
  }
  return FALSE;
}

QBOOL MTADebugToolFor(i32 ctx, const char* task, const char* tool, const char* tasks,
                     const char* path_env, std::vector<std::string>* command) {
  if (command != nullptr) command->clear();
  if (task == nullptr || tool == nullptr || tasks == nullptr || command == nullptr) return FALSE;
  std::string list(tasks);
  if (!MTATaskInList(task, " ,;", list.data())) return FALSE;
  for (const DebugTool& t : kDebugTools) {
    if (strcasecmp(t.name, tool) != 0) continue;
    std::string path(t.path);
    // The tool's directory must be in the search path and the file must be executable; otherwise
    // the next row of the same name gets its turn. The command keeps the absolute path from the
    // table, so the search path can permit a tool but not choose another file.
    if (!in_path(path_env, path.substr(0, path.rfind('/'))) || !executable_file(t.path)) continue;
    command->push_back(path);
    if (std::strcmp(t.name, "gdbserver") == 0) {
      // Adding the context id gives each debugged task its own port: context 12 listens on 10012.
      command->push_back("127.0.0.1:" + std::to_string(10000 + ctx));
    }
    return TRUE;
  }
  return FALSE;
}

namespace {

// The child an id or a name names; only children: the parent's own slot and the
// controller's are refused.
QSTATUS resolve_child(i32 parent, const i32* child, const char* name, i32* id) {
  *id = child != nullptr ? *child : NULLTASKCONTEXT;
  // An id takes precedence; the name is looked up only when the id is absent or NULLTASKCONTEXT.
  if (*id == NULLTASKCONTEXT && (name == nullptr || MTAFindCTXByName(name, id) != NOERROR)) {
    return ERR_MTA_BAD_TASKNAME;
  }
  // Validity is tested first because the last test dereferences the global context found through
  // the id.
  if (!MTAIsValidCTX(*id) || *id == parent || *id == MTAReturnGlobal(*id)->controller_ctx) {
    return ERR_MTA_BAD_TASKNAME;
  }
  SMLSSetStatus(parent, "", 13107, MTAGetTaskName(*id));
  return NOERROR;
}

}  // namespace

// On failure *child keeps its value, so the caller can try the halt again.
QSTATUS MTAHaltChildTask(i32 parent, i32* child, const char* name) {
  i32 id = NULLTASKCONTEXT;
  QSTATUS found = resolve_child(parent, child, name, &id);
  if (found != NOERROR) return found;
  const std::string task = MTAGetTaskName(id);
  // The message wakes a child blocked in MTAMultiWait at once; by the flag alone it could sleep
  // out a slice of up to 5000 ms.
  QSTATUS s = MTAPutMsg(parent, MTAGetChildQueue(id), QCMD_SHUTDOWN, 0, nullptr);
  // Without the message the child still stops on its quit flag, and a dead one is reclaimed.
  if (s != NOERROR && s != ERR_MQ_QUITTING && s != ERR_NULL_QUEUE && MTAIsChildAlive(id)) {
    SMLSQuickLogText(SMLS_WARNING, SMLS_LEVEL_MINIMAL, parent, s, "Unable to send QCMD_SHUTDOWN to task %s", task);
  }
  SMLSTraceText(kTrace, parent, "Just sent a QCMD_SHUTDOWN to Task: %s", task);
  // MTAHaltChildren may have raised the flag already, in which case it is left as it is.
  if (MTAGetQuitNow(id) == 0) MTASetQuitNow(id, 1);
  SMLSTraceText(kTrace, parent, "Just set quit_now flag of Task: %s", task);
  s = MTADestroyChildTask(parent, &id, task.c_str());
  if (s == NOERROR && child != nullptr) *child = NULLTASKCONTEXT;
  return s;
}

QSTATUS MTAHaltChildren(i32 parent, u32 trace_flags, const char* label) {
  char name[32];
  // Raising every flag before the first halt lets the children wind down side by side; otherwise
  // each would begin to stop only when its predecessor had gone.
  for (i32 cookie = NULLTASKCONTEXT; MTAGetNextChildCTX(parent, name, &cookie);) {
    MTAPutMsg(parent, MTAGetChildQueue(cookie), QCMD_SHUTDOWN, 0, nullptr);
    MTASetQuitNow(cookie, 1);
  }
  QSTATUS result = NOERROR;
  // Each turn halts or passes one child, so the turns are bounded by the task table.
  u32 turns = 0;
  // A NULLTASKCONTEXT cookie starts the walk at the front. After a failed halt the cookie stays on
  // that child, so the next step moves past it.
  for (i32 cookie = NULLTASKCONTEXT;
       turns++ < 2 * MTA_MAX_TASKS && MTAGetNextChildCTX(parent, name, &cookie);) {
    // The halt resets the id it is given, so it works on a copy and the walk keeps its place.
    i32 child = cookie;
    QSTATUS s = MTAHaltChildTask(parent, &child, name);
    if (s != NOERROR) {
      SMLSTraceError(trace_flags, parent, s, label, __LINE__, kSource);
      result = s;
      continue;
    }
    cookie = NULLTASKCONTEXT;  // the halted child has left the table: from the start again
  }
  return result;
}

// Resolves the child again because it can be called without a halt before it. It sends nothing and
// sets no quit flag, so stopping the child is up to the caller.
QSTATUS MTADestroyChildTask(i32 parent, i32* child, const char* name) {
  i32 id = NULLTASKCONTEXT;
  QSTATUS found = resolve_child(parent, child, name, &id);
  if (found != NOERROR) return found;
  const std::string task = MTAGetTaskName(id);
  QSTATUS s = MTADestroyCTX(id);
  if (s != NOERROR) {
    SMLSTraceError(kTrace, parent, s, "MTADestroyCTX()", __LINE__, kSource);
    return s;
  }
  if (child != nullptr) *child = NULLTASKCONTEXT;
  return NOERROR;
}

// With inxlat and outxlat running and indispatch absent, name becomes "indispatch" and the result
// is 0. When the result is 1, name is left untouched.
int MTAFindMissingDefaultTask(char* name, u16 size) {
  MTA_ASSERT(name != nullptr && size > 0);
  for (const char* task : MTA_DEFAULT_TASK_SEARCH) {
    i32 found = NULLTASKCONTEXT;
    if (MTAFindCTXByName(task, &found) == NOERROR) continue;
    copy_field(name, size, task);
    return 0;
  }
  return 1;
}

// With most at 8, a configured 12 gives 8 and a warning, 5 gives 5, and -3 gives 0. Negative
// values must go first: cast to unsigned, -3 would look like a huge count.
u32 MTAConfiguredHandlers(i32 ctx, i32 configured, u32 most, const char* setting) {
  if (configured <= 0) return 0;
  if (static_cast<u32>(configured) > most) {
    SMLSQuickLogText(SMLS_WARNING, SMLS_LEVEL_MINIMAL, ctx, 0,
                     "%s %d is more than the %d handlers a controller keeps; %d are used",
                     setting, static_cast<int>(configured), static_cast<int>(most),
                     static_cast<int>(most));
    return most;
  }
  return static_cast<u32>(configured);
}
