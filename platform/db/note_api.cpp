// Notes in memory: create, open, close, copy, and their information.
#include <cstring>

#include "platform/db/db_internal.h"

using namespace qdb;

namespace {

STATUS resolve_id(Database& db, NOTEID id, NOTEID* resolved) {
  if ((id & NOTEID_SPECIAL) != NOTEID_SPECIAL) {
    *resolved = id;
    return NOERROR;
  }
  return SpecialNoteOf(db.conn, static_cast<WORD>(id & 0xFFFF), resolved);
}

}  // namespace

STATUS QDBNoteCreate(DBHANDLE h, NOTEHANDLE* retnote) {
  if (retnote == nullptr) return Fail(ERR_BAD_ARGUMENT, "create note", "no handle pointer");
  *retnote = NULLQDBHANDLE;
  return WithDbRef(h, "create note", [&](const DbRef& db) {
    auto note = std::make_shared<Note>();
    STATUS st = NextOid(*db, &note->oid);
    if (st != NOERROR) return st;
    note->db = db;
    note->dbh = h;
    note->object_db = db;
    *retnote = RegistryAdd(Kind::Note, note);
    return NOERROR;
  });
}

STATUS QDBNoteOpen(DBHANDLE h, NOTEID id, WORD /*flags*/, NOTEHANDLE* retnote) {
  if (retnote == nullptr) return Fail(ERR_BAD_ARGUMENT, "open note", "no handle pointer");
  *retnote = NULLQDBHANDLE;
  if (id == NOTEID_NONE) return ERR_INVALID_NOTE;
  return WithDbRef(h, "open note", [&](const DbRef& db) {
    auto note = std::make_shared<Note>();
    STATUS st = ReadTxn(db->conn, "open note", [&] {
      NOTEID resolved = 0;
      STATUS s = resolve_id(*db, id, &resolved);
      return s != NOERROR ? s : LoadNote(*db, resolved, note.get());
    });
    if (st != NOERROR) return st;
    note->db = db;
    note->dbh = h;
    note->object_db = db;
    *retnote = RegistryAdd(Kind::Note, note);
    return NOERROR;
  });
}

STATUS QDBNoteClose(NOTEHANDLE h) {
  return Guard("close note", [&] {
    if (RegistryRemove(Kind::Note, h) == nullptr) {
      return Fail(ERR_BAD_HANDLE, "close note", "unknown note handle");
    }
    return NOERROR;
  });
}

STATUS QDBNoteCopy(NOTEHANDLE h, NOTEHANDLE* retcopy) {
  if (retcopy == nullptr) return Fail(ERR_BAD_ARGUMENT, "copy note", "no handle pointer");
  *retcopy = NULLQDBHANDLE;
  return Guard("copy note", [&] {
    NoteRef note = FindNote(h, "copy note");
    if (note == nullptr) return ERR_BAD_HANDLE;
    *retcopy = RegistryAdd(Kind::Note, std::make_shared<Note>(*note));
    return NOERROR;
  });
}

STATUS QDBNoteGetInfo(NOTEHANDLE h, WORD what, void* retvalue) {
  if (retvalue == nullptr) return Fail(ERR_BAD_ARGUMENT, "note info", "no result pointer");
  return Guard("note info", [&]() -> STATUS {
    NoteRef note = FindNote(h, "note info");
    if (note == nullptr) return ERR_BAD_HANDLE;
    switch (what) {
      case NOTE_INFO_DB:
        std::memcpy(retvalue, &note->dbh, sizeof note->dbh);
        return NOERROR;
      case NOTE_INFO_ID:
        std::memcpy(retvalue, &note->id, sizeof note->id);
        return NOERROR;
      case NOTE_INFO_OID:
        std::memcpy(retvalue, &note->oid, sizeof note->oid);
        return NOERROR;
      case NOTE_INFO_CLASS:
        std::memcpy(retvalue, &note->note_class, sizeof note->note_class);
        return NOERROR;
      case NOTE_INFO_MODIFIED:
        std::memcpy(retvalue, &note->modified, sizeof note->modified);
        return NOERROR;
      case NOTE_INFO_FLAGS:
        std::memcpy(retvalue, &note->flags, sizeof note->flags);
        return NOERROR;
      case NOTE_INFO_ADDED:
        std::memcpy(retvalue, &note->added, sizeof note->added);
        return NOERROR;
      default:
        return Fail(ERR_BAD_ARGUMENT, "note info", "unknown selector " + std::to_string(what));
    }
  });
}

STATUS QDBNoteSetInfo(NOTEHANDLE h, WORD what, const void* value) {
  if (value == nullptr) return Fail(ERR_BAD_ARGUMENT, "note info", "no value");
  return Guard("note info", [&]() -> STATUS {
    NoteRef note = FindNote(h, "note info");
    if (note == nullptr) return ERR_BAD_HANDLE;
    switch (what) {
      case NOTE_INFO_DB: {
        DBHANDLE dbh = 0;
        std::memcpy(&dbh, value, sizeof dbh);
        DbRef db = FindDb(dbh, "note info");
        if (db == nullptr) return ERR_BAD_HANDLE;
        // The items' object ids still belong to object_db: they move when the note is stored.
        note->db = db;
        note->dbh = dbh;
        return NOERROR;
      }
      case NOTE_INFO_ID:
        std::memcpy(&note->id, value, sizeof note->id);
        return NOERROR;
      case NOTE_INFO_OID:
        std::memcpy(&note->oid, value, sizeof note->oid);
        return NOERROR;
      case NOTE_INFO_CLASS:
        std::memcpy(&note->note_class, value, sizeof note->note_class);
        return NOERROR;
      case NOTE_INFO_FLAGS:
        std::memcpy(&note->flags, value, sizeof note->flags);
        return NOERROR;
      default:
        return Fail(ERR_BAD_ARGUMENT, "note info",
                    "selector " + std::to_string(what) + " cannot be set");
    }
  });
}

STATUS QDBNoteGetSize(NOTEHANDLE h, DWORD* retsize) {
  if (retsize == nullptr) return Fail(ERR_BAD_ARGUMENT, "note size", "no result pointer");
  NoteRef note = FindNote(h, "note size");
  if (note == nullptr) return ERR_BAD_HANDLE;
  std::uint64_t total = 0;
  for (const Item& item : note->items) total += item.name.size() + item.value.size();
  *retsize = static_cast<DWORD>(std::min<std::uint64_t>(total, 0xFFFFFFFF));
  return NOERROR;
}
