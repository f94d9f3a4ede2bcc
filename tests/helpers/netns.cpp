/*
 * Moves the test process into network and mount namespaces of its own and runs DNS and SMTP peers
 * there as child processes. Enter has to come before the Start calls, because a child gets the
 * namespaces its parent has when it is started. The Start calls share one scratch directory, note
 * the process id for a later stop and return once the peer is ready or has failed. The peers leave
 * logs and received mail below that directory, which PeerMessages, PeerEvents and SinkMessages
 * turn into values for the test. The destructor stops the peers before it removes the directory,
 * so mail must be read before that.
 */
#include "tests/helpers/netns.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "tests/helpers/peer.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";
constexpr const char* kSmtpSink = "/usr/sbin/smtp-sink";
// Debian's interpreter: the one on PATH may be another without aiosmtpd.
constexpr const char* kPython = "/usr/bin/python3";
constexpr int kReadyMs = 15000;

std::string helper_script(const char* name) { return std::string(TEST_HELPERS_DIR) + "/" + name; }

// A file that is missing gives an empty text, not an error. The readiness checks poll logs this
// way, before a peer may have written anything.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The stream is closed before its state is tested, so an error that shows up while flushing the
// last bytes is reported too.
bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The address as /proc/net/tcp and udp print it ("0200007F" for 127.0.0.2 here).
std::string proc_address(const std::string& address, int port) {
  in_addr a{};
  if (inet_pton(AF_INET, address.c_str(), &a) != 1) return "";
  std::uint32_t raw = 0;
  std::memcpy(&raw, &a, sizeof raw);
  char text[32];
  std::snprintf(text, sizeof text, "%08X:%04X", raw, static_cast<unsigned>(port));
  return text;
}

// A line of /proc/net/{tcp,udp} for the local address, in the state given ("" any).
bool proc_net_has(const char* table, const std::string& local, const char* state) {
  std::ifstream in(std::string("/proc/net/") + table);
  std::string line;
  // The first line of the table is its heading.
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, here, remote, st;
    f >> sl >> here >> remote >> st;
    if (here == local && (*state == 0 || st == state)) return true;
  }
  return false;
}

// Gives -1 when the count cannot be read, which Enter refuses like any other count but one.
int threads_of_this_process() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// A new network namespace starts with lo down, and without it no 127.x address can be reached. The
// flags are read first so that the two new ones are added to those already set.
bool bring_up_loopback(std::string* why) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = errno_text("socket for lo");
    return false;
  }
  ifreq req{};
  std::snprintf(req.ifr_name, sizeof req.ifr_name, "lo");
  bool ok = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  if (ok) {
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  }
  // The reason is built before close, which could change errno.
  if (!ok) *why = errno_text("bringing lo up");
  close(fd);
  return ok;
}

// Covers the target with the file for this mount namespace; the file underneath keeps its contents
// and shows again after umount.
bool bind_over(const std::string& file, const char* target, std::string* why) {
  if (mount(file.c_str(), target, nullptr, MS_BIND, nullptr) != 0) {
    *why = errno_text((std::string("bind-mounting over ") + target).c_str());
    return false;
  }
  return true;
}

// Tries the call in a forked child, so the test process itself stays where it is. The child leaves
// with _exit, which skips the exit handlers and stdio buffers it copied from the parent.
bool unshare_works() {
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) _exit(unshare(CLONE_NEWNET | CLONE_NEWNS) == 0 ? 0 : 1);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A line end at the close of the text adds no empty entry, and an empty text gives no lines at
// all.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string strip_brackets(std::string a) {
  if (a.size() >= 2 && a.front() == '<' && a.back() == '>') a = a.substr(1, a.size() - 2);
  return a;
}

}  // namespace

// Returns the reason the network tests cannot run here, or an empty string when they can. The
// namespace trial comes last, after the checks for root and for the installed tools.
std::string TestNetworkUnavailable() {
  if (geteuid() != 0) {
    return "needs root: the test makes network and mount namespaces and binds port 25";
  }
  for (const char* tool : {kDnsmasq, kSmtpSink, kPython}) {
    if (access(tool, X_OK) != 0) return std::string("the test peer ") + tool + " is not installed";
  }
  std::string out;
  if (RunPeer(kPython, {"-c", "import aiosmtpd"}, &out, true) != 0) {
    return std::string(kPython) + " cannot import aiosmtpd (Debian package python3-aiosmtpd)";
  }
  if (!unshare_works()) return "unshare(CLONE_NEWNET | CLONE_NEWNS) is refused here";
  return "";
}

// The record methods append dnsmasq options and return the object, so calls can be chained.
// Mx("a.test", "mx.a.test", 10) adds "--mx-host=a.test,mx.a.test,10".
DnsRecords& DnsRecords::Mx(const std::string& domain, const std::string& host, int preference) {
  options.push_back("--mx-host=" + domain + "," + host + "," + std::to_string(preference));
  return *this;
}

