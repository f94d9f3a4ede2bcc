// The global context shared by every task of the system, and its task-context slots. Both
// records are read and written by several processes at once, so their byte layout is fixed:
// packed, little-endian, checked field by field below.
#pragma once

#include <cstddef>

#include "mta/runtime/smtpcfg.h"
#include "platform/common/qtypes.h"
#include "platform/time/qtime.h"

inline constexpr LONG NULLTASKCONTEXT = -1;
inline constexpr LONG MTA_FIRST_CTX = 9876;
inline constexpr DWORD MTATASKCONTEXT_MAGIC_NUMBER = 0x4D544358;
inline constexpr DWORD MTA_RUN_PROCESS = 0x10000000;
inline constexpr DWORD MTA_RUN_THREAD = 0x20000000;
inline constexpr WORD MTAGLOBCTX_BLOCK_TYPE = 0xB300;
inline constexpr WORD MTA_CONTROLLER_TASK_TYPE = 0x3300;
inline constexpr DWORD MTA_MIN_TASKS = 8;
inline constexpr DWORD MTA_MAX_TASKS = 500;
inline constexpr DWORD MTA_DEFAULT_TASKS = 22;

#pragma pack(push, 1)

// The parent's part of a slot, copied in when the slot is inserted.
struct MTATASKSETUP {
  DWORD run_mode;
  DWORD thread_arg;
  DWORD stack_size;
  char image_name[256];
  char arguments[256];
  DWORD setup_word1;
  DWORD setup_word2;
  DWORD thread_or_process_id;
  WORD task_type;
};
static_assert(sizeof(MTATASKSETUP) == 538);

struct MTATASKCONTEXT {
  MTATASKSETUP setup;
  char task_name[32];
  TIMEDATE last_activity;
  char mq_name[44];
  DWORD own_mq;
  DWORD parent_mq;
  DWORD child_mq;
  DWORD abort_child;
  DWORD shutdown;
  DWORD debugged;
  DWORD startup;
  BYTE unused[82];
  DWORD quit_now;
  WORD trace_log_handle;
  DWORD status_line_handle;
  DWORD module;
  DWORD gsm_bytes;
  DWORD work_state;
  DWORD user_data;
  DWORD i18n_session;
  DWORD i18n_disabled;
  DWORD i18n_flag2;
  DWORD i18n_flag3;
  DWORD i18n_flag4;
  DWORD in_use;
  LONG parent_ctx;
  LONG own_ctx;
  DWORD magic_number;
};

struct MTAGLOBCTX {
  DHANDLE self_handle;
  DWORD module;
  char version[32];
  DWORD trace_mask;
  char platform_text[139];
  BYTE controller_flags[4];
  DWORD daily_hk_off;
  DWORD msgtracking_off;
  char server_name[256];
  char server_name_abbrev[256];
  char mail_domain[32];
  char data_directory[256];
  TIMEDATE started;
  char controller_name[32];
  WORD build_number;
  char server_tasks[256];
  DWORD public_mq;
  DWORD ismta_quiting;
  LONG controller_ctx;
  DWORD reserved_flag;
  MTACFDATA cfdata;
  DWORD slot_count;
  // MTATASKCONTEXT slots[slot_count] follow.
};

#pragma pack(pop)

static_assert(sizeof(TIMEDATE) == 8);
static_assert(sizeof(MTATASKCONTEXT) == 794);
static_assert(offsetof(MTATASKCONTEXT, setup.thread_or_process_id) == 532);
static_assert(offsetof(MTATASKCONTEXT, setup.task_type) == 536);
static_assert(offsetof(MTATASKCONTEXT, task_name) == 538);
static_assert(offsetof(MTATASKCONTEXT, last_activity) == 570);
static_assert(offsetof(MTATASKCONTEXT, mq_name) == 578);
static_assert(offsetof(MTATASKCONTEXT, own_mq) == 622);
static_assert(offsetof(MTATASKCONTEXT, parent_mq) == 626);
static_assert(offsetof(MTATASKCONTEXT, child_mq) == 630);
static_assert(offsetof(MTATASKCONTEXT, abort_child) == 634);
static_assert(offsetof(MTATASKCONTEXT, shutdown) == 638);
static_assert(offsetof(MTATASKCONTEXT, debugged) == 642);
static_assert(offsetof(MTATASKCONTEXT, startup) == 646);
static_assert(offsetof(MTATASKCONTEXT, quit_now) == 732);
static_assert(offsetof(MTATASKCONTEXT, trace_log_handle) == 736);
static_assert(offsetof(MTATASKCONTEXT, status_line_handle) == 738);
static_assert(offsetof(MTATASKCONTEXT, module) == 742);
static_assert(offsetof(MTATASKCONTEXT, gsm_bytes) == 746);
static_assert(offsetof(MTATASKCONTEXT, work_state) == 750);
static_assert(offsetof(MTATASKCONTEXT, user_data) == 754);
static_assert(offsetof(MTATASKCONTEXT, i18n_session) == 758);
static_assert(offsetof(MTATASKCONTEXT, i18n_disabled) == 762);
static_assert(offsetof(MTATASKCONTEXT, i18n_flag4) == 774);
static_assert(offsetof(MTATASKCONTEXT, in_use) == 778);
static_assert(offsetof(MTATASKCONTEXT, parent_ctx) == 782);
static_assert(offsetof(MTATASKCONTEXT, own_ctx) == 786);
static_assert(offsetof(MTATASKCONTEXT, magic_number) == 790);

static_assert(offsetof(MTAGLOBCTX, module) == 4);
static_assert(offsetof(MTAGLOBCTX, version) == 8);
static_assert(offsetof(MTAGLOBCTX, trace_mask) == 40);
static_assert(offsetof(MTAGLOBCTX, platform_text) == 44);
static_assert(offsetof(MTAGLOBCTX, controller_flags) == 183);
static_assert(offsetof(MTAGLOBCTX, daily_hk_off) == 187);
static_assert(offsetof(MTAGLOBCTX, msgtracking_off) == 191);
static_assert(offsetof(MTAGLOBCTX, server_name) == 195);
static_assert(offsetof(MTAGLOBCTX, server_name_abbrev) == 451);
static_assert(offsetof(MTAGLOBCTX, mail_domain) == 707);
static_assert(offsetof(MTAGLOBCTX, data_directory) == 739);
static_assert(offsetof(MTAGLOBCTX, started) == 995);
static_assert(offsetof(MTAGLOBCTX, controller_name) == 1003);
static_assert(offsetof(MTAGLOBCTX, build_number) == 1035);
static_assert(offsetof(MTAGLOBCTX, server_tasks) == 1037);
static_assert(offsetof(MTAGLOBCTX, public_mq) == 1293);
static_assert(offsetof(MTAGLOBCTX, ismta_quiting) == 1297);
static_assert(offsetof(MTAGLOBCTX, controller_ctx) == 1301);
static_assert(offsetof(MTAGLOBCTX, reserved_flag) == 1305);
static_assert(offsetof(MTAGLOBCTX, cfdata) == 1309);
static_assert(offsetof(MTAGLOBCTX, slot_count) == 203331);
static_assert(sizeof(MTAGLOBCTX) == 203335);

// Size of a global context with `slots` task slots.
inline constexpr DWORD MTAGlobalContextSize(DWORD slots) {
  return static_cast<DWORD>(sizeof(MTAGLOBCTX)) + slots * static_cast<DWORD>(sizeof(MTATASKCONTEXT));
}
