// The test network of the outbound tests on its own: a private namespace whose name server
// answers the test's records (MX, address only, NXDOMAIN, null MX, an answer too long for UDP)
// or answers nothing or SERVFAIL, and whose SMTP peers store what they receive and answer as
// scripted. Each test makes a network of its own.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <net/if.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/helpers/netns.h"
#include "tests/helpers/peer.h"

namespace {

namespace fs = std::filesystem;

// Enters a network namespace before each test body, starts a name server or SMTP peers on loopback
// addresses inside it, and checks them from the client's side. DNS is asked in two ways:
// UdpResponseCode reads the raw code from one datagram, while Query goes through the resolver
// library and collects the records. SMTP is spoken by short python3 scripts run with RunPeer, and
// what the peers kept is then read back through TestNetwork. The namespace must be entered first,
// because the test process opens sockets and reads resolv.conf itself.
class TestNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A non-empty string is the reason the network can't be made here. GTEST_SKIP returns from
    // SetUp and the body does not run, so such a machine reports a skip and not a failure.
    const std::string why = TestNetworkUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    std::string failed;
    ASSERT_TRUE(net_.Enter(&failed)) << failed;
  }

  // A file that can't be opened reads as an empty string, so it shows up as a failed comparison in
  // the caller.
  std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  // Sends one message with python3's smtplib; prints "<code>" per recipient refused and the
  // final result.
  std::string Send(const std::string& server, const std::vector<std::string>& rcpts,
                   const std::string& text_file) {
    // The script splits this list at the commas again, so a recipient must not contain one.
    std::string list;
    for (const auto& r : rcpts) list += (list.empty() ? "" : ",") + r;
    // sendmail returns the refused recipients if at least one was accepted, and raises if all were
    // refused, which prints the exception's name. The file is passed as bytes, so smtplib keeps
    // its line ends and only doubles leading dots. The explicit EHLO fixes the client's name, and
    // sendmail does not greet a second time.
    const std::string script =
        "import smtplib,sys\n"
        "s=smtplib.SMTP(sys.argv[1],25,timeout=30)\n"
        "s.ehlo('client.test')\n"
        "try:\n"
        "  refused=s.sendmail('from@client.test',sys.argv[2].split(','),open(sys.argv[3],'rb')."
        "read())\n"
        "  print('sent',sorted((k,v[0]) for k,v in refused.items()))\n"
        "except smtplib.SMTPException as e:\n"
        "  print('error',type(e).__name__)\n"
        "s.quit()\n";
    std::string out;
    RunPeer("/usr/bin/python3", {"-c", script, server, list, text_file}, &out, true);
    return out;
  }

  TestNetwork net_;
};

// res_nquery of one name and type: the response code (or -1 with no answer at all) and the
// answer records' data as text.
struct Answer {
  // Stays -1 when the resolver can't start, the send fails or the reply can't be parsed. The
  // records are empty then too, so an empty list alone does not prove that the server answered.
  int rcode = -1;
  std::vector<std::string> records;
  bool truncated_over_udp = false;
};

