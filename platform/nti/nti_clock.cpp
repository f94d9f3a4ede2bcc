// Bounded waits of the transport, on CLOCK_MONOTONIC so that a change of the system time
// neither shortens nor stretches them.
#include <poll.h>
#include <time.h>

#include <cerrno>

#include "platform/nti/nti_internal.h"

namespace nti {
namespace {

std::uint64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace

Deadline DeadlineIn(u32 ms) { return Deadline{now_ns() + static_cast<std::uint64_t>(ms) * 1000000u}; }

// Zero means the deadline has passed. A started millisecond counts as a whole one: 1,500,000 ns
// left gives (1,500,000 + 999,999) / 1,000,000 = 2. Rounding down would make WaitFd poll without
// sleeping during the last fraction.
int RemainingMs(const Deadline& d) {
  std::uint64_t now = now_ns();
  if (now >= d.end_ns) return 0;
  std::uint64_t ms = (d.end_ns - now + 999999u) / 1000000u;
  return ms > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(ms);
}

// The later of the two ends, so a nearly expired deadline still leaves grace_ms from now.
Deadline AtLeast(const Deadline& d, u32 grace_ms) {
  Deadline g = DeadlineIn(grace_ms);
  return g.end_ns > d.end_ns ? g : d;
}

// Returns the ready events, 0 on time-out or -1 with errno. POLLERR and POLLHUP also count as
// ready, so the caller learns the actual error from its next socket call.
int WaitFd(int fd, short events, const Deadline& d) {
  while (true) {
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, RemainingMs(d));
    if (n > 0) return p.revents;
    if (n == 0) {
      if (RemainingMs(d) == 0) return 0;
      continue;  // woke a little early
    }
    if (errno != EINTR) return -1;
  }
}

void SleepMs(int ms, const Deadline& d) {
  int left = RemainingMs(d);
  if (ms > left) ms = left;
  if (ms <= 0) return;
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  // An interrupted sleep writes the unslept rest back into ts, so the loop resumes it.
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
  }
}

void SleepUs(long us, const Deadline& d) {
  const long left_us = static_cast<long>(RemainingMs(d)) * 1000;
  if (us > left_us) us = left_us;
  if (us <= 0) return;
  timespec ts{us / 1'000'000, (us % 1'000'000) * 1000L};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
  }
}

}  // namespace nti
