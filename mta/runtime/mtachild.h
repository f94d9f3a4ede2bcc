// The child side of a task's life cycle: start from the parent's command line, the STARTUP and
// SHUTDOWN handshake through the slot, and the clean-up.
#pragma once

#include "platform/common/qtypes.h"
#include "platform/common/status.h"

inline constexpr const char* MTA_NOT_FROM_SHELL_TEXT =
    "An MTA child process must be started from an MTA Shell application!";
inline constexpr STATUS ERR_MTA_LOCK_GLOBAL = 13124;    // "Unable to lock Quillon Global Shared Memory"
inline constexpr STATUS ERR_MTA_COMN_INIT = 13135;      // "MTA COMN services cannot be initialized"
inline constexpr int MTA_CMDLINE_SIZE = 255;

using MTATaskMain = STATUS (*)(const char* cmdline);

// Joins the words with single blanks: the length, 0 without words, -1 (line emptied) when
// they do not fit in bufsize - 1.
int MTAAssembleCmdLine(int count, const char* const* words, int bufsize, char* buffer);
// Process entry of every task program: platform start, the joined line, the task main.
int MTARunProcess(int argc, char** argv, MTATaskMain task_main);
// Task entry: 13076 for an empty line, else runs the task main and returns 0.
STATUS MTATaskEntry(int argc, char** argv, MTATaskMain task_main, STATUS* main_result);

STATUS MTAChildTaskInit(const char* cmdline, LONG* ctx);
STATUS MTAChildTaskStartup(LONG ctx);
STATUS MTAChildTaskCleanup(LONG ctx, int mode);
STATUS MTACOMNInit(LONG ctx);
void MTAMakeUniqueMQName(LONG ctx);
void MTAShowInitError(const char* text);
// Name of a task's liveness variable: the controller's name followed by the task's.
void MTALivenessName(LONG ctx, char* buffer, unsigned size);
