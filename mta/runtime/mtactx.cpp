/*
 * Gives a process its view of the shared task table: one global block followed directly by an
 * array of slots, reached through a binding private to the process. MTABindGlobal has to run
 * before a slot is touched; the per-slot getters and setters then go through MTAGetCTXPtr, which
 * turns a context id into a slot address and ends the process when the id or the slot fails its
 * checks. Plain values live in the slot, where other processes can read them. Pointers stay in
 * maps of this process, and the slot holds only a pid as a marker.
 */
#include "mta/runtime/mtactx.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include "platform/console/console.h"
#include "platform/log/logformat.h"

namespace {

struct ProcessBinding {
  MTAGLOBCTX* global = nullptr;
  MEMID handle = MEMID_NONE;
  std::map<i32, void*> user_data;
  std::map<i32, MTAI18NSESSION*> i18n_sessions;
};

ProcessBinding& self() {
  static ProcessBinding binding;
  return binding;
}

// The slots start right behind the header. The binding is not checked here, so a caller must have
// made sure that the global pointer is not null.
MTATASKCONTEXT* slot_table() {
  return reinterpret_cast<MTATASKCONTEXT*>(reinterpret_cast<u8*>(self().global) +
                                           sizeof(MTAGLOBCTX));
}

}  // namespace

void MTAAbort() {
  ConsoleWrite("*** abort: Forcing access violation crash ***\n");
  // _exit skips the flushing of stdio buffers that a normal exit does, so buffered output would be
  // lost without this call.
  std::fflush(nullptr);
  _exit(3);
}

void MTAAssertFailed(const char* condition, const char* file, int line) {
  LogArg args[] = {condition, file, line};
  std::string text = LogFormat("Assertion failed: %s, file '%s' line %d", args, 3);
  ConsoleWrite(text.c_str());
  MTAAbort();
}

MTAGLOBCTX* MTAReturnGlobal(i32 /*ctx*/) { return self().global; }
MEMID MTAGlobalHandle() { return self().handle; }

void MTABindGlobal(MTAGLOBCTX* global, MEMID handle) {
  self().global = global;
  self().handle = handle;
}

// Replaces the whole binding, so the user data and session maps are emptied as well. What their
// pointers refer to is not freed.
void MTAUnbindGlobal() { self() = ProcessBinding{}; }

MTATASKCONTEXT* MTAGetCTXPtr(i32 ctx) {
  MTA_ASSERT(ctx != NULLTASKCONTEXT);
  MTA_ASSERT(ctx != 0);
  MTA_ASSERT(self().global != nullptr);
  // Ids outside the table are refused before the slot is touched.
  i32 index = ctx - MTA_FIRST_CTX;
  // MTA_FIRST_CTX gives index 0; with a slot_count of 10 the last id accepted is MTA_FIRST_CTX +
  // 9.
  MTA_ASSERT(index >= 0 && static_cast<u32>(index) < self().global->slot_count);
  MTATASKCONTEXT* pctx = &slot_table()[index];
  // A freed slot is zeroed, so an id kept after its task was destroyed stops here unless the slot
  // has been filled again.
  MTA_ASSERT(pctx->magic_number == MTATASKCONTEXT_MAGIC_NUMBER);
  return pctx;
}

const char* MTAGetTaskName(i32 ctx) {
  MTA_ASSERT(ctx != 0);
  return MTAGetCTXPtr(ctx)->task_name;
}

i32 MTAGetShellCTX(i32 ctx) {
  // Called for its checks alone; the answer comes from the first slot whichever valid id is
  // passed.
  MTAGetCTXPtr(ctx);
  return slot_table()[0].own_ctx;
}

// Walks the table: pass NULLTASKCONTEXT to begin, then the id last returned, until NULLTASKCONTEXT
// comes back. The slot of the id passed in is not read, so it may have been destroyed since the
// last step.
i32 MTANextCTX(i32 ctx) {
  MTA_ASSERT(ctx != 0);
  MTAGLOBCTX* g = self().global;
  if (g == nullptr) return NULLTASKCONTEXT;
  i32 start = ctx == NULLTASKCONTEXT ? MTA_FIRST_CTX : ctx + 1;
  i32 last = MTA_FIRST_CTX + static_cast<i32>(g->slot_count) - 1;
  for (i32 id = start < MTA_FIRST_CTX ? MTA_FIRST_CTX : start; id <= last; ++id) {
    if (slot_table()[id - MTA_FIRST_CTX].in_use == 1) return id;  // not one still being made
  }
  return NULLTASKCONTEXT;
}

// Ignores case and compares at most 32 characters; with equal names the lowest slot wins. On
// failure the caller's id is left at NULLTASKCONTEXT.
QSTATUS MTAFindCTXByName(const char* name, i32* ctx) {
  if (ctx != nullptr) *ctx = NULLTASKCONTEXT;
  if (name == nullptr || ctx == nullptr) return ERR_MTA_BAD_TASKNAME;
  for (i32 id = MTANextCTX(NULLTASKCONTEXT); id != NULLTASKCONTEXT; id = MTANextCTX(id)) {
    if (strncasecmp(MTAGetCTXPtr(id)->task_name, name, 32) == 0) {
      *ctx = id;
      return NOERROR;
    }
  }
  return ERR_MTA_BAD_TASKNAME;
}

