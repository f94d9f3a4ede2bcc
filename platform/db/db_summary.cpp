// Summary access for searches and views: documents of a class in note-id order with their
// summary items, read without opening notes.
#include <cstring>

#include "platform/db/db_internal.h"

using namespace qdb;

namespace {

struct SummaryItemCopy {
  std::string name;
  u16 flags;
  u16 type;
  std::vector<u8> data;
};
struct SummaryNote {
  QDBNoteId id;
  u16 note_class;
  TIMEDATE modified;
  std::vector<SummaryItemCopy> items;
};

// names: null for every summary item, else only items of those names (lower case), which a
// search over a few items reads through the name index instead of every item of every note.
QSTATUS read_snapshot(Database& db, u16 class_mask, const std::vector<std::string>* names,
                     std::vector<SummaryNote>* notes) {
  return ReadTxn(db.conn, "summary", [&]() -> QSTATUS {
    notes->clear();
    std::string sql =
        "SELECT n.id, n.class, n.modified, i.name, i.flags, i.type, i.value"
        " FROM notes n LEFT JOIN items i ON i.note_id = n.id AND (i.flags & ?2) != 0";
    if (names != nullptr) {
      // Only placeholders go into the text; the names are bound.
      sql += " AND i.name_lower IN (";
      for (std::size_t k = 0; k < names->size(); ++k) {
        sql += (k == 0 ? "?" : ",?") + std::to_string(k + 3);
      }
      if (names->empty()) sql += "NULL";
      sql += ")";
    }
    sql += " WHERE n.deleted = 0 AND (n.class & ?1) != 0 ORDER BY n.id, i.seq";
    Stmt s;
    QSTATUS st = Prepare(db.conn, sql.c_str(), &s, "summary");
    if (st != NOERROR) return st;
    s.Int(1, class_mask);
    s.Int(2, QDB_ITEM_SUMMARY);
    if (names != nullptr) {
      for (std::size_t k = 0; k < names->size(); ++k) s.Text(static_cast<int>(k + 3), (*names)[k].c_str());
    }
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
      auto id = static_cast<QDBNoteId>(s.ColInt(0));
      if (notes->empty() || notes->back().id != id) {
        notes->push_back(
            SummaryNote{id, static_cast<u16>(s.ColInt(1)), UnpackTime(s.ColInt(2)), {}});
      }
      if (s.ColNull(3)) continue;  // a note without summary items
      const auto* p = static_cast<const u8*>(s.ColBlob(6));
      std::size_t n = s.ColBytes(6);
      notes->back().items.push_back(SummaryItemCopy{
          std::string(s.ColText(3)), static_cast<u16>(s.ColInt(4)), static_cast<u16>(s.ColInt(5)),
          std::vector<u8>(p, p == nullptr ? p : p + n)});
    }
    return rc == SQLITE_DONE ? NOERROR : SqlStatus(db.conn, rc, "summary");
  });
}

}  // namespace

namespace {

QSTATUS scan(QDBDatabase h, u16 class_mask, const std::vector<std::string>* names,
            QDBSummaryCallback callback, void* ctx) {
  if (callback == nullptr) return Fail(ERR_BAD_ARGUMENT, "summary", "no callback");
  return Guard("summary", [&]() -> QSTATUS {
    std::vector<SummaryNote> notes;
    QSTATUS st = WithDb(h, "summary",
                       [&](Database& db) { return read_snapshot(db, class_mask, names, &notes); });
    if (st != NOERROR) return st;
    // Callbacks run without the database lock: they may open notes of this database.
    std::vector<QDBSummaryItem> items;
    for (const SummaryNote& note : notes) {
      items.clear();
      for (const SummaryItemCopy& item : note.items) {
        items.push_back(QDBSummaryItem{item.name.c_str(), item.flags, item.type, item.data.data(),
                                       static_cast<u32>(item.data.size())});
      }
      QDBSummary summary{note.id, note.note_class, note.modified, items.data(),
                         static_cast<u32>(items.size())};
      st = callback(ctx, &summary);
      if (st != NOERROR) return st;
    }
    return NOERROR;
  });
}

}  // namespace

QSTATUS QDBDbScanSummary(QDBDatabase h, u16 class_mask, QDBSummaryCallback callback, void* ctx) {
  return scan(h, class_mask, nullptr, callback, ctx);
}

QSTATUS QDBDbScanSummaryItems(QDBDatabase h, u16 class_mask, const char* const* names, u16 count,
                             QDBSummaryCallback callback, void* ctx) {
  if (names == nullptr && count > 0) return Fail(ERR_BAD_ARGUMENT, "summary", "no names");
  std::vector<std::string> lower;
  for (u16 k = 0; k < count; ++k) {
    std::string n = names[k] != nullptr ? names[k] : "";
    for (char& c : n) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    lower.push_back(n);
  }
  return scan(h, class_mask, &lower, callback, ctx);
}

const QDBSummaryItem* QDBSummaryFind(const QDBSummary* note, const char* name) {
  if (note == nullptr || name == nullptr) return nullptr;
  for (u32 i = 0; i < note->count; ++i) {
    if (EqualNoCase(note->items[i].name, name)) return &note->items[i];
  }
  return nullptr;
}
