// Typed reads of items: text, text lists, numbers, times, user data.
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/db/db_internal.h"

using namespace qdb;

namespace {

// The first item of the name, for a read; nullptr with *st set otherwise.
template <class F>
STATUS with_item(NOTEHANDLE h, const char* name, const char* where, F&& f) {
  STATUS st = CheckItemName(name, where);
  if (st != NOERROR) return st;
  return Guard(where, [&]() -> STATUS {
    NoteRef note = FindNote(h, where);
    if (note == nullptr) return ERR_BAD_HANDLE;
    Item* item = FindItem(*note, name, 0);
    if (item == nullptr) return ERR_ITEM_NOT_FOUND;
    return f(*item);
  });
}

const BYTE* data_of(const Item& item) { return item.value.data() + 2; }
std::size_t length_of(const Item& item) { return item.value.size() - 2; }

STATUS fixed(const Item& item, WORD type, void* out, std::size_t size) {
  if (item.type() != type) return ERR_ITEM_TYPE;
  if (length_of(item) != size) return ERR_ITEM_VALUE;
  std::memcpy(out, data_of(item), size);
  return NOERROR;
}

// Entries of a text or text-list item.
STATUS entries_of(const Item& item, std::vector<std::string_view>* entries) {
  if (item.type() == TYPE_TEXT) {
    entries->assign(
        1, std::string_view(reinterpret_cast<const char*>(data_of(item)), length_of(item)));
    return NOERROR;
  }
  if (item.type() != TYPE_TEXT_LIST) return ERR_ITEM_TYPE;
  return ListParse(item.value.data(), item.value.size(), true, entries);
}

STATUS copy_text(std::string_view text, char* buf, DWORD bufsize, DWORD* retlength) {
  DWORD n = CopyBounded(text, buf, bufsize);
  if (retlength != nullptr) *retlength = n;
  return NOERROR;
}

}  // namespace

STATUS QDBItemGetText(NOTEHANDLE h, const char* name, char* buf, DWORD bufsize, DWORD* retlength) {
  if (retlength != nullptr) *retlength = 0;
  if (buf == nullptr || bufsize == 0) return Fail(ERR_BAD_ARGUMENT, "get text", "no buffer");
  buf[0] = 0;
  return with_item(h, name, "get text", [&](const Item& item) -> STATUS {
    std::vector<std::string_view> entries;
    STATUS st = entries_of(item, &entries);
    if (st != NOERROR) return st;
    return copy_text(entries.empty() ? std::string_view() : entries[0], buf, bufsize, retlength);
  });
}

STATUS QDBItemGetNumber(NOTEHANDLE h, const char* name, double* retnumber) {
  if (retnumber == nullptr) return Fail(ERR_BAD_ARGUMENT, "get number", "no result pointer");
  return with_item(h, name, "get number", [&](const Item& item) {
    return fixed(item, TYPE_NUMBER, retnumber, sizeof *retnumber);
  });
}

STATUS QDBItemGetLong(NOTEHANDLE h, const char* name, LONG* retnumber) {
  if (retnumber == nullptr) return Fail(ERR_BAD_ARGUMENT, "get number", "no result pointer");
  double d = 0;
  STATUS st = QDBItemGetNumber(h, name, &d);
  if (st != NOERROR) return st;
  if (std::isnan(d)) return ERR_ITEM_VALUE;
  constexpr double lo = std::numeric_limits<LONG>::min();
  constexpr double hi = std::numeric_limits<LONG>::max();
  *retnumber = d <= lo   ? std::numeric_limits<LONG>::min()
               : d >= hi ? std::numeric_limits<LONG>::max()
                         : static_cast<LONG>(d);
  return NOERROR;
}

STATUS QDBItemGetTime(NOTEHANDLE h, const char* name, TIMEDATE* rettime) {
  if (rettime == nullptr) return Fail(ERR_BAD_ARGUMENT, "get time", "no result pointer");
  return with_item(h, name, "get time", [&](const Item& item) {
    return fixed(item, TYPE_TIME, rettime, sizeof *rettime);
  });
}

STATUS QDBItemGetTextListEntries(NOTEHANDLE h, const char* name, WORD* retcount) {
  if (retcount == nullptr) return Fail(ERR_BAD_ARGUMENT, "list entries", "no result pointer");
  *retcount = 0;
  return with_item(h, name, "list entries", [&](const Item& item) {
    std::vector<std::string_view> entries;
    STATUS st = entries_of(item, &entries);
    *retcount = static_cast<WORD>(entries.size());
    return st;
  });
}

STATUS QDBItemGetTextListEntry(NOTEHANDLE h, const char* name, WORD index, char* buf, DWORD bufsize,
                               DWORD* retlength) {
  if (retlength != nullptr) *retlength = 0;
  if (buf == nullptr || bufsize == 0) return Fail(ERR_BAD_ARGUMENT, "list entry", "no buffer");
  buf[0] = 0;
  return with_item(h, name, "list entry", [&](const Item& item) -> STATUS {
    std::vector<std::string_view> entries;
    STATUS st = entries_of(item, &entries);
    if (st != NOERROR) return st;
    if (index >= entries.size()) return ERR_LIST_INDEX;
    return copy_text(entries[index], buf, bufsize, retlength);
  });
}

STATUS QDBItemGetUserData(NOTEHANDLE h, const char* name, char* retformat, WORD formatsize,
                          void* buf, DWORD bufsize, DWORD* retlength) {
  if (retformat != nullptr && formatsize > 0) retformat[0] = 0;
  if (retlength != nullptr) *retlength = 0;
  return with_item(h, name, "get user data", [&](const Item& item) -> STATUS {
    if (item.type() != TYPE_USERDATA) return ERR_ITEM_TYPE;
    // BYTE n (the size of the format-name field, itself included), then the name padded with
    // NULs to n - 1 bytes, then the data.
    std::size_t n = length_of(item);
    const BYTE* p = data_of(item);
    if (n < 1 || p[0] < 1 || p[0] > n) return ERR_ITEM_VALUE;
    std::size_t field = p[0];
    const char* format = reinterpret_cast<const char*>(p + 1);
    if (retformat != nullptr && formatsize > 0) {
      CopyBounded(std::string_view(format, strnlen(format, field - 1)), retformat, formatsize);
    }
    std::size_t data = n - field;
    if (buf != nullptr && bufsize > 0) {
      std::memcpy(buf, p + field, std::min<std::size_t>(data, bufsize));
    }
    if (retlength != nullptr) *retlength = static_cast<DWORD>(data);
    return NOERROR;
  });
}
