// Database objects: blobs written and read by offset.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "platform/arena/arena.h"
#include "platform/db/db_internal.h"
#include "platform/db/file_object.h"
#include "platform/db/object_file.h"

using namespace qdb;

namespace {

// Attempts at a read of a file object whose file went after the row was read: each sees a
// later commit (a write into a file object points its row at a new file).
constexpr int kFileReadAttempts = 4;

// The row of an object; ERR_OBJECT_NOT_FOUND (logged) when there is none.
QSTATUS object_row(Database& db, u32 id, ObjectInfo* info, const char* where) {
  // A query that finds no row still returns NOERROR, so found is what turns a missing object into
  // an error. A real database failure keeps its own status.
  bool found = false;
  QSTATUS st = ObjectInfoOf(db.conn, id, info, &found, where);
  if (st == NOERROR && !found) {
    return Fail(ERR_OBJECT_NOT_FOUND, where, db.path + ": object " + std::to_string(id));
  }
  return st;
}

// Checks that a range lies inside an object of the given size. Callers run it before touching
// bytes, and the copy in rewrite_file_object relies on it for its bounds.
QSTATUS check_range(std::int64_t size, u32 offset, u32 length, const char* where) {
  // Both operands are 32-bit, so the sum is taken in 64 bits to keep it from wrapping. With size
  // 100, offset 90 and length 10 the end is 100 and passes; length 11 ends at 101 and fails. A
  // zero length at offset 100 passes too.
  if (static_cast<std::int64_t>(offset) + length > size) {
    return Fail(ERR_OBJECT_RANGE, where,
                std::to_string(length) + " bytes at " + std::to_string(offset) +
                    " in an object of " + std::to_string(size));
  }
  return NOERROR;
}

// Moves bytes between buf and the data column of one row through SQLite's incremental blob calls,
// which cannot change the length of the stored value. Returns the raw SQLite code, which callers
// turn into a QSTATUS with SqlStatus. Meant for objects whose bytes are in the row: in a file
// object this column holds the tag.
int blob_io(Database& db, u32 id, bool write, void* buf, u32 length, u32 offset) {
  if (!write) ConnMapForObjects(db.conn, length);
  sqlite3_blob* blob = nullptr;
  // SQLite finds the row by rowid here, so this depends on the id column of objects being the
  // table's rowid.
  int rc = sqlite3_blob_open(db.conn.db, "main", "objects", "data", id, write ? 1 : 0, &blob);
  if (rc != SQLITE_OK) return rc;
  rc = write ? sqlite3_blob_write(blob, buf, static_cast<int>(length), static_cast<int>(offset))
             : sqlite3_blob_read(blob, buf, static_cast<int>(length), static_cast<int>(offset));
  // The handle is closed whether or not the transfer worked. The transfer's error comes first; a
  // failure of the close is reported when the transfer itself succeeded.
  int rc2 = sqlite3_blob_close(blob);
  return rc != SQLITE_OK ? rc : rc2;
}

// Reads [offset, offset + length) of the object with its row in info, from its row or file.
QSTATUS read_bytes(Database& db, u32 id, const ObjectInfo& info, u32 offset, void* buf,
                   u32 length, const char* where) {
  // Nothing to fetch, so neither the row nor the file is touched and buf may be null.
  if (length == 0) return NOERROR;
  // A non-zero tag means the bytes are in the file known by this id and tag; with tag 0 they are
  // in the row.
  if (info.tag != 0) return ObjectFileRead(db, id, info.tag, offset, buf, length, where);
  int rc = blob_io(db, id, false, buf, length, offset);
  return rc == SQLITE_OK ? NOERROR : SqlStatus(db.conn, rc, where);
}

// Runs one read of an object (row and bytes in one snapshot) again while its file went after
// its row was read: the snapshot was older than the commit that dropped or repointed it.
template <class Read>
QSTATUS read_object(Database& db, u32 id, const char* where, Read read) {
  // The callback gets the row just read and runs in the same transaction, so the size it checks
  // and the bytes it reads belong together. It may run several times and must therefore set its
  // results afresh on each run.
  QSTATUS st = NOERROR;
  for (int attempt = 0; attempt < kFileReadAttempts; ++attempt) {
    bool file_gone = false;
    st = ReadTxn(db.conn, where, [&]() -> QSTATUS {
      ObjectInfo info;
      QSTATUS s = object_row(db, id, &info, where);
      if (s == NOERROR) s = read(info);
      // A missing row and a missing file give the same status. The tag in info tells them apart,
      // and the missing file alone is worth another snapshot.
      file_gone = s == ERR_OBJECT_NOT_FOUND && info.tag != 0;
      return s;
    });
    // Success, a missing row, a bad range and other errors are final.
    if (!file_gone) return st;
  }
  // Four snapshots in a row named a file that could not be found, so a concurrent rewrite no
  // longer explains it and the status becomes ERR_DB_CORRUPT.
  return Fail(ERR_DB_CORRUPT, where, db.path + ": the file of object " + std::to_string(id) +
                                         " is missing");
}

// Reads exactly length bytes or fails. The range is checked inside the snapshot, against the size
// in the same row that leads to the bytes.
QSTATUS read_into(Database& db, u32 id, u32 offset, void* buf, u32 length, const char* where) {
  return read_object(db, id, where, [&](const ObjectInfo& info) {
    QSTATUS st = check_range(info.size, offset, length, where);
    return st != NOERROR ? st : read_bytes(db, id, info, offset, buf, length, where);
  });
}

// The size of an object and its first bytes, up to capacity, from one snapshot.
QSTATUS read_up_to(Database& db, u32 id, void* buf, u32 capacity, u32* retsize,
                  const char* where) {
  return read_object(db, id, where, [&](const ObjectInfo& info) {
    *retsize = static_cast<u32>(info.size);
    // An object of 500 bytes with capacity 200 reports 500 and reads 200. With capacity 0 the size
    // alone is reported, since read_bytes returns at once for an empty length.
    const u32 length = static_cast<u32>(std::min<std::int64_t>(info.size, capacity));
    return read_bytes(db, id, info, 0, buf, length, where);
  });
}

// A write into a file object: its bytes with the write in a new file, the row pointed at it,
// the old file unlinked once that is durable (readers of the old row still find it meanwhile).
QSTATUS rewrite_file_object(Database& db, u32 id, u32 offset, const void* data, u32 length,
                            const char* where) {
  // Each round starts again from the current row and its bytes, so a write that lost a race is
  // applied on top of the winner's data.
  for (int attempt = 0; attempt < kFileReadAttempts; ++attempt) {
    ObjectInfo info;
    std::string bytes;
    QSTATUS st = ReadTxn(db.conn, where, [&]() -> QSTATUS {
      QSTATUS s = object_row(db, id, &info, where);
      // WriteObject checked the range in an earlier transaction. It is checked again against this
      // row, because its size sets the length of the buffer patched below.
      if (s == NOERROR) s = check_range(info.size, offset, length, where);
      if (s != NOERROR) return s;
      // The whole object is loaded even for a small write, since the new file must hold every byte
      // and not just the changed ones.
      bytes.resize(static_cast<std::size_t>(info.size));
      return read_bytes(db, id, info, 0, bytes.data(), static_cast<u32>(info.size), where);
    });
    if (st == ERR_OBJECT_NOT_FOUND && info.tag != 0) continue;  // repointed meanwhile
    if (st != NOERROR) return st;
    std::memcpy(bytes.data() + offset, data, length);
    std::uint64_t tag = 0;
    // The new file is complete before the update below can name it. Until that commits, readers
    // still follow the old tag.
    st = ObjectFileWrite(db, id, bytes.data(), bytes.size(), nullptr, 0, &tag, where);
    if (st != NOERROR) return st;
    bool moved = false;
    st = WriteTxn(db.conn, where, [&]() -> QSTATUS {
      // Opens the bookkeeping for files dropped in this transaction. ObjectFilesSettle closes it
      // after the transaction, told whether that succeeded.
      ObjectFilesBegin(db);
      Stmt s;
      // The match on the old tag makes this a compare and swap. If two writers both read tag A and
      // the first sets B, the second matches no row, discards its own file and starts again from
      // the bytes under B, so neither write is lost.
      QSTATUS q = Prepare(db.conn, "UPDATE objects SET data = ?1 WHERE id = ?2 AND data = ?3", &s,
                          where);
      if (q != NOERROR) return q;
      s.Blob(1, &tag, sizeof tag);
      s.Int(2, id);
      s.Blob(3, &info.tag, sizeof info.tag);
      q = StepDone(db.conn, s, where);
      // The change count belongs to the latest completed statement, so it means something just
      // when this step succeeded.
      moved = q == NOERROR && sqlite3_changes(db.conn.db) == 1;
      // With q at NOERROR the transaction ends normally having changed nothing; moved stays false
      // and tells the code below that the race was lost.
      if (!moved) return q;
      // The old file is given up after the row has left it, and inside the transaction, so its
      // fate follows the commit.
      ObjectFileDoom(db, id, info.tag);
      // Rewriting an object of a stored note changes that note's data.
      return info.owner == 0 ? NOERROR : BumpModified(db.conn, false, nullptr);
    });
    // Runs on failure as well, so that doomed files are kept when the row still names them.
    ObjectFilesSettle(db, st == NOERROR);
    if (st != NOERROR || !moved) {
      // Not named by a committed row, unless the commit is not known durable.
      if (st != ERR_DB_NOT_DURABLE) ObjectFileDiscard(db, id, tag);
      if (st != NOERROR) return st;
      continue;  // another writer repointed it first
    }
    return NOERROR;
  }
  // Four rounds ended with the row or its file changed by others. Nothing of this write was
  // stored, and the caller may try again.
  return Fail(ERR_DB_BUSY, where, db.path + ": object " + std::to_string(id) +
                                      " changed under every attempt to write it");
}

}  // namespace

