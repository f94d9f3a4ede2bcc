// The platform's remote-LAN (dial-up) line services as indispatch uses them. This server has
// no remote-LAN service: every call answers ERR_RLAN_NOT_AVAILABLE, which the caller logs
// once; nothing here logs.
#pragma once

#include <cstddef>

#include "platform/common/qtypes.h"
#include "platform/common/status.h"

#pragma pack(push, 1)
// A connection record of a RAS entry; the 16-bit word at byte 6 is the entry's port index.
struct RLANCONNREC {
  u8 head[6];
  u16 port_index;
  char entry[257];
  u8 rest[31];
};
#pragma pack(pop)
static_assert(offsetof(RLANCONNREC, port_index) == 6);

QSTATUS RLANInit();
QSTATUS RLANPrepare(u32 flags);
QSTATUS RLANFindConnection(u16 kind, u16 flags, const char* entry, u32 reserved1,
                          u32 reserved2, RLANCONNREC* record);
// Brings the line of a RAS entry up; *handle is non-zero when it is up.
QSTATUS RLANConnect(const char* entry, u16 port_index, u16 flags, u32* handle);
QSTATUS RLANDisconnect(u32 handle, u16 flags);
