// Plays inworker for the indispatch tests: indispatch starts it as "inworkerN". On
// QCMD_CONNECT_REQ it takes the connection named by the slot over and greets the client with
// "220 <task> <pid> <address> <port>" (the client's address and port as indispatch put them
// into the slot), then obeys one command per line:
//   DONE    answers "250 done", closes and reports QCMD_RECV_COMPLETE
//   STORED  sends QCMD_INB_PENDING to indispatch and answers "250 stored"
//   DENIED  one line "D <domain> <address>" per node of the published denied-domain list,
//           then "250 end"
//   CRASH   the process ends at once, the connection with it
// A connection that ends otherwise is reported with QCMD_RECV_FAILED. A refresh is logged as
// "isc peer <task> refreshed". With ISC_PEER_TAKE_DELAY_MS in quillon.ini it logs
// "isc peer <task> takes <endpoint value in hex>" and waits that long before taking it; with
// ISC_PEER_SKIP_TAKE it reports QCMD_RECV_FAILED without taking the connection at all.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mta/isc/isc_denied.h"
#include "mta/isc/iscslot.h"
#include "mta/runtime/mtachild.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtagsm.h"
#include "mta/runtime/mtaipc.h"
#include "mta/runtime/smls.h"
#include "platform/arena/arena.h"
#include "platform/env/env.h"
#include "platform/nti/nti.h"

namespace {

constexpr u32 kIoWaitMs = 30000;

u32 code_of(u32 command) { return command & QCMD_MASK; }

bool send_text(NTIEP ep, const std::string& text) {
  NTIREQUEST req{};
  nti_clearreq(&req, sizeof req, 0);
  req.ep = ep;
  std::string copy = text + "\r\n";
  req.buffer = copy.data();
  req.length = static_cast<u16>(copy.size());
  req.timeout = kIoWaitMs;
  if (nti_snd(&req) != NOERROR) return false;
  u32 bytes = 0;
  QSTATUS status = 0;
  return nti_wait(&req, &bytes, &status) && status == NOERROR && bytes == copy.size();
}

// One line without its line end; false at the end of the connection.
bool read_text(NTIEP ep, std::string* pending, std::string* line) {
  for (;;) {
    std::size_t lf = pending->find('\n');
    if (lf != std::string::npos) {
      *line = pending->substr(0, lf);
      if (!line->empty() && line->back() == '\r') line->pop_back();
      pending->erase(0, lf + 1);
      return true;
    }
    char buf[512];
    NTIREQUEST req{};
    nti_clearreq(&req, sizeof req, 0);
    req.ep = ep;
    req.buffer = buf;
    req.length = sizeof buf;
    req.timeout = kIoWaitMs;
    if (nti_rcv(&req) != NOERROR) return false;
    u32 bytes = 0;
    QSTATUS status = 0;
    if (!nti_wait(&req, &bytes, &status) || status != NOERROR || bytes == 0) return false;
    pending->append(buf, bytes);
  }
}

void list_denied(i32 ctx, NTIEP ep) {
  const MTAGLOBCTX* g = MTAReturnGlobal(ctx);
  for (MEMID h = static_cast<MEMID>(g->cfdata.denied_domain_list);
       const ISCDENIEDNODE* node = ISCDeniedNode(h);) {
    in_addr a{};
    a.s_addr = node->address;
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, dotted, sizeof dotted);
    send_text(ep, std::string("D ") + node->domain + " " + dotted);
    const MEMID next = node->next;
    OSUnlockObject(h);
    h = next;
  }
  send_text(ep, "250 end");
}

