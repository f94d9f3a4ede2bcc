// Meta values of a database: the modified times and the originator-id counter.
#include <cstring>

#include "platform/db/db_internal.h"

namespace qdb {

namespace {

// An update in place: a replace would delete and insert the row, rewriting its key's index
// entry too on every counter step.
constexpr const char* kMetaUpsert =
    "INSERT INTO meta(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value = ?2";

}  // namespace

QSTATUS MetaGetInt(Conn& conn, const char* key, std::int64_t* value) {
  Stmt s;
  QSTATUS st = Prepare(conn, "SELECT value FROM meta WHERE key = ?1", &s, "meta");
  if (st != NOERROR) return st;
  s.Text(1, key);
  int rc = s.Step();
  if (rc == SQLITE_ROW) {
    *value = s.ColInt(0);
    return NOERROR;
  }
  if (rc == SQLITE_DONE) return Fail(ERR_DB_FORMAT, "meta", conn.path + ": no meta value " + key);
  return SqlStatus(conn, rc, "meta");
}

QSTATUS MetaSetInt(Conn& conn, const char* key, std::int64_t value) {
  Stmt s;
  QSTATUS st = Prepare(conn, kMetaUpsert, &s, "meta");
  if (st != NOERROR) return st;
  s.Text(1, key);
  s.Int(2, value);
  return StepDone(conn, s, "meta");
}

namespace {

// A value that every database has (a counter, the modified time): updated where it is, without
// the upsert's attempt to insert first.
QSTATUS meta_update_int(Conn& conn, const char* key, std::int64_t value) {
  Stmt s;
  QSTATUS st = Prepare(conn, "UPDATE meta SET value = ?2 WHERE key = ?1", &s, "meta");
  if (st != NOERROR) return st;
  s.Text(1, key);
  s.Int(2, value);
  st = StepDone(conn, s, "meta");
  if (st == NOERROR && sqlite3_changes(conn.db) == 0) {
    return Fail(ERR_DB_FORMAT, "meta", conn.path + ": no meta value " + key);
  }
  return st;
}

}  // namespace

QSTATUS MetaGetBlob(Conn& conn, const char* key, std::string* value) {
  Stmt s;
  QSTATUS st = Prepare(conn, "SELECT value FROM meta WHERE key = ?1", &s, "meta");
  if (st != NOERROR) return st;
  s.Text(1, key);
  int rc = s.Step();
  if (rc == SQLITE_ROW) {
    const auto* p = static_cast<const char*>(s.ColBlob(0));
    value->assign(p == nullptr ? "" : p, p == nullptr ? 0 : s.ColBytes(0));
    return NOERROR;
  }
  value->clear();
  return rc == SQLITE_DONE ? NOERROR : SqlStatus(conn, rc, "meta");
}

QSTATUS MetaSetBlob(Conn& conn, const char* key, std::string_view value) {
  Stmt s;
  QSTATUS st = Prepare(conn, kMetaUpsert, &s, "meta");
  if (st != NOERROR) return st;
  s.Text(1, key);
  s.Blob(2, value.data(), value.size());
  return StepDone(conn, s, "meta");
}

QSTATUS NextId(Conn& conn, const char* counter, std::int64_t* id) {
  QSTATUS st = MetaGetInt(conn, counter, id);
  return st != NOERROR ? st : meta_update_int(conn, counter, *id + 1);
}

QSTATUS BumpModified(Conn& conn, bool design, TIMEDATE* rettime) {
  std::int64_t last = 0;
  QSTATUS st = MetaGetInt(conn, "modified", &last);
  if (st != NOERROR) return st;
  // Inside the write lock: later than every earlier value of any process, even when the
  // clock stands still or goes back.
  TIMEDATE now;
  TimeNow(&now);
  TIMEDATE prev = UnpackTime(last);
  if (TimeCompare(&now, &prev) <= 0) {
    now = prev;
    TimeDateIncrement(&now, 1);
  }
  st = meta_update_int(conn, "modified", PackTime(now));
  if (st == NOERROR && design) st = MetaSetInt(conn, "design_modified", PackTime(now));
  if (st == NOERROR && rettime != nullptr) *rettime = now;
  return st;
}

QSTATUS NextOid(Database& db, QDBNoteIdentity* oid, bool in_txn) {
  std::uint64_t n = 0;
  if (in_txn) {
    // One id straight from the counter: a rollback takes it back together with its use.
    std::int64_t next = 0;
    QSTATUS st = MetaGetInt(db.conn, "oid_next", &next);
    if (st == NOERROR) st = MetaSetInt(db.conn, "oid_next", next + 1);
    if (st != NOERROR) return st;
    n = static_cast<std::uint64_t>(next);
  } else {
    if (db.oid_next == db.oid_end) {
      std::int64_t start = 0;
      QSTATUS st = WriteTxn(db.conn, "oid", [&] {
        QSTATUS s = MetaGetInt(db.conn, "oid_next", &start);
        return s != NOERROR
                   ? s
                   : MetaSetInt(db.conn, "oid_next", start + static_cast<std::int64_t>(kOidBatch));
      });
      if (st != NOERROR) return st;
      db.oid_next = static_cast<std::uint64_t>(start);
      db.oid_end = db.oid_next + kOidBatch;
    }
    n = db.oid_next++;
  }
  *oid = QDBNoteIdentity{};
  std::memcpy(oid->file, &db.replica, sizeof oid->file);
  oid->note[0] = static_cast<u32>(n & 0xFFFFFFFF);
  oid->note[1] = static_cast<u32>(n >> 32);
  return NOERROR;
}

QSTATUS ReserveObjectId(Database& db, u32* id) {
  constexpr std::int64_t kObjectBatch = 64;
  if (db.object_next == db.object_end) {
    std::int64_t start = 0;
    // Ids taken and never used are only gaps: object ids need not be dense.
    QSTATUS st = RelaxedWriteTxn(db.conn, "reserve objects", [&] {
      QSTATUS s = MetaGetInt(db.conn, "next_object_id", &start);
      return s != NOERROR ? s : MetaSetInt(db.conn, "next_object_id", start + kObjectBatch);
    });
    if (st != NOERROR) return st;
    db.object_next = start;
    db.object_end = start + kObjectBatch;
  }
  *id = static_cast<u32>(db.object_next++);
  return NOERROR;
}

}  // namespace qdb
