// A global context with a controller slot, as the controller makes it, for runtime tests.
#pragma once

#include <string>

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
