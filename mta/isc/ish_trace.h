// Trace lines of the inbound handler, written under its task context and component.
#pragma once

#include "mta/isc/ish.h"
#include "mta/runtime/smls.h"

template <typename... A>
void ish_trace(const ISHBLOCK* b, const char* format, const A&... a) {
  SMLSTraceText(ISH_TRACE_FLAGS, b->ctx, format, a...);
}
