// Plays the controller for the indispatch tests: "isc_parent_peer DATADIR HANDLERS" makes the
// global context of the instance (made by the test), configures SMTPMaxInbTasks and the host
// name, starts indispatch from its own program directory and prints "started <status>". Then
// it prints "ipc <command word in hex> <sender>" for every message it gets. SIGUSR1 rebuilds
// the configuration as a reload does (the denied-list handle cleared) and sends
// QCMD_REFRESH_CONFIG to indispatch; SIGUSR2 sends it the DIALUP text of outdispatch and a
// QCMD_DIALUP_QUERY; SIGTERM halts indispatch, prints "halted <status>" and ends.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtactx_parent.h"
#include "mta/runtime/mtaipc.h"
#include "mta/runtime/mtatask.h"
#include "mta/runtime/smls.h"
#include "platform/proc/instance.h"

namespace {

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_refresh = 0;
volatile sig_atomic_t g_dialup = 0;

void on_term(int) { g_stop = 1; }
void on_usr1(int) { g_refresh = 1; }
void on_usr2(int) { g_dialup = 1; }

void say(const char* what, unsigned long value, const char* from = nullptr) {
  if (from != nullptr) {
    std::printf("%s %08lX %s\n", what, value, from);
  } else {
    std::printf("%s %lu\n", what, value);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  struct sigaction sa {};
  sa.sa_handler = on_term;
  sigaction(SIGTERM, &sa, nullptr);
  sa.sa_handler = on_usr1;
  sigaction(SIGUSR1, &sa, nullptr);
  sa.sa_handler = on_usr2;
  sigaction(SIGUSR2, &sa, nullptr);
  if (QuillonInitProcess(argv[1]) != NOERROR) return 3;
  MTAGLOBCTX* g = nullptr;
  QSTATUS s = MTACreateGlobal(MTAProgramModule(), &g);
  if (s != NOERROR) {
    say("global", s);
    return 4;
  }
  const i32 ctx = g->controller_ctx;
  g->cfdata.SMTPMaxInbTasks = std::atoi(argv[2]);
  g->cfdata.SMTPLogLevel = 3;
  std::snprintf(g->cfdata.SMTPFullHostDomain, sizeof g->cfdata.SMTPFullHostDomain,
                "mx.kestrel.test");
  std::snprintf(g->cfdata.Domain, sizeof g->cfdata.Domain, "KestrelDom");
  s = SMTPStartChildTask(ctx, "indispatch", "", 13172);
  say("started", s);
  i32 child = NULLTASKCONTEXT;
  MTAFindCTXByName("indispatch", &child);
  while (g_stop == 0) {
    if (g_refresh != 0) {
      g_refresh = 0;
      g->cfdata.denied_domain_list = 0;
      if (child != NULLTASKCONTEXT)
        MTAPutMsg(ctx, MTAGetChildQueue(child), QCMD_REFRESH_CONFIG, 0, nullptr);
    }
    if (g_dialup != 0 && child != NULLTASKCONTEXT) {
      g_dialup = 0;
      static const char text[] = "DIALUP remote.example ras1 0 30";
      MTAPutMsg(ctx, MTAGetChildQueue(child), QCMD_TEXT_CMD, sizeof text, text);
      MTAPutMsg(ctx, MTAGetChildQueue(child), QCMD_DIALUP_QUERY, 0, nullptr);
    }
    i32 sender = NULLTASKCONTEXT;
    u32 command = 0;
    char data[256];
    u16 size = 0;
    s = MTAMultiWait(200, MTAGetOwnMQ(ctx), &sender, nullptr, &command, sizeof data, data, &size);
    if (s == NOERROR) {
      say("ipc", command & QCMD_MASK, MTAIsValidCTX(sender) ? MTAGetTaskName(sender) : "?");
    }
  }
  s = child != NULLTASKCONTEXT ? MTAHaltChildTask(ctx, &child, "indispatch") : NOERROR;
  say("halted", s);
  MTADestroyGlobal(g);
  QuillonTermProcess();
  return 0;
}
