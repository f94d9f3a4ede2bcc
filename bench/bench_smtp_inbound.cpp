// Messages accepted per second over SMTP: kestrel's inbound side (indispatch and its inworker
// processes, every message safe-stored in smtpibwq.qdb before its "250") against a private
// Postfix instance on the same machine (smtpd, cleanup and its queue with their default
// durability), with the machine's synced writes per second beside them. Figures only: the
// program always ends with 0 once it could print something.
//
// Run it from the build directory, as root (Postfix runs its daemons as the user postfix):
//   build/bin/bench_smtp_inbound [--messages N] [--sizes 4096,65536] [--clients 1,10,50]
//                                [--client helo|ehlo|both] [--pool cold|grown|both]
//                                [--rounds R] [--limit SECONDS] [--keep DIR]
// Needs: smtp-source and postfix (Debian package postfix, installed with "No configuration"),
// and nindispatch, ninworker, nkestrel and qserver built beside this program.
//
// What runs:
// - kestrel: a data directory made by `qserver --setup` under /tmp, the listener on a free
//   loopback port, SMTPMaxInbTasks set to the largest client count (and KESTREL_MAX_TASKS to
//   leave a task slot for each), and only indispatch
//   started ("load kestrel start inbound transport"): the messages stay in smtpibwq.qdb.
// - Postfix: its own configuration, queue and data directories under /tmp, smtpd on another
//   loopback port; every message is put on hold (smtpd_data_restrictions static:HOLD), so that
//   it is accepted, written and synced by cleanup and then left in the queue, as kestrel leaves
//   its messages for the converter.
// - Clients, one message per session: "helo" is Postfix's smtp-source (one process for every
//   10 sessions: one process driving 50 sessions runs out of CPU before the servers do);
//   "ehlo" is this program's own client, one thread a session, EHLO and each reply read
//   before the next command, as real MTAs send.
// - Pools: "cold" restarts kestrel's inbound transport (and reloads Postfix, whose idle smtpd
//   processes end) before every run, so that each run meets a pool that has to grow; "grown"
//   runs after a warm-up at the largest client count, 20 messages a client.
// - For each size, client and pool, R rounds (default 1) per client count of one run each of
//   N messages (default 20,000: long enough that the WAL's checkpoints and the database's
//   growth are inside it), kestrel and Postfix in turn. The disk this machine shares with
//   others varies by a third from minute to minute, so with more rounds the figures printed
//   are the medians of the rounds, the ratio the median of the rounds' ratios (each of a
//   kestrel and a Postfix run close in time), with its lowest and highest, and the KB each
//   server had written to the disk and the disk cache flushes (syncs that reached the device)
//   per message. The rate is the messages found stored afterwards divided by the run time of
//   the clients; a run is ended after --limit seconds (default 300) and rated by what it stored
//   until then. --keep leaves the data directories, logs and queues in DIR for a look.
// - The synced-write probe appends 4 KB blocks with fdatasync to files in the same /tmp,
//   with 1 and with 8 writers, for 2 s each.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_mta.h"
#include "platform/db/db.h"
#include "tests/helpers/directory.h"
#include "tests/helpers/netns.h"
#include "tests/helpers/peer.h"

namespace {

constexpr long kWarmUpPerClient = 20;

namespace fs = std::filesystem;

bool on_path(const char* program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Synced 4 KB appends per second, each writer on a file of its own.
double synced_writes(const std::string& dir, int writers, double seconds) {
  std::atomic<long> total{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      const std::string path = dir + "/fsync-probe-" + std::to_string(w);
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0) return;
      const std::string block(4096, 'f');
      long n = 0;
      const auto start = BenchClock::now();
      while (BenchSecondsSince(start) < seconds) {
        if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
        if (fdatasync(fd) != 0) break;
        ++n;
      }
      close(fd);
      unlink(path.c_str());
      total += n;
    });
  }
  for (auto& t : threads) t.join();
  return static_cast<double>(total.load()) / seconds;
}

// --- kestrel
// ------------------------------------------------------------------------------

struct Kestrel {
  std::string bin;
  std::string data;
  std::string console;  // the server's console output
  int port = 0;
  pid_t server = 0;
};

bool set_handlers(const std::string& data, int handlers) {
  const bool ok = UpdateServerRecord(data, [handlers](QDBNote note) {
    const double n = handlers;
    return QDBItemSetNumber(note, "SMTPMaxInbTasks", &n) == NOERROR;
  });
  QDBTerm();
  return ok;
}