u32 serve(i32 ctx, MEMID slot_handle) {
  auto* slot = static_cast<ISCSLOT*>(MTALockGSM(slot_handle));
  if (slot == nullptr) return QCMD_RECV_FAILED;
  char skip[8] = "";
  if (EnvGetString("ISC_PEER_SKIP_TAKE", skip, sizeof skip) && skip[0] == '1') {
    return QCMD_RECV_FAILED;
  }
  char delay[16] = "";
  if (EnvGetString("ISC_PEER_TAKE_DELAY_MS", delay, sizeof delay) && delay[0] != 0) {
    SMLSQuickLogText(SMLS_NORMAL, SMLS_LEVEL_NORMAL, ctx, 0, "isc peer %s takes %08lX", MTAGetTaskName(ctx),
                     static_cast<unsigned long>(slot->connection));
    usleep(static_cast<useconds_t>(std::atoi(delay)) * 1000u);
  }
  NTIEP ep = NTI_NOENDPOINT;
  if (nti_open("TCP", NTI_MODE_CONNECTION, nullptr, &ep) != NOERROR) return QCMD_RECV_FAILED;
  if (nti_internalize(slot->connection, ep, 60000) != NOERROR) {
    nti_close(ep);
    return QCMD_RECV_FAILED;
  }
  sockaddr_in peer{};
  std::memcpy(&peer, slot->peer_sockaddr, sizeof peer);
  inet_ntop(AF_INET, &peer.sin_addr, slot->peer_address, sizeof slot->peer_address);
  slot->peer_port = ntohs(peer.sin_port);
  std::snprintf(slot->peer_host, sizeof slot->peer_host, "%s", slot->peer_address);
  send_text(ep, "220 " + std::string(MTAGetTaskName(ctx)) + " " + std::to_string(getpid()) + " " +
                    slot->peer_address + " " + std::to_string(slot->peer_port));
  std::string pending;
  std::string line;
  u32 report = QCMD_RECV_FAILED;
  while (read_text(ep, &pending, &line)) {
    if (line == "DONE") {
      send_text(ep, "250 done");
      report = QCMD_RECV_COMPLETE;
      break;
    }
    if (line == "STORED") {
      MTAPutMsg(ctx, MTAGetParentMQ(ctx), QCMD_INB_PENDING, 0, nullptr);
      send_text(ep, "250 stored");
    } else if (line == "DENIED") {
      list_denied(ctx, ep);
    } else if (line == "CRASH") {
      kill(getpid(), SIGKILL);
    } else {
      send_text(ep, "500 " + line);
    }
  }
  nti_close(ep);
  return report;
}

QSTATUS handler_main(const char* line) {
  i32 ctx = NULLTASKCONTEXT;
  QSTATUS s = MTAChildTaskInit(line, &ctx);
  if (s != NOERROR) return s;
  nti_init("");
  for (;;) {
    i32 sender = NULLTASKCONTEXT;
    u32 command = 0;
    u8 data[4] = {};
    u16 size = 0;
    s = MTAMultiWait(60000, MTAGetOwnMQ(ctx), &sender, nullptr, &command, sizeof data, data, &size);
    if (s == ERR_MQ_NOTHING || s == ERR_MQ_EMPTY_DATA) continue;
    if (s != NOERROR) break;
    const u32 code = code_of(command);
    if (code == code_of(QCMD_SHUTDOWN) || code == code_of(QCMD_QUIT)) break;
    if (code == code_of(QCMD_REFRESH_CONFIG)) {
      SMLSQuickLogText(SMLS_NORMAL, SMLS_LEVEL_NORMAL, ctx, 0, "isc peer %s refreshed", MTAGetTaskName(ctx));
    } else if (code == code_of(QCMD_CONNECT_REQ) && size == sizeof(MEMID)) {
      MEMID handle = MEMID_NONE;
      std::memcpy(&handle, data, sizeof handle);
      const u32 report = serve(ctx, handle);
      MTAPutMsg(ctx, MTAGetParentMQ(ctx), report, 0, nullptr);
    }
  }
  nti_cleanup();
  MTAChildTaskCleanup(ctx, 0);
  return NOERROR;
}

}  // namespace

int main(int argc, char** argv) { return MTARunProcess(argc, argv, handler_main); }
