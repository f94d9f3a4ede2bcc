// Small helpers shared by the controller's units: its trace flags, the platform's idle delay
// and termination test, posting to its own console queue, and bounded text copies.
#pragma once

#include <cstddef>
#include <string>

#include "mta/runtime/mtaglob.h"
#include "mta/runtime/smls.h"
#include "platform/common/status.h"

// Flag words of the controller's log lines and traces (kind in bits 28-31).
inline constexpr u32 ADDIN_COMPONENT = 0x00100000;
inline constexpr u32 ADDIN_TRACE = SMLS_NORMAL | ADDIN_COMPONENT;
inline constexpr u32 ADDIN_NORMAL = SMLS_NORMAL;
inline constexpr u32 ADDIN_FAILURE = SMLS_FAILURE;
inline constexpr u32 ADDIN_WARNING = SMLS_WARNING;

inline constexpr QSTATUS ADDIN_STS_ALL_TASKS_DOWN = 13108;  // "Shutting down all MTA tasks"
inline constexpr QSTATUS ADDIN_STS_QUIT_ALL = 13111;        // "Telling ALL tasks to Quit"

// The platform's termination test: the server is shutting down.
QBOOL MTATerminating();
// Waits `ms` milliseconds for the platform; TRUE when the task must stop (the wait then
// ends early).
QBOOL MTAIdleDelay(u32 ms);

// Puts a console text on the controller's public queue, as an operator's TELL does.
QSTATUS MTAPostConsoleText(MTAGLOBCTX* global, const char* text);

// The error form of a failure ("'%s' line %d file '%s' I:%d"); a status already reported
// (0x8000) is not logged again.
void MTALogFailure(i32 ctx, QSTATUS status, const char* what, int line, const char* file);

// The text of a fixed field that may lack its terminator.
std::string MTAFieldText(const char* field, std::size_t size);
// Copies text into a field of `size` bytes, cut to size - 1; TRUE when it fitted.
QBOOL MTACopyField(char* field, std::size_t size, const char* text);

// A quillon.ini switch named after the controller (controller name + suffix).
std::string MTAControllerIniName(const MTAGLOBCTX* global, const char* suffix);
QBOOL MTAGetControllerIni(const MTAGLOBCTX* global, const char* suffix, char* value, u16 size);

// TRUE while the controller has a child task in the context table.
QBOOL MTAHasChildTasks(i32 controller);
// The task type of a default task, 0 for any other name.
u16 MTADefaultTaskType(const char* name);
