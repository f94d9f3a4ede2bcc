// Movable memory blocks over malloc: a handle is the slot index (low 20 bits) with the slot's
// generation above it, so a handle from before a free is refused rather than naming whatever
// block took the slot later. Freed slots queue up and are reused oldest first.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "conversion/csmem/cmem.h"

namespace {

// Keeps a table of malloc blocks and gives out handles that encode slot and generation. Each
// handle call checks the initialised flag, takes the table mutex, and, except for allocation,
// resolves the handle through Find. Freeing advances the slot's generation and queues the slot for
// a later allocation. Initialisation is counted under a separate guard; it only opens and closes
// the gate, so blocks left allocated survive a cMemDeinit and their handles work again after the
// next cMemInit.
constexpr u32 kIndexBits = 20;
constexpr u32 kIndexMask = (u32{1} << kIndexBits) - 1;
constexpr u32 kGenerationMask = 0xFFF;

// While used is false, data is null, the slot waits in free_slots, and generation is already the
// one its next handle will carry.
struct Block {
  void* data = nullptr;
  // The size asked for; a block of size 0 still owns one allocated byte.
  u32 size = 0;
  u32 locks = 0;
  u32 generation = 1;
  bool used = false;
};

struct MemoryState {
  std::mutex mutex;  // the block table
  std::vector<Block> blocks;
  std::deque<u32> free_slots;
  u32 in_use = 0;
  u32 size_limit = 0;
  // Changed under InitGuard; read without it by every call (a check before each call's own
  // locking, as it always was).
  std::atomic<bool> initialized{false};
  // Counts cMemInit calls, including those answered CMEM_ALREADY_INITIALIZED, so each of them
  // needs its own cMemDeinit.
  u32 init_count = 0;
};

MemoryState& State() {
  static MemoryState state;
  return state;
}

cmMutexRef& InitGuard() {
  static cmMutexRef guard;
  return guard;
}

// Storing index + 1 keeps the low bits nonzero, so no handle equals CMHANDLE_NONE. Slot 2 at
// generation 3 gives 0x00300003.
CMHANDLE MakeHandle(u32 index, u32 generation) {
  return (generation & kGenerationMask) << kIndexBits | (index + 1);
}

// Call with the table locked.
Block* Find(MemoryState& state, CMHANDLE handle) {
  // The returned pointer goes into the vector, so it must not outlive the table lock: a later
  // emplace_back may move the blocks.
  const u32 index = (handle & kIndexMask);
  if (index == 0 || index > state.blocks.size()) return nullptr;
  Block& block = state.blocks[index - 1];
  // Comparing the whole handle is what catches a stale generation in a slot that is in use again.
  if (!block.used || MakeHandle(index - 1, block.generation) != handle) return nullptr;
  return &block;
}

// Judges one request by itself, not the total in use; a request equal to the limit passes.
bool OverLimit(const MemoryState& state, u32 size) {
  return state.size_limit != 0 && size > state.size_limit;
}

}  // namespace

CMSTATUS cMemInit() {
  cmLock guard(InitGuard());
  MemoryState& state = State();
  ++state.init_count;
  if (state.initialized) return CMEM_ALREADY_INITIALIZED;
  // The debug output is never requested by this system, so there is nothing to open.
  state.initialized = true;
  return 0;
}

CMSTATUS cMemDeinit() {
  cmLock guard(InitGuard());
  MemoryState& state = State();
  if (!state.initialized) return CMEM_NOT_INITIALIZED;
  if (--state.init_count == 0) state.initialized = false;
  return 0;
}

bool cMemIsInitialized() { return State().initialized.load(std::memory_order_acquire); }

CMSTATUS cMemHandleAlloc(u32 size, CMHANDLE* rethandle, u32 flags) {
  if (rethandle == nullptr) return CMEM_NULL_ARGUMENT;
  *rethandle = CMHANDLE_NONE;
  if (!cMemIsInitialized()) return CMEM_NOT_INITIALIZED;
  MemoryState& state = State();
  std::lock_guard lock(state.mutex);
  if (OverLimit(state, size)) return CMEM_NO_MEMORY;
  // malloc(0) may return null, which would read as exhaustion, so at least one byte is asked for.
  void* data = (flags & CMEM_ZERO_FILL) != 0 ? std::calloc(1, size == 0 ? 1 : size)
                                              : std::malloc(size == 0 ? 1 : size);
  if (data == nullptr) return CMEM_NO_MEMORY;
  u32 index;
  if (!state.free_slots.empty()) {
    index = state.free_slots.front();
    state.free_slots.pop_front();
  } else if (state.blocks.size() < kIndexMask) {
    index = static_cast<u32>(state.blocks.size());
    state.blocks.emplace_back();
  } else {
    std::free(data);
    return CMEM_NO_MEMORY;
  }
  // The generation is left alone here, since cMemHandleFree has already advanced it for a reused
  // slot.
  Block& block = state.blocks[index];
  block.data = data;
  block.size = size;
  block.locks = 0;
  block.used = true;
  ++state.in_use;
  *rethandle = MakeHandle(index, block.generation);
  return 0;
}

