// A private network for end-to-end tests that resolve names: the calling process enters new
// network and mount namespaces of its own (loopback up, so 127.0.0.1-127.255.255.254 are all
// its own addresses), a test resolv.conf ("nameserver 127.0.0.1") and a hosts file with only
// localhost bind-mounted over /etc/resolv.conf and /etc/hosts, dnsmasq on 127.0.0.1:53 with
// the test's records, and SMTP peers on port 25 of 127.0.0.2, 127.0.0.3, ...: Postfix's
// smtp-sink, or the scripted peer tests/helpers/smtp_peer.py. Every program the test starts
// afterwards (qserver and its tasks) runs inside, as in production, with no test hook; nothing
// can reach the machine's own name server, since the namespace has no other interface.
//
// Root only (GTEST_SKIP with TestNetworkUnavailable()'s text otherwise). Enter() unshares
// this process itself, which must be single-threaded then (ctest runs each test in a process
// of its own). Every process a TestNetwork starts is ended by Stop() (or its destructor), by
// its pid. The namespaces end with the last process in them.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

// Why a test network cannot be had here (not root, namespaces refused, a tool missing);
// empty when it can. The tools: /usr/sbin/dnsmasq, /usr/sbin/smtp-sink and /usr/bin/python3
// with aiosmtpd.
std::string TestNetworkUnavailable();

// Records for dnsmasq. Names under .test that have no record answer NXDOMAIN; a name with an
// address but no MX answers an empty MX answer (NODATA); names outside .test are refused.
struct DnsRecords {
  std::vector<std::string> options;  // dnsmasq options, one record each
  DnsRecords& Mx(const std::string& domain, const std::string& host, int preference);
  DnsRecords& A(const std::string& host, const std::string& address);
  DnsRecords& Cname(const std::string& alias, const std::string& target);
  // The null MX of RFC 7505: one MX of preference 0 naming the root.
  DnsRecords& NullMx(const std::string& domain);
  // Queries for the domain and below go to the name server at address:53 (a broken one).
  DnsRecords& Forward(const std::string& domain, const std::string& address);
};

// What the scripted peer (smtp_peer.py) answers; see the script's head for every option.
struct SmtpPeerScript {
  std::string mode = "smtp";  // "smtp", "endless" (220- lines without end), "close"
  std::vector<std::pair<std::string, std::string>> rcpt;  // {address glob, reply}
  std::string mail;       // reply to MAIL FROM; empty: "250 OK"
  std::string data;       // reply to DATA instead of 354; empty: 354
  std::string dot;        // reply after the final "."; empty: "250 2.0.0 stored"
  // "SECONDS[:COUNT[:FROM]]": hold the reply to "." of COUNT transactions (default 1) from
  // the FROM-th on (default the first).
  std::string stall_dot;
};

// A message as the scripted peer stored it: the text byte for byte after dot-unstuffing.
struct PeerMessage {
  std::string text;
  std::string from;
  std::vector<std::string> rcpts;  // the recipients it accepted
  std::string helo;
  std::string client;  // the client's address
};

// A transaction as smtp-sink dumped it (-d): the text with LF line ends (smtp-sink stores
// lines, not bytes) and the envelope from its X- lines.
struct SinkMessage {
  std::string text;
  std::string from;                // X-Mail-Args up to the first blank, without <>
  std::vector<std::string> rcpts;  // every X-Rcpt-Args, without <>
  std::string client;              // X-Client-Addr
};

class TestNetwork {
 public:
  TestNetwork() = default;
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;
  ~TestNetwork();

  // Unshares the network and mount namespaces of this process, makes the mounts private,
  // brings lo up and bind-mounts the test resolv.conf (with `resolver_options` as its
  // "options" line) and hosts file. False with the reason in *why when a step failed.
  bool Enter(std::string* why, const std::string& resolver_options = "timeout:1 attempts:2");
  // dnsmasq on 127.0.0.1:53 (UDP and TCP) with the records; its query log is Scratch()/dns.log.
  bool StartDns(const DnsRecords& records, std::string* why);
  // A name server on address:53 that answers nothing ("silent") or only SERVFAIL
  // ("servfail"); on another address than 127.0.0.1 it serves the domains that dnsmasq
  // forwards to it (DnsRecords::Forward).
  bool StartBrokenDns(const std::string& mode, std::string* why,
                      const std::string& address = "127.0.0.1");
  // smtp-sink on address:25 dumping each transaction into a file of *dump_dir; `extra` are
  // more smtp-sink options (such as {"-r", "RCPT"}).
  bool StartSink(const std::string& address, std::string* dump_dir, std::string* why,
                 const std::vector<std::string>& extra = {});
  // The scripted peer on address:25; *spool is where it stores messages and its events.log.
  bool StartScriptedPeer(const std::string& address, const SmtpPeerScript& script,
                         std::string* spool, std::string* why);
  // Ends one started process (SIGTERM, then SIGKILL after 5 s); 0 for the last one started.
  void StopProcess(pid_t pid);
  // Ends every process this network started.
  void Stop();

  // A scratch directory of this network (resolv.conf, logs, spools), removed by the destructor.
  const std::string& Scratch() const { return scratch_; }
  pid_t LastPid() const { return pids_.empty() ? 0 : pids_.back(); }

  // The messages the scripted peer stored, in the order it stored them.
  static std::vector<PeerMessage> PeerMessages(const std::string& spool);
  // The scripted peer's events.log, one event a line.
  static std::vector<std::string> PeerEvents(const std::string& spool);
  // The transactions smtp-sink dumped into dir, oldest first.
  static std::vector<SinkMessage> SinkMessages(const std::string& dir);

 private:
  bool make_scratch(std::string* why);
  pid_t spawn(const std::vector<std::string>& argv, const std::string& log);

  std::string scratch_;
  std::vector<pid_t> pids_;
  int peers_ = 0;
  bool entered_ = false;
};

// True when something listens on address:port (TCP), from /proc/net/tcp.
bool TcpListening(const std::string& address, int port);
