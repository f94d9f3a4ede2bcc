/*
 * Carries console commands over a Unix socket in the data directory. The server side listens and
 * accepts clients without blocking; ControlSend is the client side, which writes one line and
 * reads until the server closes the connection. The trailer made by ControlTrailer must therefore
 * come last in a reply, since ControlSend takes the exit code from it and treats a reply without
 * one as cut off.
 */
#include "server/qserver/control.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

bool make_address(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // A path that exactly fills sun_path is refused too, because the copy below includes the
  // terminating null.
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

std::string ControlSocketPath(const std::string& dir) { return dir + "/qserver.sock"; }

int ControlListen(const std::string& dir, std::string* error) {
  std::string path = ControlSocketPath(dir);
  sockaddr_un addr{};
  if (!make_address(path, &addr)) {
    *error = "control socket path too long: " + path;
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  unlink(path.c_str());  // the caller holds the instance lock: any old socket is stale
  // bind creates the socket file under the umask, so 077 leaves it to the owner alone from the
  // start. The umask belongs to the whole process and is put back at once.
  mode_t old = umask(077);
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  umask(old);
  if (rc != 0 || listen(fd, 16) != 0) {
    *error = "cannot listen on " + path + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

int ControlAccept(int listen_fd) {
  int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return -1;
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel supplies the peer's user id; only the server's own user and root get through.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
      (cred.uid != getuid() && cred.uid != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string ControlTrailer(int exit_code) {
  return std::string(1, kControlTrailerMark) + std::to_string(exit_code) + "\n";
}

int ControlSend(const std::string& dir, const std::string& line, std::string* reply) {
  reply->clear();
  sockaddr_un addr{};
  std::string path = ControlSocketPath(dir);
  if (!make_address(path, &addr)) {
    *reply = "qserver: control socket path too long: " + path;
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) close(fd);
    *reply = "qserver: no server is running on " + dir;
    return -1;
  }
  std::string msg = line + "\n";
  if (write(fd, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) {
    close(fd);
    *reply = "qserver: the server of " + dir + " did not take the command";
    return -1;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) reply->append(buf, static_cast<size_t>(n));
  close(fd);
  // The last line is the command's exit code; a reply without one was cut off.
  std::size_t mark = reply->rfind(kControlTrailerMark);
  // The mark counts only at the start of a line. "ok\n", the mark and "0\n" put it at 3, after a
  // newline: the code is 0 and the reply is cut back to "ok\n".
  if (mark == std::string::npos || (mark != 0 && (*reply)[mark - 1] != '\n')) {
    *reply += "qserver: the server of " + dir + " ended the reply early";
    return -1;
  }
  int code = std::atoi(reply->c_str() + mark + 1);
  reply->resize(mark);
  return code == 0 ? 0 : 1;
}
