// Messages delivered per second from the outbound queue: kestrel (outdispatch and its
// outworker processes, from smtpobwq.qdb to the MX of each message's domain) against a private
// Postfix instance delivering the same number of held messages from its own queue (postsuper
// -H ALL, then until its queue is empty), both to the same smtp-sink, both inside a network
// namespace of their own with dnsmasq answering the MX records. Figures only: the program
// always ends with 0 once it could print something.
//
// Run it from the build directory, as root (namespaces, port 25, Postfix's daemons):
//   build/bin/bench_smtp_outbound [--messages N] [--size BYTES] [--rounds R] [--limit SECONDS]
// Needs: dnsmasq, smtp-sink, smtp-source and postfix (Debian packages dnsmasq-base, postfix),
// and noutdispatch, noutworker, nkestrel and qserver built beside this program.
//
// What runs, for one domain and for 20 domains, each with SMTPMaxOutbTasks 1 and 10:
// - kestrel: a fresh data directory per run, N messages (default 2000) of BYTES bytes (default
//   10 KB) put into smtpobwq.qdb (shared out over the domains), then the server started and
//   "load kestrel start outbound transport"; the rate is N over the time from that command
//   until every message has status 3.
// - Postfix: N messages taken in by its smtpd and put on hold, then `postsuper -H ALL` and
//   `postqueue -f` (released mail would otherwise wait for the next queue run); the rate is N
//   over the time until its queue is empty. Postfix keeps its default concurrency.
// - R rounds (default 1) alternate kestrel and Postfix; the medians and their ratio print.
// A run is ended after --limit seconds (default 600) and rated by what it delivered.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mta/wq/wqtypes.h"
#include "platform/arena/arena.h"
#include "platform/db/db.h"
#include "tests/helpers/directory.h"
#include "tests/helpers/netns.h"
#include "tests/helpers/peer.h"
#include "tools/wqput.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.empty() ? "/dev/null" : log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> copies(argv);
  std::vector<char*> args;
  for (auto& a : copies) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int run(const std::vector<std::string>& argv, const std::string& log) {
  const pid_t pid = spawn(argv, log);
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

std::string domain(int i) { return "d" + std::to_string(i) + ".test"; }

std::string program_dir() {
  char exe[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  return n <= 0 ? "." : fs::path(std::string(exe, static_cast<std::size_t>(n))).parent_path().string();
}

struct Run {
  double rate = 0;
  long delivered = 0;
  bool cut = false;
};

// --- kestrel ------------------------------------------------------------------------------

// Messages of the outbound queue with status 3 (the summary item), -1 when unreadable.
long kestrel_delivered(const std::string& data) {
  QDBDatabase db = QDB_NONE;
  if (QDBDbOpen((data + "/smtpobwq.qdb").c_str(), &db) != NOERROR) return -1;
  long n = 0;
  QDBDbScanSummary(
      db, QDB_CLASS_DOCUMENT,
      [](void* ctx, const QDBSummary* note) -> QSTATUS {
        const QDBSummaryItem* s = QDBSummaryFind(note, WQMsgStatus);
        double v = 0;
        if (s != nullptr && s->type == QDB_TYPE_NUMBER && s->length == sizeof v) {
          std::memcpy(&v, s->data, sizeof v);
          if (v == WQ_STATUS_OUTB_DELIVERED) ++*static_cast<long*>(ctx);
        }
        return NOERROR;
      },
      &n);
  QDBDbClose(db);
  QDBTerm();
  return n;
}

// The messages put with wqput's function, under a private arena of this process.
bool kestrel_fill(const std::string& root, const std::string& data, long messages, long size,
                  int domains, std::string* why) {
  const std::string arena = root + "/put-arena";
  fs::create_directories(arena);
  if (ArenaCreate(arena.c_str(), 64) != NOERROR) {
    *why = "no arena for putting the messages";
    return false;
  }
  std::string body = "Subject: bench\r\n\r\n";
  while (static_cast<long>(body.size()) < size) body += std::string(76, 'b') + "\r\n";
  const std::string file = root + "/bench.eml";
  std::ofstream(file, std::ios::binary) << body;
  bool ok = true;
  for (long i = 0; ok && i < messages; ++i) {
    WQPutRequest r;
    r.dir = data;
    r.from = "bench@origin.test";
    r.to = {"user" + std::to_string(i) + "@" + domain(static_cast<int>(i % domains))};
    r.file = file;
    WQPutResult result;
    ok = WQPutStore(r, &result, why) == WQPUT_EXIT_OK;
  }
  QDBTerm();
  ArenaDestroy();
  return ok;
}

Run kestrel_run(const std::string& root, long messages, long size, int domains, int handlers,
                double limit, std::string* why) {
  Run result;
  const std::string bin = program_dir();
  const std::string data = root + "/kestrel-" + std::to_string(domains) + "-" +
                           std::to_string(handlers);
  const std::string console = data + ".console";
  fs::remove_all(data);
  if (run({bin + "/qserver", "--setup", data}, console) != 0) {
    *why = "qserver --setup failed (see " + console + ")";
    return result;
  }
  fs::copy_file(bin + "/smtpwq.qdt", data + "/smtpwq.qdt");
  SetIniValue(data, "ServerTasks", "");
  SetIniValue(data, "KESTREL_MAX_TASKS", std::to_string(handlers + 8));
  const bool set = UpdateServerRecord(data, [handlers](QDBNote note) {
    const double n = handlers;
    return QDBItemSetNumber(note, "SMTPMaxOutbTasks", &n) == NOERROR;
  });
  QDBTerm();
  if (!set || !kestrel_fill(root, data, messages, size, domains, why)) {
    if (why->empty()) *why = "cannot set SMTPMaxOutbTasks";
    return result;
  }
  const pid_t server = spawn({bin + "/qserver", data}, console);
  if (server == 0 || !Eventually([&] { return read_file(console).find("started on") !=
                                               std::string::npos; }, 30000)) {
    *why = "qserver did not start (see " + console + ")";
    return result;
  }
  const auto start = Clock::now();
  run({bin + "/qserver", data, "-c", "load kestrel start outbound transport"}, "");
  long done = 0;
  while ((done = kestrel_delivered(data)) < messages && seconds_since(start) < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double elapsed = seconds_since(start);
  result.delivered = std::max(0L, done);
  result.cut = done < messages;
  result.rate = result.delivered > 0 ? static_cast<double>(result.delivered) / elapsed : 0;
  run({bin + "/qserver", data, "-c", "tell kestrel quit"}, "");
  Eventually([&] { return read_file(console).find("KESTREL: Shutdown complete") !=
                          std::string::npos; }, 30000);
  run({bin + "/qserver", data, "-c", "quit"}, "");
  int status = 0;
  if (!Eventually([&] { return waitpid(server, &status, WNOHANG) != 0; }, 30000)) {
    kill(server, SIGKILL);
    waitpid(server, &status, 0);
  }
  return result;
}

// --- Postfix ------------------------------------------------------------------------------

struct Postfix {
  std::string dir, conf;
  int port = 0;
  bool running = false;
};

std::string stock_services() {
  std::istringstream in(read_file("/etc/postfix/master.cf"));
  std::string line, out;
  bool keep = false;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == ' ' || line[0] == '\t') {
      if (keep) out += line + "\n";
      continue;
    }
    std::istringstream f(line);
    std::vector<std::string> w;
    for (std::string word; f >> word;) w.push_back(word);
    keep = w.size() >= 8 && w[1] != "inet" && w[7] != "pipe" && w[7] != "pickup";
    if (!keep) continue;
    w[4] = "n";
    std::string joined;
    for (const auto& x : w) joined += (joined.empty() ? "" : " ") + x;
    out += joined + "\n";
  }
  return out;
}

bool postfix_start(Postfix& p, const std::string& root, std::string* why) {
  p.dir = root + "/postfix";
  p.conf = p.dir + "/conf";
  p.port = 2525;
  fs::create_directories(p.conf);
  fs::create_directories(p.dir + "/queue");
  fs::create_directories(p.dir + "/data");
  std::string relay;
  for (int i = 0; i < 20; ++i) relay += (relay.empty() ? "" : ", ") + domain(i);
  std::ofstream(p.conf + "/main.cf")
      << "compatibility_level = 3.6\nqueue_directory = " << p.dir << "/queue\n"
      << "data_directory = " << p.dir << "/data\nmail_owner = postfix\nsetgid_group = postdrop\n"
      << "inet_interfaces = 127.0.0.1\ninet_protocols = ipv4\n"
      << "myhostname = postfix.bench.test\nmydestination =\nmynetworks = 127.0.0.0/8\n"
      << "relay_domains = " << relay << "\n"
      << "smtpd_relay_restrictions = permit_mynetworks, reject\n"
      << "smtpd_data_restrictions = check_client_access static:HOLD\n"
      << "alias_maps =\nalias_database =\nlocal_recipient_maps =\n"
      << "maillog_file = " << p.dir << "/maillog\nmaillog_file_prefixes = " << p.dir << "\n";
  std::ofstream(p.conf + "/master.cf")
      << "127.0.0.1:" << p.port << " inet n - n - - smtpd\n" << stock_services();
  const std::string log = p.dir + "/postfix.log";
  if (run({"chown", "postfix", p.dir + "/data"}, log) != 0 ||
      run({"postfix", "-c", p.conf, "set-permissions"}, log) != 0 ||
      run({"postfix", "-c", p.conf, "start"}, log) != 0) {
    *why = "postfix did not start (see " + log + " and " + p.dir + "/maillog)";
    return false;
  }
  p.running = true;
  if (!Eventually([&] { return TcpListening("127.0.0.1", p.port); }, 30000)) {
    *why = "postfix smtpd does not listen (see " + p.dir + "/maillog)";
    return false;
  }
  return true;
}

long postfix_files(const Postfix& p, const char* queue) {
  long n = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(p.dir + "/queue/" + queue, ec)) {
    n += e.is_regular_file() ? 1 : 0;
  }
  return n;
}

