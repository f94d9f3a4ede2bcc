// Summary access for searches and views: documents of a class in note-id order with their
// summary items, read without opening notes.
//
// A scan walks the rows as SQLite yields them and calls back once per note, holding only that
// note's items: a list that stops after 100 notes of a queue of 100,000 reads and keeps 100.
// The callbacks may use the database (open, store, search again), so a scan reads on a
// connection of its own, taken from the handle's idle ones, in one read transaction (one
// consistent snapshot) while the handle's own connection stays free.
#include <cstring>

#include "platform/db/db_internal.h"

using namespace qdb;

namespace {

// Idle read connections a handle keeps for its scans (a scan inside a scan takes another).
constexpr std::size_t kKeptReaders = 2;

// The current note's items, copied out of the rows (a row's values last until the next step).
struct NoteBuffer {
  QDBNoteId id = 0;
  u16 note_class = 0;
  TIMEDATE modified{};
  bool open = false;
  std::vector<char> bytes;  // names (NUL-terminated) and values, one after another
  struct Placed {
    std::size_t name;
    std::size_t data;
    u32 length;
    u16 flags;
    u16 type;
  };
  std::vector<Placed> placed;
  std::vector<QDBSummaryItem> items;

  void start(QDBNoteId note, u16 cls, TIMEDATE when) {
    id = note;
    note_class = cls;
    modified = when;
    open = true;
    bytes.clear();
    placed.clear();
  }
  void add(std::string_view name, u16 flags, u16 type, const void* data, std::size_t length) {
    Placed p{bytes.size(), 0, static_cast<u32>(length), flags, type};
    bytes.insert(bytes.end(), name.begin(), name.end());
    bytes.push_back(0);
    p.data = bytes.size();
    const auto* d = static_cast<const char*>(data);
    if (length > 0) bytes.insert(bytes.end(), d, d + length);
    placed.push_back(p);
  }
  QSTATUS emit(QDBSummaryCallback callback, void* ctx) {
    open = false;
    items.clear();
    for (const Placed& p : placed) {
      items.push_back(QDBSummaryItem{bytes.data() + p.name, p.flags, p.type,
                                     reinterpret_cast<const u8*>(bytes.data() + p.data),
                                     p.length});
    }
    QDBSummary summary{id, note_class, modified, items.data(), static_cast<u32>(items.size())};
    return callback(ctx, &summary);
  }
};

// names: null for every summary item, else only items of those names (lower case). Only
// placeholders go into the text; the names are bound. ?3 is the note id the walk starts after:
// a range on the key, so the notes before it are never read.
// In a keyed file a note's rows are the keys from n.id << 31 to that plus 2^31 - 1 (ItemKey).
std::string summary_sql(bool keyed, const std::vector<std::string>* names) {
  std::string sql =
      keyed ? "SELECT n.id, n.class, n.modified, i.name, i.flags, i.type, i.value"
              " FROM notes n LEFT JOIN items i ON i.key BETWEEN n.id << 31"
              " AND (n.id << 31) + 2147483647 AND (i.flags & ?2) != 0"
            : "SELECT n.id, n.class, n.modified, i.name, i.flags, i.type, i.value"
              " FROM notes n LEFT JOIN items i ON i.note_id = n.id AND (i.flags & ?2) != 0";
  if (names != nullptr) {
    // Unary + keeps the name off every index: on a keyed file the planner would otherwise
    // build an automatic index on name_lower over all items for each scan by one name, in
    // place of the note's key range.
    sql += keyed ? " AND +i.name_lower IN (" : " AND i.name_lower IN (";
    for (std::size_t k = 0; k < names->size(); ++k) {
      sql += (k == 0 ? "?" : ",?") + std::to_string(k + 4);
    }
    if (names->empty()) sql += "NULL";
    sql += ")";
  }
  return sql + (keyed ? " WHERE n.id > ?3 AND n.deleted = 0 AND (n.class & ?1) != 0"
                       " ORDER BY n.id, i.key"
                     : " WHERE n.id > ?3 AND n.deleted = 0 AND (n.class & ?1) != 0"
                       " ORDER BY n.id, i.seq");
}

// The rows of the scan, one note at a time to the callback.
QSTATUS walk(Conn& conn, sqlite3_stmt* s, QDBSummaryCallback callback, void* ctx) {
  NoteBuffer note;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    const auto id = static_cast<QDBNoteId>(sqlite3_column_int64(s, 0));
    if (!note.open || note.id != id) {
      if (note.open) {
        QSTATUS st = note.emit(callback, ctx);
        if (st != NOERROR) return st;
      }
      note.start(id, static_cast<u16>(sqlite3_column_int64(s, 1)),
                 UnpackTime(sqlite3_column_int64(s, 2)));
    }
    if (sqlite3_column_type(s, 3) == SQLITE_NULL) continue;  // a note without summary items
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(s, 3));
    const void* value = sqlite3_column_blob(s, 6);
    note.add(std::string_view(name, static_cast<std::size_t>(sqlite3_column_bytes(s, 3))),
             static_cast<u16>(sqlite3_column_int64(s, 4)),
             static_cast<u16>(sqlite3_column_int64(s, 5)), value,
             static_cast<std::size_t>(sqlite3_column_bytes(s, 6)));
  }
  if (rc != SQLITE_DONE) return SqlStatus(conn, rc, "summary");
  return note.open ? note.emit(callback, ctx) : NOERROR;
}

