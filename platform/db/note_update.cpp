// Storing and deleting notes: one committed, synced transaction each.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/db/db_internal.h"
#include "platform/db/object_file.h"
#include "platform/db/store_combine.h"

using namespace qdb;

// Stores, deletes and stamps notes, each call as one write transaction around the row writers.
// ObjectFilesBegin comes before the writes, and ObjectFilesSettle afterwards learns whether the
// outcome is durable, which a relaxed commit never counts as. A stored note's memory is left alone
// during the transaction: results gather in StoredNote and reach the note through ApplyStored only
// once the commit is known.
QSTATUS QDBNoteUpdate(QDBNote h, u16 flags) {
  return Guard("store note", [&]() -> QSTATUS {
    NoteRef note = FindNote(h, "store note");
    if (note == nullptr) return ERR_BAD_HANDLE;
    DbRef db = note->db;
    DbRef odb = note->object_db;
    QSTATUS st = CheckOwner(*db, "store note");
    if (st == NOERROR && odb != db) st = CheckOwner(*odb, "store note");
    if (st != NOERROR) return st;
    // Both locks at once when the objects come from another handle (no lock-order deadlock).
    std::unique_lock<std::mutex> one(db->mu, std::defer_lock);
    std::unique_lock<std::mutex> two;
    // With one database there is one mutex, and locking it twice from the same thread would be
    // undefined, so the second lock stays empty.
    if (odb == db) {
      one.lock();
    } else {
      two = std::unique_lock<std::mutex>(odb->mu, std::defer_lock);
      std::lock(one, two);
    }
    StoredNote stored;
    // Starts from a blank StoredNote because ClaimObjects appends to its patched list: entries
    // left by an earlier run of the body would be applied too.
    const auto write = [&] {
      stored = StoredNote{};
      ObjectFilesBegin(*db);
      return WriteNote(*db, *odb, *note, (flags & QDB_STORE_FORCE) != 0, &stored);
    };
    const bool relaxed = (flags & QDB_STORE_RELAXED) != 0;
    if (relaxed) {
      st = RelaxedWriteTxn(db->conn, "store note", write);
    } else if (CombineEligible(*db, *note)) {
      ObjectFilesBegin(*db);
      st = CombinedStore(*db, *note, &stored);
    } else {
      st = WriteTxn(db->conn, "store note", write);
    }
    // The files of objects the note let go of go once that is durable.
    ObjectFilesSettle(*db, st == NOERROR && !relaxed);
    // Committed but not known durable is still stored: the note has its id.
    if (st == NOERROR || st == ERR_DB_NOT_DURABLE) {
      ApplyStored(*note, *db, db, stored);
    } else {
      PendingFilesKeep(*note);  // a failed commit may still have made it: compaction decides
    }
    return st;
  });
}

QSTATUS QDBNoteUpdateSeveral(const QDBNote* handles, u32 count, u16 flags) {
  // Checked before the pointer, so a null array with a count of 0 succeeds. Past this point
  // notes.front() exists.
  if (count == 0) return NOERROR;
  if (handles == nullptr) return Fail(ERR_BAD_ARGUMENT, "store notes", "no notes");
  return Guard("store notes", [&]() -> QSTATUS {
    std::vector<NoteRef> notes;
    notes.reserve(count);
    for (u32 i = 0; i < count; ++i) {
      NoteRef note = FindNote(handles[i], "store notes");
      if (note == nullptr) return ERR_BAD_HANDLE;
      notes.push_back(std::move(note));
    }
    DbRef db = notes.front()->db;
    for (const NoteRef& note : notes) {
      // One lock and one transaction cover a single database, so a note whose objects still come
      // from another one is refused too; QDBNoteUpdate takes such notes.
      if (note->db != db || note->object_db != db) {
        return Fail(ERR_BAD_ARGUMENT, "store notes", "the notes belong to different databases");
      }
    }
    QSTATUS st = CheckOwner(*db, "store notes");
    if (st != NOERROR) return st;
    std::lock_guard<std::mutex> lock(db->mu);
    std::vector<StoredNote> stored(count);
    const auto write = [&]() -> QSTATUS {
      ObjectFilesBegin(*db);
      for (u32 i = 0; i < count; ++i) {
        stored[i] = StoredNote{};
        // opened_seq moves only in ApplyStored, after the commit. A stored note listed twice
        // without QDB_STORE_FORCE thus fails the batch: opened at 5, it is written as 6, and the
        // second write finds 6 instead of 5.
        QSTATUS s = WriteNote(*db, *db, *notes[i], (flags & QDB_STORE_FORCE) != 0, &stored[i]);
        if (s != NOERROR) return s;
      }
      return NOERROR;
    };
    const bool relaxed = (flags & QDB_STORE_RELAXED) != 0;
    st = relaxed ? RelaxedWriteTxn(db->conn, "store notes", write)
                 : WriteTxn(db->conn, "store notes", write);
    ObjectFilesSettle(*db, st == NOERROR && !relaxed);
    // The notes share one outcome: either all take their new ids and sequences, or none does.
    for (u32 i = 0; i < count; ++i) {
      if (st == NOERROR || st == ERR_DB_NOT_DURABLE) {
        ApplyStored(*notes[i], *db, db, stored[i]);
      } else {
        PendingFilesKeep(*notes[i]);
      }
    }
    return st;
  });
}

