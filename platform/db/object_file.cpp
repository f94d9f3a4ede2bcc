// Large objects in files beside the database: writing, reading, copying and unlinking them.
#include "platform/db/object_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

namespace qdb {

namespace {

// Keeps the bytes of large objects in files of an objects directory, while a row's data column
// holds the file's 64-bit tag. Writers take a spare from the list in the Database handle, fill and
// sync it, and hand back its tag for the caller to put in a row. Readers get the tag from
// ObjectInfoOf and build the path from it. Dropping takes three steps: ObjectFilesBegin empties
// the doomed list, the Doom functions add paths inside the transaction, and ObjectFilesSettle
// unlinks them once it is durable. ObjectFilesSweep removes files that no row names.
std::atomic<u32> g_threshold{kObjectFileBytes};

constexpr std::size_t kCopyChunk = 1 << 20;

// The error number is an argument because callers clean up first, and close or unlink may change
// errno. A full disk or quota gets its own status; any other error is ERR_DB_IO.
QSTATUS io_fail(int e, const std::string& path, const char* where) {
  const QSTATUS st = e == ENOSPC || e == EDQUOT ? ERR_DB_FULL : ERR_DB_IO;
  return Fail(st, where, path + ": " + std::strerror(e));
}

// Zero is drawn again, since a tag of 0 stands for an object whose bytes are in its row. An
// interrupted or short getrandom goes round again too.
std::uint64_t random_tag() {
  std::uint64_t v = 0;
  while (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v) || v == 0) {
  }
  return v;
}

std::string file_name(std::uint64_t tag) {
  char name[24];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(tag));
  return name;
}

// The name's tag, or false for a name that is not an object file's.
bool parse_name(const char* name, std::uint64_t* tag) {
  // Must come before the loop: it keeps the index inside the name, and strchr would also match a
  // terminating NUL. It drops "." and ".." as well.
  if (std::strlen(name) != 16) return false;
  for (int i = 0; i < 16; ++i) {
    if (std::strchr("0123456789abcdef", name[i]) == nullptr) return false;
  }
  *tag = std::strtoull(name, nullptr, 16);
  return *tag != 0;
}

