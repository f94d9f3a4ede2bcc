// The Refresh command and the configuration reload it runs.
#include <atomic>
#include <cstring>
#include <memory>

#include "mta/runtime/mtacf.h"
#include "mta/addin/addin_cmdtab.h"
#include "mta/addin/addin_console.h"
#include "mta/addin/addin_state.h"
#include "mta/addin/addin_util.h"
#include "mta/runtime/mtactx_parent.h"
#include "mta/runtime/mtaipc.h"
#include "mta/runtime/smls.h"

namespace {

constexpr const char* kRefreshText = "Refresh Config";

void announce(i32 ctx, QSTATUS id) {
  SMLSSetStatus(ctx, "", id);
  SMLSQuickLog(ADDIN_NORMAL, SMLS_LEVEL_MINIMAL, ctx, 0, id);
}

const char* trace_variable(const MTAGLOBCTX* g) {
  char* name = MTAAddinState().trace_variable;
  if (name[0] == 0) {
    MTACopyField(name, sizeof MTAAddinState().trace_variable,
                 MTAControllerIniName(g, "_TRACE_LEVEL").c_str());
  }
  return name;
}

}  // namespace

QSTATUS MTARefreshConfig(MTAGLOBCTX* g, i32 ctx) {
  announce(ctx, 13093);
  // Children may copy the record at any moment: it is rebuilt aside and copied in whole, and
  // only then are they told to copy it again. The reloads trace their own failures.
  auto copy = std::make_unique<MTACFDATA>();
  std::memcpy(copy.get(), &g->cfdata, sizeof *copy);
  MTACFReloadConfigNAB(copy.get());
  MTACFReloadConfigQUILLONINI(copy.get());
  std::atomic_thread_fence(std::memory_order_seq_cst);
  std::memcpy(&g->cfdata, copy.get(), sizeof *copy);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  g->trace_mask = SMLSGetEnvLong(trace_variable(g));

  char name[32];
  for (i32 child = NULLTASKCONTEXT; MTAGetNextChildCTX(ctx, name, &child);) {
    MTAPutMsg(ctx, MTAGetChildQueue(child), QCMD_REFRESH_CONFIG, 0, nullptr);
    SMLSTraceText(ADDIN_TRACE, ctx, "Sent Config Refresh IPC to: %s", name);
  }
  return NOERROR;
}

QSTATUS MTAConRefresh(MTAGLOBCTX* g, i32 ctx, const char* text, int arg) {
  switch (arg) {
    case MTA_ARG_NONE:
    case MTA_ARG_ALL:
      // Runs when the text is read, on a later pass.
      return MTAPostConsoleText(g, kRefreshText);
    case MTA_ARG_CONFIG:
      return MTARefreshConfig(g, ctx);
    case MTA_ARG_MTAINFO:
      announce(ctx, 13100);
      return NOERROR;
    case MTA_ARG_ROUTING:
      announce(ctx, 13058);
      return NOERROR;
    default:
      MTALogUnknownRequest(ctx, text, ADDIN_NORMAL);
      return NOERROR;
  }
}
