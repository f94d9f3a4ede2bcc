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
  DHANDLE handle = NULLHANDLE;
  std::map<LONG, void*> user_data;
};

ProcessBinding& self() {
  static ProcessBinding binding;
  return binding;
}

MTATASKCONTEXT* slot_table() {
  return reinterpret_cast<MTATASKCONTEXT*>(reinterpret_cast<BYTE*>(self().global) +
                                           sizeof(MTAGLOBCTX));
}

}  // namespace

void MTAAbort() {
  ConsoleWrite("*** abort: Forcing access violation crash ***\n");
  std::fflush(nullptr);
  _exit(3);
}

void MTAAssertFailed(const char* condition, const char* file, int line) {
  LogArg args[] = {condition, file, line};
  std::string text = LogFormat("Assertion failed: %s, file '%s' line %d", args, 3);
  ConsoleWrite(text.c_str());
  MTAAbort();
}

MTAGLOBCTX* MTAReturnGlobal(LONG /*ctx*/) { return self().global; }
DHANDLE MTAGlobalHandle() { return self().handle; }

void MTABindGlobal(MTAGLOBCTX* global, DHANDLE handle) {
  self().global = global;
  self().handle = handle;
}

void MTAUnbindGlobal() { self() = ProcessBinding{}; }

MTATASKCONTEXT* MTAGetCTXPtr(LONG ctx) {
  MTA_ASSERT(ctx != NULLTASKCONTEXT);
  MTA_ASSERT(ctx != 0);
  MTA_ASSERT(self().global != nullptr);
  // Ids outside the table are refused before the slot is touched.
  LONG index = ctx - MTA_FIRST_CTX;
  MTA_ASSERT(index >= 0 && static_cast<DWORD>(index) < self().global->slot_count);
  MTATASKCONTEXT* pctx = &slot_table()[index];
  MTA_ASSERT(pctx->magic_number == MTATASKCONTEXT_MAGIC_NUMBER);
  return pctx;
}

const char* MTAGetTaskName(LONG ctx) {
  MTA_ASSERT(ctx != 0);
  return MTAGetCTXPtr(ctx)->task_name;
}

LONG MTAGetShellCTX(LONG ctx) {
  MTAGetCTXPtr(ctx);
  return slot_table()[0].own_ctx;
}

LONG MTANextCTX(LONG ctx) {
  MTA_ASSERT(ctx != 0);
  MTAGLOBCTX* g = self().global;
  if (g == nullptr) return NULLTASKCONTEXT;
  LONG start = ctx == NULLTASKCONTEXT ? MTA_FIRST_CTX : ctx + 1;
  LONG last = MTA_FIRST_CTX + static_cast<LONG>(g->slot_count) - 1;
  for (LONG id = start < MTA_FIRST_CTX ? MTA_FIRST_CTX : start; id <= last; ++id) {
    if (slot_table()[id - MTA_FIRST_CTX].in_use != 0) return id;
  }
  return NULLTASKCONTEXT;
}

STATUS MTAFindCTXByName(const char* name, LONG* ctx) {
  if (ctx != nullptr) *ctx = NULLTASKCONTEXT;
  if (name == nullptr || ctx == nullptr) return ERR_MTA_BAD_TASKNAME;
  for (LONG id = MTANextCTX(NULLTASKCONTEXT); id != NULLTASKCONTEXT; id = MTANextCTX(id)) {
    if (strncasecmp(MTAGetCTXPtr(id)->task_name, name, 32) == 0) {
      *ctx = id;
      return NOERROR;
    }
  }
  return ERR_MTA_BAD_TASKNAME;
}

DWORD MTAGetCTXRunMode(LONG ctx) { return MTAGetCTXPtr(ctx)->setup.run_mode; }
void MTASetCTXTaskType(LONG ctx, WORD type) { MTAGetCTXPtr(ctx)->setup.task_type = type; }

void MTATouchCTX(LONG ctx) {
  TIMEDATE now{};
  OSCurrentTIMEDATE(&now);
  MTAGetCTXPtr(ctx)->last_activity = now;
}

