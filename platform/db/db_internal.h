// What the files of platform/db share: the in-memory database, note, ID table and ACL, the
// handle registry of this process, and small helpers. Not for other modules.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arena/arena.h"
#include "platform/db/db.h"
#include "platform/db/sql.h"

namespace qdb {

// Format of the files this code writes (meta 'format'); newer files are refused. Format 1
// files keep their item rows by (note_id, seq) with an index beside the table; format 2 keys
// each row by one integer, ItemKey, so a row is one b-tree entry.
inline constexpr std::int64_t kFormatVersion = 2;
inline constexpr std::int64_t kFormatKeyedItems = 2;

// The key of an item row in a format-2 file: the note id above kItemSeqBits bits of seq.
// Note ids are 32 bits and seq below 2^31, so every key is a positive 63-bit integer and the
// rows of a note are one range of keys, in seq order.
inline constexpr int kItemSeqBits = 31;
inline constexpr std::int64_t kItemSeqMax = (std::int64_t{1} << kItemSeqBits) - 1;
// The SQL texts on items spell these out ("<< 31", "& 2147483647").
static_assert(kItemSeqBits == 31 && kItemSeqMax == 2147483647);
inline std::int64_t ItemKey(QDBNoteId id, std::int64_t seq) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(id) << kItemSeqBits) | seq;
}
// Originator ids a handle reserves at a time (one transaction per batch).
inline constexpr std::uint64_t kOidBatch = 256;

struct Database {
  std::mutex mu;  // one call at a time on the connection
  Conn conn;
  std::string path;  // absolute
  dev_t dev = 0;     // identity of the file, to tell two handles of one file apart from two files
  ino_t ino = 0;
  // Shared flock on PATH-lck while open (compaction and deletion take it exclusively).
  int lock_fd = -1;
  pid_t pid = 0;
  std::uint64_t replica = 0;
  std::uint64_t oid_next = 0;  // reserved originator ids [oid_next, oid_end)
  std::uint64_t oid_end = 0;
  std::int64_t object_next = 0;  // reserved object ids [object_next, object_end)
  std::int64_t object_end = 0;
  // Idle read connections of the file for summary scans (db_summary.cpp), under mu.
  std::vector<std::unique_ptr<Conn>> readers;
  // Object files (object_file.h), under mu: the directory (empty until first used), its
  // descriptor for the syncs, and the files of rows the current write transaction drops.
  std::string objects_dir;
  int objects_dir_fd = -1;
  std::vector<std::uint64_t> spare_tags;  // empty files made ahead, their names synced
  std::vector<std::string> doomed_files;
  // Set by QDBDbKeepObjectsInside: every object's bytes stay in the database file.
  bool objects_inside = false;
  // The file keys its item rows by ItemKey (format 2 and later), else by (note_id, seq).
  bool keyed_items = true;
  ~Database();
};
using DbRef = std::shared_ptr<Database>;

bool SameFile(const Database& a, const Database& b);
// ERR_DB_FORKED (logged) when the database was opened by another process (our parent).
QSTATUS CheckOwner(const Database& db, const char* where);
// Every handle operation compares its database's owner with this process's id.
inline pid_t OwnPid() { return ArenaOwnPid(); }

struct Item {
  u32 serial = 0;  // QDBItemBlock block without QDB_ITEM_BLOCK_BIT; ascending in item order
  std::string name;
  u16 flags = 0;
  std::vector<u8> value;  // type word, then data
  u16 type() const { return value.size() >= 2 ? static_cast<u16>(value[0] | value[1] << 8) : 0; }
};

struct PendingFile;

// An object made with its note, written in the note's store transaction (one transaction,
// each byte written once); it exists in the file only once the note is stored. A large one
// is in a file of its own already (tag not 0, bytes empty, `file` its owner in this process;
// see object_file.h), and the store writes its row alone.
struct PendingObject {
  u32 id = 0;
  u16 object_class = 0;
  u16 privileges = 0;
  std::string bytes;
  std::uint64_t tag = 0;
  u32 size = 0;  // of a file object
  std::shared_ptr<PendingFile> file;
};

struct Note {
  DbRef db;
  QDBDatabase dbh = 0;
  DbRef object_db;  // the database the object ids in its items belong to
  QDBNoteId id = 0;
  u16 note_class = QDB_CLASS_DOCUMENT;
  u16 flags = 0;
  QDBNoteIdentity oid{};
  u32 opened_seq = 0;  // oid.sequence when opened, for conflict detection
  TIMEDATE modified{};
  TIMEDATE added{};
  std::vector<Item> items;
  u32 next_serial = 1;
  std::vector<PendingObject> pending;
};
using NoteRef = std::shared_ptr<Note>;

