// A task that writes queue messages, for the tests that kill it midway. It does one scenario
// up to the point where everything but the final store is done, prints "written", and then
// either waits to be killed ("wait") or completes and prints "done" ("finish").
//
//   wq_writer_peer DATADIR create|clone|move|update wait|finish
//     create  a new inbound message with a 1 MB body          (final: its save, status 6)
//     clone   a clone of the outbound message of status 14 with a new 300 KB header
//                                                              (final: its save, status 1)
//     move    the waiting inbound message moved to the outbound queue with a 200 KB
//             pre-header, its deletion asked for              (final: the moved message saved)
//     update  the waiting inbound message's recipients converted (final: the finish, status 8)
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "mta/wq/wq.h"
#include "platform/proc/instance.h"

namespace {

std::string Fill(std::size_t n, char c) { return std::string(n, c); }

bool Check(QSTATUS st, const char* what) {
  if (st != NOERROR) std::printf("failed %s %u\n", what, st);
  return st == NOERROR;
}

int Run(const std::string& scenario, bool finish) {
  WQQUEUE in{};
  WQQUEUE out{};
  if (!Check(WQInbOpenMessageQueue(&in), "inbound") ||
      !Check(WQOutbOpenMessageQueue(&out), "outbound")) {
    return 1;
  }
  WQMSG msg{};
  WQMSG work{};
  WQMSGLIST list{};
  u16 count = 0;
  QSTATUS st = NOERROR;
  if (scenario == "create") {
    st = WQCreateMessage(&in, WQS_STORE_INBOUND, WQ_ORIGINATOR_SMTP, WQ_STATUS_INB_PENDING, &msg);
    WQSRECIPIENT r{};
    r.pAddress = "a@b.example";
    r.wAddressLength = 11;
    r.Data.dwStatus = WQ_STATUS_INB_PENDING;
    if (st == NOERROR) st = WQSAppendRecipient(&msg, &r);
    const std::string piece = Fill(4096, 'b');
    for (int i = 0; st == NOERROR && i < 256; ++i) st = WQAppendSMTPBody(&msg, piece.data(), 4096);
  } else if (scenario == "clone") {
    st = WQCreateMessageList(&out, 10, WQ_LIST_BY_FORMULA, "(WQMsgStatus = 14)", &list, &count);
    if (st == NOERROR) st = WQSOpenMsgByIndex(&list, 0, &work);
    if (st == NOERROR) st = WQCloneOutbMessage(&out, &work, &msg);
    if (st == NOERROR)
      st = WQOutbAppendRecipientsList(&msg, "c@d.example", 11, "d.example", 9, "c", 1, 2, 0);
    if (st == NOERROR) st = WQSInitDataStream(&msg, WQBodyHeader, &msg.Streams[WQ_BODYHEADER]);
    const std::string header = Fill(300000, 'h');
    if (st == NOERROR) st = WQAppendSMTPHeader(&msg, header.data(), 300000);
    if (st == NOERROR) {
      st =
          WQSAppendDataStreamBlock(&msg, &msg.Streams[WQ_BODYHEADER], WQS_STREAM_CLOSE, nullptr, 0);
    }
  } else if (scenario == "move" || scenario == "update") {
    st = WQInbCreateMessageList(&in, &list, &count);
    if (st == NOERROR && count == 0) st = WQ_ERR_NO_MESSAGES;
    if (st == NOERROR) st = WQInbOpenMessage(&list, 0, &work);
    if (scenario == "move") {
      if (st == NOERROR) st = WQMoveInbMsgToOutbQueueExt(&in, &out, &work, 1, 0, &msg);
      if (st == NOERROR)
        st = WQOutbAppendRecipientsList(&msg, "e@f.example", 11, "f.example", 9, "e", 1, 2, 0);
      const std::string notice = Fill(200000, 'n');
      if (st == NOERROR) {
        st = WQSAppendDataStreamBlock(&msg, &msg.Streams[WQ_PREHEADER], WQS_STREAM_APPEND,
                                      notice.data(), 200000);
      }
    } else {
      for (u16 i = 0; st == NOERROR && i < WQGetRecipientCount(&work, nullptr); ++i) {
        st = WQInbSetRecipientStatus(&work, i, NOERROR);
      }
      if (st == NOERROR) st = WQInbSetNHEItem(&work, "next", 4);
    }
  } else {
    std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
    return 2;
  }
  if (!Check(st, "writing")) return 1;
  std::printf("written\n");
  if (!finish) {
    for (;;) pause();
  }
  if (scenario == "create") st = WQCloseMessage(&msg);
  if (scenario == "clone" || scenario == "move") st = WQCloseClonedMessage(&msg);
  if (scenario == "update") st = WQInbPurgeMessage(&work, 1, 0, nullptr);
  if (!Check(st, "finishing")) return 1;
  std::printf("done\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: wq_writer_peer DATADIR create|clone|move|update wait|finish\n");
    return 2;
  }
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (QuillonInitProcess(argv[1]) != NOERROR) {
    std::printf("failed init\n");
    return 1;
  }
  return Run(argv[2], std::string(argv[3]) == "finish");
}
