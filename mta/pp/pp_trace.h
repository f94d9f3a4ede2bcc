// Trace lines of the protocol-driver layer, written under its context and component.
#pragma once

#include "mta/pp/pp.h"
#include "mta/runtime/smls.h"

template <typename... A>
void pp_trace(const char* format, const A&... a) {
  SMLSTraceText(PP_TRACE_FLAGS, pp_state().context, format, a...);
}

inline void pp_enter(const char* function) { pp_trace("==> Entering function -- %s", function); }
inline void pp_exit(const char* function) { pp_trace("<== Exiting function -- %s", function); }
