// Message queues in the arena: a ring of 32-byte slots per queue, long messages in heap
// chunks, a robust lock per queue and a futex word on which the reader sleeps.
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "platform/arena/arena_internal.h"
#include "platform/mq/mq.h"

namespace arena {

namespace {

QueueEntry* queues() { return at<QueueEntry>(header()->queue_table_offset); }

// A handle holds the table index plus one in its low 16 bits and the entry's generation above:
// 0x00030005 is index 4, generation 3. Low bits of zero wrap to 0xFFFFFFFF here, which lock_queue
// rejects as out of range.
std::uint32_t index_of(MQID h) { return (h & 0xFFFFu) - 1; }
std::uint16_t generation_of(MQID h) { return static_cast<std::uint16_t>(h >> 16); }

// Names are stored in upper case, so MQCreate and MQOpen can compare them with strcmp. Blanks,
// control characters and DEL are refused.
bool copy_name(const char* name, char* out) {
  if (name == nullptr) return false;
  std::size_t n = std::strlen(name);
  if (n == 0 || n > MQ_MAX_NAME) return false;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c <= ' ' || c == 0x7F) return false;
    out[i] = static_cast<char>(std::toupper(c));
  }
  out[n] = 0;
  return true;
}

// The queue of a live handle, locked; nullptr for a closed or foreign handle.
QueueEntry* lock_queue(MQID handle) {
  // On success the caller owns the queue lock and must release it. The generation is compared
  // under the lock, because the entry may be deleted or reused until then.
  if (header() == nullptr || handle == MQID_NONE) return nullptr;
  std::uint32_t index = index_of(handle);
  if (index >= kMaxQueues) return nullptr;
  QueueEntry* q = &queues()[index];
  queue_lock(q);
  if (!q->in_use || q->generation != generation_of(handle)) {
    unlock(&q->lock);
    return nullptr;
  }
  return q;
}

long ms_since(const timespec& start) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
}

}  // namespace

}  // namespace arena

using namespace arena;

QSTATUS MQCreate(const char* name, u16 quota, u32 /*options*/) {
  Header* h = header();
  if (h == nullptr) return ERR_NOT_ATTACHED;
  char upper[kQueueNameLen];
  if (!copy_name(name, upper)) return ERR_MQ_BAD_NAME;
  if (quota == 0) return ERR_MQ_BAD_QUOTA;
  if (h->quit_pending.load()) return ERR_MQ_QUITTING;

  // The table lock comes before any queue lock, here as in MQOpen and MQClose; taking them the
  // other way round could deadlock. Holding it over search and set-up keeps two creators from
  // making the same name.
  lock(&h->queue_table_lock);
  QueueEntry* free_entry = nullptr;
  for (std::uint32_t i = 0; i < kMaxQueues; ++i) {
    QueueEntry* q = &queues()[i];
    if (q->in_use && std::strcmp(q->name, upper) == 0) {
      if (process_alive(q->owner_pid, q->owner_start)) {
        unlock(&h->queue_table_lock);
        return ERR_MQ_EXISTS;
      }
      queue_delete_locked(q);  // its creator died: the name is free again
    }
    // The first free entry is only remembered; the scan goes on, since a queue of the same name
    // may sit further down.
    if (!q->in_use && free_entry == nullptr) free_entry = q;
  }
  if (free_entry == nullptr) {
    unlock(&h->queue_table_lock);
    return ERR_MQ_TABLE_FULL;
  }
  std::uint64_t ring_offset = heap_alloc(static_cast<std::uint64_t>(quota) * sizeof(QueueSlot));
  if (ring_offset == 0) {
    unlock(&h->queue_table_lock);
    return ERR_ARENA_FULL;
  }
  QueueEntry* q = free_entry;
  queue_lock(q);
  std::memcpy(q->name, upper, sizeof upper);
  if (q->generation == 0) q->generation = 1;
  q->owner_pid = getpid();
  q->owner_start = self_start_time();
  q->quota = quota;
  q->count = 0;
  q->head = 0;
  q->open_count = 0;
  q->ever_opened = 0;
  q->quit = 0;
  q->waiters = 0;
  q->ring_offset = ring_offset;
  q->op = kQueueOpNone;
  q->op_chunk = 0;
  // Set last and under the queue lock, so lock_queue accepts the entry only once its ring and
  // counters are in place.
  q->in_use = 1;
  unlock(&q->lock);
  h->queues_created.fetch_add(1);
  unlock(&h->queue_table_lock);
  return NOERROR;
}

// Read the number before the MQOpen whose failure is to be remembered. Read afterwards, it could
// already include a queue created in between, and that queue would be missed.
u32 MQCreatedCount() {
  Header* h = header();
  return h == nullptr ? 0 : h->queues_created.load();
}