namespace qdb {

// Inserts a row in one of three forms: zeros when there is neither data nor tag, the bytes
// themselves, or the tag of the file that holds them. The size column gives the object's length in
// all three, so for a file object it differs from the length of the data column. The caller
// supplies the transaction and the id.
QSTATUS InsertObjectRow(Conn& conn, const ObjectRow& row, const char* where) {
  Stmt s;
  // zeroblob reuses ?5, so the stored length equals the size column without a zeroed buffer in
  // memory. Incremental writes need that space, as they cannot extend a blob.
  QSTATUS st = row.data == nullptr && row.file_tag == 0
                  ? Prepare(conn,
                            "INSERT INTO objects(id, owner, class, privileges, size, created, data)"
                            " VALUES(?1, ?2, ?3, ?4, ?5, ?6, zeroblob(?5))",
                            &s, where)
                  : Prepare(conn,
                            "INSERT INTO objects(id, owner, class, privileges, size, created, data)"
                            " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                            &s, where);
  if (st != NOERROR) return st;
  s.Int(1, row.id);
  s.Int(2, row.owner);
  s.Int(3, row.object_class);
  s.Int(4, row.privileges);
  s.Int(5, row.size);
  s.Int(6, row.created);
  // The zero-filled statement has no ?7, so neither branch binds anything for it. A tag takes
  // precedence over data.
  if (row.file_tag != 0) {
    s.Blob(7, &row.file_tag, sizeof row.file_tag);
  } else if (row.data != nullptr) {
    s.Blob(7, row.data, static_cast<std::size_t>(row.size));
  }
  return StepDone(conn, s, where);
}

// A new unattached object: zero-filled, or holding `data` (of `size` bytes) when given.
QSTATUS InsertObject(Database& db, u32 size, const void* data, u16 object_class,
                    u16 privileges, u32* retid, const char* where) {
  // Passing -1 reads SQLite's limit without changing it. The check comes before an id is taken or
  // a file written.
  if (size > static_cast<u32>(sqlite3_limit(db.conn.db, SQLITE_LIMIT_LENGTH, -1))) {
    return Fail(ERR_DB_TOOBIG, where, std::to_string(size) + " bytes is over the object limit");
  }
  TIMEDATE now;
  TimeNow(&now);
  // Without data the object goes into its row whatever its size, as does everything when
  // objects_inside is set.
  if (data != nullptr && size >= ObjectFileThreshold() && !db.objects_inside) {
    // Its bytes in a file of its own, synced before the row that names it is committed.
    u32 id = 0;
    std::uint64_t tag = 0;
    // The file is written under the object's id, so the id has to be reserved before the row
    // exists.
    QSTATUS st = ReserveObjectId(db, &id);
    if (st == NOERROR) st = ObjectFileWrite(db, id, data, size, nullptr, 0, &tag, where);
    if (st != NOERROR) return st;
    ObjectRow row{id, 0, object_class, privileges, size, PackTime(now), nullptr, tag};
    st = RelaxedWriteTxn(db.conn, where, [&] { return InsertObjectRow(db.conn, row, where); });
    if (st == NOERROR) {
      *retid = id;
    } else {
      ObjectFileDiscard(db, id, tag);
    }
    return st;
  }
  // Not yet part of any stored note: the note's synced commit will make it durable.
  return RelaxedWriteTxn(db.conn, where, [&] {
    // The id is taken in the transaction that inserts the row, so the counter and the row are
    // committed together or not at all.
    std::int64_t id = 0;
    QSTATUS st = NextId(db.conn, "next_object_id", &id);
    if (st == NOERROR) {
      st = InsertObjectRow(db.conn, {id, 0, object_class, privileges, size, PackTime(now), data},
                           where);
    }
    if (st == NOERROR) *retid = static_cast<u32>(id);
    return st;
  });
}

// The null data selects the zero-filled form, so the bytes start inside the row even above the
// file threshold.
QSTATUS AllocObject(Database& db, u32 size, u16 object_class, u16 privileges, u32* retid) {
  return InsertObject(db, size, nullptr, object_class, privileges, retid, "alloc object");
}

// A first read finds the size, the tag and the owner. These decide whether the range is valid,
// whether the file must be rewritten or the row patched in place, and how strongly the write is
// synced.
QSTATUS WriteObject(Database& db, u32 id, u32 offset, const void* data, u32 length) {
  ObjectInfo info;
  QSTATUS st = ReadTxn(db.conn, "write object",
                      [&] { return object_row(db, id, &info, "write object"); });
  if (st == NOERROR) st = check_range(info.size, offset, length, "write object");
  // An empty write still fails for a missing object or an offset past the end; otherwise it
  // succeeds without starting a write transaction.
  if (st != NOERROR || length == 0) return st;
  if (info.tag != 0) return rewrite_file_object(db, id, offset, data, length, "write object");
  const std::int64_t owner = info.owner;
  auto write = [&]() -> QSTATUS {
    // The cast is needed because blob_io shares one pointer for both directions. With write set it
    // hands the buffer to sqlite3_blob_write, which takes it as const.
    int rc = blob_io(db, id, true, const_cast<void*>(data), length, offset);
    if (rc != SQLITE_OK) return SqlStatus(db.conn, rc, "write object");
    // Rewriting an object of a stored note changes that note's data.
    return owner == 0 ? NOERROR : BumpModified(db.conn, false, nullptr);
  };
  // An object of a stored note is the note's data: its write is synced on its own.
  return owner == 0 ? RelaxedWriteTxn(db.conn, "write object", write)
                    : WriteTxn(db.conn, "write object", write);
}

// Deletes an object that no note owns. An owned one is left alone and the call still returns
// NOERROR, so callers cannot take success as proof that the object is gone.
QSTATUS FreeObject(Database& db, u32 id) {
  QSTATUS st = WriteTxn(db.conn, "free object", [&]() -> QSTATUS {
    ObjectFilesBegin(db);
    ObjectInfo info;
    QSTATUS s = object_row(db, id, &info, "free object");
    if (s != NOERROR || info.owner != 0) return s;
    Stmt del;
    s = Prepare(db.conn, "DELETE FROM objects WHERE id = ?1 AND owner = 0", &del, "free object");
    if (s != NOERROR) return s;
    del.Int(1, id);
    s = StepDone(db.conn, del, "free object");
    // The file is doomed once its row is deleted, and dealt with by ObjectFilesSettle after the
    // transaction. A rollback thus leaves both row and file.
    if (s == NOERROR && info.tag != 0) ObjectFileDoom(db, id, info.tag);
    return s;
  });
  ObjectFilesSettle(db, st == NOERROR);
  return st;
}

}  // namespace qdb

QSTATUS QDBDbAllocObject(QDBDatabase h, u32 size, u16 object_class, u16 privileges, u32* retid) {
  if (retid == nullptr) return Fail(ERR_BAD_ARGUMENT, "alloc object", "no result pointer");
  *retid = 0;
  return WithDb(h, "alloc object", [&](Database& db) {
    return AllocObject(db, size, object_class, privileges, retid);
  });
}

namespace {

// The bytes of a followed by those of b, checked.
QSTATUS check_bytes(const void* a, u32 alen, const void* b, u32 blen, const char* where) {
  // A null pointer is accepted for an empty part, so a caller with a single buffer can pass null
  // and 0 for the other.
  if ((a == nullptr && alen != 0) || (b == nullptr && blen != 0)) {
    return Fail(ERR_BAD_ARGUMENT, where, "no data");
  }
  // The sum is taken in 64 bits: 0xFFFFFFFF plus 1 gives 0x100000000 and is refused, where 32 bits
  // would give 0. Callers rely on this when they narrow the total to u32.
  if (std::uint64_t{alen} + blen > 0xFFFFFFFFull) {
    return Fail(ERR_DB_TOOBIG, where, "the object would pass 4 GB");
  }
  return NOERROR;
}

// Joins the two parts in *bytes for callers that need them in one buffer. Lack of memory comes
// back as a status, not as an exception.
QSTATUS join_bytes(const void* a, u32 alen, const void* b, u32 blen, std::string* bytes,
                  const char* where) {
  const QSTATUS st = check_bytes(a, alen, b, blen, where);
  if (st != NOERROR) return st;
  try {
    // One reservation for the total keeps the second append from moving the first part to a larger
    // buffer.
    bytes->reserve(std::size_t{alen} + blen);
    if (alen > 0) bytes->append(static_cast<const char*>(a), alen);
    if (blen > 0) bytes->append(static_cast<const char*>(b), blen);
  } catch (const std::bad_alloc&) {
    return Fail(ERR_NO_MEMORY, where, "out of memory");
  }
  return NOERROR;
}

}  // namespace

QSTATUS QDBDbCreateObject(QDBDatabase h, const void* a, u32 alen, const void* b, u32 blen,
                         u16 object_class, u16 privileges, u32* retid) {
  if (retid == nullptr) return Fail(ERR_BAD_ARGUMENT, "create object", "no result pointer");
  *retid = 0;
  std::string bytes;
  QSTATUS st = join_bytes(a, alen, b, blen, &bytes, "create object");
  if (st != NOERROR) return st;
  return WithDb(h, "create object", [&](Database& db) {
    // data() is not null even for an empty string, so two empty parts make an object of size 0 by
    // the path for given data.
    return InsertObject(db, static_cast<u32>(bytes.size()), bytes.data(), object_class,
                        privileges, retid, "create object");
  });
}

// Reserves an id now and leaves the row to the note's store: the object waits in note->pending,
// either as bytes in memory or as a file already written. When the note's objects come from
// another database file, it is inserted at once instead.
QSTATUS QDBNoteCreateObject(QDBNote h, const void* a, u32 alen, const void* b, u32 blen,
                           u16 object_class, u16 privileges, u32* retid) {
  if (retid == nullptr) return Fail(ERR_BAD_ARGUMENT, "create object", "no result pointer");
  *retid = 0;
  return Guard("create object", [&]() -> QSTATUS {
    NoteRef note = FindNote(h, "create object");
    if (note == nullptr) return ERR_BAD_HANDLE;
    QSTATUS st = check_bytes(a, alen, b, blen, "create object");
    if (st != NOERROR) return st;
    const std::size_t size = std::size_t{alen} + blen;
    Database& db = *note->db;
    st = CheckOwner(db, "create object");
    if (st != NOERROR) return st;
    // Held to the end of the lambda, so reserving the id, writing the file and adding to pending
    // all happen under the database's lock.
    std::lock_guard lock(db.mu);
    // This path commits a row in note->db itself and puts nothing on pending, so closing the note
    // unstored does not undo it.
    if (!SameFile(*note->object_db, db)) {
      std::string bytes;
      st = join_bytes(a, alen, b, blen, &bytes, "create object");
      if (st != NOERROR) return st;
      return InsertObject(db, static_cast<u32>(bytes.size()), bytes.data(), object_class,
                          privileges, retid, "create object");
    }
    // Checked here although the row is written later, so that an oversized object fails in this
    // call and not in the store.
    if (size > static_cast<std::size_t>(sqlite3_limit(db.conn.db, SQLITE_LIMIT_LENGTH, -1))) {
      return Fail(ERR_DB_TOOBIG, "create object",
                  std::to_string(size) + " bytes is over the object limit");
    }
    u32 id = 0;
    // The caller can put the id in an item before the object has a row.
    st = ReserveObjectId(db, &id);
    if (st != NOERROR) return st;
    PendingObject pending{id, object_class, privileges, {}, 0, 0, nullptr};
    if (size >= ObjectFileThreshold() && !db.objects_inside) {
      // Written and synced here, by this writer, before the store: the store writes its row.
      // The bytes go from the caller's buffers to the file, never copied in between.
      auto file = std::make_shared<PendingFile>();
      st = ObjectFileWrite(db, id, a, alen, b, blen, &pending.tag, "create object");
      if (st != NOERROR) return st;
      file->path = ObjectFilePath(db, id, pending.tag);
      file->pid = getpid();
      // Set in this branch because pending.bytes stays empty; in the other branch the length is
      // that of the bytes. The total fits in 32 bits after check_bytes.
      pending.size = static_cast<u32>(size);
      pending.file = std::move(file);
    } else {
      st = join_bytes(a, alen, b, blen, &pending.bytes, "create object");
      if (st != NOERROR) return st;
    }
    // Added last, when nothing more can return an error status: an earlier failure leaves the
    // pending list as it was and *retid at 0.
    note->pending.push_back(std::move(pending));
    *retid = id;
    return NOERROR;
  });
}

QSTATUS QDBNoteDropObject(QDBNote h, u32 id) {
  // Declared outside the lambda so the note found there can still be used after Guard returns.
  NoteRef note;
  QSTATUS st = Guard("free object", [&]() -> QSTATUS {
    note = FindNote(h, "free object");
    return note == nullptr ? ERR_BAD_HANDLE : NOERROR;
  });
  if (st != NOERROR) return st;
  // Pending objects are searched first, as they have no row for FreeObject to find. Erasing
  // invalidates the iterator, hence the immediate return.
  for (auto it = note->pending.begin(); it != note->pending.end(); ++it) {
    if (it->id == id) {
      note->pending.erase(it);
      return NOERROR;
    }
  }
  // Not pending, so it is handled as a stored object: FreeObject deletes it if unowned and leaves
  // it if a note owns it.
  return WithDb(note->dbh, "free object", [&](Database& db) { return FreeObject(db, id); });
}

QSTATUS QDBDbWriteObject(QDBDatabase h, u32 id, u32 offset, const void* data, u32 length) {
  if (data == nullptr && length != 0) return Fail(ERR_BAD_ARGUMENT, "write object", "no data");
  return WithDb(h, "write object",
                [&](Database& db) { return WriteObject(db, id, offset, data, length); });
}

QSTATUS QDBDbReadObjectInto(QDBDatabase h, u32 id, u32 offset, void* buf, u32 length) {
  if (buf == nullptr && length != 0) return Fail(ERR_BAD_ARGUMENT, "read object", "no buffer");
  return WithDb(h, "read object", [&](Database& db) {
    return read_into(db, id, offset, buf, length, "read object");
  });
}

QSTATUS QDBDbReadObjectUpTo(QDBDatabase h, u32 id, void* buf, u32 capacity, u32* retsize) {
  if (retsize == nullptr || (buf == nullptr && capacity != 0)) {
    return Fail(ERR_BAD_ARGUMENT, "read object", "no buffer or no result pointer");
  }
  *retsize = 0;
  return WithDb(h, "read object", [&](Database& db) {
    return read_up_to(db, id, buf, capacity, retsize, "read object");
  });
}

namespace {

// The object of the first $FILE item of note named file_name, read up to capacity bytes when
// its bytes are in its row; nothing when there is no such item or the object is a file.
QSTATUS read_named_file(Database& db, const Note& note, const char* file_name, void* buf,
                        u32 capacity, u32* retsize, u32* retfilesize, const char* where) {
  // The cast loses nothing, since QDBNoteOpenWithFile refuses names longer than 0xFFFF bytes.
  const u16 n = static_cast<u16>(std::strlen(file_name));
  for (const Item& item : note.items) {
    const u32 length = static_cast<u32>(item.value.size());
    // Both the item name and the name inside its value must match. The first such item decides,
    // and later ones are not tried even when its object cannot be read here.
    if (!EqualNoCase(item.name, "$FILE") ||
        !QDBFileObjectNameIs(item.value.data(), length, file_name, n)) {
      continue;
    }
    QDBFileRecord rec{};
    if (QDBFileObjectDecode(item.value.data(), length, &rec, nullptr, nullptr) != NOERROR) {
      return NOERROR;  // the caller's own read reports it
    }
    ObjectInfo info;
    bool found = false;
    QSTATUS st = ObjectInfoOf(db.conn, rec.object_id, &info, &found, where);
    // A missing object or one kept in a file returns NOERROR with both sizes still 0, which tells
    // the caller to read it separately.
    if (st != NOERROR || !found || info.tag != 0) return st;
    const u32 bytes = static_cast<u32>(std::min<std::int64_t>(info.size, capacity));
    st = read_bytes(db, rec.object_id, info, 0, buf, bytes, where);
    // The sizes are set after the bytes have arrived, so a failed read does not report a size.
    if (st != NOERROR) return st;
    *retsize = static_cast<u32>(info.size);
    *retfilesize = rec.file_size;
    return NOERROR;
  }
  return NOERROR;
}

}  // namespace

QSTATUS QDBNoteOpenWithFile(QDBDatabase h, QDBNoteId id, const char* file_name, void* buf,
                           u32 capacity, u32* retsize, u32* retfilesize, QDBNote* retnote) {
  const char* where = "open note";
  // The null test on file_name comes before strlen, which needs a valid string.
  if (retnote == nullptr || retsize == nullptr || retfilesize == nullptr ||
      file_name == nullptr || std::strlen(file_name) > 0xFFFF ||
      (buf == nullptr && capacity != 0)) {
    return Fail(ERR_BAD_ARGUMENT, where, "no handle, size or name pointer, or no buffer");
  }
  *retnote = QDB_NONE;
  *retsize = *retfilesize = 0;
  // Tested with all the bits of QDB_NOTE_SPECIAL, so an id having just some of them gets through.
  // The outputs are already cleared at this point.
  if (id == QDB_NO_NOTE || (id & QDB_NOTE_SPECIAL) == QDB_NOTE_SPECIAL) return ERR_INVALID_NOTE;
  return WithDbRef(h, where, [&](const DbRef& db) {
    auto note = std::make_shared<Note>();
    // The note and the attachment are read in one snapshot, so a store by another writer in
    // between cannot pair an old $FILE item with newer object bytes.
    QSTATUS st = ReadTxn(db->conn, where, [&] {
      *retsize = *retfilesize = 0;
      QSTATUS s = LoadNote(*db, id, note.get());
      return s != NOERROR ? s
                          : read_named_file(*db, *note, file_name, buf, capacity, retsize,
                                            retfilesize, where);
    });
    // An error while reading the attachment also fails the open: the loaded note is dropped and no
    // handle is given out.
    if (st != NOERROR) return st;
    // These are set before the note is registered, because calls that find it by handle, such as
    // QDBNoteCreateObject, use them without a check.
    note->db = db;
    note->dbh = h;
    note->object_db = db;
    *retnote = RegistryAdd(Kind::Note, note);
    return NOERROR;
  });
}

QSTATUS QDBDbReadObject(QDBDatabase h, u32 id, u32 offset, u32 length, MEMID* retblock) {
  if (retblock == nullptr) return Fail(ERR_BAD_ARGUMENT, "read object", "no handle pointer");
  *retblock = MEMID_NONE;
  return WithDb(h, "read object", [&](Database& db) -> QSTATUS {
    MEMID block = MEMID_NONE;
    // A zero-length read asks for one byte, so the caller still gets a block to free, as with
    // other lengths.
    QSTATUS st = OSMemAlloc(0, length == 0 ? 1 : length, &block);
    if (st != NOERROR) {
      return Fail(st, "read object", "no shared memory for " + std::to_string(length) + " bytes");
    }
    // The block is locked just for the read, and unlocked before it is freed or handed over.
    void* p = OSLockObject(block);
    st = read_into(db, id, offset, p, length, "read object");
    OSUnlockObject(block);
    // The block passes to the caller on success alone. On failure it is freed here and *retblock
    // stays MEMID_NONE.
    if (st != NOERROR) {
      OSMemFree(block);
      return st;
    }
    *retblock = block;
    return NOERROR;
  });
}

QSTATUS QDBDbFreeObject(QDBDatabase h, u32 id) {
  return WithDb(h, "free object", [&](Database& db) { return FreeObject(db, id); });
}

// Takes the facts from the row without reading the object's bytes, so it works the same for
// objects kept in files. Each result pointer may be null when that value is not wanted.
QSTATUS QDBDbGetObjectSize(QDBDatabase h, u32 id, u32* retsize, u16* retclass,
                          u16* retprivileges) {
  return WithDb(h, "object size", [&](Database& db) {
    return ReadTxn(db.conn, "object size", [&]() -> QSTATUS {
      Stmt s;
      QSTATUS st = Prepare(db.conn, "SELECT size, class, privileges FROM objects WHERE id = ?1", &s,
                          "object size");
      if (st != NOERROR) return st;
      s.Int(1, id);
      int rc = s.Step();
      // SQLITE_DONE on the first step means that no row has this id. Anything else but SQLITE_ROW
      // is a database error and keeps its own status.
      if (rc == SQLITE_DONE) {
        return Fail(ERR_OBJECT_NOT_FOUND, "object size",
                    db.path + ": object " + std::to_string(id));
      }
      if (rc != SQLITE_ROW) return SqlStatus(db.conn, rc, "object size");
      if (retsize != nullptr) *retsize = static_cast<u32>(s.ColInt(0));
      if (retclass != nullptr) *retclass = static_cast<u16>(s.ColInt(1));
      if (retprivileges != nullptr) *retprivileges = static_cast<u16>(s.ColInt(2));
      return NOERROR;
    });
  });
}
