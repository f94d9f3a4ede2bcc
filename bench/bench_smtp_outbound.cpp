// Messages delivered per second from the outbound queue: kestrel (outdispatch and its
// outworker processes, from smtpobwq.qdb to the MX of each message's domain) against a private
// Postfix instance delivering the same number of held messages from its own queue (postsuper
// -H ALL, then until its queue is empty), both to the same smtp-sink, both inside a network
// namespace of their own with dnsmasq answering the MX records. Figures only: the program
// always ends with 0 once it could print something.
//
// Run it from the build directory, as root (namespaces, port 25, Postfix's daemons):
//   build/bin/bench_smtp_outbound [--messages N] [--size BYTES] [--rounds R] [--limit SECONDS]
//                                 [--only kestrel|postfix] [--domains D] [--handlers H] [--keep]
//                                 [--no-pipelining]
// --only, --domains and --handlers narrow the run to one side or one configuration (for
// profiling); --keep leaves the data directories and logs under /tmp and prints where.
// kestrel runs with KESTREL_SMTP_PIPELINING=1 (EHLO, and each envelope in one write to a peer
// that offers PIPELINING, as smtp-sink and Postfix's own client do); --no-pipelining runs it
// with the default, one command at a time after HELO.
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
#include <signal.h>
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
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_mta.h"
#include "mta/wq/wqtypes.h"
#include "platform/arena/arena.h"
#include "platform/db/db.h"
#include "tests/helpers/directory.h"
#include "tests/helpers/netns.h"
#include "tests/helpers/peer.h"
#include "tools/wqput.h"

namespace {

namespace fs = std::filesystem;

std::string domain(int i) { return "d" + std::to_string(i) + ".test"; }

bool g_pipelining = true;

struct Run {
  double rate = 0;
  long delivered = 0;
  bool cut = false;
};

// --- kestrel ------------------------------------------------------------------------------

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
  const std::string bin = BenchProgramDir();
  const std::string data = root + "/kestrel-" + std::to_string(domains) + "-" +
                           std::to_string(handlers);
  const std::string console = data + ".console";
  fs::remove_all(data);
  // A round after the first would otherwise find the last round's "started on" at once.
  fs::remove(console);
  fs::remove(console + ".load");
  if (BenchRun({bin + "/qserver", "--setup", data}, console) != 0) {
    *why = "qserver --setup failed (see " + console + ")";
    return result;
  }
  fs::copy_file(bin + "/smtpwq.qdt", data + "/smtpwq.qdt");
  SetIniValue(data, "ServerTasks", "");
  SetIniValue(data, "KESTREL_MAX_TASKS", std::to_string(handlers + 8));
  SetIniValue(data, "KESTREL_SMTP_PIPELINING", g_pipelining ? "1" : "0");
  const bool set = UpdateServerRecord(data, [handlers](QDBNote note) {
    const double n = handlers;
    return QDBItemSetNumber(note, "SMTPMaxOutbTasks", &n) == NOERROR;
  });
  QDBTerm();
  if (!set || !kestrel_fill(root, data, messages, size, domains, why)) {
    if (why->empty()) *why = "cannot set SMTPMaxOutbTasks";
    return result;
  }
  const pid_t server = SpawnToLog({bin + "/qserver", data}, console);
  if (server == 0 || !Eventually([&] { return BenchReadFile(console).find("started on") !=
                                               std::string::npos; }, 30000)) {
    *why = "qserver did not start (see " + console + ")";
    return result;
  }
  // A console line sent while the server still sets up its console can be lost: it is sent
  // again (and the clock started again) when the task has not started within 10 s.
  auto start = BenchClock::now();
  for (int attempt = 0; attempt < 3; ++attempt) {
    start = BenchClock::now();
    BenchRun({bin + "/qserver", data, "-c", "load kestrel start outbound transport"}, console + ".load");
    if (Eventually([&] { return BenchReadFile(console).find("Task kestrel started") !=
                                std::string::npos; }, 10000, 5)) {
      break;
    }
  }
  long done = 0;
  while ((done = BenchOutboundDelivered(data)) < messages && BenchSecondsSince(start) < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double elapsed = BenchSecondsSince(start);
  result.delivered = std::max(0L, done);
  result.cut = done < messages;
  result.rate = result.delivered > 0 ? static_cast<double>(result.delivered) / elapsed : 0;
  BenchRun({bin + "/qserver", data, "-c", "tell kestrel quit"}, "");
  Eventually([&] { return BenchReadFile(console).find("KESTREL: Shutdown complete") !=
                          std::string::npos; }, 30000);
  BenchRun({bin + "/qserver", data, "-c", "quit"}, "");
  int status = 0;
  if (!Eventually([&] { return waitpid(server, &status, WNOHANG) != 0; }, 30000)) {
    kill(server, SIGKILL);
    waitpid(server, &status, 0);
  }
  return result;
}

// --- Postfix ------------------------------------------------------------------------------

bool postfix_start(BenchPostfix& p, const std::string& root, std::string* why) {
  std::string relay;
  for (int i = 0; i < 20; ++i) relay += (relay.empty() ? "" : ", ") + domain(i);
  return BenchPostfixStart(p, root, 2525, "relay_domains = " + relay + "\n", why);
}

long postfix_files(const BenchPostfix& p, const char* queue) {
  long n = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(p.dir + "/queue/" + queue, ec)) {
    n += e.is_regular_file() ? 1 : 0;
  }
  return n;
}

