// Storing and deleting notes: one committed, synced transaction each.
#include <cstring>
#include <mutex>

#include "platform/db/db_internal.h"
#include "platform/db/store_combine.h"

using namespace qdb;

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
    if (odb == db) {
      one.lock();
    } else {
      two = std::unique_lock<std::mutex>(odb->mu, std::defer_lock);
      std::lock(one, two);
    }
    StoredNote stored;
    const auto write = [&] {
      stored = StoredNote{};
      return WriteNote(*db, *odb, *note, (flags & QDB_STORE_FORCE) != 0, &stored);
    };
    if ((flags & QDB_STORE_RELAXED) != 0) {
      st = RelaxedWriteTxn(db->conn, "store note", write);
    } else if (CombineEligible(*db, *note)) {
      st = CombinedStore(*db, *note, &stored);
    } else {
      st = WriteTxn(db->conn, "store note", write);
    }
    // Committed but not known durable is still stored: the note has its id.
    if (st == NOERROR || st == ERR_DB_NOT_DURABLE) ApplyStored(*note, *db, db, stored);
    return st;
  });
}

QSTATUS QDBNoteDelete(QDBDatabase h, QDBNoteId id, u16 flags) {
  if (id == QDB_NO_NOTE) return ERR_INVALID_NOTE;
  return WithDb(h, "delete note", [&](Database& db) {
    return WriteTxn(db.conn, "delete note", [&] {
      QDBNoteId resolved = id;
      QSTATUS st = NOERROR;
      if ((id & QDB_NOTE_SPECIAL) == QDB_NOTE_SPECIAL) {
        st = SpecialNoteOf(db.conn, static_cast<u16>(id & 0xFFFF), &resolved);
      }
      return st != NOERROR ? st : EraseNote(db, resolved, (flags & QDB_DELETE_NO_STUB) == 0);
    });
  });
}

QSTATUS QDBDbStampNotes(QDBDatabase h, QDBIdTable table, const char* name, u16 type, const void* value,
                       u32 length) {
  QSTATUS st = CheckItemName(name, "stamp");
  if (st != NOERROR) return st;
  if (value == nullptr && length != 0) return Fail(ERR_BAD_ARGUMENT, "stamp", "no value");
  auto ids = std::static_pointer_cast<IdTable>(RegistryFind(Kind::IdTable, table));
  if (ids == nullptr) return Fail(ERR_BAD_HANDLE, "stamp", "unknown ID table");
  return WithDb(h, "stamp", [&](Database& db) {
    std::set<QDBNoteId> copy = ids->ids;
    Item stamp;
    stamp.name = name;
    stamp.flags = QDB_ITEM_SUMMARY;
    stamp.value.resize(2 + length);
    stamp.value[0] = static_cast<u8>(type & 0xFF);
    stamp.value[1] = static_cast<u8>(type >> 8);
    if (length > 0) std::memcpy(stamp.value.data() + 2, value, length);
    return WriteTxn(db.conn, "stamp", [&]() -> QSTATUS {
      for (QDBNoteId id : copy) {
        Note note;
        QSTATUS s = LoadNote(db, id, &note);
        if (s != NOERROR) return s;
        std::erase_if(note.items, [&](const Item& it) { return EqualNoCase(it.name, stamp.name); });
        note.items.push_back(stamp);
        StoredNote stored;
        s = WriteNote(db, db, note, true, &stored);
        if (s != NOERROR) return s;
      }
      return NOERROR;
    });
  });
}
