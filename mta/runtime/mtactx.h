// Access to the global context and the task-context slots. Every access to a slot checks its
// magic number; a failed check stops the task at once.
#pragma once

#include "mta/runtime/mtaglob.h"
#include "platform/common/status.h"

struct MTAI18NSESSION;  // the language library's session (mta/i18n)

inline constexpr QSTATUS ERR_MTA_NO_GLOBAL = 13073;     // 0x3311
inline constexpr QSTATUS ERR_MTA_BAD_ARGUMENTS = 13076; // 0x3314 "Invalid Argument(s)"
inline constexpr QSTATUS ERR_MTA_BAD_TASKNAME = 13077;  // 0x3315 "Invalid TaskName(s)"

// Reports a violated condition with its source place, then ends the process with exit code 3.
[[noreturn]] void MTAAssertFailed(const char* condition, const char* file, int line);
[[noreturn]] void MTAAbort();
#define MTA_ASSERT(cond) ((cond) ? (void)0 : MTAAssertFailed(#cond, __FILE__, __LINE__))

// Binding of this process to the global context.
MTAGLOBCTX* MTAReturnGlobal(i32 ctx);
MEMID MTAGlobalHandle();
void MTABindGlobal(MTAGLOBCTX* global, MEMID handle);
void MTAUnbindGlobal();

MTATASKCONTEXT* MTAGetCTXPtr(i32 ctx);
const char* MTAGetTaskName(i32 ctx);
i32 MTAGetShellCTX(i32 ctx);
i32 MTANextCTX(i32 ctx);
QSTATUS MTAFindCTXByName(const char* name, i32* ctx);

u32 MTAGetCTXRunMode(i32 ctx);
void MTASetCTXTaskType(i32 ctx, u16 type);
void MTATouchCTX(i32 ctx);
u32 MTAGetCTXModule(i32 ctx);
void MTASetCTXModule(i32 ctx, u32 module);
// The task's private state lives in this process; the slot records only that there is one.
void* MTAGetCTXUserData(i32 ctx);
void MTASetCTXUserData(i32 ctx, void* data);
void MTASetTaskBusyState(i32 ctx, u32 state);
u32 MTAGetTaskBusyState(i32 ctx);
u32 MTAGetQuitNow(i32 ctx);
MQID MTAGetOwnMQ(i32 ctx);
MQID MTAGetParentMQ(i32 ctx);
i32 MTAGetParentCTX(i32 ctx);
u16 MTAGetTraceLogHandle(i32 ctx);
void MTASetTraceLogHandle(i32 ctx, u16 handle);
u32 MTAGetStatusLineHandle(i32 ctx);
void MTASetStatusLineHandle(i32 ctx, u32 handle);
u32* MTAGetI18nSessionAddr(i32 ctx);
u32 MTAGetI18nSession(i32 ctx);
void MTASetTaskI18nHandle(i32 ctx, u32 handle);
// The task's language session. A session is an address in this process, which the slot's
// 32-bit field cannot hold: it stays here, keyed by the context, and the field records only
// that there is one (this process's id, 0 for none). Null clears it.
void MTASetTaskI18nSession(i32 ctx, MTAI18NSESSION* session);
MTAI18NSESSION* MTAGetTaskI18nSession(i32 ctx);
void MTASetI18nDisabled(i32 ctx, u32 value);
u32 MTAGetI18nDisabled(i32 ctx);
void MTASetI18nFlag2(i32 ctx, u32 value);
void MTASetI18nFlag3(i32 ctx, u32 value);
void MTASetI18nFlag4(i32 ctx, u32 value);
QBOOL MTAIsI18nOff(i32 ctx);

// Adds to a slot's accounted byte count; several processes add to the controller's slot.
void MTAAddCTXBytes(i32 ctx, long delta);