QSTATUS MQOpen(const char* name, u32 /*options*/, MQID* rethandle) {
  if (rethandle == nullptr) return ERR_BAD_ARGUMENT;
  *rethandle = MQID_NONE;
  Header* h = header();
  if (h == nullptr) return ERR_NOT_ATTACHED;
  char upper[kQueueNameLen];
  if (!copy_name(name, upper)) return ERR_MQ_BAD_NAME;
  lock(&h->queue_table_lock);
  QSTATUS result = ERR_MQ_NOT_FOUND;
  for (std::uint32_t i = 0; i < kMaxQueues; ++i) {
    QueueEntry* q = &queues()[i];
    if (q->in_use && std::strcmp(q->name, upper) == 0) {
      queue_lock(q);
      // Every open of one queue gets the same handle value, so only this count tells the openers
      // apart. Each open must be paired with exactly one MQClose.
      ++q->open_count;
      q->ever_opened = 1;
      *rethandle = (static_cast<MQID>(q->generation) << 16) | (i + 1);
      unlock(&q->lock);
      result = NOERROR;
      break;
    }
  }
  unlock(&h->queue_table_lock);
  return result;
}

QSTATUS MQClose(MQID handle, u32 /*options*/) {
  Header* h = header();
  if (h == nullptr) return ERR_NOT_ATTACHED;
  if (handle == MQID_NONE) return ERR_NULL_QUEUE;
  lock(&h->queue_table_lock);
  QueueEntry* q = lock_queue(handle);
  if (q == nullptr) {
    unlock(&h->queue_table_lock);
    return ERR_BAD_HANDLE;
  }
  if (q->open_count > 0) --q->open_count;
  bool last = q->open_count == 0;
  unlock(&q->lock);
  // The queue lock is already released, but the table lock is still held, so no MQOpen can raise
  // the count between the test and the deletion.
  if (last) queue_delete_locked(q);
  unlock(&h->queue_table_lock);
  return NOERROR;
}

QSTATUS MQPut(MQID handle, u16 /*priority*/, const void* buffer, u16 length,
             u32 /*options*/) {
  if (header() == nullptr) return ERR_NOT_ATTACHED;
  if (handle == MQID_NONE) return ERR_NULL_QUEUE;
  if (buffer == nullptr && length > 0) return ERR_BAD_ARGUMENT;
  QueueSlot slot{};
  slot.length = length;
  // A message that fits the slot travels inside it; a longer one goes to a heap chunk, which
  // belongs to this call until the slot is counted in the ring.
  if (length > sizeof slot.data.bytes) {
    // Long messages are copied out before the queue lock is taken.
    std::uint64_t off = heap_alloc(length);
    if (off == 0) return ERR_ARENA_FULL;
    std::memcpy(base() + off, buffer, length);
    slot.on_heap = 1;
    slot.data.heap_offset = off;
  } else if (length > 0) {
    std::memcpy(slot.data.bytes, buffer, length);
  }
  QueueEntry* q = lock_queue(handle);
  QSTATUS result = NOERROR;
  if (q == nullptr) {
    result = ERR_BAD_HANDLE;
  } else if (q->count >= q->quota) {
    unlock(&q->lock);
    result = ERR_MQ_FULL;
  } else {
    // The operation is recorded with its chunk before slot and count change, and ended after both.
    // Keep this order: the record then covers the whole time in which the ring is half changed.
    queue_op_begin(q, kQueueOpPut, slot.on_heap ? slot.data.heap_offset : 0);
    // The free slot follows the waiting ones, wrapping at the quota: with quota 4, head 3 and
    // count 2, slots 3 and 0 are taken and the message goes to (3 + 2) % 4 = 1.
    queue_ring(q)[(q->head + q->count) % q->quota] = slot;
    queue_step(QueueStep::PutWritten);
    ++q->count;
    queue_step(QueueStep::PutCounted);
    queue_op_end(q);
    queue_wake(q);
    unlock(&q->lock);
    return NOERROR;
  }
  // Reached only when the message was not queued, so no reader knows the chunk and it must be
  // given back here.
  if (slot.on_heap) heap_free(slot.data.heap_offset);
  return result;
}

