// Notes in memory: create, open, close, copy, and their information.
#include <cstring>

#include "platform/db/db_internal.h"

using namespace qdb;

namespace {

QSTATUS resolve_id(Database& db, QDBNoteId id, QDBNoteId* resolved) {
  // The whole mask must be present. An id with only some of its bits set is taken as a plain note
  // id.
  if ((id & QDB_NOTE_SPECIAL) != QDB_NOTE_SPECIAL) {
    *resolved = id;
    return NOERROR;
  }
  // The low 16 bits carry the class whose special note is wanted.
  return SpecialNoteOf(db.conn, static_cast<u16>(id & 0xFFFF), resolved);
}

}  // namespace

QSTATUS QDBNoteCreate(QDBDatabase h, QDBNote* retnote) {
  if (retnote == nullptr) return Fail(ERR_BAD_ARGUMENT, "create note", "no handle pointer");
  *retnote = QDB_NONE;
  return WithDbRef(h, "create note", [&](const DbRef& db) {
    auto note = std::make_shared<Note>();
    // The note is registered only after this has succeeded, so on failure the caller keeps
    // QDB_NONE and no handle is left open.
    QSTATUS st = NextOid(*db, &note->oid);
    if (st != NOERROR) return st;
    // Three fields tie a note to its database: db is the database itself, dbh the handle that
    // QDBNoteGetInfo gives back, and object_db the database in which the items' object ids are
    // valid. They agree at first and can part when QDB_NOTE_DATABASE is set.
    note->db = db;
    note->dbh = h;
    note->object_db = db;
    *retnote = RegistryAdd(Kind::Note, note);
    return NOERROR;
  });
}

QSTATUS QDBNoteOpen(QDBDatabase h, QDBNoteId id, u16 /*flags*/, QDBNote* retnote) {
  if (retnote == nullptr) return Fail(ERR_BAD_ARGUMENT, "open note", "no handle pointer");
  *retnote = QDB_NONE;
  if (id == QDB_NO_NOTE) return ERR_INVALID_NOTE;
  return WithDbRef(h, "open note", [&](const DbRef& db) {
    auto note = std::make_shared<Note>();
    // The special id is resolved and the note loaded in one read transaction, so that no change
    // can come between the two steps.
    QSTATUS st = ReadTxn(db->conn, "open note", [&] {
      QDBNoteId resolved = 0;
      QSTATUS s = resolve_id(*db, id, &resolved);
      return s != NOERROR ? s : LoadNote(*db, resolved, note.get());
    });
    // A note that failed to load is dropped here before it gets a handle.
    if (st != NOERROR) return st;
    note->db = db;
    note->dbh = h;
    note->object_db = db;
    *retnote = RegistryAdd(Kind::Note, note);
    return NOERROR;
  });
}

QSTATUS QDBNoteClose(QDBNote h) {
  return Guard("close note", [&] {
    // A second close of the same handle finds nothing to remove and is reported as an error.
    if (RegistryRemove(Kind::Note, h) == nullptr) {
      return Fail(ERR_BAD_HANDLE, "close note", "unknown note handle");
    }
    return NOERROR;
  });
}

// The copy gets its own items with the same serials, and changes to one note do not show in the
// other. Object ids are copied as plain bytes of the values; no object is duplicated here.
QSTATUS QDBNoteCopy(QDBNote h, QDBNote* retcopy) {
  if (retcopy == nullptr) return Fail(ERR_BAD_ARGUMENT, "copy note", "no handle pointer");
  *retcopy = QDB_NONE;
  return Guard("copy note", [&] {
    NoteRef note = FindNote(h, "copy note");
    if (note == nullptr) return ERR_BAD_HANDLE;
    *retcopy = RegistryAdd(Kind::Note, std::make_shared<Note>(*note));
    return NOERROR;
  });
}

