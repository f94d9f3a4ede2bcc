// Starting helper programs from tests and reading what they print.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct Peer {
  pid_t pid = 0;
  int out = -1;  // read end of the peer's stdout
};

// Starts a program from the test binary directory with its stdout (and, when asked, its
// stderr) on a pipe.
Peer StartPeer(const std::string& program, const std::vector<std::string>& args,
               bool with_stderr = false);
// Runs a program (no shell; argv[0] is looked up in PATH when it has no slash) with stdin from
// /dev/null and stdout and stderr appended to `log` (made with `mode`; discarded when empty);
// its pid, 0 when it could not be started.
pid_t SpawnToLog(const std::vector<std::string>& argv, const std::string& log, int mode = 0600);
// Reads one line (without the newline); empty on end of file or after timeout_ms.
std::string ReadLine(Peer& peer, int timeout_ms = 10000);
// The index of the first of `lines` from `from` on that holds `what`, reading further lines of
// the peer (a server's console) into `lines` while it waits; -1 after timeout_ms.
int WaitForLine(Peer& peer, std::vector<std::string>& lines, const std::string& what,
                int timeout_ms, std::size_t from = 0);
// The first line of the peer that begins with `prefix`, every line read appended to *seen
// (with its newline); "" after timeout_ms.
std::string ReadLineStartingWith(Peer& peer, const std::string& prefix, int timeout_ms,
                                 std::string* seen);
// Waits for the peer to end; returns its exit code (128 + signal when killed).
int WaitPeer(Peer& peer);
// Runs a peer to completion; returns its exit code and fills `output`.
int RunPeer(const std::string& program, const std::vector<std::string>& args,
            std::string* output, bool with_stderr = false);
void KillPeer(Peer& peer, int sig);
// A fresh directory under /tmp, removed by RemoveTree.
std::string MakeTempDir(const char* tag);
void RemoveTree(const std::string& dir);

// A loopback TCP port nothing listens on right now.
int FreeLoopbackPort();
// Polls done every poll_ms until it holds; false when timeout_ms passed first.
bool Eventually(const std::function<bool()>& done, int timeout_ms, int poll_ms = 50);
// The processes whose program lies in dir, with the program's path.
std::vector<std::pair<pid_t, std::string>> ProcessesOfDirectory(const std::string& dir);
