// Adding, replacing and deleting items of a note in memory.
#include <cstring>

#include "platform/arena/arena.h"
#include "platform/db/db_internal.h"

using namespace qdb;

namespace {

// Runs f on the note of a handle after checking the item name.
template <class F>
QSTATUS with_note(QDBNote h, const char* name, const char* where, F&& f) {
  // A rejected name ends the call before f can change the note.
  QSTATUS st = CheckItemName(name, where);
  if (st != NOERROR) return st;
  return Guard(where, [&]() -> QSTATUS {
    NoteRef note = FindNote(h, where);
    if (note == nullptr) return ERR_BAD_HANDLE;
    return f(*note);
  });
}

// Names match without regard to case, and duplicates go together. Erasing shifts the vector, so
// Item pointers taken earlier must not be used afterwards.
void erase_named(Note& note, std::string_view name) {
  std::erase_if(note.items, [&](const Item& it) { return EqualNoCase(it.name, name); });
}

// The items of that name give way to one summary item at the end of the note, whatever flags they
// had. Since they are erased before data is read, data must not point into one of them.
QSTATUS set_value(QDBNote h, const char* name, u16 type, const void* data, std::size_t length,
                 const char* where) {
  return with_note(h, name, where, [&](Note& note) {
    erase_named(note, name);
    AppendItem(note, QDB_ITEM_SUMMARY, name, type, data, length);
    return NOERROR;
  });
}

// Appends an item whose value (type word first) lies at p.
QSTATUS append_raw(Note& note, u16 flags, const char* name, const u8* p, u32 length,
                  const char* where) {
  // Here length counts the type word, so 2 is the smallest value and stands for an item without
  // data.
  if (length < 2) return Fail(ERR_ITEM_VALUE, where, "value shorter than its type word");
  // The type word is stored low byte first: the bytes 01 02 give 0x0201.
  u16 type = static_cast<u16>(p[0] | p[1] << 8);
  AppendItem(note, flags, name, type, p + 2, length - 2);
  return NOERROR;
}

// On success the memory block is freed and the caller must not use it again. On failure it stays
// with the caller.
QSTATUS append_from_block(QDBNote h, u16 flags, const char* name, MEMID block, u32 offset,
                         u32 length, const char* where) {
  return with_note(h, name, where, [&](Note& note) -> QSTATUS {
    u32 size = 0;
    QSTATUS st = OSMemGetSize(block, &size);
    if (st != NOERROR) return Fail(st, where, "bad value block");
    // The sum is made in 64 bits because in 32 bits an offset of 0xFFFFFFFF plus a length of 2
    // would wrap to 1 and pass.
    if (static_cast<std::uint64_t>(offset) + length > size) {
      return Fail(ERR_BAD_ARGUMENT, where, "value runs past the end of its block");
    }
    auto* p = static_cast<u8*>(OSLockObject(block));
    if (p == nullptr) return Fail(ERR_BAD_HANDLE, where, "bad value block");
    st = append_raw(note, flags, name, p + offset, length, where);
    // The lock is released on failure too, and before the block is freed.
    OSUnlockObject(block);
    if (st == NOERROR) OSMemFree(block);  // the note has taken the value over
    return st;
  });
}

}  // namespace

QSTATUS QDBItemAppend(QDBNote h, u16 flags, const char* name, u16 type, const void* value,
                     u32 length) {
  // A null value is accepted with length 0, which makes an item of just its type word.
  if (value == nullptr && length != 0) return Fail(ERR_BAD_ARGUMENT, "append item", "no value");
  return with_note(h, name, "append item", [&](Note& note) {
    AppendItem(note, flags, name, type, value, length);
    return NOERROR;
  });
}

