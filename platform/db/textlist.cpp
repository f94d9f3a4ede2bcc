// Text lists: u16 count, u16 lengths, entry bytes (after an optional type word).
#include "platform/db/textlist.h"

#include <cstring>
#include <string>

#include "platform/arena/arena.h"
#include "platform/db/db_internal.h"

namespace qdb {

namespace {

// Low byte first, built from single bytes, so p needs no alignment: 0x34 0x12 reads as 0x1234.
u16 get16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }
void put16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v & 0xFF);
  p[1] = static_cast<u8>(v >> 8);
}

// What ListParse checks, without collecting the entries: the count and the bytes in use.
QSTATUS measure(const u8* list, std::size_t size, bool prefix, u16* count, std::size_t* used) {
  *count = 0;
  *used = 0;
  // A prefix only shifts the start by two bytes. The type word itself is skipped, not compared
  // with QDB_TYPE_TEXT_LIST.
  std::size_t at = prefix ? 2 : 0;
  if (list == nullptr || size < at + 2) return ERR_ITEM_VALUE;
  const u16 n = get16(list + at);
  at += 2;
  std::size_t text = at + 2 * static_cast<std::size_t>(n);
  // The whole length table must lie within size before the loop reads from it.
  if (text > size) return ERR_ITEM_VALUE;
  for (u16 i = 0; i < n; ++i) {
    // Checked after each addition, so the sum exceeds size by at most one entry before the loop
    // stops. Bytes left over after the last entry are no error, and used then comes out smaller
    // than size.
    text += get16(list + at + 2 * static_cast<std::size_t>(i));
    if (text > size) return ERR_ITEM_VALUE;
  }
  *count = n;
  *used = text;
  return NOERROR;
}

}  // namespace

// The entries are views into list, not copies, so they hold only as long as that memory stays in
// place and unchanged. The checks must match those in measure, because ListInsert and the size and
// count calls rely on measure while ListGetText reads through this one.
QSTATUS ListParse(const u8* list, std::size_t size, bool prefix,
                 std::vector<std::string_view>* entries) {
  entries->clear();
  std::size_t at = prefix ? 2 : 0;
  if (list == nullptr || size < at + 2) return ERR_ITEM_VALUE;
  u16 count = get16(list + at);
  at += 2;
  std::size_t text = at + 2 * static_cast<std::size_t>(count);
  if (text > size) return ERR_ITEM_VALUE;
  entries->reserve(count);
  for (u16 i = 0; i < count; ++i) {
    u16 len = get16(list + at + 2 * static_cast<std::size_t>(i));
    if (text + len > size) {
      // Drops the entries already collected, so that a failing call leaves none behind.
      entries->clear();
      return ERR_ITEM_VALUE;
    }
    entries->emplace_back(reinterpret_cast<const char*>(list + text), len);
    text += len;
  }
  return NOERROR;
}

std::vector<u8> ListBuild(const std::vector<std::string_view>& entries, bool prefix) {
  // Computes the full size first, so the buffer is allocated once and filled front to back. For
  // "ab" and "c" with a prefix the head is 2 + 2 + 4 = 8 bytes and the total 11. The count and
  // each length are stored in 16 bits, so callers must keep both within 65535.
  std::size_t head = (prefix ? 2 : 0) + 2 + 2 * entries.size();
  std::size_t total = head;
  for (auto e : entries) total += e.size();
  std::vector<u8> out(total);
  u8* p = out.data();
  if (prefix) put16(p, QDB_TYPE_TEXT_LIST), p += 2;
  put16(p, static_cast<u16>(entries.size()));
  p += 2;
  for (auto e : entries) put16(p, static_cast<u16>(e.size())), p += 2;
  for (auto e : entries) {
    // An empty view may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!e.empty()) std::memcpy(p, e.data(), e.size());
    p += e.size();
  }
  return out;
}

// Each check comes before the first change, so a call that returns an error leaves the list as it
// was.
QSTATUS ListInsert(std::vector<u8>* list, bool prefix, u16 index, std::string_view text) {
  // In place: the list as ListBuild would write it from its entries and the new one (bytes past
  // the last entry dropped, the type word rewritten), without taking it apart.
  u16 count = 0;
  std::size_t used = 0;
  QSTATUS st = measure(list->data(), list->size(), prefix, &count, &used);
  if (st != NOERROR) return st;
  // At 65535 entries, count + 1 would wrap to 0 in the u16 count. A text too long for its u16
  // length gets the same error.
  if (count >= LIST_MAX_ENTRIES || text.size() > 0xFFFF) return ERR_LIST_FULL;
  if (index > count) return ERR_LIST_INDEX;
  // A text taken from the list itself is copied before the list moves under it.
  std::string own;
  const auto* from = reinterpret_cast<const u8*>(text.data());
  if (!text.empty() && from >= list->data() && from < list->data() + list->size()) {
    own.assign(text);
    text = own;
  }
  list->resize(used);
  u8* p = list->data();
  const std::size_t lengths = (prefix ? 2 : 0) + 2;
  // Finds where the text goes by skipping the old length table and the entries before index.
  // Without a prefix, with lengths 3 and 4 and index 1, that is 2 + 4 + 3 = 9. The new length then
  // goes in at 2 + 2 = 4, which moves the text to its final place at 11.
  std::size_t offset = lengths + 2 * static_cast<std::size_t>(count);
  for (u16 i = 0; i < index; ++i) offset += get16(p + lengths + 2 * static_cast<std::size_t>(i));
  // The text goes in first, at its place before the lengths grow by one.
  list->insert(list->begin() + static_cast<std::ptrdiff_t>(offset), text.begin(), text.end());
  const u8 length_bytes[2] = {static_cast<u8>(text.size() & 0xFF), static_cast<u8>(text.size() >> 8)};
  list->insert(list->begin() + static_cast<std::ptrdiff_t>(lengths + 2 * std::size_t{index}),
               length_bytes, length_bytes + 2);
  // The inserts may have reallocated the vector, so the earlier pointer can no longer be used.
  p = list->data();
  if (prefix) put16(p, QDB_TYPE_TEXT_LIST);
  // The count sits in the two bytes just before the length table, with or without a prefix.
  put16(p + lengths - 2, static_cast<u16>(count + 1));
  return NOERROR;
}

}  // namespace qdb

