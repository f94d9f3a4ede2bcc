// The program ninworker as indispatch drives it: started in a slot of this test's global
// context, handed connections through the transport, reporting each session's end; and killed
// in mid-DATA, which must leave nothing the converter would pick up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtagsm.h"
#include "mta/runtime/mtaipc.h"
#include "platform/env/env.h"
#include "platform/proc/instance.h"
#include "tests/helpers/peer.h"
#include "tests/isc/test_ish_fixture.h"

namespace ishtest {
namespace {

class IshTaskTest : public IshTest {
 protected:
  void TearDown() override {
    if (worker_.pid > 0 && !ended_) {
      KillPeer(worker_, SIGKILL);
      WaitPeer(worker_);
    }
    IshTest::TearDown();
  }
  // Starts ninworker in slot 1 and waits for its STARTUP.
  void StartWorker() {
    std::snprintf(g_.global->cfdata.SMTPFullHostDomain, sizeof g_.global->cfdata.SMTPFullHostDomain,
                  "%s", kHost);
    worker_ctx_ = InsertTestChild(g_, 1, "inworker0", MTA_FIRST_CTX);
    // The test's clients are on loopback and send to domains this server does not serve.
    EnvSetString("KESTREL_RELAY_NETWORKS", "127.0.0.0/8");
    setenv(QUILLON_DATA_VAR, g_.dir.c_str(), 1);
    char handle[16];
    std::snprintf(handle, sizeof handle, "%x", g_.handle);
    worker_ = StartPeer(
        "ninworker", {std::to_string(MTA_RUN_PROCESS), handle, std::to_string(worker_ctx_)}, true);
    unsetenv(QUILLON_DATA_VAR);
    MTATASKCONTEXT* slot = TestSlot(g_, 1);
    for (int i = 0; i < 500 && slot->startup == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(slot->startup, 1u);
    isc_slot_ =
        static_cast<ISCSLOT*>(MTAMallocGSM(sizeof(ISCSLOT), MTA_FIRST_CTX, GSM_FLAGS_SHARED));
    ASSERT_NE(isc_slot_, nullptr);
  }

  // Connects a client and hands its server end to the worker as indispatch does.
  int HandOver() {
    sockaddr_in peer{};
    NTIEP ep = NTI_NOENDPOINT;
    const int fd = ConnectAndAccept(listener_, port_, &ep, &peer);
    std::memcpy(isc_slot_->peer_sockaddr, &peer, sizeof isc_slot_->peer_sockaddr);
    isc_slot_->connection = ep;
    MEMID h = MTAGetGSMHandle(isc_slot_);
    EXPECT_EQ(MTAPutMsg(MTA_FIRST_CTX, TestSlot(g_, 1)->own_mq, QCMD_CONNECT_REQ, 4, &h), NOERROR);
    EXPECT_EQ(nti_externalize(ep, 15000, worker_.pid), NOERROR);
    nti_close(ep);
    return fd;
  }

  // The next report the worker sent its parent (masked code), 0 when none came in time.
  u32 NextReport() {
    for (int i = 0; i < 100; ++i) {
      i32 sender = 0;
      u32 command = 0;
      char buf[8];
      u16 size = 0;
      if (MTAMultiWait(100, g_.controller_mq, &sender, nullptr, &command, sizeof buf, buf, &size) ==
          NOERROR) {
        return command & QCMD_MASK;
      }
    }
    return 0;
  }

  i32 worker_ctx_ = NULLTASKCONTEXT;
  Peer worker_;
  ISCSLOT* isc_slot_ = nullptr;
  bool ended_ = false;
};

TEST_F(IshTaskTest, TheWorkerServesHandedOverConnectionsAndAKillInDataStoresNothing) {
  ASSERT_NO_FATAL_FAILURE(StartWorker());
  {
    Client c(HandOver());
    EXPECT_EQ(c.Reply(), std::string("220 ") + kHost + " Vantor SMTP MTA Service Ready");
    const char* steps[][2] = {{"HELO client.test\r\n", "250 mx.kestrel.test"},
                              {"MAIL FROM:<s@client.test>\r\n", "250 OK"},
                              {"RCPT TO:<r@kestrel.test>\r\n", "250 OK"},
                              {"DATA\r\n", "354 Enter Mail, end by a line with only '.'"},
                              {"Subject: kept\r\n\r\nbody\r\n.\r\n", "250 Message received OK."},
                              {"QUIT\r\n", "221 GoodBye"}};
    for (const auto& s : steps) {
      c.Send(s[0]);
      EXPECT_EQ(c.Reply(), s[1]) << s[0];
    }
    EXPECT_TRUE(c.Closed());
  }
  EXPECT_EQ(NextReport(), QCMD_RECV_COMPLETE & QCMD_MASK);
  EXPECT_STREQ(isc_slot_->peer_address, "127.0.0.1");
  {
    // A session without a message is reported as failed.
    Client c(HandOver());
    c.Reply();
    c.Send("QUIT\r\n");
    EXPECT_EQ(c.Reply(), "221 GoodBye");
  }
  EXPECT_EQ(NextReport(), QCMD_RECV_FAILED & QCMD_MASK);

  Client c(HandOver());
  c.Reply();
  const char* steps[][2] = {{"EHLO client.test\r\n", nullptr},
                            {"MAIL FROM:<s@client.test>\r\n", "250 OK"},
                            {"RCPT TO:<r@kestrel.test>\r\n", "250 OK"},
                            {"DATA\r\n", "354 Enter Mail, end by a line with only '.'"}};
  for (const auto& s : steps) {
    c.Send(s[0]);
    std::string reply = c.Reply();
    if (s[1] != nullptr) {
      EXPECT_EQ(reply, s[1]) << s[0];
    }
  }
  // Enough text that whole blocks of it are already in the database.
  c.Send(std::string(600000, 'k') + "\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  KillPeer(worker_, SIGKILL);
  EXPECT_EQ(WaitPeer(worker_), 128 + SIGKILL);
  ended_ = true;
  EXPECT_TRUE(c.Closed());

  WQMSGLIST list{};
  u16 count = 0;
  ASSERT_EQ(WQInbCreateMessageList(&in_, &list, &count), NOERROR);
  ASSERT_EQ(count, 1);
  WQMSG msg{};
  ASSERT_EQ(WQInbOpenMessage(&list, 0, &msg), NOERROR);
  const std::string body = wqtest::ReadStream(&msg, WQ_BODY, 65536);
  EXPECT_NE(body.find("\r\nSubject: kept\r\n\r\nbody\r\n"), std::string::npos);
  WQSCloseMsg(&msg);
  WQInbFreeMessageList(&list);
  EXPECT_EQ(wqtest::Select(in_, "@True").size(), 1u);
}

}  // namespace
}  // namespace ishtest
