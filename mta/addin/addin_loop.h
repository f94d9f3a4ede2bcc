// The controller's main loop and its supervision of the children between passes.
#pragma once

#include "mta/runtime/mtaglob.h"
#include "platform/common/status.h"

// Alternates console text, inter-task messages and housekeeping until the controller may
// end; returns 0.
QSTATUS MTAMainLoop(MTAGLOBCTX* global);
// Waits n seconds in short idle delays; stops early when the task must stop. Always 0.
QSTATUS MTASleepSecs(u32 n);

// Destroys the slots of children that have stopped (SHUTDOWN raised or process ended) after
// handling what they sent before; while quitting, ends the children that are still there
// once the stop limit has passed. A quit therefore never waits on a child that died or
// dropped its QCMD_QUIT.
void MTASuperviseChildren(MTAGLOBCTX* global);
// Remembers when the quit began (the console interpreter calls it).
void MTANoteQuitBegun();