// Notes in the inbound queue; -1 when it cannot be read.
long kestrel_stored(const Kestrel& k) {
  QDBDatabase db = QDB_NONE;
  if (QDBDbOpen((k.data + "/smtpibwq.qdb").c_str(), &db) != NOERROR) return -1;
  long n = 0;
  QDBDbScanSummary(
      db, QDB_CLASS_DOCUMENT,
      [](void* ctx, const QDBSummary*) -> QSTATUS {
        ++*static_cast<long*>(ctx);
        return NOERROR;
      },
      &n);
  QDBDbClose(db);
  return n;
}

void kestrel_control(const Kestrel& k, const std::string& line) {
  BenchRun({k.bin + "/qserver", k.data, "-c", line}, "");
}

bool kestrel_start(Kestrel& k, const std::string& root, int handlers, std::string* why) {
  k.data = root + "/kestrel";
  k.console = root + "/kestrel-console.log";
  k.port = FreeLoopbackPort();
  if (BenchRun({k.bin + "/qserver", "--setup", k.data}, k.console) != 0) {
    *why = "qserver --setup failed (see " + k.console + ")";
    return false;
  }
  SetIniValue(k.data, "KESTREL_IPPORT", std::to_string(k.port));
  SetIniValue(k.data, "KESTREL_IPADDR", "127.0.0.1");
  // smtp-source sends from loopback to domains this server does not serve.
  SetIniValue(k.data, "KESTREL_RELAY_NETWORKS", "127.0.0.0/8");
  SetIniValue(k.data, "ServerTasks", "");
  // Task slots for the controller, indispatch and every handler (22 by
  // default).
  SetIniValue(k.data, "KESTREL_MAX_TASKS", std::to_string(handlers + 8));
  // Every client of the benchmark comes from 127.0.0.1.
  SetIniValue(k.data, "KESTREL_MAX_CLIENT_SESSIONS", std::to_string(handlers));
  if (!set_handlers(k.data, handlers)) {
    *why = "cannot set SMTPMaxInbTasks in names.qdb";
    return false;
  }
  k.server = SpawnToLog({k.bin + "/qserver", k.data}, k.console);
  if (k.server == 0 ||
      !Eventually([&] { return BenchReadFile(k.console).find("started on") != std::string::npos; },
                  30000)) {
    *why = "qserver did not start (see " + k.console + ")";
    return false;
  }
  kestrel_control(k, "load kestrel start inbound transport");
  if (!Eventually([&] { return TcpListening("127.0.0.1", k.port); }, 60000)) {
    *why = "indispatch does not listen (see " + k.console + ")";
    return false;
  }
  return true;
}

void kestrel_stop(Kestrel& k) {
  if (k.server == 0) return;
  kestrel_control(k, "tell kestrel quit");
  const auto shut = [&] {
    return BenchReadFile(k.console).find("KESTREL: Shutdown complete") != std::string::npos;
  };
  Eventually(shut, 30000);
  kestrel_control(k, "quit");
  int status = 0;
  if (!Eventually([&] { return waitpid(k.server, &status, WNOHANG) != 0; }, 30000)) {
    kill(k.server, SIGKILL);
    waitpid(k.server, &status, 0);
  }
  k.server = 0;
}

// --- Postfix
// ------------------------------------------------------------------------------

bool postfix_start(BenchPostfix& p, const std::string& root, std::string* why) {
  return BenchPostfixStart(p, root, FreeLoopbackPort(),
                           "relay_domains = kestrel.test\nsmtp_dns_support_level = disabled\n",
                           why);
}

long postfix_stored(const BenchPostfix& p) {
  long n = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(p.dir + "/queue/hold", ec)) {
    n += e.is_regular_file() ? 1 : 0;
  }
  return n;
}

// --- runs
// ---------------------------------------------------------------------------------

// One smtp-source process keeps up to this many sessions: at 50 sessions one
// process uses a whole CPU and would measure itself, not the server.
constexpr int kSessionsPerSource = 10;

// What the disk that holds a directory has done so far, from /proc/diskstats.
struct DiskCounts {
  double kb_written = -1;  // negative: the directory is on no disk listed there (tmpfs)
  double flushes = 0;      // cache flushes, one for each sync that reached the device
};

