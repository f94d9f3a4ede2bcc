#include "tests/helpers/peer.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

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
  std::vector<std::string> copies(args);
  std::vector<char*> argv{path.data()};
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&peer.pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    peer.pid = 0;
  }
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  peer.out = fds[0];
  return peer;
}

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
  return WaitPeer(peer);
}

void KillPeer(Peer& peer, int sig) {
  if (peer.pid > 0) kill(peer.pid, sig);
}

std::string MakeTempDir(const char* tag) {
  std::string tmpl = std::string("/tmp/kestrel-") + tag + "-XXXXXX";
  char* dir = mkdtemp(tmpl.data());
  return dir == nullptr ? std::string() : std::string(dir);
}

void RemoveTree(const std::string& dir) {
  std::error_code ec;
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}
