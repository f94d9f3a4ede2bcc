// The SQLite connection under a database handle: opening with the durability pragmas,
// cached statements, status mapping and transactions that wait out other writers.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/common/status.h"
#include "platform/db/writer_gate.h"

namespace qdb {

// How long a statement waits for another connection's lock before SQLite gives up.
inline constexpr int kBusyTimeoutMs = 10000;
// Whole transactions tried again after SQLite still reported the database busy.
inline constexpr int kBusyAttempts = 3;
// The page size of new databases. A store changes a page of each index and b-tree level it
// touches, and the WAL and the checkpoints write whole pages: with 1 KB pages a store of a
// message writes about half the bytes it did with SQLite's 4 KB, and each sync waits less.
inline constexpr int kPageSize = 1024;
// WAL bytes after which a write call runs a passive checkpoint. The pages every commit
// rewrites (meta, the b-trees' upper levels and last leaves) are copied once per checkpoint,
// however many commits changed them, so a longer interval copies fewer pages per note: for
// outxlat 4 MB against 400 KB took the syncs per note from 0.17 to 0.07 and the checkpoints'
// share of its CPU time from 9.5% to 6.6%. Longer still costs the readers: more of the pages
// they read are in the WAL (a lookup and a read each, not a copy from the map), and at 8 MB a
// queue list took half as long again per note.
inline constexpr std::uint64_t kCheckpointBytes = 4 * 1024 * 1024;
// WAL bytes after which the checkpoint is finished in the writers' queue (see sql.cpp).
inline constexpr std::uint64_t kRestartBytes = 80 * 1024 * 1024;
// Tests make the WAL start again sooner (0: kRestartBytes again), for connections opened
// after the call.
void ConnSetRestartBytes(std::uint64_t bytes);
// Tests checkpoint more often (0: kCheckpointBytes again), for connections opened after the
// call, so that a short stream of stores still runs through checkpoints.
void ConnSetCheckpointBytes(std::uint64_t bytes);

// How much of a database file a connection reads through a memory map (SQLite's mmap_size),
// once it reads large objects (ConnMapForObjects) or scans summaries:
// a mapped page costs a copy, not a system call, so a stream block of 128 pages is read
// without 128 preads. Past the map SQLite reads as before. The file layer unmaps a file found
// shorter than it was before SQLite maps it again (wal_vfs.cpp), and nothing in this system
// shortens an open database (no auto-vacuum; compaction takes the file exclusively), so a
// mapped page is never read past the file's end. Zero reads without a map.
inline constexpr std::int64_t kReadMapBytes = 1024LL * 1024 * 1024;
// Objects read from their rows from this size on map a connection's file (ConnMapForObjects).
inline constexpr std::size_t kMapObjectBytes = 16 * 1024;
// The map size of connections opened from now on (tests: a small map, or none); the default
// is kReadMapBytes.
void ReadMapLimitSet(std::int64_t bytes);
std::int64_t ReadMapLimit();
// Logs a failure once, on the console, and returns it.
QSTATUS Fail(QSTATUS status, const char* where, std::string_view detail);

// A prepared statement of the connection's cache; reset and unbound when it goes.
class Stmt {
 public:
  Stmt() = default;
  explicit Stmt(sqlite3_stmt* s) : s_(s) {}
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt(Stmt&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  Stmt& operator=(Stmt&& o) noexcept;
  ~Stmt();

  void Int(int index, std::int64_t value);
  void Blob(int index, const void* data, std::size_t length);
  void Text(int index, std::string_view text);
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step();
  std::int64_t ColInt(int col) const;
  const void* ColBlob(int col) const;
  std::size_t ColBytes(int col) const;
  std::string_view ColText(int col) const;
  bool ColNull(int col) const;

 private:
  sqlite3_stmt* s_ = nullptr;
};

struct Conn {
  sqlite3* db = nullptr;
  std::string path;
  std::unordered_map<const char*, sqlite3_stmt*> cache;  // keyed by the SQL literal
  int wal_fd = -1;           // the WAL file, synced by WriteTxn after its commit
  int lock_fd = -1;          // the database's lock file (not owned): the sync turns of its writers
  WriterGate* gate = nullptr;  // the writers' queue in the lock file, when it could be mapped
  int wal_frames = 0;        // frames in the WAL after the last commit (for the checkpoints)
  std::uint64_t checkpoint_frames = 0;  // kCheckpointBytes and kRestartBytes in this file's
  std::uint64_t restart_frames = 0;     // pages (set by ConnMakeDurable)
  std::uint64_t wal_dev = 0;
  std::uint64_t wal_ino = 0;
  bool failed = false;  // a commit could not be made durable: no more writes (DurableCommit)
  bool defer_checkpoints = false;  // the owner runs the owed checkpoints (RunOwedCheckpoint)
  bool checkpoint_owed = false;
  bool mapped = false;      // reads through the map (ConnMapReads)
  bool map_wanted = false;  // maps at the start of its next transaction (ConnMapForObjects)
};

// Opens an existing file read-write with the busy timeout and defensive settings (a file
// from elsewhere must not run code). Does not check that the file is a note database.
QSTATUS ConnOpen(const std::string& path, Conn* conn);
// WAL mode with synchronous=NORMAL: to be set only once the file is known to be ours.
// Commits do not sync inside SQLite's write lock; WriteTxn syncs the WAL after the lock is
// released, so the writers of one database wait for the disk side by side, and one sync
// of the WAL makes every commit before it durable.
QSTATUS ConnMakeDurable(Conn& conn);
// Gives an open connection of one of our own files its read map (the summary readers,
// opened with ConnOpen alone, call it themselves).
QSTATUS ConnMapReads(Conn& conn);
// A read of an object of at least `bytes` from its row: the connection maps its file from its
// next transaction on. Not before: with a map SQLite looks every page a reader fetches up in
// the WAL's index, even one in its cache, and under a stream of commits those lookups walk long
// chains of the pages every commit rewrites; only reads of many pages in a row gain from it.
void ConnMapForObjects(Conn& conn, std::size_t bytes);
// finalize=false leaves the SQLite connection alone (a child of fork() must not touch it).
void ConnClose(Conn* conn, bool finalize);

// Status for an SQLite result code; logged unless it is SQLITE_BUSY (retried by callers).
QSTATUS SqlStatus(Conn& conn, int rc, const char* where);
QSTATUS Prepare(Conn& conn, const char* sql, Stmt* stmt, const char* where);
// Runs a statement without results (or steps it to the end).
QSTATUS Exec(Conn& conn, const char* sql, const char* where);
// Steps a statement to SQLITE_DONE.
QSTATUS StepDone(Conn& conn, Stmt& stmt, const char* where);

// Runs body in BEGIN IMMEDIATE .. COMMIT (rolled back when body fails); it returns once the
// commit is on the disk (DurableCommit). While SQLite reports the database busy the whole
// transaction is tried again, kBusyAttempts times. ERR_DB_NOT_DURABLE: committed, not known
// durable, the connection marked failed; a connection marked failed refuses with ERR_DB_IO.
QSTATUS WriteTxn(Conn& conn, const char* where, const std::function<QSTATUS()>& body);
// For a writer that holds the writers' gate already (GateTryEnter) and keeps it for several
// transactions: HeldTxn runs one (BEGIN IMMEDIATE .. COMMIT, no sync); LeaveHeld then leaves
// the gate and, when st (the status of the first) is NOERROR, makes the first durable as
// WriteTxn does: with `needed` read right after its commit (see DurableCommit), a sync that
// another writer began after that commit serves, however many commits came after it; by
// default every commit so far.
QSTATUS HeldTxn(Conn& conn, const char* where, const std::function<QSTATUS()>& body);
QSTATUS LeaveHeld(Conn& conn, const char* where, QSTATUS st, std::uint64_t needed = 0);
// Makes the commits so far durable (WriteTxn does this after its commit): waits for a WAL
// sync numbered `needed` or higher (a writer that read the count of syncs begun right after
// a commit knows it: that count plus one), by default one begun after this call.
// Syncs the directory that holds path, so that a file created or removed there stays so.
void SyncDirectoryOf(const std::string& path);
QSTATUS SyncWal(Conn& conn, const char* where, std::uint64_t needed = 0);
// After a commit: SyncWal(conn, where, needed). When the sync fails, the commit still stands
// (readers see it): every frame of the WAL is copied into the database file by a full
// checkpoint, which syncs both files. NOERROR once durable either way; else the connection is
// marked failed and the answer is ERR_DB_NOT_DURABLE (logged).
QSTATUS DurableCommit(Conn& conn, const char* where, std::uint64_t needed = 0);
// Runs body in one read transaction (a consistent snapshot).
// The checkpoint the last commits owe, for a connection whose owner defers them until it has
// answered its client; nothing when none is owed.
void RunOwedCheckpoint(Conn& conn);
QSTATUS ReadTxn(Conn& conn, const char* where, const std::function<QSTATUS()>& body);
// As WriteTxn without the sync, for objects not yet in a stored note and records whose loss
// in a power cut is acceptable: the WAL is written in order, so the next synced commit makes
// them durable first.
QSTATUS RelaxedWriteTxn(Conn& conn, const char* where, const std::function<QSTATUS()>& body);

}  // namespace qdb
