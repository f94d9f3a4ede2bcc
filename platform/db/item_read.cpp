// Looking items up and walking them.
#include "platform/db/db_internal.h"

using namespace qdb;

namespace {

void report(NOTEHANDLE h, const Item& item, BLOCKID* retitem, WORD* rettype, BLOCKID* retvalue,
            DWORD* retlength) {
  if (retitem != nullptr) *retitem = BlockOf(h, item);
  if (retvalue != nullptr) *retvalue = BlockOf(h, item);
  if (rettype != nullptr) *rettype = item.type();
  if (retlength != nullptr) *retlength = static_cast<DWORD>(item.value.size());
}

STATUS find_from(NOTEHANDLE h, const char* name, DWORD after, BLOCKID* retitem, WORD* rettype,
                 BLOCKID* retvalue, DWORD* retlength, const char* where) {
  STATUS st = CheckItemName(name, where);
  if (st != NOERROR) return st;
  return Guard(where, [&]() -> STATUS {
    NoteRef note = FindNote(h, where);
    if (note == nullptr) return ERR_BAD_HANDLE;
    Item* item = FindItem(*note, name, after);
    if (item == nullptr) return ERR_ITEM_NOT_FOUND;
    report(h, *item, retitem, rettype, retvalue, retlength);
    return NOERROR;
  });
}

}  // namespace

STATUS QDBItemInfo(NOTEHANDLE h, const char* name, BLOCKID* retitem, WORD* rettype,
                   BLOCKID* retvalue, DWORD* retlength) {
  return find_from(h, name, 0, retitem, rettype, retvalue, retlength, "item info");
}

STATUS QDBItemInfoNext(NOTEHANDLE h, BLOCKID prev, const char* name, BLOCKID* retitem,
                       WORD* rettype, BLOCKID* retvalue, DWORD* retlength) {
  if (prev.pool != h || (prev.block & ITEM_BLOCK_BIT) == 0) {
    return Fail(ERR_BAD_ARGUMENT, "item info", "BLOCKID of another note");
  }
  return find_from(h, name, prev.block & ~ITEM_BLOCK_BIT, retitem, rettype, retvalue, retlength,
                   "item info");
}

STATUS QDBItemFirst(NOTEHANDLE h, BLOCKID* retitem) {
  if (retitem == nullptr) return Fail(ERR_BAD_ARGUMENT, "item walk", "no result pointer");
  NoteRef note = FindNote(h, "item walk");
  if (note == nullptr) return ERR_BAD_HANDLE;
  if (note->items.empty()) return ERR_ITEM_NOT_FOUND;
  *retitem = BlockOf(h, note->items.front());
  return NOERROR;
}

STATUS QDBItemNext(NOTEHANDLE h, BLOCKID prev, BLOCKID* retitem) {
  if (retitem == nullptr) return Fail(ERR_BAD_ARGUMENT, "item walk", "no result pointer");
  if (prev.pool != h || (prev.block & ITEM_BLOCK_BIT) == 0) {
    return Fail(ERR_BAD_ARGUMENT, "item walk", "BLOCKID of another note");
  }
  NoteRef note = FindNote(h, "item walk");
  if (note == nullptr) return ERR_BAD_HANDLE;
  DWORD after = prev.block & ~ITEM_BLOCK_BIT;
  for (const Item& item : note->items) {
    if (item.serial > after) {
      *retitem = BlockOf(h, item);
      return NOERROR;
    }
  }
  return ERR_ITEM_NOT_FOUND;
}

STATUS QDBItemQuery(NOTEHANDLE h, BLOCKID block, char* retname, WORD namesize, WORD* retflags,
                    WORD* rettype, BLOCKID* retvalue, DWORD* retlength) {
  return Guard("item query", [&]() -> STATUS {
    NoteRef note;
    Item* item = ItemOfBlock(block, &note);
    if (item == nullptr || block.pool != h) {
      return Fail(ERR_BAD_HANDLE, "item query", "stale item BLOCKID");
    }
    if (retname != nullptr && namesize > 0) CopyBounded(item->name, retname, namesize);
    if (retflags != nullptr) *retflags = item->flags;
    report(h, *item, nullptr, rettype, retvalue, retlength);
    return NOERROR;
  });
}

BOOL QDBItemIsPresent(NOTEHANDLE h, const char* name) {
  return QDBItemInfo(h, name, nullptr, nullptr, nullptr, nullptr) == NOERROR ? TRUE : FALSE;
}
