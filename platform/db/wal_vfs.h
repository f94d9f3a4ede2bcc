// A file layer over SQLite's own that writes each commit to the WAL in one system call.
//
// SQLite writes a WAL frame as two writes (its 24-byte header, then the page), so a commit of
// twenty pages costs forty writes, every one inside the writers' gate. This layer keeps the
// WAL writes of a transaction in memory while they run on from one another and writes them at
// once when the commit frame is complete (the write of the commit frame's page reports any
// failure, as before). Anything else done to the WAL, and every wal-index barrier or lock of
// any database of the process, writes what is held first, so no reader can ever be told of a
// frame that is not in the file.
#pragma once

#include <sqlite3.h>

#include <cstdint>

namespace qdb {

// Name of the layer, for sqlite3_open_v2; registered on the first call (thread-safe).
// nullptr when it could not be registered: SQLite's default then serves.
const char* WalVfsName();

// The WAL of a connection's main database as SQLite has it open, when that is a file of this
// layer; nullptr when there is none (not in WAL mode yet). Its xSync (SQLITE_SYNC_NORMAL) is
// SQLite's sync of the file, with the faults and the record below; the first one of a
// connection also syncs the file's directory.
sqlite3_file* WalFileOf(sqlite3* db);

// Faults for tests, at the seam between the databases and the disk. Counted over the whole
// process: Write is every write that reaches a file (a held WAL write counts when it goes
// out), Sync every sync of a file (SQLite's and the WAL sync after a commit), Alloc every
// time the layer's memory for held WAL bytes grows. Once armed, the nth such operation from
// then on fails (EIO for a write or sync, no memory for an allocation), and with
// `persistent` every later one too. Unarmed, each operation costs one atomic load.
enum class WalFault { Write, Sync, Alloc };
void WalFaultArm(WalFault kind, std::uint64_t nth, bool persistent);
// Disarms every kind and sets the counts to zero.
void WalFaultReset();
// Operations of that kind counted since the last arm or reset, and failures made.
std::uint64_t WalFaultSeen(WalFault kind);
std::uint64_t WalFaultFired(WalFault kind);
// Whether this operation is to fail: called by the layer, and by the WAL sync of sql.cpp.
bool WalFaultHit(WalFault kind);

// A record of what reaches the files, for power-loss tests: every write (once it succeeded),
// truncate, sync and delete through the layer, and the WAL syncs of sql.cpp, in their order,
// with the file's path as SQLite names it. Set nullptr to stop; set only while no database
// is open. Unset, each operation costs one atomic load.
enum class WalTraceKind { Write, Truncate, Sync, Delete };
using WalTraceFn = void (*)(void* arg, WalTraceKind kind, const char* path, std::int64_t offset,
                            const void* data, int length);
void WalTraceSet(WalTraceFn fn, void* arg);
// The sync of an open file descriptor (sql.cpp's WAL sync), for the record.
void WalTraceSyncFd(int fd);

}  // namespace qdb