// The directory, made (0700, its parent synced) when it is missing, and its descriptor.
QSTATUS open_dir(Database& db, const char* where) {
  if (db.objects_dir_fd >= 0) return NOERROR;
  if (db.objects_dir.empty()) db.objects_dir = ObjectDirOfPath(db.path);
  if (mkdir(db.objects_dir.c_str(), 0700) == 0) {
    SyncDirectoryOf(db.objects_dir);
  } else if (errno != EEXIST) {
    return io_fail(errno, db.objects_dir, where);
  }
  const int fd = open(db.objects_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return io_fail(errno, db.objects_dir, where);
  db.objects_dir_fd = fd;
  return NOERROR;
}

// Writes a then b, going on after a short write. With alen 10 and blen 20, a writev of 15 uses up
// a and moves b on by 5; the next pass skips the empty first part and writes the last 15 bytes.
bool write_all(int fd, const void* a, std::size_t alen, const void* b, std::size_t blen) {
  iovec parts[2] = {{const_cast<void*>(a), alen}, {const_cast<void*>(b), blen}};
  int first = 0;
  while (first < 2) {
    if (parts[first].iov_len == 0) {
      ++first;
      continue;
    }
    const ssize_t n = writev(fd, parts + first, 2 - first);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto left = static_cast<std::size_t>(n);
    for (int i = first; i < 2 && left > 0; ++i) {
      const std::size_t used = std::min(left, parts[i].iov_len);
      parts[i].iov_base = static_cast<char*>(parts[i].iov_base) + used;
      parts[i].iov_len -= used;
      left -= used;
    }
  }
  return true;
}

// Empty files made ahead, kSpareFiles at a time with one sync of the directory for them all:
// a directory that many writers add to at once is always in the file system's running
// transaction, so a sync of it per file would cost a journal commit per file.
constexpr int kSpareFiles = 16;

QSTATUS make_spares(Database& db, const char* where) {
  for (int i = 0; i < kSpareFiles; ++i) {
    const std::uint64_t tag = random_tag();
    const std::string name = file_name(tag);
    // O_EXCL makes a name already in use fail with EEXIST instead of opening that file. The draw
    // is then skipped, so a batch can hold fewer than kSpareFiles.
    const int fd = openat(db.objects_dir_fd, name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return io_fail(errno, db.objects_dir + "/" + name, where);
    }
    close(fd);
    db.spare_tags.push_back(tag);
  }
  // Their names on the disk before any committed row can name one of them.
  if (fsync(db.objects_dir_fd) != 0) {
    const int e = errno;
    // make_file asks for spares only when the list is empty, so this removes just the batch whose
    // names could not be synced.
    for (std::uint64_t tag : db.spare_tags) unlinkat(db.objects_dir_fd, file_name(tag).c_str(), 0);
    db.spare_tags.clear();
    return io_fail(e, db.objects_dir, where);
  }
  return NOERROR;
}

// Fills a spare file with fill(fd) and syncs it; its name was synced when it was made.
template <class Fill>
QSTATUS make_file(Database& db, std::uint64_t* rettag, const char* where, Fill fill) {
  QSTATUS st = open_dir(db, where);
  if (st == NOERROR && db.spare_tags.empty()) st = make_spares(db, where);
  if (st != NOERROR) return st;
  const std::uint64_t tag = db.spare_tags.back();
  db.spare_tags.pop_back();
  const std::string name = file_name(tag);
  // No O_CREAT: a spare that has vanished is an error here, not a new file whose name was never
  // synced.
  const int fd = openat(db.objects_dir_fd, name.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return io_fail(errno, db.objects_dir + "/" + name, where);
  struct stat sb {};
  int e = fstat(fd, &sb) != 0 ? errno : sb.st_size != 0 ? EEXIST : 0;  // spares are empty
  if (e == 0 && !fill(fd)) e = errno != 0 ? errno : EIO;
  if (e == 0 && fdatasync(fd) != 0) e = errno;
  // A failed close counts as a failed write, but it does not replace an earlier error, which is
  // the one worth reporting.
  if (close(fd) != 0 && e == 0) e = errno;
  if (e != 0) {
    unlinkat(db.objects_dir_fd, name.c_str(), 0);
    return io_fail(e, db.objects_dir + "/" + name, where);
  }
  *rettag = tag;
  return NOERROR;
}

// Loops because pread may return less than asked. End of file sets no errno, so EIO is stored for
// the caller to report.
bool read_all(int fd, void* buf, std::size_t length, std::uint64_t offset) {
  auto* p = static_cast<char*>(buf);
  while (length > 0) {
    const ssize_t n = pread(fd, p, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // shorter than its row says
      return false;
    }
    p += n;
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

PendingFile::~PendingFile() {
  // An empty path means there is no file to remove.
  if (!keep && !path.empty() && pid == OwnPid()) unlink(path.c_str());
}

void PendingFilesKeep(Note& note) {
  for (PendingObject& o : note.pending) {
    if (o.file != nullptr) o.file->keep = true;
  }
}

void ObjectFileThresholdSet(u32 bytes) {
  // The floor of 16 keeps file objects longer than a tag. An 8-byte object in a file would have
  // data as long as its size, and ObjectTagOf would take the tag for the bytes. So 5 becomes 16,
  // and 0 becomes 16384.
  g_threshold.store(bytes == 0 ? kObjectFileBytes : std::max<u32>(bytes, 16));
}
u32 ObjectFileThreshold() { return g_threshold.load(); }

// "/data/x/../mail.db" gives "/data/mail.db.objects" when x is a plain directory. Only the parent
// is resolved; the last component stays as spelled.
std::string ObjectDirOfPath(const std::string& db_path) {
  // By the real path of the database's directory: every process finds the same directory, by
  // whatever way it named the data directory, and so does the deletion of the file.
  const std::size_t slash = db_path.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : db_path.substr(0, slash + 1);
  char real[PATH_MAX];
  const std::string base = realpath(parent.c_str(), real) != nullptr ? std::string(real) + "/"
                                                                     : parent;
  return base + db_path.substr(slash == std::string::npos ? 0 : slash + 1) + ".objects";
}

void ObjectFilesRemoveAll(const std::string& db_path) {
  const std::string dir = ObjectDirOfPath(db_path);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  // The names are collected before anything is unlinked, because readdir makes no promise about
  // entries removed during the scan.
  std::vector<std::string> names;
  while (const dirent* e = readdir(d)) names.emplace_back(e->d_name);
  closedir(d);
  for (const std::string& name : names) {
    std::uint64_t tag = 0;
    if (parse_name(name.c_str(), &tag)) unlink((dir + "/" + name).c_str());
  }
  // rmdir fails while anything else is in the directory, so files with names of another form stay,
  // and the directory with them.
  if (rmdir(dir.c_str()) == 0) SyncDirectoryOf(dir);
}

// Length decides: 8 bytes of data with size 20000 are a tag, while 8 bytes with size 8 are the
// object itself and give 0. Any other length that differs from size also gives 0, which callers
// must treat as a bad row.
std::uint64_t ObjectTagOf(const void* data, std::size_t length, std::int64_t size) {
  if (static_cast<std::int64_t>(length) == size || length != sizeof(std::uint64_t)) return 0;
  std::uint64_t tag = 0;
  std::memcpy(&tag, data, sizeof tag);
  return tag;
}

QSTATUS ObjectInfoOf(Conn& conn, u32 id, ObjectInfo* info, bool* found, const char* where) {
  *found = false;
  *info = ObjectInfo{};
  Stmt s;
  // The bytes of an object in its row are not read: only a tag is.
  QSTATUS st = Prepare(conn,
                       "SELECT size, owner, length(data), CASE WHEN length(data) != size THEN "
                       "data END FROM objects WHERE id = ?1",
                       &s, where);
  if (st != NOERROR) return st;
  s.Int(1, id);
  const int rc = s.Step();
  if (rc == SQLITE_DONE) return NOERROR;
  if (rc != SQLITE_ROW) return SqlStatus(conn, rc, where);
  info->size = s.ColInt(0);
  info->owner = s.ColInt(1);
  // Column 3 is NULL unless the lengths differ, so the blob may be looked at only in this branch.
  if (s.ColInt(2) != info->size) {
    info->tag = ObjectTagOf(s.ColBlob(3), s.ColBytes(3), info->size);
    if (info->tag == 0) {
      return Fail(ERR_DB_CORRUPT, where,
                  conn.path + ": object " + std::to_string(id) + " has neither bytes nor file");
    }
  }
  *found = true;
  return NOERROR;
}

std::string ObjectFilePath(Database& db, u32 /*id*/, std::uint64_t tag) {
  if (db.objects_dir.empty()) db.objects_dir = ObjectDirOfPath(db.path);
  return db.objects_dir + "/" + file_name(tag);
}

QSTATUS ObjectFileWrite(Database& db, u32 /*id*/, const void* a, std::size_t alen,
                       const void* b, std::size_t blen, std::uint64_t* rettag,
                       const char* where) {
  return make_file(db, rettag, where,
                   [&](int fd) { return write_all(fd, a, alen, b, blen); });
}

// Opens by path and not through objects_dir_fd, so reading never creates the directory. A length
// of 0 still checks that the file can be opened.
QSTATUS ObjectFileRead(Database& db, u32 id, std::uint64_t tag, std::uint64_t offset, void* buf,
                      std::size_t length, const char* where) {
  const std::string path = ObjectFilePath(db, id, tag);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? ERR_OBJECT_NOT_FOUND : io_fail(errno, path, where);
  const bool ok = length == 0 || read_all(fd, buf, length, offset);
  // Saved before close, which may overwrite it.
  const int e = errno;
  close(fd);
  return ok ? NOERROR : io_fail(e, path, where);
}

QSTATUS ObjectFileCopy(Database& src, u32 src_id, std::uint64_t src_tag, std::uint64_t size,
                      Database& dst, u32 dst_id, std::uint64_t* rettag, const char* where) {
  const std::string from = ObjectFilePath(src, src_id, src_tag);
  QSTATUS st = open_dir(dst, where);
  if (st != NOERROR) return st;
  const std::uint64_t tag = random_tag();
  const std::string to = ObjectFilePath(dst, dst_id, tag);
  // A link gives the same bytes a second name, so unlinking either one leaves the other readable.
  // Any failure of link falls through to the copy, not just a different file system; a missing
  // source then shows up at open.
  if (link(from.c_str(), to.c_str()) == 0) {
    if (fsync(dst.objects_dir_fd) != 0) {
      const int e = errno;
      unlink(to.c_str());
      return io_fail(e, dst.objects_dir, where);
    }
    *rettag = tag;
    return NOERROR;
  }
  // Another file system: the bytes are copied.
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) {
    return errno == ENOENT ? Fail(ERR_DB_CORRUPT, where, from + ": object file missing")
                           : io_fail(errno, from, where);
  }
  // Sized for the largest piece: each n below is at most the smaller of size and kCopyChunk. A
  // size of 0 gives an empty buffer and a loop that does not run.
  std::vector<char> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(size, kCopyChunk)));
  st = make_file(dst, rettag, where, [&](int out) {
    for (std::uint64_t done = 0; done < size;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, kCopyChunk));
      if (!read_all(in, chunk.data(), n, done) || !write_all(out, chunk.data(), n, nullptr, 0)) {
        return false;
      }
      done += n;
    }
    return true;
  });
  close(in);
  return st;
}