CMSTATUS cMemHandleRealloc(CMHANDLE handle, u32 size, CMHANDLE* rethandle) {
  if (rethandle == nullptr) return CMEM_NULL_ARGUMENT;
  if (!cMemIsInitialized()) return CMEM_NOT_INITIALIZED;
  MemoryState& state = State();
  std::lock_guard lock(state.mutex);
  Block* block = Find(state, handle);
  if (block == nullptr) return CMEM_NULL_ARGUMENT;
  // Resizing may move the data and break addresses handed out by cMemHandleLock.
  if (block->locks != 0) return CMEM_LOCK_FAILED;
  if (OverLimit(state, size)) return CMEM_NO_MEMORY;
  void* data = std::realloc(block->data, size == 0 ? 1 : size);
  // A failed realloc leaves the old data valid, so block and handle stay usable.
  if (data == nullptr) return CMEM_NO_MEMORY;
  block->data = data;
  block->size = size;
  *rethandle = handle;
  return 0;
}

CMSTATUS cMemHandleFree(CMHANDLE handle) {
  if (!cMemIsInitialized()) return CMEM_NOT_INITIALIZED;
  MemoryState& state = State();
  std::lock_guard lock(state.mutex);
  Block* block = Find(state, handle);
  if (block == nullptr) return CMEM_NULL_ARGUMENT;
  if (block->locks != 0) return CMEM_FREE_FAILED;
  std::free(block->data);
  block->data = nullptr;
  block->used = false;
  block->generation = (block->generation + 1) & kGenerationMask;
  // Generation 0 is skipped: 0xFFF is followed by 1, which leaves 4095 distinct values per slot.
  if (block->generation == 0) block->generation = 1;
  state.free_slots.push_back((handle & kIndexMask) - 1);
  --state.in_use;
  return 0;
}

CMSTATUS cMemHandleLock(CMHANDLE handle, void** retaddress) {
  if (!cMemIsInitialized()) return CMEM_NOT_INITIALIZED;
  if (retaddress == nullptr) return CMEM_NULL_ARGUMENT;
  *retaddress = nullptr;
  MemoryState& state = State();
  std::lock_guard lock(state.mutex);
  Block* block = Find(state, handle);
  if (block == nullptr) return CMEM_NULL_ARGUMENT;
  // The count outlasts the mutex: while it is nonzero, resize and free are refused, which keeps
  // the address valid.
  ++block->locks;
  *retaddress = block->data;
  return 0;
}

CMSTATUS cMemHandleUnlock(CMHANDLE handle) {
  if (!cMemIsInitialized()) return CMEM_NOT_INITIALIZED;
  MemoryState& state = State();
  std::lock_guard lock(state.mutex);
  Block* block = Find(state, handle);
  if (block == nullptr) return CMEM_NULL_ARGUMENT;
  // An unlock without a matching lock is refused, or the unsigned count would wrap and pin the
  // block.
  if (block->locks == 0) return CMEM_LOCK_FAILED;
  --block->locks;
  return 0;
}

CMSTATUS cMemHandleSize(CMHANDLE handle, u32* retsize) {
  if (!cMemIsInitialized()) return CMEM_NOT_INITIALIZED;
  if (retsize == nullptr) return CMEM_NULL_ARGUMENT;
  MemoryState& state = State();
  std::lock_guard lock(state.mutex);
  Block* block = Find(state, handle);
  if (block == nullptr) return CMEM_NULL_ARGUMENT;
  *retsize = block->size;
  return 0;
}

// Existing blocks are not touched, and no initialisation is needed.
void cMemSetSizeLimit(u32 bytes) {
  MemoryState& state = State();
  std::lock_guard lock(state.mutex);
  state.size_limit = bytes;
}

u32 cMemBlocksInUse() {
  MemoryState& state = State();
  std::lock_guard lock(state.mutex);
  return state.in_use;
}
