/*
 * Turns a task or program name into a path beside the running executable, spawns it and collects
 * its exit. A task name gets its "n" prefix and then passes through the same name check as a
 * program name. Starting returns only a process id and keeps no record, so the caller must pass
 * that id to OSProcessWait, or the ended child stays a zombie.
 */
#include "platform/proc/proc.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <fstream>

#include "platform/arena/arena_internal.h"

extern char** environ;

std::string OSProgramDirectory() {
  char buf[PATH_MAX];
  // readlink() adds no NUL, so one byte is kept free for it.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  char* slash = std::strrchr(buf, '/');
  if (slash == nullptr) return ".";
  if (slash == buf) return "/";
  *slash = 0;
  return buf;
}

std::string OSProgramName() {
  std::ifstream in("/proc/self/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

QSTATUS OSTaskProgramPath(const char* task, std::string* path) {
  if (task == nullptr || path == nullptr) return ERR_BAD_ARGUMENT;
  std::size_t n = std::strlen(task);
  if (n == 0 || n > 32) return ERR_PROC_BAD_NAME;
  return OSProgramPath(("n" + std::string(task)).c_str(), path);
}

QSTATUS OSProgramPath(const char* program, std::string* path) {
  if (program == nullptr || path == nullptr) return ERR_BAD_ARGUMENT;
  std::size_t n = std::strlen(program);
  if (n == 0 || n > 33) return ERR_PROC_BAD_NAME;
  std::string name;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(program[i]);
    // Refusing '/' and '.' also keeps the path inside the program directory. The cast above
    // matters because isalnum() is undefined for negative values.
    if (!std::isalnum(c) && c != '_') return ERR_PROC_BAD_NAME;
    name += static_cast<char>(std::tolower(c));
  }
  *path = OSProgramDirectory() + "/" + name;
  return NOERROR;
}

QSTATUS OSStartProgram(const std::string& path, const std::vector<std::string>& args,
                      pid_t* retpid) {
  if (retpid == nullptr || path.empty() || path[0] != '/') return ERR_BAD_ARGUMENT;
  *retpid = 0;
  struct stat st{};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0) {
    return ERR_PROC_NOT_FOUND;
  }
  std::vector<char*> argv;
  std::string argv0 = path.substr(path.rfind('/') + 1);
  argv.push_back(argv0.data());
  // argv needs writable pointers, which args cannot give. The copies and argv0 must outlive the
  // spawn, since argv only points into them.
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  // A blocked or ignored signal stays so across exec. Without the empty mask and the defaults
  // below, a program could start deaf to SIGTERM because its starter was.
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A group of its own: a Ctrl-C at the server's terminal is the server's to handle (it stops
  // its tasks in order through the quit state), not a signal that kills every task at once.
  posix_spawnattr_setpgroup(&attr, 0);
  // Each attribute set above takes effect only when its flag is given here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  // The error number is the return value; errno is not the place to look.
  int rc = posix_spawn(&pid, path.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return ERR_PROC_SPAWN;
  *retpid = pid;
  return NOERROR;
}

QSTATUS OSStartTask(const char* task, const std::vector<std::string>& args, pid_t* retpid) {
  std::string path;
  QSTATUS s = OSTaskProgramPath(task, &path);
  if (s != NOERROR) return s;
  return OSStartProgram(path, args, retpid);
}

QSTATUS OSProcessWait(pid_t pid, bool wait, ProcessExit* result) {
  if (result == nullptr || pid <= 0) return ERR_BAD_ARGUMENT;
  *result = ProcessExit{};
  int status = 0;
  pid_t rc;
  do {
    rc = waitpid(pid, &status, wait ? 0 : WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return ERR_BAD_ARGUMENT;  // not a child of this process
  // The child is still running: the status is NOERROR as well, and only `ended` being false tells
  // it apart.
  if (rc == 0) return NOERROR;
  result->ended = true;
  if (WIFEXITED(status)) {
    result->exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result->signal = WTERMSIG(status);
    // A child killed by SIGKILL (9) gives 137. One that exits with 137 by itself gives the same
    // exit_code, but its signal stays 0.
    result->exit_code = 128 + result->signal;
  }
  return NOERROR;
}

bool OSProcessAlive(pid_t pid) { return arena::process_alive(pid, 0); }