Answer Query(const char* name, int type) {
  Answer a;
  struct __res_state res {};
  if (res_ninit(&res) != 0) return a;
  std::vector<unsigned char> query(512);
  // A DNS message over TCP has a 16-bit length, at most 65535 bytes, so the largest answer fits.
  std::vector<unsigned char> buf(65536);
  const int length = res_nmkquery(&res, ns_o_query, name, ns_c_in, type, nullptr, 0, nullptr,
                                  query.data(), static_cast<int>(query.size()));
  // Building and sending the query separately returns the whole reply even for NXDOMAIN or an
  // empty answer, which res_nquery would turn into a plain error. A truncated UDP reply is asked
  // again over TCP inside this call.
  const int n = length < 0 ? -1
                           : res_nsend(&res, query.data(), length, buf.data(),
                                       static_cast<int>(buf.size()));
  if (n > 0) {
    ns_msg msg;
    if (ns_initparse(buf.data(), n, &msg) == 0) {
      a.rcode = ns_msg_getflag(msg, ns_f_rcode);
      for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
        ns_rr rr;
        if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) break;
        char text[1024];
        if (ns_rr_type(rr) == ns_t_mx) {
          // MX data is a 16-bit preference in network order, then the host name: bytes 00 0A give
          // 10, and the name starts 2 bytes in. The name may point back to earlier parts of the
          // message, so dn_expand gets the bounds of the whole message.
          const int pref = ns_get16(ns_rr_rdata(rr));
          if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), ns_rr_rdata(rr) + 2, text,
                        sizeof text) < 0) {
            break;
          }
          // The root name expands to an empty string and is written as a dot, so a null MX reads
          // "0 .".
          a.records.push_back(std::to_string(pref) + " " + (text[0] == 0 ? "." : text));
        } else if (ns_rr_type(rr) == ns_t_a && ns_rr_rdlen(rr) == 4) {
          inet_ntop(AF_INET, ns_rr_rdata(rr), text, sizeof text);
          a.records.push_back(text);
        }
      }
    }
  }
  res_nclose(&res);
  // Makes the result independent of the server's order. The order is that of text, not of numbers
  // ("100 x" comes before "20 x"), so expected lists must be written that way.
  std::sort(a.records.begin(), a.records.end());
  return a;
}

