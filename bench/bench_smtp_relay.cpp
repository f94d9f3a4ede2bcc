// Relayed mail end to end: messages delivered per second from an SMTP client to the relayed
// domain's mail exchanger, through kestrel (indispatch, inworker, inxlat, outdispatch,
// outworker) and through a private Postfix relaying the same load, both to the same smtp-sink,
// inside a network namespace of their own with dnsmasq answering the MX record. Figures only:
// the program always ends with 0 once it could print something.
//
// Run it from the build directory, as root (namespaces, port 25, Postfix's daemons):
//   build/bin/bench_smtp_relay [--messages N] [--size BYTES] [--sessions S[,S...]]
//                              [--rounds R] [--limit SECONDS] [--only kestrel|postfix] [--keep]
//                              [--no-pipelining] [--timeline]
// Needs: dnsmasq, smtp-sink, smtp-source and postfix (Debian packages dnsmasq-base, postfix),
// and qserver, nkestrel, nindispatch, ninworker, ninxlat, noutdispatch, noutworker built beside
// this program.
//
// What runs, for 1, 10 and 50 sessions (default) of smtp-source sending N messages (default
// 2000) of BYTES bytes (default 10 KB) to user@relay.test:
// - kestrel: a fresh data directory per run, KESTREL_RELAY_NETWORKS=127.0.0.0/8, the inbound
//   side and the outbound transport started; the rate is N over the time from smtp-source's
//   start until every message has left the outbound queue with status 3 (delivered).
// - Postfix: relay_domains = relay.test, no hold; the rate is N over the time from
//   smtp-source's start until smtp-source has ended and Postfix's queue is empty.
// - R rounds (default 1) alternate kestrel and Postfix; the medians and their ratio print.
// A run is ended after --limit seconds (default 600) and rated by what it delivered.
// kestrel's outbound sessions run with KESTREL_SMTP_PIPELINING=1 (EHLO, and each envelope in
// one write to a peer that offers PIPELINING, as Postfix's client does); --no-pipelining runs
// them with the default, one command at a time after HELO. --timeline [MS] prints, every MS
// milliseconds (default 100) of a kestrel run, where relayed mail is: accepted and converted by
// the inbound side, new and held in the outbound queue, taken by the sink, delivered.
// While a kestrel run goes, the sink's own counter (smtp-sink -c) tells how far it is; the
// outbound queue is read only once the sink has had every message, so that the watching
// costs the system measured nothing while it works.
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
#include <map>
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

namespace fs = std::filesystem;

constexpr int kKestrelPort = 2525;
constexpr int kPostfixPort = 2526;
constexpr const char* kRecipient = "user@relay.test";

bool g_pipelining = true;
int g_timeline_ms = 0;  // 0: no timeline
std::string g_sink_counter;  // the file smtp-sink -c writes its counters to

// Messages the sink has taken so far: the last "mesg=N" of its counter line.
long sink_messages() {
  FILE* f = std::fopen(g_sink_counter.c_str(), "rb");
  if (f == nullptr) return 0;
  char tail[256] = {};
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  std::fseek(f, size > 200 ? size - 200 : 0, SEEK_SET);
  const std::size_t n = std::fread(tail, 1, sizeof tail - 1, f);
  std::fclose(f);
  const std::string text(tail, n);
  const std::size_t at = text.rfind("mesg=");
  return at == std::string::npos ? 0 : std::atol(text.c_str() + at + 5);
}

struct Run {
  double rate = 0;
  long delivered = 0;
  bool cut = false;
};

std::vector<std::string> source_args(int sessions, long messages, long size, int port) {
  return {"smtp-source", "-s", std::to_string(sessions), "-m", std::to_string(messages), "-l",
          std::to_string(size), "-f", "bench@origin.test", "-t", kRecipient,
          "127.0.0.1:" + std::to_string(port)};
}

std::string counts_text(const std::map<int, long>& counts) {
  std::string text;
  for (const auto& [status, n] : counts) {
    text += " " + std::to_string(status) + ":" + std::to_string(n);
  }
  return text.empty() ? " -" : text;
}

long count_of(const std::map<int, long>& counts, std::initializer_list<int> statuses) {
  long n = 0;
  for (int status : statuses) {
    const auto found = counts.find(status);
    if (found != counts.end()) n += found->second;
  }
  return n;
}

void print_timeline_header() {
  std::printf("  %8s %9s %9s %7s %7s %7s %9s   %s\n", "time", "accepted", "converted", "new", "held",
              "sent", "delivered", "inbound / outbound messages by status");
}

