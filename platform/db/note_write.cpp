// Writing a note and deleting one, inside the caller's write transaction.
#include <cstring>

#include "platform/db/db_internal.h"
#include "platform/db/object_file.h"

namespace qdb {

namespace {

// Writes a note's rows and erases them, inside a transaction the caller holds. WriteNote goes from
// the note's row, which yields the id, to the objects, which need that id as owner and may change
// object ids inside item values, and last to the items, which need those patched values. A new
// note has all its items inserted, while a stored one is compared row by row with the file. The
// Note is only read on the way; ApplyStored brings it up to date after the commit. EraseNote
// removes the same rows and can leave a stub.
const std::vector<u8>& value_to_store(const Note& note, std::size_t i,
                                      const std::vector<PatchedValue>& patched,
                                      std::size_t* next_patch) {
  // ClaimObjects appends patches in item order, so one cursor is enough as long as i is asked for
  // in ascending order. With patches for items 1 and 4, the cursor waits at the first until i is
  // 1, then at the second until i is 4.
  if (*next_patch < patched.size() && patched[*next_patch].index == i) {
    return patched[(*next_patch)++].value;
  }
  return note.items[i].value;
}

// Rows go in by statements of up to kInsertBatch rows (a power of two each, so that a
// connection prepares at most six): a statement per row cost a statement's start, a cursor
// opened and a seek from the b-tree's root for every row, the larger part of a row's cost.
constexpr std::size_t kInsertBatch = 32;

// Gives the statement for the largest power of two not above rows: for 8, k stops at 3, the text
// with 8 groups. Rows must be 1 to kInsertBatch, since 64 would index past the six texts, and a
// power of two, or the statement would have fewer groups than the caller binds.
const char* insert_sql(bool keyed, std::size_t rows) {
  static const auto make = [](bool with_key) {
    std::vector<std::string> sql;
    for (std::size_t n = 1; n <= kInsertBatch; n *= 2) {
      std::string text = with_key
                             ? "INSERT INTO items(key, name, name_lower, type, flags, value) VALUES"
                             : "INSERT INTO items(note_id, seq, name, name_lower, type, flags,"
                               " value) VALUES";
      for (std::size_t r = 0; r < n; ++r) {
        text += r == 0 ? "" : ",";
        text += with_key ? "(?,?,?,?,?,?)" : "(?,?,?,?,?,?,?)";
      }
      sql.push_back(std::move(text));
    }
    return sql;
  };
  // Built once and never changed, so the c_str() pointers handed out stay valid.
  static const std::vector<std::string> keyed_sql = make(true);
  static const std::vector<std::string> seq_sql = make(false);
  std::size_t k = 0;
  while ((std::size_t{2} << k) <= rows) ++k;
  return (keyed ? keyed_sql : seq_sql)[k].c_str();
}

// The rows of items[first, first + count) at their seq, values[seq] their values.
QSTATUS insert_items_at(Database& db, QDBNoteId id, const Note& note,
                       const std::vector<const std::vector<u8>*>& values, std::size_t first,
                       std::size_t count) {
  // The last seq is checked, because the range BindNoteItems binds for keyed items ends at
  // kItemSeqMax. The test of count comes first: with first and count both 0 the subtraction would
  // wrap.
  if (count > 0 && first + count - 1 > static_cast<std::size_t>(kItemSeqMax)) {
    return Fail(ERR_DB_TOOBIG, "store note", db.path + ": too many items in a note");
  }
  const int columns = db.keyed_items ? 6 : 7;
  std::vector<std::string> lower;
  while (count > 0) {
    // Takes the largest power of two that still fits, so 45 rows go in as 32, 8, 4 and 1.
    std::size_t rows = 1;
    while (rows * 2 <= count && rows * 2 <= kInsertBatch) rows *= 2;
    Stmt s;
    QSTATUS st = Prepare(db.conn, insert_sql(db.keyed_items, rows), &s, "store note");
    if (st != NOERROR) return st;
    lower.clear();
    lower.reserve(rows);  // bound as they are: no reallocation may move them
    for (std::size_t r = 0; r < rows; ++r) {
      const std::size_t seq = first + r;
      const Item& item = note.items[seq];
      const std::vector<u8>& value = *values[seq];
      lower.push_back(LowerAscii(item.name));
      // SQLite numbers parameters from 1, and each row uses a run of columns of them: the third
      // row (r = 2) starts at 13 with keyed items and at 15 without.
      int at = static_cast<int>(r) * columns + 1;
      if (db.keyed_items) {
        s.Int(at++, ItemKey(id, static_cast<std::int64_t>(seq)));
      } else {
        s.Int(at++, id);
        s.Int(at++, static_cast<std::int64_t>(seq));
      }
      s.Text(at++, item.name);
      s.Text(at++, lower.back());
      s.Int(at++, item.type());
      s.Int(at++, item.flags);
      // The two leading type bytes are left out, as the type has a column of its own. Each value
      // must therefore be at least 2 bytes long.
      s.Blob(at, value.data() + 2, value.size() - 2);
    }
    st = StepDone(db.conn, s, "store note");
    if (st != NOERROR) return st;
    first += rows;
    count -= rows;
  }
  return NOERROR;
}

// The values to store, by seq: the note's own, or those patched by the store (objects).
std::vector<const std::vector<u8>*> values_to_store(const Note& note,
                                                     const std::vector<PatchedValue>& patched) {
  // Pointers into note.items and patched, not copies: neither may change until the rows are
  // written.
  std::vector<const std::vector<u8>*> values(note.items.size());
  std::size_t next_patch = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i] = &value_to_store(note, i, patched, &next_patch);
  }
  return values;
}