struct IdTable {
  std::set<QDBNoteId> ids;
  QDBNoteId last = 0;  // last id returned by a scan
};

struct AclEntry {
  std::string name;
  u16 level = 0;
  u16 flags = 0;
};
struct Acl {
  std::vector<AclEntry> entries;
};

// Registry of this process's handles. Handles carry their kind in the top four bits, so a
// handle of one kind is never taken for another.
enum class Kind : u32 { Database = 1, Note = 2, IdTable = 3, Acl = 4 };
u32 RegistryAdd(Kind kind, std::shared_ptr<void> object);
std::shared_ptr<void> RegistryFind(Kind kind, u32 handle);
std::shared_ptr<void> RegistryRemove(Kind kind, u32 handle);
void RegistryClear();

DbRef FindDb(QDBDatabase h, const char* where);
NoteRef FindNote(QDBNote h, const char* where);

// Runs f, turning exceptions (out of memory above all) into a logged status.
template <class F>
QSTATUS Guard(const char* where, F&& f) noexcept {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return Fail(ERR_NO_MEMORY, where, "out of memory");
  } catch (const std::exception& e) {
    return Fail(ERR_DB_SQL, where, e.what());
  } catch (...) {
    return Fail(ERR_DB_SQL, where, "unexpected exception");
  }
}

// Runs f(dbref) for a handle of this process, under the database's lock.
template <class F>
QSTATUS WithDbRef(QDBDatabase h, const char* where, F&& f) noexcept {
  return Guard(where, [&]() -> QSTATUS {
    DbRef db = FindDb(h, where);
    if (db == nullptr) return ERR_BAD_HANDLE;
    QSTATUS st = CheckOwner(*db, where);
    if (st != NOERROR) return st;
    std::lock_guard lock(db->mu);
    return f(db);
  });
}

// As WithDbRef, handing f the database itself.
template <class F>
QSTATUS WithDb(QDBDatabase h, const char* where, F&& f) noexcept {
  return WithDbRef(h, where, [&](const DbRef& db) -> QSTATUS { return f(*db); });
}

// TIMEDATE as one sortable 64-bit column: date word high, time word low.
inline std::int64_t PackTime(const TIMEDATE& t) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(t.date) << 32) | t.time);
}
inline TIMEDATE UnpackTime(std::int64_t v) {
  auto u = static_cast<std::uint64_t>(v);
  return TIMEDATE{static_cast<u32>(u & 0xFFFFFFFF), static_cast<u32>(u >> 32)};
}

std::string LowerAscii(std::string_view s);
bool EqualNoCase(std::string_view a, std::string_view b);
// ERR_ITEM_NAME unless 1..QDB_MAX_ITEM_NAME bytes.
QSTATUS CheckItemName(const char* name, const char* where);
// Copies text into buf (bufsize > 0), cut and NUL-terminated; returns the bytes copied.
u32 CopyBounded(std::string_view text, char* buf, u32 bufsize);

// Resolves a database name: absolute, or relative to the data directory; '\' as '/';
// a case-insensitive match of the last component when the exact file is absent.
std::string ResolveDbPath(const char* name);
std::string LockPath(const std::string& path);
// Opens PATH-lck and takes a shared (exclusive=false) or exclusive flock, waiting for a
// conflicting holder up to the busy timeout when wait is set. Returns the fd or -1 with st.
int LockDatabaseFile(const std::string& path, bool exclusive, bool wait, QSTATUS* st);

// Meta values, inside a transaction.
QSTATUS MetaGetInt(Conn& conn, const char* key, std::int64_t* value);
QSTATUS MetaSetInt(Conn& conn, const char* key, std::int64_t value);
QSTATUS MetaGetBlob(Conn& conn, const char* key, std::string* value);
QSTATUS MetaSetBlob(Conn& conn, const char* key, std::string_view value);
// The next id of a counter (next_note_id, next_object_id); inside a write transaction, whose
// rollback takes the id back with its use.
QSTATUS NextId(Conn& conn, const char* counter, std::int64_t* id);
// The next modified time (after every earlier one), recorded as the data (and, for a design
// change, the design) modified time. Inside a write transaction.
QSTATUS BumpModified(Conn& conn, bool design, TIMEDATE* rettime);
// A fresh originator id from the handle's reserved batch (reserving the next when used up,
// in a transaction of its own unless in_txn says one is open).
QSTATUS NextOid(Database& db, QDBNoteIdentity* oid, bool in_txn = false);
// One row of the objects table (in the caller's transaction): `data` of `size` bytes, or
// zeros when data is null.
struct ObjectRow {
  std::int64_t id = 0;
  std::int64_t owner = 0;
  std::int64_t object_class = 0;
  std::int64_t privileges = 0;
  std::int64_t size = 0;
  std::int64_t created = 0;
  const void* data = nullptr;
  std::uint64_t file_tag = 0;  // not 0: a file object, data unused
};
QSTATUS InsertObjectRow(Conn& conn, const ObjectRow& row, const char* where);
// An object id for an object written later, from a batch reserved in one transaction.
QSTATUS ReserveObjectId(Database& db, u32* id);
// Writes a note's pending objects (in the caller's transaction), those its items refer to
// already owned by the note `owner`.
QSTATUS InsertPendingObjects(Database& db, const Note& note, QDBNoteId owner);

