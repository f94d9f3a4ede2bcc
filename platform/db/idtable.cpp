// ID tables: sorted sets of note ids in this process.
#include "platform/db/db_internal.h"

using namespace qdb;

namespace {

// The returned pointer shares ownership, so a table destroyed during a call lives until that call
// ends. A null result has already been reported through Fail.
std::shared_ptr<IdTable> find_table(QDBIdTable h, const char* where) {
  auto t = std::static_pointer_cast<IdTable>(RegistryFind(Kind::IdTable, h));
  if (t == nullptr) Fail(ERR_BAD_HANDLE, where, "unknown ID table");
  return t;
}

}  // namespace

QSTATUS QDBIdTableCreate(QDBIdTable* rettable) {
  if (rettable == nullptr) return Fail(ERR_BAD_ARGUMENT, "id table", "no handle pointer");
  return Guard("id table", [&] {
    *rettable = RegistryAdd(Kind::IdTable, std::make_shared<IdTable>());
    return NOERROR;
  });
}

QSTATUS QDBIdTableDestroy(QDBIdTable h) {
  if (RegistryRemove(Kind::IdTable, h) == nullptr) {
    return Fail(ERR_BAD_HANDLE, "id table", "unknown ID table");
  }
  return NOERROR;
}

QSTATUS QDBIdTableInsert(QDBIdTable h, QDBNoteId id, QBOOL* retnew) {
  return Guard("id table", [&]() -> QSTATUS {
    auto t = find_table(h, "id table");
    if (t == nullptr) return ERR_BAD_HANDLE;
    // Inserting an id twice changes nothing; the second call reports FALSE.
    bool added = t->ids.insert(id).second;
    if (retnew != nullptr) *retnew = added ? TRUE : FALSE;
    return NOERROR;
  });
}

QSTATUS QDBIdTableDelete(QDBIdTable h, QDBNoteId id, QBOOL* retfound) {
  auto t = find_table(h, "id table");
  if (t == nullptr) return ERR_BAD_HANDLE;
  bool found = t->ids.erase(id) != 0;
  if (retfound != nullptr) *retfound = found ? TRUE : FALSE;
  return NOERROR;
}

QBOOL QDBIdTableIsPresent(QDBIdTable h, QDBNoteId id) {
  auto t = find_table(h, "id table");
  return t != nullptr && t->ids.count(id) != 0 ? TRUE : FALSE;
}

u32 QDBIdTableCount(QDBIdTable h) {
  auto t = find_table(h, "id table");
  // An unknown handle gives 0, the same as an empty table.
  return t == nullptr ? 0 : static_cast<u32>(t->ids.size());
}

QBOOL QDBIdTableScan(QDBIdTable h, QBOOL first, QDBNoteId* retid) {
  auto t = find_table(h, "id table");
  if (t == nullptr || retid == nullptr) return FALSE;
  // Continues from the last id's value, not from an iterator, so that id may be deleted in
  // between. With 3, 7 and 9, deleting 7 after it was returned still leads to 9, while a 5
  // inserted then is passed over.
  auto it = first ? t->ids.begin() : t->ids.upper_bound(t->last);
  if (it == t->ids.end()) return FALSE;
  // The position belongs to the table, so two interleaved scans of one table would move each
  // other's place.
  t->last = *retid = *it;
  return TRUE;
}