QSTATUS QDBNoteGetInfo(QDBNote h, u16 what, void* retvalue) {
  if (retvalue == nullptr) return Fail(ERR_BAD_ARGUMENT, "note info", "no result pointer");
  return Guard("note info", [&]() -> QSTATUS {
    NoteRef note = FindNote(h, "note info");
    if (note == nullptr) return ERR_BAD_HANDLE;
    // The selector decides how many bytes are written, so retvalue must point to the type listed
    // for it in note.h. memcpy lets that pointer be unaligned.
    switch (what) {
      case QDB_NOTE_DATABASE:
        std::memcpy(retvalue, &note->dbh, sizeof note->dbh);
        return NOERROR;
      case QDB_NOTE_ID:
        std::memcpy(retvalue, &note->id, sizeof note->id);
        return NOERROR;
      case QDB_NOTE_IDENTITY:
        std::memcpy(retvalue, &note->oid, sizeof note->oid);
        return NOERROR;
      case QDB_NOTE_CLASS:
        std::memcpy(retvalue, &note->note_class, sizeof note->note_class);
        return NOERROR;
      case QDB_NOTE_MODIFIED:
        std::memcpy(retvalue, &note->modified, sizeof note->modified);
        return NOERROR;
      case QDB_NOTE_FLAGS:
        std::memcpy(retvalue, &note->flags, sizeof note->flags);
        return NOERROR;
      case QDB_NOTE_ADDED:
        std::memcpy(retvalue, &note->added, sizeof note->added);
        return NOERROR;
      default:
        return Fail(ERR_BAD_ARGUMENT, "note info", "unknown selector " + std::to_string(what));
    }
  });
}

QSTATUS QDBNoteSetInfo(QDBNote h, u16 what, const void* value) {
  if (value == nullptr) return Fail(ERR_BAD_ARGUMENT, "note info", "no value");
  return Guard("note info", [&]() -> QSTATUS {
    NoteRef note = FindNote(h, "note info");
    if (note == nullptr) return ERR_BAD_HANDLE;
    switch (what) {
      case QDB_NOTE_DATABASE: {
        QDBDatabase dbh = 0;
        std::memcpy(&dbh, value, sizeof dbh);
        // The new database is looked up before the note is touched, so a bad handle leaves the
        // note with its old one.
        DbRef db = FindDb(dbh, "note info");
        if (db == nullptr) return ERR_BAD_HANDLE;
        // The items' object ids still belong to object_db: they move when the note is stored.
        note->db = db;
        note->dbh = dbh;
        return NOERROR;
      }
      // The id is taken as given, without a look in the database.
      case QDB_NOTE_ID:
        std::memcpy(&note->id, value, sizeof note->id);
        return NOERROR;
      case QDB_NOTE_IDENTITY:
        std::memcpy(&note->oid, value, sizeof note->oid);
        return NOERROR;
      case QDB_NOTE_CLASS:
        std::memcpy(&note->note_class, value, sizeof note->note_class);
        return NOERROR;
      case QDB_NOTE_FLAGS:
        std::memcpy(&note->flags, value, sizeof note->flags);
        return NOERROR;
      // QDB_NOTE_MODIFIED and QDB_NOTE_ADDED end here as well, because they can be read but not
      // set.
      default:
        return Fail(ERR_BAD_ARGUMENT, "note info",
                    "selector " + std::to_string(what) + " cannot be set");
    }
  });
}

QSTATUS QDBNoteGetSize(QDBNote h, u32* retsize) {
  if (retsize == nullptr) return Fail(ERR_BAD_ARGUMENT, "note size", "no result pointer");
  NoteRef note = FindNote(h, "note size");
  if (note == nullptr) return ERR_BAD_HANDLE;
  // The sum is kept in 64 bits and capped at the largest u32 instead of wrapping. Values count
  // with their type word: a number item named Total adds 5 + 10 = 15 bytes.
  std::uint64_t total = 0;
  for (const Item& item : note->items) total += item.name.size() + item.value.size();
  *retsize = static_cast<u32>(std::min<std::uint64_t>(total, 0xFFFFFFFF));
  return NOERROR;
}
