// Prints one-way 16-byte message rates between two processes through a platform queue and
// through a pipe, and allocate/free pairs per second. Figures only; it never fails a build.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/arena/arena.h"
#include "platform/mq/mq.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The parent puts and a forked child gets. The child writes one byte to the done pipe only after
// its last get, so the clock covers delivery of the whole run, not just the puts.
double queue_rate(long count) {
  MQCreate("BENCH", 1000, 0);
  MQID q = MQID_NONE;
  MQOpen("BENCH", MQ_OPEN_OPTIONS, &q);
  int done[2];
  if (pipe(done) != 0) return 0;
  // The queue is opened before the fork, so both processes work with the same q.
  pid_t child = fork();
  if (child == 0) {
    unsigned char msg[16];
    u16 len = 0;
    for (long i = 0; i < count; ++i) {
      if (MQGet(q, msg, sizeof msg, MQ_WAIT, 10000, &len) != NOERROR) _exit(1);
    }
    char c = 'd';
    (void)!write(done[1], &c, 1);
    // _exit skips the exit handlers and stdio buffers the child inherited, which belong to the
    // parent.
    _exit(0);
  }
  unsigned char msg[16] = {};
  auto start = Clock::now();
  // A full queue makes the parent yield and put the same message again, so the slower side sets
  // the rate.
  for (long i = 0; i < count; ++i) {
    std::memcpy(msg, &i, sizeof i);
    while (MQPut(q, 0, msg, sizeof msg, 0) == ERR_MQ_FULL) sched_yield();
  }
  char c;
  (void)!read(done[0], &c, 1);
  double secs = seconds_since(start);
  waitpid(child, nullptr, 0);
  MQClose(q, 0);
  close(done[0]);
  close(done[1]);
  return count / secs;
}

double pipe_rate(long count) {
  int p[2];
  int done[2];
  if (pipe(p) != 0 || pipe(done) != 0) return 0;
  pid_t child = fork();
  if (child == 0) {
    // With this copy closed, the child's read sees end of file once the parent's end is gone,
    // instead of waiting forever.
    close(p[1]);
    unsigned char msg[16];
    for (long i = 0; i < count; ++i) {
      size_t got = 0;
      // A pipe keeps no message boundaries: if a read returns 10 bytes, the next one asks for the
      // remaining 6.
      while (got < sizeof msg) {
        ssize_t n = read(p[0], msg + got, sizeof msg - got);
        if (n <= 0) _exit(1);
        got += static_cast<size_t>(n);
      }
    }
    char c = 'd';
    (void)!write(done[1], &c, 1);
    _exit(0);
  }
  close(p[0]);
  unsigned char msg[16] = {};
  auto start = Clock::now();
  for (long i = 0; i < count; ++i) {
    std::memcpy(msg, &i, sizeof i);
    (void)!write(p[1], msg, sizeof msg);
  }
  char c;
  (void)!read(done[0], &c, 1);
  double secs = seconds_since(start);
  waitpid(child, nullptr, 0);
  close(p[1]);
  close(done[0]);
  close(done[1]);
  return count / secs;
}

double alloc_rate(long count) {
  auto start = Clock::now();
  for (long i = 0; i < count; ++i) {
    MEMID h = MEMID_NONE;
    // Sizes cycle in steps of 16 bytes: i = 0 asks for 16, i = 63 for 1024, i = 64 for 16 again.
    // Each block is freed before the next is requested.
    OSMemAlloc(0x4000, static_cast<u32>(16 + (i % 64) * 16), &h);
    OSMemFree(h);
  }
  return count / seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  long count = argc > 1 ? std::atol(argv[1]) : 1000000;
  // mkdtemp replaces the X's in place, so this must be a writable array.
  char dir[] = "/tmp/kestrel-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr || ArenaCreate(dir, 64) != NOERROR) {
    std::fprintf(stderr, "bench: cannot create an arena\n");
    return 1;
  }
  double q = queue_rate(count);
  double p = pipe_rate(count);
  double a = alloc_rate(count);
  std::printf("16-byte messages, one way, %ld each:\n", count);
  std::printf("  platform queue  %12.0f msg/s\n", q);
  std::printf("  pipe            %12.0f msg/s\n", p);
  // pipe_rate returns 0 when it cannot create its pipes, hence the guard on the division.
  std::printf("  queue / pipe    %12.2f\n", p > 0 ? q / p : 0.0);
  std::printf("allocate/free pairs: %12.0f pairs/s\n", a);
  ArenaDestroy();
  rmdir(dir);
  return 0;
}
