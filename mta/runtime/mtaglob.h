// The global context shared by every task of the system, and its task-context slots. Both
// records are read and written by several processes at once, so their byte layout is fixed:
// packed, little-endian, checked field by field below.
//
// Settings every task reads through this runtime (quillon.ini; nothing after '=': off or unset
// when absent). KESTREL is the controller's name (string 13056 of resources/strings.tab, kept in
// controller_name); + marks a key made of that name and a suffix.
// +  KESTREL_TRACE_LEVEL=0     trace mask, decimal or 0x hex: a trace line is written when its
//                              flags share a bit with it (0x4 indispatch, 0x10 inworker, 0x80
//                              transport, 0x100000 controller, 0x200000 task runtime, 0x10000000
//                              every trace); read at each task's start, and by the controller on
//                              "refresh config" (the mask is shared)
//    MAIL_LOG_TO_MISCEVENTS=0  1: every log line also goes to the event queue, not only failures
//                              and warnings (read at each line)
// +  KESTREL_DEBUG_TASKS=      slots (indispatch, ..., inworker0, inworker1, ...) that start under
//                              KESTREL_DEBUG_TOOL
// +  KESTREL_DEBUG_TOOL=       valgrind, or gdbserver on 127.0.0.1:10000+slot id, when found on
//                              PATH; read by the task that starts the child, at each start
// +  KESTRELtask               liveness variable of a task (no '_': KESTRELinworker0), run-time
//                              only, never set it: "W" while the task stops, emptied when it has
//                              stopped or died
// What the runtime reads for the controller alone (mtactx_parent.cpp, mtacf.cpp) is listed in
// mta/addin/addin_entry.h.
#pragma once

#include <cstddef>

#include "mta/runtime/smtpcfg.h"
#include "platform/common/qtypes.h"
#include "platform/time/qtime.h"

inline constexpr i32 NULLTASKCONTEXT = -1;
inline constexpr i32 MTA_FIRST_CTX = 9876;
inline constexpr u32 MTATASKCONTEXT_MAGIC_NUMBER = 0x4D544358;
inline constexpr u32 MTA_RUN_PROCESS = 0x10000000;
inline constexpr u32 MTA_RUN_THREAD = 0x20000000;
inline constexpr u16 MTAGLOBCTX_BLOCK_TYPE = 0xB300;
inline constexpr u16 MTA_CONTROLLER_TASK_TYPE = 0x3300;
inline constexpr u32 MTA_MIN_TASKS = 8;
inline constexpr u32 MTA_MAX_TASKS = 500;
inline constexpr u32 MTA_DEFAULT_TASKS = 22;

#pragma pack(push, 1)

// The parent's part of a slot, copied in when the slot is inserted.
struct MTATASKSETUP {
  u32 run_mode;
  u32 thread_arg;
  u32 stack_size;
  char image_name[256];
  char arguments[256];
  u32 setup_word1;
  u32 setup_word2;
  u32 thread_or_process_id;
  u16 task_type;
};
static_assert(sizeof(MTATASKSETUP) == 538);

// A task slot taken by a parent that is still filling it in (MTATASKCONTEXT::in_use): the low
// byte, with the claiming process's id above it, so that a slot whose claimer died before it
// was made can be taken again.
inline constexpr u32 MTA_SLOT_CLAIMED = 2;
inline constexpr u32 MTA_SLOT_STATE_MASK = 0xFF;
inline constexpr int MTA_SLOT_PID_SHIFT = 8;

struct MTATASKCONTEXT {
  MTATASKSETUP setup;
  char task_name[32];
  TIMEDATE last_activity;
  char mq_name[44];
  u32 own_mq;
  u32 parent_mq;
  u32 child_mq;
  u32 abort_child;
  u32 shutdown;
  u32 debugged;
  u32 startup;
  u8 unused[82];
  u32 quit_now;
  u16 trace_log_handle;
  u32 status_line_handle;
  u32 module;
  u32 gsm_bytes;
  u32 work_state;
  u32 user_data;
  u32 i18n_session;
  u32 i18n_disabled;
  u32 i18n_flag2;
  u32 i18n_flag3;
  u32 i18n_flag4;
  u32 in_use;  // 0 free, 1 made, MTA_SLOT_CLAIMED (and the claimer's pid) while it is filled
  i32 parent_ctx;
  i32 own_ctx;
  u32 magic_number;
};

struct MTAGLOBCTX {
  MEMID self_handle;
  u32 module;
  char version[32];
  u32 trace_mask;
  char platform_text[139];
  u8 controller_flags[4];
  u32 daily_hk_off;
  u32 msgtracking_off;
  char server_name[256];
  char server_name_abbrev[256];
  char mail_domain[32];
  char data_directory[256];
  TIMEDATE started;
  char controller_name[32];
  u16 build_number;
  char server_tasks[256];
  u32 public_mq;
  u32 ismta_quiting;
  i32 controller_ctx;
  u32 reserved_flag;
  MTACFDATA cfdata;
  u32 slot_count;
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
inline constexpr u32 MTAGlobalContextSize(u32 slots) {
  return static_cast<u32>(sizeof(MTAGLOBCTX)) + slots * static_cast<u32>(sizeof(MTATASKCONTEXT));
}
