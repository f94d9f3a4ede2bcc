// A global context with a controller slot, as the controller makes it, for runtime tests.
#pragma once

#include <string>
#include <vector>

#include "mta/runtime/mtaglob.h"

struct TestGlobal {
  std::string dir;
  MEMID handle = MEMID_NONE;
  MTAGLOBCTX* global = nullptr;
  MQID controller_mq = MQID_NONE;
};

// Creates an arena in a fresh directory (with a quillon.ini holding `ini_text`), a global
// context of `slots` slots with the controller in slot 0 and its queue, and binds this process.
TestGlobal MakeTestGlobal(u32 slots, const std::string& ini_text = "");
// Inserts a child slot as a parent does; returns its context id.
i32 InsertTestChild(TestGlobal& g, int index, const char* name, i32 parent);
void DestroyTestGlobal(TestGlobal& g);
MTATASKCONTEXT* TestSlot(TestGlobal& g, int index);

// The command words (masked with QCMD_MASK) of the messages waiting in a task queue, taken
// off it: what a task has reported to its parent so far.
std::vector<u32> TakeQueueCommands(MQID queue);
// The console lines queued since the last call.
std::vector<std::string> TakeConsoleLines(MQID console);
// The same, each line ended by '\n', for searching.
std::string TakeConsoleText(MQID console);
// The trace lines of ctx written since the last call, without their header (the trace log
// is closed and opened again, and the completed entries forgotten).
std::vector<std::string> TakeTraceLines(i32 ctx);
