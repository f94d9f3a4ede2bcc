// outworker's MX and address lookup against a real name server: each test enters a private
// network namespace of its own with dnsmasq answering the test's records (or a name server
// that answers nothing or only SERVFAIL), so that nothing reaches the machine's own resolver.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "mta/osc/osh_smtp.h"
#include "tests/helpers/netns.h"
#include "tests/osc/osh_peer.h"

namespace {

constexpr const char* kSelf = "self.kestrel.test";

std::vector<std::string> Addresses(const OSHHOSTENT& host) {
  std::vector<std::string> out;
  for (u32 i = 0; i < host.count; ++i) {
    in_addr a{};
    a.s_addr = host.addr[i];
    out.push_back(inet_ntoa(a));
  }
  return out;
}

class OshLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = TestNetworkUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    std::string failed;
    ASSERT_TRUE(net_.Enter(&failed)) << failed;
    pp_reset_state();
    pp_state().host_name = kSelf;
  }
  void TearDown() override { pp_reset_state(); }

  struct Outcome {
    int result = 0;
    QSTATUS reason = 0;
    std::string errtext;
    std::vector<std::string> addresses;
  };
  Outcome Lookup(int mode, const std::string& name) {
    Outcome o;
    OSHHOSTENT host{};
    char errtext[OSH_ERRTEXT_SIZE] = "";
    o.result = gethp(mode, name.c_str(), &host, errtext, &o.reason);
    o.errtext = errtext;
    if (o.result == SM_OK) o.addresses = Addresses(host);
    return o;
  }

  TestNetwork net_;
};

TEST_F(OshLookup, EachKindOfAnswerGivesItsAddressesOrItsClassOfFailure) {
  DnsRecords records;
  records.Mx("d.test", "mx2.d.test", 20).Mx("d.test", "mx1.d.test", 10)
      .A("mx1.d.test", "127.0.0.2").A("mx2.d.test", "127.0.0.3")
      .A("plain.test", "127.0.0.4")
      .NullMx("null.test")
      .Mx("self.test", kSelf, 10).Mx("self.test", "other.self.test", 20)
      .A("other.self.test", "127.0.0.5")
      .Mx("below.test", "low.below.test", 5).Mx("below.test", kSelf, 10)
      .Mx("below.test", "high.below.test", 20)
      .A("low.below.test", "127.0.0.6").A("high.below.test", "127.0.0.7")
      .Cname("alias.test", "d.test")
      .Mx("gone.test", "nothing.gone.test", 10);
  // Forty exchangers: the answer is too long for UDP and comes again over TCP.
  for (int i = 1; i <= 40; ++i) {
    const std::string host = "mx" + std::to_string(i) + ".big.test";
    records.Mx("big.test", host, i).A(host, "127.0.1." + std::to_string(i));
  }
  std::string why;
  ASSERT_TRUE(net_.StartDns(records, &why)) << why;

  std::vector<std::string> big;
  for (int i = 1; i <= 20; ++i) big.push_back("127.0.1." + std::to_string(i));
  struct Case {
    const char* name;
    int mode;
    int result;
    QSTATUS reason;
    std::vector<std::string> addresses;
    const char* errtext;
  };
  const std::vector<Case> cases = {
      {"d.test", OSH_LOOKUP_DNS, SM_OK, 0, {"127.0.0.2", "127.0.0.3"}, ""},
      {"alias.test", OSH_LOOKUP_DNS, SM_OK, 0, {"127.0.0.2", "127.0.0.3"}, ""},
      {"plain.test", OSH_LOOKUP_DNS, SM_OK, 0, {"127.0.0.4"}, ""},
      {"big.test", OSH_LOOKUP_DNS, SM_OK, 0, big, ""},
      {"below.test", OSH_LOOKUP_DNS, SM_OK, 0, {"127.0.0.6"}, ""},
      {"127.0.0.9", OSH_LOOKUP_DNS, SM_OK, 0, {"127.0.0.9"}, ""},
      {"nx.test", OSH_LOOKUP_DNS, SM_PERM, OSH_R_DNS_NXDOMAIN, {},
       "Non existant host/domain (NXDOMAIN)"},
      {"null.test", OSH_LOOKUP_DNS, SM_PERM, OSH_R_HOST_NO_DATA, {}, "null MX"},
      {"self.test", OSH_LOOKUP_DNS, SM_PERM, 0, {}, "No address found"},
      // An exchanger without an address is skipped; with none left the lookup is retried.
      {"gone.test", OSH_LOOKUP_DNS, SM_DNS_TEMP, 0, {}, "No address found"},
      {"plain.test", OSH_LOOKUP_LOCAL, SM_OK, 0, {"127.0.0.4"}, ""},
      {"nx.test", OSH_LOOKUP_LOCAL, SM_PERM, OSH_R_HOST_NOT_FOUND, {}, "Host lookup of name"},
      // DNS then local: the MX lookup ended for good, so the host lookup's "not found" stands.
      {"nx.test", OSH_LOOKUP_DNS_THEN_LOCAL, SM_PERM, OSH_R_HOST_NOT_FOUND, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(c.mode));
    Outcome o = Lookup(c.mode, c.name);
    EXPECT_EQ(o.result, c.result) << o.errtext;
    if (c.reason != 0) { EXPECT_EQ(o.reason, c.reason); }
    EXPECT_EQ(o.addresses, c.addresses);
    EXPECT_NE(o.errtext.find(c.errtext), std::string::npos) << o.errtext;
  }
}

