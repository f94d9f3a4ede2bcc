// An instance with the controller's global context built by its own start-up code, in this
// test process: a data directory with quillon.ini, its arena, a console queue to read the
// log lines from, and this process bound as the controller.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "mta/runtime/mtaglob.h"

// quillon.ini lines by name, added to (or replacing) the fixture's defaults.
using AddinIni = std::map<std::string, std::string>;

struct AddinInstance {
  std::string dir;
  MQID console = MQID_NONE;
  MTAGLOBCTX* g = nullptr;
  i32 ctx = NULLTASKCONTEXT;
};

// ASSERTs inside: check HasFatalFailure() after it.
void OpenAddinInstance(AddinInstance* in, const AddinIni& ini = {});
void CloseAddinInstance(AddinInstance* in);
// Rewrites quillon.ini with the defaults and `ini`.
void WriteAddinIni(const std::string& dir, const AddinIni& ini);

// The log lines written so far (each followed by '\n'), taken off the console queue.
std::string TakeConsole(AddinInstance& in);
// The texts waiting on the controller's public queue, taken off it.
std::vector<std::string> TakePublic(AddinInstance& in);
void PostPublic(AddinInstance& in, const std::string& text);

// A slot of the controller's for a task that exists only as far as the test says.
i32 InsertFakeChild(AddinInstance& in, const char* name);
// A queue the test reads, recorded in a slot as the task's own queue (and as the parent's
// handle of it, which is the same queue).
MQID GiveFakeQueue(i32 ctx, const char* queue_name);
// The raw messages waiting on a test queue.
struct RawMsg {
  i32 sender;
  u32 command;
};
std::vector<RawMsg> TakeRaw(MQID queue);
// An empty note database in the data directory.
void MakeDatabase(AddinInstance& in, const char* file, const char* title = "test");
bool FileExists(const std::string& path);
