// Opening and closing databases.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/db/db_internal.h"
#include "platform/db/object_file.h"
#include "platform/db/schema.h"

namespace qdb {

// Runs when the last DbRef goes, which may be after QDBDbClose, since notes in memory hold
// references too.
Database::~Database() {
  // A child of fork() must not finalize the parent's connection: it only forgets it.
  ConnClose(&conn, pid == OwnPid());
  for (auto& reader : readers) ConnClose(reader.get(), pid == OwnPid());
  // Closed after the connections, so that compaction or deletion cannot get its exclusive lock
  // while they are open. In a forked child this closes only a copy of the descriptor, and the
  // parent's flock stays.
  if (lock_fd >= 0) close(lock_fd);
  if (pid == OwnPid()) ObjectFilesDropSpares(*this);
  if (objects_dir_fd >= 0) close(objects_dir_fd);
}

namespace {

// A missing file is returned without a Fail call, unlike the other errors, which carry the path
// and the system's message.
QSTATUS stat_status(const std::string& path, int e) {
  if (e == ENOENT || e == ENOTDIR) return ERR_FILE_MISSING;
  QSTATUS st = e == EACCES || e == EPERM ? ERR_DB_ACCESS : ERR_DB_IO;
  return Fail(st, "open", path + ": " + std::strerror(e));
}

// Sets *out only when every step has succeeded. On an early return the shared_ptr drops the
// half-built Database, whose destructor closes whatever was opened so far.
QSTATUS open_database(const char* name, DbRef* out) {
  if (name == nullptr || *name == 0) return Fail(ERR_BAD_ARGUMENT, "open", "no database name");
  auto db = std::make_shared<Database>();
  db->path = ResolveDbPath(name);
  // Set before the first step that can fail, because the destructor compares it to decide whether
  // the connection is this process's to close.
  db->pid = OwnPid();
  struct stat sb;
  if (stat(db->path.c_str(), &sb) != 0) return stat_status(db->path, errno);
  if (!S_ISREG(sb.st_mode)) return Fail(ERR_DB_FORMAT, "open", db->path + ": not a file");
  db->dev = sb.st_dev;
  db->ino = sb.st_ino;
  QSTATUS st = NOERROR;
  // The shared lock is taken before the connection is opened and held for the life of the
  // Database, which keeps compaction and deletion out.
  db->lock_fd = LockDatabaseFile(db->path, false, true, &st);
  if (db->lock_fd < 0) {
    // LockDatabaseFile reports its other failures itself but not ERR_DB_BUSY, so only that one
    // gets a message here.
    return st == ERR_DB_BUSY ? Fail(st, "open", db->path + ": being compacted or deleted") : st;
  }
  st = ConnOpen(db->path, &db->conn);
  // The connection only borrows the descriptor; the Database closes it.
  db->conn.lock_fd = db->lock_fd;
  if (st == NOERROR) db->conn.gate = GateAttach(db->lock_fd);
  std::int64_t format = 0;
  if (st == NOERROR) st = CheckSchema(db->conn, &format);
  // Format 1 gives false, so item rows are then found by (note_id, seq) instead of ItemKey.
  db->keyed_items = format >= kFormatKeyedItems;
  if (st == NOERROR) st = ConnMakeDurable(db->conn);
  std::int64_t replica = 0;
  if (st == NOERROR) {
    st = ReadTxn(db->conn, "open", [&] { return MetaGetInt(db->conn, "replica", &replica); });
  }
  if (st != NOERROR) return st;
  db->replica = static_cast<std::uint64_t>(replica);
  *out = std::move(db);
  return NOERROR;
}

QSTATUS purge_on_open(QDBDatabase h) {
  QDBReplication repl{};
  QSTATUS st = QDBDbReplicationGet(h, &repl);
  if (st != NOERROR) return st;
  // A cutoff of 0 means not set, which is also what a database without stored settings gives. A
  // cutoff of 30 purges stubs with a limit of now minus 30 days.
  u32 days = repl.cutoff_days != 0 ? repl.cutoff_days : QDB_DEFAULT_PURGE_DAYS;
  TIMEDATE before;
  TimeNow(&before);
  st = TimeAdjust(&before, 0, 0, 0, -static_cast<int>(days), 0, 0);
  return st != NOERROR ? Fail(st, "open", "purge interval") : QDBDbPurgeStubs(h, &before, nullptr);
}

}  // namespace

}  // namespace qdb

using namespace qdb;

QSTATUS QDBDbOpenExtended(const char* path, u16 options, QDBDatabase* retdb) {
  if (retdb == nullptr) return Fail(ERR_BAD_ARGUMENT, "open", "no handle pointer");
  *retdb = QDB_NONE;
  return Guard("open", [&] {
    DbRef db;
    QSTATUS st = open_database(path, &db);
    if (st != NOERROR) return st;
    // The purge works through the public calls, so the handle must be registered first. If it
    // fails, the handle is removed again and the caller keeps QDB_NONE.
    QDBDatabase h = RegistryAdd(Kind::Database, db);
    if ((options & QDB_OPEN_PURGE) != 0) {
      st = purge_on_open(h);
      if (st != NOERROR) {
        RegistryRemove(Kind::Database, h);
        return st;
      }
    }
    *retdb = h;
    return NOERROR;
  });
}

QSTATUS QDBDbOpen(const char* path, QDBDatabase* retdb) { return QDBDbOpenExtended(path, 0, retdb); }

QSTATUS QDBDbClose(QDBDatabase h) {
  return Guard("close", [&] {
    // Only the registry's reference is dropped here; the file stays open while a note or a running
    // call still holds the Database.
    if (RegistryRemove(Kind::Database, h) == nullptr) {
      return Fail(ERR_BAD_HANDLE, "close", "unknown database handle");
    }
    return NOERROR;
  });
}

QSTATUS QDBDbPathName(QDBDatabase h, char* retpath, u16 bufsize) {
  if (retpath == nullptr || bufsize == 0) return Fail(ERR_BAD_ARGUMENT, "path", "no buffer");
  return Guard("path", [&]() -> QSTATUS {
    DbRef db = FindDb(h, "path");
    if (db == nullptr) return ERR_BAD_HANDLE;
    // A path is refused rather than cut, since a shortened one could name another file. The
    // terminator counts: a path of 10 bytes needs a bufsize of 11.
    if (db->path.size() >= bufsize) {
      retpath[0] = 0;
      return Fail(ERR_BAD_ARGUMENT, "path", "buffer too small for " + db->path);
    }
    CopyBounded(db->path, retpath, bufsize);
    return NOERROR;
  });
}
