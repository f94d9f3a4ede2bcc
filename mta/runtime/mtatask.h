// Starting, halting and destroying child tasks: the controller's five default tasks and the
// handler tasks of outdispatch and indispatch. A child is a program "n" + task name in the
// program directory, started with posix_spawn and an argument vector: run mode (decimal),
// global context handle (hex), its context id (decimal), then the words of its arguments.
#pragma once

#include <string>
#include <vector>

#include "mta/runtime/mtaglob.h"
#include "platform/common/status.h"

inline constexpr QSTATUS ERR_MTA_CREATE_PROCESS = 13120;  // "OS cannot create process: %s"
// A child that ended, or raised SHUTDOWN, before it signalled STARTUP ("The program could
// not be started").
inline constexpr QSTATUS ERR_MTA_TASK_NOT_STARTED = ERR_PROC_SPAWN;
inline constexpr u32 MTA_MIN_THREAD_STACK = 32535;

struct MTADEFAULTTASK {
  const char* name;
  u16 type;  // the task's first string-table id, also the block type of its memory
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
QSTATUS MTAFillTaskSetup(MTATASKSETUP* setup, u32 run_mode, u32 thread_arg, u32 stack_size,
                        const char* name, u32 setup_word1, u32 setup_word2, u16 task_type);
// Starts one child as a process (task type 0 means the controller's 13056). A start refused
// because the parent stops (413, 1126) or because the task runs (13075) counts as success;
// any failure is logged once and returned with 0x8000.
QSTATUS SMTPStartChildTask(i32 parent, const char* name, const char* args, u16 task_type);
// Inserts the child's slot, starts it, waits for STARTUP and opens its queue. On failure the
// slot is free again and *child is -1; a child that did not start is ended first.
QSTATUS MTACreateChildTask(i32 parent, i32* child, const char* name, const char* args,
                          const MTATASKSETUP* setup);
// MTACreateChildTask in two halves, for a parent that goes on working while a child starts:
// launch inserts the slot and starts the child; while MTAChildTaskStarting (given the time
// since the launch) is TRUE the child is still on its way; then MTAFinishChildTask checks
// that it started and opens its queue, or ends it and frees its slot (*child becomes -1).
QSTATUS MTALaunchChildTask(i32 parent, i32* child, const char* name, const char* args,
                           const MTATASKSETUP* setup);
QBOOL MTAChildTaskStarting(i32 child, u32 waited_ms);
QSTATUS MTAFinishChildTask(i32 parent, i32* child);
// Starts the process of a prepared slot, under a debugging tool when quillon.ini asks for
// one (`KESTREL_DEBUG_TOOL`, `KESTREL_DEBUG_TASKS`).
QSTATUS MTACreateProcess(i32 child);
// Tasks run as processes only: stops on the assertion "1 == 0".
QSTATUS MTACreateThread(i32 child);
// 1 when a token of `list` (split in place at `separators`) equals name without case.
QBOOL MTATaskInList(const char* name, const char* separators, char* list);
// Sends QCMD_SHUTDOWN, sets quit_now and destroys the child (by *child, or by name when
// child is null or -1); on success *child becomes -1. 13077 when no such task runs.
QSTATUS MTAHaltChildTask(i32 parent, i32* child, const char* name);
// Halts every child of parent: all are told to stop first (QCMD_SHUTDOWN and quit_now), so
// that the halts wait for them together, then each is halted with MTAHaltChildTask. A halt
// that fails leaves its child in place and is traced under `label` with trace_flags; the walk
// goes on after it, so that every child is halted at most once. The status of the last
// failed halt, else NOERROR.
QSTATUS MTAHaltChildren(i32 parent, u32 trace_flags, const char* label);
// The handlers a session controller keeps for the configured count (setting names the
// configuration field in the warning): 0 for none, at most `most`, with a warning when cut.
u32 MTAConfiguredHandlers(i32 ctx, i32 configured, u32 most, const char* setting);
// Frees the slot of a child once it has stopped (bounded, see MTADestroyCTX).
QSTATUS MTADestroyChildTask(i32 parent, i32* child, const char* name);
// 0 with the first default task (search order) that has no context, 1 when all five run.
int MTAFindMissingDefaultTask(char* name, u16 size);

// The debugging tool to start `task` under: TRUE with the command (the tool's absolute path
// and its leading arguments) when `tool` names an allowed tool (valgrind, gdbserver) whose
// allowed absolute path lies in a directory of `path_env` and `task` is in `tasks`.
// gdbserver listens on 127.0.0.1, port 10000 + the context id.
QBOOL MTADebugToolFor(i32 ctx, const char* task, const char* tool, const char* tasks,
                     const char* path_env, std::vector<std::string>* command);
