#include "server/qserver/server.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/arena/arena.h"
#include "platform/console/console.h"
#include "platform/db/db.h"
#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/log/logdb.h"
#include "platform/mq/mq.h"
#include "platform/proc/instance.h"
#include "platform/proc/proc.h"
#include "platform/strings/strings.h"
#include "server/qserver/commands.h"
#include "server/qserver/control.h"

namespace {

constexpr int kShutdownSeconds = 30;

struct LoadedTask {
  std::string name;
  pid_t pid = 0;
};

// A `qserver DIR -c LINE` connection: its line is read as it comes (a slow or silent client
// never holds up the server), and after a tell it is sent the console lines that follow until
// the console has been quiet a while, since those are the told task's answer.
struct ControlClient {
  int fd = -1;
  std::string input;
  bool ran = false;        // its line was taken; nothing more is read from it
  bool listening = false;  // console lines go to it until it is closed
  int exit_code = 0;
  std::chrono::steady_clock::time_point read_by{};   // its line must have come by then
  std::chrono::steady_clock::time_point quiet_by{};  // closed when no line came since
  std::chrono::steady_clock::time_point close_by{};  // closed then at the latest
};

constexpr auto kControlReadTime = std::chrono::seconds(2);
constexpr auto kControlQuietTime = std::chrono::milliseconds(400);
constexpr auto kControlListenTime = std::chrono::seconds(5);
constexpr std::size_t kControlMaxClients = 16;
constexpr std::size_t kControlMaxLine = 4096;

struct Server {
  std::string dir;
  std::string server_name;
  int lock_fd = -1;
  int listen_fd = -1;
  MQID console = MQID_NONE;
  MQID events = MQID_NONE;
  std::atomic<long> events_received{0};
  ServerLogWriter log_writer;
  // Lines printed but not yet in log.qdb, and since when the first of them waits.
  std::vector<std::string> log_pending;
  std::chrono::steady_clock::time_point log_pending_since{};
  // After a failed log.qdb write the log rests a while: the failure's own console line must
  // not feed a loop of failing writes.
  std::chrono::steady_clock::time_point log_resume{};
  std::vector<LoadedTask> tasks;
  std::mutex out_mutex;
  std::vector<ControlClient> clients;  // guarded by out_mutex
  std::atomic<bool> stop_console{false};
  bool quitting = false;
};

int& signal_pipe_write() {
  static int fd = -1;
  return fd;
}

void on_signal(int) {
  const int saved = errno;  // the interrupted code may be about to read it
  char c = 'q';
  if (signal_pipe_write() >= 0) (void)!write(signal_pipe_write(), &c, 1);
  errno = saved;
}

std::string timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%m/%d/%Y %I:%M:%S %p", &tm);
  return buf;
}

