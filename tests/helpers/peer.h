// Starting helper programs from tests and reading what they print.
#pragma once

#include <sys/types.h>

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
// Reads one line (without the newline); empty on end of file or after timeout_ms.
std::string ReadLine(Peer& peer, int timeout_ms = 10000);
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
