// Creating and deleting database files. A new database is built under a temporary name and
// then linked into place, so that no process ever opens a half-made one.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/db/db_internal.h"
#include "platform/db/object_file.h"
#include "platform/db/schema.h"

namespace qdb {

namespace {

// Maps an errno to a database status, with ERR_DB_IO for whatever is not listed. ENOENT becomes
// ERR_DIR_MISSING, because a create that meets it lacks the directory; QDBDbDelete handles its own
// ENOENT before calling here.
QSTATUS errno_status(int e, const std::string& what, const char* where) {
  QSTATUS st = ERR_DB_IO;
  if (e == EACCES || e == EROFS || e == EPERM) st = ERR_DB_ACCESS;
  if (e == ENOENT || e == ENOTDIR) st = ERR_DIR_MISSING;
  if (e == ENOSPC || e == EDQUOT) st = ERR_DB_FULL;
  return Fail(st, where, what + ": " + std::strerror(e));
}

// SQLite could take a leftover WAL for that of a new file under the same name. Results are ignored
// because the companions are often absent.
void remove_companions(const std::string& path) {
  unlink((path + "-wal").c_str());
  unlink((path + "-shm").c_str());
}


// Stays in the target's directory, since link and rename cannot cross file systems. For
// "/data/names.qdb", process 1234 and random number 77 the result is
// "/data/.names.qdb.new-1234-77". Without random bytes the number is 0 and the process id alone
// tells names apart.
std::string temp_name(const std::string& path) {
  unsigned r = 0;
  if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) r = 0;
  std::size_t slash = path.rfind('/');
  return path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".new-" +
         std::to_string(getpid()) + "-" + std::to_string(r);
}

QSTATUS build_file(const std::string& tmp, u16 dbclass) {
  // O_EXCL refuses a file already there, and the file gets its owner-only mode before SQLite opens
  // it.
  int fd = open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return errno_status(errno, tmp, "create");
  close(fd);
  Conn conn;
  QSTATUS st = ConnOpen(tmp, &conn);
  if (st == NOERROR) st = ConnMakeDurable(conn);
  if (st == NOERROR) st = WriteTxn(conn, "create", [&] { return CreateSchema(conn, dbclass); });
  // The last close checkpoints the WAL into the file and syncs it.
  ConnClose(&conn, true);
  // Must follow the close: only the main file is moved into place, so it has to hold everything by
  // then.
  remove_companions(tmp);
  return st;
}

// Without overwrite, link fails when the name exists, so a file that appeared after the caller's
// check is still not replaced. With overwrite, rename swaps the file in one step under the
// exclusive lock.
QSTATUS put_in_place(const std::string& tmp, const std::string& path, bool overwrite) {
  if (!overwrite) {
    if (link(tmp.c_str(), path.c_str()) != 0) {
      return errno == EEXIST ? ERR_DB_EXISTS : errno_status(errno, path, "create");
    }
    return NOERROR;
  }
  QSTATUS st = NOERROR;
  int lock = LockDatabaseFile(path, true, false, &st);
  if (lock < 0) {
    return st == ERR_DB_BUSY ? Fail(st, "create", path + ": open, not replaced") : st;
  }
  remove_companions(path);
  st = rename(tmp.c_str(), path.c_str()) == 0 ? NOERROR : errno_status(errno, path, "create");
  // Waits for the rename to succeed, so a failed replacement leaves the old database its object
  // files.
  if (st == NOERROR) ObjectFilesRemoveAll(path);  // the replaced file's
  close(lock);
  return st;
}

}  // namespace

}  // namespace qdb

using namespace qdb;

QSTATUS QDBDbCreate(const char* name, u16 dbclass, QBOOL overwrite) {
  if (name == nullptr || *name == 0) return Fail(ERR_BAD_ARGUMENT, "create", "no database name");
  return Guard("create", [&] {
    std::string path = ResolveDbPath(name);
    struct stat sb;
    // Spares building a file for nothing; the link in put_in_place decides finally. lstat also
    // counts a dangling symbolic link as existing.
    if (!overwrite && lstat(path.c_str(), &sb) == 0) return ERR_DB_EXISTS;
    std::string tmp = temp_name(path);
    QSTATUS st = build_file(tmp, dbclass);
    if (st == NOERROR) st = put_in_place(tmp, path, overwrite != FALSE);
    // Runs on every outcome: after a link it drops the second name of the finished file, after a
    // rename it finds nothing, and after a failure it clears the remains.
    unlink(tmp.c_str());
    // Makes the new directory entry itself durable, which syncing the file's content does not.
    if (st == NOERROR) SyncDirectoryOf(path);
    return st;
  });
}

QSTATUS QDBDbDelete(const char* name) {
  if (name == nullptr || *name == 0) return Fail(ERR_BAD_ARGUMENT, "delete", "no database name");
  return Guard("delete", [&] {
    std::string path = ResolveDbPath(name);
    struct stat sb;
    if (lstat(path.c_str(), &sb) != 0) {
      return errno == ENOENT ? ERR_FILE_MISSING : errno_status(errno, path, "delete");
    }
    QSTATUS st = NOERROR;
    int lock = LockDatabaseFile(path, true, false, &st);
    if (lock < 0) return st == ERR_DB_BUSY ? Fail(st, "delete", path + ": open, not deleted") : st;
    // The main file goes first: if that fails, the companions and object files stay and the
    // database remains whole.
    if (unlink(path.c_str()) != 0) st = errno_status(errno, path, "delete");
    if (st == NOERROR) {
      remove_companions(path);
      ObjectFilesRemoveAll(path);
      unlink(LockPath(path).c_str());
      SyncDirectoryOf(path);
    }
    close(lock);
    return st;
  });
}
