// Who may meet at a hand-over, and where.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/nti/nti_internal.h"
#include "platform/proc/instance.h"

namespace nti {
namespace {

// Both sides of a hand-over must arrive at the same path, so without a data directory they need
// the same TMPDIR and effective uid. A relative TMPDIR is ignored: uid 1000 then gets
// /tmp/kestrel-nti-1000.
std::string port_directory() {
  const std::string& data = QuillonDataDirectory();
  if (!data.empty()) return data + "/nti";
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  return base + "/kestrel-nti-" + std::to_string(static_cast<unsigned>(geteuid()));
}

}  // namespace

// On success the caller owns *fd and must close it; on failure it is -1.
QSTATUS OpenPortDirectory(Endpoint* e, const char* call, int* fd) {
  *fd = -1;
  const std::string path = port_directory();
  // An existing name is accepted here whatever it is; the open and the checks below decide whether
  // it will do.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return FailSystem(e, errno, call, "mkdir() of the hand-over directory");
  }
  // Opened first and checked through the descriptor, so that the directory examined is the one
  // used even if the path changes meanwhile. A symbolic link as the last component fails the open.
  int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return FailSystem(e, errno, call, "open() of the hand-over directory");
  struct stat st{};
  if (fstat(dir, &st) != 0) {
    int err = errno;
    CloseFd(&dir);
    return FailSystem(e, err, call, "fstat() of the hand-over directory");
  }
  if (st.st_uid != geteuid()) {
    char what[400];
    std::snprintf(what, sizeof what,
                  "the hand-over directory %s belongs to uid %u, not to this server's uid %u: "
                  "a foreign object stands in its place",
                  path.c_str(), static_cast<unsigned>(st.st_uid),
                  static_cast<unsigned>(geteuid()));
    CloseFd(&dir);
    return FailLogged(e, ERR_NTI_PEER_REFUSED, 0, call, what);
  }
  // Ours, but opened to others (made by hand, say): closed again.
  if ((st.st_mode & 077) != 0 && fchmod(dir, 0700) != 0) {
    int err = errno;
    CloseFd(&dir);
    return FailSystem(e, err, call, "fchmod() of the hand-over directory");
  }
  *fd = dir;
  return NOERROR;
}

// Digits only: remove_stale_ports recognises ports by that and reads the pid back from the name.
std::string PortFile(pid_t pid) { return std::to_string(static_cast<int>(pid)); }

// Through the opened directory, so that the name is short whatever the data directory's path,
// and names the directory that was checked.
socklen_t PortName(int dir_fd, pid_t pid, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // With dir_fd 7 and pid 4321 this is "/proc/self/fd/7/4321", 20 characters, and the length
  // returned counts the ending zero too. The name works only while dir_fd stays open.
  int n = std::snprintf(addr->sun_path, sizeof addr->sun_path, "/proc/self/fd/%d/%s", dir_fd,
                        PortFile(pid).c_str());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + static_cast<std::size_t>(n) + 1);
}

// A pid of 0 or less checks the user alone, as accept_takers does.
QSTATUS CheckPeer(const ucred& peer, uid_t uid, pid_t pid) {
  if (peer.uid != uid) return ERR_NTI_PEER_REFUSED;
  if (pid > 0 && peer.pid != pid) return ERR_NTI_PEER_REFUSED;
  return NOERROR;
}

}  // namespace nti