long postfix_queued(const BenchPostfix& p) {
  long n = 0;
  for (const char* q : {"maildrop", "incoming", "active", "deferred", "hold"}) {
    n += postfix_files(p, q);
  }
  return n;
}

Run postfix_run(const BenchPostfix& p, const std::string& root, long messages, long size, int domains,
                double limit) {
  Run result;
  const std::string log = root + "/smtp-source.log";
  std::vector<pid_t> sources;
  for (int d = 0; d < domains; ++d) {
    const long share = messages / domains + (d < messages % domains ? 1 : 0);
    sources.push_back(SpawnToLog({"smtp-source", "-s", "5", "-m", std::to_string(share), "-l",
                             std::to_string(size), "-f", "bench@origin.test", "-t",
                             "user@" + domain(d), "127.0.0.1:" + std::to_string(p.port)},
                            log));
  }
  for (pid_t pid : sources) waitpid(pid, nullptr, 0);
  Eventually([&] { return postfix_files(p, "hold") >= messages; }, 120000);
  const long held = postfix_files(p, "hold");
  const auto start = BenchClock::now();
  BenchRun({"postsuper", "-c", p.conf, "-H", "ALL"}, p.dir + "/postfix.log");
  // Released mail waits in the deferred queue for the next queue run: ask for it now.
  BenchRun({"postqueue", "-c", p.conf, "-f"}, p.dir + "/postfix.log");
  while (postfix_queued(p) > 0 && BenchSecondsSince(start) < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double elapsed = BenchSecondsSince(start);
  const long left = postfix_queued(p);
  result.delivered = held - left;
  result.cut = left > 0;
  result.rate = result.delivered > 0 ? static_cast<double>(result.delivered) / elapsed : 0;
  if (left > 0) BenchRun({"postsuper", "-c", p.conf, "-d", "ALL"}, p.dir + "/postfix.log");
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  long messages = 2000;
  long size = 10240;
  int rounds = 1;
  double limit = 600;
  // Narrowing for profiling one configuration: --only kestrel|postfix, --domains, --handlers.
  std::string only;
  bool keep = false;  // --keep: the data directories and logs stay for a look afterwards
  std::vector<int> domain_counts = {1, 20};
  std::vector<int> handler_counts = {1, 10};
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
    } else if (a == "--keep") {
      keep = true;
    } else if (a == "--no-pipelining") {
      g_pipelining = false;
    } else if (a == "--only" && has_value) {
      only = argv[++i];
    } else if (a == "--domains" && has_value) {
      domain_counts = {std::atoi(argv[++i])};
    } else if (a == "--handlers" && has_value) {
      handler_counts = {std::atoi(argv[++i])};
    } else {
      std::fprintf(stderr,
                   "usage: bench_smtp_outbound [--messages N] [--size BYTES] [--rounds R] "
                   "[--limit SECONDS] [--only kestrel|postfix] [--domains D] [--handlers H] [--keep] "
                   "[--no-pipelining]\n");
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
  const pid_t sink = SpawnToLog({"smtp-sink", "-u", "nobody", "127.0.0.2:25", "1000"}, "");
  if (sink <= 0 || !Eventually([] { return TcpListening("127.0.0.2", 25); }, 10000)) {
    std::printf("nothing measured: smtp-sink did not start\n");
    return 0;
  }
  char tmpl[] = "/tmp/kestrel-bench-out-XXXXXX";
  const std::string root = mkdtemp(tmpl) != nullptr ? tmpl : "";
  if (root.empty()) return 0;
  chmod(root.c_str(), 0755);
  BenchPostfix p;
  const bool have_postfix = only != "kestrel" && postfix_start(p, root, &why);
  if (!have_postfix) std::printf("postfix not measured: %s\n", why.c_str());
  const bool have_kestrel = only != "postfix";

  std::printf("%ld messages of %ld bytes per run, %d round(s), in a network namespace\n", messages,
              size, rounds);
  std::printf("%8s %9s %14s %14s %16s\n", "domains", "handlers", "kestrel msg/s", "postfix msg/s",
              "kestrel/postfix");
  for (int domains : domain_counts) {
    for (int handlers : handler_counts) {
      std::vector<double> k_rates, p_rates, ratios;
      std::string notes;
      for (int round = 0; round < rounds; ++round) {
        why.clear();
        Run k;
        if (have_kestrel) k = kestrel_run(root, messages, size, domains, handlers, limit, &why);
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
      if (!ratios.empty()) std::snprintf(ratio, sizeof ratio, "%.2f", BenchMedian(ratios));
      std::printf("%8d %9d %14.1f %14.1f %16s%s\n", domains, handlers, BenchMedian(k_rates),
                  BenchMedian(p_rates), ratio, notes.c_str());
      std::fflush(stdout);
    }
  }
  if (have_postfix) BenchRun({"postfix", "-c", p.conf, "stop"}, p.dir + "/postfix.log");
  kill(sink, SIGTERM);
  waitpid(sink, nullptr, 0);
  std::error_code ec;
  if (keep) {
    std::printf("kept: %s\n", root.c_str());
  } else {
    fs::remove_all(root, ec);
  }
  return 0;
}