QSTATUS scan_on(Conn& conn, bool keyed, u16 class_mask, QDBNoteId after,
                const std::vector<std::string>* names, QDBSummaryCallback callback, void* ctx) {
  QSTATUS st = Exec(conn, "BEGIN", "summary");
  if (st != NOERROR) return st;
  const std::string sql = summary_sql(keyed, names);
  sqlite3_stmt* s = nullptr;
  const int rc = sqlite3_prepare_v2(conn.db, sql.c_str(), -1, &s, nullptr);
  if (rc != SQLITE_OK) {
    st = SqlStatus(conn, rc, "summary");
  } else {
    sqlite3_bind_int64(s, 1, class_mask);
    sqlite3_bind_int64(s, 2, QDB_ITEM_SUMMARY);
    sqlite3_bind_int64(s, 3, after);
    if (names != nullptr) {
      for (std::size_t k = 0; k < names->size(); ++k) {
        const std::string& n = (*names)[k];
        sqlite3_bind_text64(s, static_cast<int>(k + 4), n.data(), n.size(), SQLITE_STATIC,
                            SQLITE_UTF8);
      }
    }
    st = walk(conn, s, callback, ctx);
  }
  sqlite3_finalize(s);
  sqlite3_exec(conn.db, "ROLLBACK", nullptr, nullptr, nullptr);  // a read: nothing to keep
  return st;
}

// A read connection of the handle's file: an idle one, else a new one.
QSTATUS take_reader(Database& db, std::unique_ptr<Conn>* reader) {
  {
    std::lock_guard lock(db.mu);
    if (!db.readers.empty()) {
      *reader = std::move(db.readers.back());
      db.readers.pop_back();
      return NOERROR;
    }
  }
  auto conn = std::make_unique<Conn>();
  QSTATUS st = ConnOpen(db.path, conn.get());
  if (st == ERR_FILE_MISSING) st = Fail(st, "summary", db.path + ": the file is gone");
  if (st == NOERROR && (st = ConnMapReads(*conn)) != NOERROR) ConnClose(conn.get(), true);
  if (st == NOERROR) *reader = std::move(conn);
  return st;
}

void give_back(Database& db, std::unique_ptr<Conn> reader) {
  std::lock_guard lock(db.mu);
  if (db.readers.size() < kKeptReaders) {
    db.readers.push_back(std::move(reader));
  } else {
    ConnClose(reader.get(), true);
  }
}

QSTATUS scan(QDBDatabase h, u16 class_mask, QDBNoteId after,
             const std::vector<std::string>* names, QDBSummaryCallback callback, void* ctx) {
  if (callback == nullptr) return Fail(ERR_BAD_ARGUMENT, "summary", "no callback");
  return Guard("summary", [&]() -> QSTATUS {
    // Held here, the database outlives a callback that closes its handle.
    DbRef db = FindDb(h, "summary");
    if (db == nullptr) return ERR_BAD_HANDLE;
    QSTATUS st = CheckOwner(*db, "summary");
    std::unique_ptr<Conn> reader;
    if (st == NOERROR) st = take_reader(*db, &reader);
    if (st != NOERROR) return st;
    // Callbacks run without the handle's lock: they may use this database.
    st = scan_on(*reader, db->keyed_items, class_mask, after, names, callback, ctx);
    give_back(*db, std::move(reader));
    return st;
  });
}

}  // namespace

QSTATUS QDBDbScanSummary(QDBDatabase h, u16 class_mask, QDBSummaryCallback callback, void* ctx) {
  return scan(h, class_mask, 0, nullptr, callback, ctx);
}

QSTATUS QDBDbScanSummaryAfter(QDBDatabase h, u16 class_mask, QDBNoteId after,
                              QDBSummaryCallback callback, void* ctx) {
  return scan(h, class_mask, after, nullptr, callback, ctx);
}

QSTATUS QDBDbScanSummaryItems(QDBDatabase h, u16 class_mask, const char* const* names, u16 count,
                             QDBSummaryCallback callback, void* ctx) {
  return QDBDbScanSummaryItemsAfter(h, class_mask, 0, names, count, callback, ctx);
}

QSTATUS QDBDbScanSummaryItemsAfter(QDBDatabase h, u16 class_mask, QDBNoteId after,
                                   const char* const* names, u16 count,
                                   QDBSummaryCallback callback, void* ctx) {
  if (names == nullptr && count > 0) return Fail(ERR_BAD_ARGUMENT, "summary", "no names");
  std::vector<std::string> lower;
  for (u16 k = 0; k < count; ++k) {
    std::string n = names[k] != nullptr ? names[k] : "";
    for (char& c : n) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    lower.push_back(n);
  }
  return scan(h, class_mask, after, &lower, callback, ctx);
}

const QDBSummaryItem* QDBSummaryFind(const QDBSummary* note, const char* name) {
  if (note == nullptr || name == nullptr) return nullptr;
  for (u32 i = 0; i < note->count; ++i) {
    if (EqualNoCase(note->items[i].name, name)) return &note->items[i];
  }
  return nullptr;
}