// The response code of one query over UDP, as the server sent it (the resolver library
// hides SERVFAIL and REFUSED behind a failed send); -1 when nothing came within 3 s.
int UdpResponseCode(const char* name, int type) {
  unsigned char query[512];
  const int length = res_mkquery(ns_o_query, name, ns_c_in, type, nullptr, 0, nullptr, query,
                                 sizeof query);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Without this limit recv would block forever on a server that stays silent.
  timeval limit{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(53);
  inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
  unsigned char answer[4096];
  ssize_t got = -1;
  if (length > 0 && sendto(fd, query, static_cast<std::size_t>(length), 0,
                           reinterpret_cast<sockaddr*>(&server), sizeof server) == length) {
    got = recv(fd, answer, sizeof answer, 0);
  }
  close(fd);
  // The low four bits of the header's fourth byte are the response code: 0x83 gives 3, NXDOMAIN. A
  // reply too short to hold that byte counts as none.
  return got >= 4 ? answer[3] & 0x0F : -1;
}

TEST_F(TestNetworkTest, OnlyLoopbackExistsAndNamesResolveThroughTheTestServer) {
  std::vector<std::string> interfaces;
  if (struct if_nameindex* all = if_nameindex()) {
    for (const struct if_nameindex* i = all; i->if_index != 0; ++i) interfaces.push_back(i->if_name);
    if_freenameindex(all);
  }
  EXPECT_EQ(interfaces, std::vector<std::string>{"lo"});
  // rfind from position 0 can match only at the start, so this checks the first line and lets
  // others follow.
  EXPECT_EQ(Read("/etc/resolv.conf").rfind("nameserver 127.0.0.1\n", 0), 0u);

  DnsRecords records;
  records.Mx("d.test", "mx1.d.test", 10).Mx("d.test", "mx2.d.test", 20);
  records.A("mx1.d.test", "127.0.0.2").A("mx2.d.test", "127.0.0.3").A("bare.test", "127.0.0.4");
  records.NullMx("null.test");
  for (int i = 1; i <= 40; ++i) {
    const std::string host = "exchanger-with-a-long-name-" + std::to_string(i) + ".many.test";
    records.Mx("many.test", host, i).A(host, "127.0.0." + std::to_string(10 + i));
  }
  std::string why;
  ASSERT_TRUE(net_.StartDns(records, &why)) << why;

  struct Case {
    const char* name;
    int type;
    int rcode;
    std::vector<std::string> records;
  };
  // bare.test, nx.test and outside.example all give no records; only the response code tells a
  // name without MX from a missing name and from a refused one.
  const std::vector<Case> cases = {
      {"d.test", ns_t_mx, ns_r_noerror, {"10 mx1.d.test", "20 mx2.d.test"}},
      {"mx2.d.test", ns_t_a, ns_r_noerror, {"127.0.0.3"}},
      {"bare.test", ns_t_mx, ns_r_noerror, {}},
      {"nx.test", ns_t_mx, ns_r_nxdomain, {}},
      {"null.test", ns_t_mx, ns_r_noerror, {"0 ."}},
      {"outside.example", ns_t_mx, ns_r_refused, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The code is taken from the raw datagram because Query reports -1 for a refusal.
    EXPECT_EQ(UdpResponseCode(c.name, c.type), c.rcode);
    EXPECT_EQ(Query(c.name, c.type).records, c.records);
  }
  // Forty exchangers do not fit a UDP answer: the resolver takes them over TCP.
  const Answer many = Query("many.test", ns_t_mx);
  EXPECT_EQ(many.rcode, ns_r_noerror);
  EXPECT_EQ(many.records.size(), 40u);
  // The system's host lookup (as the handler's address lookup uses it) asks the same server.
  const hostent* h = gethostbyname("mx1.d.test");
  ASSERT_NE(h, nullptr);
  char text[INET_ADDRSTRLEN];
  EXPECT_STREQ(inet_ntop(AF_INET, h->h_addr_list[0], text, sizeof text), "127.0.0.2");
}

TEST_F(TestNetworkTest, ABrokenNameServerGivesNoAnswerOrServerFailure) {
  struct Case {
    const char* mode;
    int rcode;  // -1: no answer within the resolver's time-out
  };
  for (const Case& c : {Case{"silent", -1}, Case{"servfail", ns_r_servfail}}) {
    SCOPED_TRACE(c.mode);
    std::string why;
    ASSERT_TRUE(net_.StartBrokenDns(c.mode, &why)) << why;
    EXPECT_EQ(UdpResponseCode("d.test", ns_t_mx), c.rcode);
    // Through the resolver (resolv.conf: one second, two attempts) neither gives an answer.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Query("d.test", ns_t_mx).rcode, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // The next round starts another server, and both query functions ask the same address and
    // port.
    net_.StopProcess(0);
  }
}

TEST_F(TestNetworkTest, PeersStoreWhatTheyReceiveAndAnswerAsScripted) {
  SmtpPeerScript script;
  script.rcpt = {{"r452*", "452 4.2.2 mailbox full"}, {"r550*", "550 5.1.1 no such user"}};
  std::string spool, sink, why;
  ASSERT_TRUE(net_.StartScriptedPeer("127.0.0.2", script, &spool, &why)) << why;
  ASSERT_TRUE(net_.StartSink("127.0.0.3", &sink, &why)) << why;

  // The lines that start with a dot test the doubling on the way: "." travels as ".." and must
  // come back as "." without ending the message early.
  const std::string text = "Subject: t\r\n\r\n.leading dot\r\n..two\r\n.\r\nlast\r\n";
  const std::string file = net_.Scratch() + "/message";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // Send reads it.
  std::ofstream(file, std::ios::binary) << text;
  EXPECT_EQ(Send("127.0.0.2", {"ok@d.test", "r452@d.test", "r550@d.test"}, file),
            "sent [('r452@d.test', 452), ('r550@d.test', 550)]\n");
  const std::vector<PeerMessage> got = TestNetwork::PeerMessages(spool);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, text);
  EXPECT_EQ(got[0].from, "from@client.test");
  EXPECT_EQ(got[0].rcpts, std::vector<std::string>{"ok@d.test"});
  EXPECT_EQ(got[0].helo, "client.test");
  EXPECT_EQ(got[0].client, "127.0.0.1");
  const std::vector<std::string> events = TestNetwork::PeerEvents(spool);
  const std::vector<std::string> wanted = {"connect 127.0.0.1", "helo client.test",
                                           "mail from@client.test", "rcpt ok@d.test 250",
                                           "rcpt r452@d.test 452", "rcpt r550@d.test 550",
                                           "data", "stored 1", "quit"};
  EXPECT_EQ(events, wanted);

  EXPECT_EQ(Send("127.0.0.3", {"a@e.test", "b@e.test"}, file), "sent []\n");
  // The sink's dump may appear after the client has finished, so it is polled for.
  ASSERT_TRUE(Eventually([&] { return TestNetwork::SinkMessages(sink).size() == 1; }, 5000));
  const SinkMessage dumped = TestNetwork::SinkMessages(sink)[0];
  // The sink's dump has bare LF line ends, where the scripted peer kept CRLF.
  EXPECT_EQ(dumped.text, "Subject: t\n\n.leading dot\n..two\n.\nlast\n");
  EXPECT_EQ(dumped.from, "from@client.test");
  EXPECT_EQ(dumped.rcpts, (std::vector<std::string>{"a@e.test", "b@e.test"}));
  EXPECT_EQ(dumped.client, "127.0.0.1");
}

TEST_F(TestNetworkTest, MisbehavingPeersAreScriptedToo) {
  std::string endless, closing, stalling, why;
  SmtpPeerScript lines;
  lines.mode = "endless";
  ASSERT_TRUE(net_.StartScriptedPeer("127.0.0.4", lines, &endless, &why)) << why;
  SmtpPeerScript hang_up;
  hang_up.mode = "close";
  ASSERT_TRUE(net_.StartScriptedPeer("127.0.0.5", hang_up, &closing, &why)) << why;
  SmtpPeerScript stall;
  stall.stall_dot = "60";
  ASSERT_TRUE(net_.StartScriptedPeer("127.0.0.6", stall, &stalling, &why)) << why;

  // Reads until 100000 bytes or the end of the connection. The count needs a CRLF before "220-",
  // so the very first line is not in it.
  const std::string script =
      "import socket,sys\n"
      "c=socket.create_connection((sys.argv[1],25),timeout=10)\n"
      "got=b''\n"
      "while len(got)<100000:\n"
      "  b=c.recv(65536)\n"
      "  if not b: break\n"
      "  got+=b\n"
      "print(len(got)>=100000, got.count(b'\\r\\n220-'))\n";
  std::string out;
  RunPeer("/usr/bin/python3", {"-c", script, "127.0.0.4"}, &out, true);
  // The count after "True " depends on where the last read ended, so it is not compared.
  EXPECT_EQ(out.substr(0, 5), "True ") << out;
  RunPeer("/usr/bin/python3", {"-c", script, "127.0.0.5"}, &out, true);
  EXPECT_EQ(out, "False 0\n");
  // Nothing listens on 127.0.0.7: the connection is refused.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(25);
  inet_pton(AF_INET, "127.0.0.7", &a.sin_addr);
  EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // errno is checked before close, which could overwrite it.
  EXPECT_EQ(errno, ECONNREFUSED);
  close(fd);

  // A client that gives up while the reply to "." is held: nothing is stored.
  const std::string giving_up =
      "import smtplib,sys\n"
      "s=smtplib.SMTP('127.0.0.6',25,timeout=2)\n"
      "try:\n"
      "  s.sendmail('a@client.test',['u@d.test'],b'Subject: s\\r\\n\\r\\nx\\r\\n')\n"
      "except Exception as e:\n"
      "  print(type(e).__name__)\n";
  // The client waits two seconds for each reply, then prints the exception's name. A delivery that
  // succeeds prints nothing, so empty output means the peer did answer.
  RunPeer("/usr/bin/python3", {"-c", giving_up}, &out, true);
  EXPECT_FALSE(out.empty()) << "the client was answered";
  // Waiting for "lost" as the last event comes first: before the peer has noticed the broken
  // connection, an empty store would prove nothing.
  ASSERT_TRUE(Eventually(
      [&] {
        const auto events = TestNetwork::PeerEvents(stalling);
        return !events.empty() && events.back() == "lost";
      },
      10000))
      << "events: " << TestNetwork::PeerEvents(stalling).size();
  EXPECT_TRUE(TestNetwork::PeerMessages(stalling).empty());
}

}  // namespace
