// The child side of a task's life cycle: start from the parent's command line, the STARTUP and
// SHUTDOWN handshake through the slot, and the clean-up.
#pragma once

#include "platform/common/qtypes.h"
#include "platform/common/status.h"

inline constexpr const char* MTA_NOT_FROM_SHELL_TEXT =
    "An MTA child process must be started from an MTA Shell application!";
inline constexpr QSTATUS ERR_MTA_LOCK_GLOBAL = 13124;    // "Unable to lock Quillon Global Shared Memory"
inline constexpr QSTATUS ERR_MTA_COMN_INIT = 13135;      // "MTA COMN services cannot be initialized"
inline constexpr int MTA_CMDLINE_SIZE = 255;

using MTATaskMain = QSTATUS (*)(const char* cmdline);

// Joins the words with single blanks: the length, 0 without words, -1 (line emptied) when
// they do not fit in bufsize - 1.
int MTAAssembleCmdLine(int count, const char* const* words, int bufsize, char* buffer);
// A task outlives no parent: the process is killed when the one that started it dies, so that
// the parent's successor never finds a task it did not start (a second outdispatch working the
// same queue, a listener holding the port). Called first by every task program and the
// controller. A task whose parent died before the request is found by MTAChildTaskInit, which
// then ends it with ERR_MTA_BAD_ARGUMENTS.
void MTAEndWithParent();
// Process entry of every task program: MTAEndWithParent, platform start, the joined line, the
// task main.
int MTARunProcess(int argc, char** argv, MTATaskMain task_main);
// Task entry: 13076 for an empty line, else runs the task main and returns 0.
QSTATUS MTATaskEntry(int argc, char** argv, MTATaskMain task_main, QSTATUS* main_result);

QSTATUS MTAChildTaskInit(const char* cmdline, i32* ctx);
QSTATUS MTAChildTaskStartup(i32 ctx);
QSTATUS MTAChildTaskCleanup(i32 ctx, int mode);
QSTATUS MTACOMNInit(i32 ctx);
void MTAMakeUniqueMQName(i32 ctx);
void MTAShowInitError(const char* text);
// Name of a task's liveness variable: the controller's name followed by the task's.
void MTALivenessName(i32 ctx, char* buffer, unsigned size);