DWORD MTAGetCTXModule(LONG ctx) { return MTAGetCTXPtr(ctx)->module; }
void MTASetCTXModule(LONG ctx, DWORD module) { MTAGetCTXPtr(ctx)->module = module; }

void* MTAGetCTXUserData(LONG ctx) {
  MTAGetCTXPtr(ctx);
  auto it = self().user_data.find(ctx);
  return it == self().user_data.end() ? nullptr : it->second;
}

void MTASetCTXUserData(LONG ctx, void* data) {
  MTAGetCTXPtr(ctx)->user_data = data != nullptr ? static_cast<DWORD>(getpid()) : 0;
  self().user_data[ctx] = data;
}

void MTASetTaskBusyState(LONG ctx, DWORD state) { MTAGetCTXPtr(ctx)->work_state = state; }
DWORD MTAGetTaskBusyState(LONG ctx) { return MTAGetCTXPtr(ctx)->work_state; }
DWORD MTAGetQuitNow(LONG ctx) { return MTAGetCTXPtr(ctx)->quit_now; }
MQHANDLE MTAGetOwnMQ(LONG ctx) { return MTAGetCTXPtr(ctx)->own_mq; }
MQHANDLE MTAGetParentMQ(LONG ctx) { return MTAGetCTXPtr(ctx)->parent_mq; }
LONG MTAGetParentCTX(LONG ctx) { return MTAGetCTXPtr(ctx)->parent_ctx; }
WORD MTAGetTraceLogHandle(LONG ctx) { return MTAGetCTXPtr(ctx)->trace_log_handle; }
void MTASetTraceLogHandle(LONG ctx, WORD handle) { MTAGetCTXPtr(ctx)->trace_log_handle = handle; }
DWORD MTAGetStatusLineHandle(LONG ctx) { return MTAGetCTXPtr(ctx)->status_line_handle; }
void MTASetStatusLineHandle(LONG ctx, DWORD handle) {
  MTAGetCTXPtr(ctx)->status_line_handle = handle;
}

DWORD* MTAGetI18nSessionAddr(LONG ctx) {
  MTATASKCONTEXT* pctx = MTAGetCTXPtr(ctx);
  return reinterpret_cast<DWORD*>(reinterpret_cast<BYTE*>(pctx) +
                                  offsetof(MTATASKCONTEXT, i18n_session));
}
DWORD MTAGetI18nSession(LONG ctx) { return MTAGetCTXPtr(ctx)->i18n_session; }
void MTASetTaskI18nHandle(LONG ctx, DWORD handle) { MTAGetCTXPtr(ctx)->i18n_session = handle; }
void MTASetI18nDisabled(LONG ctx, DWORD value) { MTAGetCTXPtr(ctx)->i18n_disabled = value; }
DWORD MTAGetI18nDisabled(LONG ctx) { return MTAGetCTXPtr(ctx)->i18n_disabled; }
void MTASetI18nFlag2(LONG ctx, DWORD value) { MTAGetCTXPtr(ctx)->i18n_flag2 = value; }
void MTASetI18nFlag3(LONG ctx, DWORD value) { MTAGetCTXPtr(ctx)->i18n_flag3 = value; }
void MTASetI18nFlag4(LONG ctx, DWORD value) { MTAGetCTXPtr(ctx)->i18n_flag4 = value; }

BOOL MTAIsI18nOff(LONG ctx) {
  MTATASKCONTEXT* pctx = MTAGetCTXPtr(ctx);
  return (pctx->i18n_disabled != 0 || pctx->i18n_flag4 != 0) ? TRUE : FALSE;
}

void MTAAddCTXBytes(LONG ctx, long delta) {
  MTATASKCONTEXT* pctx = MTAGetCTXPtr(ctx);
  auto* word = reinterpret_cast<DWORD*>(reinterpret_cast<BYTE*>(pctx) +
                                        offsetof(MTATASKCONTEXT, gsm_bytes));
  __atomic_fetch_add(word, static_cast<DWORD>(delta), __ATOMIC_SEQ_CST);
}
