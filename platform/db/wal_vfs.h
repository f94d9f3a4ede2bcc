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

namespace qdb {

// Name of the layer, for sqlite3_open_v2; registered on the first call (thread-safe).
// nullptr when it could not be registered: SQLite's default then serves.
const char* WalVfsName();

}  // namespace qdb