DnsRecords& DnsRecords::A(const std::string& host, const std::string& address) {
  options.push_back("--host-record=" + host + "," + address);
  return *this;
}

DnsRecords& DnsRecords::Cname(const std::string& alias, const std::string& target) {
  options.push_back("--cname=" + alias + "," + target);
  return *this;
}

DnsRecords& DnsRecords::NullMx(const std::string& domain) {
  // Type 15, RDATA: preference 0 and the root name.
  options.push_back("--dns-rr=" + domain + ",15,000000");
  return *this;
}

// Sends queries for this domain to another name server, for instance one begun with
// StartBrokenDns, which listens on dnsmasq's default upstream port 53. The more specific domain
// wins over the "/test/" rule in StartDns.
DnsRecords& DnsRecords::Forward(const std::string& domain, const std::string& address) {
  options.push_back("--server=/" + domain + "/" + address);
  return *this;
}

// The process remains in the namespaces it entered; just the mounts and the scratch files are
// undone. MNT_DETACH takes a mount away even while a file on it is still open.
TestNetwork::~TestNetwork() {
  Stop();
  // A later network of this process mounts its own files over the same paths.
  if (entered_) {
    umount2("/etc/hosts", MNT_DETACH);
    umount2("/etc/resolv.conf", MNT_DETACH);
  }
  RemoveTree(scratch_);
}

// Can be called repeatedly: once the directory exists, later calls keep it. This lets the Start
// methods be used with or without Enter.
bool TestNetwork::make_scratch(std::string* why) {
  if (!scratch_.empty()) return true;
  scratch_ = MakeTempDir("netns");
  if (scratch_.empty()) {
    *why = "no scratch directory under /tmp";
    return false;
  }
  // smtp-sink writes its dumps as the user nobody, below this directory.
  chmod(scratch_.c_str(), 0755);
  return true;
}

bool TestNetwork::Enter(std::string* why, const std::string& resolver_options) {
  // unshare moves the calling thread alone, so other threads would go on in the old namespaces.
  const int threads = threads_of_this_process();
  if (threads != 1) {
    *why = "the process has " + std::to_string(threads) + " threads; unshare needs one";
    return false;
  }
  if (!make_scratch(why)) return false;
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    *why = errno_text("unshare(CLONE_NEWNET | CLONE_NEWNS)");
    return false;
  }
  // Mounts made from here on stay in this namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *why = errno_text("making / private");
    return false;
  }
  if (!bring_up_loopback(why)) return false;
  const std::string resolv = scratch_ + "/resolv.conf";
  const std::string hosts = scratch_ + "/hosts";
  std::string text = "nameserver 127.0.0.1\n";
  if (!resolver_options.empty()) text += "options " + resolver_options + "\n";
  if (!write_file(resolv, text) || !write_file(hosts, "127.0.0.1 localhost\n::1 localhost\n")) {
    *why = "cannot write " + resolv;
    return false;
  }
  // The modes are set explicitly because the umask may have withheld read access from peers that
  // run as another user.
  chmod(resolv.c_str(), 0644);
  chmod(hosts.c_str(), 0644);
  // Set before the two mounts, so that the destructor also undoes the first one when the second
  // fails.
  entered_ = true;
  // These mounts rely on / having been made private above; on a shared / they could spread to the
  // namespace the process came from.
  return bind_over(resolv, "/etc/resolv.conf", why) && bind_over(hosts, "/etc/hosts", why);
}

pid_t TestNetwork::spawn(const std::vector<std::string>& argv, const std::string& log) {
  const pid_t pid = SpawnToLog(argv, log, 0644);
  // The process is noted before anyone knows whether it gets ready, so Stop also ends a peer whose
  // start timed out.
  if (pid > 0) pids_.push_back(pid);
  return pid;
}

namespace {

// Waits until ready() holds while the process runs; the reason names its log otherwise.
bool await_start(pid_t pid, const std::string& what, const std::string& log,
                 const std::function<bool()>& ready, std::string* why) {
  if (pid <= 0) {
    *why = what + " could not be started";
    return false;
  }
  // The wait ends on readiness or on the exit of the process, so a peer that dies at once does not
  // cost the full timeout. A true result can therefore mean either, which is why ready() is asked
  // again below.
  const bool up = Eventually(
      [&] {
        if (ready()) return true;
        int status = 0;
        return waitpid(pid, &status, WNOHANG) == pid;
      },
      kReadyMs, 20);
  if (up && ready()) return true;
  *why = what + " did not start; its output: " + read_all(log);
  return false;
}

}  // namespace

