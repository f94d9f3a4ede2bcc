// Starting the protocol driver: once per process.
#include "mta/pp/pp_trace.h"

// Starts the transport driver on the first call; later calls find the flag in pp_state() set and
// return NOERROR without reaching nti_init or changing the host name.
QSTATUS smtp_pd_init(SMTPPDDATA* data) {
  pp_enter("smtp_pd_init()");
  PPSTATE& state = pp_state();
  if (state.initialised != 0) {
    pp_trace("Already intitialized");
    pp_exit("smtp_pd_init()");
    return NOERROR;
  }
  state.initialised = 1;
  // Only the pointer is kept, so the caller's string must outlive every use of pp_host_name().
  state.host_name = data != nullptr ? data->host_name : nullptr;
  if (*pp_host_name() != 0) {
    pp_trace("Local domain name = %s", pp_host_name());
  } else {
    pp_trace("Local domain name is not configured");
  }
  QSTATUS code = nti_init("");
  if (code != NOERROR) {
    SMLSTraceError(PP_TRACE_FLAGS, state.context, code, "nti_init()", __LINE__, __FILE__);
    SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_MINIMAL, state.context, 0, PP_MSG_NTI_INIT_FAILED, static_cast<int>(code));
    code = static_cast<QSTATUS>(code | STS_REPORTED);
  }
  pp_exit("smtp_pd_init()");
  return code;
}
