// Per-process state of the logging package, shared by its units.
#pragma once

#include <string>

#include "mta/runtime/mtactx.h"

namespace smls {

struct ProcessState {
  i32 bound_ctx = NULLTASKCONTEXT;
  u32 module = 0;
  u32 line_counter = 1;
};

ProcessState& state();
// Context -1 resolved to the bound task, else to the controller; -1 when neither exists.
i32 resolve(i32 ctx);
i32 controller(const MTAGLOBCTX* g);
bool is_controller(const MTAGLOBCTX* g, i32 ctx);
// Controller name from the global context, "MTALS PKG" without one.
std::string controller_name(const MTAGLOBCTX* g);
// The string-table text of an id with this process's module; empty when there is none.
std::string message_text(QSTATUS id);
// The text a trace shows for a status.
std::string status_text(QSTATUS status);

}  // namespace smls