bool TestNetwork::StartDns(const DnsRecords& records, std::string* why) {
  if (!make_scratch(why)) return false;
  const std::string log = scratch_ + "/dnsmasq.out";
  // The machine's own configuration, resolvers and hosts file are shut out, so answers come from
  // the given records. "--local=/test/" keeps unknown names under test from being forwarded.
  // Staying in the foreground matters: a daemon would fork away from the process id that
  // await_start and StopProcess watch.
  std::vector<std::string> argv = {kDnsmasq,
                                   "--keep-in-foreground",
                                   "--conf-file=/dev/null",
                                   "--no-resolv",
                                   "--no-hosts",
                                   "--no-poll",
                                   "--bind-interfaces",
                                   "--listen-address=127.0.0.1",
                                   "--port=53",
                                   "--local=/test/",
                                   "--local-ttl=60",
                                   "--user=root",
                                   "--pid-file=" + scratch_ + "/dnsmasq.pid",
                                   "--log-queries",
                                   "--log-facility=" + scratch_ + "/dns.log"};
  argv.insert(argv.end(), records.options.begin(), records.options.end());
  const pid_t pid = spawn(argv, log);
  const std::string udp = proc_address("127.0.0.1", 53);
  return await_start(pid, "dnsmasq", log,
                     [&] {
                       // dnsmasq must hold both sockets, since a resolver may go over to TCP. UDP
                       // has no listening state, so any state will do there, while 0A is TCP's
                       // LISTEN.
                       return proc_net_has("udp", udp, "") && proc_net_has("tcp", udp, "0A");
                     },
                     why);
}

bool TestNetwork::StartBrokenDns(const std::string& mode, std::string* why,
                                 const std::string& address) {
  if (!make_scratch(why)) return false;
  // Mode and address are part of the log name, so servers that differ in either do not read each
  // other's "ready" line.
  const std::string log = scratch_ + "/dns-" + mode + "-" + address + ".out";
  const pid_t pid = spawn({kPython, helper_script("dns_peer.py"), "--listen", address + ":53",
                           "--mode", mode},
                          log);
  return await_start(pid, "the " + mode + " name server", log,
                     [&] { return read_all(log).find("ready\n") != std::string::npos; }, why);
}

bool TestNetwork::StartSink(const std::string& address, std::string* dump_dir, std::string* why,
                            const std::vector<std::string>& extra) {
  if (!make_scratch(why)) return false;
  // The counter is shared with StartScriptedPeer and gives each peer a directory and log of its
  // own, even for an address used before.
  const std::string dir = scratch_ + "/sink-" + std::to_string(++peers_);
  std::error_code ec;
  fs::create_directories(dir, ec);
  // smtp-sink gives up root for the user nobody and must still create its dump files here.
  chmod(dir.c_str(), 0777);
  std::vector<std::string> argv = {kSmtpSink, "-u", "nobody", "-d", dir + "/%Y%m%d%H%M%S."};
  // Extra options go in before the address and the backlog of 100, which smtp-sink expects as its
  // last arguments.
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(address + ":25");
  argv.push_back("100");
  const std::string log = dir + ".out";
  const pid_t pid = spawn(argv, log);
  *dump_dir = dir;
  // Looks at the kernel's socket table instead of connecting, so no probe session reaches the
  // sink.
  return await_start(pid, "smtp-sink on " + address, log,
                     [&] { return TcpListening(address, 25); }, why);
}

bool TestNetwork::StartScriptedPeer(const std::string& address, const SmtpPeerScript& script,
                                    std::string* spool, std::string* why) {
  if (!make_scratch(why)) return false;
  const std::string dir = scratch_ + "/peer-" + std::to_string(++peers_);
  std::vector<std::string> argv = {kPython, helper_script("smtp_peer.py"), "--listen",
                                   address + ":25", "--spool", dir, "--mode", script.mode};
  // Each pair becomes one option with one argument, so "*@a.test" with "550 no" is passed as
  // "*@a.test=550 no". The script fields below add an option only when they are not empty.
  for (const auto& [glob, reply] : script.rcpt) argv.insert(argv.end(), {"--rcpt", glob + "=" + reply});
  if (!script.mail.empty()) argv.insert(argv.end(), {"--mail", script.mail});
  if (!script.data.empty()) argv.insert(argv.end(), {"--data", script.data});
  if (!script.dot.empty()) argv.insert(argv.end(), {"--dot", script.dot});
  if (!script.stall_dot.empty()) argv.insert(argv.end(), {"--stall-dot", script.stall_dot});
  const std::string log = dir + ".out";
  const pid_t pid = spawn(argv, log);
  *spool = dir;
  return await_start(pid, "the scripted peer on " + address, log,
                     [&] { return read_all(log).find("ready\n") != std::string::npos; }, why);
}

