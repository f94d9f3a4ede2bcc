// The parent side of the task contexts: the controller creates the one global context and
// its own slot; every parent (the controller, outdispatch and indispatch) hands out slots to
// its children, walks them and frees a slot once the task in it has stopped.
//
// A parent never waits without bound on a child: a child whose process has ended counts as
// stopped, and every wait has a limit after which the parent ends its own child and reclaims
// the slot.
#pragma once

#include <sys/types.h>

#include "mta/runtime/mtaglob.h"
#include "platform/common/status.h"

inline constexpr QSTATUS ERR_MTA_ALREADY_RUNNING = 13074;  // "... already running on this server"
inline constexpr QSTATUS ERR_MTA_DUPLICATE_TASK = 13075;   // "Duplicate task name"
inline constexpr QSTATUS ERR_MTA_NO_BUILD = 13084;         // "Unable to obtain ... Build Number ..."
inline constexpr QSTATUS ERR_MTA_NO_STRINGS = 13085;       // "Unable to load MTA string resource"
inline constexpr QSTATUS ERR_MTA_NO_INI_VAR = 13087;       // "Unable to obtain Quillon.ini variable"
inline constexpr QSTATUS ERR_MTA_OLD_BUILD = 13136;        // "... upgrade your server ..."
inline constexpr QSTATUS ERR_MTA_CONFIG_INIT = 13272;      // "Errors found in configuration ..."

inline constexpr u16 MTA_PUBLIC_QUOTA = 1000;
inline constexpr u16 MTA_MIN_BUILD = 136;
inline constexpr u16 MTA_CONTROLLER_TASK_ID = 13056;     // string id of the controller's name

// Slot count for a `KESTREL_MAX_TASKS` value: 0 gives 22, otherwise bounded to 8 .. 500.
u32 MTASlotCount(long configured);

// "CN=x/O=y" -> "x/y"; a name without '=' is copied as it is. 13076 for an empty name or an
// empty component; the result is cut to size - 1.
QSTATUS MTAAbbreviateName(const char* canonical, char* abbrev, u16 size);

// ---- Global context (controller only) -------------------------------------------------------

// Builds the global context, the controller's slot and its queues, and binds this process.
// 13074 | 0x8000 when a controller already runs on this server. On failure nothing is left.
QSTATUS MTACreateGlobal(u32 module, MTAGLOBCTX** retglobal);
// Allocates the zeroed block with its header and binds this process to it.
QSTATUS MTAAllocGlobal(u32 module, MTAGLOBCTX** retglobal);
// Fills the fixed part from the platform and quillon.ini.
QSTATUS MTAGetGlobalConfig(MTAGLOBCTX* global);
// Logging, common services, configuration and message binding of the controller.
QSTATUS MTACreateAddInCTX(i32 ctx);
// Creates and opens a task's private queue.
QSTATUS MTACreateAddInQueue(i32 ctx);
// Closes the public queue, frees the block and unbinds this process.
QSTATUS MTAFreeGlobal(MTAGLOBCTX* global);
// Configuration clean-up, the controller's own slot, then MTAFreeGlobal.
QSTATUS MTADestroyGlobal(MTAGLOBCTX* global);

// ---- Slots ----------------------------------------------------------------------------------

// Takes the lowest free slot for a task of `parent` (-1: the controller itself).
// 13076 when the table is full or the name is longer than 31 characters.
QSTATUS MTAInsertChildTask(i32 parent, const char* name, i32* pchild_ctx);
// The next child of `parent` after *returned_cookie (-1 starts), never the controller: 1 with
// its name copied into name[32], 0 when none is left. Reset the cookie to -1 after
// destroying the returned child.
QBOOL MTAGetNextChildCTX(i32 parent, char* name, i32* returned_cookie);
// Waits (bounded) for the task in the slot to stop, ends it when it does not, closes the
// parent's handle of its queue, reclaims what a dead task left and frees the slot.
QSTATUS MTADestroyCTX(i32 ctx);
// Frees the slot of a task whose parent died before it and whose process has ended since
// (the caller has seen it gone): nobody else would. 0, or ERR_MTA_BAD_ARGUMENTS for a slot of
// this process's own children.
QSTATUS MTAFreeStrayCTX(i32 ctx);

QBOOL MTAIsValidCTX(i32 ctx);
i32 MTAGetCTXId(const MTATASKCONTEXT* pctx);
void MTASetQuitNow(i32 ctx, u32 value);
MQID MTAGetChildQueue(i32 ctx);
QSTATUS MTAGetTaskSetup(i32 ctx, MTATASKSETUP* setup);

// ---- Child processes ------------------------------------------------------------------------

// The process this process started for a slot (recorded at spawn), 0 when none.
void MTASetChildPid(i32 ctx, pid_t pid);
pid_t MTAGetChildPid(i32 ctx);
// TRUE while the task of a slot may still run: its process is alive, or nothing tells (no
// process known and the slot not yet stopped). A dead own child is reaped here.
QBOOL MTAIsChildAlive(i32 ctx);
// TRUE when the task of a slot has stopped: SHUTDOWN raised, or its process has ended.
// A quitting parent destroys such slots without waiting for QCMD_QUITTING.
QBOOL MTAChildStopped(i32 ctx);
// TRUE when some process of this process's slots may have ended since the last look: one
// of its children waits to be reaped, or one was reaped and its slot not destroyed yet.
// Reaps nothing, so that a pool's liveness scan runs only when there is something to find.
QBOOL MTAAnyChildEnded();
// Ends a process this process started for the slot: SIGTERM (SIGKILL at once when
// `at_once`), SIGKILL after the wait limit, then reaps it. FALSE when it is not our child.
QBOOL MTAEndChildProcess(i32 ctx, QBOOL at_once);

// Limits of the parent's waits on a child, in milliseconds.
struct MTAWAITLIMITS {
  u32 startup_ms;          // for STARTUP after the start (MTACreateChildTask)
  u32 destroy_startup_ms;  // for a STARTUP still missing when the slot is destroyed
  u32 stop_ms;             // for SHUTDOWN and the emptied liveness variable after quit_now
  u32 kill_ms;             // between SIGTERM and SIGKILL, and for the reaping after SIGKILL
};
inline constexpr MTAWAITLIMITS MTA_DEFAULT_WAIT_LIMITS = {120000, 15000, 15000, 2000};
const MTAWAITLIMITS& MTAGetWaitLimits();
// Null restores the defaults.
void MTASetWaitLimits(const MTAWAITLIMITS* limits);

// Bytes of shared memory this process holds for the global context and the slots it made.
long MTAGetParentBytes();
// Forgets this process's parent state: byte counter, child pids, wait limits (tests).
void MTAParentResetProcess();
