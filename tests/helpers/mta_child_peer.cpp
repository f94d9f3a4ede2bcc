// A child task for the runtime tests: started with a parent's command line, it sends its
// parent a few messages (mode "send"), then serves QUIT like every task.
#include <cstdio>
#include <cstring>
#include <string>

#include "mta/runtime/mtachild.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtaipc.h"

namespace {

QSTATUS peer_main(const char* line) {
  i32 ctx = NULLTASKCONTEXT;
  QSTATUS s = MTAChildTaskInit(line, &ctx);
  if (s != NOERROR) return s;
  char mode[64] = {};
  std::sscanf(line, "%*s %*s %*s %63s", mode);
  MQID parent = MTAGetParentMQ(ctx);
  if (std::strcmp(mode, "send") == 0) {
    MTAPutMsg(ctx, parent, QCMD_CONNECT_REQ, 4, "abcd");
    MTAPutMsg(ctx, parent, QCMD_TEXT_CMD, 5, "hello");
    std::string text(299, 't');
    MTAPutMsg(ctx, parent, QCMD_TEXT_CMD, 300, text.c_str());
  }
  for (;;) {
    i32 sender = NULLTASKCONTEXT;
    u32 command = 0;
    char buf[256];
    u16 size = 0;
    s = MTAMultiWait(60000, MTAGetOwnMQ(ctx), &sender, nullptr, &command, sizeof buf, buf, &size);
    if (s == ERR_MQ_QUITTING) break;
    if (s == NOERROR && command == (QCMD_QUIT & QCMD_MASK)) {
      MTAPutMsg(ctx, parent, QCMD_QUITTING, 0, nullptr);
      break;
    }
  }
  MTAChildTaskCleanup(ctx, 0);
  return NOERROR;
}

}  // namespace

int main(int argc, char** argv) { return MTARunProcess(argc, argv, peer_main); }
