#include "mta/runtime/mtagsm.h"

#include <cstring>

#include "mta/runtime/mtactx.h"
#include "mta/runtime/smls.h"
#include "platform/arena/arena.h"

namespace {

constexpr DWORD kPrefix = 4;

DHANDLE handle_of(const void* mem) {
  DHANDLE h = NULLHANDLE;
  std::memcpy(&h, static_cast<const BYTE*>(mem) - kPrefix, sizeof h);
  return h;
}

DWORD block_size(DHANDLE h) {
  DWORD size = 0;
  return OSMemGetSize(h, &size) == NOERROR ? size : 0;
}

void charge(LONG ctx, long delta) {
  if (ctx != NULLTASKCONTEXT) MTAAddCTXBytes(ctx, delta);
}

}  // namespace

void* MTAMallocGSM(DWORD size, LONG ctx, WORD flags) {
  MTA_ASSERT(ctx != 0);
  if (size > 0xFFFFFFFFu - kPrefix) return nullptr;
  WORD type = static_cast<WORD>(flags | (ctx == NULLTASKCONTEXT ? GSM_UNCHARGED_TYPE
                                                                : MTAGetCTXPtr(ctx)->setup.task_type));
  DHANDLE h = NULLHANDLE;
  STATUS s = OSMemAlloc(type, size + kPrefix, &h);
  if (s == ERR_SEGMENTS_FULL) {
    SMLSQuickLogText(0x30000000, 40, ctx, 0, GSM_SEGMENT_LIMIT_TEXT);
    return nullptr;
  }
  if (s != NOERROR || h == NULLHANDLE) return nullptr;
  auto* block = static_cast<BYTE*>(OSLockObject(h));
  if (block == nullptr) {
    OSMemFree(h);
    return nullptr;
  }
  charge(ctx, static_cast<long>(block_size(h)) - static_cast<long>(kPrefix));
  std::memset(block, 0, size + kPrefix);
  std::memcpy(block, &h, sizeof h);
  return block + kPrefix;
}

int MTAFreeGSM(void* mem, LONG ctx) {
  MTA_ASSERT(ctx != 0);
  MTA_ASSERT(mem != nullptr);
  DHANDLE h = handle_of(mem);
  MTA_ASSERT(h != NULLHANDLE);
  DWORD size = block_size(h);
  if (size == 0) return 0;  // not a live block: nothing was freed
  charge(ctx, -(static_cast<long>(size) - static_cast<long>(kPrefix)));
  OSUnlockObject(h);
  return OSMemFree(h) == NOERROR ? 1 : 0;
}

void* MTAReallocGSM(void* mem, DWORD newsize, LONG ctx) {
  if (newsize == 0 || newsize > 0xFFFFFFF0u) return nullptr;
  if (mem == nullptr) return MTAMallocGSM(newsize, ctx, GSM_FLAGS_SHARED);
  DHANDLE h = handle_of(mem);
  if (h == NULLHANDLE) return nullptr;
  long old_usable = static_cast<long>(block_size(h)) - static_cast<long>(kPrefix);
  OSUnlockObject(h);
  STATUS s = OSMemRealloc(h, newsize + kPrefix);
  if (s != NOERROR) {
    charge(ctx, -old_usable);
    OSMemFree(h);
    return nullptr;
  }
  auto* block = static_cast<BYTE*>(OSLockObject(h));
  if (block == nullptr) {
    charge(ctx, -old_usable);
    OSMemFree(h);
    return nullptr;
  }
  charge(ctx, (static_cast<long>(block_size(h)) - static_cast<long>(kPrefix)) - old_usable);
  std::memcpy(block, &h, sizeof h);
  return block + kPrefix;
}

DHANDLE MTAGetGSMHandle(const void* mem) { return mem == nullptr ? NULLHANDLE : handle_of(mem); }

void* MTALockGSM(DHANDLE handle) {
  auto* block = static_cast<BYTE*>(OSLockObject(handle));
  return block == nullptr ? nullptr : block + kPrefix;
}

DWORD MTAGetGSMSize(const void* mem) {
  if (mem == nullptr) return 0;
  DWORD size = block_size(handle_of(mem));
  return size >= kPrefix ? size - kPrefix : 0;
}
