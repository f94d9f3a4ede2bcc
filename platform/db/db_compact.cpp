// Purging deletion stubs and compacting a database file in place.
#include <sys/stat.h>
#include <unistd.h>

#include "platform/db/db_internal.h"
#include "platform/db/object_file.h"
#include "platform/db/schema.h"

using namespace qdb;

namespace {

// Objects never attached to a stored note (their writer died) are dropped after a day.
constexpr int kStaleObjectDays = 1;

// A file that cannot be examined counts as 0 bytes; a failed size query does not fail the
// compaction.
std::uint64_t file_size(const std::string& path) {
  struct stat sb;
  return stat(path.c_str(), &sb) == 0 ? static_cast<std::uint64_t>(sb.st_size) : 0;
}

QSTATUS drop_stale_objects(Conn& conn) {
  TIMEDATE before;
  TimeNow(&before);
  // With one day the cut-off is this time yesterday: an unowned object made 23 hours ago stays,
  // one made 25 hours ago goes.
  TimeAdjust(&before, 0, 0, 0, -kStaleObjectDays, 0, 0);
  return WriteTxn(conn, "compact", [&] {
    Stmt s;
    QSTATUS st =
        Prepare(conn, "DELETE FROM objects WHERE owner = 0 AND created < ?1", &s, "compact");
    if (st != NOERROR) return st;
    s.Int(1, PackTime(before));
    return StepDone(conn, s, "compact");
  });
}

// Each step runs only while the status is still NOERROR, but the connection is closed on every
// path. The caller must already hold the exclusive file lock.
QSTATUS compact_file(const std::string& path, std::uint64_t* before, std::uint64_t* after) {
  Conn conn;
  QSTATUS st = ConnOpen(path, &conn);
  if (st == NOERROR) st = CheckSchema(conn);
  if (st == NOERROR) st = ConnMakeDurable(conn);
  // Moves the WAL's content into the main file first, so that the size taken next includes it.
  if (st == NOERROR) st = Exec(conn, "PRAGMA wal_checkpoint(TRUNCATE)", "compact");
  if (st == NOERROR) *before = file_size(path);
  if (st == NOERROR) st = drop_stale_objects(conn);
  // Files of objects whose rows went (or never came: their writer died before its store).
  u32 swept = 0;
  // Comes after the stale rows are deleted, so their files go in the same pass.
  if (st == NOERROR) st = ObjectFilesSweep(conn, path, &swept);
  // Rebuilds the file without the pages freed by the deletes. SQLite refuses VACUUM inside a
  // transaction, so it stands outside WriteTxn.
  if (st == NOERROR) st = Exec(conn, "VACUUM", "compact");
  // In WAL mode the rebuilt pages land in the WAL; the main file shrinks only at this checkpoint,
  // so the second size must wait for it.
  if (st == NOERROR) st = Exec(conn, "PRAGMA wal_checkpoint(TRUNCATE)", "compact");
  if (st == NOERROR) *after = file_size(path);
  ConnClose(&conn, true);
  return st;
}

}  // namespace

// A stub modified exactly at the given time stays, as the comparison is strict. The count is
// zeroed first, so a failed purge reports 0.
QSTATUS QDBDbPurgeStubs(QDBDatabase h, const TIMEDATE* before, u32* retpurged) {
  if (before == nullptr) return Fail(ERR_BAD_ARGUMENT, "purge", "no time");
  if (retpurged != nullptr) *retpurged = 0;
  return WithDb(h, "purge", [&](Database& db) {
    return WriteTxn(db.conn, "purge", [&] {
      Stmt s;
      QSTATUS st =
          Prepare(db.conn, "DELETE FROM notes WHERE deleted = 1 AND modified < ?1", &s, "purge");
      if (st != NOERROR) return st;
      s.Int(1, PackTime(*before));
      st = StepDone(db.conn, s, "purge");
      // sqlite3_changes tells of the latest completed change on the connection, so it is read
      // before another statement runs.
      if (st == NOERROR && retpurged != nullptr) {
        *retpurged = static_cast<u32>(sqlite3_changes(db.conn.db));
      }
      return st;
    });
  });
}

QSTATUS QDBDbCompact(const char* name, u16 /*options*/, std::uint64_t* retbefore,
                    std::uint64_t* retafter) {
  if (name == nullptr || *name == 0) return Fail(ERR_BAD_ARGUMENT, "compact", "no database name");
  return Guard("compact", [&]() -> QSTATUS {
    std::string path = ResolveDbPath(name);
    if (access(path.c_str(), F_OK) != 0) return ERR_FILE_MISSING;
    QSTATUS st = NOERROR;
    // Exclusive: no handle of any process may have the file open while it is rewritten.
    int lock = LockDatabaseFile(path, true, false, &st);
    if (lock < 0) return st;
    std::uint64_t before = 0;
    std::uint64_t after = 0;
    st = compact_file(path, &before, &after);
    // Released only after compact_file has closed its connection, so no other opener gets in
    // during the rewrite.
    close(lock);
    // The sizes are handed over only on success; otherwise the caller's variables keep their
    // values.
    if (st == NOERROR && retbefore != nullptr) *retbefore = before;
    if (st == NOERROR && retafter != nullptr) *retafter = after;
    return st;
  });
}