QSTATUS insert_items(Database& db, QDBNoteId id, const Note& note,
                    const std::vector<PatchedValue>& patched) {
  return insert_items_at(db, id, note, values_to_store(note, patched), 0, note.items.size());
}

// What the file holds at one seq of a note: its row, and whether the row holds already what
// is to be stored there.
struct StoredItemRow {
  // 0 means that the file has no row at this seq.
  std::int64_t rowid = 0;
  bool holds = false;
  bool same_name_and_flags = false;  // only its type or value differ
};

// Reads columns 2 to 5 of the query in load_item_rows, so the two must change together. Names are
// compared with their case, so a name that differs only in case is rewritten. An empty value is
// settled by its length alone, without passing a blob pointer to memcmp.
void compare_row(const Stmt& q, const Item& item, const std::vector<u8>& value,
                 StoredItemRow* row) {
  const std::size_t length = value.size() - 2;
  row->same_name_and_flags = q.ColText(2) == item.name && q.ColInt(4) == item.flags;
  row->holds = row->same_name_and_flags && q.ColInt(3) == item.type() && q.ColBytes(5) == length &&
               (length == 0 || std::memcmp(q.ColBlob(5), value.data() + 2, length) == 0);
}

// The rows of a note by their seq, compared where they lie with the values to store
// (values[seq]); rows past the note's count (or out of order) go to *extra.
QSTATUS load_item_rows(Database& db, QDBNoteId id, const Note& note,
                       const std::vector<const std::vector<u8>*>& values,
                       std::vector<StoredItemRow>* rows, std::vector<std::int64_t>* extra) {
  Stmt q;
  // The first column is what later UPDATE and DELETE statements match as rowid; for keyed items
  // that is the key itself, whose low 31 bits are the seq. No ORDER BY is needed, as each row is
  // placed by its seq.
  QSTATUS st = Prepare(db.conn,
                      db.keyed_items
                          ? "SELECT key, key & 2147483647, name, type, flags, value FROM items"
                            " WHERE key BETWEEN ?1 AND ?2"
                          : "SELECT rowid, seq, name, type, flags, value FROM items"
                            " WHERE note_id = ?1",
                      &q, "store note");
  if (st != NOERROR) return st;
  BindNoteItems(db, q, 1, id);
  const std::size_t count = note.items.size();
  rows->assign(count, StoredItemRow{});
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) {
    const std::int64_t seq = q.ColInt(1);
    // The sign is tested before the cast, which would turn a negative seq into a huge one. If a
    // note went from 5 items to 3, rows 3 and 4 end up in extra, as does a second row at a seq
    // already taken.
    if (seq < 0 || static_cast<std::uint64_t>(seq) >= count || (*rows)[seq].rowid != 0) {
      extra->push_back(q.ColInt(0));
      continue;
    }
    StoredItemRow& row = (*rows)[seq];
    row.rowid = q.ColInt(0);
    compare_row(q, note.items[seq], *values[seq], &row);
  }
  return rc == SQLITE_DONE ? NOERROR : SqlStatus(db.conn, rc, "store note");
}

