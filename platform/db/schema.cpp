#include "platform/db/schema.h"

#include <sys/random.h>

#include <cstring>

#include "platform/db/db_internal.h"

namespace qdb {

namespace {

const char* const kTables[] = {
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value ANY) STRICT",
    // Note and object ids come from counters in meta (next_note_id, next_object_id), so that
    // no id is given twice, even after deletion and VACUUM.
    "CREATE TABLE notes(id INTEGER PRIMARY KEY, class INTEGER NOT NULL,"
    " flags INTEGER NOT NULL, oid_file INTEGER NOT NULL, oid_note INTEGER NOT NULL,"
    " oid_seq INTEGER NOT NULL, added INTEGER NOT NULL, modified INTEGER NOT NULL,"
    " deleted INTEGER NOT NULL DEFAULT 0) STRICT",
    "CREATE INDEX notes_stubs ON notes(modified) WHERE deleted = 1",
    // The key is ItemKey(note id, seq): the rowid itself, so a row is one entry of one
    // b-tree. Keyed by (note_id, seq) as files of format 1 are, every row was an entry of the
    // table and one of its primary-key index, two inserts and two page paths per row.
    "CREATE TABLE items(key INTEGER PRIMARY KEY, name TEXT NOT NULL,"
    " name_lower TEXT NOT NULL, type INTEGER NOT NULL, flags INTEGER NOT NULL,"
    " value BLOB NOT NULL) STRICT",
    // No index by item name: searches and views walk the notes and read each one's items by
    // their keys, so such an index was only written (a leaf page of it for every summary
    // item of every store). Files made before keep theirs; SQLite maintains it.
    "CREATE TABLE objects(id INTEGER PRIMARY KEY, owner INTEGER NOT NULL,"
    " class INTEGER NOT NULL, privileges INTEGER NOT NULL, size INTEGER NOT NULL,"
    " created INTEGER NOT NULL, data BLOB NOT NULL) STRICT",
    "CREATE INDEX objects_by_owner ON objects(owner)",
    "CREATE TABLE acl(pos INTEGER PRIMARY KEY, name TEXT NOT NULL, name_lower TEXT NOT NULL"
    " UNIQUE, level INTEGER NOT NULL, flags INTEGER NOT NULL) STRICT",
    "CREATE TABLE special(class INTEGER PRIMARY KEY, note_id INTEGER NOT NULL) STRICT",
};

std::uint64_t random64() {
  std::uint64_t v = 0;
  while (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
  }
  return v;
}

}  // namespace

QSTATUS CreateSchema(Conn& conn, u16 dbclass) {
  for (const char* sql : kTables) {
    int rc = sqlite3_exec(conn.db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return SqlStatus(conn, rc, "create");
  }
  TIMEDATE now;
  TimeNow(&now);
  // Originator ids start at a random point, so that a database made again under the same
  // name does not hand out the ids (and so the message ids) of its predecessor.
  std::int64_t oid_start = static_cast<std::int64_t>(random64() >> 2) + 1;
  std::int64_t replica = static_cast<std::int64_t>(random64() >> 1);
  struct {
    const char* key;
    std::int64_t value;
  } ints[] = {{"format", kFormatVersion},
              {"build", QDB_BUILD_NUMBER},
              {"class", dbclass},
              {"replica", replica},
              {"created", PackTime(now)},
              {"modified", PackTime(now)},
              {"design_modified", PackTime(now)},
              {"oid_next", oid_start},
              {"next_note_id", 1},
              {"next_object_id", 1}};
  for (const auto& v : ints) {
    QSTATUS st = MetaSetInt(conn, v.key, v.value);
    if (st != NOERROR) return st;
  }
  QDBReplication repl{};
  std::memcpy(repl.id, &replica, sizeof repl.id);
  QSTATUS st = MetaSetBlob(conn, "replinfo",
                          std::string_view(reinterpret_cast<const char*>(&repl), sizeof repl));
  return st != NOERROR ? st : MetaSetBlob(conn, "info", "");
}

QSTATUS CheckSchema(Conn& conn, std::int64_t* retformat) {
  sqlite3_stmt* s = nullptr;
  int rc =
      sqlite3_prepare_v2(conn.db, "SELECT value FROM meta WHERE key = 'format'", -1, &s, nullptr);
  std::int64_t format = 0;
  bool found = false;
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      found = true;
      format = sqlite3_column_int64(s, 0);
      rc = SQLITE_DONE;
    }
  }
  sqlite3_finalize(s);
  if (rc != SQLITE_OK && rc != SQLITE_DONE) {
    if ((rc & 0xFF) == SQLITE_ERROR) {  // no meta table: an SQLite file of something else
      return Fail(ERR_DB_FORMAT, "open", conn.path + ": not a note database");
    }
    return SqlStatus(conn, rc, "open");
  }
  if (!found || format < 1 || format > kFormatVersion) {
    return Fail(ERR_DB_FORMAT, "open",
                conn.path + ": note database format " + std::to_string(format) + " unknown");
  }
  if (retformat != nullptr) *retformat = format;
  return NOERROR;
}

}  // namespace qdb
