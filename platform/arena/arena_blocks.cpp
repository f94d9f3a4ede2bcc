// Platform shared-memory blocks: a table of handles over the arena heap.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>

#include "platform/arena/arena_heap.h"

namespace arena {

namespace {

BlockEntry* table(Header* h) { return at<BlockEntry>(h->block_table_offset); }

// The offset and the generation of an entry are read without the allocation lock (OSLockObject,
// OSUnlockObject: every task locks and unlocks blocks all the time, and taking the one lock of
// the arena for that made them queue behind each other), so they are written atomically.
static_assert(offsetof(BlockEntry, offset) % alignof(std::uint64_t) == 0 && sizeof(BlockEntry) % 8 == 0);
static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free &&
              std::atomic_ref<std::uint16_t>::is_always_lock_free);

std::uint64_t load_offset(BlockEntry* e) {
  return std::atomic_ref<std::uint64_t>(e->offset).load(std::memory_order_acquire);
}
std::uint16_t load_generation(BlockEntry* e) {
  return std::atomic_ref<std::uint16_t>(e->generation).load(std::memory_order_acquire);
}
void store_offset(BlockEntry* e, std::uint64_t offset) {
  std::atomic_ref<std::uint64_t>(e->offset).store(offset, std::memory_order_release);
}
void store_generation(BlockEntry* e, std::uint16_t generation) {
  std::atomic_ref<std::uint16_t>(e->generation).store(generation, std::memory_order_release);
}

// Entry of a live handle, or nullptr for an unknown, freed or foreign one.
BlockEntry* entry_of(Header* h, MEMID handle) {
  std::uint32_t index = handle & kHandleIndexMask;
  std::uint32_t generation = (handle >> kHandleIndexBits) & kGenerationMask;
  if (index == 0 || index >= h->block_capacity) return nullptr;
  BlockEntry* e = &table(h)[index];
  if (e->offset == 0 || e->generation != generation) return nullptr;
  return e;
}

struct AllocGuard {
  Header* h;
  explicit AllocGuard(Header* hdr) : h(hdr) {
    bool died = false;
    lock(&h->alloc_lock, &died);
    if (died) heap_rebuild_locked(h);
  }
  ~AllocGuard() { unlock(&h->alloc_lock); }
  AllocGuard(const AllocGuard&) = delete;
  AllocGuard& operator=(const AllocGuard&) = delete;
};

// The address of a live handle's block, without the allocation lock: nullptr for an unknown,
// freed or foreign handle. A block freed at the same moment may still be answered, as it would
// have been just before the free with the lock.
unsigned char* address_of(Header* h, MEMID handle) {
  const std::uint32_t index = handle & kHandleIndexMask;
  const std::uint32_t generation = (handle >> kHandleIndexBits) & kGenerationMask;
  if (index == 0 || index >= h->block_capacity) return nullptr;
  BlockEntry* e = &table(h)[index];
  // The generation changes at every free: read on both sides of the offset, it tells that the
  // offset belongs to this handle's block.
  if (load_generation(e) != generation) return nullptr;
  const std::uint64_t offset = load_offset(e);
  if (offset == 0 || load_generation(e) != generation) return nullptr;
  return base() + offset;
}

void release_entry_locked(Header* h, std::uint32_t index) {
  BlockEntry* e = &table(h)[index];
  heap_free_locked(h, e->offset);
  std::uint16_t generation = static_cast<std::uint16_t>((e->generation + 1) & kGenerationMask);
  if (generation == 0) generation = 1;
  // The generation first: a lock-free reader that still sees the offset then sees the change.
  store_generation(e, generation);
  store_offset(e, 0);
  e->lock_count = 0;
  e->owner_pid = 0;
  e->next_free = h->block_free_head;
  h->block_free_head = index;
  --h->blocks_used;
}

}  // namespace

void blocks_init_locked(Header* h) {
  BlockEntry* t = table(h);
  // Entry 0 is never used, so no handle is 0.
  h->block_free_head = 0;
  for (std::uint32_t i = h->block_capacity - 1; i >= 1; --i) {
    store_offset(&t[i], 0);
    store_generation(&t[i], 1);
    t[i].next_free = h->block_free_head;
    h->block_free_head = i;
  }
  h->blocks_used = 0;
}

int blocks_reclaim_owner(pid_t pid) {
  Header* h = header();
  if (h == nullptr) return 0;
  AllocGuard guard(h);
  int freed = 0;
  BlockEntry* t = table(h);
  for (std::uint32_t i = 1; i < h->block_capacity; ++i) {
    if (t[i].offset != 0 && t[i].owner_pid == pid && (t[i].type & 0x8000) == 0) {
      release_entry_locked(h, i);
      ++freed;
    }
  }
  return freed;
}

}  // namespace arena

using namespace arena;

namespace {

std::atomic<pid_t> g_own_pid{0};

void ForgetOwnPid() { g_own_pid.store(0, std::memory_order_relaxed); }

}  // namespace