u32 MTAGetCTXRunMode(i32 ctx) { return MTAGetCTXPtr(ctx)->setup.run_mode; }
void MTASetCTXTaskType(i32 ctx, u16 type) { MTAGetCTXPtr(ctx)->setup.task_type = type; }

void MTATouchCTX(i32 ctx) {
  TIMEDATE now{};
  TimeNow(&now);
  MTAGetCTXPtr(ctx)->last_activity = now;
}

u32 MTAGetCTXModule(i32 ctx) { return MTAGetCTXPtr(ctx)->module; }
void MTASetCTXModule(i32 ctx, u32 module) { MTAGetCTXPtr(ctx)->module = module; }

void* MTAGetCTXUserData(i32 ctx) {
  MTAGetCTXPtr(ctx);
  auto it = self().user_data.find(ctx);
  return it == self().user_data.end() ? nullptr : it->second;
}

void MTASetCTXUserData(i32 ctx, void* data) {
  MTAGetCTXPtr(ctx)->user_data = data != nullptr ? static_cast<u32>(getpid()) : 0;
  // Null is stored as an entry, which MTAGetCTXUserData returns just as it does a missing one.
  self().user_data[ctx] = data;
}

void MTASetTaskBusyState(i32 ctx, u32 state) { MTAGetCTXPtr(ctx)->work_state = state; }
u32 MTAGetTaskBusyState(i32 ctx) { return MTAGetCTXPtr(ctx)->work_state; }
u32 MTAGetQuitNow(i32 ctx) { return MTAGetCTXPtr(ctx)->quit_now; }
MQID MTAGetOwnMQ(i32 ctx) { return MTAGetCTXPtr(ctx)->own_mq; }
MQID MTAGetParentMQ(i32 ctx) { return MTAGetCTXPtr(ctx)->parent_mq; }
i32 MTAGetParentCTX(i32 ctx) { return MTAGetCTXPtr(ctx)->parent_ctx; }
u16 MTAGetTraceLogHandle(i32 ctx) { return MTAGetCTXPtr(ctx)->trace_log_handle; }
void MTASetTraceLogHandle(i32 ctx, u16 handle) { MTAGetCTXPtr(ctx)->trace_log_handle = handle; }
u32 MTAGetStatusLineHandle(i32 ctx) { return MTAGetCTXPtr(ctx)->status_line_handle; }
void MTASetStatusLineHandle(i32 ctx, u32 handle) {
  MTAGetCTXPtr(ctx)->status_line_handle = handle;
}

u32* MTAGetI18nSessionAddr(i32 ctx) {
  MTATASKCONTEXT* pctx = MTAGetCTXPtr(ctx);
  return reinterpret_cast<u32*>(reinterpret_cast<u8*>(pctx) +
                                  offsetof(MTATASKCONTEXT, i18n_session));
}
u32 MTAGetI18nSession(i32 ctx) { return MTAGetCTXPtr(ctx)->i18n_session; }
void MTASetTaskI18nHandle(i32 ctx, u32 handle) { MTAGetCTXPtr(ctx)->i18n_session = handle; }
void MTASetTaskI18nSession(i32 ctx, MTAI18NSESSION* session) {
  MTAGetCTXPtr(ctx)->i18n_session = session != nullptr ? static_cast<u32>(getpid()) : 0;
  if (session != nullptr) {
    self().i18n_sessions[ctx] = session;
  } else {
    self().i18n_sessions.erase(ctx);
  }
}
MTAI18NSESSION* MTAGetTaskI18nSession(i32 ctx) {
  MTAGetCTXPtr(ctx);
  const auto it = self().i18n_sessions.find(ctx);
  return it == self().i18n_sessions.end() ? nullptr : it->second;
}
void MTASetI18nDisabled(i32 ctx, u32 value) { MTAGetCTXPtr(ctx)->i18n_disabled = value; }
u32 MTAGetI18nDisabled(i32 ctx) { return MTAGetCTXPtr(ctx)->i18n_disabled; }
void MTASetI18nFlag2(i32 ctx, u32 value) { MTAGetCTXPtr(ctx)->i18n_flag2 = value; }
void MTASetI18nFlag3(i32 ctx, u32 value) { MTAGetCTXPtr(ctx)->i18n_flag3 = value; }
void MTASetI18nFlag4(i32 ctx, u32 value) { MTAGetCTXPtr(ctx)->i18n_flag4 = value; }

// Either of the two fields is enough to switch it off; i18n_flag2 and i18n_flag3 play no part.
QBOOL MTAIsI18nOff(i32 ctx) {
  MTATASKCONTEXT* pctx = MTAGetCTXPtr(ctx);
  return (pctx->i18n_disabled != 0 || pctx->i18n_flag4 != 0) ? TRUE : FALSE;
}

void MTAAddCTXBytes(i32 ctx, long delta) {
  MTATASKCONTEXT* pctx = MTAGetCTXPtr(ctx);
  auto* word = reinterpret_cast<u32*>(reinterpret_cast<u8*>(pctx) +
                                        offsetof(MTATASKCONTEXT, gsm_bytes));
  // A negative delta works through unsigned wrap-around: -100 becomes 4294967196, and adding that
  // to 500 leaves 400. The atomic step keeps additions by several processes from losing one
  // another.
  __atomic_fetch_add(word, static_cast<u32>(delta), __ATOMIC_SEQ_CST);
}
