// Objects of a stored note: each belongs to one note, so that deleting a note (or a copy of
// it) never frees what another note still refers to.
#include <cstring>
#include <map>
#include <set>

#include "platform/db/db_internal.h"
#include "platform/db/object_file.h"

namespace qdb {

u32 ObjectIdOfValue(const std::vector<u8>& value) {
  QDBFileRecord rec;
  if (QDBFileObjectDecode(value.data(), static_cast<u32>(value.size()), &rec, nullptr, nullptr) !=
      NOERROR) {
    return 0;
  }
  return rec.object_type == QDB_FILE_RECORD_FILE ? rec.object_id : 0;
}

std::vector<u8> ValueWithObjectId(const std::vector<u8>& value, u32 id) {
  std::vector<u8> out(value);
  std::memcpy(out.data() + 2 + offsetof(QDBFileRecord, object_id), &id, sizeof id);
  return out;
}

QSTATUS CopyObject(Database& src, u32 src_id, Database& dst, QDBNoteId owner, u32* retid) {
  Stmt read;
  QSTATUS st =
      Prepare(src.conn, "SELECT class, privileges, size, created, data FROM objects WHERE id = ?1",
              &read, "copy object");
  if (st != NOERROR) return st;
  read.Int(1, src_id);
  int rc = read.Step();
  if (rc == SQLITE_DONE) {
    return Fail(ERR_OBJECT_NOT_FOUND, "copy object",
                src.path + ": object " + std::to_string(src_id));
  }
  if (rc != SQLITE_ROW) return SqlStatus(src.conn, rc, "copy object");
  std::int64_t id = 0;
  st = NextId(dst.conn, "next_object_id", &id);
  if (st != NOERROR) return st;
  const std::uint64_t src_tag = ObjectTagOf(read.ColBlob(4), read.ColBytes(4), read.ColInt(2));
  if (src_tag != 0 && dst.objects_inside) {
    // A file object copied into a database carried whole: its bytes go into the row.
    std::vector<u8> bytes(static_cast<std::size_t>(read.ColInt(2)));
    st = ObjectFileRead(src, src_id, src_tag, 0, bytes.data(), bytes.size(), "copy object");
    if (st != NOERROR) return st;
    st = InsertObjectRow(dst.conn,
                         {id, static_cast<std::int64_t>(owner), read.ColInt(0), read.ColInt(1),
                          static_cast<std::int64_t>(bytes.size()), read.ColInt(3), bytes.data()},
                         "copy object");
    if (st == NOERROR) *retid = static_cast<u32>(id);
    return st;
  }
  if (src_tag != 0) {
    // A file object: a file of its own in dst, on the disk before dst's row names it.
    std::uint64_t tag = 0;
    st = ObjectFileCopy(src, src_id, src_tag, static_cast<std::uint64_t>(read.ColInt(2)), dst,
                        static_cast<u32>(id), &tag, "copy object");
    if (st != NOERROR) return st;
    st = InsertObjectRow(dst.conn,
                         {id, static_cast<std::int64_t>(owner), read.ColInt(0), read.ColInt(1),
                          read.ColInt(2), read.ColInt(3), nullptr, tag},
                         "copy object");
    if (st == NOERROR) *retid = static_cast<u32>(id);
    return st;
  }
  // The copy's size is the length of the bytes it holds (an empty blob reads as null: zeros
  // of length 0 are the same).
  st = InsertObjectRow(dst.conn,
                       {id, static_cast<std::int64_t>(owner), read.ColInt(0), read.ColInt(1),
                        static_cast<std::int64_t>(read.ColBytes(4)), read.ColInt(3),
                        read.ColBlob(4)},
                       "copy object");
  if (st == NOERROR) *retid = static_cast<u32>(id);
  return st;
}

namespace {

// Owner of an object of db (-1 when there is no such object) and the tag of its file.
QSTATUS owner_of(Database& db, u32 id, std::int64_t* owner, std::uint64_t* tag) {
  ObjectInfo info;
  bool found = false;
  QSTATUS st = ObjectInfoOf(db.conn, id, &info, &found, "store note");
  *owner = found ? info.owner : -1;
  *tag = info.tag;
  return st;
}

QSTATUS duplicate_in_place(Database& db, u32 id, std::uint64_t tag, QDBNoteId owner,
                           u32* retid) {
  std::int64_t copy = 0;
  QSTATUS st = NextId(db.conn, "next_object_id", &copy);
  if (st != NOERROR) return st;
  // A file object's copy has a file of its own: each file goes with its one row.
  std::uint64_t copy_tag = 0;
  if (tag != 0) {
    ObjectInfo info;
    bool found = false;
    st = ObjectInfoOf(db.conn, id, &info, &found, "store note");
    if (st == NOERROR) {
      st = ObjectFileCopy(db, id, tag, static_cast<std::uint64_t>(info.size), db,
                          static_cast<u32>(copy), &copy_tag, "store note");
    }
    if (st != NOERROR) return st;
  }
  Stmt s;
  st = Prepare(db.conn,
               "INSERT INTO objects(id, owner, class, privileges, size, created, data)"
               " SELECT ?3, ?1, class, privileges, size, created, coalesce(?4, data)"
               " FROM objects WHERE id = ?2",
               &s, "store note");
  if (st != NOERROR) return st;
  s.Int(1, owner);
  s.Int(2, id);
  s.Int(3, copy);
  if (copy_tag != 0) s.Blob(4, &copy_tag, sizeof copy_tag);
  st = StepDone(db.conn, s, "store note");
  if (st == NOERROR) *retid = static_cast<u32>(copy);
  return st;
}

QSTATUS claim(Database& db, u32 id, QDBNoteId owner) {
  Stmt s;
  QSTATUS st = Prepare(db.conn, "UPDATE objects SET owner = ?1 WHERE id = ?2", &s, "store note");
  if (st != NOERROR) return st;
  s.Int(1, owner);
  s.Int(2, id);
  return StepDone(db.conn, s, "store note");
}

// The object the note's item should refer to in db, copied or claimed as needed.
QSTATUS own_object(Database& db, Database& object_db, u32 id, QDBNoteId owner, u32* result) {
  if (!SameFile(db, object_db)) return CopyObject(object_db, id, db, owner, result);
  std::int64_t current = 0;
  std::uint64_t tag = 0;
  QSTATUS st = owner_of(db, id, &current, &tag);
  if (st != NOERROR) return st;
  *result = id;
  if (current < 0) {
    return Fail(ERR_OBJECT_NOT_FOUND, "store note",
                db.path + ": item refers to missing object " + std::to_string(id));
  }
  if (current == 0) return claim(db, id, owner);
  if (current == owner) return NOERROR;
  return duplicate_in_place(db, id, tag, owner, result);
}

QSTATUS free_unreferenced(Database& db, QDBNoteId owner, const std::set<u32>& keep) {
  std::vector<std::pair<u32, std::uint64_t>> drop;
  {
    Stmt s;
    QSTATUS st = Prepare(db.conn,
                         "SELECT id, size, CASE WHEN length(data) != size THEN data END"
                         " FROM objects WHERE owner = ?1",
                         &s, "store note");
    if (st != NOERROR) return st;
    s.Int(1, owner);
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
      auto id = static_cast<u32>(s.ColInt(0));
      if (keep.count(id) == 0) {
        drop.emplace_back(id, s.ColNull(2) ? 0 : ObjectTagOf(s.ColBlob(2), s.ColBytes(2),
                                                             s.ColInt(1)));
      }
    }
    if (rc != SQLITE_DONE) return SqlStatus(db.conn, rc, "store note");
  }
  for (const auto& [id, tag] : drop) {
    Stmt del;
    QSTATUS st = Prepare(db.conn, "DELETE FROM objects WHERE id = ?1", &del, "store note");
    if (st != NOERROR) return st;
    del.Int(1, id);
    st = StepDone(db.conn, del, "store note");
    if (st != NOERROR) return st;
    if (tag != 0) ObjectFileDoom(db, id, tag);
  }
  return NOERROR;
}

}  // namespace