QSTATUS QDBNoteDelete(QDBDatabase h, QDBNoteId id, u16 flags) {
  if (id == QDB_NO_NOTE) return ERR_INVALID_NOTE;
  return WithDb(h, "delete note", [&](Database& db) {
    const QSTATUS done = WriteTxn(db.conn, "delete note", [&] {
      ObjectFilesBegin(db);
      QDBNoteId resolved = id;
      QSTATUS st = NOERROR;
      // A special id carries a note class in its low 16 bits instead of a note's number. It is
      // resolved inside the transaction, so the note found is still the registered one when it is
      // erased.
      if ((id & QDB_NOTE_SPECIAL) == QDB_NOTE_SPECIAL) {
        st = SpecialNoteOf(db.conn, static_cast<u16>(id & 0xFFFF), &resolved);
      }
      return st != NOERROR ? st : EraseNote(db, resolved, (flags & QDB_DELETE_NO_STUB) == 0);
    });
    ObjectFilesSettle(db, done == NOERROR);
    return done;
  });
}

namespace {

// Builds the stamp item once and gives it to StampNote for each id of the table. The first id that
// fails, such as a deleted note's, ends the body with its error, and the remaining ids are not
// tried.
QSTATUS stamp_notes(QDBDatabase h, QDBIdTable table, const char* name, u16 type, const void* value,
                    u32 length, bool relaxed) {
  QSTATUS st = CheckItemName(name, "stamp");
  if (st != NOERROR) return st;
  if (value == nullptr && length != 0) return Fail(ERR_BAD_ARGUMENT, "stamp", "no value");
  auto ids = std::static_pointer_cast<IdTable>(RegistryFind(Kind::IdTable, table));
  if (ids == nullptr) return Fail(ERR_BAD_HANDLE, "stamp", "unknown ID table");
  return WithDb(h, "stamp", [&](Database& db) {
    // The loop walks its own copy, in ascending id order, so a change to the table meanwhile
    // cannot disturb the iteration.
    std::set<QDBNoteId> copy = ids->ids;
    Item stamp;
    stamp.name = name;
    stamp.flags = QDB_ITEM_SUMMARY;
    // The item form StampNote expects: two type bytes, low byte first, then the data. A stamp of
    // length 0 is just those two bytes.
    stamp.value.resize(2 + length);
    stamp.value[0] = static_cast<u8>(type & 0xFF);
    stamp.value[1] = static_cast<u8>(type >> 8);
    if (length > 0) std::memcpy(stamp.value.data() + 2, value, length);
    const auto body = [&]() -> QSTATUS {
      ObjectFilesBegin(db);
      for (QDBNoteId id : copy) {
        QSTATUS s = StampNote(db, id, stamp);
        if (s != NOERROR) return s;
      }
      return NOERROR;
    };
    const QSTATUS done =
        relaxed ? RelaxedWriteTxn(db.conn, "stamp", body) : WriteTxn(db.conn, "stamp", body);
    ObjectFilesSettle(db, done == NOERROR && !relaxed);
    return done;
  });
}

}  // namespace

QSTATUS QDBDbStampNotes(QDBDatabase h, QDBIdTable table, const char* name, u16 type, const void* value,
                       u32 length) {
  return stamp_notes(h, table, name, type, value, length, false);
}

QSTATUS QDBDbStampNotesRelaxed(QDBDatabase h, QDBIdTable table, const char* name, u16 type,
                               const void* value, u32 length) {
  return stamp_notes(h, table, name, type, value, length, true);
}
