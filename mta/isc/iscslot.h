// The handler slot record shared by indispatch and its inworker processes. Each slot lives in
// its own shared-memory block; indispatch writes the connection fields before it sends
// QCMD_CONNECT_REQ, the handler writes the peer fields once it has taken the connection.
// Only handles cross processes: the slot table holds slot handles, never addresses.
#pragma once

#include <cstddef>

#include "platform/common/qtypes.h"

inline constexpr u16 ISCSLOT_TABLE_BLOCK_TYPE = 45940;
inline constexpr u16 ISCSLOT_BLOCK_TYPE = 45941;

// Handler work states (the task context's work-state word).
inline constexpr u32 ISH_STATE_IDLE = 0;
inline constexpr u32 ISH_STATE_STARTED = 1;
inline constexpr u32 ISH_STATE_CONNECTED = 2;

// A bit of indispatch's own work-state word that its handlers read: every handler is busy and
// clients wait for one, so an idle client is let go sooner.
inline constexpr u32 ISC_WORK_STRESSED = 0x100;

#pragma pack(push, 1)

struct ISCSLOT {
  char task_name[32];      // "inworker" + decimal index
  char peer_host[512];     // client's host name, or its dotted address when it has none
  char peer_address[16];   // client's dotted IPv4 address
  u16 peer_port;          // host order
  u32 connection;        // indispatch's endpoint, the value passed to nti_internalize
  u32 slot_handle;       // this slot's own handle: the 4 data bytes of QCMD_CONNECT_REQ
  u8 peer_sockaddr[16];  // struct sockaddr_in as accepted (family, port network order, address)
};

#pragma pack(pop)

static_assert(sizeof(ISCSLOT) == 586);
static_assert(offsetof(ISCSLOT, peer_host) == 32);
static_assert(offsetof(ISCSLOT, peer_address) == 544);
static_assert(offsetof(ISCSLOT, peer_port) == 560);
static_assert(offsetof(ISCSLOT, connection) == 562);
static_assert(offsetof(ISCSLOT, slot_handle) == 566);
static_assert(offsetof(ISCSLOT, peer_sockaddr) == 570);