DiskCounts disk_counts(const std::string& dir) {
  DiskCounts counts;
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return counts;
  std::ifstream in("/proc/diskstats");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    unsigned dev_major = 0;
    unsigned dev_minor = 0;
    std::string name;
    double v[16] = {};
    fields >> dev_major >> dev_minor >> name;
    int got = 0;
    while (got < 16 && fields >> v[got]) ++got;
    if (got < 7 || dev_major != major(st.st_dev) || dev_minor != minor(st.st_dev)) continue;
    // The seventh counter is the sectors written, of 512 bytes; the sixteenth
    // the flushes (kernels since 5.5).
    counts.kb_written = v[6] / 2;
    counts.flushes = got == 16 ? v[15] : 0;
    return counts;
  }
  return counts;
}

struct Run {
  double rate = 0;  // messages stored per second, 0 when nothing was stored
  long stored = 0;
  bool cut = false;     // still going after the limit
  double disk_kb = -1;  // KB written to the disk per message stored (negative: unknown)
  double flushes = 0;   // disk cache flushes per message stored
};

// One run: the sessions spread over smtp-source processes of kSessionsPerSource
// sessions each, the messages shared out among them. A run still going after
// `limit` seconds is ended there (clients a server never answers keep it
// waiting).
enum class Client { Helo, Ehlo };

