// Files attached to notes as $FILE items over database objects, and extracted again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/db/db_internal.h"
#include "platform/db/object_file.h"

using namespace qdb;

namespace {

// Files are moved through a buffer of at most 1 MiB, so memory use does not grow with the file. A
// file of 2.5 MiB takes at least three rounds.
constexpr u32 kChunk = 1 << 20;

// The message is taken from errno, so this must be called before another call can change it.
QSTATUS file_fail(const std::string& path, const char* where) {
  return Fail(ERR_FILE_IO, where, path + ": " + std::strerror(errno));
}

bool write_all(int fd, const u8* p, std::size_t n) {
  while (n > 0) {
    // write may accept fewer bytes than asked, so the loop goes on with the rest. An interrupted
    // call is repeated, while a result of 0 counts as failure because repeating it might never
    // end.
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// As object_to_file, for an object in a file of its own (the read transaction held).
QSTATUS file_object_to_file(Database& db, u32 id, const ObjectInfo& info, std::uint64_t offset,
                            std::uint64_t length, int fd, const std::string& path) {
  // The range is checked before the first read, with the sum in 64 bits so that it cannot wrap for
  // 32-bit sizes.
  if (offset + length > static_cast<std::uint64_t>(info.size)) {
    return Fail(ERR_ITEM_VALUE, "extract file",
                path + ": $FILE claims more bytes than its object has");
  }
  std::vector<u8> buf(static_cast<std::size_t>(std::min<std::uint64_t>(length, kChunk)));
  for (std::uint64_t done = 0; done < length;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, kChunk));
    QSTATUS st = ObjectFileRead(db, id, info.tag, offset + done, buf.data(), n, "extract file");
    // The database has just listed this object, so a missing file means that the two disagree. It
    // is therefore reported as corruption and not as an unknown object.
    if (st == ERR_OBJECT_NOT_FOUND) {
      return Fail(ERR_DB_CORRUPT, "extract file",
                  db.path + ": the file of object " + std::to_string(id) + " is missing");
    }
    if (st != NOERROR) return st;
    if (!write_all(fd, buf.data(), n)) return file_fail(path, "extract file");
    done += n;
  }
  return NOERROR;
}

// Copies [offset, offset + length) of an object of db to fd.
QSTATUS object_to_file(Database& db, u32 id, std::uint64_t offset, std::uint64_t length, int fd,
                      const std::string& path) {
  std::vector<u8> buf(static_cast<std::size_t>(std::min<std::uint64_t>(length, kChunk)));
  // The object's record and its bytes are read under the same transaction, so they belong to the
  // same state of the database.
  return ReadTxn(db.conn, "extract file", [&]() -> QSTATUS {
    ObjectInfo info;
    bool found = false;
    QSTATUS st = ObjectInfoOf(db.conn, id, &info, &found, "extract file");
    if (st != NOERROR) return st;
    // A nonzero tag means that the bytes lie in a file of the object's own. An object that was not
    // found goes on to the blob open below, which produces the error.
    if (found && info.tag != 0) return file_object_to_file(db, id, info, offset, length, fd, path);
    ConnMapForObjects(db.conn, static_cast<std::size_t>(length));
    sqlite3_blob* blob = nullptr;
    int rc = sqlite3_blob_open(db.conn.db, "main", "objects", "data", id, 0, &blob);
    if (rc != SQLITE_OK) {
      // The low byte is the primary result code. SQLite reports a row that does not exist as
      // SQLITE_ERROR, so that code is turned into an object-not-found status.
      return (rc & 0xFF) == SQLITE_ERROR ? Fail(ERR_OBJECT_NOT_FOUND, "extract file",
                                                db.path + ": object " + std::to_string(id))
                                         : SqlStatus(db.conn, rc, "extract file");
    }
    // This check also keeps the int casts below in range, since SQLite gives the blob's size as an
    // int.
    if (offset + length > static_cast<std::uint64_t>(sqlite3_blob_bytes(blob))) {
      st = Fail(ERR_ITEM_VALUE, "extract file",
                path + ": $FILE claims more bytes than its object has");
    }
    // A failed size check skips the loop through st, so control still reaches the close of the
    // blob.
    for (std::uint64_t done = 0; st == NOERROR && done < length;) {
      auto n = static_cast<int>(std::min<std::uint64_t>(length - done, kChunk));
      rc = sqlite3_blob_read(blob, buf.data(), n, static_cast<int>(offset + done));
      if (rc != SQLITE_OK) {
        st = SqlStatus(db.conn, rc, "extract file");
      } else if (!write_all(fd, buf.data(), static_cast<std::size_t>(n))) {
        st = file_fail(path, "extract file");
      }
      done += static_cast<std::uint64_t>(n);
    }
    // The blob is closed on success and failure alike, before the read transaction ends.
    sqlite3_blob_close(blob);
    return st;
  });
}

QSTATUS extract(QDBNote h, QDBItemBlock block, const char* path, u16 fork) {
  if (path == nullptr || *path == 0) return Fail(ERR_BAD_ARGUMENT, "extract file", "no path");
  return Guard("extract file", [&]() -> QSTATUS {
    NoteRef note;
    Item* item = ItemOfBlock(block, &note);
    // ItemOfBlock finds the note from the block alone, so a block of another note has to be turned
    // away here.
    if (item == nullptr || block.pool != h) {
      return Fail(ERR_BAD_HANDLE, "extract file", "stale item QDBItemBlock");
    }
    QDBFileRecord rec;
    QDBMacFileRecord mac;
    QSTATUS st = QDBFileObjectDecode(item->value.data(), static_cast<u32>(item->value.size()),
                                    &rec, nullptr, &mac);
    if (st != NOERROR) return Fail(st, "extract file", item->name + " is not a file-object item");
    std::uint64_t offset = 0;
    std::uint64_t length = rec.file_size;
    // A Macintosh object holds the data fork followed by the resource fork. With 300 bytes of data
    // and 100 of resource, the resource fork is read from offset 300 for 100 bytes. Fork values
    // other than FILE_FORK_RESOURCE select the data fork.
    if (rec.host_type == QDB_FILE_HOST_MACINTOSH) {
      offset = fork == FILE_FORK_RESOURCE ? mac.data_fork_length : 0;
      length = fork == FILE_FORK_RESOURCE ? mac.resource_fork_length : mac.data_fork_length;
    } else if (fork == FILE_FORK_RESOURCE) {
      // Other hosts have no resource fork, so asking for one gives an empty file.
      length = 0;
    }
    // The object id is valid in object_db, which can differ from db once the note has been pointed
    // at another database.
    DbRef db = note->object_db;
    // This comes before open, so a refusal here neither creates nor truncates the target file.
    st = CheckOwner(*db, "extract file");
    if (st != NOERROR) return st;
    // An existing file is emptied and reused. The mode applies only to a newly created file, which
    // its owner alone can read and write.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return file_fail(path, "extract file");
    {
      // The database's mutex is held for the whole transfer, because the reads go through its
      // shared connection.
      std::lock_guard lock(db->mu);
      st = object_to_file(*db, rec.object_id, offset, length, fd, path);
    }
    // close can report a write error that came late, so its result counts, but it does not replace
    // an earlier error.
    if (close(fd) != 0 && st == NOERROR) st = file_fail(path, "extract file");
    // A failed extraction does not leave a partial file behind.
    if (st != NOERROR) unlink(path);
    return st;
  });
}

// Copies a file into object id of db.
QSTATUS file_to_object(Database& db, int fd, u32 id, u32 size, const std::string& path) {
  std::vector<u8> buf(std::min<u32>(size, kChunk));
  // Exactly size bytes are copied, the length the object was allocated with. Bytes added to the
  // file meanwhile are ignored, while an early end is an error.
  for (u32 done = 0; done < size;) {
    ssize_t n = read(fd, buf.data(), std::min<u32>(size - done, kChunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return file_fail(path, "attach file");
    if (n == 0) return Fail(ERR_FILE_IO, "attach file", path + ": file shrank while it was read");
    QSTATUS st = WriteObject(db, id, done, buf.data(), static_cast<u32>(n));
    if (st != NOERROR) return st;
    done += static_cast<u32>(n);
  }
  return NOERROR;
}

// The file's bytes in a new object of db; its id in *id.
QSTATUS copy_in(Database& db, int fd, u32 size, const std::string& path, u32* id) {
  QSTATUS st = CheckOwner(db, "attach file");
  if (st != NOERROR) return st;
  std::lock_guard lock(db.mu);
  st = AllocObject(db, size, 0, 0, id);
  if (st == NOERROR) st = file_to_object(db, fd, *id, size, path);
  // The caller passes *id as 0, so a nonzero value shows that an object was allocated. It is freed
  // under the same lock when the copy fails.
  if (st != NOERROR && *id != 0) FreeObject(db, *id);
  return st;
}

}  // namespace

QSTATUS QDBNoteAttachFile(QDBNote h, const char* path, const char* name) {
  if (path == nullptr || *path == 0) return Fail(ERR_BAD_ARGUMENT, "attach file", "no path");
  return Guard("attach file", [&]() -> QSTATUS {
    NoteRef note = FindNote(h, "attach file");
    if (note == nullptr) return ERR_BAD_HANDLE;
    std::string stored = name != nullptr ? name : path;
    // Only a name derived from the path loses its directories: /tmp/a/report.txt is stored as
    // report.txt. A name given by the caller is kept as it is.
    if (name == nullptr && stored.rfind('/') != std::string::npos) {
      stored = stored.substr(stored.rfind('/') + 1);
    }
    // A path that ends in a slash leaves an empty name. The upper limit is there because the
    // name's length is stored in 16 bits.
    if (stored.empty() || stored.size() > 0xFFFF) {
      return Fail(ERR_BAD_ARGUMENT, "attach file", "bad file name");
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return file_fail(path, "attach file");
    struct stat sb;
    // The check uses the open descriptor, so it applies to the very file that is read below. The
    // size must fit the u32 in the record.
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size > 0xFFFFFFFFLL) {
      close(fd);
      return Fail(ERR_FILE_IO, "attach file",
                  std::string(path) + ": not a regular file under 4 GB");
    }
    auto size = static_cast<u32>(sb.st_size);
    // The object goes where the note's other objects are until it is stored.
    u32 id = 0;
    QSTATUS st = copy_in(*note->object_db, fd, size, path, &id);
    // The descriptor is closed before the status is tested, so it is released on failure as well.
    close(fd);
    if (st != NOERROR) return st;
    QDBFileRecord rec{};
    rec.object_type = QDB_FILE_RECORD_FILE;
    rec.object_id = id;
    rec.file_size = size;
    TimeFromTimeT(sb.st_mtime, &rec.file_modified);
    rec.file_created = rec.file_modified;
    auto namelen = static_cast<u16>(stored.size());
    std::vector<u8> value(FileObjectValueSize(namelen, false));
    // The encoder fills a complete value including the type word. AppendItem takes the type as an
    // argument, so the first two bytes are skipped when the item is added.
    st = QDBFileObjectEncode(&rec, stored.data(), namelen, nullptr, value.data(),
                             static_cast<u32>(value.size()), nullptr);
    if (st != NOERROR) return Fail(st, "attach file", "file-object record not made");
    // Unattached until the note is stored; a note closed unstored leaves it for compaction.
    AppendItem(*note, 0, "$FILE", QDB_TYPE_OBJECT, value.data() + 2, value.size() - 2);
    return NOERROR;
  });
}

QSTATUS QDBNoteExtractFile(QDBNote h, QDBItemBlock item, const char* path) {
  return extract(h, item, path, FILE_FORK_DATA);
}

// The caller chooses the fork here, whereas QDBNoteExtractFile is fixed to the data fork. The
// flags have no effect.
QSTATUS QDBNoteExtractFileExt(QDBNote h, QDBItemBlock item, const char* path, u16 /*flags*/,
                             u16 fork) {
  return extract(h, item, path, fork);
}
