// Platform message queues: FIFO queues of variable-length messages in the arena, one reader
// and many writers, with handles valid in every process of the instance.
#pragma once

#include "platform/common/qtypes.h"
#include "platform/common/status.h"

inline constexpr DWORD MQ_WAIT_FOR_MSG = 0x0001;  // MQGet: wait up to the timeout
inline constexpr DWORD MQ_NO_WAIT = 0x0002;       // MQGet: return 1119 at once when empty
inline constexpr DWORD MQ_OPEN_DEFAULT = 0xFFFF;  // the open option every caller passes
inline constexpr WORD MQ_MAX_MSGSIZE = 0xFFFF;
inline constexpr WORD MQ_MAX_QUOTA = 0xFFFF;
inline constexpr unsigned MQ_MAX_NAME = 63;

// Creates a queue holding at most `quota` messages. 1121 when the name exists and its creator
// lives; a queue whose creator died is dropped and made anew. 1126 while the server quits.
STATUS MQCreate(const char* name, WORD quota, DWORD options);
// Opens a queue by name (without case). The queue goes away when its last handle is closed.
STATUS MQOpen(const char* name, DWORD options, MQHANDLE* rethandle);
STATUS MQClose(MQHANDLE handle, DWORD options);
// Appends a message; ERR_MQ_FULL when the queue holds its quota. Priority is not used: FIFO.
STATUS MQPut(MQHANDLE handle, WORD priority, const void* buffer, WORD length, DWORD options);
// Takes the oldest message. With MQ_WAIT_FOR_MSG waits up to timeout_ms (0 = no limit);
// 1119 when nothing came, 1126 when the quit state is set and nothing waits. A message longer
// than the buffer is cut to it.
STATUS MQGet(MQHANDLE handle, void* buffer, WORD bufsize, DWORD options, DWORD timeout_ms,
             WORD* retlength);
// True when the server's or the queue's quit state is set, or when the server has died.
BOOL MQIsQuitPending(MQHANDLE handle);
// Number of messages waiting.
STATUS MQGetCount(MQHANDLE handle, DWORD* retcount);
// Sets or clears the quit state of the whole instance and wakes every waiting MQGet.
void MQSetQuitState(BOOL quit);
// Sets the quit state of one queue and wakes its reader.
STATUS MQSetQueueQuit(MQHANDLE handle);
