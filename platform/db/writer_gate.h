// The writers' gate of a database: a process-shared, robust mutex in the database's lock file
// that writers hold from BEGIN IMMEDIATE to COMMIT, and a second one for the turn to sync the
// WAL. Writers queue on it asleep in the kernel, one woken at a time, instead of polling
// SQLite's write lock (many processes polling its file locks contend on the kernel's lock of
// the file and slow down the writer that holds it). SQLite's own locking still guards the
// data: the gate only orders the writers, and a writer that cannot use it goes on without.
#pragma once

#include <atomic>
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

// The lock file's WAL sync counters (offsets 0 and 8): syncs begun and completed.
std::atomic<std::uint64_t>& GateSyncsBegun(WriterGate* gate);
std::atomic<std::uint64_t>& GateSyncsDone(WriterGate* gate);
// The length of the WAL (frames) when a checkpoint last began (offset 32), so that one
// checkpoint serves a run of commits instead of each commit running its own.
std::atomic<std::uint64_t>& GateCheckpointedFrames(WriterGate* gate);

}  // namespace qdb
