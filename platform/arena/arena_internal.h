// Layout of the arena shared by the platform modules (queues, environment). Not for tasks.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "platform/arena/arena.h"

namespace arena {

inline constexpr std::uint32_t kMagic = 0x51415245;  // "QARE"
inline constexpr std::uint32_t kVersion = 4;

inline constexpr std::uint32_t kHandleIndexBits = 20;
inline constexpr std::uint32_t kHandleIndexMask = (1u << kHandleIndexBits) - 1;
inline constexpr std::uint32_t kGenerationMask = 0xFFFu;

inline constexpr std::uint32_t kMaxProcesses = 1024;
inline constexpr std::uint32_t kMaxQueues = 1024;
inline constexpr std::uint32_t kQueueNameLen = 64;
inline constexpr std::uint32_t kEnvEntries = 512;
inline constexpr std::uint32_t kEnvNameLen = 256;
inline constexpr std::uint32_t kEnvValueLen = 256;
inline constexpr std::uint32_t kBins = 48;
inline constexpr std::uint32_t kStatEntries = 256;
inline constexpr std::uint32_t kStatusLines = 512;
inline constexpr std::uint32_t kStatusNameLen = 64;
inline constexpr std::uint32_t kStatusTextLen = 256;

struct BlockEntry {
  std::uint64_t offset;  // payload offset in the arena; 0 = entry free
  std::uint32_t size;    // size the caller asked for
  std::uint16_t type;
  std::uint16_t generation;
  std::int32_t owner_pid;
  std::uint32_t lock_count;
  std::uint32_t next_free;  // free-list link of entries
  std::uint32_t reserved;
};

struct ProcessEntry {
  std::int32_t pid;  // 0 = free
  std::uint32_t reserved;
  std::uint64_t start_time;  // from /proc/PID/stat, against pid reuse
};

// One message in a queue ring. Short messages sit inline; longer ones in a heap chunk.
struct QueueSlot {
  std::uint32_t length;
  std::uint32_t on_heap;
  union {
    std::uint8_t bytes[24];
    std::uint64_t heap_offset;
  } data;
};
static_assert(sizeof(QueueSlot) == 32);

struct QueueEntry {
  pthread_mutex_t lock;
  std::atomic<std::uint32_t> wake_seq;  // futex word: bumped on every put and on quit
  std::uint32_t waiters;
  char name[kQueueNameLen];  // upper-cased; compared without case
  std::uint16_t generation;
  std::uint8_t in_use;
  std::uint8_t quit;
  std::int32_t owner_pid;
  std::uint64_t owner_start;
  std::uint32_t quota;
  std::uint32_t count;
  std::uint32_t head;
  std::uint32_t open_count;
  std::uint32_t ever_opened;
  std::uint32_t reserved;
  std::uint64_t ring_offset;  // quota slots
  // The operation under way and the ring as it found it (arena_queue.cpp).
  std::uint32_t op;
  std::uint32_t op_head;
  std::uint32_t op_count;
  std::uint32_t op_reserved;
  std::uint64_t op_chunk;  // the heap chunk of the message a put adds, or 0
};

struct EnvEntry {
  char name[kEnvNameLen];
  char value[kEnvValueLen];
  std::uint32_t used;
  std::uint32_t reserved;
};

struct StatEntry {
  char facility[16];
  char name[64];
  std::int64_t value;
  std::uint32_t flags;
  std::uint32_t used;
};

struct StatusLineEntry {
  char name[kStatusNameLen];
  char text[kStatusTextLen];
  std::int32_t owner_pid;
  std::uint16_t generation;
  std::uint16_t used;
};

struct Header {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint64_t size;
  std::int32_t server_pid;
  std::atomic<std::uint32_t> quit_pending;
  std::atomic<std::uint32_t> quit_seq;

  pthread_mutex_t alloc_lock;  // block table and heap
  std::uint32_t block_capacity;
  std::uint32_t block_free_head;
  std::uint32_t blocks_used;
  std::uint32_t reserved1;
  std::uint64_t block_table_offset;
  std::uint64_t heap_offset;
  std::uint64_t heap_size;
  std::uint64_t heap_free;
  std::uint64_t bins[kBins];  // offsets of free chunks, by size class

  pthread_mutex_t process_lock;
  ProcessEntry processes[kMaxProcesses];

  pthread_mutex_t queue_table_lock;
  std::uint64_t queue_table_offset;
  std::atomic<std::uint32_t> queues_created;  // moved by every MQCreate (MQCreatedCount)

  pthread_mutex_t env_lock;
  std::uint64_t env_table_offset;

  pthread_mutex_t stat_lock;
  std::uint64_t stat_table_offset;

  pthread_mutex_t status_lock;
  std::uint64_t status_table_offset;
};

// The attached arena of this process (nullptr when none).
Header* header();
inline std::uint8_t* base() { return reinterpret_cast<std::uint8_t*>(header()); }
template <typename T>
T* at(std::uint64_t offset) {
  return reinterpret_cast<T*>(base() + offset);
}

// Locks a robust process-shared mutex; a lock whose owner died is made consistent, and
// `owner_died` (when given) tells the caller to repair what the mutex guards.
void lock(pthread_mutex_t* mutex, bool* owner_died = nullptr);
void unlock(pthread_mutex_t* mutex);
void init_robust_mutex(pthread_mutex_t* mutex);

// Raw heap chunks without a handle (queue message bodies, rings). Caller holds no lock.
std::uint64_t heap_alloc(std::uint64_t size);  // 0 when no room
void heap_free(std::uint64_t offset);

// Process identity, for telling a live process from a dead one whose pid was reused.
std::uint64_t process_start_time(pid_t pid);
bool process_alive(pid_t pid, std::uint64_t start_time);
std::uint64_t self_start_time();

// Futex wait on a word in the arena: returns when the word differs from `expected`, on a wake,
// or after `timeout_ms`.
void futex_wait(std::atomic<std::uint32_t>* word, std::uint32_t expected, long timeout_ms);
void futex_wake_all(std::atomic<std::uint32_t>* word);

// The queue table and the status-line table are laid out here, and what a dead process left in
// them is dropped here (ArenaReclaimDead), whatever else the reclaiming program links.
// A queue's ring of `quota` slots.
inline QueueSlot* queue_ring(QueueEntry* q) { return at<QueueSlot>(q->ring_offset); }
// Wakes every reader sleeping on a queue.
void queue_wake(QueueEntry* q);
// Drops a queue and what it holds. Needs the table lock; takes the queue lock.
void queue_delete_locked(QueueEntry* q);

// Takes a queue's lock; when its holder died inside a put or get, the ring is put back as it
// was before that operation first (arena_queue.cpp).
void queue_lock(QueueEntry* q);
inline constexpr std::uint32_t kQueueOpNone = 0;
inline constexpr std::uint32_t kQueueOpPut = 1;
inline constexpr std::uint32_t kQueueOpGet = 2;
// Around every change of a ring, with the lock held: begin notes the ring as it is (and the
// chunk a put adds), end clears the note once the ring is whole again.
void queue_op_begin(QueueEntry* q, std::uint32_t op, std::uint64_t chunk);
void queue_op_end(QueueEntry* q);
// The points between the updates of a put and a get, for tests that kill a process at each
// (set_queue_step_hook); without a hook each costs one atomic load.
enum class QueueStep { PutWritten, PutCounted, GetMoved, GetCounted };
using QueueStepHook = void (*)(QueueStep step);
void queue_step(QueueStep at);
void set_queue_step_hook(QueueStepHook hook);

}  // namespace arena