QSTATUS MQGet(MQID handle, void* buffer, u16 bufsize, u32 options, u32 timeout_ms,
             u16* retlength) {
  if (retlength != nullptr) *retlength = 0;
  Header* h = header();
  if (h == nullptr) return ERR_NOT_ATTACHED;
  if (handle == MQID_NONE) return ERR_NULL_QUEUE;
  if (buffer == nullptr && bufsize > 0) return ERR_BAD_ARGUMENT;
  // MQ_NO_WAIT wins when both options are given.
  bool wait = (options & MQ_WAIT) != 0 && (options & MQ_NO_WAIT) == 0;
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    QueueEntry* q = lock_queue(handle);
    if (q == nullptr) return ERR_BAD_HANDLE;
    // Messages are looked for before the quit state, so a quitting queue is still drained before
    // the reader gets ERR_MQ_QUITTING.
    if (q->count > 0) {
      // The slot is copied out first, since a put may overwrite it once the lock is free. From
      // then on the chunk is this reader's alone, so copying and freeing it need no lock.
      QueueSlot slot = queue_ring(q)[q->head];
      queue_op_begin(q, kQueueOpGet, 0);
      q->head = (q->head + 1) % q->quota;
      queue_step(QueueStep::GetMoved);
      --q->count;
      queue_step(QueueStep::GetCounted);
      queue_op_end(q);
      unlock(&q->lock);
      // With a 300-byte message and a 100-byte buffer, 100 bytes are copied and reported; the rest
      // is lost with the slot or chunk.
      u16 n = slot.length < bufsize ? static_cast<u16>(slot.length) : bufsize;
      const std::uint8_t* src = slot.on_heap ? base() + slot.data.heap_offset : slot.data.bytes;
      if (n > 0) std::memcpy(buffer, src, n);
      if (slot.on_heap) heap_free(slot.data.heap_offset);
      if (retlength != nullptr) *retlength = n;
      return NOERROR;
    }
    if (q->quit || h->quit_pending.load()) {
      unlock(&q->lock);
      return ERR_MQ_QUITTING;
    }
    long left = 0;
    if (wait) {
      // No limit means sleeping in rounds of 60 seconds, each followed by a fresh check. Otherwise
      // the time already spent counts across wake-ups: of 500 ms, 300 remain after 200.
      left = timeout_ms == 0 ? 60000L : static_cast<long>(timeout_ms) - ms_since(start);
    }
    if (left <= 0) {
      unlock(&q->lock);
      return ERR_MQ_NOTHING;
    }
    // Read while the lock is held: a put or quit can only come after the unlock, and once its wake
    // moves the word, futex_wait returns at once instead of sleeping through it.
    std::uint32_t seq = q->wake_seq.load(std::memory_order_acquire);
    ++q->waiters;
    unlock(&q->lock);
    futex_wait(&q->wake_seq, seq, left);
    // Locked without the handle check, because the queue may have gone during the sleep; the next
    // pass checks the handle again. The guard keeps a count that MQCreate has reset from wrapping
    // below zero.
    queue_lock(q);
    if (q->waiters > 0) --q->waiters;
    unlock(&q->lock);
  }
}

namespace {

// Busy loops ask for the quit state on every pass; looking the server up in /proc each time
// costs more than the pass. A death is noticed within this much.
constexpr std::int64_t kServerCheckNs = 20'000'000;

std::int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Only a live answer is cached, per process and for one server pid. After a check at 0 ms, a call
// at 15 ms uses the cache and one at 25 ms looks again; a dead server is looked up on every call.
bool server_seen_alive(pid_t server) {
  static std::atomic<std::int64_t> checked_at{0};
  static std::atomic<pid_t> checked_pid{0};
  const std::int64_t now = monotonic_ns();
  if (checked_pid.load() == server && now - checked_at.load() < kServerCheckNs) return true;
  if (!process_alive(server, 0)) return false;
  checked_pid.store(server);
  checked_at.store(now);
  return true;
}

}  // namespace

// The instance flag and the server's death are tested before the handle, so they give TRUE even
// for a closed one. The server itself skips the look-up of its own process.
QBOOL MQIsQuitPending(MQID handle) {
  Header* h = header();
  if (h == nullptr) return FALSE;
  if (h->quit_pending.load()) return TRUE;
  // A server that died cannot set the quit state any more: its tasks stop as if it had.
  if (h->server_pid != 0 && h->server_pid != getpid() && !server_seen_alive(h->server_pid)) {
    return TRUE;
  }
  QueueEntry* q = lock_queue(handle);
  if (q == nullptr) return FALSE;
  QBOOL quit = q->quit ? TRUE : FALSE;
  unlock(&q->lock);
  return quit;
}

QSTATUS MQCount(MQID handle, u32* retcount) {
  if (retcount == nullptr) return ERR_BAD_ARGUMENT;
  *retcount = 0;
  if (header() == nullptr) return ERR_NOT_ATTACHED;
  if (handle == MQID_NONE) return ERR_NULL_QUEUE;
  QueueEntry* q = lock_queue(handle);
  if (q == nullptr) return ERR_BAD_HANDLE;
  *retcount = q->count;
  unlock(&q->lock);
  return NOERROR;
}

void MQSetQuitState(QBOOL quit) {
  Header* h = header();
  if (h == nullptr) return;
  // Stored before the wakes, so that a woken reader finds it. Taking each queue lock covers a
  // reader between its quit test and its sleep: it holds that lock until it has read the futex
  // word.
  h->quit_pending.store(quit ? 1u : 0u);
  for (std::uint32_t i = 0; i < kMaxQueues; ++i) {
    QueueEntry* q = &queues()[i];
    queue_lock(q);
    if (q->in_use) queue_wake(q);
    unlock(&q->lock);
  }
}

QSTATUS MQSetQueueQuit(MQID handle) {
  if (header() == nullptr) return ERR_NOT_ATTACHED;
  if (handle == MQID_NONE) return ERR_NULL_QUEUE;
  QueueEntry* q = lock_queue(handle);
  if (q == nullptr) return ERR_BAD_HANDLE;
  // Only MQGet and MQIsQuitPending look at this flag; MQPut still accepts messages, and MQGet
  // hands out the waiting ones first.
  q->quit = 1;
  queue_wake(q);
  unlock(&q->lock);
  return NOERROR;
}