// A row whose name and flags stay takes its new type and value alone: an UPDATE that names
// no column of items_by_name leaves the index (and its pages) untouched.
QSTATUS rewrite_value(Database& db, std::int64_t rowid, const Item& item, const std::vector<u8>& value) {
  Stmt s;
  QSTATUS st = Prepare(db.conn, "UPDATE items SET type = ?2, value = ?3 WHERE rowid = ?1", &s, "store note");
  if (st != NOERROR) return st;
  s.Int(1, rowid);
  s.Int(2, item.type());
  s.Blob(3, value.data() + 2, value.size() - 2);
  return StepDone(db.conn, s, "store note");
}

// For a row whose name or flags changed: name_lower is written along with name, so that lookups by
// the lowered name keep finding the item.
QSTATUS rewrite_item(Database& db, std::int64_t rowid, const Item& item,
                    const std::vector<u8>& value) {
  Stmt s;
  QSTATUS st = Prepare(db.conn,
                      "UPDATE items SET name = ?2, name_lower = ?3, type = ?4, flags = ?5,"
                      " value = ?6 WHERE rowid = ?1",
                      &s, "store note");
  if (st != NOERROR) return st;
  std::string lower = LowerAscii(item.name);
  s.Int(1, rowid);
  s.Text(2, item.name);
  s.Text(3, lower);
  s.Int(4, item.type());
  s.Int(5, item.flags);
  s.Blob(6, value.data() + 2, value.size() - 2);
  return StepDone(db.conn, s, "store note");
}

// A stored note again: only the rows that differ from what the file holds are written. A
// queue message changes a few items per store, and rewriting all its rows (and their index
// entries) was most of what a store cost.
QSTATUS update_items(Database& db, QDBNoteId id, const Note& note,
                    const std::vector<PatchedValue>& patched) {
  const std::vector<const std::vector<u8>*> values = values_to_store(note, patched);
  std::vector<StoredItemRow> rows;
  std::vector<std::int64_t> extra;
  QSTATUS st = load_item_rows(db, id, note, values, &rows, &extra);
  // Both loops test st, so the first failure stops the work and is what gets returned.
  for (std::size_t k = 0; st == NOERROR && k < extra.size(); ++k) {
    Stmt d;
    st = Prepare(db.conn, "DELETE FROM items WHERE rowid = ?1", &d, "store note");
    if (st != NOERROR) return st;
    d.Int(1, extra[k]);
    st = StepDone(db.conn, d, "store note");
  }
  for (std::size_t i = 0; st == NOERROR && i < note.items.size(); ++i) {
    if (rows[i].rowid == 0) {
      // A run of rows the file does not hold (those past the old count) goes in at once.
      std::size_t end = i + 1;
      while (end < note.items.size() && rows[end].rowid == 0) ++end;
      st = insert_items_at(db, id, note, values, i, end - i);
      // The loop's own ++i then steps to end. With 3 rows in the file and 5 items, i = 3 finds end
      // = 5, one call inserts seqs 3 and 4, and i = 4 ends the loop.
      i = end - 1;
    } else if (!rows[i].holds) {
      st = rows[i].same_name_and_flags ? rewrite_value(db, rows[i].rowid, note.items[i], *values[i])
                                       : rewrite_item(db, rows[i].rowid, note.items[i], *values[i]);
    }
  }
  return st;
}

QSTATUS insert_note(Database& db, const Note& note, const TIMEDATE& now, StoredNote* stored) {
  std::int64_t id = 0;
  QSTATUS st = NextId(db.conn, "next_note_id", &id);
  if (st != NOERROR) return st;
  Stmt s;
  // Parameter 6 is used twice: a new note is added and modified at the same moment.
  st = Prepare(db.conn,
               "INSERT INTO notes(id, class, flags, oid_file, oid_note, oid_seq, added, modified)"
               " VALUES(?7, ?1, ?2, ?3, ?4, ?5, ?6, ?6)",
               &s, "store note");
  if (st != NOERROR) return st;
  std::int64_t file = 0;
  std::int64_t unique = 0;
  // The identity's halves go into integer columns byte for byte; LoadNote copies them back the
  // same way, so both sides must keep the same layout.
  std::memcpy(&file, note.oid.file, sizeof file);
  std::memcpy(&unique, note.oid.note, sizeof unique);
  stored->sequence = note.oid.sequence + 1;
  s.Int(1, note.note_class);
  s.Int(2, note.flags);
  s.Int(3, file);
  s.Int(4, unique);
  s.Int(5, stored->sequence);
  s.Int(6, PackTime(now));
  s.Int(7, id);
  st = StepDone(db.conn, s, "store note");
  if (st != NOERROR) return st;
  stored->id = static_cast<QDBNoteId>(id);
  stored->added = now;
  return NOERROR;
}

