#include "mta/runtime/darray.h"

#include <cstdint>
#include <cstring>

#include "platform/arena/arena.h"

namespace {

std::uint64_t Capacity(const DARRAY* a) {
  if (a->entry_size == 0 || a->size < DARRAY_HEADER_SIZE) return 0;
  return (a->size - DARRAY_HEADER_SIZE) / a->entry_size;
}

u8* EntryAt(DARRAY* a, u32 index) {
  return reinterpret_cast<u8*>(a) + DARRAY_HEADER_SIZE +
         static_cast<std::size_t>(index) * a->entry_size;
}

// Where the block named by the array's handle lies in this process. A header copied out of
// a note item keeps the handle of the block it was written from; growing or freeing through
// that handle would hit someone else's block, so callers first check that the array is in
// the block its handle names.
bool BlockOf(const DARRAY* a, const u8** base, u32* size) {
  *base = static_cast<const u8*>(OSLockObject(a->handle));
  if (*base == nullptr) return false;
  OSUnlockObject(a->handle);
  return OSMemGetSize(a->handle, size) == NOERROR;
}

// Growing moves the block, so the array must be the block itself.
bool IsItsBlock(const DARRAY* a) {
  const u8* base = nullptr;
  u32 size = 0;
  return BlockOf(a, &base, &size) && base == reinterpret_cast<const u8*>(a);
}

// Freeing is sound also for an image read in place inside the block its handle names.
bool IsInItsBlock(const DARRAY* a) {
  const u8* base = nullptr;
  u32 size = 0;
  if (!BlockOf(a, &base, &size)) return false;
  const auto p = reinterpret_cast<std::uintptr_t>(a);
  const auto b = reinterpret_cast<std::uintptr_t>(base);
  return p >= b && size >= DARRAY_HEADER_SIZE && p - b <= size - DARRAY_HEADER_SIZE;
}

}  // namespace

DARRAY* DACreate(u16 type, u32 entry_size, u32 growth) {
  if (entry_size == 0 || growth == 0) return nullptr;
  const std::uint64_t size = DARRAY_HEADER_SIZE + std::uint64_t{growth} * entry_size;
  if (size > UINT32_MAX) return nullptr;
  MEMID h = MEMID_NONE;
  if (OSMemAlloc(static_cast<u16>(type | DARRAY_BLOCK_TYPE), static_cast<u32>(size), &h) !=
      NOERROR)
    return nullptr;
  auto* a = static_cast<DARRAY*>(OSLockObject(h));
  if (a == nullptr) {
    OSMemFree(h);
    return nullptr;
  }
  a->handle = h;
  a->size = static_cast<u32>(size);
  a->entry_size = entry_size;
  a->growth = growth;
  a->count = 0;
  a->free_slots = growth;
  return a;
}

int DADestroy(DARRAY* array) {
  if (array == nullptr) return 1;
  const MEMID h = array->handle;
  if (!IsInItsBlock(array)) return 0;
  OSUnlockObject(h);
  return OSMemFree(h) == NOERROR ? 1 : 0;
}

int DAAddEntry(DARRAY** parray, const void* entry) {
  if (parray == nullptr || *parray == nullptr || entry == nullptr) return 0;
  DARRAY* a = *parray;
  if (a->free_slots <= a->count) {
    const std::uint64_t newsize = a->size + std::uint64_t{a->growth} * a->entry_size;
    if (a->growth == 0 || a->entry_size == 0 || newsize > UINT32_MAX) return 0;
    if (!IsItsBlock(a)) return 0;
    const MEMID h = a->handle;
    OSUnlockObject(h);
    const QSTATUS s = OSMemResize(h, static_cast<u32>(newsize));
    auto* moved = static_cast<DARRAY*>(OSLockObject(h));
    // Whatever happened, the old address is no longer to be trusted once unlocked.
    *parray = moved;
    if (moved == nullptr || s != NOERROR) return 0;
    a = moved;
    a->size = static_cast<u32>(newsize);
    a->free_slots += a->growth;
  }
  // A header whose words disagree (a damaged stored image) must not lead past the block.
  if (a->free_slots == 0 || std::uint64_t{a->count} + 1 > Capacity(a)) return 0;
  std::memcpy(EntryAt(a, a->count), entry, a->entry_size);
  ++a->count;
  --a->free_slots;
  return 1;
}

u32 DAGetCount(const DARRAY* array) { return array == nullptr ? 0 : array->count; }

void* DAGetEntry(DARRAY* array, u16 index) {
  if (array == nullptr || index >= array->count) return nullptr;
  return EntryAt(array, index);
}

const void* DAGetEntry(const DARRAY* array, u16 index) {
  return DAGetEntry(const_cast<DARRAY*>(array), index);
}

int DASetEntry(DARRAY* array, u16 index, const void* entry) {
  void* slot = DAGetEntry(array, index);
  if (slot == nullptr || entry == nullptr) return 0;
  std::memcpy(slot, entry, array->entry_size);
  return 1;
}

u32 DAGetSize(const DARRAY* array) { return array == nullptr ? 0 : array->size; }

int DAIsValid(const DARRAY* array, u32 bytes) {
  if (array == nullptr || bytes < DARRAY_HEADER_SIZE) return 0;
  if (array->entry_size == 0 || array->size < DARRAY_HEADER_SIZE || array->size > bytes)
    return 0;
  if ((array->size - DARRAY_HEADER_SIZE) % array->entry_size != 0) return 0;
  return std::uint64_t{array->count} + array->free_slots == Capacity(array) ? 1 : 0;
}
