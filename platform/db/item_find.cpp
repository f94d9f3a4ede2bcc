// Finding items of a note in memory, and the addresses behind item blocks.
#include <algorithm>

#include "platform/arena/arena.h"
#include "platform/db/db_internal.h"

namespace qdb {

// Continuing by serial rather than by pointer lets a search go on after the previous item has been
// deleted.
Item* FindItem(Note& note, std::string_view name, u32 after_serial) {
  for (Item& item : note.items) {
    if (item.serial > after_serial && EqualNoCase(item.name, name)) return &item;
  }
  return nullptr;
}

// The binary search needs items in ascending serial order, which AppendItem keeps by numbering
// upward and adding at the end.
Item* ItemBySerial(Note& note, u32 serial) {
  auto it = std::lower_bound(note.items.begin(), note.items.end(), serial,
                             [](const Item& item, u32 s) { return item.serial < s; });
  return it != note.items.end() && it->serial == serial ? &*it : nullptr;
}

// For an item block, pool is the note's handle and the bits below the flag are the serial. The
// caller's note reference keeps the item's memory alive while it is used.
Item* ItemOfBlock(const QDBItemBlock& block, NoteRef* note) {
  if ((block.block & QDB_ITEM_BLOCK_BIT) == 0) return nullptr;
  *note = std::static_pointer_cast<Note>(RegistryFind(Kind::Note, block.pool));
  return *note == nullptr ? nullptr : ItemBySerial(**note, block.block & ~QDB_ITEM_BLOCK_BIT);
}

Item& AppendItem(Note& note, u16 flags, std::string_view name, u16 type, const void* data,
                 std::size_t length) {
  Item item;
  item.serial = note.next_serial++;
  item.name = std::string(name);
  item.flags = flags;
  item.value.resize(2 + length);
  // The type word is stored low byte first: 0x1234 becomes 0x34, 0x12.
  item.value[0] = static_cast<u8>(type & 0xFF);
  item.value[1] = static_cast<u8>(type >> 8);
  if (length > 0) std::copy_n(static_cast<const u8*>(data), length, item.value.data() + 2);
  note.items.push_back(std::move(item));
  return note.items.back();
}

}  // namespace qdb

using namespace qdb;

void* OSLockBlock(QDBItemBlock block) {
  if ((block.block & QDB_ITEM_BLOCK_BIT) == 0) {
    // Without the flag, block is a byte offset into a shared-memory object and must lie inside it.
    u32 size = 0;
    if (OSMemGetSize(block.pool, &size) != NOERROR || block.block >= size) return nullptr;
    auto* base = static_cast<u8*>(OSLockObject(block.pool));
    return base == nullptr ? nullptr : base + block.block;
  }
  NoteRef note;
  Item* item = ItemOfBlock(block, &note);
  return item == nullptr ? nullptr : item->value.data();
}

void OSUnlockBlock(QDBItemBlock block) {
  // Item blocks took no lock, so there is nothing to release for them.
  if ((block.block & QDB_ITEM_BLOCK_BIT) == 0) OSUnlockObject(block.pool);
}
