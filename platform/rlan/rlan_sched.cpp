// The connection schedule: an interval per connection, and the time it last ran.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/env/env.h"
#include "platform/proc/instance.h"
#include "platform/rlan/rlan.h"

namespace {

// Decides whether a connection may run now and remembers its last run as a decimal count of
// seconds in one small file per connection. The due check and both recorders open that file
// through lock_state, which returns a descriptor holding an exclusive flock; closing the
// descriptor ends the lock. Since the due check reads, decides and writes under one lock, the
// second of two processes asking together sees the time the first one stored.
bool dialup_enabled() {
  char value[8] = "";
  return EnvGetString("KESTREL_ENABLE_DIALUP", value, sizeof value) &&
         std::string(value) == "1";
}

// A file name of the connection name: letters, digits, '-' and '_' kept, others as %XX.
std::string file_of(const char* connection) {
  // '%' is escaped too, so different names give different file names, and a slash cannot leave the
  // directory: "a/b" becomes "a%2Fb".
  std::string name;
  for (const char* p = connection; *p != 0; ++p) {
    const unsigned char ch = static_cast<unsigned char>(*p);
    if (std::isalnum(ch) != 0 || ch == '-' || ch == '_') {
      name += static_cast<char>(ch);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", ch);
      name += hex;
    }
  }
  return QuillonDataDirectory() + "/rlan/sched." + name;
}

long long now_secs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long long>(ts.tv_sec);
}

// The schedule state of a connection, opened and locked; -1 when it cannot be.
int lock_state(const char* connection) {
  if (QuillonDataDirectory().empty() || connection == nullptr || connection[0] == 0) return -1;
  const std::string dir = QuillonDataDirectory() + "/rlan";
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  int fd = open(file_of(connection).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  // A signal can interrupt the wait for the lock; only then is it tried again.
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

// The time the connection last ran; 0 when never.
long long last_run(int fd) {
  char buf[32] = "";
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  // A file that lock_state has just created is empty and counts as never run.
  if (n <= 0) return 0;
  buf[n] = 0;
  return std::strtoll(buf, nullptr, 10);
}

bool record_run(int fd, long long when) {
  const std::string text = std::to_string(when) + "\n";
  // Truncating first keeps old digits from trailing a shorter text.
  return ftruncate(fd, 0) == 0 &&
         pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

QSTATUS record(const char* connection) {
  int fd = lock_state(connection);
  if (fd < 0) return ERR_RLAN_LINE_STATE;
  QSTATUS st = record_run(fd, now_secs()) ? NOERROR : ERR_RLAN_LINE_STATE;
  close(fd);
  return st;
}

}  // namespace

QSTATUS SchedConnectionDue(const char* /*task*/, const char* connection, u8* result) {
  if (result == nullptr || connection == nullptr) return ERR_BAD_ARGUMENT;
  result[0] = 0;
  if (!dialup_enabled()) return NOERROR;
  const std::string setting = std::string("KESTREL_RLAN_INTERVAL_") + connection;
  const long minutes = EnvGetNumber(setting.c_str());
  if (minutes <= 0) return NOERROR;
  int fd = lock_state(connection);
  if (fd < 0) return ERR_RLAN_LINE_STATE;
  const long long last = last_run(fd);
  const long long now = now_secs();
  QSTATUS st = NOERROR;
  // With 30 minutes and a last run at 1000, 2799 is too early and 2800 is due. A clock set back
  // (now < last) also counts as due, or the connection would wait until the clock caught up.
  if (last == 0 || now - last >= static_cast<long long>(minutes) * 60 || now < last) {
    // Due is answered only once the new time is stored; otherwise every later call would answer
    // due again.
    if (record_run(fd, now)) {
      result[0] = SCHED_DUE_NOW;
    } else {
      st = ERR_RLAN_LINE_STATE;
    }
  }
  close(fd);
  return st;
}

QSTATUS SchedConnectionBegin(const char* /*task*/, const char* connection) {
  if (!dialup_enabled()) return NOERROR;
  return record(connection);
}

QSTATUS SchedConnectionRefused(const char* /*task*/, const char* connection) {
  if (!dialup_enabled()) return NOERROR;
  return record(connection);
}
