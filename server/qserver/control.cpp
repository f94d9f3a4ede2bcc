#include "server/qserver/control.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace {

bool make_address(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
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
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  unlink(path.c_str());  // the caller holds the instance lock: any old socket is stale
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
  int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return -1;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
      (cred.uid != getuid() && cred.uid != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

bool ControlReadLine(int fd, std::string* line) {
  line->clear();
  char c = 0;
  while (line->size() < 4096) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) return false;
    ssize_t n = read(fd, &c, 1);
    if (n <= 0) return !line->empty();
    if (c == '\n') return true;
    *line += c;
  }
  return true;
}

int ControlSend(const std::string& dir, const std::string& line, std::string* reply) {
  reply->clear();
  sockaddr_un addr{};
  std::string path = ControlSocketPath(dir);
  if (!make_address(path, &addr)) {
    *reply = "qserver: control socket path too long: " + path;
    return 1;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) close(fd);
    *reply = "qserver: no server is running on " + dir;
    return 1;
  }
  std::string msg = line + "\n";
  if (write(fd, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) {
    close(fd);
    *reply = "qserver: the server of " + dir + " did not take the command";
    return 1;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) reply->append(buf, static_cast<size_t>(n));
  close(fd);
  return 0;
}