pid_t ArenaOwnPid() {
  pid_t pid = g_own_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    static const int registered = ::pthread_atfork(nullptr, nullptr, ForgetOwnPid);
    (void)registered;
    pid = ::getpid();
    g_own_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

QSTATUS OSMemAlloc(u16 type, u32 size, MEMID* rethandle) {
  if (rethandle == nullptr) return ERR_BAD_ARGUMENT;
  *rethandle = MEMID_NONE;
  Header* h = header();
  if (h == nullptr) return ERR_NOT_ATTACHED;
  if (size > h->heap_size) return ERR_MEMORY_LIMIT;
  std::uint64_t off = 0;
  MEMID handle = MEMID_NONE;
  {
    AllocGuard guard(h);
    std::uint32_t index = h->block_free_head;
    if (index == 0) return ERR_SEGMENTS_FULL;
    off = heap_alloc_locked(h, size == 0 ? 1 : size);
    if (off == 0) return ERR_ARENA_FULL;
    BlockEntry* e = &table(h)[index];
    h->block_free_head = e->next_free;
    ++h->blocks_used;
    std::atomic_ref<std::uint32_t>(e->size).store(size, std::memory_order_release);
    e->type = type;
    e->owner_pid = ArenaOwnPid();
    e->lock_count = 0;
    store_offset(e, off);
    handle = (static_cast<u32>(e->generation) << kHandleIndexBits) | index;
  }
  // Zeroed outside the lock: nobody else knows the handle before it is returned.
  std::memset(base() + off, 0, size);
  *rethandle = handle;
  return NOERROR;
}

QSTATUS OSMemResize(MEMID handle, u32 newsize) {
  Header* h = header();
  if (h == nullptr) return ERR_NOT_ATTACHED;
  if (newsize > h->heap_size) return ERR_MEMORY_LIMIT;
  AllocGuard guard(h);
  BlockEntry* e = entry_of(h, handle);
  if (e == nullptr) return ERR_BAD_HANDLE;
  u32 old = e->size;
  std::uint64_t want = newsize == 0 ? 1 : newsize;
  if (!heap_grow_in_place_locked(h, e->offset, want)) {
    std::uint64_t off = heap_alloc_locked(h, want);
    if (off == 0) return ERR_ARENA_FULL;
    std::memcpy(base() + off, base() + e->offset, old < newsize ? old : newsize);
    heap_free_locked(h, e->offset);
    store_offset(e, off);
  }
  // Grown bytes read as zero, like a fresh block.
  if (newsize > old) std::memset(base() + e->offset + old, 0, newsize - old);
  std::atomic_ref<std::uint32_t>(e->size).store(newsize, std::memory_order_release);
  return NOERROR;
}

QSTATUS OSMemFree(MEMID handle) {
  Header* h = header();
  if (h == nullptr) return ERR_NOT_ATTACHED;
  AllocGuard guard(h);
  BlockEntry* e = entry_of(h, handle);
  if (e == nullptr) return ERR_BAD_HANDLE;
  release_entry_locked(h, handle & kHandleIndexMask);
  return NOERROR;
}

QSTATUS OSMemGetSize(MEMID handle, u32* retsize) {
  if (retsize == nullptr) return ERR_BAD_ARGUMENT;
  *retsize = 0;
  Header* h = header();
  if (h == nullptr) return ERR_NOT_ATTACHED;
  // Read like OSLockObject, without the lock: the size is the block's as long as the
  // generation did not change around it.
  const std::uint32_t index = handle & kHandleIndexMask;
  const std::uint32_t generation = (handle >> kHandleIndexBits) & kGenerationMask;
  if (index == 0 || index >= h->block_capacity) return ERR_BAD_HANDLE;
  BlockEntry* e = &table(h)[index];
  if (load_generation(e) != generation) return ERR_BAD_HANDLE;
  const std::uint32_t size = std::atomic_ref<std::uint32_t>(e->size).load(std::memory_order_acquire);
  if (load_offset(e) == 0 || load_generation(e) != generation) return ERR_BAD_HANDLE;
  *retsize = size;
  return NOERROR;
}

QSTATUS OSMemTypeOf(MEMID handle, u16* rettype) {
  if (rettype == nullptr) return ERR_BAD_ARGUMENT;
  *rettype = 0;
  Header* h = header();
  if (h == nullptr) return ERR_NOT_ATTACHED;
  AllocGuard guard(h);
  BlockEntry* e = entry_of(h, handle);
  if (e == nullptr) return ERR_BAD_HANDLE;
  *rettype = e->type;
  return NOERROR;
}

// Locking a block gives its address and unlocking checks the handle: nothing reads a lock
// count (a block is freed or resized whether locked or not), so neither takes the lock.
void* OSLockObject(MEMID handle) {
  Header* h = header();
  if (h == nullptr) return nullptr;
  return address_of(h, handle);
}

QBOOL OSUnlockObject(MEMID handle) {
  Header* h = header();
  if (h == nullptr) return FALSE;
  return address_of(h, handle) != nullptr ? TRUE : FALSE;
}

QSTATUS ArenaGetUsage(ArenaUsage* usage) {
  if (usage == nullptr) return ERR_BAD_ARGUMENT;
  Header* h = header();
  if (h == nullptr) return ERR_NOT_ATTACHED;
  AllocGuard guard(h);
  usage->size_bytes = h->size;
  usage->heap_bytes = h->heap_size;
  usage->heap_free = h->heap_free;
  usage->blocks_used = h->blocks_used;
  usage->blocks_capacity = h->block_capacity - 1;
  return NOERROR;
}
