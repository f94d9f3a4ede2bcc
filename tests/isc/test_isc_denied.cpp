// The denied-domain list: read from the file of KESTREL_DENIED_DOMAINS, resolved, published
// by handle in the configuration record, kept across a refresh and freed at the end. Names
// that must not resolve have a label longer than DNS allows, so that no lookup leaves the
// machine.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "mta/isc/isc.h"
#include "mta/isc/isc_denied.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/smls.h"
#include "platform/arena/arena.h"
#include "platform/console/console.h"
#include "platform/env/env.h"
#include "platform/mq/mq.h"
#include "tests/runtime/global_fixture.h"

namespace {

// The first label has 64 characters, one more than the 63 that DNS allows.
const std::string kUnresolvable = std::string(64, 'b') + ".example";

using Entry = std::pair<std::string, std::string>;  // domain, dotted address ("0.0.0.0": none)

std::vector<Entry> Walk(MEMID head) {
  std::vector<Entry> entries;
  for (MEMID h = head; const ISCDENIEDNODE* n = ISCDeniedNode(h);) {
    in_addr a{};
    a.s_addr = n->address;
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, dotted, sizeof dotted);
    entries.emplace_back(n->domain, dotted);
    // The next handle is copied while the node is still locked; n must not be read after the
    // unlock.
    const MEMID next = n->next;
    OSUnlockObject(h);
    h = next;
  }
  return entries;
}

class IscDenied : public ::testing::Test {
 protected:
  void SetUp() override {
    g_ = MakeTestGlobal(8);
    ASSERT_EQ(MQCreate(CONSOLE_QUEUE_NAME, 1000, 0), NOERROR);
    ASSERT_EQ(MQOpen(CONSOLE_QUEUE_NAME, MQ_OPEN_OPTIONS, &console_), NOERROR);
    ctx_ = InsertTestChild(g_, 1, "indispatch", MTA_FIRST_CTX);
    SMLSInit(ctx_);
    path_ = g_.dir + "/denied.txt";
  }
  // The list is freed while its context and the global context still exist. After a test that has
  // already freed it, this is a second call on a block whose head is MEMID_NONE.
  void TearDown() override {
    ISCFreeDeniedList(&block_, ctx_);
    ConsoleClose();
    DestroyTestGlobal(g_);
  }
  // Binary mode keeps CR LF and LF as given. The temporary stream closes at the end of the
  // statement, so the text is on disk before the loader opens the file.
  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string Console() { return TakeConsoleText(console_); }
  i32 Published() { return g_.global->cfdata.denied_domain_list; }
  TestGlobal g_;
  MQID console_ = MQID_NONE;
  i32 ctx_ = NULLTASKCONTEXT;
  std::string path_;
  ISCBLOCK block_;
};

TEST_F(IscDenied, FileLinesBecomeResolvedNodesPublishedByHandle) {
  // Exactly at the 255-character limit, so it is kept, but as a single label it cannot resolve.
  const std::string longest(255, 'c');
  // Eight lines give five entries: the two blank ones are skipped and the one of 300 characters is
  // dropped. The 255-character line ends in CR LF, so the CR must not count towards its length.
  Write(
      "localhost\r\n"
      "127.0.0.9\n"
      "\n"
      "\r\n" +
      std::string(300, 'a') + "\n" + kUnresolvable + "\n" + longest + "\r\n" +
      "10.1.2.3");  // the last line has no line end
  EnvSetString("KESTREL_DENIED_DOMAINS", path_.c_str());
  ISCGetConfigData(&block_, ctx_, 1);
  const std::vector<Entry> want = {
      {"localhost", "127.0.0.1"}, {"127.0.0.9", "127.0.0.9"}, {kUnresolvable, "0.0.0.0"},
      {longest, "0.0.0.0"},       {"10.1.2.3", "10.1.2.3"},
  };
  ASSERT_NE(block_.denied_head, MEMID_NONE);
  EXPECT_EQ(static_cast<MEMID>(Published()), block_.denied_head);
  EXPECT_EQ(Walk(static_cast<MEMID>(Published())), want);
  EXPECT_EQ(block_.denied_count, want.size());
  const std::string console = Console();
  EXPECT_NE(console.find("Denied Domain List entry longer than 255 characters is ignored: " +
                         std::string(40, 'a')),
            std::string::npos)
      << console;
  EXPECT_NE(console.find("Denied Domain List entry's IP Address unavailable: " + kUnresolvable),
            std::string::npos)
      << console;

  // A reload clears the handle; the refresh publishes the same list again without reading
  // the file.
  const MEMID head = block_.denied_head;
  // With different content in the file, a second read would show up as a list holding only
  // other.example.
  Write("other.example\n");
  g_.global->cfdata.denied_domain_list = 0;
  ISCGetConfigData(&block_, ctx_, 2);
  // The handle itself must match, not just the entries: the refresh republishes the existing list
  // and builds no new one.
  EXPECT_EQ(static_cast<MEMID>(Published()), head);
  EXPECT_EQ(Walk(head), want);

  ISCFreeDeniedList(&block_, ctx_);
  EXPECT_EQ(Published(), 0);
  EXPECT_EQ(block_.denied_head, MEMID_NONE);
  EXPECT_EQ(ISCDeniedNode(head), nullptr);
}

TEST_F(IscDenied, NoFileOrAMissingFileGivesAnEmptyList) {
  const struct {
    const char* path;
    const char* logged;  // null: nothing about the list
  } cases[] = {
      {"", nullptr},
      {"/nonexistent/denied.txt",
       "Denied Domain List file /nonexistent/denied.txt cannot be opened"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EnvSetString("KESTREL_DENIED_DOMAINS", c.path);
    // A stale value, so that the 0 expected below must have been written by the call.
    g_.global->cfdata.denied_domain_list = 77;
    ISCGetConfigData(&block_, ctx_, 1);
    EXPECT_EQ(block_.denied_head, MEMID_NONE);
    EXPECT_EQ(Published(), 0);
    const std::string console = Console();
    if (c.logged != nullptr) {
      EXPECT_NE(console.find(c.logged), std::string::npos) << console;
    } else {
      EXPECT_EQ(console.find("Denied Domain List"), std::string::npos) << console;
    }
  }
}

TEST_F(IscDenied, AFileThatGoesOnIsCutAtTheEntryLimit) {
  std::string text;
  // The bound is inclusive, so the file has one line too many: with a limit of 10000 it runs from
  // d0 to d10000, and the last entry kept is d9999.
  for (u32 i = 0; i <= ISC_DENIED_MAX_ENTRIES; ++i)
    text += "d" + std::to_string(i) + ".example\n";
  Write(text);
  EXPECT_EQ(ISCLoadDeniedList(&block_, ctx_, path_.c_str()), ISC_DENIED_MAX_ENTRIES);
  const std::vector<Entry> entries = Walk(block_.denied_head);
  ASSERT_EQ(entries.size(), ISC_DENIED_MAX_ENTRIES);
  EXPECT_EQ(entries.back().first, "d" + std::to_string(ISC_DENIED_MAX_ENTRIES - 1) + ".example");
  EXPECT_NE(Console().find("Denied Domain List holds more than 10000 entries; the rest is ignored"),
            std::string::npos);
}

}  // namespace