QSTATUS InsertPendingObjects(Database& db, const Note& note, QDBNoteId owner) {
  if (note.pending.empty()) return NOERROR;
  std::set<u32> referred;
  for (const Item& item : note.items) {
    if (item.type() == QDB_TYPE_OBJECT) referred.insert(ObjectIdOfValue(item.value));
  }
  TIMEDATE now;
  TimeNow(&now);
  for (const PendingObject& o : note.pending) {
    // Written with its owner at once: claiming it afterwards would rewrite the whole row,
    // the object's bytes with it.
    const std::int64_t row_owner = referred.count(o.id) != 0 ? owner : 0;
    // A file object's file is on the disk already (written when it was made).
    const std::int64_t size = o.tag != 0 ? o.size : static_cast<std::int64_t>(o.bytes.size());
    QSTATUS st = InsertObjectRow(db.conn,
                                {o.id, row_owner, o.object_class, o.privileges, size,
                                 PackTime(now), o.bytes.data(), o.tag},
                                "store note");
    if (st != NOERROR) return st;
  }
  return NOERROR;
}

QSTATUS ClaimObjects(Database& db, Database& object_db, const Note& note, QDBNoteId id,
                    std::vector<PatchedValue>* patched) {
  std::map<u32, u32> moved;  // one object referred to twice is moved once
  std::set<u32> keep;
  for (std::size_t i = 0; i < note.items.size(); ++i) {
    const Item& item = note.items[i];
    if (item.type() != QDB_TYPE_OBJECT) continue;
    u32 from = ObjectIdOfValue(item.value);
    if (from == 0) continue;
    u32 to = 0;
    auto it = moved.find(from);
    if (it != moved.end()) {
      to = it->second;
    } else {
      QSTATUS st = own_object(db, object_db, from, id, &to);
      if (st != NOERROR) return st;
      moved.emplace(from, to);
    }
    keep.insert(to);
    if (to != from) patched->push_back(PatchedValue{i, ValueWithObjectId(item.value, to)});
  }
  return free_unreferenced(db, id, keep);
}

}  // namespace qdb
