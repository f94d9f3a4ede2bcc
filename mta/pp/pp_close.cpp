// Closing an endpoint and cleaning up the transport.
#include "mta/pp/pp_trace.h"
#include "platform/env/env.h"

namespace {

bool win95_close() {
  char value[8] = "";
  return EnvGetString("KESTREL_WIN95", value, sizeof value) && value[0] == '1';
}

// Sends this side's release and reads the client's end, for clients that lose the last reply
// when the connection is simply closed. Bounded: a client that never ends is closed anyway.
void release_first(NTIEP ep) {
  QSTATUS code = nti_sndrel(ep);
  if (code != NOERROR) NtiError(ep, &code, "*** nti_sndrel");
  for (int turn = 0; turn < PP_RCVDIS_TRIES; ++turn) {
    code = nti_rcvdis(ep, nullptr);
    if (code == NTI_TRYAGAIN) continue;
    if (code != NOERROR) NtiError(ep, &code, "*** nti_rcvdis");
    return;
  }
  pp_trace("*** nti_rcvdis - no disconnect after %d tries, closing", PP_RCVDIS_TRIES);
}

}  // namespace

QSTATUS NtiClose(NTIEP ep) {
  pp_enter("NtiClose()");
  pp_trace("** NTI_CLOSE **");
  if (win95_close() && pp_state().internalized == 1) release_first(ep);
  QSTATUS code = nti_close(ep);
  if (code != NOERROR) NtiError(ep, &code, "*** nti_close");
  pp_exit("NtiClose()");
  return code;
}

void NtiCleanup() {
  pp_enter("NtiCleanup()");
  QSTATUS code = nti_cleanup();
  // Logged once: a second line of the same failure tells nothing more.
  if (code != NOERROR) {
    SMLSQuickLog(SMLS_PLAIN, SMLS_LEVEL_NORMAL, pp_state().context, 0, PP_MSG_NTI_CLEANUP_FAILED,
                 static_cast<int>(code));
  }
  pp_exit("NtiCleanup()");
}
