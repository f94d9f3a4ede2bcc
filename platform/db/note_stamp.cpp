// Stamping one stored note: one item replaced, inside the caller's write transaction.
#include <algorithm>

#include "platform/db/db_internal.h"

namespace qdb {

namespace {

constexpr const char* kWhere = "stamp";

// The note loaded whole and stored again with the stamp in place of the first item of its
// name (the others of that name gone), so that the store rewrites that row alone.
QSTATUS stamp_whole(Database& db, QDBNoteId id, const Item& stamp) {
  Note note;
  QSTATUS st = LoadNote(db, id, &note);
  if (st != NOERROR) return st;
  auto first = std::find_if(note.items.begin(), note.items.end(),
                            [&](const Item& it) { return EqualNoCase(it.name, stamp.name); });
  if (first == note.items.end()) {
    note.items.push_back(stamp);
  } else {
    *first = stamp;
    const std::size_t at = static_cast<std::size_t>(first - note.items.begin());
    for (std::size_t k = note.items.size(); k-- > at + 1;) {
      if (EqualNoCase(note.items[k].name, stamp.name)) note.items.erase(note.items.begin() + k);
    }
  }
  StoredNote stored;
  return WriteNote(db, db, note, true, &stored);
}

// What the in-place stamp needs to know of the stored note.
struct StampTarget {
  std::int64_t note_class = 0;
  int named = 0;             // items of the stamp's name
  std::int64_t seq = -1;     // the first of them
  std::int64_t type = 0;     // its type
  std::int64_t next_seq = 0;  // past the last item
};

QSTATUS find_target(Database& db, QDBNoteId id, const std::string& lower, StampTarget* t) {
  Stmt n;
  QSTATUS st = Prepare(db.conn, "SELECT class, deleted FROM notes WHERE id = ?1", &n, kWhere);
  if (st != NOERROR) return st;
  n.Int(1, id);
  int rc = n.Step();
  if (rc == SQLITE_DONE) return ERR_INVALID_NOTE;
  if (rc != SQLITE_ROW) return SqlStatus(db.conn, rc, kWhere);
  if (n.ColInt(1) != 0) return ERR_DELETED_NOTE;
  t->note_class = n.ColInt(0);
  // The rows of the stamp's name only (SQLite compares the names, handing back no other row),
  // and no value is read. Unary + keeps the name off every index: the planner would build an
  // automatic one over all items for it.
  Stmt q;
  st = Prepare(db.conn,
               db.keyed_items ? "SELECT key & 2147483647, type FROM items"
                                " WHERE key BETWEEN ?1 AND ?2 AND +name_lower = ?3 ORDER BY key"
                              : "SELECT seq, type FROM items WHERE note_id = ?1"
                                " AND +name_lower = ?3 ORDER BY seq",
               &q, kWhere);
  if (st != NOERROR) return st;
  BindNoteItems(db, q, 1, id);
  q.Text(3, lower);
  while ((rc = q.Step()) == SQLITE_ROW) {
    if (t->named++ == 0) {
      t->seq = q.ColInt(0);
      t->type = q.ColInt(1);
    }
  }
  if (rc != SQLITE_DONE) return SqlStatus(db.conn, rc, kWhere);
  if (t->named > 0) return NOERROR;
  // Appended: past the last row of the note, found at the end of its range.
  Stmt last;
  st = Prepare(db.conn,
               db.keyed_items ? "SELECT max(key) & 2147483647 FROM items WHERE key BETWEEN ?1 AND ?2"
                              : "SELECT max(seq) FROM items WHERE note_id = ?1",
               &last, kWhere);
  if (st != NOERROR) return st;
  BindNoteItems(db, last, 1, id);
  rc = last.Step();
  if (rc != SQLITE_ROW) return SqlStatus(db.conn, rc, kWhere);
  t->next_seq = last.ColNull(0) ? 0 : last.ColInt(0) + 1;
  return NOERROR;
}

QSTATUS write_stamp_row(Database& db, QDBNoteId id, const StampTarget& t, const Item& stamp,
                        const std::string& lower) {
  Stmt s;
  const bool replace = t.named == 1;
  const char* sql = nullptr;
  if (db.keyed_items) {
    sql = replace ? "UPDATE items SET name = ?3, name_lower = ?4, type = ?5, flags = ?6,"
                    " value = ?7 WHERE key = ?1"
                  : "INSERT INTO items(key, name, name_lower, type, flags, value)"
                    " VALUES(?1, ?3, ?4, ?5, ?6, ?7)";
  } else {
    sql = replace ? "UPDATE items SET name = ?3, name_lower = ?4, type = ?5,"
                    " flags = ?6, value = ?7 WHERE note_id = ?1 AND seq = ?2"
                  : "INSERT INTO items(note_id, seq, name, name_lower, type, flags,"
                    " value) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)";
  }
  QSTATUS st = Prepare(db.conn, sql, &s, kWhere);
  if (st != NOERROR) return st;
  const std::int64_t seq = replace ? t.seq : t.next_seq;
  if (seq > kItemSeqMax) return Fail(ERR_DB_TOOBIG, kWhere, db.path + ": too many items in a note");
  if (db.keyed_items) {
    s.Int(1, ItemKey(id, seq));
  } else {
    s.Int(1, id);
    s.Int(2, seq);
  }
  s.Text(3, stamp.name);
  s.Text(4, lower);
  s.Int(5, stamp.type());
  s.Int(6, stamp.flags);
  s.Blob(7, stamp.value.data() + 2, stamp.value.size() - 2);
  return StepDone(db.conn, s, kWhere);
}

QSTATUS bump_note(Database& db, QDBNoteId id, bool design) {
  TIMEDATE now;
  QSTATUS st = BumpModified(db.conn, design, &now);
  if (st != NOERROR) return st;
  Stmt u;
  st = Prepare(db.conn, "UPDATE notes SET oid_seq = oid_seq + 1, modified = ?2 WHERE id = ?1", &u,
               kWhere);
  if (st != NOERROR) return st;
  u.Int(1, id);
  u.Int(2, PackTime(now));
  return StepDone(db.conn, u, kWhere);
}

}  // namespace

// The stamp writes its own row and the note's row, without loading the note: a queue
// message's status stamp read and compared every item, its body too, to change one. Notes
// where more than that row changes (several items of the name, an object item replaced or
// stamped, an icon note's registration) are stored whole as before.
QSTATUS StampNote(Database& db, QDBNoteId id, const Item& stamp) {
  const std::string lower = LowerAscii(stamp.name);
  StampTarget t;
  QSTATUS st = find_target(db, id, lower, &t);
  if (st != NOERROR) return st;
  const bool in_place = t.named <= 1 && t.type != QDB_TYPE_OBJECT &&
                        stamp.type() != QDB_TYPE_OBJECT && t.note_class != QDB_CLASS_ICON;
  if (!in_place) return stamp_whole(db, id, stamp);
  st = write_stamp_row(db, id, t, stamp, lower);
  return st != NOERROR ? st : bump_note(db, id, t.note_class != QDB_CLASS_DOCUMENT);
}

}  // namespace qdb
