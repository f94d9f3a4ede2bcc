// outdispatch's copy of the configuration, taken at start-up and on every refresh.
#include <cstring>

#include "mta/osc/osc.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtactx_parent.h"
#include "mta/runtime/mtaipc.h"
#include "mta/runtime/mtatask.h"
#include "mta/runtime/mtautil.h"
#include "mta/runtime/smls.h"

namespace {



}  // namespace

// Every mode copies the local domain, the dial-up switch and the connections. Mode 1 also sets the
// host name and the handler limit, which mode 2 leaves as they were. Mode 2, used for
// QCMD_REFRESH_CONFIG, also passes the refresh on to the child tasks.
void OSCGetConfigData(OSCBLOCK* block, i32 ctx, int mode) {
  MTAGLOBCTX* g = MTAReturnGlobal(ctx);
  const MTACFDATA* cf = &g->cfdata;
  MTAUtilCopyText(block->pd.local_domain, sizeof block->pd.local_domain, cf->Domain, sizeof cf->Domain);
  block->dialup_enabled = cf->dialup_enabled != 0 ? 1 : 0;
  i32 count = cf->connection_count;
  // Both bounds matter because assign takes a pointer range: a count of -1 becomes 0 and gives an
  // empty list, and one above MTACF_MAX_CONNECTIONS is cut to it.
  if (count < 0) count = 0;
  if (count > static_cast<i32>(MTACF_MAX_CONNECTIONS)) count = MTACF_MAX_CONNECTIONS;
  block->connections.assign(cf->connections, cf->connections + count);
  if (mode == 1) {
    MTAUtilCopyText(block->pd.host_name, sizeof block->pd.host_name, cf->SMTPFullHostDomain,
             sizeof cf->SMTPFullHostDomain);
    block->handlers =
        MTAConfiguredHandlers(ctx, cf->SMTPMaxOutbTasks, OSC_MAX_HANDLERS, "SMTPMaxOutbTasks");
  }
  if (mode == 2) {
    char name[32];
    // The cookie starts at NULLTASKCONTEXT and then holds the child just found. A failed message
    // is only traced, so the remaining children still get theirs.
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
