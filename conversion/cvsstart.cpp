// Engine start-up and shut-down, sessions, versions.
#include <string>

#include "conversion/cvscfg.h"
#include "conversion/cvsfile.h"
#include "conversion/cvsnls.h"
#include "conversion/cvsres.h"

namespace {

// Starts and stops the engine and opens and closes its sessions, with one EngineState as the state
// they share. Start-up runs its steps in a fixed order, and a failure undoes the steps already
// completed. A session is an object whose parts are built after it exists, and the session is
// counted only once they are complete. Shutdown is refused while that count is above zero, so
// sessions must be closed first. The count changes under the engine lock, which start-up makes and
// shutdown destroys.
struct EngineState {
  u16 started = 0;
  u16 sessions = 0;
  u16 nesting = 0;
  CVSLOCK lock{};
  bool lockMade = false;
  CVSHANDLE globalObject = CVSHANDLE_NONE;
};

// The function-local static is constructed on the first call, so start-up does not depend on the
// initialisation order of other globals.
EngineState& Engine() {
  static EngineState state;
  return state;
}

// Undoes the steps of a start-up that got as far as `steps` (1 memory .. 4 resource file).
void UndoStartup(int steps) {
  EngineState& engine = Engine();
  if (steps >= 4) cvsResUnload();
  if (steps >= 3) {
    cvsObjDestroy(CVS_TAG_GLOBAL, engine.globalObject, nullptr, 0);
    engine.globalObject = CVSHANDLE_NONE;
  }
  if (steps >= 2 && engine.lockMade) {
    cvsLockDestroy(&engine.lock);
    engine.lockMade = false;
  }
  if (steps >= 1) cMemDeinit();
}

// `done` holds the number of completed steps, and each later step runs only while code is 0. If
// cvsResLoad fails, done is 3, so UndoStartup destroys the global object, then the lock, then ends
// memory.
u32 StartupSteps() {
  EngineState& engine = Engine();
  int done = 0;
  u32 code = cvsMapMemStatus(cMemInit());
  if (code == 0) {
    done = 1;
    code = cvsLockCreate(&engine.lock);
  }
  if (code == 0) {
    engine.lockMade = true;
    done = 2;
    code = cvsObjCreate(CVS_TAG_GLOBAL, sizeof(CVSObjectHeader), nullptr, 0,
                        &engine.globalObject);
  }
  if (code == 0) {
    done = 3;
    code = cvsResLoad(cvsResStartupPath().c_str());
  }
  if (code == 0) {
    engine.started = 1;
    return 0;
  }
  UndoStartup(done);
  return code;
}

// delta is +1 or -1. If the lock cannot be acquired, the count stays as it was.
u32 ChangeSessionCount(int delta) {
  EngineState& engine = Engine();
  if (u32 code = cvsLockAcquire(&engine.lock, CVS_LOCK_EXCLUSIVE); code != 0) return code;
  engine.sessions = static_cast<u16>(engine.sessions + delta);
  return cvsLockRelease(&engine.lock, CVS_LOCK_EXCLUSIVE);
}

// Destroys a session's parts, file names first; every part is attempted.
u32 DestroyParts(void* object, std::uintptr_t) {
  auto* session = static_cast<CVSSession*>(object);
  u32 first = 0;
  if (session->fileNames != CVSHANDLE_NONE) {
    cvsKeepFirst(&first, cvsFileNamesDestroy(session->fileNames));
    // Clearing each handle after its destroy makes a second pass over the same session skip that
    // part.
    session->fileNames = CVSHANDLE_NONE;
  }
  if (session->config != CVSHANDLE_NONE) {
    cvsKeepFirst(&first, cvsConfigDestroy(session->config));
    session->config = CVSHANDLE_NONE;
  }
  if (session->charCache != CVSHANDLE_NONE) {
    cvsKeepFirst(&first, cvsCharCacheDestroy(session->charCache));
    session->charCache = CVSHANDLE_NONE;
  }
  return first;
}

// The parts are made with the session block locked but without its engine lock: the
// configuration and the file names look the session up while they are made.
u32 CreateParts(CVSHANDLE handle) {
  void* address = nullptr;
  if (u32 code = cvsMemLock(handle, &address); code != 0) return code;
  auto* session = static_cast<CVSSession*>(address);
  u32 code = cvsCharCacheCreate(&session->charCache);
  if (code == 0) code = cvsConfigCreate(handle, &session->config);
  if (code == 0) code = cvsFileNamesCreate(handle, &session->fileNames);
  // Parts not yet made still hold CVSHANDLE_NONE and are skipped.
  if (code != 0) DestroyParts(session, 0);
  cvsMemUnlock(handle);
  return code;
}

}  // namespace

