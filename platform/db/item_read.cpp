// Looking items up and walking them.
#include "platform/db/db_internal.h"

using namespace qdb;

namespace {

// The item and its value share one block. The reported length includes the type word, so a number
// item gives 10 here although its data has 8 bytes.
void report(QDBNote h, const Item& item, QDBItemBlock* retitem, u16* rettype, QDBItemBlock* retvalue,
            u32* retlength) {
  if (retitem != nullptr) *retitem = BlockOf(h, item);
  if (retvalue != nullptr) *retvalue = BlockOf(h, item);
  if (rettype != nullptr) *rettype = item.type();
  if (retlength != nullptr) *retlength = static_cast<u32>(item.value.size());
}

// The search starts behind the serial in after, and 0 starts it at the first item. A null result
// pointer means the caller does not want that result.
QSTATUS find_from(QDBNote h, const char* name, u32 after, QDBItemBlock* retitem, u16* rettype,
                 QDBItemBlock* retvalue, u32* retlength, const char* where) {
  QSTATUS st = CheckItemName(name, where);
  if (st != NOERROR) return st;
  return Guard(where, [&]() -> QSTATUS {
    NoteRef note = FindNote(h, where);
    if (note == nullptr) return ERR_BAD_HANDLE;
    Item* item = FindItem(*note, name, after);
    if (item == nullptr) return ERR_NO_SUCH_ITEM;
    report(h, *item, retitem, rettype, retvalue, retlength);
    return NOERROR;
  });
}

}  // namespace

QSTATUS QDBItemInfo(QDBNote h, const char* name, QDBItemBlock* retitem, u16* rettype,
                   QDBItemBlock* retvalue, u32* retlength) {
  return find_from(h, name, 0, retitem, rettype, retvalue, retlength, "item info");
}

QSTATUS QDBItemInfoNext(QDBNote h, QDBItemBlock prev, const char* name, QDBItemBlock* retitem,
                       u16* rettype, QDBItemBlock* retvalue, u32* retlength) {
  // The bit marks blocks that refer to items, as opposed to memory blocks. Without it the rest of
  // the number would be no serial.
  if (prev.pool != h || (prev.block & QDB_ITEM_BLOCK_BIT) == 0) {
    return Fail(ERR_BAD_ARGUMENT, "item info", "QDBItemBlock of another note");
  }
  return find_from(h, name, prev.block & ~QDB_ITEM_BLOCK_BIT, retitem, rettype, retvalue, retlength,
                   "item info");
}

QSTATUS QDBItemFirst(QDBNote h, QDBItemBlock* retitem) {
  if (retitem == nullptr) return Fail(ERR_BAD_ARGUMENT, "item walk", "no result pointer");
  NoteRef note = FindNote(h, "item walk");
  if (note == nullptr) return ERR_BAD_HANDLE;
  // An empty note ends the walk with the same status that QDBItemNext gives after the last item.
  if (note->items.empty()) return ERR_NO_SUCH_ITEM;
  *retitem = BlockOf(h, note->items.front());
  return NOERROR;
}

QSTATUS QDBItemNext(QDBNote h, QDBItemBlock prev, QDBItemBlock* retitem) {
  if (retitem == nullptr) return Fail(ERR_BAD_ARGUMENT, "item walk", "no result pointer");
  if (prev.pool != h || (prev.block & QDB_ITEM_BLOCK_BIT) == 0) {
    return Fail(ERR_BAD_ARGUMENT, "item walk", "QDBItemBlock of another note");
  }
  NoteRef note = FindNote(h, "item walk");
  if (note == nullptr) return ERR_BAD_HANDLE;
  u32 after = prev.block & ~QDB_ITEM_BLOCK_BIT;
  // The walk relies on items standing in ascending order of serial. With serials 1, 2 and 4, a
  // block for 2 leads to 4, and it still does after item 2 has been deleted, since only the number
  // is compared.
  for (const Item& item : note->items) {
    if (item.serial > after) {
      *retitem = BlockOf(h, item);
      return NOERROR;
    }
  }
  return ERR_NO_SUCH_ITEM;
}

QSTATUS QDBItemQuery(QDBNote h, QDBItemBlock block, char* retname, u16 namesize, u16* retflags,
                    u16* rettype, QDBItemBlock* retvalue, u32* retlength) {
  return Guard("item query", [&]() -> QSTATUS {
    NoteRef note;
    Item* item = ItemOfBlock(block, &note);
    // The block finds its note by itself, so the handle the caller passed has to be compared
    // separately.
    if (item == nullptr || block.pool != h) {
      return Fail(ERR_BAD_HANDLE, "item query", "stale item QDBItemBlock");
    }
    if (retname != nullptr && namesize > 0) CopyBounded(item->name, retname, namesize);
    if (retflags != nullptr) *retflags = item->flags;
    report(h, *item, nullptr, rettype, retvalue, retlength);
    return NOERROR;
  });
}

// FALSE covers a bad handle or a bad name as well as a missing item, because the status is
// dropped.
QBOOL QDBItemIsPresent(QDBNote h, const char* name) {
  return QDBItemInfo(h, name, nullptr, nullptr, nullptr, nullptr) == NOERROR ? TRUE : FALSE;
}