// The special note of a class (ERR_NO_SPECIAL_NOTE when none) and its registration (0 removes
// it); inside a transaction.
QSTATUS SpecialNoteOf(Conn& conn, u16 note_class, QDBNoteId* retid);
QSTATUS SetSpecialNote(Conn& conn, u16 note_class, QDBNoteId id);

// Binds the rows of note id to a statement on items: for a keyed file ?first and ?first+1 are
// the first and last key of the note (`key BETWEEN ?1 AND ?2`), else ?first is the note id.
void BindNoteItems(const Database& db, Stmt& s, int first, QDBNoteId id);

// Reads a stored note (id already resolved) into note; inside a read transaction.
QSTATUS LoadNote(Database& db, QDBNoteId id, Note* note);
// Writes note into db as one part of an open write transaction: a new note when note.id is 0,
// else over the stored one. object_db is where the object ids of its items belong now. What
// changes for the note in memory (its id, sequence, times, item values whose object ids were
// replaced) goes to *stored, to be applied once the transaction has committed.
struct PatchedValue {
  std::size_t index;
  std::vector<u8> value;
};
struct StoredNote {
  QDBNoteId id = 0;
  u32 sequence = 0;
  TIMEDATE modified{};
  TIMEDATE added{};
  std::vector<PatchedValue> patched;
};
QSTATUS WriteNote(Database& db, Database& object_db, const Note& note, bool force,
                 StoredNote* stored);
// Replaces the first item of stamp's name in a stored note by stamp (the other items of the
// name go; appended when there is none), as storing the note so changed would, inside the
// caller's write transaction.
QSTATUS StampNote(Database& db, QDBNoteId id, const Item& stamp);
// Makes a stored note's state that of the in-memory note (after the commit).
void ApplyStored(Note& note, Database& db, const DbRef& dbref, StoredNote& stored);
// Deletes a stored note inside a write transaction.
QSTATUS EraseNote(Database& db, QDBNoteId id, bool stub);

// Makes every object the note's items refer to the note's own (claiming unattached ones,
// copying those of other notes or of object_db when that is another file) and frees the
// objects the note owned but no longer refers to. Inside db's write transaction.
QSTATUS ClaimObjects(Database& db, Database& object_db, const Note& note, QDBNoteId id,
                    std::vector<PatchedValue>* patched);
// Database objects of an open database (its lock held).
QSTATUS AllocObject(Database& db, u32 size, u16 object_class, u16 privileges, u32* retid);
QSTATUS WriteObject(Database& db, u32 id, u32 offset, const void* data, u32 length);
QSTATUS FreeObject(Database& db, u32 id);
// Copies one object of src into a new object of dst owned by owner; inside dst's write
// transaction.
QSTATUS CopyObject(Database& src, u32 src_id, Database& dst, QDBNoteId owner, u32* retid);
// The value with its file-object record pointing to another object id.
std::vector<u8> ValueWithObjectId(const std::vector<u8>& value, u32 id);

// Text lists as byte vectors (with or without the type-word prefix).
QSTATUS ListParse(const u8* list, std::size_t size, bool prefix,
                 std::vector<std::string_view>* entries);
QSTATUS ListInsert(std::vector<u8>* list, bool prefix, u16 index, std::string_view text);
std::vector<u8> ListBuild(const std::vector<std::string_view>& entries, bool prefix);

// Items of a note in memory.
Item* FindItem(Note& note, std::string_view name, u32 after_serial);
Item* ItemBySerial(Note& note, u32 serial);
// The note and item a QDBItemBlock of an item names, or nullptr.
Item* ItemOfBlock(const QDBItemBlock& block, NoteRef* note);
Item& AppendItem(Note& note, u16 flags, std::string_view name, u16 type, const void* data,
                 std::size_t length);
inline QDBItemBlock BlockOf(QDBNote h, const Item& item) {
  return QDBItemBlock{h, item.serial | QDB_ITEM_BLOCK_BIT};
}

// The object id of an object item's value, or 0 when it is not a file-object record.
u32 ObjectIdOfValue(const std::vector<u8>& value);

}  // namespace qdb
