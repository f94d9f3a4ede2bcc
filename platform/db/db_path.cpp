// Database names to paths, and the lock file that tells whether a database is open.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/db/db_internal.h"
#include "platform/proc/instance.h"

namespace qdb {

namespace {

// The entry of dir whose name equals name without ASCII case, or name itself.
std::string match_case(const std::string& dir, const std::string& name) {
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  // With an unreadable directory the name is kept as given, and the caller's own access to the
  // file then reports the error.
  if (d == nullptr) return name;
  std::string found = name;
  // If several entries differ only in case, the first one readdir returns wins, and that order is
  // not defined.
  while (dirent* e = readdir(d)) {
    if (EqualNoCase(e->d_name, name)) {
      found = e->d_name;
      break;
    }
  }
  closedir(d);
  return found;
}

}  // namespace

// With the data directory /srv/data, "apps\Log.qdb" becomes "/srv/data/apps/Log.qdb". An exact
// match wins; otherwise only the last component is compared without case, so directories must be
// spelled exactly.
std::string ResolveDbPath(const char* name) {
  std::string p(name);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (p.empty() || p[0] != '/') {
    const std::string& dir = QuillonDataDirectory();
    std::string base = dir.empty() ? std::filesystem::current_path().string() : dir;
    p = base + "/" + p;
  }
  if (access(p.c_str(), F_OK) == 0) return p;
  std::size_t slash = p.rfind('/');
  std::string dir = p.substr(0, slash);
  return dir + "/" + match_case(dir, p.substr(slash + 1));
}

std::string LockPath(const std::string& path) { return path + "-lck"; }

int LockDatabaseFile(const std::string& path, bool exclusive, bool wait, QSTATUS* st) {
  std::string lock = LockPath(path);
  // O_CLOEXEC keeps a program started by exec from inheriting the descriptor, and with it the
  // lock.
  int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    *st = e == EACCES || e == EROFS || e == EPERM ? ERR_DB_ACCESS : ERR_DB_IO;
    Fail(*st, "lock", lock + ": " + std::strerror(e));
    return -1;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  // flock has no timeout, so a non-blocking attempt is repeated every 5 ms until the deadline. The
  // steady clock keeps changes of the system time from stretching or cutting the wait.
  while (flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Without wait, the first conflict ends the loop.
    if (errno != EWOULDBLOCK || !wait || std::chrono::steady_clock::now() >= deadline) {
      close(fd);
      *st = ERR_DB_BUSY;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  *st = NOERROR;
  return fd;
}

}  // namespace qdb
