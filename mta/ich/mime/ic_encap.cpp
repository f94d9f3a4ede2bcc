// Decapsulation of a note that one of our own servers encapsulated (application/
// x-vantor-encap2: a note database). Only done for peers the configuration trusts, and only
// for a file that passes, read-only and with SQLite's defensive settings, a size limit, an
// integrity check and a schema that is exactly our note database's (no triggers, no views).
// The checked file is then opened as a copy, its documents replace the mail note, their
// originator items are rewritten from the envelope and header, and items that could run
// code or change access are dropped.
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <strings.h>
#include <filesystem>
#include <set>

#include "mta/ich/mime/ic_internal.h"
#include "platform/db/db.h"
#include "platform/search/search.h"

namespace {

// The schema of a note database as platform/db/schema.cpp writes it; the decapsulation test
// makes a database with the platform and checks that it passes.
const char* const kSchema[] = {
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value ANY) STRICT",
    "CREATE TABLE notes(id INTEGER PRIMARY KEY, class INTEGER NOT NULL,"
    " flags INTEGER NOT NULL, oid_file INTEGER NOT NULL, oid_note INTEGER NOT NULL,"
    " oid_seq INTEGER NOT NULL, added INTEGER NOT NULL, modified INTEGER NOT NULL,"
    " deleted INTEGER NOT NULL DEFAULT 0) STRICT",
    "CREATE INDEX notes_stubs ON notes(modified) WHERE deleted = 1",
    "CREATE TABLE objects(id INTEGER PRIMARY KEY, owner INTEGER NOT NULL,"
    " class INTEGER NOT NULL, privileges INTEGER NOT NULL, size INTEGER NOT NULL,"
    " created INTEGER NOT NULL, data BLOB NOT NULL) STRICT",
    "CREATE INDEX objects_by_owner ON objects(owner)",
    "CREATE TABLE acl(pos INTEGER PRIMARY KEY, name TEXT NOT NULL, name_lower TEXT NOT NULL"
    " UNIQUE, level INTEGER NOT NULL, flags INTEGER NOT NULL) STRICT",
    "CREATE TABLE special(class INTEGER PRIMARY KEY, note_id INTEGER NOT NULL) STRICT",
};

bool QueryOK(sqlite3* db, const char* sql, bool (*row)(sqlite3_stmt*, void*), void* arg) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return false;
  bool ok = true;
  int rc;
  while (ok && (rc = sqlite3_step(st)) == SQLITE_ROW) ok = row(st, arg);
  if (ok && rc != SQLITE_DONE) ok = false;
  sqlite3_finalize(st);
  return ok;
}

bool IntegrityRow(sqlite3_stmt* st, void*) {
  const unsigned char* t = sqlite3_column_text(st, 0);
  return t != nullptr && std::strcmp(reinterpret_cast<const char*>(t), "ok") == 0;
}

// The item table: rows keyed by one integer (the files made now), or by (note_id, seq) in
// files of the first format; exactly one of them.
constexpr const char* kKeyedItems =
    "CREATE TABLE items(key INTEGER PRIMARY KEY, name TEXT NOT NULL,"
    " name_lower TEXT NOT NULL, type INTEGER NOT NULL, flags INTEGER NOT NULL,"
    " value BLOB NOT NULL) STRICT";
constexpr const char* kPairedItems =
    "CREATE TABLE items(note_id INTEGER NOT NULL, seq INTEGER NOT NULL, name TEXT NOT NULL,"
    " name_lower TEXT NOT NULL, type INTEGER NOT NULL, flags INTEGER NOT NULL,"
    " value BLOB NOT NULL, PRIMARY KEY(note_id, seq)) STRICT";
// An index that files of the first format may carry; accepted with their item table, not
// required.
constexpr const char* kOlderIndex =
    "CREATE INDEX items_by_name ON items(name_lower, note_id) WHERE (flags & 4) != 0";

struct SeenSchema {
  std::set<std::string> tables;  // of kSchema
  bool keyed = false;
  bool paired = false;
  bool older_index = false;
  bool Whole() const {
    return tables.size() == sizeof kSchema / sizeof kSchema[0] && keyed != paired &&
           (!older_index || paired);
  }
};

bool SchemaRow(sqlite3_stmt* st, void* arg) {
  auto* seen = static_cast<SeenSchema*>(arg);
  const char* type = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  const char* name = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
  const char* sql = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
  if (type == nullptr || name == nullptr) return false;
  if (std::strcmp(type, "index") == 0 && sql == nullptr && std::strncmp(name, "sqlite_autoindex_", 17) == 0)
    return true;
  if (std::strcmp(type, "table") != 0 && std::strcmp(type, "index") != 0) return false;
  if (sql == nullptr) return false;
  if (std::strcmp(sql, kOlderIndex) == 0) return seen->older_index = true;
  if (std::strcmp(sql, kKeyedItems) == 0) return seen->keyed = true;
  if (std::strcmp(sql, kPairedItems) == 0) return seen->paired = true;
  for (const char* want : kSchema) {
    if (std::strcmp(sql, want) == 0) {
      seen->tables.insert(want);
      return true;
    }
  }
  return false;
}

