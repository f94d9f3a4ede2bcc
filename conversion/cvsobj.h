// The engine's object manager: every engine structure is a block of the memory layer known by
// handle, beginning with CVSObjectHeader (a kind tag and an engine lock). Also the engine
// locks, the process-wide state and the session object with its three parts.
#pragma once

#include <cstdint>

#include "conversion/csmem/cmem.h"
#include "conversion/gncvs.h"

using u64 = std::uint64_t;

// Kind tags: 'C','V','S' + 1..9 for engine objects, 'A','P','I' + 1..4 for result objects.
inline constexpr u32 CVS_TAG_SESSION = 0x43565301;
inline constexpr u32 CVS_TAG_NONE = 0x43565302;       // valid, never created
inline constexpr u32 CVS_TAG_CONFIG = 0x43565303;
inline constexpr u32 CVS_TAG_CHARCACHE = 0x43565304;
inline constexpr u32 CVS_TAG_FILENAMES = 0x43565305;
inline constexpr u32 CVS_TAG_INSTREAM = 0x43565306;
inline constexpr u32 CVS_TAG_OUTSTREAM = 0x43565307;
inline constexpr u32 CVS_TAG_FORMAT = 0x43565308;
inline constexpr u32 CVS_TAG_GLOBAL = 0x43565309;
inline constexpr u32 CVS_TAG_DATABLOCK = 0x41504901;
inline constexpr u32 CVS_TAG_STYLE = 0x41504902;
inline constexpr u32 CVS_TAG_PARTLIST = 0x41504903;
inline constexpr u32 CVS_TAG_PAIR = 0x41504904;

inline bool cvsIsCapsuleTag(u32 tag) { return tag >= CVS_TAG_DATABLOCK && tag <= CVS_TAG_PAIR; }
bool cvsIsValidTag(u32 tag);

// Lock modes: shared, or (any other value) exclusive.
inline constexpr u16 CVS_LOCK_SHARED = 1;
inline constexpr u16 CVS_LOCK_EXCLUSIVE = 0;

using CVSLOCK = cmCountingLock;

struct CVSObjectHeader {
  u32 tag;
  CVSLOCK lock;
  u16 lockMode;
  u16 capsuleLocks;
  void* content;  // what a capsule's first lock built
};

// An init callback gets the object's address and the init argument; a free callback the same.
using CVSOBJCALLBACK = u32 (*)(void* object, std::uintptr_t argument);

u32 cvsObjCreate(u32 tag, u32 size, CVSOBJCALLBACK init, std::uintptr_t argument,
                 CVSHANDLE* rethandle);
// An object whose lock cannot be had exclusively (other holders, or the wait expired) is
// kept, and the lock's code returned: it is never freed under its holders.
u32 cvsObjDestroy(u32 tag, CVSHANDLE handle, CVSOBJCALLBACK free_step, std::uintptr_t argument);
u32 cvsObjLock(CVSHANDLE handle, u16 mode, void** retaddress);
// As cvsObjLock, then the tag: 2 when a session was expected, 3 for a result object, else 1.
u32 cvsObjLockTyped(u32 tag, CVSHANDLE handle, u16 mode, void** retaddress);
u32 cvsObjUnlock(CVSHANDLE handle, void* address);

// Engine locks with the process-wide wait time; time-out gives 28, other failures 1.
u32 cvsLockCreate(CVSLOCK* lock);
u32 cvsLockDestroy(CVSLOCK* lock);
u32 cvsLockAcquire(CVSLOCK* lock, u16 mode);
u32 cvsLockRelease(CVSLOCK* lock, u16 mode);
i32 cvsLockWaitTime();
void cvsLockSetWaitTime(i32 wait_ms);

// cMem status -> engine code.
u32 cvsMapMemStatus(CMSTATUS status);
// First failure: keeps *first when set, else takes code. Returns *first.
inline u32 cvsKeepFirst(u32* first, u32 code) {
  if (*first == 0) *first = code;
  return *first;
}

// Memory helpers with engine codes.
u32 cvsMemAlloc(u32 size, CMHANDLE* rethandle);  // zero-filled
// Not filled: for a block whose bytes are all written before any is read (a stream's store, a
// translation's target), where the fill would cost more than the work.
u32 cvsMemAllocUnfilled(u32 size, CMHANDLE* rethandle);
u32 cvsMemLock(CMHANDLE handle, void** retaddress);
u32 cvsMemUnlock(CMHANDLE handle);
u32 cvsMemFree(CMHANDLE handle);
u32 cvsMemRealloc(CMHANDLE* handle, u32 size);

// True once start-up succeeded.
bool cvsIsStarted();

// --- Sessions ---
struct CVSSession {
  CVSObjectHeader header;
  CVSHANDLE reserved;  // always empty
  CVSHANDLE config;
  CVSHANDLE charCache;
  CVSHANDLE fileNames;
};

// 'CVS'+1 gives the session itself, 'CVS'+2..5 the part (empty for 'CVS'+2); other tags 1.
u32 cvsSessionGetPart(CVSHANDLE session, u32 tag, CVSHANDLE* rethandle);
u32 cvsSessionLock(CVSHANDLE session, u16 mode, CVSSession** retsession);
u32 cvsSessionUnlock(CVSHANDLE session, CVSSession* address);
// Locks the part of the given tag of a session; unlock with cvsObjUnlock(*retpart, ...).
u32 cvsSessionLockPart(CVSHANDLE session, u32 tag, u16 mode, CVSHANDLE* retpart,
                       void** retaddress);
