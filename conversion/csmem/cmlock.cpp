// The counting lock and the mutex class over std::recursive_timed_mutex. The owner word is
// the holder's thread id (Linux thread ids do not fit the 16 bits a pid-and-tid word leaves).
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "conversion/csmem/cmem.h"

namespace {

// The id is asked of the kernel once per thread (every lock takes it); a forked child's
// thread forgets it, as its id differs from its parent's.
thread_local i32 t_threadId = 0;

void ForgetThreadId() { t_threadId = 0; }

i32 ThreadId() {
  if (t_threadId == 0) {
    static const int registered = ::pthread_atfork(nullptr, nullptr, ForgetThreadId);
    (void)registered;
    t_threadId = static_cast<i32>(::syscall(SYS_gettid));
  }
  return t_threadId;
}

[[noreturn]] void MutexFailure() {
  std::fprintf(stderr, "Assertion failed: kFalse, file csmem\\src\\cmmutex\n");
  std::abort();
}

// CM_LOCK_OK with the mutex held, or the failure with the owner cleared. A free mutex is
// taken without reading the clock: the timed wait is only for a held one.
i32 Wait(cmCountingLock* lock, i32 wait_ms) {
  if (wait_ms < 0) {
    lock->mutex->lock();
  } else if (!lock->mutex->try_lock() &&
             !lock->mutex->try_lock_for(std::chrono::milliseconds(wait_ms))) {
    lock->owner = CM_LOCK_NO_OWNER;
    return CM_LOCK_TIMEOUT;
  }
  lock->owner = ThreadId();
  return CM_LOCK_OK;
}

void Release(cmCountingLock* lock) {
  lock->owner = CM_LOCK_NO_OWNER;
  lock->mutex->unlock();
}

}  // namespace

i32 cmCountingLockCreate(cmCountingLock* lock, i32 wait_ms) {
  if (lock == nullptr) return CM_LOCK_FAILED;
  lock->mutex = new (std::nothrow) std::recursive_timed_mutex;
  if (lock->mutex == nullptr) return CM_LOCK_FAILED;
  lock->owner = CM_LOCK_NO_OWNER;
  lock->shared = 0;
  lock->waitTime = wait_ms;
  return CM_LOCK_OK;
}

i32 cmCountingLockDestroy(cmCountingLock* lock) {
  if (lock == nullptr || lock->mutex == nullptr) return CM_LOCK_FAILED;
  if (i32 result = Wait(lock, lock->waitTime); result != CM_LOCK_OK) return result;
  if (lock->shared > 0) {
    Release(lock);
    return CM_LOCK_FAILED;
  }
  lock->shared = 0;
  Release(lock);
  delete lock->mutex;
  lock->mutex = nullptr;
  return CM_LOCK_OK;
}

i32 cmCountingLockTakeShared(cmCountingLock* lock, i32 wait_ms) {
  if (lock == nullptr || lock->mutex == nullptr) return CM_LOCK_FAILED;
  if (i32 result = Wait(lock, wait_ms); result != CM_LOCK_OK) return result;
  ++lock->shared;
  lock->waitTime = wait_ms;
  Release(lock);
  return CM_LOCK_OK;
}

i32 cmCountingLockReleaseShared(cmCountingLock* lock) {
  if (lock == nullptr || lock->mutex == nullptr) return CM_LOCK_FAILED;
  if (i32 result = Wait(lock, lock->waitTime); result != CM_LOCK_OK) return result;
  i32 result = CM_LOCK_OK;
  if (lock->shared <= 0) {
    result = CM_LOCK_FAILED;
  } else {
    --lock->shared;
  }
  Release(lock);
  return result;
}

i32 cmCountingLockTakeExclusive(cmCountingLock* lock, i32 wait_ms) {
  if (lock == nullptr || lock->mutex == nullptr) return CM_LOCK_FAILED;
  if (i32 result = Wait(lock, wait_ms); result != CM_LOCK_OK) return result;
  if (lock->shared > 0) {
    Release(lock);
    return CM_LOCK_FAILED;
  }
  return CM_LOCK_OK;
}

i32 cmCountingLockReleaseExclusive(cmCountingLock* lock) {
  if (lock == nullptr || lock->mutex == nullptr) return CM_LOCK_FAILED;
  Release(lock);
  return CM_LOCK_OK;
}

cmMutex::cmMutex(bool initially_owned) {
  if (initially_owned) mutex_.lock();
}

cmMutex::~cmMutex() = default;

bool cmMutex::wait(i32 wait_ms) {
  try {
    if (wait_ms < 0) {
      mutex_.lock();
      return true;
    }
    return mutex_.try_lock() || mutex_.try_lock_for(std::chrono::milliseconds(wait_ms));
  } catch (...) {
    MutexFailure();
  }
}

void cmMutex::release() { mutex_.unlock(); }

cmMutex& cmMutexRef::get() {
  std::call_once(once_, [this] { mutex_ = new cmMutex(false); });
  return *mutex_;
}

cmLock::cmLock(cmMutexRef& ref) : mutex_(ref.get()) {
  if (!mutex_.wait(-1)) MutexFailure();
}

cmLock::~cmLock() { mutex_.release(); }
