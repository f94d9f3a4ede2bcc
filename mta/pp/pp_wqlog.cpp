// Work-queue statuses in the log, with a hint for the administrator.
#include "mta/pp/pp_trace.h"

namespace {

// The work queue's own error codes; 13284-13289 name its databases.
bool queue_own_code(QSTATUS code) {
  return (code >= 13277 && code <= 13283) || (code >= 13290 && code <= 13301);
}

}  // namespace

void WQLogError(i32 ctx, QSTATUS status) {
  QSTATUS code = ERR(status);
  bool own = queue_own_code(code);
  u32 flags = own ? SMLS_NORMAL : SMLS_FAILURE;
  if ((status & STS_REPORTED) == 0) {
    if (code >= 13056) {
      SMLSQuickLog(flags, SMLS_LEVEL_MINIMAL, ctx, 0, code);
    } else {
      SMLSQuickLogText(flags, SMLS_LEVEL_MINIMAL, ctx, code, "Work queue status %u", static_cast<unsigned>(code));
    }
  }
  SMLSQuickLog(flags, SMLS_LEVEL_MINIMAL, ctx, 0, own ? PP_MSG_WQ_HINT_CORRUPT : PP_MSG_WQ_HINT_COMPACT);
}
