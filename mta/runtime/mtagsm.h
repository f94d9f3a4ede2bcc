// Accounted shared memory: blocks of platform shared memory that carry their own handle in a
// 4-byte prefix and are counted against a task's context.
#pragma once

#include "platform/common/qtypes.h"

inline constexpr u16 GSM_FLAGS_SHARED = 0xC000;   // payloads and blocks read by other tasks
inline constexpr u16 GSM_FLAGS_PRIVATE = 0x4000;
inline constexpr u16 GSM_UNCHARGED_TYPE = 0x3300;
inline constexpr const char* GSM_SEGMENT_LIMIT_TEXT =
    "Maximum number of memory segments that quillon can support has been exceeded";

void* MTAMallocGSM(u32 size, i32 ctx, u16 flags);
int MTAFreeGSM(void* mem, i32 ctx);
// A failed resize frees the old block: the caller's old address is gone either way.
void* MTAReallocGSM(void* mem, u32 newsize, i32 ctx);
MEMID MTAGetGSMHandle(const void* mem);
void* MTALockGSM(MEMID handle);
u32 MTAGetGSMSize(const void* mem);
