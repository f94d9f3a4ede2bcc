// Adding, replacing and deleting items of a note in memory.
#include <cstring>

#include "platform/arena/arena.h"
#include "platform/db/db_internal.h"

using namespace qdb;

namespace {

// Runs f on the note of a handle after checking the item name.
template <class F>
STATUS with_note(NOTEHANDLE h, const char* name, const char* where, F&& f) {
  STATUS st = CheckItemName(name, where);
  if (st != NOERROR) return st;
  return Guard(where, [&]() -> STATUS {
    NoteRef note = FindNote(h, where);
    if (note == nullptr) return ERR_BAD_HANDLE;
    return f(*note);
  });
}

void erase_named(Note& note, std::string_view name) {
  std::erase_if(note.items, [&](const Item& it) { return EqualNoCase(it.name, name); });
}

STATUS set_value(NOTEHANDLE h, const char* name, WORD type, const void* data, std::size_t length,
                 const char* where) {
  return with_note(h, name, where, [&](Note& note) {
    erase_named(note, name);
    AppendItem(note, ITEM_SUMMARY, name, type, data, length);
    return NOERROR;
  });
}

// Appends an item whose value (type word first) lies at p.
STATUS append_raw(Note& note, WORD flags, const char* name, const BYTE* p, DWORD length,
                  const char* where) {
  if (length < 2) return Fail(ERR_ITEM_VALUE, where, "value shorter than its type word");
  WORD type = static_cast<WORD>(p[0] | p[1] << 8);
  AppendItem(note, flags, name, type, p + 2, length - 2);
  return NOERROR;
}

STATUS append_from_block(NOTEHANDLE h, WORD flags, const char* name, DHANDLE block, DWORD offset,
                         DWORD length, const char* where) {
  return with_note(h, name, where, [&](Note& note) -> STATUS {
    DWORD size = 0;
    STATUS st = OSMemGetSize(block, &size);
    if (st != NOERROR) return Fail(st, where, "bad value block");
    if (static_cast<std::uint64_t>(offset) + length > size) {
      return Fail(ERR_BAD_ARGUMENT, where, "value runs past the end of its block");
    }
    auto* p = static_cast<BYTE*>(OSLockObject(block));
    if (p == nullptr) return Fail(ERR_BAD_HANDLE, where, "bad value block");
    st = append_raw(note, flags, name, p + offset, length, where);
    OSUnlockObject(block);
    if (st == NOERROR) OSMemFree(block);  // the note has taken the value over
    return st;
  });
}

}  // namespace

STATUS QDBItemAppend(NOTEHANDLE h, WORD flags, const char* name, WORD type, const void* value,
                     DWORD length) {
  if (value == nullptr && length != 0) return Fail(ERR_BAD_ARGUMENT, "append item", "no value");
  return with_note(h, name, "append item", [&](Note& note) {
    AppendItem(note, flags, name, type, value, length);
    return NOERROR;
  });
}

STATUS QDBItemAppendObject(NOTEHANDLE h, WORD flags, const char* name, DHANDLE value_block,
                           DWORD length) {
  return append_from_block(h, flags, name, value_block, 0, length, "append object item");
}

STATUS QDBItemAppendByBLOCKID(NOTEHANDLE h, WORD flags, const char* name, BLOCKID value,
                              DWORD length) {
  if ((value.block & ITEM_BLOCK_BIT) == 0) {
    return append_from_block(h, flags, name, value.pool, value.block, length, "append item");
  }
  return with_note(h, name, "append item", [&](Note& note) -> STATUS {
    NoteRef source;
    Item* item = ItemOfBlock(value, &source);
    if (item == nullptr) return Fail(ERR_BAD_HANDLE, "append item", "stale item BLOCKID");
    if (length > item->value.size()) {
      return Fail(ERR_BAD_ARGUMENT, "append item", "length past the value");
    }
    std::vector<BYTE> copy(item->value.begin(),
                           item->value.begin() + length);  // source may be note
    return append_raw(note, flags, name, copy.data(), length, "append item");
  });
}