QSTATUS QDBItemReplace(QDBNote h, u16 flags, const char* name, u16 type, const void* value,
                      u32 length) {
  if (value == nullptr && length != 0) return Fail(ERR_BAD_ARGUMENT, "replace item", "no value");
  return with_note(h, name, "replace item", [&](Note& note) {
    // The first item of the name is rewritten in place. It keeps its position and serial, so
    // blocks that refer to it stay valid, which erasing and appending as in set_value would not
    // give.
    Item* first = FindItem(note, name, 0);
    if (first == nullptr) {
      AppendItem(note, flags, name, type, value, length);
      return NOERROR;
    }
    // The serial is copied out so that the predicate below does not read through a pointer into
    // the vector being changed.
    const u32 kept = first->serial;
    first->name = name;
    first->flags = flags;
    first->value.resize(2 + std::size_t{length});
    // The type word is written low byte first, the order in which append_raw reads it.
    first->value[0] = static_cast<u8>(type & 0xFF);
    first->value[1] = static_cast<u8>(type >> 8);
    // With length 0 value may be null, which memcpy must not be given.
    if (length > 0) std::memcpy(first->value.data() + 2, value, length);
    // Later duplicates are dropped, so exactly one item of the name remains.
    std::erase_if(note.items, [&](const Item& it) { return it.serial != kept && EqualNoCase(it.name, name); });
    return NOERROR;
  });
}

QSTATUS QDBItemAppendObject(QDBNote h, u16 flags, const char* name, MEMID value_block,
                           u32 length) {
  return append_from_block(h, flags, name, value_block, 0, length, "append object item");
}

QSTATUS QDBItemAppendByBLOCKID(QDBNote h, u16 flags, const char* name, QDBItemBlock value,
                              u32 length) {
  // Without the item bit, pool is a memory block and block is an offset in it; that memory block
  // is consumed on success. With the bit, the source is an item, which is left as it is.
  if ((value.block & QDB_ITEM_BLOCK_BIT) == 0) {
    return append_from_block(h, flags, name, value.pool, value.block, length, "append item");
  }
  return with_note(h, name, "append item", [&](Note& note) -> QSTATUS {
    NoteRef source;
    Item* item = ItemOfBlock(value, &source);
    if (item == nullptr) return Fail(ERR_BAD_HANDLE, "append item", "stale item QDBItemBlock");
    // The length includes the type word and may be shorter than the value, so a leading part can
    // be appended.
    if (length > item->value.size()) {
      return Fail(ERR_BAD_ARGUMENT, "append item", "length past the value");
    }
    // Appending can reallocate the vector that holds the source item, so the bytes are taken out
    // first.
    std::vector<u8> copy(item->value.begin(),
                           item->value.begin() + length);  // source may be note
    return append_raw(note, flags, name, copy.data(), length, "append item");
  });
}

QSTATUS QDBItemCopy(QDBNote h, QDBItemBlock item) {
  return Guard("copy item", [&]() -> QSTATUS {
    NoteRef note = FindNote(h, "copy item");
    if (note == nullptr) return ERR_BAD_HANDLE;
    NoteRef source;
    Item* from = ItemOfBlock(item, &source);
    if (from == nullptr) return Fail(ERR_BAD_HANDLE, "copy item", "stale item QDBItemBlock");
    // The item is copied before push_back, which may move the items when source and target are the
    // same note.
    Item copy = *from;
    // The copy needs a serial of the target note. Its old one could already be in use there and
    // would break the ascending order that QDBItemNext relies on.
    copy.serial = note->next_serial++;
    note->items.push_back(std::move(copy));
    return NOERROR;
  });
}

QSTATUS QDBItemSetText(QDBNote h, const char* name, const char* text, u32 length) {
  if (text == nullptr && length != 0) return Fail(ERR_BAD_ARGUMENT, "set text", "no text");
  return set_value(h, name, QDB_TYPE_TEXT, text, length, "set text");
}

QSTATUS QDBItemSetNumber(QDBNote h, const char* name, const double* number) {
  if (number == nullptr) return Fail(ERR_BAD_ARGUMENT, "set number", "no number");
  // The double is stored as its raw bytes, the form and size that QDBItemGetNumber expects.
  return set_value(h, name, QDB_TYPE_NUMBER, number, sizeof *number, "set number");
}

