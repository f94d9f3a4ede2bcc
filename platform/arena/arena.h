// The shared-memory arena of a server instance: one POSIX shared-memory object per data
// directory, holding every block of platform shared memory, the message queues, the shared
// environment overlay and the table of attached processes.
//
// Blocks are known by 32-bit handles that are valid in every process of the instance; an
// address from OSLockObject is valid only in the process that locked it. Only handles (or
// arena offsets) ever go into shared records.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/common/qtypes.h"
#include "platform/common/status.h"

// Size of a new arena when quillon.ini gives no `SharedMemoryMB`.
inline constexpr u32 ARENA_DEFAULT_MB = 256;
inline constexpr u32 ARENA_MIN_MB = 4;
inline constexpr u32 ARENA_MAX_MB = 16384;

// Creates the arena of a data directory (the server does this once). An arena left behind by
// a dead server of the same directory is replaced. Attaches the calling process.
QSTATUS ArenaCreate(const char* datadir, u32 size_mb);
// Attaches this process to the running instance of a data directory.
QSTATUS ArenaAttach(const char* datadir);
// Detaches this process (its queues and blocks stay until reclaimed or freed).
void ArenaDetach();
// Detaches and removes the shared-memory object (the server does this at shut-down).
void ArenaDestroy();
bool ArenaAttached();
// This process's id, asked of the kernel once (a forked child asks again): blocks record their
// owner by it, and the note store checks its handles' owner by it.
pid_t ArenaOwnPid();
// Name of the shared-memory object of a data directory: random, made by ArenaCreate and
// recorded in DATADIR/qserver.arena; "" when none is recorded. ArenaAttach uses an object only
// when this uid owns it and nobody else may open it (else ERR_ARENA_FOREIGN).
std::string ArenaObjectName(const char* datadir);
// True when the shared-memory object of the directory exists.
bool ArenaExists(const char* datadir);

// Frees what processes that died left behind: their queues and their private blocks. Blocks
// whose type has bit 0x8000 set (handed to other processes, like message payloads and the
// global context) are kept: their new owner frees them. Returns the number of dead processes.
int ArenaReclaimDead();

// Pids of the live processes attached to the arena (other than this one).
QSTATUS ArenaListProcesses(std::vector<int>* pids);

struct ArenaUsage {
  std::uint64_t size_bytes;  // whole arena
  std::uint64_t heap_bytes;  // heap part
  std::uint64_t heap_free;   // free bytes in the heap
  u32 blocks_used;     // live handles
  u32 blocks_capacity; // handle table size
};
QSTATUS ArenaGetUsage(ArenaUsage* usage);

// Platform shared memory.
QSTATUS OSMemAlloc(u16 type, u32 size, MEMID* rethandle);
// Resizes a block; the handle stays. Unlock before and lock again after: the address moves.
QSTATUS OSMemResize(MEMID handle, u32 newsize);
QSTATUS OSMemFree(MEMID handle);
// The exact size last requested for the block.
QSTATUS OSMemGetSize(MEMID handle, u32* retsize);
QSTATUS OSMemTypeOf(MEMID handle, u16* rettype);
// Address of the block in this process, or nullptr for a bad handle.
void* OSLockObject(MEMID handle);
QBOOL OSUnlockObject(MEMID handle);