STATUS QDBItemCopy(NOTEHANDLE h, BLOCKID item) {
  return Guard("copy item", [&]() -> STATUS {
    NoteRef note = FindNote(h, "copy item");
    if (note == nullptr) return ERR_BAD_HANDLE;
    NoteRef source;
    Item* from = ItemOfBlock(item, &source);
    if (from == nullptr) return Fail(ERR_BAD_HANDLE, "copy item", "stale item BLOCKID");
    Item copy = *from;
    copy.serial = note->next_serial++;
    note->items.push_back(std::move(copy));
    return NOERROR;
  });
}

STATUS QDBItemSetText(NOTEHANDLE h, const char* name, const char* text, DWORD length) {
  if (text == nullptr && length != 0) return Fail(ERR_BAD_ARGUMENT, "set text", "no text");
  return set_value(h, name, TYPE_TEXT, text, length, "set text");
}

STATUS QDBItemSetNumber(NOTEHANDLE h, const char* name, const double* number) {
  if (number == nullptr) return Fail(ERR_BAD_ARGUMENT, "set number", "no number");
  return set_value(h, name, TYPE_NUMBER, number, sizeof *number, "set number");
}

STATUS QDBItemSetTime(NOTEHANDLE h, const char* name, const TIMEDATE* time) {
  if (time == nullptr) return Fail(ERR_BAD_ARGUMENT, "set time", "no time");
  return set_value(h, name, TYPE_TIME, time, sizeof *time, "set time");
}

STATUS QDBItemCreateTextList(NOTEHANDLE h, const char* name, const char* text, WORD length) {
  if (text == nullptr && length != 0) return Fail(ERR_BAD_ARGUMENT, "create list", "no text");
  std::vector<BYTE> list =
      ListBuild({std::string_view(text == nullptr ? "" : text, length)}, false);
  return set_value(h, name, TYPE_TEXT_LIST, list.data(), list.size(), "create list");
}

STATUS QDBItemAppendTextList(NOTEHANDLE h, const char* name, const char* text, WORD length,
                             BOOL allow_duplicates) {
  if (text == nullptr) return Fail(ERR_BAD_ARGUMENT, "append to list", "no text");
  std::size_t n = length == QDB_TEXT_NUL ? std::strlen(text) : length;
  if (n > 0xFFFF) return Fail(ERR_LIST_FULL, "append to list", "entry over 65535 bytes");
  std::string_view entry(text, n);
  return with_note(h, name, "append to list", [&](Note& note) -> STATUS {
    Item* item = FindItem(note, name, 0);
    if (item == nullptr) {
      std::vector<BYTE> list = ListBuild({entry}, false);
      AppendItem(note, ITEM_SUMMARY, name, TYPE_TEXT_LIST, list.data(), list.size());
      return NOERROR;
    }
    if (item->type() != TYPE_TEXT_LIST) {
      return Fail(ERR_ITEM_TYPE, "append to list", item->name + " is not a text list");
    }
    std::vector<std::string_view> entries;
    STATUS st = ListParse(item->value.data(), item->value.size(), true, &entries);
    if (st != NOERROR) return Fail(st, "append to list", item->name + " is malformed");
    if (!allow_duplicates) {
      for (auto e : entries) {
        if (e == entry) return NOERROR;
      }
    }
    st = ListInsert(&item->value, true, static_cast<WORD>(entries.size()), entry);
    return st == NOERROR ? NOERROR : Fail(st, "append to list", item->name);
  });
}

STATUS QDBItemDelete(NOTEHANDLE h, const char* name) {
  return with_note(h, name, "delete item", [&](Note& note) {
    std::size_t before = note.items.size();
    erase_named(note, name);
    return note.items.size() == before ? ERR_ITEM_NOT_FOUND : NOERROR;
  });
}

STATUS QDBItemDeleteByBLOCKID(NOTEHANDLE h, BLOCKID item) {
  return Guard("delete item", [&]() -> STATUS {
    NoteRef note = FindNote(h, "delete item");
    if (note == nullptr) return ERR_BAD_HANDLE;
    if (item.pool != h || (item.block & ITEM_BLOCK_BIT) == 0) {
      return Fail(ERR_BAD_ARGUMENT, "delete item", "BLOCKID of another note");
    }
    Item* found = ItemBySerial(*note, item.block & ~ITEM_BLOCK_BIT);
    if (found == nullptr) return ERR_ITEM_NOT_FOUND;
    note->items.erase(note->items.begin() + (found - note->items.data()));
    return NOERROR;
  });
}
