// Platform message queues: FIFO queues of variable-length messages in the arena, one reader
// and many writers, with handles valid in every process of the instance.
#pragma once

#include "platform/common/qtypes.h"
#include "platform/common/status.h"

inline constexpr u32 MQ_WAIT = 0x0001;  // MQGet: wait up to the timeout
inline constexpr u32 MQ_NO_WAIT = 0x0002;       // MQGet: return 1119 at once when empty
inline constexpr u32 MQ_OPEN_OPTIONS = 0xFFFF;  // the open option every caller passes
inline constexpr u16 MQ_MAX_MESSAGE = 0xFFFF;
inline constexpr u16 MQ_MAX_QUOTA = 0xFFFF;
inline constexpr unsigned MQ_MAX_NAME = 63;

// Creates a queue holding at most `quota` messages. 1121 when the name exists and its creator
// lives; a queue whose creator died is dropped and made anew. 1126 while the server quits.
QSTATUS MQCreate(const char* name, u16 quota, u32 options);
// Opens a queue by name (without case). The queue goes away when its last handle is closed.
QSTATUS MQOpen(const char* name, u32 options, MQID* rethandle);
// A number that every queue created in the arena moves (0 without an arena): an open that
// found no queue finds none again while it stands.
u32 MQCreatedCount();
QSTATUS MQClose(MQID handle, u32 options);
// Appends a message; ERR_MQ_FULL when the queue holds its quota. Priority is not used: FIFO.
QSTATUS MQPut(MQID handle, u16 priority, const void* buffer, u16 length, u32 options);
// Takes the oldest message. With MQ_WAIT waits up to timeout_ms (0 = no limit);
// 1119 when nothing came, 1126 when the quit state is set and nothing waits. A message longer
// than the buffer is cut to it.
QSTATUS MQGet(MQID handle, void* buffer, u16 bufsize, u32 options, u32 timeout_ms,
             u16* retlength);
// True when the server's or the queue's quit state is set, or when the server has died.
QBOOL MQIsQuitPending(MQID handle);
// Number of messages waiting.
QSTATUS MQCount(MQID handle, u32* retcount);
// Sets or clears the quit state of the whole instance and wakes every waiting MQGet.
void MQSetQuitState(QBOOL quit);
// Sets the quit state of one queue and wakes its reader.
QSTATUS MQSetQueueQuit(MQID handle);
