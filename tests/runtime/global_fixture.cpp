/*
 * Builds a small working runtime in a temporary directory, so that tests can run runtime code
 * without a real controller. One global block holds the context header and its task slots; slot 0
 * is filled as the controller, and further children are added as bare slot entries without
 * starting a process. The helpers that take commands, console lines or trace lines consume what
 * they return, so successive calls see only new output. The setup touches process-wide state, so
 * each global has to be destroyed before the next one is made.
 */
#include "tests/runtime/global_fixture.h"

#include <cstring>
#include <fstream>

#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtaipc.h"
#include "mta/runtime/smls.h"
#include "platform/arena/arena.h"
#include "platform/console/console.h"
#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/mq/mq.h"
#include "platform/proc/instance.h"
#include "tests/helpers/peer.h"

// The slots lie directly behind the header in the same block: the byte cast steps over the header,
// then the index counts whole slots.
MTATASKCONTEXT* TestSlot(TestGlobal& g, int index) {
  return reinterpret_cast<MTATASKCONTEXT*>(reinterpret_cast<u8*>(g.global) + sizeof(MTAGLOBCTX)) +
         index;
}

TestGlobal MakeTestGlobal(u32 slots, const std::string& ini_text) {
  TestGlobal g;
  g.dir = MakeTempDir("rt");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // directory is handed on. Text passed in lands in the [Quillon] section unless it opens its own.
  std::ofstream(g.dir + "/quillon.ini") << "[Quillon]\nServerName=CN=test/O=Kestrel\n" << ini_text;
  ArenaCreate(g.dir.c_str(), 16);
  QuillonInitProcess(g.dir.c_str());
  OSMemAlloc(MTAGLOBCTX_BLOCK_TYPE, MTAGlobalContextSize(slots), &g.handle);
  g.global = static_cast<MTAGLOBCTX*>(OSLockObject(g.handle));
  MTAGLOBCTX* gc = g.global;
  gc->self_handle = g.handle;
  gc->module = MTAProgramModule();
  std::snprintf(gc->controller_name, sizeof gc->controller_name, "KESTREL");
  std::snprintf(gc->server_name, sizeof gc->server_name, "CN=test/O=Kestrel");
  std::snprintf(gc->data_directory, sizeof gc->data_directory, "%s", g.dir.c_str());
  gc->build_number = 200;
  gc->slot_count = slots;
  gc->cfdata.SMTPLogLevel = 3;
  gc->controller_ctx = MTA_FIRST_CTX;
  MTATASKCONTEXT* c = TestSlot(g, 0);
  c->setup.run_mode = MTA_RUN_PROCESS;
  c->setup.task_type = MTA_CONTROLLER_TASK_TYPE;
  std::snprintf(c->task_name, sizeof c->task_name, "KESTREL");
  std::snprintf(c->mq_name, sizeof c->mq_name, "KESTREL0000CAFE");
  c->in_use = 1;
  c->parent_ctx = MTA_FIRST_CTX;
  c->own_ctx = MTA_FIRST_CTX;
  c->startup = 1;
  c->magic_number = MTATASKCONTEXT_MAGIC_NUMBER;
  MQCreate(c->mq_name, 1000, 0);
  MQOpen(c->mq_name, MQ_OPEN_OPTIONS, &g.controller_mq);
  c->own_mq = g.controller_mq;
  // Binding comes after the block and slot 0 are filled, and the calls below rely on it to find
  // the context.
  MTABindGlobal(gc, g.handle);
  SMLSInit(MTA_FIRST_CTX);
  MTAAppendCTX(MTA_FIRST_CTX);
  return g;
}

i32 InsertTestChild(TestGlobal& g, int index, const char* name, i32 parent) {
  MTATASKCONTEXT* c = TestSlot(g, index);
  // Clears what an earlier child left, so a slot can be reused. Index 0 is the controller's.
  std::memset(c, 0, sizeof *c);
  c->setup.run_mode = MTA_RUN_PROCESS;
  c->setup.task_type = 14144;
  std::snprintf(c->task_name, sizeof c->task_name, "%s", name);
  c->abort_child = 1;
  c->in_use = 1;
  c->parent_ctx = parent;
  c->own_ctx = MTA_FIRST_CTX + index;
  c->magic_number = MTATASKCONTEXT_MAGIC_NUMBER;
  return c->own_ctx;
}

void DestroyTestGlobal(TestGlobal& g) {
  SMLSReset();
  MTAUnbindGlobal();
  StatusLineResetProcess();
  LogResetProcess();
  ArenaDestroy();
  QuillonTermProcess();
  RemoveTree(g.dir);
  // Drops the handles and pointer, which no longer refer to anything once the arena is gone.
  g = TestGlobal{};
}

std::vector<u32> TakeQueueCommands(MQID queue) {
  std::vector<u32> got;
  for (;;) {
    i32 sender = 0;
    u32 command = 0;
    char buf[8];
    u16 size = 0;
    if (MTAMultiWait(1, queue, &sender, nullptr, &command, sizeof buf, buf, &size) != NOERROR)
      break;
    got.push_back(command & QCMD_MASK);
  }
  return got;
}

std::vector<std::string> TakeConsoleLines(MQID console) {
  std::vector<std::string> lines;
  char buf[CONSOLE_MAX_TEXT];
  u16 len = 0;
  // Stops at the first result other than NOERROR, which includes an empty queue. Text length comes
  // from the queue, not from a NUL.
  while (MQGet(console, buf, sizeof buf, MQ_NO_WAIT, 0, &len) == NOERROR) {
    lines.emplace_back(buf, len);
  }
  return lines;
}

std::string TakeConsoleText(MQID console) {
  std::string all;
  for (const std::string& line : TakeConsoleLines(console)) all += line + '\n';
  return all;
}

std::vector<std::string> TakeTraceLines(i32 ctx) {
  // Closing first moves the open log into the completed entries read below.
  SMLSCloseTraceLog(ctx);
  std::vector<std::string> lines;
  for (const LogEntryRecord& entry : LogCompletedEntries()) {
    for (const auto& line : entry.lines) {
      std::size_t at = line.second.find("<TRACE> ");
      // 8 is the length of "<TRACE> " with its space.
      lines.push_back(at == std::string::npos ? line.second : line.second.substr(at + 8));
    }
  }
  LogResetProcess();
  SMLSOpenTraceLog(ctx);
  return lines;
}
