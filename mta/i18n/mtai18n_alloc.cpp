// Library memory: MTAi18nMalloc and MTAi18nFree. This unit depends on nothing but the C++
// library, because every language plug-in links it in as well (a plug-in calls nothing else of
// the platform); a block taken by the library and freed by a plug-in, or the other way round,
// is the same heap block.
//
// Blocks are process-private (no record of the library crosses a process), so they come from
// the process heap with a 16-byte header holding the block's type: the payload stays aligned
// for any data, and a body of many megabytes never drains the shared arena.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "mta/i18n/mtai18n.h"

namespace {

constexpr u16 kBlockTypeBase = 14209;
constexpr u32 kBlockMagic = 0x4E383149;  // "I18N"
constexpr int kAllocTries = 100;

struct BlockHeader {
  u32 magic;
  u16 type;
  u16 reserved;
  std::uint64_t size;
};
static_assert(sizeof(BlockHeader) == 16);

struct MemoryState {
  int failures = 0;  // allocations still to refuse (tests)
  int retry_wait_ms = 500;
};
MemoryState& memory_state() {
  static MemoryState s;
  return s;
}

}  // namespace

void MTAi18nSetAllocFailures(int count) { memory_state().failures = count < 0 ? 0 : count; }
void MTAi18nSetAllocRetryWait(int milliseconds) {
  memory_state().retry_wait_ms = milliseconds < 0 ? 500 : milliseconds;
}

void* MTAi18nMalloc(u16 tag, std::size_t size) {
  if (size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
  MemoryState& st = memory_state();
  for (int attempt = 0; attempt < kAllocTries; ++attempt) {
    void* raw = nullptr;
    if (st.failures > 0) {
      --st.failures;
    } else {
      raw = std::malloc(sizeof(BlockHeader) + size);
    }
    if (raw != nullptr) {
      auto* h = static_cast<BlockHeader*>(raw);
      h->magic = kBlockMagic;
      h->type = static_cast<u16>(kBlockTypeBase + tag);
      h->reserved = 0;
      h->size = size;
      return h + 1;
    }
    if (attempt + 1 < kAllocTries && st.retry_wait_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(st.retry_wait_ms));
    }
  }
  return nullptr;
}

void MTAi18nFree(u16 /*tag*/, void* block) {
  if (block == nullptr) return;
  auto* h = static_cast<BlockHeader*>(block) - 1;
  h->magic = 0;
  std::free(h);
}
