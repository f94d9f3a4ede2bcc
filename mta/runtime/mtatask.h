// Starting, halting and destroying child tasks: the controller's five default tasks and the
// handler tasks of outdispatch and indispatch. A child is a program "n" + task name in the
// program directory, started with posix_spawn and an argument vector: run mode (decimal),
// global context handle (hex), its context id (decimal), then the words of its arguments.
#pragma once

#include <string>
#include <vector>

#include "mta/runtime/mtaglob.h"
#include "platform/common/status.h"

inline constexpr STATUS ERR_MTA_CREATE_PROCESS = 13120;  // "OS cannot create process: %s"
// A child that ended, or raised SHUTDOWN, before it signalled STARTUP ("The program could
// not be started").
inline constexpr STATUS ERR_MTA_TASK_NOT_STARTED = ERR_PROC_SPAWN;
inline constexpr DWORD MTA_MIN_THREAD_STACK = 32535;

struct MTADEFAULTTASK {
  const char* name;
  WORD type;  // the task's first string-table id, also the block type of its memory
};
// The controller's default tasks in their start order.
inline constexpr MTADEFAULTTASK MTA_DEFAULT_TASK_TABLE[] = {
    {"outxlat", 14144}, {"outdispatch", 13137}, {"inxlat", 14208},
    {"indispatch", 13172}, {"hkt", 14080},
};
// The order in which a missing default task is looked for.
inline constexpr const char* MTA_DEFAULT_TASK_SEARCH[] = {"inxlat", "outxlat", "indispatch",
                                                          "outdispatch", "hkt"};

// Zeroes and fills a setup: image "n" + task name for a process; for a thread the argument
// and a stack of at least 32535 bytes. 13076 for a missing or over-long name or another mode.
STATUS MTAFillTaskSetup(MTATASKSETUP* setup, DWORD run_mode, DWORD thread_arg, DWORD stack_size,
                        const char* name, DWORD setup_word1, DWORD setup_word2, WORD task_type);
// Starts one child as a process (task type 0 means the controller's 13056). A start refused
// because the parent stops (413, 1126) or because the task runs (13075) counts as success;
// any failure is logged once and returned with 0x8000.
STATUS SMTPStartChildTask(LONG parent, const char* name, const char* args, WORD task_type);
// Inserts the child's slot, starts it, waits for STARTUP and opens its queue. On failure the
// slot is free again and *child is -1; a child that did not start is ended first.
STATUS MTACreateChildTask(LONG parent, LONG* child, const char* name, const char* args,
                          const MTATASKSETUP* setup);
// Starts the process of a prepared slot, under a debugging tool when quillon.ini asks for
// one (`KESTREL_DEBUG_TOOL`, `KESTREL_DEBUG_TASKS`).
STATUS MTACreateProcess(LONG child);
// Tasks run as processes only: stops on the assertion "1 == 0".
STATUS MTACreateThread(LONG child);
// 1 when a token of `list` (split in place at `separators`) equals name without case.
BOOL MTATaskInList(const char* name, const char* separators, char* list);
// Sends QCMD_SHUTDOWN, sets quit_now and destroys the child (by *child, or by name when
// child is null or -1); on success *child becomes -1. 13077 when no such task runs.
STATUS MTAHaltChildTask(LONG parent, LONG* child, const char* name);
// Frees the slot of a child once it has stopped (bounded, see MTADestroyCTX).
STATUS MTADestroyChildTask(LONG parent, LONG* child, const char* name);
// 0 with the first default task (search order) that has no context, 1 when all five run.
int MTAFindMissingDefaultTask(char* name, WORD size);

// The debugging tool to start `task` under: TRUE with the command (the tool's absolute path
// and its leading arguments) when `tool` names an allowed tool (valgrind, gdbserver) whose
// allowed absolute path lies in a directory of `path_env` and `task` is in `tasks`.
// gdbserver listens on 127.0.0.1, port 10000 + the context id.
BOOL MTADebugToolFor(LONG ctx, const char* task, const char* tool, const char* tasks,
                     const char* path_env, std::vector<std::string>* command);