using namespace qdb;

QSTATUS ListAllocate(u16 type, QBOOL prefix, MEMID* retlist, u32* retsize) {
  if (retlist == nullptr) return Fail(ERR_BAD_ARGUMENT, "list", "no handle pointer");
  *retlist = MEMID_NONE;
  return Guard("list", [&] {
    // An empty list is just its count of 0: 2 bytes, or 4 with the prefix.
    std::vector<u8> empty = ListBuild({}, prefix != FALSE);
    MEMID h = MEMID_NONE;
    QSTATUS st = OSMemAlloc(type, static_cast<u32>(empty.size()), &h);
    if (st != NOERROR) return Fail(st, "list", "no shared memory for a list");
    std::memcpy(OSLockObject(h), empty.data(), empty.size());
    OSUnlockObject(h);
    *retlist = h;
    if (retsize != nullptr) *retsize = static_cast<u32>(empty.size());
    return NOERROR;
  });
}

QSTATUS ListAddEntry(MEMID list, QBOOL prefix, u32* size, u16 index, const char* text,
                    u16 length) {
  // A null text with length 0 is accepted and adds an empty entry.
  if (text == nullptr && length != 0) return Fail(ERR_BAD_ARGUMENT, "list", "no entry text");
  return Guard("list", [&]() -> QSTATUS {
    u32 block = 0;
    QSTATUS st = OSMemGetSize(list, &block);
    if (st != NOERROR) return Fail(st, "list", "bad list handle");
    auto* p = static_cast<u8*>(OSLockObject(list));
    if (p == nullptr) return Fail(ERR_BAD_HANDLE, "list", "bad list handle");
    // Works on a private copy, so a damaged list, a bad index or a full list leaves the shared
    // block untouched. The copy takes in the whole block, and ListInsert drops whatever lies past
    // the last entry.
    std::vector<u8> value(p, p + block);
    OSUnlockObject(list);
    st = ListInsert(&value, prefix != FALSE, index,
                    std::string_view(text == nullptr ? "" : text, length));
    if (st != NOERROR) return Fail(st, "list", "entry not added");
    // The block is resized while unlocked and then locked again for a fresh address, since p
    // belongs to the earlier lock. The new size is exactly that of the list, so spare bytes the
    // block had are gone.
    st = OSMemResize(list, static_cast<u32>(value.size()));
    if (st != NOERROR) return Fail(st, "list", "no shared memory to grow a list");
    std::memcpy(OSLockObject(list), value.data(), value.size());
    OSUnlockObject(list);
    if (size != nullptr) *size = static_cast<u32>(value.size());
    return NOERROR;
  });
}

QSTATUS ListEntryCount(const void* list, QBOOL prefix, u32 size, u16* retcount) {
  if (retcount == nullptr) return Fail(ERR_BAD_ARGUMENT, "list", "no result pointer");
  return Guard("list", [&] {
    std::size_t used = 0;
    // On a damaged list, measure has already set *retcount to 0 when the error is returned.
    return measure(static_cast<const u8*>(list), size, prefix != FALSE, retcount, &used);
  });
}

QSTATUS ListGetText(const void* list, QBOOL prefix, u32 size, u16 index, const char** rettext,
                   u16* retlength) {
  return Guard("list", [&] {
    std::vector<std::string_view> entries;
    // Parses the entire list for one entry, so damage after the wanted entry also fails the call,
    // and a loop over all indexes takes quadratic time.
    QSTATUS st = ListParse(static_cast<const u8*>(list), size, prefix != FALSE, &entries);
    if (st != NOERROR) return st;
    if (index >= entries.size()) return ERR_LIST_INDEX;
    // The pointer stays usable after the vector is gone because it points into the caller's list.
    // Either result pointer may be null when the caller does not need it.
    if (rettext != nullptr) *rettext = entries[index].data();
    if (retlength != nullptr) *retlength = static_cast<u16>(entries[index].size());
    return NOERROR;
  });
}

QSTATUS ListSize(const void* list, QBOOL prefix, u32 size, u32* retsize) {
  if (retsize == nullptr) return Fail(ERR_BAD_ARGUMENT, "list", "no result pointer");
  return Guard("list", [&] {
    u16 count = 0;
    std::size_t used = 0;
    // Measures into locals, so *retsize is written only on success, unlike the count in
    // ListEntryCount.
    const QSTATUS st = measure(static_cast<const u8*>(list), size, prefix != FALSE, &count, &used);
    if (st != NOERROR) return st;
    *retsize = static_cast<u32>(used);
    return NOERROR;
  });
}
