// A global context with a controller slot, as the controller makes it, for runtime tests.
#pragma once

#include <string>
#include <vector>

#include "mta/runtime/mtaglob.h"

struct TestGlobal {
  std::string dir;
  DHANDLE handle = NULLHANDLE;
  MTAGLOBCTX* global = nullptr;
  MQHANDLE controller_mq = NULLMQHANDLE;
};

// Creates an arena in a fresh directory (with a quillon.ini holding `ini_text`), a global
// context of `slots` slots with the controller in slot 0 and its queue, and binds this process.
TestGlobal MakeTestGlobal(DWORD slots, const std::string& ini_text = "");
// Inserts a child slot as a parent does; returns its context id.
LONG InsertTestChild(TestGlobal& g, int index, const char* name, LONG parent);
void DestroyTestGlobal(TestGlobal& g);
MTATASKCONTEXT* TestSlot(TestGlobal& g, int index);

// The console lines queued since the last call.
std::vector<std::string> TakeConsoleLines(MQHANDLE console);
// The same, each line ended by '\n', for searching.
std::string TakeConsoleText(MQHANDLE console);
// The trace lines of ctx written since the last call, without their header (the trace log
// is closed and opened again, and the completed entries forgotten).
std::vector<std::string> TakeTraceLines(LONG ctx);
