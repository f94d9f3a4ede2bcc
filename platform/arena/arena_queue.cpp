// The lock of a queue, and the repair of a queue whose process died inside an operation.
//
// A put writes its slot and then counts it; a get moves the head and then counts the message
// gone. Before either changes the ring, it notes the head and count it found (and, for a put,
// the heap chunk of its message) in the queue's entry, and it clears the note once the ring is
// whole again. The next process to take the lock from a dead holder puts the ring back as the
// note says: the unfinished put leaves nothing behind (its chunk is freed), and the message of
// an unfinished get stays first in the queue.
#include <atomic>

#include "platform/arena/arena_internal.h"

namespace arena {

namespace {

std::atomic<QueueStepHook> g_step_hook{nullptr};

void repair(QueueEntry* q) {
  if (q->op != kQueueOpNone) {
    if (q->op == kQueueOpPut && q->op_chunk != 0) heap_free(q->op_chunk);
    q->head = q->op_head;
    q->count = q->op_count;
    q->op_chunk = 0;
    q->op = kQueueOpNone;
  }
  // Beyond repair by the note: an empty ring is the one sound state left.
  if (q->in_use && (q->quota == 0 || q->head >= q->quota || q->count > q->quota)) {
    q->head = 0;
    q->count = 0;
  }
}

}  // namespace

void queue_lock(QueueEntry* q) {
  bool died = false;
  lock(&q->lock, &died);
  if (died) repair(q);
}

void queue_op_begin(QueueEntry* q, std::uint32_t op, std::uint64_t chunk) {
  q->op_head = q->head;
  q->op_count = q->count;
  q->op_chunk = chunk;
  std::atomic_signal_fence(std::memory_order_seq_cst);  // the note first, then the ring
  q->op = op;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void queue_op_end(QueueEntry* q) {
  std::atomic_signal_fence(std::memory_order_seq_cst);  // the ring whole, then no note
  q->op = kQueueOpNone;
  q->op_chunk = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void queue_step(QueueStep at) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (QueueStepHook hook = g_step_hook.load(std::memory_order_relaxed)) hook(at);
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void set_queue_step_hook(QueueStepHook hook) { g_step_hook.store(hook); }

}  // namespace arena
