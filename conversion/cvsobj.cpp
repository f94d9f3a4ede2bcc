// Object manager and engine locks.
#include <atomic>

#include "conversion/cvsobj.h"

namespace {

// Builds the engine's handle-based objects out of three layers: memory blocks, a counting lock
// inside each block's header, and a kind tag checked once that lock is held. Locking an object
// pins its block, takes the header's lock, then compares the tag; unlocking goes the opposite way,
// because the lock lives inside the block. Sessions are such objects too, and reach their parts by
// handles stored in them. Status values of the platform layers are turned into engine codes on the
// way out. The wait time below is shared by the whole process and read afresh at each lock
// creation and acquisition.
std::atomic<i32> g_wait_time{-1};

u32 MapLockResult(i32 result) {
  if (result == CM_LOCK_OK) return gnkCVSErrSuccess;
  return result == CM_LOCK_TIMEOUT ? gnkCVSErrTimeout : gnkCVSErrFailure;
}

}  // namespace

void cvsLockSetWaitTime(i32 wait_ms) { g_wait_time = wait_ms; }
i32 cvsLockWaitTime() { return g_wait_time; }

u32 cvsMapMemStatus(CMSTATUS status) {
  switch (status) {
    case 0: case CMEM_ALREADY_INITIALIZED: return gnkCVSErrSuccess;
    case CMEM_NULL_ARGUMENT: return gnkCVSErrInvalidMemory;
    case CMEM_NO_MEMORY: return gnkCVSErrInsufficientMemory;
    default: return gnkCVSErrFailure;
  }
}

u32 cvsMemAlloc(u32 size, CMHANDLE* rethandle) {
  return cvsMapMemStatus(cMemHandleAlloc(size, rethandle, CMEM_ZERO_FILL));
}
u32 cvsMemAllocUnfilled(u32 size, CMHANDLE* rethandle) {
  return cvsMapMemStatus(cMemHandleAlloc(size, rethandle, 0));
}
u32 cvsMemLock(CMHANDLE handle, void** retaddress) {
  return cvsMapMemStatus(cMemHandleLock(handle, retaddress));
}
u32 cvsMemUnlock(CMHANDLE handle) { return cvsMapMemStatus(cMemHandleUnlock(handle)); }
u32 cvsMemFree(CMHANDLE handle) { return cvsMapMemStatus(cMemHandleFree(handle)); }
// The caller's variable is both input and output, so copies of the old handle kept elsewhere are
// not updated.
u32 cvsMemRealloc(CMHANDLE* handle, u32 size) {
  return cvsMapMemStatus(cMemHandleRealloc(*handle, size, handle));
}

// Tag 0 lies in neither range, so a zero-filled block still being created and an object already
// torn down both fail this test.
bool cvsIsValidTag(u32 tag) {
  return (tag >= CVS_TAG_SESSION && tag <= CVS_TAG_GLOBAL) ||
         (tag >= CVS_TAG_DATABLOCK && tag <= CVS_TAG_PAIR);
}

u32 cvsLockCreate(CVSLOCK* lock) {
  if (lock == nullptr) return gnkCVSErrFailure;
  return MapLockResult(cmCountingLockCreate(lock, g_wait_time));
}

u32 cvsLockDestroy(CVSLOCK* lock) {
  if (lock == nullptr) return gnkCVSErrFailure;
  return MapLockResult(cmCountingLockDestroy(lock));
}

u32 cvsLockAcquire(CVSLOCK* lock, u16 mode) {
  if (lock == nullptr) return gnkCVSErrFailure;
  return MapLockResult(mode == CVS_LOCK_SHARED ? cmCountingLockTakeShared(lock, g_wait_time)
                                               : cmCountingLockTakeExclusive(lock, g_wait_time));
}

// Needs the mode given to cvsLockAcquire: the lock does not tell this function how it was taken.
u32 cvsLockRelease(CVSLOCK* lock, u16 mode) {
  if (lock == nullptr) return gnkCVSErrFailure;
  return MapLockResult(mode == CVS_LOCK_SHARED ? cmCountingLockReleaseShared(lock)
                                               : cmCountingLockReleaseExclusive(lock));
}