// Fails with ERR_NOTE_CONFLICT when the file's sequence has moved since the note was opened,
// unless force is set. Opened at 7 with the file now at 8, a plain store fails, while a forced one
// writes 9.
QSTATUS update_note(Database& db, const Note& note, bool force, const TIMEDATE& now,
                   StoredNote* stored) {
  Stmt q;
  QSTATUS st =
      Prepare(db.conn, "SELECT oid_seq, deleted, added FROM notes WHERE id = ?1", &q, "store note");
  if (st != NOERROR) return st;
  q.Int(1, note.id);
  int rc = q.Step();
  if (rc == SQLITE_DONE) return ERR_INVALID_NOTE;
  if (rc != SQLITE_ROW) return SqlStatus(db.conn, rc, "store note");
  if (q.ColInt(1) != 0) return ERR_DELETED_NOTE;
  auto current = static_cast<u32>(q.ColInt(0));
  if (!force && current != note.opened_seq) {
    return Fail(ERR_NOTE_CONFLICT, "store note",
                db.path + ": note " + std::to_string(note.id) +
                    " was stored by another handle since it was opened");
  }
  stored->id = note.id;
  // Counted from the file's sequence, not the note's, so that a forced store still moves it
  // forward.
  stored->sequence = current + 1;
  stored->added = UnpackTime(q.ColInt(2));

  Stmt u;
  // The added column is not set: the time the note first went in stays, and was read above for
  // ApplyStored.
  st =
      Prepare(db.conn,
              "UPDATE notes SET class = ?2, flags = ?3, oid_file = ?4, oid_note = ?5, oid_seq = ?6,"
              " modified = ?7 WHERE id = ?1",
              &u, "store note");
  if (st != NOERROR) return st;
  std::int64_t file = 0;
  std::int64_t unique = 0;
  std::memcpy(&file, note.oid.file, sizeof file);
  std::memcpy(&unique, note.oid.note, sizeof unique);
  u.Int(1, note.id);
  u.Int(2, note.note_class);
  u.Int(3, note.flags);
  u.Int(4, file);
  u.Int(5, unique);
  u.Int(6, stored->sequence);
  u.Int(7, PackTime(now));
  return StepDone(db.conn, u, "store note");
}

QSTATUS delete_where_note(Database& db, const char* sql, QDBNoteId id) {
  Stmt s;
  QSTATUS st = Prepare(db.conn, sql, &s, "delete note");
  if (st != NOERROR) return st;
  s.Int(1, id);
  return StepDone(db.conn, s, "delete note");
}

// Apart from delete_where_note because a keyed range needs two parameters bound.
QSTATUS delete_items(Database& db, QDBNoteId id) {
  Stmt s;
  QSTATUS st = Prepare(db.conn,
                       db.keyed_items ? "DELETE FROM items WHERE key BETWEEN ?1 AND ?2"
                                      : "DELETE FROM items WHERE note_id = ?1",
                       &s, "delete note");
  if (st != NOERROR) return st;
  BindNoteItems(db, s, 1, id);
  return StepDone(db.conn, s, "delete note");
}

}  // namespace

