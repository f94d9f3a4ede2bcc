// Special notes: one registered note per class (the icon note, the default form).
#include "platform/db/db_internal.h"

namespace qdb {

QSTATUS SpecialNoteOf(Conn& conn, u16 note_class, QDBNoteId* retid) {
  Stmt s;
  QSTATUS st = Prepare(conn, "SELECT note_id FROM special WHERE class = ?1", &s, "special");
  if (st != NOERROR) return st;
  s.Int(1, note_class);
  int rc = s.Step();
  if (rc == SQLITE_ROW) {
    *retid = static_cast<QDBNoteId>(s.ColInt(0));
    return NOERROR;
  }
  // Having no registered note is an ordinary answer, so it is returned without a Fail call.
  return rc == SQLITE_DONE ? ERR_NO_SPECIAL_NOTE : SqlStatus(conn, rc, "special");
}

// Removing a registration that does not exist also succeeds, as a DELETE that matches no row is no
// error in SQLite.
QSTATUS SetSpecialNote(Conn& conn, u16 note_class, QDBNoteId id) {
  Stmt s;
  const char* sql = id == 0 ? "DELETE FROM special WHERE class = ?1"
                            : "INSERT OR REPLACE INTO special(class, note_id) VALUES(?1, ?2)";
  QSTATUS st = Prepare(conn, sql, &s, "special");
  if (st != NOERROR) return st;
  s.Int(1, note_class);
  // The DELETE text has no second parameter, so the id is bound only for the insert.
  if (id != 0) s.Int(2, id);
  return StepDone(conn, s, "special");
}

}  // namespace qdb

using namespace qdb;

QSTATUS QDBDbGetSpecialNoteID(QDBDatabase h, u16 index, QDBNoteId* retid) {
  if (retid == nullptr) return Fail(ERR_BAD_ARGUMENT, "special", "no result pointer");
  *retid = QDB_NO_NOTE;
  return WithDb(h, "special", [&](Database& db) {
    return ReadTxn(db.conn, "special", [&] {
      // The QDB_SPECIAL_INDEX bit is masked off, so a class gives the same row with or without it;
      // the setter does the same.
      return SpecialNoteOf(db.conn, static_cast<u16>(index & ~QDB_SPECIAL_INDEX), retid);
    });
  });
}

QSTATUS QDBDbSetSpecialNoteID(QDBDatabase h, u16 index, QDBNoteId id) {
  return WithDb(h, "special", [&](Database& db) {
    return WriteTxn(db.conn, "special", [&]() -> QSTATUS {
      // The note must exist and not be a deletion stub. Checking inside the write transaction
      // keeps another writer from deleting it before it is registered. An id of 0 skips the check,
      // because it removes the registration.
      if (id != 0) {
        Stmt s;
        QSTATUS st =
            Prepare(db.conn, "SELECT 1 FROM notes WHERE id = ?1 AND deleted = 0", &s, "special");
        if (st != NOERROR) return st;
        s.Int(1, id);
        int rc = s.Step();
        if (rc == SQLITE_DONE) return ERR_INVALID_NOTE;
        if (rc != SQLITE_ROW) return SqlStatus(db.conn, rc, "special");
      }
      return SetSpecialNote(db.conn, static_cast<u16>(index & ~QDB_SPECIAL_INDEX), id);
    });
  });
}
