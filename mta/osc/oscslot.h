// The handler slot record shared by outdispatch and its outworker processes, one per handler
// index, each in its own shared-memory block kept from outdispatch's start-up to its shut-down.
//
// outdispatch writes the job fields while the handler is idle (or not yet started), then sends
// QCMD_DISPATCH whose 4 data bytes are the slot's own handle. The handler locks that handle,
// reads the job, and writes back only ras_port, run_local_command (cleared once it has looked
// the command up) and handler_drec. Only handles cross processes: handler_drec holds the
// handle of the domain record the handler has open, never an address.
//
// Handler states (the work-state word of the handler's task context, written by outdispatch
// and by the handler itself at start-up), with the moves and who makes them:
//   (none) -> 1 started       OSCStartHandler, right after the child task is created
//   (none) -> 0 idle          OSCStartHandler, for the other free slots it starts beside it
//   1 or 0 -> 0 idle          the handler's own start-up; outdispatch on QCMD_XMIT_COMPLETE,
//                             QCMD_XMIT_FAILED and QCMD_HUNG_UP; outdispatch's reclaim when
//                             the handler's process has ended (the slot is then free again)
//   0 or 1 -> 3 LAN job       OSCDispatchList, after QCMD_DISPATCH was put, no RAS entry
//   0 or 1 -> 6 dial-up job   OSCDispatchList, after QCMD_DISPATCH was put, with a RAS entry
// A handler counts as free in state 0 and as holding the dial-up line in state 6.
#pragma once

#include <cstddef>

#include "platform/common/qtypes.h"

inline constexpr u16 OSCSLOT_TABLE_BLOCK_TYPE = 45905;
inline constexpr u16 OSCSLOT_BLOCK_TYPE = 45906;

inline constexpr u32 OSH_STATE_IDLE = 0;
inline constexpr u32 OSH_STATE_STARTED = 1;
inline constexpr u32 OSH_STATE_LAN = 3;
inline constexpr u32 OSH_STATE_DIALUP = 6;

// The handler task's name is this followed by the slot index in decimal ("outworker0", ...);
// every handler runs the program "n" + OSC_HANDLER_TASK.
inline constexpr const char* OSC_HANDLER_TASK = "outworker";
// Task code of the handler of slot i: OSC_HANDLER_TASK_CODE + i.
inline constexpr u16 OSC_HANDLER_TASK_CODE = 13137;

inline constexpr std::size_t OSC_DOMAIN_SIZE = 512;
inline constexpr std::size_t OSC_NAME_SIZE = 257;  // connection name, RAS entry name

#pragma pack(push, 1)

struct OSCSLOT {
  MEMID slot_handle;                 // own handle: the 4 data bytes of QCMD_DISPATCH
  char task_name[32];                  // "outworker" + decimal index, written once
  char domain[OSC_DOMAIN_SIZE];        // destination to serve, NUL-terminated
  MEMID msglist_handle;              // WQDREC handle of the messages to send; 0: ETRN only
  MEMID handler_drec;                // written by the handler: the WQDREC handle it has
                                       // open, 0 when its open failed; 0 at each hand-over
  char connection_name[OSC_NAME_SIZE]; // `Destination` of the dial-up request; "" for LAN
  char ras_entry[OSC_NAME_SIZE];       // `DialViaName` to dial; "" for LAN
  i32 linger_seconds;                 // keep the dial-up line this long after the work
  i32 etrn_only;                      // 1: dial and send only ETRN (no due mail)
  i32 ras_port;                       // written by the handler once it has dialled
  i32 run_local_command;              // 1: run KESTREL_RLANCMD_<ras_entry> first; the
                                       // handler clears it
};

#pragma pack(pop)

static_assert(sizeof(OSCSLOT) == 1086);
static_assert(offsetof(OSCSLOT, task_name) == 4);
static_assert(offsetof(OSCSLOT, domain) == 36);
static_assert(offsetof(OSCSLOT, msglist_handle) == 548);
static_assert(offsetof(OSCSLOT, handler_drec) == 552);
static_assert(offsetof(OSCSLOT, connection_name) == 556);
static_assert(offsetof(OSCSLOT, ras_entry) == 813);
static_assert(offsetof(OSCSLOT, linger_seconds) == 1070);
static_assert(offsetof(OSCSLOT, etrn_only) == 1074);
static_assert(offsetof(OSCSLOT, ras_port) == 1078);
static_assert(offsetof(OSCSLOT, run_local_command) == 1082);
