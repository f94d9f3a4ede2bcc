// Large objects in files of their own beside the database (PATH.objects/), so that their bytes
// are written and synced by each writer side by side, outside the writers' gate, and only the
// object's row goes into the shared transaction. See FORMAT.md, "Object files".
//
// A file object's row holds its size, owner, class and privileges as any other, and in `data`
// the 8-byte tag (little-endian) of its file instead of the bytes: a row whose data is not
// `size` bytes long is a file object. The file is named by its random tag ("%016llx"), made
// empty (0600, in a 0700 directory) ahead of use with its name synced, then written whole and
// synced before any transaction inserts the row; a file is never changed once written (a write
// into a file object makes a new file and points the row at it). A file is unlinked only once
// the transaction that dropped its row is durable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/db/db_internal.h"

namespace qdb {

// Objects made with their bytes of at least this many bytes are kept in files.
inline constexpr u32 kObjectFileBytes = 16 * 1024;
// Tests: the size from which objects go to files (0: kObjectFileBytes again; at least 16).
void ObjectFileThresholdSet(u32 bytes);
u32 ObjectFileThreshold();

// What the objects table says of one object.
struct ObjectInfo {
  std::int64_t size = 0;
  std::int64_t owner = 0;
  std::uint64_t tag = 0;  // 0: the bytes are in the row
};
// The row of object id in the open transaction; *found false when there is none.
// ERR_DB_CORRUPT (logged) for a row whose data is neither its bytes nor a tag.
QSTATUS ObjectInfoOf(Conn& conn, u32 id, ObjectInfo* info, bool* found, const char* where);
// A data column value that is a tag: its tag, else 0.
std::uint64_t ObjectTagOf(const void* data, std::size_t length, std::int64_t size);

// The file of object id with tag, by absolute path.
std::string ObjectFilePath(Database& db, u32 id, std::uint64_t tag);
// Writes the bytes of a followed by those of b into a new file for object id, synced with its
// directory; its tag in *rettag. A failure leaves no file.
QSTATUS ObjectFileWrite(Database& db, u32 id, const void* a, std::size_t alen, const void* b,
                       std::size_t blen, std::uint64_t* rettag, const char* where);
// Reads length bytes at offset of a file object. ERR_OBJECT_NOT_FOUND, not logged, when the
// file is gone (its row was dropped or repointed after the caller's snapshot: look again).
QSTATUS ObjectFileRead(Database& db, u32 id, std::uint64_t tag, std::uint64_t offset, void* buf,
                      std::size_t length, const char* where);
// A file for object dst_id of dst holding what src's file of src_id has (a link where the
// file system allows it: files never change). Synced with dst's directory.
QSTATUS ObjectFileCopy(Database& src, u32 src_id, std::uint64_t src_tag, std::uint64_t size,
                      Database& dst, u32 dst_id, std::uint64_t* rettag, const char* where);
// Unlinks a file now: it was never in a committed row.
void ObjectFileDiscard(Database& db, u32 id, std::uint64_t tag);

// The files of rows the current write transaction drops: unlinked by ObjectFilesSettle once the
// transaction is durable, else left to compaction. A body that may drop rows begins each of
// its runs with ObjectFilesBegin (a transaction tried again starts its list again).
void ObjectFilesBegin(Database& db);
void ObjectFileDoom(Database& db, u32 id, std::uint64_t tag);
// Dooms the files of every object owned by a note (inside the transaction that drops them).
QSTATUS ObjectFilesDoomOwned(Database& db, QDBNoteId owner, const char* where);
// durable: the transaction committed and was synced (NOERROR of a synced write).
void ObjectFilesSettle(Database& db, bool durable);

// Compaction (the database held exclusively, so no writer has a file on the way): removes
// every file of the directory whose row is missing or names another file.
QSTATUS ObjectFilesSweep(Conn& conn, const std::string& db_path, u32* retremoved);
// Unlinks the empty files made ahead and not used (the handle is closing).
void ObjectFilesDropSpares(Database& db);
// The objects directory of a database path, as ObjectFilePath uses it.
std::string ObjectDirOfPath(const std::string& db_path);
// The database is gone or replaced (held exclusively): its object files and directory go.
void ObjectFilesRemoveAll(const std::string& db_path);

// A file written for an object made with its note: unlinked when the last note holding it goes
// without having stored it (or tried to: a store that failed may have committed after all, so
// its file is left to compaction).
struct PendingFile {
  std::string path;
  bool keep = false;
  pid_t pid = 0;  // the writer's: a child of fork() that drops its copy leaves the file alone
  PendingFile() = default;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();
};
// Marks the files of the note's pending objects as kept (stored, or maybe stored).
void PendingFilesKeep(Note& note);

}  // namespace qdb