void ObjectFileDiscard(Database& db, u32 id, std::uint64_t tag) {
  // The result is ignored: a file that stays behind has no row, so ObjectFilesSweep can remove it.
  unlink(ObjectFilePath(db, id, tag).c_str());
}

void ObjectFilesBegin(Database& db) { db.doomed_files.clear(); }

void ObjectFileDoom(Database& db, u32 id, std::uint64_t tag) {
  db.doomed_files.push_back(ObjectFilePath(db, id, tag));
}

// Reads the rows, so it must run before they are deleted. A row with a malformed tag is skipped
// and does not stop the deletion.
QSTATUS ObjectFilesDoomOwned(Database& db, QDBNoteId owner, const char* where) {
  Stmt s;
  QSTATUS st = Prepare(db.conn,
                       "SELECT id, size, data FROM objects WHERE owner = ?1 AND length(data) != size",
                       &s, where);
  if (st != NOERROR) return st;
  s.Int(1, owner);
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) {
    const std::uint64_t tag = ObjectTagOf(s.ColBlob(2), s.ColBytes(2), s.ColInt(1));
    if (tag != 0) ObjectFileDoom(db, static_cast<u32>(s.ColInt(0)), tag);
  }
  return rc == SQLITE_DONE ? NOERROR : SqlStatus(db.conn, rc, where);
}

