#include "bench/bench_mta.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/helpers/netns.h"
#include "tests/helpers/peer.h"

namespace fs = std::filesystem;

double BenchSecondsSince(BenchClock::time_point t) {
  return std::chrono::duration<double>(BenchClock::now() - t).count();
}

int BenchWait(pid_t pid) {
  int status = 0;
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

double BenchMedian(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string BenchProgramDir() {
  char exe[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return ".";
  return fs::path(std::string(exe, static_cast<std::size_t>(n))).parent_path().string();
}

namespace {

// The stock unix services of the packaged master.cf, none of them chrooted; the inet services
// and the pipe transports are left out.
std::string StockServices() {
  std::istringstream in(BenchReadFile("/etc/postfix/master.cf"));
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

}  // namespace

bool BenchPostfixStart(BenchPostfix& p, const std::string& root, int port,
                       const std::string& main_cf, std::string* why) {
  p.dir = root + "/postfix";
  p.conf = p.dir + "/conf";
  p.port = port;
  fs::create_directories(p.conf);
  fs::create_directories(p.dir + "/queue");
  fs::create_directories(p.dir + "/data");
  std::ofstream(p.conf + "/main.cf")
      << "compatibility_level = 3.6\n"
      << "queue_directory = " << p.dir << "/queue\n"
      << "data_directory = " << p.dir << "/data\n"
      << "mail_owner = postfix\nsetgid_group = postdrop\n"
      << "inet_interfaces = 127.0.0.1\ninet_protocols = ipv4\n"
      << "myhostname = postfix.bench.test\nmydestination =\nmynetworks = 127.0.0.0/8\n"
      << main_cf
      << "smtpd_relay_restrictions = permit_mynetworks, reject\n"
      << "smtpd_data_restrictions = check_client_access static:HOLD\n"
      << "alias_maps =\nalias_database =\nlocal_recipient_maps =\n"
      << "maillog_file = " << p.dir << "/maillog\nmaillog_file_prefixes = " << p.dir << "\n";
  std::ofstream(p.conf + "/master.cf")
      << "127.0.0.1:" << p.port << " inet n - n - - smtpd\n" << StockServices();
  const std::string log = p.dir + "/postfix.log";
  if (BenchRun({"chown", "postfix", p.dir + "/data"}, log) != 0 ||
      BenchRun({"postfix", "-c", p.conf, "set-permissions"}, log) != 0 ||
      BenchRun({"postfix", "-c", p.conf, "start"}, log) != 0) {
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

void BenchPostfixStop(BenchPostfix& p) {
  if (!p.running) return;
  BenchRun({"postfix", "-c", p.conf, "stop"}, p.dir + "/postfix.log");
  p.running = false;
}
