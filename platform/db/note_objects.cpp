// Objects of a stored note: each belongs to one note, so that deleting a note (or a copy of
// it) never frees what another note still refers to.
#include <cstring>
#include <map>
#include <set>

#include "platform/db/db_internal.h"

namespace qdb {

DWORD ObjectIdOfValue(const std::vector<BYTE>& value) {
  FILEOBJECT rec;
  if (QDBFileObjectDecode(value.data(), static_cast<DWORD>(value.size()), &rec, nullptr, nullptr) !=
      NOERROR) {
    return 0;
  }
  return rec.ObjectType == FILEOBJECT_TYPE_FILE ? rec.ObjectId : 0;
}

std::vector<BYTE> ValueWithObjectId(const std::vector<BYTE>& value, DWORD id) {
  std::vector<BYTE> out(value);
  std::memcpy(out.data() + 2 + offsetof(FILEOBJECT, ObjectId), &id, sizeof id);
  return out;
}

STATUS CopyObject(Database& src, DWORD src_id, Database& dst, NOTEID owner, DWORD* retid) {
  Stmt read;
  STATUS st =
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
  // The copy's size is the length of the bytes it holds (an empty blob reads as null: zeros
  // of length 0 are the same).
  st = InsertObjectRow(dst.conn,
                       {id, static_cast<std::int64_t>(owner), read.ColInt(0), read.ColInt(1),
                        static_cast<std::int64_t>(read.ColBytes(4)), read.ColInt(3),
                        read.ColBlob(4)},
                       "copy object");
  if (st == NOERROR) *retid = static_cast<DWORD>(id);
  return st;
}

namespace {

// Owner of an object of db: -1 when there is no such object.
STATUS owner_of(Database& db, DWORD id, std::int64_t* owner) {
  Stmt s;
  STATUS st = Prepare(db.conn, "SELECT owner FROM objects WHERE id = ?1", &s, "store note");
  if (st != NOERROR) return st;
  s.Int(1, id);
  int rc = s.Step();
  if (rc == SQLITE_ROW) {
    *owner = s.ColInt(0);
    return NOERROR;
  }
  *owner = -1;
  return rc == SQLITE_DONE ? NOERROR : SqlStatus(db.conn, rc, "store note");
}

STATUS duplicate_in_place(Database& db, DWORD id, NOTEID owner, DWORD* retid) {
  std::int64_t copy = 0;
  STATUS st = NextId(db.conn, "next_object_id", &copy);
  if (st != NOERROR) return st;
  Stmt s;
  st = Prepare(db.conn,
               "INSERT INTO objects(id, owner, class, privileges, size, created, data)"
               " SELECT ?3, ?1, class, privileges, size, created, data FROM objects WHERE id = ?2",
               &s, "store note");
  if (st != NOERROR) return st;
  s.Int(1, owner);
  s.Int(2, id);
  s.Int(3, copy);
  st = StepDone(db.conn, s, "store note");
  if (st == NOERROR) *retid = static_cast<DWORD>(copy);
  return st;
}

STATUS claim(Database& db, DWORD id, NOTEID owner) {
  Stmt s;
  STATUS st = Prepare(db.conn, "UPDATE objects SET owner = ?1 WHERE id = ?2", &s, "store note");
  if (st != NOERROR) return st;
  s.Int(1, owner);
  s.Int(2, id);
  return StepDone(db.conn, s, "store note");
}

// The object the note's item should refer to in db, copied or claimed as needed.
STATUS own_object(Database& db, Database& object_db, DWORD id, NOTEID owner, DWORD* result) {
  if (!SameFile(db, object_db)) return CopyObject(object_db, id, db, owner, result);
  std::int64_t current = 0;
  STATUS st = owner_of(db, id, &current);
  if (st != NOERROR) return st;
  *result = id;
  if (current < 0) {
    return Fail(ERR_OBJECT_NOT_FOUND, "store note",
                db.path + ": item refers to missing object " + std::to_string(id));
  }
  if (current == 0) return claim(db, id, owner);
  if (current == owner) return NOERROR;
  return duplicate_in_place(db, id, owner, result);
}

STATUS free_unreferenced(Database& db, NOTEID owner, const std::set<DWORD>& keep) {
  std::vector<DWORD> drop;
  {
    Stmt s;
    STATUS st = Prepare(db.conn, "SELECT id FROM objects WHERE owner = ?1", &s, "store note");
    if (st != NOERROR) return st;
    s.Int(1, owner);
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
      auto id = static_cast<DWORD>(s.ColInt(0));
      if (keep.count(id) == 0) drop.push_back(id);
    }
    if (rc != SQLITE_DONE) return SqlStatus(db.conn, rc, "store note");
  }
  for (DWORD id : drop) {
    Stmt del;
    STATUS st = Prepare(db.conn, "DELETE FROM objects WHERE id = ?1", &del, "store note");
    if (st != NOERROR) return st;
    del.Int(1, id);
    st = StepDone(db.conn, del, "store note");
    if (st != NOERROR) return st;
  }
  return NOERROR;
}

}  // namespace

STATUS InsertPendingObjects(Database& db, const Note& note, NOTEID owner) {
  if (note.pending.empty()) return NOERROR;
  std::set<DWORD> referred;
  for (const Item& item : note.items) {
    if (item.type() == TYPE_OBJECT) referred.insert(ObjectIdOfValue(item.value));
  }
  TIMEDATE now;
  OSCurrentTIMEDATE(&now);
  for (const PendingObject& o : note.pending) {
    // Written with its owner at once: claiming it afterwards would rewrite the whole row,
    // the object's bytes with it.
    const std::int64_t row_owner = referred.count(o.id) != 0 ? owner : 0;
    STATUS st = InsertObjectRow(db.conn,
                                {o.id, row_owner, o.object_class, o.privileges,
                                 static_cast<std::int64_t>(o.bytes.size()), PackTime(now),
                                 o.bytes.data()},
                                "store note");
    if (st != NOERROR) return st;
  }
  return NOERROR;
}

STATUS ClaimObjects(Database& db, Database& object_db, const Note& note, NOTEID id,
                    std::vector<PatchedValue>* patched) {
  std::map<DWORD, DWORD> moved;  // one object referred to twice is moved once
  std::set<DWORD> keep;
  for (std::size_t i = 0; i < note.items.size(); ++i) {
    const Item& item = note.items[i];
    if (item.type() != TYPE_OBJECT) continue;
    DWORD from = ObjectIdOfValue(item.value);
    if (from == 0) continue;
    DWORD to = 0;
    auto it = moved.find(from);
    if (it != moved.end()) {
      to = it->second;
    } else {
      STATUS st = own_object(db, object_db, from, id, &to);
      if (st != NOERROR) return st;
      moved.emplace(from, to);
    }
    keep.insert(to);
    if (to != from) patched->push_back(PatchedValue{i, ValueWithObjectId(item.value, to)});
  }
  return free_unreferenced(db, id, keep);
}

}  // namespace qdb
