// The controller's message service: serves its private queue once per main-loop pass,
// answers children that failed to start, frees the slots of children that quit, relays the
// two work notifications, and halts every child when the controller itself must stop.
#pragma once

#include "mta/runtime/mtaglob.h"
#include "platform/common/status.h"

inline constexpr u32 ADDIN_IPC_WAIT_MS = 180;
// The longest one pass serves the queue while messages keep coming: under a steady flow of
// work notices the console commands and the watch over the children get their turn.
inline constexpr u32 ADDIN_IPC_PASS_MS = 500;
inline constexpr u16 ADDIN_IPC_BUFSIZE = 2048;

// The last wait status: 1119 or 1124 when the queue ran empty, 413 after the quit path, or
// another status of the wait; 0 when the pass ended after ADDIN_IPC_PASS_MS with messages
// still coming (every message queued when it began has been served).
QSTATUS MTAServiceIPCs(MTAGLOBCTX* global);
// The same with another wait for each message.
QSTATUS MTAServiceIPCsWait(MTAGLOBCTX* global, u32 wait_ms);