// Unlinking earlier could leave, after a crash, a surviving row that names a missing file. When
// durable is false the list is only forgotten and the files stay.
void ObjectFilesSettle(Database& db, bool durable) {
  if (durable) {
    for (const std::string& path : db.doomed_files) unlink(path.c_str());
  }
  db.doomed_files.clear();
}

QSTATUS ObjectFilesSweep(Conn& conn, const std::string& db_path, u32* retremoved) {
  *retremoved = 0;
  const std::string dir = ObjectDirOfPath(db_path);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return errno == ENOENT ? NOERROR : io_fail(errno, dir, "compact");
  // Listed before the rows are read, so a file made after the listing is not considered for
  // removal.
  std::vector<std::string> names;
  while (const dirent* e = readdir(d)) names.emplace_back(e->d_name);
  closedir(d);
  // The tags the rows name; every other file is a spare or a leftover.
  std::set<std::uint64_t> named;
  QSTATUS st = ReadTxn(conn, "compact", [&]() -> QSTATUS {
    Stmt s;
    QSTATUS q = Prepare(conn, "SELECT size, data FROM objects WHERE length(data) != size", &s,
                        "compact");
    if (q != NOERROR) return q;
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
      named.insert(ObjectTagOf(s.ColBlob(1), s.ColBytes(1), s.ColInt(0)));
    }
    return rc == SQLITE_DONE ? NOERROR : SqlStatus(conn, rc, "compact");
  });
  // Nothing may be unlinked after a failed read: with an incomplete set, files still in use would
  // look like leftovers.
  if (st != NOERROR) return st;
  for (const std::string& name : names) {
    std::uint64_t tag = 0;
    // A malformed row puts 0 in the set, which is harmless because parse_name never accepts a zero
    // tag.
    if (!parse_name(name.c_str(), &tag) || named.count(tag) != 0) continue;
    if (unlink((dir + "/" + name).c_str()) == 0) ++*retremoved;
  }
  return NOERROR;
}

void ObjectFilesDropSpares(Database& db) {
  // Without a descriptor open_dir has not succeeded, so no spares were made.
  if (db.objects_dir_fd < 0) return;
  for (std::uint64_t tag : db.spare_tags) unlinkat(db.objects_dir_fd, file_name(tag).c_str(), 0);
  db.spare_tags.clear();
}

}  // namespace qdb
