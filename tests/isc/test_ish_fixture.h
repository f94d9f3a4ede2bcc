// The inbound handler's dialogue in this process: a handler block on the test's inbound
// queue, a loopback connection whose server end the dialogue runs on in a thread of its
// own, and a plain client socket at the other end.
#pragma once

#include <netinet/in.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mta/isc/ish.h"
#include "tests/wq/wq_fixture.h"

namespace ishtest {

inline constexpr const char* kHost = "mx.kestrel.test";

// A plain client socket on loopback.
class Client {
 public:
  explicit Client(int fd) : fd_(fd) {}
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  void Send(const std::string& bytes);
  // The next reply, its lines joined by "\n" (without CR LF); "<closed>" when the connection
  // ended before a whole reply came.
  std::string Reply(int timeout_ms = 10000);
  // True when the server closed the connection (nothing more arrives).
  bool Closed(int timeout_ms = 10000);
  void Close();
  int fd() const { return fd_; }

 private:
  bool Line(std::string* line, int timeout_ms);
  int fd_;
  std::string pending_;
};

// Connects a loopback client to the listener and accepts it; the client's descriptor.
int ConnectAndAccept(NTIEP listener, u16 port, NTIEP* server_end, sockaddr_in* peer);

class IshTest : public wqtest::WQTest {
 public:
  // A denied-domain chain in shared memory: {domain, dotted address or ""}.
  MEMID Denied(const std::vector<std::pair<std::string, std::string>>& entries);

 protected:
  void SetUp() override;
  void TearDown() override;
  // Connects a client and starts the dialogue on the server end.
  std::unique_ptr<Client> Start();
  // Waits for the dialogue to end; the session result.
  int Finish();
  // The commands waiting on the test's parent queue (masked codes).
  std::vector<u32> Reports();

  std::unique_ptr<ISHBLOCK> b_;
  ISCSLOT slot_{};
  NTIEP listener_ = NTI_NOENDPOINT;
  u16 port_ = 0;
  MQID parent_ = MQID_NONE;
  std::thread server_;
  int result_ = 0;
};

}  // namespace ishtest
