// What outdispatch tells the platform's connection schedule about transfer requests.
#include "mta/osc/osc.h"
#include "mta/runtime/smls.h"
#include "platform/rlan/rlan.h"

namespace {
constexpr const char* kScheduleTask = "SMTP Mail Routing";
}  // namespace

// The schedule only takes note; its answer is not used.
void OSCScheduleBegin(i32 ctx, const char* connection) {
  SMLSTraceText(OSC_TRACE_FLAGS, ctx, "Connection schedule: transfer for %s begins", connection);
  SchedConnectionBegin(kScheduleTask, connection);
}

void OSCScheduleRefused(i32 ctx, const char* connection) {
  SMLSTraceText(OSC_TRACE_FLAGS, ctx, "Connection schedule: transfer for %s refused", connection);
  SchedConnectionRefused(kScheduleTask, connection);
}
