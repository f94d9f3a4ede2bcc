// Engine start-up, sessions, typed locks and the counting lock.
#include <chrono>
#include <future>
#include <thread>

#include "conversion/cvscfg.h"
#include "conversion/cvsres.h"
#include "tests/conversion/cvs_fixture.h"

namespace {

// Drives the engine from outside through its session calls and from inside through typed objects
// and locks, then tests the memory layer and the counting lock on their own. Tests on this fixture
// start the engine themselves, because some of them check what happens before start-up or after a
// failed one; the tear-down then stops it, even when an assertion ended the test early. Calls that
// need a second holder run on another thread through Bounded. The lock limit is engine state, not
// an argument, so a test that changes it sets it back to -1.
class CvsEngineTest : public ::testing::Test {
 protected:
  void TearDown() override { CvsStopEngine(); }
};

TEST_F(CvsEngineTest, StartupAndSessionCodes) {
  CVSHANDLE session = CVSHANDLE_NONE;
  EXPECT_EQ(gnCVSOpenSession(&session), gnkCVSErrNotStarted);
  EXPECT_EQ(gnCVSCloseSession(1), gnkCVSErrNotStarted);
  EXPECT_EQ(gnCVSShutdown(), gnkCVSErrNotStarted);
  ASSERT_EQ(gnCVSStartup(), 0u);
  EXPECT_EQ(gnCVSStartup(), gnkCVSErrAlreadyStarted);
  EXPECT_EQ(gnCVSOpenSession(nullptr), gnkCVSErrInvalidParameter);
  ASSERT_EQ(gnCVSOpenSession(&session), 0u);
  // A refused shut-down leaves the engine and the session working, which the successful close on
  // the next line shows.
  EXPECT_EQ(gnCVSShutdown(), gnkCVSErrSessionsOpen);
  EXPECT_EQ(gnCVSCloseSession(session), 0u);
  EXPECT_EQ(gnCVSCloseSession(session), gnkCVSErrInvalidSession) << "a closed session is stale";
  EXPECT_EQ(gnCVSShutdown(), 0u);
  // The memory layer keeps its own initialisation count, so a count left over by the shut-down
  // would show here.
  EXPECT_FALSE(cMemIsInitialized());
  EXPECT_EQ(gnCVSStartup(), 0u) << "start-up can be run again after a shut-down";
  u32 version = 0, resource = 0;
  EXPECT_EQ(gnCVSVersion(&version, &resource), 0u);
  EXPECT_EQ(version, 70218u);
  EXPECT_EQ(resource, 201u);
  EXPECT_EQ(gnCVSVersion(nullptr, &resource), gnkCVSErrInvalidParameter);
}

TEST_F(CvsEngineTest, StartupWithoutAUsableResourceFileIsUndoneCompletely) {
  const std::string dir = ::testing::TempDir();
  const std::vector<unsigned char> good = CvsReadFile(CvsProgramFile("cvs201.res"));
  // With at least 65 bytes present, begin() + 50 stays inside the file and the copy is really
  // shorter than the original.
  ASSERT_GT(good.size(), 64u);
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    bool present;
    u32 code;
  };
  const Case cases[] = {
      {"missing", {}, false, gnkCVSErrFileOpenFailure},
      {"truncated", std::vector<unsigned char>(good.begin(), good.begin() + 50), true,
       gnkCVSErrFileReadFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/cvsstart_" + c.name + ".res";
    std::remove(path.c_str());
    if (c.present) CvsWriteFile(path, c.bytes);
    // Start-up reads this path, so it has to be set before the call.
    cvsResSetStartupPath(path.c_str());
    EXPECT_EQ(gnCVSStartup(), c.code);
    // A failed start has to take back what it had already set up; otherwise the next case would
    // begin from a half-started engine.
    EXPECT_FALSE(cMemIsInitialized());
    CVSHANDLE session = CVSHANDLE_NONE;
    EXPECT_EQ(gnCVSOpenSession(&session), gnkCVSErrNotStarted);
  }
  // Null drops the path set above. The start that follows works in the same process, so the two
  // failures left nothing behind that blocks it.
  cvsResSetStartupPath(nullptr);
  EXPECT_EQ(gnCVSStartup(), 0u);
}

TEST_F(CvsEngineTest, ObjectsAreLockedOnlyAsTheirOwnKind) {
  ASSERT_EQ(gnCVSStartup(), 0u);
  CVSHANDLE session = CVSHANDLE_NONE;
  ASSERT_EQ(gnCVSOpenSession(&session), 0u);
  CVSHANDLE config = CVSHANDLE_NONE;
  ASSERT_EQ(cvsSessionGetPart(session, CVS_TAG_CONFIG, &config), 0u);
  ASSERT_NE(config, CVSHANDLE_NONE);
  // Starting from 99 shows that the call writes CVSHANDLE_NONE itself and does not just leave the
  // variable alone.
  CVSHANDLE none = 99;
  EXPECT_EQ(cvsSessionGetPart(session, CVS_TAG_NONE, &none), 0u);
  EXPECT_EQ(none, CVSHANDLE_NONE);
  EXPECT_EQ(cvsSessionGetPart(session, CVS_TAG_INSTREAM, &none), gnkCVSErrFailure);
  struct Case {
    const char* name;
    u32 tag;
    CVSHANDLE handle;
    u32 code;
  };
  // The error depends on the kind asked for: the same session handle gives gnkCVSErrInvalidHandle
  // when locked as a data block but gnkCVSErrFailure when locked as a stream.
  const Case cases[] = {
      {"configuration as a session", CVS_TAG_SESSION, config, gnkCVSErrInvalidSession},
      {"session as a result object", CVS_TAG_DATABLOCK, session, gnkCVSErrInvalidHandle},
      {"session as a stream", CVS_TAG_INSTREAM, session, gnkCVSErrFailure},
      {"null handle", CVS_TAG_SESSION, CVSHANDLE_NONE, gnkCVSErrFailure},
      {"invalid tag", 0x43565310, session, gnkCVSErrFailure},
      {"its own kind", CVS_TAG_CONFIG, config, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* address = nullptr;
    EXPECT_EQ(cvsObjLockTyped(c.tag, c.handle, CVS_LOCK_SHARED, &address), c.code);
    // A refused lock holds nothing, so there is something to unlock only after success.
    if (c.code == 0) {
      EXPECT_EQ(cvsObjUnlock(c.handle, address), 0u);
    }
  }
  // A destroyed object's handle no longer names it.
  CVSHANDLE global = CVSHANDLE_NONE;
  ASSERT_EQ(cvsObjCreate(CVS_TAG_GLOBAL, sizeof(CVSObjectHeader), nullptr, 0, &global), 0u);
  ASSERT_EQ(cvsObjDestroy(CVS_TAG_GLOBAL, global, nullptr, 0), 0u);
  void* address = nullptr;
  EXPECT_EQ(cvsObjLockTyped(CVS_TAG_GLOBAL, global, CVS_LOCK_SHARED, &address), gnkCVSErrFailure);
  EXPECT_EQ(gnCVSCloseSession(session), 0u);
}

// Runs without the engine, so the count starts at zero and the first de-initialisation is refused.
// It then goes 1, 2, 1 and, at the last de-initialisation, back to 0.
TEST(CvsMemory, InitialisationIsCountedAndGuardsEveryCall) {
  CMHANDLE handle = CMHANDLE_NONE;
  EXPECT_EQ(cMemDeinit(), CMEM_NOT_INITIALIZED);
  EXPECT_EQ(cMemHandleAlloc(16, &handle, 0), CMEM_NOT_INITIALIZED);
  EXPECT_EQ(cMemInit(), 0);
  // The code reads like a refusal, yet the call still counts and has to be paired with a
  // de-initialisation.
  EXPECT_EQ(cMemInit(), CMEM_ALREADY_INITIALIZED);
  EXPECT_EQ(cMemDeinit(), 0);
  EXPECT_TRUE(cMemIsInitialized()) << "the second initialisation needs its own de-initialisation";
  EXPECT_EQ(cMemHandleAlloc(16, nullptr, 0), CMEM_NULL_ARGUMENT);
  ASSERT_EQ(cMemHandleAlloc(16, &handle, CMEM_ZERO_FILL), 0);
  void* address = nullptr;
  ASSERT_EQ(cMemHandleLock(handle, &address), 0);
  // Index 15 is the last of the 16 bytes, so the zero fill reaches the end of the block.
  EXPECT_EQ(static_cast<unsigned char*>(address)[15], 0);
  EXPECT_EQ(cMemHandleFree(handle), CMEM_FREE_FAILED) << "a locked block stays";
  EXPECT_EQ(cMemHandleUnlock(handle), 0);
  EXPECT_EQ(cMemHandleFree(handle), 0);
  EXPECT_EQ(cMemHandleLock(handle, &address), CMEM_NULL_ARGUMENT) << "a freed handle is refused";
  EXPECT_EQ(cMemDeinit(), 0);
  EXPECT_EQ(cMemHandleAlloc(16, &handle, 0), CMEM_NOT_INITIALIZED);
}

// Runs fn on another thread and fails the test (instead of hanging) when it does not end.
template <typename Fn>
auto Bounded(Fn fn) {
  // The launch policy matters: a deferred call would run inside get() on this same thread, and
  // these tests need a second one.
  auto future = std::async(std::launch::async, fn);
  EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return future.get();
}

TEST(CvsCountingLock, SharedHoldersAndTheExclusiveHolder) {
  cmCountingLock lock{};
  ASSERT_EQ(cmCountingLockCreate(&lock, -1), CM_LOCK_OK);
  ASSERT_EQ(cmCountingLockTakeShared(&lock, -1), CM_LOCK_OK);
  // Without limit, an exclusive take that waited for the shared holder would never return.
  EXPECT_EQ(Bounded([&] { return cmCountingLockTakeExclusive(&lock, -1); }), CM_LOCK_FAILED);
  // The refused destroy leaves the lock intact, so the release after it still works.
  EXPECT_EQ(cmCountingLockDestroy(&lock), CM_LOCK_FAILED) << "a shared holder remains";
  EXPECT_EQ(cmCountingLockReleaseShared(&lock), CM_LOCK_OK);
  // A release too many must not push the count below zero; the exclusive take that follows would
  // suffer from it.
  EXPECT_EQ(cmCountingLockReleaseShared(&lock), CM_LOCK_FAILED) << "no holder left";
  ASSERT_EQ(cmCountingLockTakeExclusive(&lock, -1), CM_LOCK_OK);

  // Another thread cannot get in while the exclusive hold lasts: a finite wait times out.
  EXPECT_EQ(Bounded([&] { return cmCountingLockTakeShared(&lock, 5); }), CM_LOCK_TIMEOUT);
  EXPECT_EQ(Bounded([&] { return cmCountingLockTakeExclusive(&lock, 5); }), CM_LOCK_TIMEOUT);
  // The shared take that timed out must not leave its count behind, or the lock would seem held
  // for good.
  EXPECT_EQ(lock.shared, 0);
  EXPECT_EQ(cmCountingLockReleaseExclusive(&lock), CM_LOCK_OK);
  // Taken on the other thread and released on this one: a shared hold is a count in the lock, not
  // tied to a thread.
  EXPECT_EQ(Bounded([&] { return cmCountingLockTakeShared(&lock, 5); }), CM_LOCK_OK);
  EXPECT_EQ(cmCountingLockReleaseShared(&lock), CM_LOCK_OK);
  EXPECT_EQ(cmCountingLockDestroy(&lock), CM_LOCK_OK);
}

TEST_F(CvsEngineTest, EngineLocksMapTheCountingLockResults) {
  ASSERT_EQ(gnCVSStartup(), 0u);
  gnCVSSetLockTimeout(5);
  CVSLOCK lock{};
  ASSERT_EQ(cvsLockCreate(&lock), 0u);
  gnCVSSetLockTimeout(-1);
  ASSERT_EQ(cvsLockAcquire(&lock, CVS_LOCK_SHARED), 0u);
  // CM_LOCK_FAILED comes out as gnkCVSErrFailure, and further down CM_LOCK_TIMEOUT as
  // gnkCVSErrTimeout.
  EXPECT_EQ(cvsLockAcquire(&lock, CVS_LOCK_EXCLUSIVE), gnkCVSErrFailure);
  EXPECT_EQ(cvsLockRelease(&lock, CVS_LOCK_SHARED), 0u);
  ASSERT_EQ(cvsLockAcquire(&lock, CVS_LOCK_EXCLUSIVE), 0u);
  gnCVSSetLockTimeout(5);
  EXPECT_EQ(Bounded([&] { return cvsLockAcquire(&lock, CVS_LOCK_SHARED); }), gnkCVSErrTimeout);
  gnCVSSetLockTimeout(-1);
  EXPECT_EQ(cvsLockRelease(&lock, CVS_LOCK_EXCLUSIVE), 0u);
  EXPECT_EQ(cvsLockDestroy(&lock), 0u);
  EXPECT_EQ(cvsLockAcquire(nullptr, CVS_LOCK_SHARED), gnkCVSErrFailure);
}

TEST_F(CvsEngineTest, AnObjectWithASharedHolderIsNotDestroyedUnderIt) {
  ASSERT_EQ(gnCVSStartup(), 0u);
  CVSHANDLE object = CVSHANDLE_NONE;
  ASSERT_EQ(cvsObjCreate(CVS_TAG_GLOBAL, sizeof(CVSObjectHeader), nullptr, 0, &object), 0u);
  void* address = nullptr;
  ASSERT_EQ(cvsObjLock(object, CVS_LOCK_SHARED, &address), 0u);
  // Which error comes back is left open. What counts is that the object survives: its address can
  // still be unlocked, and the second destroy then succeeds.
  EXPECT_NE(cvsObjDestroy(CVS_TAG_GLOBAL, object, nullptr, 0), 0u);
  EXPECT_EQ(cvsObjUnlock(object, address), 0u);
  EXPECT_EQ(cvsObjDestroy(CVS_TAG_GLOBAL, object, nullptr, 0), 0u);
}

}  // namespace
