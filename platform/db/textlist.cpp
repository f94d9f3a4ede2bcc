// Text lists: WORD count, WORD lengths, entry bytes (after an optional type word).
#include "platform/db/textlist.h"

#include <cstring>

#include "platform/arena/arena.h"
#include "platform/db/db_internal.h"

namespace qdb {

namespace {

WORD get16(const BYTE* p) { return static_cast<WORD>(p[0] | p[1] << 8); }
void put16(BYTE* p, WORD v) {
  p[0] = static_cast<BYTE>(v & 0xFF);
  p[1] = static_cast<BYTE>(v >> 8);
}

}  // namespace

STATUS ListParse(const BYTE* list, std::size_t size, bool prefix,
                 std::vector<std::string_view>* entries) {
  entries->clear();
  std::size_t at = prefix ? 2 : 0;
  if (list == nullptr || size < at + 2) return ERR_ITEM_VALUE;
  WORD count = get16(list + at);
  at += 2;
  std::size_t text = at + 2 * static_cast<std::size_t>(count);
  if (text > size) return ERR_ITEM_VALUE;
  entries->reserve(count);
  for (WORD i = 0; i < count; ++i) {
    WORD len = get16(list + at + 2 * static_cast<std::size_t>(i));
    if (text + len > size) {
      entries->clear();
      return ERR_ITEM_VALUE;
    }
    entries->emplace_back(reinterpret_cast<const char*>(list + text), len);
    text += len;
  }
  return NOERROR;
}

std::vector<BYTE> ListBuild(const std::vector<std::string_view>& entries, bool prefix) {
  std::size_t head = (prefix ? 2 : 0) + 2 + 2 * entries.size();
  std::size_t total = head;
  for (auto e : entries) total += e.size();
  std::vector<BYTE> out(total);
  BYTE* p = out.data();
  if (prefix) put16(p, TYPE_TEXT_LIST), p += 2;
  put16(p, static_cast<WORD>(entries.size()));
  p += 2;
  for (auto e : entries) put16(p, static_cast<WORD>(e.size())), p += 2;
  for (auto e : entries) {
    if (!e.empty()) std::memcpy(p, e.data(), e.size());
    p += e.size();
  }
  return out;
}

STATUS ListInsert(std::vector<BYTE>* list, bool prefix, WORD index, std::string_view text) {
  std::vector<std::string_view> entries;
  STATUS st = ListParse(list->data(), list->size(), prefix, &entries);
  if (st != NOERROR) return st;
  if (entries.size() >= LIST_MAX_ENTRIES || text.size() > 0xFFFF) return ERR_LIST_FULL;
  if (index > entries.size()) return ERR_LIST_INDEX;
  entries.insert(entries.begin() + index, text);
  *list = ListBuild(entries, prefix);  // the views point into the old vector until here
  return NOERROR;
}

}  // namespace qdb

using namespace qdb;

STATUS ListAllocate(WORD type, BOOL prefix, DHANDLE* retlist, DWORD* retsize) {
  if (retlist == nullptr) return Fail(ERR_BAD_ARGUMENT, "list", "no handle pointer");
  *retlist = NULLHANDLE;
  return Guard("list", [&] {
    std::vector<BYTE> empty = ListBuild({}, prefix != FALSE);
    DHANDLE h = NULLHANDLE;
    STATUS st = OSMemAlloc(type, static_cast<DWORD>(empty.size()), &h);
    if (st != NOERROR) return Fail(st, "list", "no shared memory for a list");
    std::memcpy(OSLockObject(h), empty.data(), empty.size());
    OSUnlockObject(h);
    *retlist = h;
    if (retsize != nullptr) *retsize = static_cast<DWORD>(empty.size());
    return NOERROR;
  });
}

STATUS ListAddEntry(DHANDLE list, BOOL prefix, DWORD* size, WORD index, const char* text,
                    WORD length) {
  if (text == nullptr && length != 0) return Fail(ERR_BAD_ARGUMENT, "list", "no entry text");
  return Guard("list", [&]() -> STATUS {
    DWORD block = 0;
    STATUS st = OSMemGetSize(list, &block);
    if (st != NOERROR) return Fail(st, "list", "bad list handle");
    auto* p = static_cast<BYTE*>(OSLockObject(list));
    if (p == nullptr) return Fail(ERR_BAD_HANDLE, "list", "bad list handle");
    std::vector<BYTE> value(p, p + block);
    OSUnlockObject(list);
    st = ListInsert(&value, prefix != FALSE, index,
                    std::string_view(text == nullptr ? "" : text, length));
    if (st != NOERROR) return Fail(st, "list", "entry not added");
    st = OSMemRealloc(list, static_cast<DWORD>(value.size()));
    if (st != NOERROR) return Fail(st, "list", "no shared memory to grow a list");
    std::memcpy(OSLockObject(list), value.data(), value.size());
    OSUnlockObject(list);
    if (size != nullptr) *size = static_cast<DWORD>(value.size());
    return NOERROR;
  });
}

STATUS ListGetNumEntries(const void* list, BOOL prefix, DWORD size, WORD* retcount) {
  if (retcount == nullptr) return Fail(ERR_BAD_ARGUMENT, "list", "no result pointer");
  return Guard("list", [&] {
    std::vector<std::string_view> entries;
    STATUS st = ListParse(static_cast<const BYTE*>(list), size, prefix != FALSE, &entries);
    *retcount = static_cast<WORD>(entries.size());
    return st;
  });
}

STATUS ListGetText(const void* list, BOOL prefix, DWORD size, WORD index, const char** rettext,
                   WORD* retlength) {
  return Guard("list", [&] {
    std::vector<std::string_view> entries;
    STATUS st = ListParse(static_cast<const BYTE*>(list), size, prefix != FALSE, &entries);
    if (st != NOERROR) return st;
    if (index >= entries.size()) return ERR_LIST_INDEX;
    if (rettext != nullptr) *rettext = entries[index].data();
    if (retlength != nullptr) *retlength = static_cast<WORD>(entries[index].size());
    return NOERROR;
  });
}

STATUS ListGetSize(const void* list, BOOL prefix, DWORD size, DWORD* retsize) {
  if (retsize == nullptr) return Fail(ERR_BAD_ARGUMENT, "list", "no result pointer");
  return Guard("list", [&] {
    std::vector<std::string_view> entries;
    STATUS st = ListParse(static_cast<const BYTE*>(list), size, prefix != FALSE, &entries);
    if (st != NOERROR) return st;
    std::size_t total = (prefix ? 2 : 0) + 2 + 2 * entries.size();
    for (auto e : entries) total += e.size();
    *retsize = static_cast<DWORD>(total);
    return NOERROR;
  });
}
