/*
 * Starts helper programs for tests, reads what they print and collects their exit status. A
 * started peer carries its pid and the read end of a pipe on its stdout; the line readers consume
 * that pipe, and WaitPeer reaps the process and closes it, so reading has to come first.
 * SpawnToLog instead sends output to a file and hands back a bare pid. The rest covers scratch
 * directories, a loopback port, polling for a condition and finding processes by their
 * executable's directory.
 */
#include "tests/helpers/peer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

extern char** environ;

Peer StartPeer(const std::string& program, const std::vector<std::string>& args,
               bool with_stderr) {
  Peer peer;
  int fds[2];
  if (pipe(fds) != 0) return peer;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  if (with_stderr) posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string path = program.find('/') == std::string::npos
                         ? std::string(TEST_BIN_DIR) + "/" + program
                         : program;
  // The spawn call takes non-const char pointers, so argv points into these copies, which must
  // outlive the call.
  std::vector<std::string> copies(args);
  std::vector<char*> argv{path.data()};
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&peer.pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    peer.pid = 0;
  }
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held this write end, reads from the pipe would never reach end of file.
  close(fds[1]);
  peer.out = fds[0];
  return peer;
}

pid_t SpawnToLog(const std::vector<std::string>& argv, const std::string& log, int mode) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = log.empty() ? "/dev/null" : log;
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   static_cast<mode_t>(mode));
  // Runs after descriptor 1 is opened on the log, so stderr shares that open file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> copies(argv);
  std::vector<char*> args;
  for (auto& a : copies) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (args[0] == nullptr || posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    pid = 0;
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The timeout applies to each byte, not to the whole line. A blank line, a timeout before any byte
// and end of file all return an empty string; a timeout midway returns the part read so far.
std::string ReadLine(Peer& peer, int timeout_ms) {
  std::string line;
  char c = 0;
  while (true) {
    pollfd p{peer.out, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) break;
    if (read(peer.out, &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  return line;
}

std::string ReadLineStartingWith(Peer& peer, const std::string& prefix, int timeout_ms,
                                 std::string* seen) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string line = ReadLine(peer, 500);
    if (line.empty()) continue;
    *seen += line + "\n";
    if (line.rfind(prefix, 0) == 0) return line;
  }
  return "";
}

// Searches the lines already collected from index `from`, then reads more, appending each to
// `lines`. A match at index 4 returns 4; passing 5 next time looks for a later one.
int WaitForLine(Peer& peer, std::vector<std::string>& lines, const std::string& what,
                int timeout_ms, std::size_t from) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find(what) != std::string::npos) return static_cast<int>(i);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string line = ReadLine(peer, 200);
    if (line.empty()) continue;
    lines.push_back(line);
    if (line.find(what) != std::string::npos) return static_cast<int>(lines.size() - 1);
  }
  return -1;
}

// An exit by signal gives 128 plus its number, so SIGKILL (9) gives 137. Clearing both fields
// makes a second call return 0 without waiting or closing again.
int WaitPeer(Peer& peer) {
  int status = 0;
  if (peer.pid > 0) waitpid(peer.pid, &status, 0);
  if (peer.out >= 0) close(peer.out);
  peer.out = -1;
  peer.pid = 0;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

int RunPeer(const std::string& program, const std::vector<std::string>& args,
            std::string* output, bool with_stderr) {
  Peer peer = StartPeer(program, args, with_stderr);
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = read(peer.out, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  if (output != nullptr) *output = all;
  // Waiting comes after draining the pipe, because a child blocked on a full pipe would never
  // exit.
  return WaitPeer(peer);
}

void KillPeer(Peer& peer, int sig) {
  // The check matters because kill with pid 0 signals the caller's whole process group.
  if (peer.pid > 0) kill(peer.pid, sig);
}

std::string MakeTempDir(const char* tag) {
  std::string tmpl = std::string("/tmp/kestrel-") + tag + "-XXXXXX";
  char* dir = mkdtemp(tmpl.data());
  return dir == nullptr ? std::string() : std::string(dir);
}

void RemoveTree(const std::string& dir) {
  std::error_code ec;
  // With the error code overload, a failed removal does not throw.
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

bool Eventually(const std::function<bool()>& done, int timeout_ms, int poll_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The condition is tested before the deadline, so it runs at least once even with a timeout of
  // 0.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
  }
  return true;
}

std::vector<std::pair<pid_t, std::string>> ProcessesOfDirectory(const std::string& dir) {
  std::vector<std::pair<pid_t, std::string>> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* e = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    // Names that are not numbers, such as "self", become 0 and are skipped.
    if (pid <= 0) continue;
    char exe[4096] = {};
    const std::string link = std::string("/proc/") + e->d_name + "/exe";
    const ssize_t n = readlink(link.c_str(), exe, sizeof exe - 1);
    if (n <= 0) continue;
    std::string path(exe, static_cast<std::size_t>(n));
    // The added slash keeps /tmp/a from matching programs under /tmp/ab.
    if (path.rfind(dir + "/", 0) == 0) found.emplace_back(pid, std::move(path));
  }
  closedir(proc);
  return found;
}