u32 cvsObjCreate(u32 tag, u32 size, CVSOBJCALLBACK init, std::uintptr_t argument,
                 CVSHANDLE* rethandle) {
  if (rethandle == nullptr) return gnkCVSErrFailure;
  *rethandle = CVSHANDLE_NONE;
  // A smaller block could not hold the header written below.
  if (!cvsIsValidTag(tag) || size < sizeof(CVSObjectHeader)) return gnkCVSErrFailure;
  CMHANDLE handle = CMHANDLE_NONE;
  if (u32 code = cvsMemAlloc(size, &handle); code != 0) return code;
  void* address = nullptr;
  u32 code = cvsMemLock(handle, &address);
  if (code == 0) {
    auto* header = static_cast<CVSObjectHeader*>(address);
    code = cvsLockCreate(&header->lock);
    // The init callback runs while the tag is still 0 and the handle unpublished, so it must work
    // through the address; cvsObjLock would refuse the object. If it fails, no free callback runs,
    // so it must undo its own partial work.
    if (code == 0 && init != nullptr) {
      code = init(address, argument);
      if (code != 0) cvsLockDestroy(&header->lock);
    }
    if (code == 0) {
      // Set after init, so whatever init stored in these header fields is overwritten.
      header->tag = tag;
      header->capsuleLocks = 0;
      header->content = nullptr;
    }
    cvsMemUnlock(handle);
  }
  if (code != 0) {
    cvsMemFree(handle);
    return code;
  }
  *rethandle = handle;
  return 0;
}

u32 cvsObjDestroy(u32 tag, CVSHANDLE handle, CVSOBJCALLBACK free_step, std::uintptr_t argument) {
  if (!cvsIsValidTag(tag) || handle == CVSHANDLE_NONE) return gnkCVSErrFailure;
  void* address = nullptr;
  if (u32 code = cvsMemLock(handle, &address); code != 0) return code;
  auto* header = static_cast<CVSObjectHeader*>(address);
  if (u32 code = cvsLockAcquire(&header->lock, CVS_LOCK_EXCLUSIVE); code != 0) {
    // Held by others: the object stays for them.
    cvsMemUnlock(handle);
    return code;
  }
  u32 first = 0;
  if (header->tag == tag) {
    if (free_step != nullptr) cvsKeepFirst(&first, free_step(address, argument));
  } else {
    cvsKeepFirst(&first, gnkCVSErrFailure);
  }
  // Only a wrong kind stops here, leaving the object intact. A failed free callback does not:
  // teardown goes on and its code is returned at the end, so the handle is gone even though the
  // call reports failure.
  if (first != 0 && header->tag != tag) {
    cvsLockRelease(&header->lock, CVS_LOCK_EXCLUSIVE);
    cvsMemUnlock(handle);
    return first;
  }
  header->tag = 0;
  header->content = nullptr;
  // Every step runs even when an earlier one failed. The lock sits in the block, so it must be
  // released and destroyed before the block is unlocked and freed.
  cvsKeepFirst(&first, cvsLockRelease(&header->lock, CVS_LOCK_EXCLUSIVE));
  cvsKeepFirst(&first, cvsLockDestroy(&header->lock));
  cvsKeepFirst(&first, cvsMemUnlock(handle));
  cvsKeepFirst(&first, cvsMemFree(handle));
  return first;
}

u32 cvsObjLock(CVSHANDLE handle, u16 mode, void** retaddress) {
  if (retaddress == nullptr) return gnkCVSErrFailure;
  *retaddress = nullptr;
  if (handle == CVSHANDLE_NONE) return gnkCVSErrFailure;
  void* address = nullptr;
  if (u32 code = cvsMemLock(handle, &address); code != 0) {
    // Folded into the general failure so that cvsObjLockTyped can turn it into a kind-specific
    // code: for a session, invalid memory becomes failure here and gnkCVSErrInvalidSession there.
    return code == gnkCVSErrInvalidMemory ? gnkCVSErrFailure : code;
  }
  auto* header = static_cast<CVSObjectHeader*>(address);
  if (!cvsIsValidTag(header->tag)) {
    cvsMemUnlock(handle);
    return gnkCVSErrFailure;
  }
  if (u32 code = cvsLockAcquire(&header->lock, mode); code != 0) {
    cvsMemUnlock(handle);
    return code;
  }
  // Remembered because cvsObjUnlock takes no mode; it releases according to this field.
  header->lockMode = mode == CVS_LOCK_SHARED ? CVS_LOCK_SHARED : CVS_LOCK_EXCLUSIVE;
  *retaddress = address;
  return 0;
}