// A pid of 0 stands for LastPid(). An id that this object did not start, or has already stopped,
// is ignored.
void TestNetwork::StopProcess(pid_t pid) {
  if (pid == 0) pid = LastPid();
  const auto at = std::find(pids_.begin(), pids_.end(), pid);
  if (pid <= 0 || at == pids_.end()) return;
  // Removed before the wait, so the loop in Stop gets shorter with every call.
  pids_.erase(at);
  kill(pid, SIGTERM);
  int status = 0;
  // The peer has five seconds to end after SIGTERM; then SIGKILL follows and the last waitpid
  // blocks until the child is reaped.
  if (!Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 5000, 10)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
}

void TestNetwork::Stop() {
  while (!pids_.empty()) StopProcess(pids_.back());
}

// Joins each "msg-N.env" with the "msg-N.eml" beside it and returns the messages in the order of
// N. A spool directory that does not exist gives an empty list.
std::vector<PeerMessage> TestNetwork::PeerMessages(const std::string& spool) {
  std::vector<std::pair<int, PeerMessage>> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(spool, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("msg-", 0) != 0 || e.path().extension() != ".env") continue;
    PeerMessage m;
    const std::string base = e.path().parent_path().string() + "/" + e.path().stem().string();
    m.text = read_all(base + ".eml");
    for (const std::string& line : lines_of(read_all(e.path().string()))) {
      const std::size_t blank = line.find(' ');
      const std::string key = line.substr(0, blank);
      // A line without a blank is a key with an empty value, so a bare "from" leaves the sender
      // empty.
      const std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
      if (key == "from") m.from = value;
      if (key == "rcpt") m.rcpts.push_back(value);
      if (key == "helo") m.helo = value;
      if (key == "client") m.client = value;
    }
    // The number is read after "msg-" and stops at the dot. Sorting by it puts msg-10 after msg-9,
    // which sorting by name would not.
    found.emplace_back(std::atoi(name.c_str() + 4), std::move(m));
  }
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PeerMessage> messages;
  for (auto& f : found) messages.push_back(std::move(f.second));
  return messages;
}

std::vector<std::string> TestNetwork::PeerEvents(const std::string& spool) {
  return lines_of(read_all(spool + "/events.log"));
}

std::vector<SinkMessage> TestNetwork::SinkMessages(const std::string& dir) {
  std::vector<std::pair<fs::file_time_type, std::string>> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_regular_file()) files.emplace_back(e.last_write_time(), e.path().string());
  }
  // Orders the dumps by their last write, and by path where the times are equal.
  std::sort(files.begin(), files.end());
  std::vector<SinkMessage> messages;
  for (const auto& [when, path] : files) {
    const std::string all = read_all(path);
    SinkMessage m;
    std::size_t at = 0;
    bool in_received = false;
    // The dump's own head: X- lines, then its Received header with its continuation lines.
    while (at < all.size()) {
      const std::size_t end = all.find('\n', at);
      if (end == std::string::npos) break;
      const std::string line = all.substr(at, end - at);
      const bool continuation = !line.empty() && (line[0] == '\t' || line[0] == ' ');
      // X- lines count as the dump's own only before its Received header; after that they belong
      // to the message.
      const bool dump_line = !in_received && (line.rfind("X-Client-", 0) == 0 ||
                                              line.rfind("X-Helo-Args: ", 0) == 0 ||
                                              line.rfind("X-Mail-Args: ", 0) == 0 ||
                                              line.rfind("X-Rcpt-Args: ", 0) == 0);
      if (dump_line) {
        if (line.rfind("X-Client-Addr: ", 0) == 0) m.client = line.substr(15);
        if (line.rfind("X-Mail-Args: ", 0) == 0) {
          m.from = strip_brackets(line.substr(13, line.find(' ', 13) - 13));
        }
        if (line.rfind("X-Rcpt-Args: ", 0) == 0) {
          m.rcpts.push_back(strip_brackets(line.substr(13, line.find(' ', 13) - 13)));
        }
      } else if (line.rfind("Received: ", 0) == 0 && !in_received) {
        in_received = true;
      } else if (!(in_received && continuation)) {
        // The first line that is not part of the dump's head ends the loop with its start still in
        // at. A second Received header also ends up here, so those the message brought along stay
        // in its text.
        break;
      }
      at = end + 1;
    }
    m.text = all.substr(at);
    // Each dump ends with an empty line of its own after the message.
    if (m.text.size() >= 1 && m.text.back() == '\n') m.text.pop_back();
    messages.push_back(std::move(m));
  }
  return messages;
}

// State 0A is LISTEN, so established connections on the same address and port do not count.
bool TcpListening(const std::string& address, int port) {
  return proc_net_has("tcp", proc_address(address, port), "0A");
}