long postfix_queued(const Postfix& p) {
  long n = 0;
  for (const char* q : {"maildrop", "incoming", "active", "deferred", "hold"}) {
    n += postfix_files(p, q);
  }
  return n;
}

Run postfix_run(const Postfix& p, const std::string& root, long messages, long size, int domains,
                double limit) {
  Run result;
  const std::string log = root + "/smtp-source.log";
  std::vector<pid_t> sources;
  for (int d = 0; d < domains; ++d) {
    const long share = messages / domains + (d < messages % domains ? 1 : 0);
    sources.push_back(spawn({"smtp-source", "-s", "5", "-m", std::to_string(share), "-l",
                             std::to_string(size), "-f", "bench@origin.test", "-t",
                             "user@" + domain(d), "127.0.0.1:" + std::to_string(p.port)},
                            log));
  }
  for (pid_t pid : sources) waitpid(pid, nullptr, 0);
  Eventually([&] { return postfix_files(p, "hold") >= messages; }, 120000);
  const long held = postfix_files(p, "hold");
  const auto start = Clock::now();
  run({"postsuper", "-c", p.conf, "-H", "ALL"}, p.dir + "/postfix.log");
  // Released mail waits in the deferred queue for the next queue run: ask for it now.
  run({"postqueue", "-c", p.conf, "-f"}, p.dir + "/postfix.log");
  while (postfix_queued(p) > 0 && seconds_since(start) < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double elapsed = seconds_since(start);
  const long left = postfix_queued(p);
  result.delivered = held - left;
  result.cut = left > 0;
  result.rate = result.delivered > 0 ? static_cast<double>(result.delivered) / elapsed : 0;
  if (left > 0) run({"postsuper", "-c", p.conf, "-d", "ALL"}, p.dir + "/postfix.log");
  return result;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  long messages = 2000;
  long size = 10240;
  int rounds = 1;
  double limit = 600;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--messages" && has_value) {
      messages = std::atol(argv[++i]);
    } else if (a == "--size" && has_value) {
      size = std::atol(argv[++i]);
    } else if (a == "--rounds" && has_value) {
      rounds = std::atoi(argv[++i]);
    } else if (a == "--limit" && has_value) {
      limit = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: bench_smtp_outbound [--messages N] [--size BYTES] [--rounds R] "
                   "[--limit SECONDS]\n");
      return 2;
    }
  }
  if (messages <= 0 || size <= 0 || rounds <= 0 || limit <= 0) {
    std::fprintf(stderr, "bench_smtp_outbound: nothing to measure\n");
    return 2;
  }
  const std::string unavailable = TestNetworkUnavailable();
  if (!unavailable.empty()) {
    std::printf("nothing measured: %s\n", unavailable.c_str());
    return 0;
  }
  TestNetwork net;
  std::string why;
  DnsRecords dns;
  for (int i = 0; i < 20; ++i) {
    dns.Mx(domain(i), "mx." + domain(i), 10).A("mx." + domain(i), "127.0.0.2");
  }
  if (!net.Enter(&why) || !net.StartDns(dns, &why)) {
    std::printf("nothing measured: %s\n", why.c_str());
    return 0;
  }
  // A sink without dumps: writing them would measure the disk.
  const pid_t sink = spawn({"smtp-sink", "-u", "nobody", "127.0.0.2:25", "1000"}, "");
  if (sink <= 0 || !Eventually([] { return TcpListening("127.0.0.2", 25); }, 10000)) {
    std::printf("nothing measured: smtp-sink did not start\n");
    return 0;
  }
  char tmpl[] = "/tmp/kestrel-bench-out-XXXXXX";
  const std::string root = mkdtemp(tmpl) != nullptr ? tmpl : "";
  if (root.empty()) return 0;
  chmod(root.c_str(), 0755);
  Postfix p;
  const bool have_postfix = postfix_start(p, root, &why);
  if (!have_postfix) std::printf("postfix not measured: %s\n", why.c_str());

  std::printf("%ld messages of %ld bytes per run, %d round(s), in a network namespace\n", messages,
              size, rounds);
  std::printf("%8s %9s %14s %14s %16s\n", "domains", "handlers", "kestrel msg/s", "postfix msg/s",
              "kestrel/postfix");
  for (int domains : {1, 20}) {
    for (int handlers : {1, 10}) {
      std::vector<double> k_rates, p_rates, ratios;
      std::string notes;
      for (int round = 0; round < rounds; ++round) {
        why.clear();
        const Run k = kestrel_run(root, messages, size, domains, handlers, limit, &why);
        if (!why.empty()) notes += "  (kestrel: " + why + ")";
        Run pr;
        if (have_postfix) pr = postfix_run(p, root, messages, size, domains, limit);
        k_rates.push_back(k.rate);
        p_rates.push_back(pr.rate);
        if (k.rate > 0 && pr.rate > 0) ratios.push_back(k.rate / pr.rate);
        if (k.cut || pr.cut) {
          notes += "  (round " + std::to_string(round + 1) + ": kestrel " +
                   std::to_string(k.delivered) + ", postfix " + std::to_string(pr.delivered) +
                   " delivered within the limit)";
        }
      }
      char ratio[32] = "-";
      if (!ratios.empty()) std::snprintf(ratio, sizeof ratio, "%.2f", median(ratios));
      std::printf("%8d %9d %14.1f %14.1f %16s%s\n", domains, handlers, median(k_rates),
                  median(p_rates), ratio, notes.c_str());
      std::fflush(stdout);
    }
  }
  if (have_postfix) run({"postfix", "-c", p.conf, "stop"}, p.dir + "/postfix.log");
  kill(sink, SIGTERM);
  waitpid(sink, nullptr, 0);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
