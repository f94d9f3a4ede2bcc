// The controller's message service: drains its private queue once per main-loop pass,
// answers children that failed to start, frees the slots of children that quit, relays the
// two work notifications, and halts every child when the controller itself must stop.
#pragma once

#include "mta/runtime/mtaglob.h"
#include "platform/common/status.h"

inline constexpr u32 ADDIN_IPC_WAIT_MS = 180;
inline constexpr u16 ADDIN_IPC_BUFSIZE = 2048;

// The last wait status: 1119 or 1124 when the queue ran empty, 413 after the quit path, or
// another status of the wait.
QSTATUS MTAServiceIPCs(MTAGLOBCTX* global);
// The same with another wait for each message.
QSTATUS MTAServiceIPCsWait(MTAGLOBCTX* global, u32 wait_ms);