// On failure *stored may be partly filled and rows may already be written, so the caller has to
// drop both by failing its transaction.
QSTATUS WriteNote(Database& db, Database& object_db, const Note& note, bool force,
                 StoredNote* stored) {
  TIMEDATE now;
  // Any class other than QDB_CLASS_DOCUMENT counts as a design change here. The time it returns is
  // the one the note's row gets.
  QSTATUS st = BumpModified(db.conn, note.note_class != QDB_CLASS_DOCUMENT, &now);
  if (st != NOERROR) return st;
  stored->modified = now;
  st =
      note.id == 0 ? insert_note(db, note, now, stored) : update_note(db, note, force, now, stored);
  // Must come before ClaimObjects, which looks up the owner of each object the items refer to and
  // fails with ERR_OBJECT_NOT_FOUND if its row is not there yet.
  if (st == NOERROR) st = InsertPendingObjects(db, note, stored->id);
  if (st == NOERROR) st = ClaimObjects(db, object_db, note, stored->id, &stored->patched);
  if (st == NOERROR) {
    st = note.id == 0 ? insert_items(db, stored->id, note, stored->patched)
                      : update_items(db, stored->id, note, stored->patched);
  }
  if (st == NOERROR && note.note_class == QDB_CLASS_ICON) {
    QDBNoteId icon = 0;
    st = SpecialNoteOf(db.conn, QDB_CLASS_ICON, &icon);
    // Only the first icon note is registered: when one is found already, st is NOERROR and the
    // registration stays as it is.
    if (st == ERR_NO_SPECIAL_NOTE) st = SetSpecialNote(db.conn, QDB_CLASS_ICON, stored->id);
  }
  return st;
}

// For use once the transaction has committed. It moves the patched values out of stored, which is
// spent afterwards.
void ApplyStored(Note& note, Database& db, const DbRef& dbref, StoredNote& stored) {
  PendingFilesKeep(note);
  note.pending.clear();  // in the file now
  // The items now name the objects this note owns, so storing it again finds them in place and
  // copies nothing.
  for (PatchedValue& p : stored.patched) note.items[p.index].value = std::move(p.value);
  note.id = stored.id;
  note.oid.sequence = stored.sequence;
  note.oid.sequence_time = stored.modified;
  // Without this the next store through the same handle would conflict with its own previous one.
  note.opened_seq = stored.sequence;
  note.modified = stored.modified;
  note.added = stored.added;
  // The items now hold object ids of db. Left at the old database, the next store would look those
  // ids up in the wrong file.
  if (!SameFile(*note.object_db, db)) note.object_db = dbref;
}

// Erasing a note that is already a stub gives ERR_DELETED_NOTE, and an id with no row
// ERR_INVALID_NOTE.
QSTATUS EraseNote(Database& db, QDBNoteId id, bool stub) {
  Stmt q;
  QSTATUS st = Prepare(db.conn, "SELECT deleted, class FROM notes WHERE id = ?1", &q, "delete note");
  if (st != NOERROR) return st;
  q.Int(1, id);
  int rc = q.Step();
  if (rc == SQLITE_DONE) return ERR_INVALID_NOTE;
  if (rc != SQLITE_ROW) return SqlStatus(db.conn, rc, "delete note");
  if (q.ColInt(0) != 0) return ERR_DELETED_NOTE;
  bool design = q.ColInt(1) != QDB_CLASS_DOCUMENT;
  TIMEDATE now;
  st = BumpModified(db.conn, design, &now);
  if (st == NOERROR) st = delete_items(db, id);
  // Done while the object rows still exist, because the tags that tell their files apart are kept
  // in those rows.
  if (st == NOERROR) st = ObjectFilesDoomOwned(db, id, "delete note");
  if (st == NOERROR) st = delete_where_note(db, "DELETE FROM objects WHERE owner = ?1", id);
  // Otherwise a special id would still lead to the erased note, and WriteNote would not register
  // another icon note in its place.
  if (st == NOERROR) st = delete_where_note(db, "DELETE FROM special WHERE note_id = ?1", id);
  if (st != NOERROR) return st;
  // Without a stub nothing tells that the note existed: opening it later gives ERR_INVALID_NOTE,
  // not ERR_DELETED_NOTE.
  if (!stub) return delete_where_note(db, "DELETE FROM notes WHERE id = ?1", id);
  Stmt u;
  // The stub keeps the note's identity and takes the next sequence and the new time, so the
  // deletion shows as a later change of the same note.
  st = Prepare(db.conn,
               "UPDATE notes SET deleted = 1, oid_seq = oid_seq + 1, modified = ?2 WHERE id = ?1",
               &u, "delete note");
  if (st != NOERROR) return st;
  u.Int(1, id);
  u.Int(2, PackTime(now));
  return StepDone(db.conn, u, "delete note");
}

}  // namespace qdb