// Prints a console line, and writes it to the client that asked for it when there is one.
void print_line(Server& server, const std::string& text, int client = -1) {
  std::lock_guard<std::mutex> guard(server.out_mutex);
  std::string line = timestamp() + "  " + text + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  std::string reply = text + "\n";
  if (client >= 0) (void)!write(client, reply.data(), reply.size());
  const auto now = std::chrono::steady_clock::now();
  for (ControlClient& c : server.clients) {
    if (!c.listening) continue;
    // A client that cannot take the line at once is not waited for.
    if (send(c.fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
        static_cast<ssize_t>(reply.size())) {
      c.close_by = now;
    }
    c.quiet_by = now + kControlQuietTime;
  }
}

// Lines reach log.qdb in batches: each write rewrites the log's current document, so a
// busy server writing every few lines would rewrite it several times a message. The console
// has every line at once; log.qdb has it within about a second (sooner on the server's own
// lines and at shutdown).
constexpr auto kLogBatchDelay = std::chrono::milliseconds(500);

// Keeps lines in log.qdb, at once when `now` is set, else once enough lines wait or the
// first has waited long enough; the out mutex must be held.
void keep_lines(Server& server, const std::vector<std::string>& lines, bool now) {
  if (server.log_writer.datadir.empty()) return;
  const auto at = std::chrono::steady_clock::now();
  if (at < server.log_resume) return;
  if (server.log_pending.empty() && !lines.empty()) server.log_pending_since = at;
  server.log_pending.insert(server.log_pending.end(), lines.begin(), lines.end());
  if (server.log_pending.empty()) return;
  if (!now && server.log_pending.size() < LOG_DB_LINES_PER_NOTE &&
      at - server.log_pending_since < kLogBatchDelay) {
    return;
  }
  if (LogDbAppendLines(&server.log_writer, server.log_pending) != NOERROR) {
    server.log_resume = at + std::chrono::seconds(60);
  }
  server.log_pending.clear();
}

// A line of the server's own: printed and kept in log.qdb, after the lines before it.
void say(Server& server, const std::string& text, int client = -1) {
  print_line(server, text, client);
  std::lock_guard<std::mutex> guard(server.out_mutex);
  keep_lines(server, {text}, true);
}

std::string status_text(QSTATUS s) {
  char buf[256];
  OSErrorText(s, 0, buf, sizeof buf);
  return buf;
}

void console_reader(Server* server) {
  std::vector<char> buf(CONSOLE_MAX_TEXT + 1);
  std::vector<char> events(sizeof(EventHeader) + EVENT_MAX_DATA);
  while (!server->stop_console.load()) {
    u16 len = 0;
    QSTATUS s = MQGet(server->console, buf.data(), static_cast<u16>(buf.size() - 1),
                     MQ_WAIT, 300, &len);
    // Events are kept by count; their texts are in the log already. They have a buffer of
    // their own: the console line just read is still in `buf`.
    u16 elen = 0;
    while (MQGet(server->events, events.data(), static_cast<u16>(events.size()), MQ_NO_WAIT, 0,
                 &elen) == NOERROR) {
      ++server->events_received;
    }
    if (s == NOERROR) {
      std::vector<std::string> batch{std::string(buf.data(), len)};
      while (batch.size() < 500 &&
             MQGet(server->console, buf.data(), static_cast<u16>(buf.size() - 1), MQ_NO_WAIT, 0,
                   &len) == NOERROR) {
        batch.emplace_back(buf.data(), len);
      }
      for (const auto& line : batch) print_line(*server, line);
      {
        std::lock_guard<std::mutex> guard(server->out_mutex);
        keep_lines(*server, batch, false);
      }
      // Lines that come meanwhile wait in the queue and are taken together.
      std::this_thread::sleep_for(std::chrono::milliseconds(CONSOLE_READ_PAUSE_MS));
    } else if (s == ERR_MQ_NOTHING) {
      // A quiet console: what waits goes out once it is due.
      std::lock_guard<std::mutex> guard(server->out_mutex);
      keep_lines(*server, {}, false);
    } else {
      // In the quit state the queue still drains; then wait for the stop flag.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

void drain_console(Server& server) {
  std::vector<char> buf(CONSOLE_MAX_TEXT + 1);
  u16 len = 0;
  while (MQGet(server.console, buf.data(), static_cast<u16>(buf.size() - 1), MQ_NO_WAIT, 0,
               &len) == NOERROR) {
    buf[len] = 0;
    say(server, buf.data());
  }
}

bool load_task(Server& server, const std::string& task, const std::vector<std::string>& args,
               int client) {
  pid_t pid = 0;
  std::string path;
  QSTATUS s = OSTaskProgramPath(task.c_str(), &path);
  if (s == NOERROR) s = OSStartTask(task.c_str(), args, &pid);
  if (s != NOERROR) {
    say(server, "Cannot load task " + task + ": " + status_text(s) +
                    (path.empty() ? std::string() : " (" + path + ")"), client);
    return false;
  }
  server.tasks.push_back({task, pid});
  say(server, "Task " + task + " started (pid " + std::to_string(pid) + ")", client);
  return true;
}

void reap_tasks(Server& server) {
  bool ended = false;
  for (auto it = server.tasks.begin(); it != server.tasks.end();) {
    ProcessExit exit{};
    if (OSProcessWait(it->pid, false, &exit) == NOERROR && exit.ended) {
      std::string how = exit.signal != 0 ? "was killed by signal " + std::to_string(exit.signal)
                                         : "ended with exit code " + std::to_string(exit.exit_code);
      say(server, "Task " + it->name + " (pid " + std::to_string(it->pid) + ") " + how);
      it = server.tasks.erase(it);
      ended = true;
    } else {
      ++it;
    }
  }
  if (ended) ArenaReclaimDead();
}

void show_tasks(Server& server, int client) {
  std::ostringstream out;
  out << "Server " << server.server_name << " on " << server.dir << "\n";
  if (server.tasks.empty()) out << "  no tasks loaded\n";
  for (const auto& t : server.tasks) out << "  " << t.name << "  pid " << t.pid << "\n";
  std::vector<std::pair<std::string, std::string>> lines;
  StatusLineList(&lines);
  std::size_t width = 8;
  for (const auto& [name, text] : lines) width = name.size() > width ? name.size() : width;
  for (const auto& [name, text] : lines) {
    out << "  " << name << std::string(width - name.size() + 2, ' ') << text << "\n";
  }
  std::string text = out.str();
  if (!text.empty() && text.back() == '\n') text.pop_back();
  say(server, text, client);
}

void show_stat(Server& server, const std::string& facility, int client) {
  std::vector<std::pair<std::string, long long>> stats;
  StatList(facility.c_str(), &stats);
  std::ostringstream out;
  if (stats.empty()) out << "No statistics" << (facility.empty() ? "" : " for " + facility);
  for (const auto& [name, value] : stats) out << "  " << name << " = " << value << "\n";
  std::string text = out.str();
  if (!text.empty() && text.back() == '\n') text.pop_back();
  say(server, text, client);
}

// Runs one console line; returns true when the server is to stop. `failed` (may be null) is
// set when the command was not understood or could not be done.
bool run_command(Server& server, const std::string& line, int client, bool* failed = nullptr) {
  bool ignored = false;
  bool& bad = failed != nullptr ? *failed : ignored;
  bad = false;
  ServerCommand cmd = ParseCommand(line);
  switch (cmd.kind) {
    case ServerCommand::Kind::Empty:
      return false;
    case ServerCommand::Kind::Load:
      bad = !load_task(server, cmd.task, cmd.args, client);
      return false;
    case ServerCommand::Kind::Tell: {
      QSTATUS s = TellTask(cmd.task, cmd.text);
      bad = s != NOERROR;
      if (s == ERR_MQ_NOT_FOUND || s == ERR_MQ_BAD_NAME) {
        say(server, "Task " + cmd.task + " is not running", client);
      } else if (s != NOERROR) {
        say(server, "Cannot tell " + cmd.task + ": " + status_text(s), client);
      }
      return false;
    }
    case ServerCommand::Kind::ShowTasks:
      show_tasks(server, client);
      return false;
    case ServerCommand::Kind::ShowStat:
      show_stat(server, cmd.text, client);
      return false;
    case ServerCommand::Kind::Help:
      say(server, HelpText(), client);
      return false;
    case ServerCommand::Kind::Quit:
      return true;
    case ServerCommand::Kind::Unknown:
      bad = true;
      say(server, "Unknown command: " + cmd.text + " (type help)", client);
      return false;
  }
  return false;
}

// Ends a control client's reply with its exit code and closes it.
void finish_client(ControlClient& c) {
  std::string trailer = ControlTrailer(c.exit_code);
  (void)!send(c.fd, trailer.data(), trailer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  close(c.fd);
  c.fd = -1;
}

void accept_clients(Server& server) {
  for (;;) {
    int fd = ControlAccept(server.listen_fd);
    if (fd < 0) return;
    std::lock_guard<std::mutex> guard(server.out_mutex);
    if (server.clients.size() >= kControlMaxClients) {
      close(fd);
      continue;
    }
    ControlClient c;
    c.fd = fd;
    c.read_by = std::chrono::steady_clock::now() + kControlReadTime;
    server.clients.push_back(std::move(c));
  }
}

// Takes what client `fd` sent; when its line is complete, runs it. Returns true when the
// line asked the server to stop: the client is then answered once the server is down.
bool serve_client(Server& server, int fd, int* quit_client) {
  std::string line;
  {
    std::lock_guard<std::mutex> guard(server.out_mutex);
    auto it = std::find_if(server.clients.begin(), server.clients.end(),
                           [fd](const ControlClient& c) { return c.fd == fd; });
    if (it == server.clients.end() || it->ran) return false;
    char buf[512];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) it->input.append(buf, static_cast<std::size_t>(n));
    std::size_t nl = it->input.find('\n');
    bool ended = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
    if (nl == std::string::npos && !ended) {
      if (it->input.size() > kControlMaxLine) it->close_by = std::chrono::steady_clock::now();
      return false;
    }
    if (nl == std::string::npos && it->input.empty()) {
      it->close_by = std::chrono::steady_clock::now();
      return false;
    }
    line = it->input.substr(0, nl);
    it->input.clear();
    it->ran = true;
  }
  bool failed = false;
  const bool quit = run_command(server, line, fd, &failed);
  std::lock_guard<std::mutex> guard(server.out_mutex);
  auto it = std::find_if(server.clients.begin(), server.clients.end(),
                         [fd](const ControlClient& c) { return c.fd == fd; });
  if (it == server.clients.end()) return quit;
  const auto now = std::chrono::steady_clock::now();
  it->exit_code = failed ? 1 : 0;
  if (quit) {
    *quit_client = fd;
    server.clients.erase(it);
    return true;
  }
  // Only a tell is answered later, by the task, on the console.
  const bool told = !failed && ParseCommand(line).kind == ServerCommand::Kind::Tell;
  it->listening = told;
  it->quiet_by = now + kControlQuietTime;
  it->close_by = told ? now + kControlListenTime : now;
  return false;
}

// Closes the clients that are done: answered and quiet, past their time, or silent too long.
void close_clients(Server& server) {
  std::lock_guard<std::mutex> guard(server.out_mutex);
  const auto now = std::chrono::steady_clock::now();
  for (auto it = server.clients.begin(); it != server.clients.end();) {
    const bool closing = it->close_by != std::chrono::steady_clock::time_point{} &&
                         now >= it->close_by;
    bool done = closing || (it->ran ? now >= it->quiet_by : now >= it->read_by);
    if (done) {
      finish_client(*it);
      it = server.clients.erase(it);
    } else {
      ++it;
    }
  }
}

void stop_everything(Server& server) {
  say(server, "Server shutting down");
  MQSetQuitState(TRUE);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kShutdownSeconds);
  while (!server.tasks.empty() && std::chrono::steady_clock::now() < deadline) {
    reap_tasks(server);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (const auto& t : server.tasks) {
    say(server, "Task " + t.name + " did not stop in time; killing it");
    kill(t.pid, SIGKILL);
    ProcessExit exit{};
    OSProcessWait(t.pid, true, &exit);
  }
  server.tasks.clear();
  // Whatever the tasks started and left running goes too.
  std::vector<int> left;
  ArenaListProcesses(&left);
  for (int pid : left) kill(pid, SIGKILL);
  server.stop_console = true;
}

bool take_instance_lock(Server& server, std::string* error) {
  std::string path = server.dir + "/qserver.lock";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    char pid[32] = {};
    (void)!read(fd, pid, sizeof pid - 1);
    *error = "a server is already running on " + server.dir +
             (pid[0] != 0 ? " (pid " + std::string(pid) + ")" : std::string());
    close(fd);
    return false;
  }
  (void)!ftruncate(fd, 0);
  std::string pid = std::to_string(getpid());
  (void)!pwrite(fd, pid.data(), pid.size(), 0);
  server.lock_fd = fd;
  return true;
}

bool start(Server& server, std::string* error) {
  struct stat st{};
  if (stat(server.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = "data directory " + server.dir + " does not exist";
    return false;
  }
  if (access(server.dir.c_str(), W_OK) != 0) {
    *error = "data directory " + server.dir + " is not writable";
    return false;
  }
  if (!take_instance_lock(server, error)) return false;

  std::string ini = QuillonIniPath(server.dir);
  int bad_line = 0;
  QSTATUS s = EnvInit(ini.c_str(), &bad_line);
  if (s == ERR_INI_MISSING) {
    *error = ini + " not found (make the directory with: qserver --setup DIR)";
    return false;
  }
  if (s == ERR_INI_MALFORMED) {
    *error = ini + " line " + std::to_string(bad_line) + " is not Name=Value";
    return false;
  }
  char value[256];
  if (!EnvGetString("ServerName", value, sizeof value)) {
    *error = ini + " has no ServerName";
    return false;
  }
  server.server_name = value;
  long mb = EnvGetNumber("SharedMemoryMB");
  if (mb == 0) mb = ARENA_DEFAULT_MB;
  if (mb < static_cast<long>(ARENA_MIN_MB) || mb > static_cast<long>(ARENA_MAX_MB)) {
    *error = "SharedMemoryMB=" + std::to_string(mb) + " is out of range (" +
             std::to_string(ARENA_MIN_MB) + " to " + std::to_string(ARENA_MAX_MB) + ")";
    return false;
  }
  s = ArenaCreate(server.dir.c_str(), static_cast<u32>(mb));
  if (s != NOERROR) {
    *error = "cannot create the shared memory of " + server.dir + ": " + status_text(s);
    return false;
  }
  s = MQCreate(CONSOLE_QUEUE_NAME, 8192, 0);
  if (s == NOERROR) s = MQOpen(CONSOLE_QUEUE_NAME, MQ_OPEN_OPTIONS, &server.console);
  if (s != NOERROR) {
    *error = "cannot create the console queue: " + status_text(s);
    return false;
  }
  s = MQCreate(EVENT_QUEUE_NAME, 8192, 0);
  if (s == NOERROR) s = MQOpen(EVENT_QUEUE_NAME, MQ_OPEN_OPTIONS, &server.events);
  if (s != NOERROR) {
    *error = "cannot create the event queue: " + status_text(s);
    return false;
  }
  server.listen_fd = ControlListen(server.dir, error);
  if (server.listen_fd < 0) return false;
  s = LogDbEnsure(server.dir);
  if (s != NOERROR) {
    *error = "cannot create log.qdb: " + status_text(s);
    return false;
  }
  server.log_writer.datadir = server.dir;
  setenv(QUILLON_DATA_VAR, server.dir.c_str(), 1);
  setenv(QUILLON_INI_VAR, ini.c_str(), 1);
  return true;
}

void shut(Server& server) {
  if (server.listen_fd >= 0) {
    close(server.listen_fd);
    unlink(ControlSocketPath(server.dir).c_str());
  }
  {
    std::lock_guard<std::mutex> guard(server.out_mutex);
    LogDbCloseWriter(&server.log_writer);
  }
  QDBTerm();
  ArenaDestroy();
  EnvTerm();
  if (server.lock_fd >= 0) {
    unlink((server.dir + "/qserver.lock").c_str());
    close(server.lock_fd);
  }
}

std::vector<std::string> split_tasks(const std::string& list) {
  std::vector<std::string> tasks;
  std::string cur;
  for (char c : list + ",") {
    if (c == ',') {
      while (!cur.empty() && cur.back() == ' ') cur.pop_back();
      std::size_t b = cur.find_first_not_of(' ');
      if (b != std::string::npos) tasks.push_back(cur.substr(b));
      cur.clear();
    } else {
      cur += c;
    }
  }
  return tasks;
}

}  // namespace

int RunServer(const std::string& dir_arg) {
  Server server;
  char real[PATH_MAX];
  server.dir = realpath(dir_arg.c_str(), real) != nullptr ? real : dir_arg;
  std::string error;
  if (!start(server, &error)) {
    std::fprintf(stderr, "qserver: %s\n", error.c_str());
    shut(server);
    return 1;
  }

  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::fprintf(stderr, "qserver: pipe: %s\n", std::strerror(errno));
    shut(server);
    return 1;
  }
  signal_pipe_write() = pipefd[1];
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::thread reader(console_reader, &server);
  say(server, "Server " + server.server_name + " started on " + server.dir);
  char tasks[256];
  if (EnvGetString("ServerTasks", tasks, sizeof tasks)) {
    for (const auto& t : split_tasks(tasks)) load_task(server, t, {}, -1);
  }

  bool stdin_open = true;
  std::string input;
  int quit_client = -1;
  auto last_reclaim = std::chrono::steady_clock::now();
  while (!server.quitting) {
    std::vector<pollfd> fds = {{pipefd[0], POLLIN, 0}, {server.listen_fd, POLLIN, 0},
                               {stdin_open ? 0 : -1, POLLIN, 0}};
    {
      std::lock_guard<std::mutex> guard(server.out_mutex);
      for (const ControlClient& c : server.clients) {
        if (!c.ran) fds.push_back({c.fd, POLLIN, 0});
      }
    }
    int n = poll(fds.data(), fds.size(), 100);
    if (n > 0 && (fds[0].revents & POLLIN) != 0) {
      server.quitting = true;
      break;
    }
    if (n > 0 && (fds[1].revents & POLLIN) != 0) accept_clients(server);
    for (std::size_t i = 3; n > 0 && i < fds.size() && !server.quitting; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
          serve_client(server, fds[i].fd, &quit_client)) {
        server.quitting = true;
      }
    }
    close_clients(server);
    if (server.quitting) break;
    if (stdin_open && n > 0 && (fds[2].revents & (POLLIN | POLLHUP)) != 0) {
      char buf[1024];
      ssize_t got = read(0, buf, sizeof buf);
      if (got <= 0) {
        stdin_open = false;  // a server without a terminal keeps running
      } else {
        input.append(buf, static_cast<size_t>(got));
        std::size_t nl;
        while ((nl = input.find('\n')) != std::string::npos && !server.quitting) {
          std::string line = input.substr(0, nl);
          input.erase(0, nl + 1);
          if (run_command(server, line, -1)) server.quitting = true;
        }
      }
    }
    reap_tasks(server);
    auto now = std::chrono::steady_clock::now();
    if (now - last_reclaim > std::chrono::seconds(2)) {
      ArenaReclaimDead();
      last_reclaim = now;
    }
  }

  stop_everything(server);
  reader.join();
  drain_console(server);
  say(server, "Server " + server.server_name + " stopped");
  {
    std::lock_guard<std::mutex> guard(server.out_mutex);
    for (ControlClient& c : server.clients) finish_client(c);
    server.clients.clear();
  }
  shut(server);
  if (quit_client >= 0) {
    (void)!write(quit_client, "Server stopped\n", 15);
    ControlClient done;
    done.fd = quit_client;
    finish_client(done);
  }
  close(pipefd[0]);
  close(pipefd[1]);
  signal_pipe_write() = -1;
  return 0;
}
