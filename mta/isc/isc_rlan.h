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
  BYTE head[6];
  WORD port_index;
  char entry[257];
  BYTE rest[31];
};
#pragma pack(pop)
static_assert(offsetof(RLANCONNREC, port_index) == 6);

STATUS RLANInit();
STATUS RLANPrepare(DWORD flags);
STATUS RLANFindConnection(WORD kind, WORD flags, const char* entry, DWORD reserved1,
                          DWORD reserved2, RLANCONNREC* record);
// Brings the line of a RAS entry up; *handle is non-zero when it is up.
STATUS RLANConnect(const char* entry, WORD port_index, WORD flags, DWORD* handle);
STATUS RLANDisconnect(DWORD handle, WORD flags);
