// Access to the global context and the task-context slots. Every access to a slot checks its
// magic number; a failed check stops the task at once.
#pragma once

#include "mta/runtime/mtaglob.h"
#include "platform/common/status.h"

inline constexpr STATUS ERR_MTA_NO_GLOBAL = 13073;     // 0x3311
inline constexpr STATUS ERR_MTA_BAD_ARGUMENTS = 13076; // 0x3314 "Invalid Argument(s)"
inline constexpr STATUS ERR_MTA_BAD_TASKNAME = 13077;  // 0x3315 "Invalid TaskName(s)"

// Reports a violated condition with its source place, then ends the process with exit code 3.
[[noreturn]] void MTAAssertFailed(const char* condition, const char* file, int line);
[[noreturn]] void MTAAbort();
#define MTA_ASSERT(cond) ((cond) ? (void)0 : MTAAssertFailed(#cond, __FILE__, __LINE__))

// Binding of this process to the global context.
MTAGLOBCTX* MTAReturnGlobal(LONG ctx);
DHANDLE MTAGlobalHandle();
void MTABindGlobal(MTAGLOBCTX* global, DHANDLE handle);
void MTAUnbindGlobal();

MTATASKCONTEXT* MTAGetCTXPtr(LONG ctx);
const char* MTAGetTaskName(LONG ctx);
LONG MTAGetShellCTX(LONG ctx);
LONG MTANextCTX(LONG ctx);
STATUS MTAFindCTXByName(const char* name, LONG* ctx);

DWORD MTAGetCTXRunMode(LONG ctx);
void MTASetCTXTaskType(LONG ctx, WORD type);
void MTATouchCTX(LONG ctx);
DWORD MTAGetCTXModule(LONG ctx);
void MTASetCTXModule(LONG ctx, DWORD module);
// The task's private state lives in this process; the slot records only that there is one.
void* MTAGetCTXUserData(LONG ctx);
void MTASetCTXUserData(LONG ctx, void* data);
void MTASetTaskBusyState(LONG ctx, DWORD state);
DWORD MTAGetTaskBusyState(LONG ctx);
DWORD MTAGetQuitNow(LONG ctx);
MQHANDLE MTAGetOwnMQ(LONG ctx);
MQHANDLE MTAGetParentMQ(LONG ctx);
LONG MTAGetParentCTX(LONG ctx);
WORD MTAGetTraceLogHandle(LONG ctx);
void MTASetTraceLogHandle(LONG ctx, WORD handle);
DWORD MTAGetStatusLineHandle(LONG ctx);
void MTASetStatusLineHandle(LONG ctx, DWORD handle);
DWORD* MTAGetI18nSessionAddr(LONG ctx);
DWORD MTAGetI18nSession(LONG ctx);
void MTASetTaskI18nHandle(LONG ctx, DWORD handle);
void MTASetI18nDisabled(LONG ctx, DWORD value);
DWORD MTAGetI18nDisabled(LONG ctx);
void MTASetI18nFlag2(LONG ctx, DWORD value);
void MTASetI18nFlag3(LONG ctx, DWORD value);
void MTASetI18nFlag4(LONG ctx, DWORD value);
BOOL MTAIsI18nOff(LONG ctx);

// Adds to a slot's accounted byte count; several processes add to the controller's slot.
void MTAAddCTXBytes(LONG ctx, long delta);
