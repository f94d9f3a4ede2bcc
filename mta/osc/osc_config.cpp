// outdispatch's copy of the configuration, taken at start-up and on every refresh.
#include <cstring>

#include "mta/osc/osc.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtactx_parent.h"
#include "mta/runtime/mtaipc.h"
#include "mta/runtime/smls.h"

namespace {

void CopyText(char* field, std::size_t size, const char* text, std::size_t text_size) {
  std::size_t n = strnlen(text, text_size);
  if (n > size - 1) n = size - 1;
  std::memcpy(field, text, n);
  field[n] = 0;
}

u32 ConfiguredHandlers(i32 ctx, i32 configured) {
  if (configured <= 0) return 0;
  if (static_cast<u32>(configured) > OSC_MAX_HANDLERS) {
    SMLSQuickLogText(
        SMLS_WARNING, SMLS_LEVEL_MINIMAL, ctx, 0,
        "SMTPMaxOutbTasks %d is more than the %d handlers a controller keeps; %d are used",
        static_cast<int>(configured), static_cast<int>(OSC_MAX_HANDLERS),
        static_cast<int>(OSC_MAX_HANDLERS));
    return OSC_MAX_HANDLERS;
  }
  return static_cast<u32>(configured);
}

}  // namespace

void OSCGetConfigData(OSCBLOCK* block, i32 ctx, int mode) {
  MTAGLOBCTX* g = MTAReturnGlobal(ctx);
  const MTACFDATA* cf = &g->cfdata;
  CopyText(block->pd.local_domain, sizeof block->pd.local_domain, cf->Domain, sizeof cf->Domain);
  block->dialup_enabled = cf->dialup_enabled != 0 ? 1 : 0;
  i32 count = cf->connection_count;
  if (count < 0) count = 0;
  if (count > static_cast<i32>(MTACF_MAX_CONNECTIONS)) count = MTACF_MAX_CONNECTIONS;
  block->connections.assign(cf->connections, cf->connections + count);
  if (mode == 1) {
    CopyText(block->pd.host_name, sizeof block->pd.host_name, cf->SMTPFullHostDomain,
             sizeof cf->SMTPFullHostDomain);
    block->handlers = ConfiguredHandlers(ctx, cf->SMTPMaxOutbTasks);
  }
  if (mode == 2) {
    char name[32];
    for (i32 cookie = NULLTASKCONTEXT; MTAGetNextChildCTX(ctx, name, &cookie);) {
      QSTATUS s = MTAPutMsg(ctx, MTAGetChildQueue(cookie), QCMD_REFRESH_CONFIG, 0, nullptr);
      if (s != NOERROR) SMLSTraceError(OSC_TRACE_FLAGS, ctx, s, "MTAPutMsg()", __LINE__, __FILE__);
    }
  }
  SMLSTraceText(OSC_TRACE_FLAGS, ctx,
                "Config Data: Max OUTB Tasks =%lu, SMTP local domain = %s,                 "
                "host name = %s",
                static_cast<unsigned long>(block->handlers), block->pd.local_domain,
                block->pd.host_name);
}