u32 cvsObjLockTyped(u32 tag, CVSHANDLE handle, u16 mode, void** retaddress) {
  if (retaddress == nullptr) return gnkCVSErrFailure;
  *retaddress = nullptr;
  if (!cvsIsValidTag(tag) || handle == CVSHANDLE_NONE) return gnkCVSErrFailure;
  void* address = nullptr;
  if (u32 code = cvsObjLock(handle, mode, &address); code != 0) {
    // A stale or foreign handle names no object of the expected kind.
    if (code != gnkCVSErrFailure) return code;
    if (tag == CVS_TAG_SESSION) return gnkCVSErrInvalidSession;
    return cvsIsCapsuleTag(tag) ? gnkCVSErrInvalidHandle : gnkCVSErrFailure;
  }
  if (static_cast<CVSObjectHeader*>(address)->tag != tag) {
    cvsObjUnlock(handle, address);
    if (tag == CVS_TAG_SESSION) return gnkCVSErrInvalidSession;
    return cvsIsCapsuleTag(tag) ? gnkCVSErrInvalidHandle : gnkCVSErrFailure;
  }
  *retaddress = address;
  return 0;
}

u32 cvsObjUnlock(CVSHANDLE handle, void* address) {
  if (handle == CVSHANDLE_NONE || address == nullptr) return gnkCVSErrFailure;
  auto* header = static_cast<CVSObjectHeader*>(address);
  // The block is unlocked even if the release fails, and the first code is returned.
  u32 first = cvsLockRelease(&header->lock, header->lockMode);
  cvsKeepFirst(&first, cvsMemUnlock(handle));
  return first;
}

u32 cvsSessionGetPart(CVSHANDLE session, u32 tag, CVSHANDLE* rethandle) {
  if (rethandle == nullptr) return gnkCVSErrFailure;
  *rethandle = CVSHANDLE_NONE;
  if (tag == CVS_TAG_SESSION) {
    *rethandle = session;
    return 0;
  }
  // Leaves 0x43565302 to 0x43565305, so the default case below can only be the file names.
  if (tag < CVS_TAG_NONE || tag > CVS_TAG_FILENAMES) return gnkCVSErrFailure;
  CVSSession* object = nullptr;
  if (u32 code = cvsSessionLock(session, CVS_LOCK_SHARED, &object); code != 0) return code;
  switch (tag) {
    case CVS_TAG_NONE: *rethandle = object->reserved; break;
    case CVS_TAG_CONFIG: *rethandle = object->config; break;
    case CVS_TAG_CHARCACHE: *rethandle = object->charCache; break;
    default: *rethandle = object->fileNames; break;
  }
  // The session is released before the caller uses the part's handle, so its lock does not protect
  // the part.
  return cvsSessionUnlock(session, object);
}

u32 cvsSessionLock(CVSHANDLE session, u16 mode, CVSSession** retsession) {
  void* address = nullptr;
  // On failure the address stays null, and so does *retsession.
  u32 code = cvsObjLockTyped(CVS_TAG_SESSION, session, mode, &address);
  *retsession = static_cast<CVSSession*>(address);
  return code;
}

u32 cvsSessionUnlock(CVSHANDLE session, CVSSession* address) {
  return cvsObjUnlock(session, address);
}

u32 cvsSessionLockPart(CVSHANDLE session, u32 tag, u16 mode, CVSHANDLE* retpart,
                       void** retaddress) {
  *retaddress = nullptr;
  if (u32 code = cvsSessionGetPart(session, tag, retpart); code != 0) return code;
  // The part is locked with no session lock held. For CVS_TAG_NONE the handle is empty, so this
  // fails.
  return cvsObjLockTyped(tag, *retpart, mode, retaddress);
}
