// A child task for the supervision tests, started by a parent as the task "taskpeer". The
// word after the parent's three fields picks how it behaves:
//   normal         serves its queue until QUIT, QCMD_SHUTDOWN or its quit flag, then cleans up
//   crash          crashes right after STARTUP
//   crash-on-quit  serves as normal, but crashes when it is told to stop
//   never-startup  sleeps without ever signalling STARTUP
//   fail-startup   attaches, then cleans up without STARTUP (a failed start-up)
//   ignore-quit    signals STARTUP, then ignores everything
//   linger         as normal, but keeps its liveness variable set for 1.5 s after SHUTDOWN,
//                  then sets <liveness variable>_DONE
// Run as "ntaskpeer create-global" it tries to become the controller of $QUILLON_DATA and
// prints the status it got.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "mta/runtime/mtachild.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtactx_parent.h"
#include "mta/runtime/mtaipc.h"
#include "mta/runtime/smls.h"
#include "platform/arena/arena.h"
#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/mq/mq.h"
#include "platform/proc/instance.h"

namespace {

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Serves the queue until the task has to stop.
void serve(i32 ctx) {
  for (;;) {
    i32 sender = NULLTASKCONTEXT;
    u32 command = 0;
    char buf[256];
    u16 size = 0;
    QSTATUS s = MTAMultiWait(60000, MTAGetOwnMQ(ctx), &sender, nullptr, &command, sizeof buf, buf,
                            &size);
    if (s == ERR_MQ_QUITTING) return;
    if (s != NOERROR) continue;
    if (command == (QCMD_QUIT & QCMD_MASK)) {
      MTAPutMsg(ctx, MTAGetParentMQ(ctx), QCMD_QUITTING, 0, nullptr);
      return;
    }
    if (command == (QCMD_SHUTDOWN & QCMD_MASK)) return;
  }
}

// The clean-up of MTAChildTaskCleanup, except that the liveness variable stays set a while
// after SHUTDOWN: the parent must not free the slot before it is empty.
void linger_cleanup(i32 ctx) {
  char var[ENV_MAX_NAME + 1];
  MTALivenessName(ctx, var, sizeof var);
  EnvSetString(var, "busy");
  MTATASKCONTEXT* pctx = MTAGetCTXPtr(ctx);
  MQClose(pctx->parent_mq, 0);
  pctx->parent_mq = MQID_NONE;
  MTAFlushMsgs(pctx->own_mq);
  MQClose(pctx->own_mq, 0);
  pctx->own_mq = MQID_NONE;
  if (pctx->status_line_handle != 0) StatusLineDelete(pctx->status_line_handle);
  pctx->status_line_handle = 0;
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  pctx->shutdown = 1;
  OSUnlockObject(MTAGlobalHandle());
  MTAUnbindGlobal();
  sleep_ms(1500);
  EnvSetString(var, "");
  // Tells the test that this process ran to its end instead of being ended.
  EnvSetString((std::string(var) + "_DONE").c_str(), "1");
}

// Attaches to the slot as MTAChildTaskInit does, without its start-up.
i32 attach_only(const char* line) {
  unsigned mode = 0;
  unsigned long handle = 0;
  int id = 0;
  if (std::sscanf(line, "%u %lx %d", &mode, &handle, &id) != 3) return NULLTASKCONTEXT;
  auto* g = static_cast<MTAGLOBCTX*>(OSLockObject(static_cast<MEMID>(handle)));
  if (g == nullptr) return NULLTASKCONTEXT;
  MTABindGlobal(g, static_cast<MEMID>(handle));
  return id;
}

QSTATUS peer_main(const char* line) {
  char mode[64] = {};
  std::sscanf(line, "%*s %*s %*s %63s", mode);
  const std::string m = mode;
  if (m == "never-startup") {
    for (;;) sleep_ms(1000);
  }
  if (m == "fail-startup") {
    i32 ctx = attach_only(line);
    if (ctx == NULLTASKCONTEXT) return ERR_MTA_BAD_ARGUMENTS;
    MTAChildTaskCleanup(ctx, 0);
    return ERR_MTA_BAD_ARGUMENTS;
  }
  i32 ctx = NULLTASKCONTEXT;
  QSTATUS s = MTAChildTaskInit(line, &ctx);
  if (s != NOERROR) return s;
  if (m == "crash") MTAAbort();
  if (m == "ignore-quit") {
    for (;;) sleep_ms(100);
  }
  serve(ctx);
  if (m == "crash-on-quit") MTAAbort();
  if (m == "linger") {
    linger_cleanup(ctx);
    return NOERROR;
  }
  MTAChildTaskCleanup(ctx, 0);
  return NOERROR;
}

int create_global() {
  QSTATUS s = QuillonInitProcess(nullptr);
  if (s == NOERROR) {
    MTAGLOBCTX* g = nullptr;
    s = MTACreateGlobal(MTAProgramModule(), &g);
    if (s == NOERROR) MTADestroyGlobal(g);
    QuillonTermProcess();
  }
  std::printf("%u\n", static_cast<unsigned>(s));
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "create-global") == 0) return create_global();
  return MTARunProcess(argc, argv, peer_main);
}