// Where the messages are: accepted (every inbound queue message) and converted (status 8) by
// the inbound side; new (1, 2 and 14, held for its inbound message) and held by outdispatch (12:
// in its index or with an outworker) in the outbound queue; taken by the sink (sent); delivered
// (status 3, merged). Then the counts by status of both queues.
void print_timeline(double at, const std::string& data, long sent) {
  const std::map<int, long> in = BenchQueueStatusCounts(data + "/smtpibwq.qdb");
  const std::map<int, long> out = BenchQueueStatusCounts(data + "/smtpobwq.qdb");
  long accepted = 0;
  for (const auto& [status, n] : in) accepted += n;
  std::printf("  %7.2fs %9ld %9ld %7ld %7ld %7ld %9ld   %s /%s\n", at, accepted, count_of(in, {8}),
              count_of(out, {1, 2, 14}), count_of(out, {12}), sent, count_of(out, {3}),
              counts_text(in).c_str(), counts_text(out).c_str());
  std::fflush(stdout);
}

bool kestrel_setup(const std::string& bin, const std::string& data, int sessions,
                   const std::string& console, std::string* why) {
  fs::remove_all(data);
  fs::remove(console);
  if (BenchRun({bin + "/qserver", "--setup", data}, console) != 0) {
    *why = "qserver --setup failed (see " + console + ")";
    return false;
  }
  fs::copy_file(bin + "/smtpwq.qdt", data + "/smtpwq.qdt");
  std::error_code ec;
  fs::copy_file(bin + "/mtatbls.qdb", data + "/mtatbls.qdb", ec);
  SetIniValue(data, "ServerTasks", "");
  SetIniValue(data, "KESTREL_IPPORT", std::to_string(kKestrelPort));
  SetIniValue(data, "KESTREL_IPADDR", "127.0.0.1");
  SetIniValue(data, "KESTREL_RELAY_NETWORKS", "127.0.0.0/8");
  SetIniValue(data, "KESTREL_SMTP_PIPELINING", g_pipelining ? "1" : "0");
  SetIniValue(data, "KESTREL_MAX_CLIENT_SESSIONS", std::to_string(sessions + 10));
  // As many inbound handlers as sessions (at most 50), ten outbound ones.
  const int inbound = std::min(50, std::max(3, sessions));
  SetIniValue(data, "KESTREL_MAX_TASKS", std::to_string(inbound + 10 + 12));
  const bool set = UpdateServerRecord(data, [inbound](QDBNote note) {
    const double in = inbound, out = 10;
    const char* host = "kestrel.bench.test";
    return QDBItemSetNumber(note, "SMTPMaxInbTasks", &in) == NOERROR &&
           QDBItemSetNumber(note, "SMTPMaxOutbTasks", &out) == NOERROR &&
           QDBItemSetText(note, "SMTPFullHostDomain", host, static_cast<u32>(std::strlen(host))) ==
               NOERROR;
  });
  QDBTerm();
  if (!set) *why = "cannot set up the server record";
  return set;
}

