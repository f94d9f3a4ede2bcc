// The writers' gate of a database: a process-shared, robust mutex in the database's lock file
// that writers hold from BEGIN IMMEDIATE to COMMIT, and a second one for the turn to sync the
// WAL. Writers queue on it asleep in the kernel, one woken at a time, instead of polling
// SQLite's write lock (many processes polling its file locks contend on the kernel's lock of
// the file and slow down the writer that holds it). SQLite's own locking still guards the
// data: the gate only orders the writers, and a writer that cannot use it goes on without.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qdb {

struct WriterGate;

// Maps the gate of the lock file (the file grows to one page if shorter) and sets it up when
// it is new or left from before the last boot. nullptr when that fails.
WriterGate* GateAttach(int lock_fd);
void GateDetach(WriterGate* gate);

enum class GateLock { Write, Sync };
// Waits for the lock (up to about 10 s); true when it is held. A holder that died leaves it
// to the next waiter.
bool GateEnter(WriterGate* gate, GateLock which);
void GateLeave(WriterGate* gate, GateLock which);

// Takes the lock only when it is free at once (or its holder died).
bool GateTryEnter(WriterGate* gate, GateLock which = GateLock::Write);

// Shared store requests: a writer that finds the gate taken leaves its note in a slot, and
// the writer holding the gate stores it with its own in one transaction (see
// store_combine.cpp). The slot records live in the gate's page, set up with it; each has a
// data area of kGateSlotBytes further on in the lock file, mapped on first use.
inline constexpr int kGateSlots = 48;
inline constexpr std::size_t kGateSlotBytes = 160 << 10;
enum GateSlotState : std::uint32_t {
  kSlotFree = 0,
  kSlotFilling = 1,  // its writer is putting the request in
  kSlotReady = 2,    // waiting for a writer in the gate
  kSlotTaken = 3,    // being stored by `taker`
  kSlotDone = 4,     // committed (or failed): the result is in
  kSlotOwn = 5,      // its writer stores it itself, after a taker of it died
};
struct GateSlot {
  std::atomic<std::uint32_t> state;  // a futex word
  std::uint32_t pid;                 // the writer that asked
  std::uint32_t taker;               // the writer storing it
  std::uint32_t length;              // request bytes in the data area
  std::int64_t since_ms;             // when it entered its state (CLOCK_MONOTONIC)
  std::uint32_t status;              // the result
  std::uint32_t id;
  std::uint32_t sequence;
  std::uint32_t orphaned;  // a taker of it died: it may be stored already (store_combine.cpp)
  std::uint32_t modified[2];
  std::uint32_t added[2];
  std::uint64_t sync_needed;  // the number of a WAL sync begun after the commit
};
// The slot records; nullptr without a gate.
GateSlot* GateSlots(WriterGate* gate);
// The data area of slot i, mapped on first use; nullptr when it cannot be.
unsigned char* GateSlotData(WriterGate* gate, int i);
// Sleeps while the slot's state is `expected`, at most ms; wakes one sleeper of the slot.
void GateSlotWait(GateSlot* slot, std::uint32_t expected, long ms);
void GateSlotWake(GateSlot* slot);

// The lock file's WAL sync counters (offsets 0 and 8): syncs begun and completed.
std::atomic<std::uint64_t>& GateSyncsBegun(WriterGate* gate);
std::atomic<std::uint64_t>& GateSyncsDone(WriterGate* gate);
// A writer that waits for sync number `needed` sleeps while the count of syncs completed is
// `seen`, at most ms. When the syncs up to `to` have completed (the count was `from`), the
// waiters they cover are woken, and one waiter for the next sync, to begin it: the others
// for that one sleep on, covered by it once it has begun.
void GateSyncsWait(WriterGate* gate, std::uint64_t seen, std::uint64_t needed, long ms);
void GateSyncsWake(WriterGate* gate, std::uint64_t from, std::uint64_t to);
// The length of the WAL (frames) when a checkpoint last began (offset 32), so that one
// checkpoint serves a run of commits instead of each commit running its own.
std::atomic<std::uint64_t>& GateCheckpointedFrames(WriterGate* gate);

}  // namespace qdb
