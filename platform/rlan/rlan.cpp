// The remote-LAN line service: configured entries, their shared line state, and the up and
// down commands.
#include "platform/rlan/rlan.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/env/env.h"
#include "platform/proc/instance.h"
#include "platform/proc/proc.h"

// Brings configured lines up and down by running external commands, and shares each line between
// processes. Entries come from environment settings, and an entry's place in the list is its port
// number, its handle and the name of its state file. That file holds up or down and one pid per
// hold. Connect and disconnect lock it, read it, run a command if the line must change, write it
// back and close it; the lock spans the command, so two processes can't dial at once.
extern char** environ;

namespace {

std::string setting(const char* name) {
  // Leaves room for one character more than RLANSplitCommand accepts, besides the terminator.
  char value[RLAN_COMMAND_MAX + 2] = "";
  if (!EnvGetString(name, value, sizeof value)) return {};
  return value;
}

bool enabled() { return setting("KESTREL_ENABLE_DIALUP") == "1"; }

std::vector<std::string> entries() {
  std::vector<std::string> list;
  std::string text = setting("KESTREL_RLAN_ENTRIES");
  std::string word;
  // The added space flushes the last word. Commas and blanks both separate, so "a, b" gives two
  // entries and no empty one.
  for (char ch : text + " ") {
    if (ch == ',' || std::isspace(static_cast<unsigned char>(ch))) {
      if (!word.empty()) list.push_back(word);
      word.clear();
    } else {
      word += ch;
    }
  }
  return list;
}

// The entry of a port index ("" when none).
std::string entry_of(u16 port) {
  std::vector<std::string> list = entries();
  // Ports count from 1, which keeps 0 free to mean no connection.
  return port >= 1 && port <= list.size() ? list[port - 1] : std::string();
}

u32 command_timeout() {
  long secs = EnvGetNumber("KESTREL_RLAN_TIMEOUT");
  return secs > 0 ? static_cast<u32>(secs) : RLAN_DEFAULT_TIMEOUT_SECS;
}

// The state of one line: up or down, and the processes holding it (a pid per hold).
struct LineState {
  bool up = false;
  std::vector<pid_t> holders;
};

std::string line_path(u16 port) {
  return QuillonDataDirectory() + "/rlan/line" + std::to_string(port);
}

// The state file of a line, opened and locked exclusively; -1 when it cannot be.
int lock_line(u16 port) {
  if (QuillonDataDirectory().empty()) return -1;
  const std::string dir = QuillonDataDirectory() + "/rlan";
  // A directory that already exists is fine; only the last level is created here.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  // Closing on exec matters: a command that inherited this descriptor would keep the lock after
  // the parent had closed its own.
  int fd = open(line_path(port).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

LineState read_line(int fd) {
  LineState state;
  char buf[4096];
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  // A new file is empty and reads as a line that is down with no holders.
  if (n <= 0) return state;
  buf[n] = 0;
  char* save = nullptr;
  char* word = strtok_r(buf, " \n", &save);
  if (word == nullptr) return state;
  state.up = std::strcmp(word, "up") == 0;
  while ((word = strtok_r(nullptr, " \n", &save)) != nullptr) {
    long pid = std::strtol(word, nullptr, 10);
    // Processes that ended without disconnecting are dropped here, so they don't keep the line up;
    // the file itself changes only at the next write_line.
    if (pid > 0 && OSProcessAlive(static_cast<pid_t>(pid))) state.holders.push_back(static_cast<pid_t>(pid));
  }
  return state;
}

bool write_line(int fd, const LineState& state) {
  std::string text = state.up ? "up\n" : "down\n";
  for (pid_t pid : state.holders) text += std::to_string(pid) + "\n";
  if (ftruncate(fd, 0) != 0) return false;
  return pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
         fdatasync(fd) == 0;
}

// Runs the configured command of an entry ("UP" or "DOWN"): NOERROR, or the status given for
// a failure. An absent down command needs nothing done.
QSTATUS run_entry_command(const std::string& entry, const char* which, QSTATUS failure) {
  const std::string name = std::string("KESTREL_RLAN_") + which + "_" + entry;
  const std::string command = setting(name.c_str());
  // A missing UP command is an error, since nothing could then bring the line up.
  if (command.empty()) return std::strcmp(which, "DOWN") == 0 ? NOERROR : ERR_RLAN_NO_ENTRY;
  int exit_code = 0;
  QSTATUS st = RLANRunCommand(command.c_str(), command_timeout(), &exit_code);
  // The caller's failure status stands only for a command that ran and exited with something other
  // than 0; trouble in starting it keeps its own status.
  if (st != NOERROR) return st;
  return exit_code == 0 ? NOERROR : failure;
}

long long now_ms() {
  timespec ts{};
  // The monotonic clock keeps changes to the system time from moving a deadline.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

// Splits on blanks and tabs only. No shell is involved and quotes have no meaning, so an argument
// can't contain a space.
bool RLANSplitCommand(const char* command_line, std::vector<std::string>* argv) {
  argv->clear();
  if (command_line == nullptr || std::strlen(command_line) > RLAN_COMMAND_MAX) return false;
  std::string word;
  for (const char* p = command_line;; ++p) {
    if (*p == 0 || *p == ' ' || *p == '\t') {
      if (!word.empty()) argv->push_back(word);
      word.clear();
      if (*p == 0) break;
    } else {
      word += *p;
    }
  }
  // The program must be given by absolute path, because posix_spawn does not search PATH.
  return !argv->empty() && (*argv)[0][0] == '/';
}

QSTATUS RLANRunCommand(const char* command_line, u32 timeout_secs, int* exit_code) {
  *exit_code = -1;
  std::vector<std::string> words;
  if (!RLANSplitCommand(command_line, &words)) return ERR_RLAN_BAD_COMMAND;
  std::vector<char*> argv;
  // These pointers lead into words, which must stay unchanged until the command has been started.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With empty input the command can't wait for someone to type.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int err = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return ERR_RLAN_BAD_COMMAND;
  const long long deadline = now_ms() + static_cast<long long>(timeout_secs) * 1000;
  int status = 0;
  for (;;) {
    // Polls about every 20 ms instead of blocking, so that the deadline can be checked in between.
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return ERR_RLAN_DIAL_FAILED;
    if (now_ms() >= deadline) {
      // A command that hangs must not hold the line's lock for good.
      kill(pid, SIGKILL);
      // Collects the killed process, which would otherwise remain as a zombie.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    usleep(20000);
  }
  *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  // NOERROR says only that the command was started and has ended. Its result is in exit_code: 3
  // for an exit with 3, and 128 + 9 = 137 after the kill at the deadline.
  return NOERROR;
}

QSTATUS RLANInit() { return enabled() ? NOERROR : ERR_RLAN_NOT_AVAILABLE; }

QSTATUS RLANPrepare(u32 /*flags*/) { return enabled() ? NOERROR : ERR_RLAN_NOT_AVAILABLE; }

QSTATUS RLANFindConnection(u16 /*kind*/, u16 /*flags*/, const char* entry, u32 /*reserved1*/,
                          u32 /*reserved2*/, RLANCONNREC* record) {
  if (record != nullptr) std::memset(record, 0, sizeof *record);
  if (!enabled()) return ERR_RLAN_NOT_AVAILABLE;
  if (entry == nullptr || record == nullptr) return ERR_BAD_ARGUMENT;
  std::vector<std::string> list = entries();
  // Case is ignored and the first match wins. The limit keeps i + 1 within the 16-bit port.
  for (std::size_t i = 0; i < list.size() && i < 0xFFFF; ++i) {
    if (strcasecmp(list[i].c_str(), entry) != 0) continue;
    record->port_index = static_cast<u16>(i + 1);
    std::snprintf(record->entry, sizeof record->entry, "%s", list[i].c_str());
    return NOERROR;
  }
  return ERR_RLAN_NO_ENTRY;
}

QSTATUS RLANConnect(const char* entry, u16 port_index, u16 /*flags*/, u32* handle) {
  if (handle != nullptr) *handle = 0;
  if (!enabled()) return ERR_RLAN_NOT_AVAILABLE;
  if (entry == nullptr || handle == nullptr) return ERR_BAD_ARGUMENT;
  const std::string name = entry_of(port_index);
  // Port and name must agree, which catches a list that was reordered after the lookup.
  if (name.empty() || strcasecmp(name.c_str(), entry) != 0) return ERR_RLAN_NO_ENTRY;
  int fd = lock_line(port_index);
  if (fd < 0) return ERR_RLAN_LINE_STATE;
  LineState state = read_line(fd);
  QSTATUS st = NOERROR;
  // A line that is already up is not dialled again; the caller just becomes another holder.
  if (!state.up) {
    st = run_entry_command(name, "UP", ERR_RLAN_DIAL_FAILED);
    if (st == NOERROR) state.up = true;
  }
  if (st == NOERROR) {
    // Adds one pid per call, so a process that connects twice must disconnect twice.
    state.holders.push_back(getpid());
    if (!write_line(fd, state)) st = ERR_RLAN_LINE_STATE;
  }
  close(fd);
  if (st == NOERROR) *handle = port_index;
  return st;
}

QSTATUS RLANDisconnect(u32 handle, u16 /*flags*/) {
  if (!enabled()) return ERR_RLAN_NOT_AVAILABLE;
  const u16 port = static_cast<u16>(handle);
  const std::string name = entry_of(port);
  // Tests the full handle, since 0x10002 would otherwise be cut to port 2.
  if (handle == 0 || handle > 0xFFFF || name.empty()) return ERR_RLAN_BAD_HANDLE;
  int fd = lock_line(port);
  if (fd < 0) return ERR_RLAN_LINE_STATE;
  LineState state = read_line(fd);
  auto mine = std::find(state.holders.begin(), state.holders.end(), getpid());
  // Removes a single hold of this process. Without one the call still goes on, so a line whose
  // holders have all died can be taken down.
  if (mine != state.holders.end()) state.holders.erase(mine);
  QSTATUS st = NOERROR;
  if (state.holders.empty() && state.up) {
    st = run_entry_command(name, "DOWN", ERR_RLAN_HANGUP_FAILED);
    // If the command fails the line stays marked up, and a later disconnect runs it again.
    if (st == NOERROR) state.up = false;
  }
  // The state is written even after a failed command, because the hold has been given up; the
  // command's error is the one returned.
  if (!write_line(fd, state) && st == NOERROR) st = ERR_RLAN_LINE_STATE;
  close(fd);
  return st;
}

bool RLANLineIsUp(u16 port_index) {
  // Uses the same exclusive lock, so the call waits while another process is dialling or hanging
  // up.
  int fd = lock_line(port_index);
  if (fd < 0) return false;
  bool up = read_line(fd).up;
  close(fd);
  return up;
}
