// Reading a stored note with its items.
#include <cstring>

#include "platform/db/db_internal.h"

namespace qdb {

// Loads a stored note whole: its row in notes gives the header fields, then its rows in items are
// read in stored order. Keyed tables find a note's items by a key range from ItemKey(id, 0) to
// ItemKey(id, kItemSeqMax), which takes two parameters; the others match the note id in one. The
// SQL bound here must therefore be chosen by the same db.keyed_items.
void BindNoteItems(const Database& db, Stmt& s, int first, QDBNoteId id) {
  if (!db.keyed_items) {
    s.Int(first, id);
    return;
  }
  s.Int(first, ItemKey(id, 0));
  s.Int(first + 1, ItemKey(id, kItemSeqMax));
}

QSTATUS LoadNote(Database& db, QDBNoteId id, Note* note) {
  Stmt s;
  QSTATUS st = Prepare(db.conn,
                      "SELECT class, flags, oid_file, oid_note, oid_seq, added, modified, deleted"
                      " FROM notes WHERE id = ?1",
                      &s, "open note");
  if (st != NOERROR) return st;
  s.Int(1, id);
  int rc = s.Step();
  if (rc == SQLITE_DONE) return ERR_INVALID_NOTE;
  if (rc != SQLITE_ROW) return SqlStatus(db.conn, rc, "open note");
  // A deleted note can leave its row behind as a stub, so this is told apart from a missing row,
  // before *note is touched.
  if (s.ColInt(7) != 0) return ERR_DELETED_NOTE;
  note->id = id;
  note->note_class = static_cast<u16>(s.ColInt(0));
  note->flags = static_cast<u16>(s.ColInt(1));
  std::int64_t file = s.ColInt(2);
  std::int64_t unique = s.ColInt(3);
  note->oid = QDBNoteIdentity{};
  std::memcpy(note->oid.file, &file, sizeof note->oid.file);
  std::memcpy(note->oid.note, &unique, sizeof note->oid.note);
  note->oid.sequence = static_cast<u32>(s.ColInt(4));
  note->added = UnpackTime(s.ColInt(5));
  note->modified = UnpackTime(s.ColInt(6));
  note->oid.sequence_time = note->modified;
  // update_note compares this with the file's oid_seq to notice a store made since this load.
  note->opened_seq = note->oid.sequence;

  Stmt items;
  st = Prepare(db.conn,
               db.keyed_items
                   ? "SELECT name, flags, type, value FROM items WHERE key BETWEEN ?1 AND ?2"
                     " ORDER BY key"
                   : "SELECT name, flags, type, value FROM items WHERE note_id = ?1 ORDER BY seq",
               &items, "open note");
  if (st != NOERROR) return st;
  BindNoteItems(db, items, 1, id);
  note->items.clear();
  note->next_serial = 1;
  while ((rc = items.Step()) == SQLITE_ROW) {
    Item item;
    item.serial = note->next_serial++;
    item.name = std::string(items.ColText(0));
    item.flags = static_cast<u16>(items.ColInt(1));
    auto type = static_cast<u16>(items.ColInt(2));
    std::size_t n = items.ColBytes(3);
    // In memory a value starts with its type in two bytes, low byte first: type 0x0102 with 3 data
    // bytes gives 02 01 and then the data, 5 bytes in all.
    item.value.resize(2 + n);
    item.value[0] = static_cast<u8>(type & 0xFF);
    item.value[1] = static_cast<u8>(type >> 8);
    if (n > 0) std::memcpy(item.value.data() + 2, items.ColBlob(3), n);
    note->items.push_back(std::move(item));
  }
  return rc == SQLITE_DONE ? NOERROR : SqlStatus(db.conn, rc, "open note");
}

}  // namespace qdb
