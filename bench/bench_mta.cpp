/*
 * Runs external programs and times them, sets up and stops a private Postfix, sends it mail over
 * SMTP from several threads, and counts the records of a queue database by status. BenchPostfix
 * carries the state from start to stop: the start fills in the paths and sets the running flag,
 * and the stop acts only on that flag. The sending threads share nothing but the read-only message
 * and two atomic counters, one for attempts left and one for messages accepted. Failures come back
 * as return values, and nothing is tried twice.
 */
#include "bench/bench_mta.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "mta/wq/wqtypes.h"
#include "platform/db/db.h"
#include "tests/helpers/netns.h"
#include "tests/helpers/peer.h"

namespace fs = std::filesystem;

double BenchSecondsSince(BenchClock::time_point t) {
  return std::chrono::duration<double>(BenchClock::now() - t).count();
}

int BenchWait(pid_t pid) {
  int status = 0;
  // A pid of 0 or below is refused first, because waitpid would take it as "any child" or a
  // process group and could reap a child that another caller waits for. A program killed by
  // SIGKILL (9) gives 137.
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int BenchRun(const std::vector<std::string>& argv, const std::string& log) {
  return BenchWait(SpawnToLog(argv, log));
}

std::string BenchReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Takes a copy, so sorting leaves the caller's order alone. With {4, 1, 3, 2} the sorted middle
// pair is 2 and 3 and the result 2.5; an empty list gives 0.
double BenchMedian(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string BenchProgramDir() {
  char exe[4096] = {};
  // readlink adds no terminating null, so the string is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return ".";
  return fs::path(std::string(exe, static_cast<std::size_t>(n))).parent_path().string();
}

namespace {

// The stock unix services of the packaged master.cf, none of them chrooted; the
// inet services and the pipe transports are left out.
std::string StockServices() {
  std::istringstream in(BenchReadFile("/etc/postfix/master.cf"));
  std::string line, out;
  bool keep = false;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // In master.cf a line that starts with white space continues the service above it, so it
    // shares the fate decided for that service in keep.
    if (line[0] == ' ' || line[0] == '\t') {
      if (keep) out += line + "\n";
      continue;
    }
    std::istringstream f(line);
    std::vector<std::string> w;
    for (std::string word; f >> word;) w.push_back(word);
    // The fields counted from 0 are the type (1), the chroot flag (4) and the command (7). A line
    // with fewer than eight words is dropped. pickup is dropped too, so mail dropped locally is
    // not collected by this instance.
    keep = w.size() >= 8 && w[1] != "inet" && w[7] != "pipe" && w[7] != "pickup";
    if (!keep) continue;
    w[4] = "n";
    std::string joined;
    for (const auto& x : w) joined += (joined.empty() ? "" : " ") + x;
    out += joined + "\n";
  }
  return out;
}

}  // namespace

bool BenchPostfixStart(BenchPostfix& p, const std::string& root, int port,
                       const std::string& main_cf, std::string* why) {
  p.dir = root + "/postfix";
  p.conf = p.dir + "/conf";
  p.port = port;
  fs::create_directories(p.conf);
  fs::create_directories(p.dir + "/queue");
  fs::create_directories(p.dir + "/data");
  // main_cf is pasted in as it stands, so unless empty it must end with a newline, or the next
  // setting would join its last line. Postfix uses the last value of a repeated parameter: main_cf
  // can override the lines above it but not those below. static:HOLD answers HOLD for every
  // client. The stream is a temporary, so the file is flushed and closed before Postfix reads it.
  std::ofstream(p.conf + "/main.cf")
      << "compatibility_level = 3.6\n"
      << "queue_directory = " << p.dir << "/queue\n"
      << "data_directory = " << p.dir << "/data\n"
      << "mail_owner = postfix\nsetgid_group = postdrop\n"
      << "inet_interfaces = 127.0.0.1\ninet_protocols = ipv4\n"
      << "myhostname = postfix.bench.test\nmydestination =\nmynetworks = "
         "127.0.0.0/8\n"
      << main_cf << "smtpd_relay_restrictions = permit_mynetworks, reject\n"
      << (p.hold ? "smtpd_data_restrictions = check_client_access static:HOLD\n" : "")
      << "alias_maps =\nalias_database =\nlocal_recipient_maps =\n"
      << "maillog_file = " << p.dir << "/maillog\nmaillog_file_prefixes = " << p.dir << "\n";
  std::ofstream(p.conf + "/master.cf") << "127.0.0.1:" << p.port << " inet n - n - - smtpd\n"
                                       << StockServices();
  const std::string log = p.dir + "/postfix.log";
  // The steps stop at the first failure. They need root, since they change file owners and start
  // the Postfix master.
  if (BenchRun({"chown", "postfix", p.dir + "/data"}, log) != 0 ||
      BenchRun({"postfix", "-c", p.conf, "set-permissions"}, log) != 0 ||
      BenchRun({"postfix", "-c", p.conf, "start"}, log) != 0) {
    *why = "postfix did not start (see " + log + " and " + p.dir + "/maillog)";
    return false;
  }
  // Set before the wait for the port: if smtpd never listens the start returns false, but
  // BenchPostfixStop still shuts down the master that is already running.
  p.running = true;
  if (!Eventually([&] { return TcpListening("127.0.0.1", p.port); }, 30000)) {
    *why = "postfix smtpd does not listen (see " + p.dir + "/maillog)";
    return false;
  }
  return true;
}

void BenchPostfixStop(BenchPostfix& p) {
  if (!p.running) return;
  BenchRun({"postfix", "-c", p.conf, "stop"}, p.dir + "/postfix.log");
  p.running = false;
}

namespace {

// Reads one whole SMTP reply (its last line "NNN " ...); its code, or 0 on a
// broken connection.
int read_reply(int fd, std::string& pending) {
  for (;;) {
    // Each pass scans pending from its beginning, since the last recv may have completed a line
    // that was cut. With "250-A\r\n250 B\r\n" the first line has '-' in fourth place and is passed
    // over, the second has a space and yields 250. Only bytes up to the end of that line are
    // erased; later ones stay for the next call.
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find("\r\n", start)) != std::string::npos;
         start = end + 2) {
      if (end - start >= 4 && pending[start + 3] == ' ') {
        const int code = std::atoi(pending.substr(start, 3).c_str());
        pending.erase(0, end + 2);
        return code;
      }
    }
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

bool send_all(int fd, const std::string& text) {
  std::size_t off = 0;
  while (off < text.size()) {
    // send may take only part of the text, hence the offset. MSG_NOSIGNAL turns a connection
    // closed by the server into an error return instead of a SIGPIPE that would end the benchmark.
    const ssize_t n = send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// One connection, one message: true when its DATA got 250.
bool ehlo_message(int port, const std::string& body) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const int one = 1;
  // Without this, Nagle's algorithm could hold back small writes until earlier data is
  // acknowledged, and the delay would count in the timing.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string pending;
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            read_reply(fd, pending) == 220;
  const char* steps[][2] = {{"EHLO source.bench.test\r\n", "250"},
                            {"MAIL FROM:<bench@clients.test>\r\n", "250"},
                            {"RCPT TO:<user@kestrel.test>\r\n", "250"},
                            {"DATA\r\n", "354"}};
  for (const auto& step : steps) {
    // Once ok is false nothing more is sent or read, but the function still reaches close.
    ok = ok && send_all(fd, step[0]) && read_reply(fd, pending) == std::atoi(step[1]);
  }
  ok = ok && send_all(fd, body) && read_reply(fd, pending) == 250;
  // The message is already accepted here, so the outcome of QUIT does not change the result.
  if (ok && send_all(fd, "QUIT\r\n")) read_reply(fd, pending);
  close(fd);
  return ok;
}

}  // namespace

long BenchEhloSource(int port, int sessions, long messages, long size, double limit) {
  std::string body =
      "From: bench@clients.test\r\nTo: user@kestrel.test\r\n"
      "Subject: bench\r\n\r\n";
  const std::string line(78, 'x');
  while (static_cast<long>(body.size()) < size) body += line + "\r\n";
  body += ".\r\n";
  std::atomic<long> left{messages};
  std::atomic<long> accepted{0};
  const auto start = BenchClock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < sessions; ++t) {
    threads.emplace_back([&] {
      // fetch_sub returns the value before the subtraction: with 2 messages the threads see 2, 1,
      // then 0 or less, so exactly two are tried. A failed message uses up its turn. The limit is
      // checked only between messages, so a conversation under way runs to its end.
      while (left.fetch_sub(1) > 0 && BenchSecondsSince(start) < limit) {
        if (ehlo_message(port, body)) ++accepted;
      }
    });
  }
  // The threads use this function's locals by reference, so they must be joined before it returns.
  for (auto& t : threads) t.join();
  return accepted.load();
}

std::map<int, long> BenchQueueStatusCounts(const std::string& path) {
  std::map<int, long> counts;
  QDBDatabase db = QDB_NONE;
  if (QDBDbOpen(path.c_str(), &db) != NOERROR) return counts;
  QDBDbScanSummary(
      db, QDB_CLASS_DOCUMENT,
      [](void* ctx, const QDBSummary* note) -> QSTATUS {
        const QDBSummaryItem* s = QDBSummaryFind(note, WQMsgStatus);
        double v = 0;
        // Records whose status is missing, not a number or not of the size of a double are left
        // out of the counts. The bytes are copied out because data need not be aligned for a
        // double.
        if (s != nullptr && s->type == QDB_TYPE_NUMBER && s->length == sizeof v) {
          std::memcpy(&v, s->data, sizeof v);
          ++(*static_cast<std::map<int, long>*>(ctx))[static_cast<int>(v)];
        }
        return NOERROR;
      },
      &counts);
  QDBDbClose(db);
  QDBTerm();
  return counts;
}

long BenchOutboundDelivered(const std::string& data) {
  const std::string path = data + "/smtpobwq.qdb";
  if (::access(path.c_str(), F_OK) != 0) return -1;
  const std::map<int, long> counts = BenchQueueStatusCounts(path);
  // A status that no record has is absent from the map, so it is reported as 0.
  const auto delivered = counts.find(static_cast<int>(WQ_STATUS_OUTB_DELIVERED));
  return delivered == counts.end() ? 0 : delivered->second;
}