// The file as it came: read-only, defensive, no trust in its schema.
QSTATUS CheckFile(ICMIMECTX* c, const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size == 0 || size > c->cfg.decapMaxBytes) return IC_INVALID_MIME;
  sqlite3* db = nullptr;
  std::string uri = "file:";
  for (char ch : path) {
    if (ch == '?' || ch == '#' || ch == '%') {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(ch));
      uri += hex;
    } else {
      uri += ch;
    }
  }
  uri += "?immutable=1";
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return IC_INVALID_MIME;
  }
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 256 * 1024 * 1024);
  SeenSchema seen;
  bool ok = sqlite3_exec(db, "PRAGMA trusted_schema=OFF", nullptr, nullptr, nullptr) == SQLITE_OK &&
            QueryOK(db, "PRAGMA integrity_check", IntegrityRow, nullptr) &&
            QueryOK(db, "SELECT type, name, sql FROM sqlite_master", SchemaRow, &seen) &&
            seen.Whole();
  sqlite3_close(db);
  return ok ? 0 : IC_INVALID_MIME;
}

bool Dropped(const char* name, u16 type, u16 flags) {
  if (type == QDB_TYPE_FORMULA) return true;                   // code
  if ((flags & (QDB_ITEM_SIGNED | QDB_ITEM_SEALED)) != 0) return true;  // another's signature
  static const char* const kNames[] = {"$Readers", "$Authors", "$UpdatedBy", "$Signature",
                                       "$PublicAccess", "$Sig", "$Script", "$Scripts",
                                       "$ACL", "$Agent", "$Action", "$Formula", "Principal",
                                       "$Sender", "$AutoLaunch", "$HTMLCode"};
  for (const char* n : kNames)
    if (strcasecmp(name, n) == 0) return true;
  return strncasecmp(name, "$$", 2) == 0 || strncasecmp(name, "$Script", 7) == 0;
}

QSTATUS Sanitize(ICMIMECTX* c, QDBNote note) {
  for (bool again = true; again;) {
    again = false;
    QDBItemBlock item{};
    QSTATUS s = QDBItemFirst(note, &item);
    while (s == 0) {
      char name[QDB_MAX_ITEM_NAME + 1];
      u16 flags = 0, type = 0;
      QDBItemBlock value{};
      u32 length = 0;
      if (QDBItemQuery(note, item, name, sizeof name, &flags, &type, &value, &length) != 0) break;
      if (Dropped(name, type, flags)) {
        QDBItemDeleteByBlock(note, item);
        again = true;
        break;
      }
      s = QDBItemNext(note, item, &item);
    }
  }
  // Who sent it is what the envelope and the header say, not what the file claims.
  const std::string& from = c->cfg.headerFrom.empty() ? c->cfg.envelopeFrom : c->cfg.headerFrom;
  QSTATUS s = QDBItemSetText(note, "From", from.data(), static_cast<u32>(from.size()));
  if (s == 0) {
    QDBItemDelete(note, "SMTPOriginator");
    if (!c->cfg.envelopeFrom.empty())
      s = QDBItemAppend(note, 0x40, "SMTPOriginator", QDB_TYPE_TEXT, c->cfg.envelopeFrom.data(),
                        static_cast<u32>(c->cfg.envelopeFrom.size()));
  }
  return s;
}

struct SEARCHARG {
  ICMIMECTX* c;
  QDBDatabase src;
  QDBNote made;
};

QSTATUS TakeDocument(void* arg, QDBNoteId id, u16 match) {
  auto* a = static_cast<SEARCHARG*>(arg);
  if ((match & QDB_SEARCH_MATCH) == 0) return 0;
  QDBNote doc = 0, copy = 0;
  QSTATUS s = QDBNoteOpen(a->src, id, 0, &doc);
  if (s == 0) s = QDBNoteCopy(doc, &copy);
  QDBNoteIdentity oid{};
  if (s == 0) s = QDBDbNewIdentity(a->c->db, &oid);
  const QDBNoteId zero = 0;
  if (s == 0) s = QDBNoteSetInfo(copy, QDB_NOTE_IDENTITY, &oid);
  if (s == 0) s = QDBNoteSetInfo(copy, QDB_NOTE_ID, &zero);
  if (s == 0) s = QDBNoteSetInfo(copy, QDB_NOTE_DATABASE, &a->c->db);
  if (s == 0) s = Sanitize(a->c, copy);
  if (doc != 0) QDBNoteClose(doc);
  if (s != 0) {
    if (copy != 0) QDBNoteClose(copy);
    return s;
  }
  if (a->made != 0) QDBNoteClose(a->made);  // the last document is the one that stays
  a->made = copy;
  return 0;
}

}  // namespace

QSTATUS ICDecapsulate2(ICMIMECTX* c, const std::string& path) {
  QSTATUS s = CheckFile(c, path);
  if (s != 0) return s;
  // The checked bytes are opened as a copy of our own: the platform may write to what it opens.
  const std::string copy = path + ".qdb";
  std::error_code ec;
  std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return IC_TEMP_OPEN;
  QDBDatabase src = 0;
  s = QDBDbOpen(copy.c_str(), &src);
  if (s != 0) {
    std::filesystem::remove(copy, ec);
    return s;
  }
  SEARCHARG a{c, src, 0};
  s = QDBSearch(src, FORMULA_NONE, QDB_CLASS_DOCUMENT, TakeDocument, &a);
  if (s == 0 && a.made == 0) s = IC_INVALID_MIME;
  if (s != 0) {
    if (a.made != 0) QDBNoteClose(a.made);
    QDBDbClose(src);
    QDBDbDelete(copy.c_str());
    return s;
  }
  if (c->decapsulated && c->note != 0) QDBNoteClose(c->note);  // an earlier decapsulated one
  c->note = a.made;
  c->decapsulated = true;
  if (c->decapDb != 0) {
    QDBDbClose(c->decapDb);
    QDBDbDelete(c->decapPath.c_str());
  }
  c->decapDb = src;
  c->decapPath = copy;
  return 0;
}
