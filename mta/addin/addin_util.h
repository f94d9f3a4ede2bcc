// Small helpers shared by the controller's units: its trace flags, the platform's idle delay
// and termination test, posting to its own console queue, and bounded text copies.
#pragma once

#include <cstddef>
#include <string>

#include "mta/runtime/mtaglob.h"
#include "platform/common/status.h"

// Flag words of the controller's log lines and traces (kind in bits 28-31).
inline constexpr DWORD ADDIN_COMPONENT = 0x00100000;
inline constexpr DWORD ADDIN_TRACE = 0x50000000 | ADDIN_COMPONENT;
inline constexpr DWORD ADDIN_NORMAL = 0x50000000;
inline constexpr DWORD ADDIN_FAILURE = 0x20000000;
inline constexpr DWORD ADDIN_WARNING = 0x30000000;

inline constexpr STATUS ADDIN_STS_ALL_TASKS_DOWN = 13108;  // "Shutting down all MTA tasks"
inline constexpr STATUS ADDIN_STS_QUIT_ALL = 13111;        // "Telling ALL tasks to Quit"

// The platform's termination test: the server is shutting down.
BOOL MTATerminating();
// Waits `ms` milliseconds for the platform; TRUE when the task must stop (the wait then
// ends early).
BOOL MTAIdleDelay(DWORD ms);

// Puts a console text on the controller's public queue, as an operator's TELL does.
STATUS MTAPostConsoleText(MTAGLOBCTX* global, const char* text);

// The error form of a failure ("'%s' line %d file '%s' I:%d"); a status already reported
// (0x8000) is not logged again.
void MTALogFailure(LONG ctx, STATUS status, const char* what, int line, const char* file);

// The text of a fixed field that may lack its terminator.
std::string MTAFieldText(const char* field, std::size_t size);
// Copies text into a field of `size` bytes, cut to size - 1; TRUE when it fitted.
BOOL MTACopyField(char* field, std::size_t size, const char* text);

// A quillon.ini switch named after the controller (controller name + suffix).
std::string MTAControllerIniName(const MTAGLOBCTX* global, const char* suffix);
BOOL MTAGetControllerIni(const MTAGLOBCTX* global, const char* suffix, char* value, WORD size);

// TRUE while the controller has a child task in the context table.
BOOL MTAHasChildTasks(LONG controller);
// The task type of a default task, 0 for any other name.
WORD MTADefaultTaskType(const char* name);
