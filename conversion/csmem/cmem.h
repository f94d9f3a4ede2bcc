// The engine's memory layer: a counted initialisation, movable memory blocks known by a 32-bit
// handle, the counting lock every engine object carries, and a small mutex class.
//
// Blocks: a handle names a block until it is freed; its address is valid only between a lock
// and the matching unlock, and locks nest. A freed handle is refused (0x506 for a handle this
// layer never gave out or already took back) and is not given out again until the slot's
// generation has turned over (4096 reuses). A block is resized only while it is unlocked.
// Nothing here logs: every failure is a status for the caller.
// All calls may be made from any thread.
#pragma once

#include <mutex>

#include "platform/common/qtypes.h"

using CMSTATUS = u16;
using CMHANDLE = u32;
inline constexpr CMHANDLE CMHANDLE_NONE = 0;

inline constexpr CMSTATUS CMEM_ALREADY_INITIALIZED = 0x501;  // counted again
inline constexpr CMSTATUS CMEM_DEBUG_OPEN_FAILED = 0x505;
inline constexpr CMSTATUS CMEM_NULL_ARGUMENT = 0x506;  // null pointer or unknown handle
inline constexpr CMSTATUS CMEM_NOT_INITIALIZED = 0x507;
inline constexpr CMSTATUS CMEM_NO_MEMORY = 0x509;
inline constexpr CMSTATUS CMEM_FREE_FAILED = 0x50B;  // the block is still locked
inline constexpr CMSTATUS CMEM_LOCK_FAILED = 0x50C;  // lock or resize refused

// cMemHandleAlloc flags.
inline constexpr u32 CMEM_ZERO_FILL = 0x0001;

CMSTATUS cMemInit();
CMSTATUS cMemDeinit();
bool cMemIsInitialized();

CMSTATUS cMemHandleAlloc(u32 size, CMHANDLE* rethandle, u32 flags);
// The block may move; *rethandle replaces handle (the same value here). Growth is not cleared.
CMSTATUS cMemHandleRealloc(CMHANDLE handle, u32 size, CMHANDLE* rethandle);
CMSTATUS cMemHandleFree(CMHANDLE handle);
CMSTATUS cMemHandleLock(CMHANDLE handle, void** retaddress);
CMSTATUS cMemHandleUnlock(CMHANDLE handle);
CMSTATUS cMemHandleSize(CMHANDLE handle, u32* retsize);

// For tests of memory exhaustion: allocations and resizes to more than `bytes` are refused
// with 0x509 (0 lifts the limit). Blocks in use, for leak checks.
void cMemSetSizeLimit(u32 bytes);
u32 cMemBlocksInUse();

// --- Counting lock ---
// Shared holders are counted and do not keep the mutex; the exclusive holder keeps it. An
// exclusive take fails at once while shared holders remain (it does not wait for them). The
// mutex is re-entrant for the thread that holds it. A negative wait time waits without limit.
inline constexpr i32 CM_LOCK_OK = 0;
inline constexpr i32 CM_LOCK_FAILED = -1;
inline constexpr i32 CM_LOCK_TIMEOUT = -301;
inline constexpr i32 CM_LOCK_NO_OWNER = -1;

struct cmCountingLock {
  std::recursive_timed_mutex* mutex;  // null until created
  i32 owner;                          // thread id of the mutex holder, CM_LOCK_NO_OWNER
  i32 shared;                         // shared holders
  i32 waitTime;                       // milliseconds, set at creation and at each shared take
};

i32 cmCountingLockCreate(cmCountingLock* lock, i32 wait_ms);
i32 cmCountingLockDestroy(cmCountingLock* lock);
i32 cmCountingLockTakeShared(cmCountingLock* lock, i32 wait_ms);
i32 cmCountingLockReleaseShared(cmCountingLock* lock);
i32 cmCountingLockTakeExclusive(cmCountingLock* lock, i32 wait_ms);
i32 cmCountingLockReleaseExclusive(cmCountingLock* lock);

// --- Mutex class ---
// A failure of the system's mutex is an internal consistency failure: the process stops.
class cmMutex {
 public:
  explicit cmMutex(bool initially_owned = false);
  cmMutex(const cmMutex&) = delete;
  cmMutex& operator=(const cmMutex&) = delete;
  ~cmMutex();
  // true when taken within wait_ms (negative: without limit).
  bool wait(i32 wait_ms);
  void release();

 private:
  std::recursive_timed_mutex mutex_;
};

// A holder of one cmMutex, made on first use.
class cmMutexRef {
 public:
  cmMutex& get();

 private:
  std::once_flag once_;
  cmMutex* mutex_ = nullptr;
};

// Waits without limit on the mutex when made, releases it when it ends.
class cmLock {
 public:
  explicit cmLock(cmMutexRef& ref);
  cmLock(const cmLock&) = delete;
  cmLock& operator=(const cmLock&) = delete;
  ~cmLock();

 private:
  cmMutex& mutex_;
};
