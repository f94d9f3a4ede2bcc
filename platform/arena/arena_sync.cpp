// Robust process-shared locks, futex waits and process identity for the arena.
#include <errno.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/arena/arena_internal.h"

namespace arena {

void init_robust_mutex(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

void lock(pthread_mutex_t* mutex, bool* owner_died) {
  int rc = pthread_mutex_lock(mutex);
  if (rc == EOWNERDEAD) {
    // The holder was killed inside its critical section: take the lock over.
    pthread_mutex_consistent(mutex);
    if (owner_died != nullptr) *owner_died = true;
  } else if (owner_died != nullptr) {
    *owner_died = false;
  }
}

void unlock(pthread_mutex_t* mutex) { pthread_mutex_unlock(mutex); }

void futex_wait(std::atomic<std::uint32_t>* word, std::uint32_t expected, long timeout_ms) {
  if (timeout_ms < 0) timeout_ms = 0;
  timespec rel{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
  // Relative timeouts of FUTEX_WAIT run on CLOCK_MONOTONIC: a clock step does not change them.
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT, expected, &rel,
          nullptr, 0);
}

void futex_wake_all(std::atomic<std::uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE, 0x7FFFFFFF, nullptr,
          nullptr, 0);
}

std::uint64_t process_start_time(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return 0;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // The command name may hold blanks and parentheses: fields count from the last ')'.
  char* p = std::strrchr(buf, ')');
  if (p == nullptr) return 0;
  p += 2;
  char state = *p;
  if (state == 'Z' || state == 'X') return 0;  // a zombie holds nothing any more
  int field = 3;
  while (*p != 0 && field < 22) {
    if (*p == ' ') ++field;
    ++p;
  }
  if (field != 22) return 0;
  return std::strtoull(p, nullptr, 10);
}

bool process_alive(pid_t pid, std::uint64_t start_time) {
  if (pid <= 0) return false;
  if (kill(pid, 0) != 0 && errno == ESRCH) return false;
  std::uint64_t now = process_start_time(pid);
  if (now == 0) return false;
  return start_time == 0 || now == start_time;
}

std::uint64_t self_start_time() { return process_start_time(getpid()); }

}  // namespace arena