Run rate(Client kind, int port, int clients, long messages, long size,
         const std::function<long()>& stored, const std::string& log, const std::string& disk_dir,
         double limit) {
  const long before = stored();
  const DiskCounts disk_before = disk_counts(disk_dir);
  const auto start = BenchClock::now();
  const int sources =
      kind == Client::Ehlo ? 0 : (clients + kSessionsPerSource - 1) / kSessionsPerSource;
  if (kind == Client::Ehlo) BenchEhloSource(port, clients, messages, size, limit);
  std::vector<pid_t> running;
  for (int k = 0; k < sources; ++k) {
    const int sessions = clients / sources + (k < clients % sources ? 1 : 0);
    const long share = messages / sources + (k < messages % sources ? 1 : 0);
    const pid_t source =
        SpawnToLog({"smtp-source", "-s", std::to_string(sessions), "-m", std::to_string(share),
                    "-l", std::to_string(size), "-f", "bench@clients.test", "-t",
                    "user@kestrel.test", "127.0.0.1:" + std::to_string(port)},
                   log);
    if (source > 0) running.push_back(source);
  }
  // Polled finely: the run's end is the figure's denominator.
  while (!running.empty() && BenchSecondsSince(start) < limit) {
    int status = 0;
    std::erase_if(running, [&](pid_t pid) { return waitpid(pid, &status, WNOHANG) != 0; });
    if (!running.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Run run;
  run.cut = !running.empty() || BenchSecondsSince(start) >= limit;
  for (pid_t pid : running) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  const double elapsed = BenchSecondsSince(start);
  // The last replies are in; what they acknowledged is stored.
  run.stored = stored() - before;
  const DiskCounts disk_after = disk_counts(disk_dir);
  if (run.stored > 0) {
    run.rate = static_cast<double>(run.stored) / elapsed;
    if (disk_before.kb_written >= 0 && disk_after.kb_written >= 0) {
      const auto n = static_cast<double>(run.stored);
      run.disk_kb = (disk_after.kb_written - disk_before.kb_written) / n;
      run.flushes = (disk_after.flushes - disk_before.flushes) / n;
    }
  }
  return run;
}

// Restarts kestrel's inbound transport (every handler process ends) or has
// Postfix end its idle smtpd processes, so that the next run meets a pool that
// has to grow.
void kestrel_cool(const Kestrel& k) {
  kestrel_control(k, "tell kestrel stop inbound transport");
  Eventually([&] { return !TcpListening("127.0.0.1", k.port); }, 30000);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  kestrel_control(k, "tell kestrel start inbound transport");
  Eventually([&] { return TcpListening("127.0.0.1", k.port); }, 60000);
}

void postfix_cool(const BenchPostfix& p) {
  BenchRun({"postfix", "-c", p.conf, "reload"}, p.dir + "/postfix.log");
  std::this_thread::sleep_for(std::chrono::seconds(2));
}

// What a row of figures needs besides its own size, client, pool and client count.
struct Setup {
  const Kestrel* k = nullptr;  // nullptr: not measured
  const BenchPostfix* p = nullptr;
  std::function<long()> k_stored, p_stored;
  std::string log, root;
  long messages = 0;
  int rounds = 0;
  double limit = 0;
};

// The rounds of one row, kestrel and Postfix in turn, and the row of their medians.
void measure_row(const Setup& setup, long size, Client kind, bool cold, int clients) {
  const long messages = setup.messages;
  const double limit = setup.limit;
  const std::string& log = setup.log;
  const bool have_kestrel = setup.k != nullptr;
  const bool have_postfix = setup.p != nullptr;
  std::vector<double> k_rates, p_rates, ratios, k_disk, p_disk, k_flush, p_flush;
  std::string notes;
  for (int round = 0; round < setup.rounds; ++round) {
    Run kr;
    Run pr;
    if (have_kestrel) {
      if (cold) kestrel_cool(*setup.k);
      kr = rate(kind, setup.k->port, clients, messages, size, setup.k_stored, log, setup.root,
                limit);
    }
    if (have_postfix) {
      if (cold) postfix_cool(*setup.p);
      pr = rate(kind, setup.p->port, clients, messages, size, setup.p_stored, log, setup.root,
                limit);
    }
    k_rates.push_back(kr.rate);
    p_rates.push_back(pr.rate);
    if (kr.rate > 0 && pr.rate > 0) ratios.push_back(kr.rate / pr.rate);
    if (kr.disk_kb >= 0) k_disk.push_back(kr.disk_kb);
    if (pr.disk_kb >= 0) p_disk.push_back(pr.disk_kb);
    if (kr.disk_kb >= 0) k_flush.push_back(kr.flushes);
    if (pr.disk_kb >= 0) p_flush.push_back(pr.flushes);
    if ((have_kestrel && kr.stored != messages) || (have_postfix && pr.stored != messages)) {
      notes += "   (round " + std::to_string(round + 1) + " stored: kestrel " +
               std::to_string(kr.stored) + ", postfix " + std::to_string(pr.stored) + " of " +
               std::to_string(messages) + "; see " + log + ")";
    }
    if (kr.cut || pr.cut) {
      notes += "   (round " + std::to_string(round + 1) + " ended after " +
               std::to_string(static_cast<int>(limit)) + " s:" + (kr.cut ? " kestrel" : "") +
               (pr.cut ? " postfix" : "") + ")";
    }
  }
  char ratio[64] = "-";
  char low[32] = "";
  char high[32] = "";
  if (!ratios.empty()) {
    std::snprintf(ratio, sizeof ratio, "%.2f", BenchMedian(ratios));
    std::snprintf(low, sizeof low, "%.2f", *std::min_element(ratios.begin(), ratios.end()));
    std::snprintf(high, sizeof high, "%.2f", *std::max_element(ratios.begin(), ratios.end()));
  }
  char disk[64] = "-";
  char flushes[64] = "-";
  if (!k_disk.empty() || !p_disk.empty()) {
    std::snprintf(disk, sizeof disk, "%.0f, %.0f", BenchMedian(k_disk), BenchMedian(p_disk));
    std::snprintf(flushes, sizeof flushes, "%.2f, %.2f", BenchMedian(k_flush),
                  BenchMedian(p_flush));
  }
  std::printf("%6ld %5s %6s %8d %14.1f %14.1f %16s %8s %8s %12s %14s%s\n", size,
              kind == Client::Helo ? "helo" : "ehlo", cold ? "cold" : "grown", clients,
              BenchMedian(k_rates), BenchMedian(p_rates), ratio, low, high, disk, flushes,
              notes.c_str());
  std::fflush(stdout);
}

std::vector<long> number_list(const char* text) {
  std::vector<long> v;
  std::stringstream list(text);
  for (std::string c; std::getline(list, c, ',');) {
    if (std::atol(c.c_str()) > 0) v.push_back(std::atol(c.c_str()));
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  long messages = 20000;
  std::vector<long> sizes = {4096, 65536};
  std::vector<long> counts = {1, 10, 50};
  std::vector<Client> kinds = {Client::Helo, Client::Ehlo};
  std::vector<bool> cold_states = {true, false};
  std::string keep;
  double limit = 300;
  int rounds = 1;
  bool usage = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    const std::string v = has_value ? argv[i + 1] : "";
    if (a == "--messages" && has_value) {
      messages = std::atol(argv[++i]);
    } else if ((a == "--size" || a == "--sizes") && has_value) {
      sizes = number_list(argv[++i]);
    } else if (a == "--clients" && has_value) {
      counts = number_list(argv[++i]);
    } else if (a == "--client" && (v == "helo" || v == "ehlo" || v == "both")) {
      kinds = v == "helo"   ? std::vector<Client>{Client::Helo}
              : v == "ehlo" ? std::vector<Client>{Client::Ehlo}
                            : std::vector<Client>{Client::Helo, Client::Ehlo};
      ++i;
    } else if (a == "--pool" && (v == "cold" || v == "grown" || v == "both")) {
      cold_states = v == "cold"    ? std::vector<bool>{true}
                    : v == "grown" ? std::vector<bool>{false}
                                   : std::vector<bool>{true, false};
      ++i;
    } else if (a == "--rounds" && has_value) {
      rounds = std::atoi(argv[++i]);
    } else if (a == "--limit" && has_value) {
      limit = std::atof(argv[++i]);
    } else if (a == "--keep" && has_value) {
      keep = argv[++i];
    } else {
      usage = true;
    }
  }
  if (usage) {
    std::fprintf(stderr,
                 "usage: bench_smtp_inbound [--messages N] [--sizes 4096,65536] "
                 "[--clients 1,10,50] [--client helo|ehlo|both] [--pool "
                 "cold|grown|both] "
                 "[--rounds R] [--limit SECONDS] [--keep DIR]\n");
    return 2;
  }
  if (counts.empty() || sizes.empty() || messages <= 0 || limit <= 0 || rounds <= 0) {
    std::fprintf(stderr, "bench_smtp_inbound: nothing to measure\n");
    return 2;
  }
  long most = 0;
  for (long c : counts) most = std::max(most, c);

  std::string root = keep;
  if (root.empty()) {
    char tmpl[] = "/tmp/kestrel-bench-smtp-XXXXXX";
    root = mkdtemp(tmpl) != nullptr ? tmpl : "";
  } else {
    std::error_code ec;
    fs::create_directories(root, ec);
    root = fs::absolute(root, ec).string();  // Postfix takes only absolute directories
  }
  if (root.empty()) {
    std::fprintf(stderr, "bench_smtp_inbound: no scratch directory\n");
    return 0;
  }
  chmod(root.c_str(), 0755);  // the postfix user walks into its queue below it

  std::printf(
      "synced 4 KB writes per second in %s: %.0f (1 writer), %.0f (8 "
      "writers)\n",
      root.c_str(), synced_writes(root, 1, 2.0), synced_writes(root, 8, 2.0));
  std::printf("%ld messages per run, one message per session, %d rounds\n", messages, rounds);
  if (!on_path("smtp-source")) {
    std::printf(
        "smtp-source is not installed (Debian package postfix): "
        "nothing measured\n");
    return 0;
  }

  Kestrel k;
  k.bin = BenchProgramDir();
  BenchPostfix p;
  std::string why;
  const bool have_kestrel = kestrel_start(k, root, static_cast<int>(most), &why);
  if (!have_kestrel) std::printf("kestrel not measured: %s\n", why.c_str());
  bool have_postfix = geteuid() == 0 && on_path("postfix");
  if (!have_postfix) {
    std::printf("postfix not measured: it needs root and the postfix program\n");
  } else if (!(have_postfix = postfix_start(p, root, &why))) {
    std::printf("postfix not measured: %s\n", why.c_str());
  }
  const std::string log = root + "/smtp-source.log";
  const auto k_stored = [&] { return kestrel_stored(k); };
  const auto p_stored = [&] { return postfix_stored(p); };

  Setup setup;
  setup.k = have_kestrel ? &k : nullptr;
  setup.p = have_postfix ? &p : nullptr;
  setup.k_stored = k_stored;
  setup.p_stored = p_stored;
  setup.log = log;
  setup.root = root;
  setup.messages = messages;
  setup.rounds = rounds;
  setup.limit = limit;
  std::printf("%6s %5s %6s %8s %14s %14s %16s %8s %8s %12s %14s\n", "size", "client", "pool",
              "clients", "kestrel msg/s", "postfix msg/s", "kestrel/postfix", "(lowest", "highest)",
              "KB/msg k, p", "flushes/msg");
  for (long size : sizes) {
    for (Client kind : kinds) {
      for (bool cold : cold_states) {
        // A grown pool: a warm-up at the largest client count has started every
        // process.
        if (!cold) {
          const long warm_up = most * kWarmUpPerClient;
          if (have_kestrel)
            rate(Client::Helo, k.port, static_cast<int>(most), warm_up, size, k_stored, log, root,
                 limit);
          if (have_postfix)
            rate(Client::Helo, p.port, static_cast<int>(most), warm_up, size, p_stored, log, root,
                 limit);
        }
        for (long clients : counts) {
          measure_row(setup, size, kind, cold, static_cast<int>(clients));
        }
      }
    }
  }

  kestrel_stop(k);
  BenchPostfixStop(p);
  QDBTerm();
  if (keep.empty()) {
    std::error_code ec;
    fs::remove_all(root, ec);
  } else {
    std::printf("kept: %s\n", root.c_str());
  }
  return 0;
}
