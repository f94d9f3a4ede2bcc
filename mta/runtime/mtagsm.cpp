/*
 * Hands out zeroed shared memory whose first 4 bytes hold the block's own handle, so the address a
 * caller keeps is enough to find the block again. Callers see only the address after that prefix,
 * and handle_of steps back over it. Allocation, resize and free book the size the platform
 * reports, less the prefix, so a block must be freed with the context it was charged to.
 */
#include "mta/runtime/mtagsm.h"

#include <cstring>

#include "mta/runtime/mtactx.h"
#include "mta/runtime/smls.h"
#include "platform/arena/arena.h"

namespace {

constexpr u32 kPrefix = 4;

// Reads the 4 bytes before mem, so mem must be non-null and point just past a prefix written
// below.
MEMID handle_of(const void* mem) {
  MEMID h = MEMID_NONE;
  std::memcpy(&h, static_cast<const u8*>(mem) - kPrefix, sizeof h);
  return h;
}

u32 block_size(MEMID h) {
  u32 size = 0;
  return OSMemGetSize(h, &size) == NOERROR ? size : 0;
}

void charge(i32 ctx, long delta) {
  if (ctx != NULLTASKCONTEXT) MTAAddCTXBytes(ctx, delta);
}

}  // namespace

void* MTAMallocGSM(u32 size, i32 ctx, u16 flags) {
  MTA_ASSERT(ctx != 0);
  // Without this test the sum could wrap: 0xFFFFFFFE + 4 would ask for 2 bytes.
  if (size > 0xFFFFFFFFu - kPrefix) return nullptr;
  u16 type = static_cast<u16>(flags | (ctx == NULLTASKCONTEXT ? GSM_UNCHARGED_TYPE
                                                                : MTAGetCTXPtr(ctx)->setup.task_type));
  MEMID h = MEMID_NONE;
  QSTATUS s = OSMemAlloc(type, size + kPrefix, &h);
  if (s == ERR_SEGMENTS_FULL) {
    SMLSQuickLogText(SMLS_WARNING, SMLS_LEVEL_VERBOSE, ctx, 0, GSM_SEGMENT_LIMIT_TEXT);
    return nullptr;
  }
  if (s != NOERROR || h == MEMID_NONE) return nullptr;
  auto* block = static_cast<u8*>(OSLockObject(h));
  if (block == nullptr) {
    OSMemFree(h);
    return nullptr;
  }
  // Charges what the platform really set aside: a request for 10 bytes whose block is reported as
  // 16 costs 12.
  charge(ctx, static_cast<long>(block_size(h)) - static_cast<long>(kPrefix));
  std::memset(block, 0, size + kPrefix);
  std::memcpy(block, &h, sizeof h);
  return block + kPrefix;
}

int MTAFreeGSM(void* mem, i32 ctx) {
  MTA_ASSERT(ctx != 0);
  MTA_ASSERT(mem != nullptr);
  MEMID h = handle_of(mem);
  MTA_ASSERT(h != MEMID_NONE);
  u32 size = block_size(h);
  if (size == 0) return 0;  // not a live block: nothing was freed
  charge(ctx, -(static_cast<long>(size) - static_cast<long>(kPrefix)));
  OSUnlockObject(h);
  return OSMemFree(h) == NOERROR ? 1 : 0;
}

void* MTAReallocGSM(void* mem, u32 newsize, i32 ctx) {
  if (newsize == 0 || newsize > 0xFFFFFFF0u) return nullptr;
  if (mem == nullptr) return MTAMallocGSM(newsize, ctx, GSM_FLAGS_SHARED);
  MEMID h = handle_of(mem);
  if (h == MEMID_NONE) return nullptr;
  long old_usable = static_cast<long>(block_size(h)) - static_cast<long>(kPrefix);
  // The resized block may lie at another address, so it is locked again and its prefix rewritten
  // afterwards.
  OSUnlockObject(h);
  QSTATUS s = OSMemResize(h, newsize + kPrefix);
  if (s != NOERROR) {
    charge(ctx, -old_usable);
    OSMemFree(h);
    return nullptr;
  }
  auto* block = static_cast<u8*>(OSLockObject(h));
  if (block == nullptr) {
    charge(ctx, -old_usable);
    OSMemFree(h);
    return nullptr;
  }
  // Only the difference is booked: growing from 100 to 160 usable bytes charges 60.
  charge(ctx, (static_cast<long>(block_size(h)) - static_cast<long>(kPrefix)) - old_usable);
  std::memcpy(block, &h, sizeof h);
  return block + kPrefix;
}

MEMID MTAGetGSMHandle(const void* mem) { return mem == nullptr ? MEMID_NONE : handle_of(mem); }

void* MTALockGSM(MEMID handle) {
  auto* block = static_cast<u8*>(OSLockObject(handle));
  return block == nullptr ? nullptr : block + kPrefix;
}

u32 MTAGetGSMSize(const void* mem) {
  if (mem == nullptr) return 0;
  u32 size = block_size(handle_of(mem));
  return size >= kPrefix ? size - kPrefix : 0;
}
