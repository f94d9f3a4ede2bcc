// The layer's process-wide state, the task context and the sockets start-up.
#include "mta/pp/pp_trace.h"

PPSTATE& pp_state() {
  static PPSTATE state;
  return state;
}

void pp_reset_state() { pp_state() = PPSTATE{}; }

const char* pp_host_name() {
  const char* name = pp_state().host_name;
  return name != nullptr ? name : "";
}

void pp_set_context(i32 ctx) {
  pp_enter("pp_set_context()");
  pp_state().context = ctx;
  pp_exit("pp_set_context()");
}

// Linux sockets need no start-up; the flag keeps the once-per-process contract visible.
int pp_sock_init() {
  pp_state().sockets_started = 1;
  return 0;
}
