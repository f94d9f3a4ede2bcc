// Growable arrays of fixed-size entries in one platform memory block.
//
// The block starts with a 24-byte header followed by the entries. The whole block is
// written into notes as the data of user-data items and read back as one block, so the
// header holds only plain little-endian words and the block's handle (never an address).
// A block is locked for the array's whole life; the address returned by `DACreate` is the
// array until `DAAddEntry` moves it.
#pragma once

#include <cstddef>

#include "platform/common/qtypes.h"

#pragma pack(push, 1)
struct DARRAY {
  MEMID handle;    // platform memory handle of the block (meaningless in a stored copy)
  u32 size;        // byte size of the block: 24 + capacity x entry_size
  u32 entry_size;  // bytes per entry
  u32 growth;      // entries added to the capacity at creation and at each growth
  u32 count;       // entries in use
  u32 free_slots;  // capacity - count
  // entries follow: entry i at 24 + i x entry_size
};
#pragma pack(pop)

static_assert(sizeof(DARRAY) == 24, "DARRAY header is 24 bytes");
static_assert(offsetof(DARRAY, handle) == 0);
static_assert(offsetof(DARRAY, size) == 4);
static_assert(offsetof(DARRAY, entry_size) == 8);
static_assert(offsetof(DARRAY, growth) == 12);
static_assert(offsetof(DARRAY, count) == 16);
static_assert(offsetof(DARRAY, free_slots) == 20);

inline constexpr u32 DARRAY_HEADER_SIZE = sizeof(DARRAY);
// Ored into the caller's block type.
inline constexpr u16 DARRAY_BLOCK_TYPE = 0xC000;

// New array of capacity `growth` and no entries, or null when the block cannot be had or
// entry_size or growth is 0 or the size does not fit 32 bits.
DARRAY* DACreate(u16 type, u32 entry_size, u32 growth);
// Frees the array's block. 1 when freed or when array is null; 0 when the platform refuses
// or the array does not lie in the block its handle names (a copy read from a note item
// whose handle word was left as stored).
int DADestroy(DARRAY* array);
// Appends a copy of entry_size bytes from entry; grows the block by `growth` entries once
// free slots <= count. The array may move: *parray is updated. 1 on success; 0 on failure,
// when the array is as it was (or *parray is null when its block was lost).
int DAAddEntry(DARRAY** parray, const void* entry);
// Number of entries; 0 for null.
u32 DAGetCount(const DARRAY* array);
// Address of entry index, or null when the array is null or index >= count.
void* DAGetEntry(DARRAY* array, u16 index);
const void* DAGetEntry(const DARRAY* array, u16 index);
// Copies entry_size bytes from entry into entry index. 1, or 0 when index >= count or an
// argument is null.
int DASetEntry(DARRAY* array, u16 index, const void* entry);
// Byte size of the block (header included); 0 for null.
u32 DAGetSize(const DARRAY* array);
// 1 when an array image of `bytes` available bytes (for instance read from a note item)
// has a consistent header that lies within those bytes; else 0.
int DAIsValid(const DARRAY* array, u32 bytes);