Run kestrel_run(const std::string& root, int sessions, long messages, long size, double limit,
                std::string* why) {
  Run result;
  const std::string bin = BenchProgramDir();
  const std::string data = root + "/kestrel-" + std::to_string(sessions);
  const std::string console = data + ".console";
  if (!kestrel_setup(bin, data, sessions, console, why)) return result;
  const pid_t server = SpawnToLog({bin + "/qserver", data}, console);
  if (server == 0 || !Eventually([&] { return BenchReadFile(console).find("started on") !=
                                               std::string::npos; }, 30000)) {
    *why = "qserver did not start (see " + console + ")";
    return result;
  }
  BenchRun({bin + "/qserver", data, "-c", "load kestrel start inbound"}, console + ".load");
  bool ready = Eventually([&] { return BenchReadFile(console).find("Inbound startup completed") !=
                                       std::string::npos; }, 30000);
  BenchRun({bin + "/qserver", data, "-c", "tell kestrel start outbound transport"}, console + ".load");
  ready = ready && Eventually([&] { return BenchReadFile(console).find("Outbound startup completed") !=
                                           std::string::npos; }, 30000) &&
          Eventually([] { return TcpListening("127.0.0.1", kKestrelPort); }, 30000);
  if (!ready) {
    *why = "the tasks did not start (see " + console + ")";
  } else {
    const long sink_before = sink_messages();
    if (g_timeline_ms > 0) print_timeline_header();
    const auto start = BenchClock::now();
    const pid_t source = SpawnToLog(source_args(sessions, messages, size, kKestrelPort),
                                    root + "/smtp-source.log");
    long done = 0;
    double last_line = -1;
    double source_end = 0;
    double all_sent = 0;
    for (;;) {
      const long sent = sink_messages() - sink_before;
      if (sent >= messages && all_sent == 0) all_sent = BenchSecondsSince(start);
      // The queue is read only once the sink has had them all.
      if (sent >= messages && (done = BenchOutboundDelivered(data)) >= messages) break;
      if (BenchSecondsSince(start) >= limit) break;
      if (source_end == 0 && source > 0 && waitpid(source, nullptr, WNOHANG) != 0) {
        source_end = BenchSecondsSince(start);
      }
      if (g_timeline_ms > 0 && BenchSecondsSince(start) - last_line >= g_timeline_ms / 1000.0) {
        last_line = BenchSecondsSince(start);
        print_timeline(last_line, data, sent);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(sent >= messages ? 5 : 10));
    }
    const double elapsed = BenchSecondsSince(start);
    if (done < messages) done = BenchOutboundDelivered(data);
    if (source_end == 0 && source > 0 && waitpid(source, nullptr, WNOHANG) != 0) source_end = elapsed;
    if (g_timeline_ms > 0) {
      print_timeline(elapsed, data, sink_messages() - sink_before);
      std::printf("  smtp-source ended after %.2f s, the sink had every message after %.2f s, the "
                  "last was delivered after %.2f s\n",
                  source_end, all_sent, elapsed);
    }
    if (source > 0 && source_end == 0) {
      kill(source, SIGTERM);
      waitpid(source, nullptr, 0);
    }
    result.delivered = std::max(0L, done);
    result.cut = done < messages;
    result.rate = result.delivered > 0 ? static_cast<double>(result.delivered) / elapsed : 0;
  }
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

long postfix_queued(const BenchPostfix& p) {
  long n = 0;
  std::error_code ec;
  for (const char* q : {"maildrop", "incoming", "active", "deferred", "hold"}) {
    for (const auto& e : fs::recursive_directory_iterator(p.dir + "/queue/" + q, ec)) {
      n += e.is_regular_file() ? 1 : 0;
    }
  }
  return n;
}

// Messages Postfix handed to the sink so far, from its log ("status=sent").
long postfix_sent(const BenchPostfix& p) {
  const std::string log = BenchReadFile(p.dir + "/maillog");
  long n = 0;
  for (std::size_t at = log.find("status=sent"); at != std::string::npos; at = log.find("status=sent", at + 1)) ++n;
  return n;
}

Run postfix_run(const BenchPostfix& p, const std::string& root, int sessions, long messages,
                long size, double limit) {
  Run result;
  const long before = postfix_sent(p);
  const auto start = BenchClock::now();
  const pid_t source = SpawnToLog(source_args(sessions, messages, size, kPostfixPort),
                                  root + "/smtp-source.log");
  bool source_done = false;
  while (BenchSecondsSince(start) < limit) {
    if (!source_done && waitpid(source, nullptr, WNOHANG) != 0) source_done = true;
    if (source_done && postfix_queued(p) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double elapsed = BenchSecondsSince(start);
  if (!source_done) {
    kill(source, SIGTERM);
    waitpid(source, nullptr, 0);
  }
  // Postfix writes its log a moment after the delivery.
  Eventually([&] { return postfix_sent(p) - before >= messages; }, 5000);
  result.delivered = postfix_sent(p) - before;
  result.cut = !source_done || postfix_queued(p) > 0;
  result.rate = result.delivered > 0 ? static_cast<double>(result.delivered) / elapsed : 0;
  if (postfix_queued(p) > 0) BenchRun({"postsuper", "-c", p.conf, "-d", "ALL"}, p.dir + "/postfix.log");
  return result;
}

std::vector<int> parse_list(const char* text) {
  std::vector<int> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (std::atoi(item.c_str()) > 0) out.push_back(std::atoi(item.c_str()));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  long messages = 2000;
  long size = 10240;
  int rounds = 1;
  double limit = 600;
  std::string only;
  bool keep = false;
  std::vector<int> session_counts = {1, 10, 50};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--messages" && has_value) {
      messages = std::atol(argv[++i]);
    } else if (a == "--size" && has_value) {
      size = std::atol(argv[++i]);
    } else if (a == "--sessions" && has_value) {
      session_counts = parse_list(argv[++i]);
    } else if (a == "--rounds" && has_value) {
      rounds = std::atoi(argv[++i]);
    } else if (a == "--limit" && has_value) {
      limit = std::atof(argv[++i]);
    } else if (a == "--only" && has_value) {
      only = argv[++i];
    } else if (a == "--no-pipelining") {
      g_pipelining = false;
    } else if (a == "--timeline") {
      g_timeline_ms = 100;
      if (i + 1 < argc && std::atoi(argv[i + 1]) > 0) g_timeline_ms = std::atoi(argv[++i]);
    } else if (a == "--keep") {
      keep = true;
    } else {
      std::fprintf(stderr,
                   "usage: bench_smtp_relay [--messages N] [--size BYTES] [--sessions S[,S...]] "
                   "[--rounds R] [--limit SECONDS] [--only kestrel|postfix] [--keep] "
                   "[--no-pipelining] [--timeline [MS]]\n");
      return 2;
    }
  }
  if (messages <= 0 || size <= 0 || rounds <= 0 || limit <= 0 || session_counts.empty()) {
    std::fprintf(stderr, "bench_smtp_relay: nothing to measure\n");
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
  dns.Mx("relay.test", "mx.relay.test", 10).A("mx.relay.test", "127.0.0.2");
  if (!net.Enter(&why) || !net.StartDns(dns, &why)) {
    std::printf("nothing measured: %s\n", why.c_str());
    return 0;
  }
  // A sink without dumps: writing them would measure the disk. Its counter line tells how far a
  // run is.
  char counter[] = "/tmp/kestrel-bench-relay-sink-XXXXXX";
  const int counter_fd = mkstemp(counter);
  if (counter_fd < 0) return 0;
  close(counter_fd);
  g_sink_counter = counter;
  const pid_t sink = SpawnToLog({"smtp-sink", "-u", "nobody", "-c", "127.0.0.2:25", "1000"}, g_sink_counter);
  if (sink <= 0 || !Eventually([] { return TcpListening("127.0.0.2", 25); }, 10000)) {
    std::printf("nothing measured: smtp-sink did not start\n");
    return 0;
  }
  char tmpl[] = "/tmp/kestrel-bench-relay-XXXXXX";
  const std::string root = mkdtemp(tmpl) != nullptr ? tmpl : "";
  if (root.empty()) return 0;
  chmod(root.c_str(), 0755);
  BenchPostfix p;
  p.hold = false;
  const bool have_postfix =
      only != "kestrel" && BenchPostfixStart(p, root, kPostfixPort, "relay_domains = relay.test\n", &why);
  if (only != "kestrel" && !have_postfix) std::printf("postfix not measured: %s\n", why.c_str());
  const bool have_kestrel = only != "postfix";

  std::printf("%ld relayed messages of %ld bytes per run, %d round(s), in a network namespace\n",
              messages, size, rounds);
  std::printf("%9s %14s %14s %16s\n", "sessions", "kestrel msg/s", "postfix msg/s", "kestrel/postfix");
  for (int sessions : session_counts) {
    std::vector<double> k_rates, p_rates, ratios;
    std::string notes;
    for (int round = 0; round < rounds; ++round) {
      why.clear();
      Run k;
      if (have_kestrel) k = kestrel_run(root, sessions, messages, size, limit, &why);
      if (!why.empty()) notes += "  (kestrel: " + why + ")";
      Run pr;
      if (have_postfix) pr = postfix_run(p, root, sessions, messages, size, limit);
      k_rates.push_back(k.rate);
      p_rates.push_back(pr.rate);
      if (k.rate > 0 && pr.rate > 0) ratios.push_back(k.rate / pr.rate);
      if (k.cut || pr.cut) {
        notes += "  (round " + std::to_string(round + 1) + ": kestrel " + std::to_string(k.delivered) +
                 ", postfix " + std::to_string(pr.delivered) + " delivered within the limit)";
      }
    }
    char ratio[32] = "-";
    if (!ratios.empty()) std::snprintf(ratio, sizeof ratio, "%.2f", BenchMedian(ratios));
    std::printf("%9d %14.1f %14.1f %16s%s\n", sessions, BenchMedian(k_rates), BenchMedian(p_rates),
                ratio, notes.c_str());
    std::fflush(stdout);
  }
  if (have_postfix) BenchPostfixStop(p);
  kill(sink, SIGTERM);
  waitpid(sink, nullptr, 0);
  std::remove(g_sink_counter.c_str());
  std::error_code ec;
  if (keep) {
    std::printf("kept: %s\n", root.c_str());
  } else {
    fs::remove_all(root, ec);
  }
  return 0;
}
