// Per-process state of the logging package, shared by its units.
#pragma once

#include <string>

#include "mta/runtime/mtactx.h"

namespace smls {

struct ProcessState {
  LONG bound_ctx = NULLTASKCONTEXT;
  DWORD module = 0;
  DWORD line_counter = 1;
};

ProcessState& state();
// Context -1 resolved to the bound task, else to the controller; -1 when neither exists.
LONG resolve(LONG ctx);
LONG controller(const MTAGLOBCTX* g);
bool is_controller(const MTAGLOBCTX* g, LONG ctx);
// Controller name from the global context, "MTALS PKG" without one.
std::string controller_name(const MTAGLOBCTX* g);
// The string-table text of an id with this process's module; empty when there is none.
std::string message_text(STATUS id);
// The text a trace shows for a status.
std::string status_text(STATUS status);

}  // namespace smls