QSTATUS QDBItemSetTime(QDBNote h, const char* name, const TIMEDATE* time) {
  if (time == nullptr) return Fail(ERR_BAD_ARGUMENT, "set time", "no time");
  return set_value(h, name, QDB_TYPE_TIME, time, sizeof *time, "set time");
}

QSTATUS QDBItemCreateTextList(QDBNote h, const char* name, const char* text, u16 length) {
  if (text == nullptr && length != 0) return Fail(ERR_BAD_ARGUMENT, "create list", "no text");
  // The new list has one entry, which is empty when length is 0; it does not start without
  // entries. It is built without a type word, since set_value passes the type separately.
  std::vector<u8> list =
      ListBuild({std::string_view(text == nullptr ? "" : text, length)}, false);
  return set_value(h, name, QDB_TYPE_TEXT_LIST, list.data(), list.size(), "create list");
}

QSTATUS QDBItemAppendTextList(QDBNote h, const char* name, const char* text, u16 length,
                             QBOOL allow_duplicates) {
  if (text == nullptr) return Fail(ERR_BAD_ARGUMENT, "append to list", "no text");
  // QDB_TEXT_NUL asks for the length to be measured. The result is kept in size_t because 70000
  // would become 4464 in 16 bits and slip past the limit below.
  std::size_t n = length == QDB_TEXT_NUL ? std::strlen(text) : length;
  if (n > 0xFFFF) return Fail(ERR_LIST_FULL, "append to list", "entry over 65535 bytes");
  std::string_view entry(text, n);
  return with_note(h, name, "append to list", [&](Note& note) -> QSTATUS {
    Item* item = FindItem(note, name, 0);
    if (item == nullptr) {
      std::vector<u8> list = ListBuild({entry}, false);
      AppendItem(note, QDB_ITEM_SUMMARY, name, QDB_TYPE_TEXT_LIST, list.data(), list.size());
      return NOERROR;
    }
    // A plain text item is refused, although the read functions treat one as a list of one entry.
    if (item->type() != QDB_TYPE_TEXT_LIST) {
      return Fail(ERR_ITEM_TYPE, "append to list", item->name + " is not a text list");
    }
    std::vector<std::string_view> entries;
    QSTATUS st = ListParse(item->value.data(), item->value.size(), true, &entries);
    if (st != NOERROR) return Fail(st, "append to list", item->name + " is malformed");
    if (!allow_duplicates) {
      for (auto e : entries) {
        // An entry that is already there counts as success and leaves the list unchanged. The
        // comparison is by bytes, so case matters, unlike for item names.
        if (e == entry) return NOERROR;
      }
    }
    // The entry count is the index behind the last entry: with 3 entries the new one goes in at 3.
    // The views in entries point into the value changed here and must not be used after this.
    st = ListInsert(&item->value, true, static_cast<u16>(entries.size()), entry);
    return st == NOERROR ? NOERROR : Fail(st, "append to list", item->name);
  });
}

QSTATUS QDBItemDelete(QDBNote h, const char* name) {
  return with_note(h, name, "delete item", [&](Note& note) {
    // Comparing the sizes shows whether a name matched, since erase_named reports nothing.
    std::size_t before = note.items.size();
    erase_named(note, name);
    return note.items.size() == before ? ERR_NO_SUCH_ITEM : NOERROR;
  });
}

QSTATUS QDBItemDeleteByBlock(QDBNote h, QDBItemBlock item) {
  return Guard("delete item", [&]() -> QSTATUS {
    NoteRef note = FindNote(h, "delete item");
    if (note == nullptr) return ERR_BAD_HANDLE;
    if (item.pool != h || (item.block & QDB_ITEM_BLOCK_BIT) == 0) {
      return Fail(ERR_BAD_ARGUMENT, "delete item", "QDBItemBlock of another note");
    }
    Item* found = ItemBySerial(*note, item.block & ~QDB_ITEM_BLOCK_BIT);
    if (found == nullptr) return ERR_NO_SUCH_ITEM;
    // The pointer is turned into an index for erase. Later items move up but keep their serials,
    // so blocks for them remain valid.
    note->items.erase(note->items.begin() + (found - note->items.data()));
    return NOERROR;
  });
}