// A name server that does not answer, or answers only SERVFAIL, never makes a destination
// fail: the lookup is retried later.
TEST_F(OshLookup, ANameServerThatFailsGivesATemporaryResult) {
  for (const char* mode : {"silent", "servfail"}) {
    SCOPED_TRACE(mode);
    TestNetwork& net = net_;
    std::string why;
    ASSERT_TRUE(net.StartBrokenDns(mode, &why)) << why;
    Outcome dns = Lookup(OSH_LOOKUP_DNS, "d.test");
    EXPECT_EQ(dns.result, SM_DNS_TEMP) << dns.errtext;
    Outcome both = Lookup(OSH_LOOKUP_DNS_THEN_LOCAL, "d.test");
    EXPECT_TRUE(both.result == SM_TEMP || both.result == SM_NOREPLY) << both.result;
    net.Stop();
  }
}

// The first exchanger refuses the connection (nothing listens on 127.0.0.2): the open goes on
// to the second, which greets.
TEST_F(OshLookup, AnExchangerThatRefusesTheConnectionGivesWayToTheNext) {
  DnsRecords records;
  records.Mx("two.test", "mx1.two.test", 10).Mx("two.test", "mx2.two.test", 20)
      .A("mx1.two.test", "127.0.0.2").A("mx2.two.test", "127.0.0.3");
  std::string why;
  ASSERT_TRUE(net_.StartDns(records, &why)) << why;
  ASSERT_EQ(nti_init(""), NOERROR);
  oshtest::ScriptedPeer peer(oshtest::Replies{}, "127.0.0.3");
  setenv("SMTP_OPORT", std::to_string(peer.port()).c_str(), 1);
  sm_reset_conn();
  QSTATUS reason = 0;
  char errtext[OSH_ERRTEXT_SIZE] = "";
  EXPECT_EQ(smtp_open(NULLTASKCONTEXT, OSH_LOOKUP_DNS, "two.test", 0, nullptr, &reason, errtext),
            SMTP_OK)
      << errtext;
  EXPECT_EQ(sm_conn().connected_index, 1);
  smtp_close(2);
  EXPECT_EQ(peer.Commands().front(), std::string("HELO ") + kSelf);
  unsetenv("SMTP_OPORT");
  sm_reset_conn();
  nti_cleanup();
}

}  // namespace
