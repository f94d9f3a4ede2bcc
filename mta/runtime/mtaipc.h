// Messages between tasks: 16-byte records on platform queues; a payload over 4 bytes travels
// in an accounted shared-memory block whose handle is sent, and the receiver frees it.
#pragma once

#include <cstddef>

#include "platform/common/qtypes.h"
#include "platform/common/status.h"

#pragma pack(push, 1)
// Packed, so that data sits at offset 12, the figure MTAMultiWait subtracts from the received
// length. The data field holds either up to 4 bytes of content or one MEMID, and is read and
// written with memcpy.
struct MTAIPCMSG {
  i32 sender;
  u32 tick;
  u32 command;
  u8 data[4];
};
#pragma pack(pop)
static_assert(sizeof(MTAIPCMSG) == 16);
static_assert(offsetof(MTAIPCMSG, command) == 8);

// Keeps bits 16 to 23. MTAMultiWait applies it to the command it reports, so QCMD_SHUTDOWN reaches
// the receiver as 0x00010000 and has to be compared in masked form.
inline constexpr u32 QCMD_MASK = 0x00FF0000;
inline constexpr u32 QCMD_SHUTDOWN = 0x01010000;
inline constexpr u32 QCMD_QUIT = 0x01020000;
inline constexpr u32 QCMD_STARTUP_FAILED = 0x01030000;
inline constexpr u32 QCMD_QUITTING = 0x01040000;
inline constexpr u32 QCMD_REFRESH_CONFIG = 0x01050000;
// Equal to QCMD_PAYLOAD, so or-ing that in for a text over 4 bytes leaves the word unchanged.
inline constexpr u32 QCMD_TEXT_CMD = 0x001B0000;
inline constexpr u32 QCMD_OUTB_PENDING = 0x011C0000;
// Differs from QCMD_OUTB_PENDING in the top byte alone; once masked, both read 0x001C0000.
inline constexpr u32 QCMD_OUTB_PENDING_OCH = 0x071C0000;
inline constexpr u32 QCMD_INB_PENDING = 0x011D0000;
inline constexpr u32 QCMD_RECV_COMPLETE = 0x01200000;
inline constexpr u32 QCMD_RECV_FAILED = 0x01210000;
inline constexpr u32 QCMD_CONNECT_REQ = 0x01220000;
inline constexpr u32 QCMD_XMIT_COMPLETE = 0x01260000;
inline constexpr u32 QCMD_XMIT_FAILED = 0x012A0000;
inline constexpr u32 QCMD_DISPATCH = 0x012B0000;
inline constexpr u32 QCMD_DIALUP_QUERY = 0x012C0000;
inline constexpr u32 QCMD_DIALUP_BUSY = 0x012D0000;
inline constexpr u32 QCMD_DIALUP_IDLE = 0x012E0000;
inline constexpr u32 QCMD_HUNG_UP = 0x01300000;
inline constexpr u32 QCMD_REMOTE_PICKUP = 0x01310000;
inline constexpr u32 QCMD_OCH_PROCESS = 0x00350000;
inline constexpr u32 QCMD_ICH_PROCESS = 0x00360000;
inline constexpr u32 QCMD_HKT_POLL = 0x00380000;
inline constexpr u32 QCMD_HKT_INBOUND = 0x003A0000;
inline constexpr u32 QCMD_HKT_OUTBOUND = 0x003B0000;
// Or-ed into the command word when the data field holds a payload handle.
inline constexpr u32 QCMD_PAYLOAD = 0x001B0000;

// The longest single MQGet in MTAMultiWait, and so roughly the longest a waiting task goes without
// looking at its quit flag.
inline constexpr u32 MTA_WAIT_SLICE_MS = 5000;
inline constexpr u16 MTA_PRIVATE_QUOTA = 1000;
inline constexpr QSTATUS ERR_MTA_DATA_TRUNCATED = 13118;  // "Message data truncated ..."
inline constexpr QSTATUS ERR_MTA_NO_IPC = 13086;

QSTATUS MTAAppendCTX(i32 ctx);
i32 MTABoundCTX();
QSTATUS MTAPutMsg(i32 sender, MQID queue, u32 command, u16 length, const void* data);
QSTATUS MTAMultiWait(u32 timeout_ms, MQID queue, i32* sender, u32* tick, u32* command,
                    u16 bufsize, void* buffer, u16* retsize);
QSTATUS MTAFlushMsgs(MQID queue);