bool cvsIsStarted() { return Engine().started == 1; }

u32 gnCVSStartup() {
  EngineState& engine = Engine();
  ++engine.nesting;
  u32 code;
  // A call arriving while another start-up is still running finds nesting at 2 and fails without
  // running any step.
  if (engine.nesting > 1) {
    code = gnkCVSErrFailure;
  } else if (engine.started == 1) {
    code = gnkCVSErrAlreadyStarted;
  } else {
    code = StartupSteps();
  }
  --engine.nesting;
  return code;
}

u32 gnCVSShutdown() {
  EngineState& engine = Engine();
  if (engine.started != 1) return gnkCVSErrNotStarted;
  if (u32 code = cvsLockAcquire(&engine.lock, CVS_LOCK_EXCLUSIVE); code != 0) return code;
  if (engine.sessions > 0) {
    cvsLockRelease(&engine.lock, CVS_LOCK_EXCLUSIVE);
    return gnkCVSErrSessionsOpen;
  }
  u32 first = cvsResUnload();
  cvsKeepFirst(&first, cvsObjDestroy(CVS_TAG_GLOBAL, engine.globalObject, nullptr, 0));
  engine.globalObject = CVSHANDLE_NONE;
  engine.started = 0;
  engine.nesting = 0;
  // The lock is released before it is destroyed, and memory goes last, mirroring the order of
  // start-up.
  cvsKeepFirst(&first, cvsLockRelease(&engine.lock, CVS_LOCK_EXCLUSIVE));
  cvsKeepFirst(&first, cvsLockDestroy(&engine.lock));
  engine.lockMade = false;
  cvsKeepFirst(&first, cvsMapMemStatus(cMemDeinit()));
  return first;
}

u32 gnCVSSetLockTimeout(i32 wait_ms) {
  cvsLockSetWaitTime(wait_ms);
  return 0;
}

u32 gnCVSVersion(u32* retversion, u32* retresource_version) {
  // Both pointers are checked before either is written; the engine need not be started.
  if (retversion == nullptr || retresource_version == nullptr) return gnkCVSErrInvalidParameter;
  *retversion = CVS_ENGINE_VERSION;
  *retresource_version = CVS_RESOURCE_VERSION;
  return 0;
}

u32 gnCVSOpenSession(CVSHANDLE* retsession) {
  if (!cvsIsStarted()) return gnkCVSErrNotStarted;
  if (retsession == nullptr) return gnkCVSErrInvalidParameter;
  *retsession = CVSHANDLE_NONE;
  CVSHANDLE handle = CVSHANDLE_NONE;
  if (u32 code = cvsObjCreate(CVS_TAG_SESSION, sizeof(CVSSession), nullptr, 0, &handle);
      code != 0) {
    return code;
  }
  u32 code = CreateParts(handle);
  if (code != 0) {
    // No callback is passed, because CreateParts has already destroyed whatever parts it made.
    cvsObjDestroy(CVS_TAG_SESSION, handle, nullptr, 0);
    return code;
  }
  if (code = ChangeSessionCount(+1); code != 0) {
    // Here the parts are complete, so DestroyParts must run with the session.
    cvsObjDestroy(CVS_TAG_SESSION, handle, DestroyParts, 0);
    return code;
  }
  *retsession = handle;
  return 0;
}

u32 gnCVSCloseSession(CVSHANDLE session) {
  if (!cvsIsStarted()) return gnkCVSErrNotStarted;
  // A handle that is not a session is refused before anything is torn down.
  CVSSession* object = nullptr;
  if (u32 code = cvsSessionLock(session, CVS_LOCK_SHARED, &object); code != 0) return code;
  // The lock served only to check the handle and is given back before the destroy.
  cvsSessionUnlock(session, object);
  const u32 code = cvsObjDestroy(CVS_TAG_SESSION, session, DestroyParts, 0);
  // A part that failed to go still leaves the session freed: it no longer counts as open.
  if (cvsSessionLock(session, CVS_LOCK_SHARED, &object) == 0) {
    // The session still locks, so it was not freed and stays counted.
    cvsSessionUnlock(session, object);
    return code;
  }
  const u32 counted = ChangeSessionCount(-1);
  // A failed destroy is reported ahead of a failed count change.
  return code != 0 ? code : counted;
}
